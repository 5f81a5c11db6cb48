/*
 * Asks the update server which release it offers for an app and platform, and keeps the answer in
 * memory for a while. check looks in the cache first; otherwise fetch downloads the feed and
 * select turns it into an answer for the running version. Failures are stored as well as results.
 * cached_latest reads the same cache without using the network. The cache lock is not held during
 * the request, so two callers may fetch the same key at once, and the later one to finish replaces
 * the entry.
 */
#include <algorithm>
#include <atomic>
#include <charconv>

#include "vostel_network/gateway.hpp"
#include "vostel_network/http_client.hpp"
#include "vostel_network/updates.hpp"

namespace vostel_network::updates {
namespace {

namespace json = vostel::json;
using vostel::fail;
using namespace std::chrono_literals;

constexpr std::size_t max_feed = 65536;
constexpr std::size_t max_releases = 20;
// Six hours for an answer and ten minutes for a failure, so that a server that was briefly away is
// asked again soon, yet not on every call.
constexpr auto fresh_result = std::chrono::seconds(21600);
constexpr auto fresh_failure = std::chrono::seconds(600);
constexpr std::string_view apps[] = {"zevu", "korvane", "dovedovo", "recorder"};

// Lets cached_latest return without touching the cache lock until a first check has run; it is
// never set back.
std::atomic<bool> checked_once{false};

// The running version is part of the key because the status in the answer depends on it: after an
// update the old answer no longer matches.
std::string cache_key(std::string_view app, std::string_view platform, std::string_view version) {
  return std::string(app) + ":" + std::string(platform) + ":" + std::string(version);
}

bool hexadecimal(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool sha256_text(const Json& value) {
  const std::string* text = json::as_text(value);
  return text != nullptr && text->size() == 64 && hexadecimal(*text);
}

std::optional<std::string_view> extension(std::string_view platform) {
  if (platform == "windows") return ".exe";
  if (platform == "android") return ".apk";
  if (platform == "mac") return ".zip";
  return std::nullopt;
}

bool word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Counts the parts between dots: a.b has two and is accepted, a alone has one and is refused, and
// a..b or a trailing dot fails on the empty part.
bool package_name(const Json& value) {
  const std::string* text = json::as_text(value);
  if (text == nullptr || text->size() > 160) return false;
  std::size_t parts = 0;
  std::string_view rest = *text;
  for (;;) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty() || !std::ranges::all_of(part, word_character)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts >= 2;
}

bool abis(const Json& value) {
  if (!value.is_array() || value.empty() || value.size() > 16) return false;
  return std::ranges::all_of(value, [](const Json& abi) {
    const std::string* text = json::as_text(abi);
    return text != nullptr && !text->empty() && text->size() <= 64;
  });
}

std::string fallback(const Site& site) {
  return "https://" + site.host + "/apps/downloads/";
}

Result<Json> fetch(std::string_view app, std::string_view platform, std::string_view version, bool force,
                   const Site& site) {
  http::Config config;
  config.total_timeout = 5s;
  config.ca_file = site.ca_file;
  auto client = http::Client::build(gateway::configure_kind(std::move(config), false, !force));
  if (!client) return fail("Updatecontrole kon niet starten");

  long status = 0;
  std::string body;
  bool too_large = false;
  const auto outcome = client->get(
      "https://" + site.host + "/downloads/updates.json", {"Accept: application/json"},
      [&](const http::Head& head) {
        status = head.status;
        return status >= 200 && status <= 299;
      },
      [&](std::string_view piece) {
        // Takes at most one byte past the cap, so body never exceeds 65537 bytes. That extra byte
        // proves the feed is too large, while one of exactly 65536 still passes.
        body.append(piece.substr(0, max_feed + 1 - body.size()));
        too_large = body.size() > max_feed;
        return !too_large;
      });
  // The order picks the message: the callbacks stop the transfer themselves on a bad status or an
  // oversized body, so both are tested before the general case of an incomplete answer.
  if (outcome == http::Outcome::no_answer)
    return fail("Geen verbinding met de updateserver. Probeer het later opnieuw.");
  if (status < 200 || status > 299)
    return fail("Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.");
  if (too_large) return fail("Updateoverzicht te groot");
  if (outcome != http::Outcome::complete) return fail("Updateoverzicht niet volledig ontvangen");
  auto feed = json::parse_strict(body);
  if (!feed) return fail("Updateoverzicht niet herkend");
  return select(*feed, app, platform, version, site);
}

}  // namespace

namespace detail {
vostel::Guarded<Cache>& cache() {
  // Created on first use, and initialised once even when several threads arrive together.
  static vostel::Guarded<Cache> instance;
  return instance;
}
}  // namespace detail

std::optional<Version> version(std::string_view text) {
  std::uint64_t numbers[3] = {};
  for (int part = 0; part < 3; ++part) {
    const auto dot = text.find('.');
    if ((part < 2) != (dot != std::string_view::npos)) return std::nullopt;
    const std::string_view digits = text.substr(0, dot);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), numbers[part]);
    // A number too large for 64 bits is reported here as an error instead of wrapping round.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    text.remove_prefix(part < 2 ? dot + 1 : text.size());
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

bool safe_download(std::string_view url, const Site& site) {
  const std::string prefix = "https://" + site.host + "/downloads/";
  // The prefix ends the host with a slash, so a longer host name that merely starts the same way
  // does not match. After it only letters, digits, underscores, dots and dashes may follow, which
  // leaves no room for a subfolder, a query or an escape.
  if (!url.starts_with(prefix)) return false;
  const std::string_view name = url.substr(prefix.size());
  if (name.empty() || name.starts_with('.') || name.find("..") != std::string_view::npos) return false;
  const bool plain =
      std::ranges::all_of(name, [](char c) { return word_character(c) || c == '.' || c == '-'; });
  return plain && (name.ends_with(".apk") || name.ends_with(".exe") || name.ends_with(".zip"));
}

Result<Json> select(const Json& feed, std::string_view app, std::string_view platform,
                    std::string_view running, const Site& site) {
  const auto current = version(running);
  if (std::ranges::find(apps, app) == std::end(apps) || !current) {
    return fail("De appversie kan niet worden bepaald");
  }
  if (json::as_u64(json::member(feed, "schema")) != 1u)
    return fail("Het updateoverzicht wordt nog niet ondersteund");
  const Json& releases = json::member(feed, "releases");
  if (!releases.is_array() || releases.size() > max_releases) return fail("Het updateoverzicht is ongeldig");

  const Json* match = nullptr;
  for (const Json& entry : releases) {
    const std::string* entry_app = json::as_text(json::member(entry, "app"));
    const std::string* entry_platform = json::as_text(json::member(entry, "platform"));
    if (entry_app == nullptr || entry_platform == nullptr || *entry_app != app ||
        *entry_platform != platform) {
      continue;
    }
    // Refused rather than taking the first, as nothing here could choose between two releases for
    // the same app and platform.
    if (match != nullptr) return fail("Het updateoverzicht bevat dubbele versies");
    match = &entry;
  }
  const std::string fallback_page = fallback(site);
  // No entry is not an error: the caller gets a page to show and no release member, and download
  // refuses because the status is not available.
  if (match == nullptr) {
    return Json{{"current", running},
                {"fallback", fallback_page},
                {"message", "Download voor dit apparaat bekijken"},
                {"status", "unsupported"}};
  }

  const Json& entry = *match;
  const std::string* release_version = json::as_text(json::member(entry, "version"));
  const auto offered = release_version != nullptr ? version(*release_version) : std::nullopt;
  if (!offered) return fail("De updateversie is ongeldig");
  const std::string* url = json::as_text(json::member(entry, "url"));
  if (url == nullptr || !safe_download(*url, site)) return fail("De downloadlink is ongeldig");
  const auto size = json::as_u64(json::member(entry, "size"));
  if (!size || *size < 1 || *size > max_download_size) return fail("De downloadgrootte is ongeldig");
  if (!sha256_text(json::member(entry, "sha256"))) return fail("De bestandscontrole ontbreekt");
  const auto wanted = extension(platform);
  if (!wanted) return fail("Geen download voor dit apparaat");
  if (!url->ends_with(*wanted)) return fail("De download past niet bij dit apparaat");

  // Built from the checked fields alone, so other members of the feed entry are dropped. download
  // compares this object with the one the user confirmed, so both must be put together in the same
  // way.
  Json release = {{"app", app},  {"platform", platform}, {"version", *release_version},
                  {"url", *url}, {"size", *size},        {"sha256", json::member(entry, "sha256")}};
  if (platform == "android") {
    if (!package_name(json::member(entry, "packageName"))) return fail("Android-pakketnaam ontbreekt");
    const auto code = json::as_u64(json::member(entry, "versionCode"));
    if (!code || *code < 1) return fail("Android-versiecode ontbreekt");
    const auto sdk = json::as_u64(json::member(entry, "minSdk"));
    if (!sdk || *sdk < 24 || *sdk > 100) return fail("Android-minimumversie ontbreekt");
    if (!abis(json::member(entry, "abis"))) return fail("Android-architectuur ontbreekt");
    release["packageName"] = json::member(entry, "packageName");
    release["versionCode"] = *code;
    release["minSdk"] = *sdk;
    release["abis"] = json::member(entry, "abis");
  }
  // An offered version equal to or older than the running one gives current. Parsed versions are
  // compared because as text 1.10.0 would sort before 1.9.0.
  return Json{{"current", running},
              {"fallback", fallback_page},
              {"release", std::move(release)},
              {"status", *offered > *current ? "available" : "current"}};
}

Result<Json> check(std::string_view app, std::string_view platform, std::string_view running, bool force,
                   const Site& site) {
  const std::string key = cache_key(app, platform, running);
  // A forced check skips the lookup but still stores its outcome below, so it renews what later
  // unforced callers see.
  if (!force) {
    auto held = detail::cache().acquire();
    if (held) {
      if (auto found = (*held)->find(key); found != (*held)->end()) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                          found->second.stored);
        const auto limit = found->second.outcome ? fresh_result : fresh_failure;
        if (age < limit) return found->second.outcome;
      }
    }
  }
  auto outcome = fetch(app, platform, running, force, site);
  checked_once = true;
  if (auto held = detail::cache().acquire()) {
    (**held)[key] = detail::CacheEntry{std::chrono::steady_clock::now(), outcome};
  }
  return outcome;
}

// Age is not considered, so the version may come from an answer that check would no longer reuse,
// and it need not be newer than the running one. Nothing comes back when the lock cannot be had at
// once, when the last outcome was a failure or when it held no release.
std::optional<std::string> cached_latest(std::string_view app, std::string_view platform,
                                         std::string_view running) {
  const std::string key = cache_key(app, platform, running);
  if (!checked_once) return std::nullopt;
  auto held = detail::cache().try_acquire();
  if (!held) return std::nullopt;
  const auto found = (*held)->find(key);
  if (found == (*held)->end() || !found->second.outcome) return std::nullopt;
  const std::string* text =
      json::as_text(json::member(json::member(*found->second.outcome, "release"), "version"));
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace vostel_network::updates
