#include "vostel/crash_safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "platform.hpp"
#include "vostel/file_descriptor.hpp"

namespace vostel::files {
namespace {

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> write_file(const std::filesystem::path& path, std::string_view content, Flush flush,
                        unsigned mode) {
  FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!file) return fail_errno();
  // A file left behind by an earlier failed save keeps its own mode; narrow it before writing.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail_errno();
  if ((info.st_mode & 07777 & ~mode) != 0 && ::fchmod(file.get(), info.st_mode & 07777 & mode) != 0)
    return fail_errno();
  if (auto written = write_all(file.get(), content); !written) return written;
  if (flush == Flush::full) {
    if (auto flushed = platform::full_flush(file.get()); !flushed) return flushed;
  }
  if (::close(file.release()) != 0) return fail_errno();
  return {};
}

}  // namespace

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
  if (path_exists(main)) {
    if (path_exists(previous) && ::unlink(previous.c_str()) != 0) {
      return failed(Stage::set_aside, system_message(errno));
    }
    if (::rename(main.c_str(), previous.c_str()) != 0) return failed(Stage::set_aside, system_message(errno));
    // The previous copy holds the same kind of content: a secret must not stay readable there either.
    struct stat info {};
    if (::stat(previous.c_str(), &info) == 0 && (info.st_mode & 07777 & ~mode) != 0 &&
        ::chmod(previous.c_str(), info.st_mode & 07777 & mode) != 0) {
      return failed(Stage::replace, system_message(errno));
    }
  }
  if (::rename(tmp.c_str(), main.c_str()) != 0) return failed(Stage::replace, system_message(errno));
  return {};
}

Result<void> save(const std::filesystem::path& main, std::string_view content, Flush flush, unsigned mode) {
  auto saved = save_in_stages(main, content, flush, mode);
  if (!saved) return fail(std::move(saved.error().message));
  return {};
}

Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t limit) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail_errno();
  std::string content;
  char buffer[8192];
  while (content.size() < limit) {
    ssize_t got = ::read(file.get(), buffer, std::min(sizeof buffer, limit - content.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  return read_at_most(path, std::numeric_limits<std::size_t>::max());
}

Result<std::optional<Stored>> load(const std::filesystem::path& main) {
  for (bool previous : {false, true}) {
    const auto path = previous ? sibling(main, "previous") : main;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) continue;
    auto content = read_whole(path);
    if (!content) return std::unexpected(content.error());
    return Stored{std::move(*content), previous};
  }
  return std::optional<Stored>{};
}

}  // namespace vostel::files
