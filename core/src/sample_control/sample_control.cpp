/*
 * Answers small JSON requests on a loopback UDP port and passes them on to the USB controller to
 * play, stop or query samples. One detached thread receives a datagram, checks it, lets the
 * controller act and sends back either the controller's status or an error text. Replies are
 * remembered by request id, so a client that missed an answer can resend the same request without
 * the action running twice. That memory belongs to the serving thread and needs no lock. The
 * closing flag must be set before the stop wake is signalled.
 */
#include "vostel_recorder_core/sample_control.hpp"

#include <array>
#include <thread>

#include "vostel/thread_name.hpp"
#include "vostel/udp_socket.hpp"
#include "vostel/uuid.hpp"
#include "vostel_recorder_core/usb/controller.hpp"

namespace vostel_recorder_core::sample_control {
namespace {

namespace json = vostel::json;
using vostel::fail;

// Smaller than the 2048-byte receive buffer on purpose: a request of 1500 bytes still arrives
// whole and can be answered with an error instead of silence.
constexpr std::size_t max_request = 1024;

bool known_member(std::string_view name) {
  for (std::string_view known :
       {"protocol", "id", "action", "file", "folder", "source", "confirm", "expected_mixer"}) {
    if (name == known) return true;
  }
  return false;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

json::Json status(usb::Controller& controller) {
  // One snapshot serves the whole answer, so its fields describe the same moment.
  const json::Json state = controller.state();
  const auto value = [&state](const char* key) -> const json::Json& { return json::member(state, key); };
  const auto flag = [&value](const char* key) { return value(key) == true; };
  const bool producer = flag("producer_confirmation_required");
  const std::string* error = json::as_text(value("error"));
  // The general error goes first; status_error is used only when that one is absent, not text or
  // empty.
  if (error == nullptr || error->empty()) error = json::as_text(value("status_error"));
  // Playing needs three flags to be true, three others not to be true and a state of exactly 0. A
  // state that is missing or not a number therefore also gives false.
  const bool can_play = flag("write_allowed") && flag("connected") && flag("mounted") && !flag("busy") &&
                        json::as_i32(value("state")) == 0 && !flag("owned") && !flag("recovery");
  json::Json::object_t object;
  object.emplace("available", true);
  object.emplace("folder_navigation", true);
  object.emplace("sample_folder", sample_folder);
  object.emplace("reference_file", reference_file);
  object.emplace("reference_playing", value("reference_playing"));
  object.emplace("mixer", value("mixer"));
  object.emplace("host", value("host"));
  object.emplace("connected", value("connected"));
  object.emplace("mounted", value("mounted"));
  object.emplace("busy", value("busy"));
  object.emplace("playing", value("sample_playing"));
  object.emplace("producer_confirmation_required", producer);
  object.emplace("can_play", can_play);
  if (producer) {
    object.emplace("error",
                   "Bevestig eerst in Divodovo dat deze X32 Producer de testmixer thuis is; daarna kun je "
                   "USB-samples afspelen");
  } else {
    object.emplace("error", error != nullptr ? *error : std::string());
  }
  object.emplace("usb_state", value("state"));
  return json::Json(std::move(object));
}

// What the request asks of the controller; a message when it is refused.
Result<void> act(const json::Json& request, usb::Controller& controller) {
  const auto member = [&request](const char* key) -> const json::Json* {
    auto found = request.find(key);
    return found == request.end() ? nullptr : &*found;
  };
  const json::Json* action = member("action");
  // A missing or non-text action becomes the empty name, which matches no branch and ends in the
  // refusal at the bottom.
  const std::string name =
      action != nullptr && action->is_string() ? action->get<std::string>() : std::string();
  if (name == "play") {
    const json::Json* file = member("file");
    if (file == nullptr || !file->is_string()) return fail("Sample ontbreekt");
    if (!valid_file(file->get_ref<const std::string&>())) return fail("Kies een gekoppeld VOSTEL WAV-sample");
    json::Json body = {{"name", *file}};
    // The folder may be left out, but when given it must equal the one fixed sample folder; a
    // client cannot choose another.
    if (const json::Json* folder = member("folder")) {
      if (!folder->is_string() || *folder != sample_folder) return fail("Ongeldige VOSTEL-samplemap");
      body["folder"] = sample_folder;
    }
    return controller.request("usb_sample", body);
  }
  if (name == "stop") {
    // Without this check a stop from here could end a USB session that is not a sample.
    if (controller.state()["sample_playing"] != true) {
      return fail("Er speelt geen eigen USB-sample; andere USB-sessie niet gestopt");
    }
    return controller.request("usb_sample_stop", json::Json::object());
  }
  if (name == "status") return {};
  if (name == "source") {
    // Exactly protocol, id, action and source. A fifth member, even one known to other actions,
    // refuses the choice.
    if (request.size() != 4) return fail("Ongeldige samplekeuze");
    // Without `source` the fourth member is some other one, and null is no choice of the leader.
    auto stored = controller.set_sample_source(json::member(request, "source"));
    if (!stored) return std::unexpected(stored.error());
    return {};
  }
  if (name == "reference") {
    const json::Json* confirm = member("confirm");
    const json::Json* expected = member("expected_mixer");
    if (confirm == nullptr || *confirm != true || expected == nullptr || !expected->is_object()) {
      return fail("Bevestig de referentietoon op dezelfde mixer");
    }
    // The mixer the client expects is passed along unchanged, so the controller receives it
    // together with the confirmation; here it only has to be an object.
    return controller.request("usb_reference", {{"confirm", true}, {"expected_mixer", *expected}});
  }
  if (name == "reference_stop") return controller.request("usb_reference_stop", json::Json::object());
  return fail("Onbekende sampleopdracht");
}

void serve(vostel::net::UdpSocket socket, std::shared_ptr<usb::Controller> controller,
           std::shared_ptr<std::atomic<bool>> closing, std::shared_ptr<const vostel::Wake> stop) {
  vostel::set_thread_name("recorder-sample-link");
  Replies replies;
  std::array<char, 2048> buffer{};
  while (!closing->load()) {
    // Asleep until a request or the stop comes.
    if (!vostel::wait_readable({socket.fd(), stop->fd()}, std::nullopt)) continue;
    if (closing->load()) return;
    // The wake may have come from the stop or from a datagram that is gone again, so receiving
    // nothing is normal and leads back to the wait.
    auto received = socket.receive_if_any(buffer);
    if (!received || !*received) continue;
    if (!(*received)->sender.is_loopback()) continue;
    auto reply = receive(std::string_view(buffer.data(), (*received)->size), *controller, replies);
    if (reply) (void)socket.send_to(json::write_compact(*reply), (*received)->sender);
  }
}

}  // namespace

// The pointer refers to the stored entry and may dangle after the next remember, which can drop
// the oldest one. Copy the reply before then, as receive does.
const json::Json* Replies::find(std::string_view id) const {
  for (const auto& [known, reply] : replies_) {
    if (known == id) return &reply;
  }
  return nullptr;
}

// Does not look for an existing id; receive calls it only after find came back empty. Beyond the
// capacity the oldest replies go first, and a resend of such an id would run its action again.
void Replies::remember(std::string id, json::Json reply) {
  replies_.emplace_back(std::move(id), std::move(reply));
  while (replies_.size() > capacity) replies_.pop_front();
}

bool valid_file(std::string_view name) {
  // Four characters of prefix, six letters or digits and four of suffix make 14: "BRQ_a1B2c3.wav"
  // passes, "BRQ_a1B2c.wav" and "BRQ_a1B2c3.WAV" do not. Separators and dots cannot occur in the
  // middle, so the name cannot point to another folder.
  if (name.size() != 14 || !name.starts_with("BRQ_") || !name.ends_with(".wav")) return false;
  for (char c : name.substr(4, 6)) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

std::optional<json::Json> receive(std::string_view datagram, usb::Controller& controller, Replies& replies) {
  // Member by member, so that a repeated member can still be answered as an invalid request.
  auto members = json::parse_members(datagram);
  // No answer is given until the text parses, the protocol matches and the id is a valid UUID,
  // because a reply has to carry that id. Later faults do get an error reply.
  if (!members) return std::nullopt;
  json::Json request = json::Json::object();
  bool repeated = false;
  for (const json::Member& read : *members) {
    if (request.contains(read.key)) {
      repeated = true;
      continue;
    }
    // A value with a repeated key inside reads as null, which no member takes: a band choice with two
    // routes is no choice.
    auto value = json::parse_strict(read.text);
    request.emplace(read.key, value ? std::move(*value) : json::Json());
  }
  auto protocol_member = request.find("protocol");
  if (protocol_member == request.end() || *protocol_member != protocol) return std::nullopt;
  auto id_member = request.find("id");
  if (id_member == request.end() || !id_member->is_string()) return std::nullopt;
  const std::string id = id_member->get<std::string>();
  if (!vostel::uuid::parse(id)) return std::nullopt;
  // Looked up before the rest is checked, so a known id returns its old reply whatever else the
  // request now says. A client that wants a fresh status must use a new id.
  if (const json::Json* known = replies.find(id)) return *known;

  Result<void> outcome;
  bool well_formed = datagram.size() <= max_request && !repeated;
  for (const auto& [name, value] : request.items()) well_formed = well_formed && known_member(name);
  if (!well_formed) {
    outcome = fail("Ongeldige sampleopdracht");
  } else {
    auto action = request.find("action");
    // Every well-formed request except a source choice is reported to the controller as contact,
    // before the action itself runs.
    if (action == request.end() || *action != "source") controller.sample_contact();
    outcome = act(request, controller);
  }
  json::Json reply = {{"id", id}, {"protocol", protocol}};
  if (outcome) {
    // Read after the action, so the answer shows the state that the action left behind.
    reply["value"] = status(controller);
  } else {
    reply["error"] = outcome.error();
  }
  // Refusals are remembered as well: a corrected request needs a new id, or it gets the old error
  // again.
  replies.remember(id, reply);
  return reply;
}

Result<std::uint16_t> start(std::shared_ptr<usb::Controller> controller,
                            std::shared_ptr<std::atomic<bool>> closing,
                            std::shared_ptr<const vostel::Wake> stop, std::uint16_t port,
                            std::shared_ptr<const void> held) {
  auto local = vostel::net::Endpoint::ipv4("127.0.0.1", port);
  // Binding happens on the caller's thread, so a port already in use is reported from start
  // itself. An address that cannot be built gives the same message.
  auto socket = local ? vostel::net::UdpSocket::bind(*local) : Result<vostel::net::UdpSocket>(fail(""));
  if (!socket) return fail(std::string(port_in_use));
  // Asked from the system because port 0 lets it choose a free one; the caller gets the real
  // number back.
  auto bound = socket->local_endpoint();
  if (!bound) return fail("USB-samplepoort ontbreekt");
  // Non-blocking: a datagram that poll saw but the system dropped again must not hold the thread.
  if (auto nonblocking = socket->set_nonblocking(true); !nonblocking)
    return std::unexpected(nonblocking.error());
  try {
    // The socket ends with `serve`; `held` only with the thread's callable, after it.
    std::thread([socket = std::move(*socket), controller = std::move(controller),
                 closing = std::move(closing), stop = std::move(stop), held = std::move(held)]() mutable {
      serve(std::move(socket), std::move(controller), std::move(closing), std::move(stop));
    }).detach();
  } catch (const std::system_error&) {
    return fail("USB-sampleverbinding kon niet starten");
  }
  return bound->port();
}

}  // namespace vostel_recorder_core::sample_control
