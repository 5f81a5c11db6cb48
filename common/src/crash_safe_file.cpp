#include "vostel/crash_safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "platform.hpp"
#include "vostel/file_descriptor.hpp"

namespace vostel::files {
namespace {

std::unexpected<std::string> fail_why(int error = errno) {
  return std::unexpected(failure_text(error));
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_why();
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> fill(FileDescriptor file, std::string_view content, Flush flush, unsigned mode) {
  // A file left behind by an earlier failed save keeps its own mode; narrow it before writing.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail_why();
  if ((info.st_mode & 07777 & ~mode) != 0 && ::fchmod(file.get(), info.st_mode & 07777 & mode) != 0)
    return fail_why();
  if (auto written = write_all(file.get(), content); !written) return written;
  if (flush == Flush::full) {
    if (auto flushed = platform::full_flush(file.get()); !flushed) return fail_why();
  }
  if (::close(file.release()) != 0) return fail_why();
  return {};
}

// Writes the temporary file; once it was opened, a failure removes it again, so that a full disk
// leaves no empty file behind.
Result<void> write_file(const std::filesystem::path& path, std::string_view content, Flush flush,
                        unsigned mode) {
  FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!file) return fail_why();
  auto filled = fill(std::move(file), content, flush, mode);
  if (!filled) ::unlink(path.c_str());
  return filled;
}

Result<void> flush_parent(const std::filesystem::path& main) {
  const auto parent = main.parent_path();
  FileDescriptor folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail_why();
  if (auto flushed = platform::flush_folder(folder.get()); !flushed) return fail_why();
  return {};
}

}  // namespace

std::string failure_text(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return "De schijf is vol";
    case EACCES:
    case EPERM:
      return "Geen toestemming voor deze map of dit bestand";
    case EROFS:
      return "De schijf is alleen-lezen";
    case EISDIR:
    case ENOTEMPTY:
    case EEXIST:
      return "Er staat een map in de weg";
    case ENOTDIR:
      return "Er staat een bestand waar een map hoort";
    default:
      return system_message(error);
  }
}

std::filesystem::path sibling(const std::filesystem::path& main, std::string_view extension) {
  std::filesystem::path other = main;
  other.replace_extension(std::string(extension));
  return other;
}

std::expected<void, SaveFailure> save_in_stages(const std::filesystem::path& main, std::string_view content,
                                                Flush flush, unsigned mode) {
  const auto failed = [](Stage stage, std::string message) {
    return std::unexpected(SaveFailure{stage, std::move(message)});
  };
  const auto tmp = sibling(main, "tmp");
  const auto previous = sibling(main, "previous");
  if (auto written = write_file(tmp, content, flush, mode); !written) {
    return failed(Stage::write, std::move(written.error()));
  }
  // From here on a failure takes the complete temporary file away again: no failed save leaves one.
  const auto abandoned = [&](Stage stage) {
    const int error = errno;
    ::unlink(tmp.c_str());
    return failed(stage, failure_text(error));
  };
  if (path_exists(main)) {
    if (path_exists(previous) && ::unlink(previous.c_str()) != 0) return abandoned(Stage::set_aside);
    if (::rename(main.c_str(), previous.c_str()) != 0) return abandoned(Stage::set_aside);
    // The previous copy holds the same kind of content: a secret must not stay readable there either.
    struct stat info {};
    if (::stat(previous.c_str(), &info) == 0 && (info.st_mode & 07777 & ~mode) != 0 &&
        ::chmod(previous.c_str(), info.st_mode & 07777 & mode) != 0) {
      return abandoned(Stage::replace);
    }
  }
  if (::rename(tmp.c_str(), main.c_str()) != 0) return abandoned(Stage::replace);
  // The renames live in the folder: until it is flushed, a power cut can bring back the old names.
  // Without the full flush the content itself may not be on the disk, so neither is the folder.
  if (flush == Flush::full) {
    if (auto flushed = flush_parent(main); !flushed) return failed(Stage::flush_folder, flushed.error());
  }
  return {};
}

Result<void> save(const std::filesystem::path& main, std::string_view content, Flush flush, unsigned mode) {
  auto saved = save_in_stages(main, content, flush, mode);
  if (!saved) return fail(std::move(saved.error().message));
  return {};
}

namespace {

// read_capped with the error number, so that each caller words it its own way.
std::expected<Content, int> read_raw(const std::filesystem::path& path, std::size_t cap) {
  // Opening a pipe without O_NONBLOCK waits for a writer; what it is, is asked of the opened file.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
  // A folder is unreadable, as a read of it would say.
  if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(info.st_mode)) return Content{{}, Refusal::not_regular};
  if (static_cast<std::uintmax_t>(info.st_size) > cap) return Content{{}, Refusal::too_large};
  // The file may grow while it is read: one byte past the cap is enough to tell.
  const std::size_t limit = cap == std::numeric_limits<std::size_t>::max() ? cap : cap + 1;
  std::string text;
  char buffer[8192];
  while (text.size() < limit) {
    ssize_t got = ::read(file.get(), buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (text.size() > cap) return Content{{}, Refusal::too_large};
  return Content{std::move(text), Refusal::none};
}

}  // namespace

Result<Content> read_capped(const std::filesystem::path& path, std::size_t cap) {
  auto content = read_raw(path, cap);
  if (!content) return fail_errno(content.error());
  return std::move(*content);
}

Result<std::optional<Stored>> load(const std::filesystem::path& main, std::size_t cap) {
  for (bool previous : {false, true}) {
    const auto path = previous ? sibling(main, "previous") : main;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) continue;
    auto content = read_raw(path, cap);
    if (!content) return fail_why(content.error());
    return Stored{std::move(content->text), previous, content->refusal};
  }
  return std::optional<Stored>{};
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  auto content = read_capped(path, std::numeric_limits<std::size_t>::max());
  if (!content) return std::unexpected(content.error());
  if (content->refusal != Refusal::none) return fail_errno(ENOTSUP);
  return std::move(content->text);
}

Result<void> full_flush(int fd) {
  return platform::full_flush(fd);
}

}  // namespace vostel::files
