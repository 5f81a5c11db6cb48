/*
 * Builds the constant record the window shell starts from, with its window, content policy, icons
 * and parsed version, and provides the large-stack thread for startup work. The version text is
 * parsed and the window pattern tested while the record is assembled, so a wrong constant comes
 * back as an error rather than a half-usable description. The parser is strict and is also what
 * the update commands get their version text from.
 */
#include "description/description.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "description/grants.hpp"
#include "description/icon.hpp"

namespace vostel_recorder_app_lib {
namespace {

constexpr std::size_t startup_stack_size = 8 * 1024 * 1024;

// Takes digits only: from_chars accepts no sign or space for an unsigned value, reports overflow
// as an error, and the end test refuses leftovers such as the "a" in "1a". A lone "0" passes, "01"
// does not.
std::optional<unsigned> parse_number(std::string_view part) {
  // No leading zeros, as semantic versions have none.
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::array<unsigned char, 32 * 32 * 4> window_icon() {
  std::array<unsigned char, 32 * 32 * 4> pixels{};
  // The mark has 32 * 32 * 4 = 4096 bytes, exactly the array's size; the copy checks no bounds, so
  // both sizes must change together.
  const auto mark = draw_mark(32);
  std::copy(mark.begin(), mark.end(), pixels.begin());
  return pixels;
}

}  // namespace

std::string SemanticVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

vostel::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::array<unsigned, 3> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) return vostel::fail("ongeldige versie: " + std::string(text));
    const auto number = parse_number(text.substr(start, end - start));
    if (!number) return vostel::fail("ongeldige versie: " + std::string(text));
    parts[i] = *number;
    start = end + 1;
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

namespace run {

vostel::Result<Description> inner(const pages::PageTable& pages) {
  Description d;
  d.product_name = "VOSTEL Divodovo";
  d.version = package_version;
  d.identifier = app_identifier;

  shell::WindowDefinition main;
  main.label = "main";
  main.page = "index.html";
  main.title = d.product_name;
  main.width = 440;
  main.height = 760;
  main.min_width = 320;
  main.min_height = 600;
  main.visible = false;
  d.windows.push_back(main);

  // The page talks to the shell through a script message handler, which is no network endpoint: connect-src
  // names none.
  d.policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; "
      "object-src 'none'; base-uri 'self'";
  d.page_folder = "../web";
  d.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  // Only the address is kept, so the caller's table must outlive the description.
  d.pages = &pages;

  auto version = parse_semantic_version(d.version);
  if (!version) return vostel::fail(version.error());
  d.package = {d.product_name, *version, "", "", "vostel-recorder-app"};

  d.capability_window_pattern = "main";
  // Catches a pattern that no longer covers the window's label. grants::check compares with a
  // "main" constant of its own, so renaming the window means changing that one too.
  if (!grants::label_matches(d.capability_window_pattern, "main")) {
    return vostel::fail("vensterpatroon past niet: " + d.capability_window_pattern);
  }
  d.window_icon = window_icon();
  d.page_script_api = true;
  return d;
}

vostel::Result<void> on_startup_thread(const std::function<void()>& work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // pthread functions return their error code instead of setting errno; the first failure is kept
  // in error and skips the creation.
  int error = pthread_attr_setstacksize(&attributes, startup_stack_size);
  pthread_t thread{};
  if (error == 0) {
    // The thread gets the address of the caller's function object, without a copy. That holds
    // because the join below keeps this function from returning until work is done.
    error = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
          (*static_cast<const std::function<void()>*>(argument))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&work));
  }
  pthread_attr_destroy(&attributes);
  if (error != 0)
    return vostel::fail("unable to create thread with 8MiB stack: " + vostel::system_message(error));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace run

}  // namespace vostel_recorder_app_lib
