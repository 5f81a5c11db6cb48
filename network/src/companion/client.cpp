/*
 * Carries one exchange with another app's running instance over a loopback connection. Both public
 * functions go the same way: take an endpoint, connect to its port, secure the stream with its
 * key, set a time limit that suits the exchange, then send one JSON request and read one reply.
 * The first step that fails ends the call. A reply must also match what was asked, so a merely
 * well-formed answer is not enough.
 */
#include <cstdlib>
#include <thread>

#include "socket.hpp"
#include "vostel/lock.hpp"
#include "vostel/values.hpp"
#include "vostel_network/companion.hpp"

namespace vostel_network::companion {
namespace {

using namespace std::chrono_literals;
using vostel::fail;
namespace json = vostel::json;

constexpr auto connect_timeout = 200ms;
constexpr auto contact_timeout = 2s;
constexpr auto question_timeout = 5s;
constexpr auto upload_timeout = 40s;

Result<wire::Wire> secured(vostel::FileDescriptor stream, const Endpoint& endpoint) {
  return wire::Wire::connect_domain(std::move(stream), endpoint.key, true,
                                    vostel::values::companion_activation_label);
}

// One request, one reply.
Result<Json> ask(wire::Wire& wire, const Json& request) {
  if (auto sent = wire.send(request); !sent) return std::unexpected(sent.error());
  return wire.read();
}

const std::string* error_text(const Json& reply) {
  return json::as_text(json::member(reply, "error"));
}

}  // namespace

Result<Json> query(App app, const Query& question) {
  auto found = endpoint(app);
  if (!found) return std::unexpected(found.error());
  // Settled before any connection is made: the question passes the same rule the server applies on
  // receipt, the endpoint names the app that was asked, and its port is not 0.
  if (!query_allowed(app, question) || found->app != app || found->port == 0) {
    return fail("Geen geverifieerde appstatuskoppeling");
  }
  auto stream = socket::connect_loopback(found->port, connect_timeout);
  if (!stream) return fail(std::string(display_name(app)) + " is niet bereikbaar op dit toestel");
  auto wire = secured(std::move(*stream), *found);
  if (!wire) return std::unexpected(wire.error());
  // The answering side in server.cpp chooses between the same two limits, so change them together.
  const bool upload = question.kind() == Query::Kind::diagnostic_upload;
  if (auto set = wire->set_io_timeout(upload ? upload_timeout : question_timeout); !set) {
    return std::unexpected(set.error());
  }
  const Json written = question.to_json();
  auto reply = ask(*wire, Json{{"app", identifier(app)}, {"query", written}});
  if (!reply) return reply;
  // Looked at before the echo, because an error reply carries neither app nor query and would
  // otherwise end in the general message below.
  if (const std::string* error = error_text(*reply)) return fail(*error);
  const std::string* answered_app = json::as_text(json::member(*reply, "app"));
  const Json& value = json::member(*reply, "value");
  // A missing value reads as null, and null counts as no answer.
  if (answered_app != nullptr && *answered_app == identifier(app) &&
      json::exact_equal(json::member(*reply, "query"), written) && !value.is_null()) {
    return value;
  }
  return fail(std::string(display_name(app)) + " gaf geen geverifieerd antwoord op deze appstatusvraag");
}

Result<void> contact(App app, const Endpoint& endpoint, bool open) {
  if (endpoint.app != app || endpoint.port == 0) return fail("Verkeerde appkoppeling");
  auto stream = socket::connect_loopback(endpoint.port, connect_timeout);
  if (!stream) return fail("App is afgesloten");
  auto wire = secured(std::move(*stream), endpoint);
  if (!wire) return std::unexpected(wire.error());
  if (auto set = wire->set_io_timeout(contact_timeout); !set) return set;
  const Json own = identifier(app);
  auto reply = ask(*wire, Json{{open ? "open" : "wake", own}});
  if (!reply) return std::unexpected(reply.error());
  // With the identifier setlist, {"wake": "setlist"} succeeds only on exactly {"ready":
  // "setlist"}; one further member makes it a failure.
  if (json::exact_equal(*reply, Json{{"ready", own}})) return {};
  if (const std::string* error = error_text(*reply)) return fail(*error);
  return fail("App kon niet worden geactiveerd");
}

}  // namespace vostel_network::companion
