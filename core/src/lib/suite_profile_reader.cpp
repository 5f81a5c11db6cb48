/*
 * Polls a profile source on its own detached thread and publishes each reading in the shared view.
 * The source runs before the view's lock is taken, so a slow reading does not block other users of
 * the view. Between readings the thread waits on the stop wake, and the closing flag decides
 * whether a wake-up ends it. For a prompt end the flag must therefore be set before the wake is
 * signalled.
 */
#include "suite_profile_reader.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "vostel/lock.hpp"
#include "vostel/thread_name.hpp"

namespace vostel_recorder_core {
namespace {

namespace json = vostel::json;
namespace suite = vostel_network::suite;
using vostel::fail;

json::Json profile_object(const suite::Profile& profile) {
  try {
    json::Json object = json::Json::object();
    object["version"] = profile.version;
    if (profile.has_revision) object["revision"] = profile.revision;
    object["namespace"] = profile.namespace_name;
    object["member"] = profile.member;
    object["installation_id"] = profile.installation_id;
    object["device_id"] = profile.device_id;
    return object;
  } catch (const std::exception&) {
    // Building the object can throw, for instance on failed allocation. Caught here, it becomes a
    // null profile instead of an exception that would end the program from the thread.
    return nullptr;
  }
}

void run(std::shared_ptr<SharedView> view, std::shared_ptr<std::atomic<bool>> closing,
         std::shared_ptr<const vostel::Wake> stop, SuiteProfileSource source,
         std::chrono::milliseconds interval) {
  vostel::set_thread_name("vostel-suite-profile");
  while (!closing->load()) {
    update_suite_profile(*view, source());
    // Asleep until the next reading; the stop cuts the sleep short. A wake for nothing sleeps on.
    const auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      // Checked before each wait as well as after it, so a close that came during the reading ends
      // the thread without another sleep. The wait is rounded up: 0.4 ms left becomes 1 ms, not a
      // zero wait that would spin.
      if (closing->load()) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= next) break;
      (void)vostel::wait_readable({stop->fd()}, std::chrono::ceil<std::chrono::milliseconds>(next - now));
    }
  }
}

}  // namespace

vostel::Result<void> start_suite_profile_reader(std::shared_ptr<SharedView> view,
                                                std::shared_ptr<std::atomic<bool>> closing,
                                                std::shared_ptr<const vostel::Wake> stop,
                                                SuiteProfileSource source,
                                                std::chrono::milliseconds interval) {
  try {
    std::thread(run, std::move(view), std::move(closing), std::move(stop), std::move(source), interval)
        .detach();
  } catch (const std::system_error& failure) {
    return fail(failure.code().message());
  }
  return {};
}

void update_suite_profile(SharedView& view, const suite::Read& read) {
  // Built before the lock is taken: the lock only covers the swap.
  json::Json profile = read && *read ? profile_object(**read) : json::Json(nullptr);
  // A successful reading without a profile gives null and "", so the message is what tells it
  // apart from a failed reading.
  std::string error = read ? std::string() : read.error();
  auto held = vostel::lock(view.mutex);
  view.view.suite_profile = std::move(profile);
  view.view.suite_profile_error = std::move(error);
}

}  // namespace vostel_recorder_core
