/*
 * Turns a page command into a call of the matching body and sends its result or error back through
 * the call's reply. Arguments are read on the calling thread, so a malformed call is rejected
 * before anything is queued. Blocking bodies then run in the pool with copies of what they need,
 * while the information and qa commands answer before the handler returns. Bodies are matched by
 * name and must be set, otherwise the command counts as not taken.
 */
#include "commands/dispatcher.hpp"

namespace vostel_recorder_app_lib::commands {
namespace {

void answer(const shell::Reply& reply, const Result<Json>& result) {
  if (result) {
    reply.resolve(*result);
  } else {
    reply.reject(result.error());
  }
}

}  // namespace

// Queues body with two ways to answer, of which the pool uses one: the job itself, or the lost
// callback when the job never gets to run. Both end in the reply, so the page isn't left waiting.
void Dispatcher::job(shell::Call& call, std::string_view lost_text, std::function<Result<Json>()> body,
                     Lane lane) {
  // The call is only borrowed and may be gone when the job runs, so the reply and the text are
  // copied into the closures.
  shell::Reply reply = call.reply;
  const std::string lost(lost_text);
  pool_.submit(
      [reply, lost, body = std::move(body)] {
        // Starts out as the lost error, so that a body that throws before the assignment leaves
        // that text as the answer.
        Result<Json> result = vostel::fail(lost);
        try {
          result = body();
        } catch (...) {
          // A job that ends without a result answers the command's own text.
        }
        answer(reply, result);
      },
      [reply, lost] { reply.reject(lost); }, lane);
}

// True means the command was taken, even when its arguments were refused; false means no body
// stands behind the name. In the early returns the comma operator rejects first and then yields
// true.
bool Dispatcher::operator()(shell::Call& call) {
  const std::string& name = call.command;
  if (name == "api" && bodies_.api) {
    auto path = shell::text_argument(call, "path");
    if (!path) return call.reply.reject(path.error()), true;
    auto body = shell::any_argument(call, "body");
    if (!body) return call.reply.reject(body.error()), true;
    // Only "enable" may wait for the setlist app to start; every other request is answered by the
    // recorder at once and keeps to the quick lane.
    const Lane lane = *path == "enable" ? Lane::slow : Lane::quick;
    // The closure holds its own copy of the body function and the arguments, so nothing in it
    // refers back to the call or the dispatcher.
    job(
        call, api_lost,
        [api = bodies_.api, path = *path, body = std::move(*body)] { return api(path, body); }, lane);
    return true;
  }
  if (name == "support_api" && bodies_.support_api) {
    auto input = shell::any_argument(call, "input");
    if (!input) return call.reply.reject(input.error()), true;
    job(call, support_lost, [f = bodies_.support_api, input = std::move(*input)] { return f(input); });
    return true;
  }
  if (name == "app_update_check" && bodies_.app_update_check) {
    auto force = shell::boolean_argument(call, "force");
    if (!force) return call.reply.reject(force.error()), true;
    job(call, check_lost, [f = bodies_.app_update_check, force = *force] { return f(force); });
    return true;
  }
  if (name == "app_update_download" && bodies_.app_update_download) {
    auto release = shell::any_argument(call, "confirmedRelease");
    if (!release) return call.reply.reject(release.error()), true;
    // Only the type of the flag is checked here; a well-formed false still goes to the body, which
    // decides what an unconfirmed download gets.
    auto confirmed = shell::boolean_argument(call, "confirmed");
    if (!confirmed) return call.reply.reject(confirmed.error()), true;
    job(call, download_lost,
        [f = bodies_.app_update_download, release = std::move(*release), confirmed = *confirmed] {
          return f(release, confirmed);
        });
    return true;
  }
  if (name == "app_update_open" && bodies_.app_update_open) {
    // Short work without a job of its own; a pool thread keeps it off the main thread.
    shell::Reply reply = call.reply;
    pool_.submit([reply, f = bodies_.app_update_open] { answer(reply, f()); },
                 [reply] { reply.reject("Map openen afgebroken"); });
    return true;
  }
  if (name == "app_update_info" && bodies_.app_update_info) {
    // Answered on the calling thread before this returns, so the body must not block.
    answer(call.reply, bodies_.app_update_info());
    return true;
  }
  if (name == "qa_report" && bodies_.qa_report) {
    auto result = shell::any_argument(call, "result");
    if (!result) return call.reply.reject(result.error()), true;
    answer(call.reply, bodies_.qa_report(std::move(*result)));
    return true;
  }
  if (name == "qa_window" && bodies_.qa_window) {
    auto action = shell::text_argument(call, "action");
    if (!action) return call.reply.reject(action.error()), true;
    answer(call.reply, bodies_.qa_window(call.window, *action));
    return true;
  }
  return false;
}

}  // namespace vostel_recorder_app_lib::commands
