#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "pages/page_table.hpp"
#include "shell/shell.hpp"
#include "vostel/result.hpp"

namespace vostel_recorder_app_lib {

// The package version: the window's About, the update feed and diagnose reports all name this one.
inline constexpr std::string_view package_version = "0.1.24";
// The description's identifier; a start that fails before the description exists names itself by it too.
inline constexpr std::string_view app_identifier = "nl.vostel.recorder";

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string text() const;
};

// major.minor.patch without a pre-release part or build metadata.
vostel::Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string build_package_name;
};

// The one constant record the window shell is built from.
struct Description {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<shell::WindowDefinition> windows;
  std::string policy;
  std::string page_folder;
  std::vector<std::string> bundle_icons;
  const pages::PageTable* pages = nullptr;
  PackageInfo package;
  std::string capability_window_pattern;
  bool page_script_api = true;
  std::array<unsigned char, 32 * 32 * 4> window_icon{};
};

namespace run {

// Assembles the description around the page-file table.
vostel::Result<Description> inner(const pages::PageTable& pages);

// Runs work on a thread of its own with an 8 MiB stack and waits for it; fails with
// "unable to create thread with 8MiB stack: <system error>" when the thread cannot be made.
vostel::Result<void> on_startup_thread(const std::function<void()>& work);

}  // namespace run

}  // namespace vostel_recorder_app_lib
