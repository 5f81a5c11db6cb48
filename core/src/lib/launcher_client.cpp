/*
 * Finds, verifies and calls the service that opens Reaper on a paired Mac. Requests carry an HMAC
 * proof made by sign from the pairing's key; verify_identity checks the proof that comes back.
 * find probes several addresses and collects the ones that verify, while select and manual_host
 * deal with one chosen host. start opens Reaper directly for a local host, and otherwise sends a
 * signed POST to the host stored in the pairing. State between calls lives in the pairing
 * configuration in the data folder, which each of these operations reads anew.
 */
#include "vostel_recorder_core/launcher_client.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include "http.hpp"
#include "platform.hpp"
#include "vostel/crash_safe_file.hpp"
#include "vostel/utf8.hpp"
#include "vostel/uuid.hpp"
#include "vostel/values.hpp"
#include "vostel_recorder_core/settings.hpp"

namespace vostel_recorder_core::launcher {
namespace {

namespace json = vostel::json;
using namespace std::chrono_literals;
using vostel::fail;

constexpr std::size_t max_answer = 8192;
constexpr std::size_t max_discovered = 8;
constexpr std::size_t max_stored = 8;
constexpr auto browse_time = 800ms;
constexpr auto browse_step = 50ms;
// Connect limit first, then the limit for the whole request: connecting may use 350 of the 700 ms.
constexpr http::Timeouts identity_timeouts{350ms, 700ms};
constexpr http::Timeouts start_timeouts{2000ms, 10000ms};

constexpr std::string_view other_mac = "Deze Mac hoort niet bij de bewaarde startkoppeling";

// The fields that sign one request.
struct Signature {
  std::string time;
  std::string nonce;
  std::string proof;
};

// The time is in whole seconds since the epoch and travels with the nonce in the headers, since
// the receiver needs both to recompute the proof. The caller keeps the returned time and nonce
// when the answer has to be checked against them.
Result<Signature> sign(std::string_view key, std::string_view label) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("Controleer de toestelklok");
  Signature signature;
  signature.time = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  auto nonce = vostel::uuid::new_v4();
  if (!nonce) return std::unexpected(nonce.error());
  signature.nonce = *nonce;
  // The label is the first line of the signed text, which ties the proof to one kind of request.
  signature.proof = mac(key, std::string(label) + "\n" + signature.time + "\n" + signature.nonce);
  return signature;
}

std::vector<std::string> headers(const Signature& signature) {
  return {"X-Vostel-Time: " + signature.time, "X-Vostel-Nonce: " + signature.nonce,
          "X-Vostel-Proof: " + signature.proof};
}

std::string url(std::string_view host, std::uint16_t port, std::string_view path) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
}

// Compares every byte and the lengths without stopping at the first difference.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // Missing bytes count as 0 below, so "a" and "a" followed by a zero byte would look equal
  // without this length bit.
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  const std::size_t length = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < length; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    difference |= x ^ y;
  }
  return difference == 0;
}

const std::string* text(const json::Json& object, const char* key) {
  return json::as_text(json::member(object, key));
}

// Private and link-local IPv4 ranges, and loopback: the only places a launcher on the band's network can be.
bool collectable(std::string_view address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, std::string(address).c_str(), &parsed) != 1) return false;
  const std::uint32_t ip = ntohl(parsed.s_addr);
  const auto in = [ip](std::uint32_t network, int bits) {
    return (ip >> (32 - bits)) == (network >> (32 - bits));
  };
  return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x7F000000, 8) ||
         in(0xA9FE0000, 16);
}

// Browsing is optional: with no browser, or one that fails to start, the list is empty and find
// goes on with the stored addresses.
std::vector<std::string> discover(const Options& options) {
  std::vector<std::string> found;
  auto browser = options.browser ? options.browser(service_type) : Result<std::unique_ptr<Browser>>(nullptr);
  if (!browser || !*browser) return found;
  const auto deadline = std::chrono::steady_clock::now() + browse_time;
  while (found.size() < max_discovered) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a whole millisecond left also ends the search.
    if (left <= 0ms) break;
    auto service = (*browser)->next(std::min(left, std::chrono::milliseconds(browse_step)));
    // Probes go to options.port and the advertised port is not kept, so a service on another port
    // could not be reached through this list.
    if (!service || service->port != options.port) continue;
    for (const std::string& address : service->addresses) {
      // One service may bring several addresses, and the loop condition is tested only between
      // services. The list can therefore pass max_discovered; find applies the limit again.
      if (collectable(address) && std::ranges::find(found, address) == found.end()) found.push_back(address);
    }
  }
  return found;
}

// A "previous" sibling alone also counts as a pairing. A lookup error counts as absent.
bool pairing_file_exists(const std::filesystem::path& data_folder) {
  const auto main = data_folder / pairing_file;
  std::error_code ignored;
  return std::filesystem::exists(main, ignored) ||
         std::filesystem::exists(vostel::files::sibling(main, "previous"), ignored);
}

}  // namespace

// HMAC-SHA-256 as 64 lower-case hex digits, used for the proofs sent and for the one expected
// back. The comparison is byte by byte, so the same digest in upper case would not match.
std::string mac(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // No proof at all rather than a short one: an empty proof is never accepted.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &length) == nullptr) {
    return {};
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xAF becomes "af".
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 0x0f]);
  }
  return hex;
}

// There are three outcomes: an error, an empty optional for a service that gives no host_id, and a
// Resolved whose proof matched. The empty result comes before any proof check, so callers must not
// treat it as a confirmed identity.
Probe verify_identity(const Config& pairing, std::string_view host, const json::Json& answer,
                      std::string_view request_time, std::string_view nonce) {
  const std::string* protocol = answer.is_object() ? text(answer, "protocol") : nullptr;
  if (protocol == nullptr || *protocol != launch_protocol) return fail("Geen Divodovo-startdienst");
  if (!answer.contains("host_id")) return std::optional<Resolved>();
  const std::string* host_id = text(answer, "host_id");
  if (host_id == nullptr) return fail("Mac-identiteit ontbreekt");
  const std::string* name = text(answer, "name");
  if (name == nullptr) return fail("Mac-naam ontbreekt");
  // The name limit counts bytes, not characters.
  if (!vostel::uuid::parse(*host_id) || name->size() > 320 || !vostel::utf8::valid_without_controls(*name)) {
    return fail("Ongeldige Mac-identiteit");
  }
  const std::string* proof = text(answer, "proof");
  if (proof == nullptr) return fail("Mac-identiteit is niet geverifieerd");
  // The time and nonce are those of our own request, so a proof made for another request does not
  // match. The order of the lines is part of the protocol: changing it makes every proof differ.
  const std::string expected =
      mac(pairing.key, std::string(vostel::values::launcher_identity_answer_label) + "\n" + *host_id + "\n" +
                           *name + "\n" + std::string(request_time) + "\n" + std::string(nonce));
  if (expected.empty() || !equal_in_constant_time(expected, *proof)) return fail(std::string(other_mac));
  // A matching proof shows knowledge of the key; this also demands the Mac already stored. A
  // pairing without a host_id accepts whichever identity the proof covers.
  if (!pairing.host_id.empty() && pairing.host_id != *host_id) return fail(std::string(other_mac));
  return std::optional<Resolved>(Resolved{std::string(host), *host_id, *name, pairing.key});
}

// Makes one signed GET and hands the parsed answer to verify_identity, with the time and nonce
// that were sent.
Probe probe(const Config& pairing, std::string_view host, const Options& options) {
  auto checked = validate_host(host);
  if (!checked) return std::unexpected(checked.error());
  auto signature = sign(pairing.key, vostel::values::launcher_identity_request_label);
  if (!signature) return std::unexpected(signature.error());
  auto client = http::Client::build(identity_timeouts);
  if (!client) return fail("Mac-controle niet beschikbaar");
  http::Answer answer =
      client->request(url(*checked, options.port, "/health"), "GET", headers(*signature), max_answer);
  // A time-out can come after the status line, so a status of 200 alone does not mean a complete
  // answer.
  if (answer.status == 0 || answer.timed_out) return fail("Mac-startdienst niet bereikbaar");
  // Redirects are not followed by the client, so a 3xx answer ends here as a refusal.
  if (answer.status < 200 || answer.status > 299) return fail("Mac-startdienst weigert de koppeling");
  if (answer.too_large) return fail("Mac-antwoord te groot");
  if (answer.transfer_failed) return fail("Mac-controle onderbroken");
  auto parsed = json::parse_strict(answer.body);
  if (!parsed) return fail("Mac-antwoord ongeldig");
  return verify_identity(pairing, *checked, *parsed, signature->time, signature->nonce);
}

// Hosts are probed one after another, up to 1 + 8 + 8 = 17 of them. At 700 ms each that is at most
// about 12 seconds, on top of the 800 ms of browsing, so this does not belong on a thread that
// must stay responsive.
Result<Search> find(const std::filesystem::path& data_folder, bool browse, const Options& options) {
  auto pairing = read_config(data_folder);
  if (!pairing) return std::unexpected(pairing.error());
  const std::vector<std::string> discovered = browse ? discover(options) : std::vector<std::string>{};

  std::vector<std::string> hosts;
  // Duplicates are compared in the form validate_host returns, and a candidate it refuses is
  // dropped silently.
  const auto add = [&hosts](std::string_view candidate) {
    auto host = validate_host(candidate);
    if (host && std::ranges::find(hosts, *host) == hosts.end()) hosts.push_back(*host);
  };
  // The pairing's host must be added first, because the next line takes hosts.front() as its
  // validated form.
  add(pairing->host);
  const std::string pairing_host = hosts.empty() ? pairing->host : hosts.front();
  for (std::size_t i = 0; i < std::min(discovered.size(), max_discovered); ++i) add(discovered[i]);
  for (std::size_t i = 0; i < std::min(pairing->addresses.size(), max_stored); ++i)
    add(pairing->addresses[i]);

  Search search;
  for (const std::string& host : hosts) {
    auto outcome = probe(*pairing, host, options);
    // An unreachable or refused host is no error for the search; with no match at all the result
    // is simply empty.
    if (!outcome) continue;
    if (*outcome) {
      // Hosts are unique but identities need not be: one Mac reachable at two addresses gives two
      // candidates.
      search.candidates.push_back(std::move(**outcome));
    } else if (host == pairing_host) {
      // Only the paired host may count as an older service; such an answer from any other address
      // is ignored.
      search.legacy = true;
    }
  }
  return search;
}

Result<Resolved> select(const std::filesystem::path& data_folder, std::string_view host,
                        const Options& options) {
  auto pairing = read_config(data_folder);
  if (!pairing) return std::unexpected(pairing.error());
  auto outcome = probe(*pairing, host, options);
  if (!outcome) return std::unexpected(outcome.error());
  // An answer without identity is not enough here, since the caller needs a verified Resolved.
  if (!*outcome) return fail("Deze oudere startdienst gebruikt nog het handmatige Mac-adres");
  return std::move(**outcome);
}

Result<void> manual_host(const std::filesystem::path& data_folder, std::string_view host,
                         const Options& options) {
  // Without a pairing there is nothing to update, and that is a success.
  if (!pairing_file_exists(data_folder)) return {};
  auto pairing = read_config(data_folder);
  if (!pairing) return std::unexpected(pairing.error());
  // Once a Mac identity is stored, a new address is saved only after the host there has proved to
  // be that same Mac.
  if (!pairing->host_id.empty()) {
    auto launcher = select(data_folder, host, options);
    if (!launcher) return std::unexpected(launcher.error());
    return remember(data_folder, *launcher);
  }
  if (auto checked = validate_host(host); !checked) return std::unexpected(checked.error());
  // The host is stored as given, not in the form validate_host returns; start compares its host
  // with the stored text.
  pairing->host = std::string(host);
  return write_config(data_folder, *pairing);
}

Result<void> start(const std::filesystem::path& data_folder, std::string_view host, const Options& options) {
  if (host == "127.0.0.1" || host == "localhost") {
    const platform::ProgramCall call = platform::open_reaper();
    // Without a runner the default exit code 1 makes this fail instead of reporting a start that
    // never happened.
    auto ran = options.runner ? options.runner(call.argv, call.wait) : Result<int>(1);
    if (!ran || *ran != 0) return fail("Reaper kon niet worden geopend");
    return {};
  }
  auto pairing = read_config(data_folder);
  if (!pairing) return std::unexpected(pairing.error());
  // An exact text comparison, made before anything is signed or sent: another spelling of the same
  // address is refused too.
  if (host != pairing->host) return fail("De Reaper-startdienst hoort bij een ander Mac-adres");
  // The identity is checked again right before the start request, as the address may since have
  // passed to another machine. A pairing without a host_id skips this step.
  if (!pairing->host_id.empty()) {
    auto outcome = probe(*pairing, host, options);
    if (!outcome) return std::unexpected(outcome.error());
    if (!*outcome) return fail("Mac-identiteit niet bevestigd");
  }
  // The start request gets its own time, nonce and label; the probe's signature is not reused.
  auto signature = sign(pairing->key, vostel::values::launcher_start_request_label);
  if (!signature) return std::unexpected(signature.error());
  auto client = http::Client::build(start_timeouts);
  if (!client) return fail("Startverbinding kon niet worden gemaakt");
  // The pairing's host passed the host rule when it was read; the request goes to its trimmed form.
  const std::string target = validate_host(host).value_or(std::string(host));
  // With a cap of 0 the transfer stops at the first body byte. That sets too_large but leaves the
  // status readable, and the status alone decides below.
  http::Answer answer =
      client->request(url(target, options.port, "/v1/reaper/start"), "POST", headers(*signature), 0);
  if (answer.status == 0)
    return fail("Mac-startdienst niet bereikbaar. Controleer of de Mac aan en wakker is.");
  if (answer.status == 200 || answer.status == 202) return {};
  if (answer.status == 401 || answer.status == 403) {
    return fail("De Reaper-startkoppeling is ongeldig. Koppel de startdienst opnieuw.");
  }
  return fail("De Mac kon Reaper niet openen. Controleer Reaper op de Mac.");
}

}  // namespace vostel_recorder_core::launcher
