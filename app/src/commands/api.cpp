#include "commands/api.hpp"

#include "vostel_network/companion.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_recorder_app_lib {
namespace {

using shell::Json;
using vostel::fail;

bool switches_following_on(const std::string& path, const Json& body) {
  if (path != "enable" || !body.is_object()) return false;
  const auto enabled = body.find("enabled");
  return enabled != body.end() && enabled->is_boolean() && enabled->get<bool>();
}

shell::Result<Json> carry_out(const std::string& path, Json body, const ApiCells& cells) {
  // The state poll must not keep an idle background instance alive.
  if (path != "state") {
    auto held = cells.last_wake->acquire();
    if (!held) return fail("Divodovo bezet");
    **held = cells::Clock::now();
  }
  if (switches_following_on(path, body)) {
    if (auto running = vostel_network::companion::ensure(vostel_network::companion::App::setlist); !running) {
      return std::unexpected(running.error());
    }
  }
  const auto recorder = cells.recorder->get();
  if (!recorder) return fail("Divodovo start nog");
  return recorder->api(path, body);
}

}  // namespace

shell::Result<Json> api(const std::string& path, Json body, const ApiCells& cells) {
  auto answer = carry_out(path, std::move(body), cells);
  // A job that ends without a result leaves this function by its exception and is not remembered.
  if (!answer) vostel_network::diagnostics::remember("recorder", answer.error());
  return answer;
}

}  // namespace vostel_recorder_app_lib
