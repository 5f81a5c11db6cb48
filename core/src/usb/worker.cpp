#include "vostel_recorder_core/usb/worker.hpp"

#include "vostel/lock.hpp"
#include "vostel/thread_name.hpp"

namespace vostel_recorder_core::usb {
namespace {

using namespace std::chrono_literals;
using vostel::lock;

// Until the worker talks to a mixer, every request is answered as without a connection.
class Worker {
 public:
  explicit Worker(WorkerArguments arguments) : args_(std::move(arguments)) {}

  void run() {
    {
      // The first connection attempt ends at once: there is nothing to connect with yet.
      auto held = lock(args_.shared->view_mutex);
      args_.shared->view.searching = false;
      args_.shared->view.busy = args_.shared->request_pending;
    }
    while (!args_.shared->closing.load()) {
      std::optional<Action> action = args_.actions.receive(40ms);
      if (!action) {
        if (args_.actions.senders_gone()) break;
        continue;
      }
      if (auto* request = std::get_if<Action::Request>(&action->value)) handle(*request);
      if (auto* choice = std::get_if<Action::Song>(&action->value)) gate_.receive(choice->song, choice->arrived);
      if (auto* follow = std::get_if<Action::Follow>(&action->value)) gate_.follow = follow->on;
    }
  }

 private:
  void handle(const Action::Request&) {
    auto held = lock(args_.shared->view_mutex);
    View& view = args_.shared->view;
    view.error = "Verbind eerst met de X32";
    args_.shared->follow = false;
    gate_.follow = false;
    args_.shared->request_pending = false;
    view.busy = false;
    view.recovery = args_.journal.has_value() && !view.owned;
  }

  WorkerArguments args_;
  Gate gate_;
};

}  // namespace

void run_worker(WorkerArguments arguments) {
  vostel::set_thread_name("recorder-usb");
  auto shared = arguments.shared;
  Worker(std::move(arguments)).run();
  shared->finished = true;
}

}  // namespace vostel_recorder_core::usb
