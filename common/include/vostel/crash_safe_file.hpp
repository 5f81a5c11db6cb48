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

// Why a save or a load failed, in Dutch for what a user can mend (a full disk, no permission, a folder
// in the way); any other error keeps the system's text.
std::string failure_text(int error);

// NAME.json -> NAME.tmp, NAME.previous.
std::filesystem::path sibling(const std::filesystem::path& main, std::string_view extension);

// The crash-safe save: write NAME.tmp (created with `mode` before the umask, never wider than `mode`
// when it already exists), flush it when asked, move NAME.json to NAME.previous (dropping the older
// one) and rename NAME.tmp into place. With the full flush the folder is flushed after the renames as
// well, so that the new name survives a power cut. The first failing step ends the save with its
// `failure_text`, takes NAME.tmp away again when it had made it, and never leaves NAME.json half-written.
Result<void> save(const std::filesystem::path& main, std::string_view content, Flush flush, unsigned mode);

// How far a failed save got, for a caller that repairs after a failed final rename.
enum class Stage {
  write,         // NAME.tmp could not be written; nothing else was touched
  set_aside,     // NAME.previous could not be removed or NAME.json not moved to it; NAME.json is as it was
  replace,       // NAME.json moved aside (or never there), and the new content could not take its place
  flush_folder,  // NAME.json holds the new content, but a power cut may still undo the renames
};
struct SaveFailure {
  Stage stage;
  std::string message;
};
std::expected<void, SaveFailure> save_in_stages(const std::filesystem::path& main, std::string_view content,
                                                Flush flush, unsigned mode);

// Why a read took nothing from a file that is there. Each loader refuses such a file by its own rule
// for a damaged file (or a too large one).
enum class Refusal {
  none,
  not_regular,  // a pipe, device or socket: reading it could block or never end
  too_large,    // more than the cap, told from its size before anything is read
};

// A file's content, or an empty text and why it was refused.
struct Content {
  std::string text;
  Refusal refusal = Refusal::none;
};

// One file, opened without blocking. Only a regular file of at most `cap` bytes is read. A file that
// cannot be opened or read gives the system's text, and so does a folder.
Result<Content> read_capped(const std::filesystem::path& path, std::size_t cap);

// Where a load found its content. A refused file comes with an empty content, which no reader of a
// record accepts.
struct Stored {
  std::string content;
  bool from_previous = false;
  Refusal refusal = Refusal::none;
};

// The load side of the rule: NAME.json when it exists, else NAME.previous when that exists, else
// nothing; the file found is read by `read_capped`, and a failure gives its `failure_text`.
Result<std::optional<Stored>> load(const std::filesystem::path& main, std::size_t cap);

// A whole regular file, for tools that read a file they made; a pipe or a device is refused with the
// system's text for an unsupported operation.
Result<std::string> read_whole(const std::filesystem::path& path);

// Puts an open file's content on the storage device, not just in the kernel's cache.
Result<void> full_flush(int fd);

}  // namespace vostel::files
