/*
 * Opens REAPER for the given host and then watches the shared view until a connection shows, the
 * wait runs out or the host changes. It does not contact the script itself: `connected` is set by
 * the recorder thread's polling. Progress and the final notice go into the view under its lock.
 */
#include "reaper_start.hpp"

#include <thread>

#include "vostel/lock.hpp"

namespace vostel_recorder_core {

using vostel::lock;

void run_reaper_start(std::filesystem::path data_folder, std::string host, std::shared_ptr<SharedView> view,
                      std::shared_ptr<std::atomic<bool>> closing, launcher::Options options,
                      std::chrono::milliseconds wait) {
  if (auto started = launcher::start(data_folder, host, options); !started) {
    auto held = lock(view->mutex);
    view->view.starting_reaper = false;
    view->view.start_notice = started.error();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // On closing the thread leaves without touching the view.
    if (closing->load()) return;
    auto held = lock(view->mutex);
    View& v = view->view;
    if (v.connected || std::chrono::steady_clock::now() >= deadline || v.host != host) {
      v.starting_reaper = false;
      v.start_notice = v.connected
                           ? "Reaper is verbonden. Je kunt de avond klaarzetten."
                           : "Reaper is geopend, maar de Divodovo-verbinding is nog niet klaar. Controleer "
                             "een eventuele dialoog op de Mac.";
      return;
    }
    v.start_notice = "Reaper geopend · wachten op de Divodovo-verbinding…";
    // Released before the sleep; otherwise the recorder thread could not set `connected`
    // meanwhile.
    held.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace vostel_recorder_core
