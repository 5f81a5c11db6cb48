/*
 * Speaks OSC over UDP with one mixer, and searches the network for mixers. X32::open hands out a
 * connection only after the identity was read and the input routing approved, and each write
 * repeats those checks, since another mixer or routing may have taken its place meanwhile. UDP can
 * lose datagrams: a question is therefore repeated, while a write goes out once and set confirms
 * it by reading back. discover_details works apart from all this, with a socket of its own.
 */
#include "vostel_recorder_core/usb_osc/x32.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <thread>
#include <variant>

#include "vostel/uuid.hpp"
#include "vostel_network/mixer_model.hpp"

namespace vostel_recorder_core::usb_osc {
namespace {

namespace json = vostel::json;
namespace mixer_model = vostel_network::mixer_model;
using namespace std::chrono_literals;
using vostel::fail;
using Clock = std::chrono::steady_clock;

constexpr int attempts = 3;
// Limits how long one receive blocks, so the loop in query_args gets to look at its deadline even
// when nothing arrives.
constexpr auto read_timeout = 40ms;
// An upper limit for clearing old replies, so a steady stream of datagrams cannot keep a question
// from being sent.
constexpr std::size_t stale_datagrams = 64;
constexpr std::size_t receive_buffer = 8193;
constexpr auto set_window = 1200ms;
constexpr auto set_pause = 40ms;
// With a resend every 600 ms the three questions go out at about 0, 600 and 1200 ms, which leaves
// some 800 ms for answers to the last one.
constexpr auto discovery_window = 2000ms;
constexpr auto discovery_resend = 600ms;
constexpr int discovery_sends = 3;
constexpr auto discovery_read_timeout = 80ms;

constexpr std::string_view stage_unconfirmed = "Ingangsrouting niet bevestigd; USB geblokkeerd";
constexpr std::string_view play_unconfirmed = "PLAY-ingangsrouting niet bevestigd; USB geblokkeerd";

// A mixer answers "/node" with the address "node", without the slash the codec requires. "node" and
// "/node" take the same eight bytes as OSC strings, so the reply is read as if it carried "/node".
constexpr std::string_view bare_node{"node\0\0\0\0", 8};
constexpr std::string_view slashed_node{"/node\0\0\0", 8};

Result<Message> decode_reply(std::string_view request, std::string_view datagram) {
  if (request != "/node" || !datagram.starts_with(bare_node)) return decode(datagram);
  std::string copy(datagram);
  copy.replace(0, slashed_node.size(), slashed_node);
  return decode(copy);
}

// A "/node" reply starts with the path of the node it describes. One that names another node answers
// an earlier question, as a late reply for IN does while PLAY is asked.
bool about_another_node(const std::optional<Arg>& asked, const std::vector<Arg>& args) {
  if (!asked || args.size() != 1) return false;
  const auto* node = std::get_if<std::string>(&asked->value);
  const auto* text = std::get_if<std::string>(&args[0].value);
  // Without a path at the start there is nothing to compare, so such a reply is left to the
  // caller's own checks.
  if (node == nullptr || text == nullptr || !text->starts_with('/')) return false;
  const std::string path = "/" + *node;
  // The space keeps a longer name with the same beginning from passing. When config/routing/IN was
  // asked, a text that starts with /config/routing/PLAY counts as another node.
  return *text != path && !text->starts_with(path + " ");
}

constexpr std::string_view no_network =
    "Geen netwerk om de X32 te zoeken. Controleer de wifi of de kabel naar de mixer";

// Any mixer may answer the limited broadcast; a directed target only from its own address.
bool limited_broadcast(const vostel::net::Endpoint& target) {
  const std::string host = target.host();
  return host == "255.255.255.255" || host == "0.0.0.0";
}

// One send of the query to every address. An address that cannot be reached (no route, say) is passed
// over while another takes it; false when none did.
bool send_everywhere(const vostel::net::UdpSocket& udp, std::string_view request,
                     const vostel::net::Endpoint& target,
                     const std::vector<vostel::net::Endpoint>& broadcasts, bool& broadcast_sent) {
  bool sent = static_cast<bool>(udp.send_to(request, target));
  for (const vostel::net::Endpoint& address : broadcasts) {
    // An interface address equal to the target is skipped, as it already had this question.
    if (address == target || !udp.send_to(request, address)) continue;
    sent = true;
    // Is only ever set here, never cleared, so the caller's flag remembers a broadcast from an
    // earlier send as well.
    broadcast_sent = true;
  }
  return sent;
}

std::optional<std::uint64_t> digits(std::string_view text) {
  // Signs, spaces and an empty piece are refused before from_chars, which would accept a number
  // followed by other text.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too long for 64 bits is still a number, and far above 1.14.
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return value;
}

// Firmware "major.minor[.more]": both first pieces decimal digits, at least 1.14.
Result<void> require_firmware(std::string_view firmware) {
  const std::size_t first_dot = firmware.find('.');
  if (first_dot == std::string_view::npos) return fail("Firmware ontbreekt");
  const std::string_view rest = firmware.substr(first_dot + 1);
  auto major = digits(firmware.substr(0, first_dot));
  // For 1.14.3 the rest is 14.3 and the minor part 14; without a second dot the whole rest is
  // taken.
  auto minor = digits(rest.substr(0, rest.find('.')));
  if (!major || !minor) return fail("Firmware ontbreekt");
  // Compared as numbers, not as text: 1.9 is refused because 9 is below 14, while 2.0 passes
  // whatever its minor part is.
  if (*major == 0 || (*major == 1 && *minor < 14)) return fail("X32-firmware 1.14 of hoger vereist");
  return {};
}

// A different count, or one argument that is not a text, gives nothing, so callers can use all
// four positions without further tests.
std::optional<std::vector<std::string>> four_texts(const std::vector<Arg>& args) {
  if (args.size() != 4) return std::nullopt;
  std::vector<std::string> texts;
  for (const Arg& arg : args) {
    auto text = arg.text();
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

std::optional<std::string> one_text(const std::vector<Arg>& args) {
  if (args.size() != 1) return std::nullopt;
  auto text = args[0].text();
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

}  // namespace

Result<vostel::net::UdpSocket> socket() {
  // Port 0 lets the system pick a free local port on all interfaces.
  auto any = vostel::net::Endpoint::ipv4("0.0.0.0", 0);
  return vostel::net::UdpSocket::bind(*any);
}

Result<X32> X32::open(std::string_view ipv4, std::uint16_t port) {
  auto mixer = vostel::net::Endpoint::ipv4(ipv4, port);
  if (!mixer) return fail("Ongeldig mixeradres");
  // First bytes 224 to 239 are multicast. Like the two special addresses they do not name a single
  // device, while query_args accepts replies only from exactly the address it asked.
  const int first = mixer->ipv4_first_byte();
  if (mixer->host() == "0.0.0.0" || mixer->host() == "255.255.255.255" || (first >= 224 && first <= 239)) {
    return fail("Ongeldig mixeradres");
  }
  auto udp = socket();
  if (!udp) return std::unexpected(udp.error());
  if (auto timeout = udp->set_receive_timeout(read_timeout); !timeout)
    return std::unexpected(timeout.error());
  // Each connection gets a new token, so a confirmation meant for an earlier connection does not
  // fit this one.
  auto token = vostel::uuid::new_v4();
  if (!token) return std::unexpected(token.error());
  X32 connection(std::move(*udp), std::move(*mixer), std::move(*token));
  auto identity = connection.read_identity();
  if (!identity) return std::unexpected(identity.error());
  // The key must be in place before require_stage runs, because that compares a freshly read
  // identity with it.
  connection.identity_key_ = std::move(identity->key);
  connection.description_ = std::move(identity->description);
  if (auto stage = connection.require_stage(); !stage) return std::unexpected(stage.error());
  return connection;
}

// Asks up to three times and returns the arguments of the first reply that fits. OSC replies carry
// no number that links them to a question, so the sender, the address and for a node its path have
// to tell them apart. Repeating does no harm here because it only reads.
Result<std::vector<Arg>> X32::query_args(std::string_view address, const std::optional<Arg>& arg) {
  const std::string request = encode(address, arg);
  std::array<char, receive_buffer> buffer{};
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Whatever is still waiting answers an earlier question.
    if (auto switched = udp_.set_nonblocking(true); !switched) return std::unexpected(switched.error());
    for (std::size_t i = 0; i < stale_datagrams; ++i) {
      auto stale = udp_.receive_if_any(buffer);
      // An empty queue ends the clearing, and so does an error; if the socket is really broken,
      // the steps below report it.
      if (!stale || !*stale) break;
    }
    if (auto switched = udp_.set_nonblocking(false); !switched) return std::unexpected(switched.error());

    if (auto sent = udp_.send_to(request, mixer_address_); !sent) return std::unexpected(sent.error());
    const auto deadline = Clock::now() + reply_wait;
    while (Clock::now() < deadline) {
      auto received = udp_.receive_if_any(buffer);
      if (!received) return std::unexpected(received.error());
      // A timeout, or a datagram from another address or port, does not use up the attempt; only
      // the deadline ends it.
      if (!*received || !((*received)->sender == mixer_address_)) continue;
      auto reply = decode_reply(address, std::string_view(buffer.data(), (*received)->size));
      // A reply that cannot be decoded is passed over like one to another question, so a damaged
      // datagram ends in a repeat and finally in the message about no answer.
      if (!reply || reply->address != address) continue;
      if (address == "/node" && about_another_node(arg, reply->args)) continue;
      return std::move(reply->args);
    }
  }
  return fail("Geen antwoord van de X32 op " + std::string(address) + " na " + std::to_string(attempts) +
              " leespogingen. Controleer de verbinding met de mixer");
}

Result<Arg> X32::read(std::string_view address) {
  auto args = query_args(address);
  if (!args) return std::unexpected(args.error());
  if (args->size() != 1) return fail("X32: ongeldig antwoord op " + std::string(address));
  return std::move(args->front());
}

// The checks run before each write and cost several questions to the mixer. Success only means
// that the datagram was sent.
Result<void> X32::write(std::string_view address, const Arg& value) {
  if (auto stage = require_stage(); !stage) return stage;
  if (producer_confirmation_required()) {
    return fail("X32 Producer: bevestig eerst dat dit de testmixer thuis is, niet de FOH-mixer");
  }
  return udp_.send_to(encode(address, value), mixer_address_);
}

Result<void> X32::set(std::string_view address, const Arg& value) {
  if (auto written = write(address, value); !written) return written;
  const auto deadline = Clock::now() + set_window;
  // The value is compared before the deadline is looked at, so a last read that shows the right
  // value still counts. A failed read ends the wait at once, and in no case is the write sent
  // again, since it may already have taken effect.
  for (;;) {
    auto current = read(address);
    if (!current) return fail("X32-opdracht niet bevestigd en niet opnieuw verstuurd: " + current.error());
    if (Arg::matches(value, *current)) return {};
    if (Clock::now() >= deadline) {
      return fail("X32 heeft " + std::string(address) + " niet bevestigd; verwacht " + value.text_form() +
                  ", ontvangen " + current->text_form() + ". Niet opnieuw verstuurd");
    }
    std::this_thread::sleep_for(set_pause);
  }
}

Result<X32::Identity> X32::read_identity() {
  auto args = query_args("/xinfo");
  if (!args) return std::unexpected(args.error());
  auto texts = four_texts(*args);
  if (!texts) return fail("Geen geldig X32-identiteitsantwoord");
  // The first of the four texts is not used; the host below comes from the address that was asked.
  const std::string& name = (*texts)[1];
  const std::string& model = (*texts)[2];
  const std::string& firmware = (*texts)[3];
  if (!mixer_model::supported(model)) return fail("Alleen X32/M32 ondersteund");
  if (auto checked = require_firmware(firmware); !checked) return std::unexpected(checked.error());
  const std::string host = mixer_address_.host();
  // The key joins address, port, name, model and firmware with bars. A change in any of them, so
  // also renaming the mixer, makes it a different identity for require_stage and for an open
  // journal.
  return Identity{
      host + ":" + std::to_string(mixer_address_.port()) + "|" + name + "|" + model + "|" + firmware,
      mixer_model::describe(model, name, host, firmware)};
}

// The given message is only for a reply that is not a single text. A routing that was read but is
// not accepted gets the error of require_stage_routing.
Result<void> X32::check_routing(std::string_view node, std::string_view not_confirmed) {
  auto args = query_args("/node", Arg::Text(std::string(node)));
  if (!args) return std::unexpected(args.error());
  auto routing = one_text(*args);
  if (!routing) return fail(std::string(not_confirmed));
  return mixer_model::require_stage_routing(*routing);
}

Result<std::int32_t> X32::read_switch() {
  auto value = read("/config/routing/routswitch");
  if (!value) return std::unexpected(value.error());
  return value->int_();
}

// Goes from identity to routing. IN must be right in all cases; switch position 0 needs no more,
// position 1 also needs PLAY, and any other value is refused.
Result<void> X32::require_stage() {
  auto identity = read_identity();
  if (!identity) return std::unexpected(identity.error());
  if (identity->key != identity_key_) return fail("Mixeridentiteit veranderd; USB-opdracht geblokkeerd");
  if (auto in = check_routing("config/routing/IN", stage_unconfirmed); !in) return in;
  auto routing_switch = read_switch();
  if (!routing_switch) return std::unexpected(routing_switch.error());
  if (*routing_switch == 0) return {};
  if (*routing_switch != 1) return fail("Actieve ingangsrouting niet bevestigd; USB geblokkeerd");
  if (auto play = check_routing("config/routing/PLAY", play_unconfirmed); !play) return play;
  // The questions are separate datagrams, so the switch may have moved while PLAY was read.
  // Reading it again shows whether the position that was checked still applies.
  auto again = read_switch();
  if (!again) return std::unexpected(again.error());
  if (*again != 1) return fail("Ingangsroute veranderde tijdens USB-controle");
  return {};
}

// Only this one model needs the confirmation. The answer is kept in the connection object, not in
// the settings.
bool X32::producer_confirmation_required() const {
  const std::string* model = json::as_text(json::member(description_, "model"));
  return !producer_confirmed_ &&
         mixer_model::name(model != nullptr ? *model : std::string_view()) == "X32 Producer";
}

Result<void> X32::confirm_producer(std::string_view token) {
  // The token must belong to this connection and the question must still be open, so confirming a
  // second time fails as well.
  if (token != token_ || !producer_confirmation_required()) {
    return fail("Mixerbevestiging vervallen; lees de actuele USB-status");
  }
  // Checked before the flag is set, so a mixer whose identity or routing has changed stays
  // unconfirmed.
  if (auto stage = require_stage(); !stage) return stage;
  producer_confirmed_ = true;
  return {};
}

// Collects answers until the window ends or stop is set, and then returns what it has. An empty
// list is therefore a success; Worker::find_mixer turns it into a message. Firmware is not tested
// here, so a mixer with old firmware is listed but refused by X32::open.
Result<std::vector<json::Json>> discover_details(const vostel::net::Endpoint& target,
                                                 const std::vector<vostel::net::Endpoint>& broadcasts,
                                                 const std::atomic<bool>& stop) {
  std::vector<json::Json> found;
  if (stop.load()) return found;
  auto udp = socket();
  if (!udp) return std::unexpected(udp.error());
  // The system refuses to send to a broadcast address unless the socket has this option.
  if (auto broadcast = udp->set_broadcast(true); !broadcast) return std::unexpected(broadcast.error());
  if (auto timeout = udp->set_receive_timeout(discovery_read_timeout); !timeout) {
    return std::unexpected(timeout.error());
  }
  const std::string request = encode("/xinfo");
  // Whoever hears an interface's broadcast may answer, as with the limited broadcast.
  bool broadcast_sent = false;
  if (!send_everywhere(*udp, request, target, broadcasts, broadcast_sent)) {
    return fail(std::string(no_network));
  }
  int sends = 1;
  const auto window_end = Clock::now() + discovery_window;
  auto next_send = Clock::now() + discovery_resend;
  std::array<char, receive_buffer> buffer{};
  while (Clock::now() < window_end && !stop.load()) {
    if (sends < discovery_sends && Clock::now() >= next_send) {
      if (!send_everywhere(*udp, request, target, broadcasts, broadcast_sent)) {
        return fail(std::string(no_network));
      }
      ++sends;
      next_send = Clock::now() + discovery_resend;
    }
    auto received = udp->receive_if_any(buffer);
    // An error while receiving is treated like a timeout, so trouble with one address does not end
    // the search for the others.
    if (!received || !*received) continue;
    const vostel::net::Endpoint& sender = (*received)->sender;
    // Worked out for each datagram, because a resend may be the first one that reaches a broadcast
    // address.
    const bool any_sender = limited_broadcast(target) || broadcast_sent;
    // The port must be that of the target in all cases; the host matters only when the question
    // went to a single address.
    if (sender.port() != target.port() || (!any_sender && sender.host() != target.host())) continue;
    auto reply = decode(std::string_view(buffer.data(), (*received)->size));
    if (!reply || reply->address != "/xinfo") continue;
    auto texts = four_texts(reply->args);
    if (!texts || !mixer_model::supported((*texts)[2])) continue;
    const std::string host = sender.host();
    // A mixer can answer each of the three sends, and over more than one broadcast address. The
    // first answer per host is kept.
    const bool known = std::ranges::any_of(
        found, [&](const json::Json& mixer) { return json::member(mixer, "host") == host; });
    if (known) continue;
    found.push_back(mixer_model::describe((*texts)[2], (*texts)[1], host, (*texts)[3]));
  }
  return found;
}

}  // namespace vostel_recorder_core::usb_osc
