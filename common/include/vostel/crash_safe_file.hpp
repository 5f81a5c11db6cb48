#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vostel/result.hpp"

namespace vostel::files {

enum class Flush { full, none };

// NAME.json -> NAME.tmp, NAME.previous.
std::filesystem::path sibling(const std::filesystem::path& main, std::string_view extension);

// The crash-safe save: write NAME.tmp (created with `mode` before the umask, never wider than `mode`
// when it already exists), flush it when asked, move NAME.json to NAME.previous (dropping the older
// one) and rename NAME.tmp into place. The first failing step ends the save with the system's text;
// NAME.json is never left half-written.
Result<void> save(const std::filesystem::path& main, std::string_view content, Flush flush, unsigned mode);

// How far a failed save got, for a caller that repairs after a failed final rename.
enum class Stage {
  write,      // NAME.tmp could not be written; nothing else was touched
  set_aside,  // NAME.previous could not be removed or NAME.json not moved to it; NAME.json is as it was
  replace,    // NAME.tmp is complete and NAME.json moved aside (or never there), but NAME.tmp is not in place
};
struct SaveFailure {
  Stage stage;
  std::string message;
};
std::expected<void, SaveFailure> save_in_stages(const std::filesystem::path& main, std::string_view content,
                                                Flush flush, unsigned mode);

// Where a load found its content.
struct Stored {
  std::string content;
  bool from_previous = false;
};

// The load side of the rule: NAME.json when it exists, else NAME.previous when that exists, else
// nothing. A file that exists but cannot be read gives the system's text.
Result<std::optional<Stored>> load(const std::filesystem::path& main);

Result<std::string> read_whole(const std::filesystem::path& path);
// The first `limit` bytes at most: ask for one byte past a size cap to tell an oversized file without
// reading it whole.
Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t limit);

}  // namespace vostel::files
