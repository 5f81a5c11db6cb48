/*
 * Lets a test run steer the app through files in one folder: a script goes from there into the
 * page, and results and window state come back. The two hooks and the two commands ask directory()
 * anew before they act, so the mode follows the environment and the disk at that moment. Without a
 * folder the hooks return silently, while the commands answer with an error.
 */
#include "mac_qa/mac_qa.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vostel/crash_safe_file.hpp"
#include "vostel/file_descriptor.hpp"
#include "vostel/utf8.hpp"

namespace vostel_recorder_app_lib::mac_qa {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view inactive = "GUI-test niet actief";

// Resolves symlinks and dots, so that within() compares real locations. An unset variable and a
// path that does not exist both give nothing.
std::optional<fs::path> canonical(const char* value) {
  if (!value) return std::nullopt;
  std::error_code error;
  fs::path path = fs::canonical(value, error);
  if (error) return std::nullopt;
  return path;
}

// Component-wise: every component of base leads path.
bool within(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  // With base /a/qa, the path /a/qa/run1 passes but /a/qa2 does not, since qa and qa2 differ as
  // whole components. Equal paths pass too.
  for (; b != base.end(); ++b, ++p) {
    if (p == path.end() || *b != *p) return false;
  }
  return true;
}

// Truncates before writing, so a failure halfway leaves a partial file under this name.
bool write_whole(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  vostel::FileDescriptor file(fd);
  std::size_t done = 0;
  while (done < text.size()) {
    // write() may take fewer bytes than offered, so the loop goes on from what was taken; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

fs::path base_folder(std::string_view home) {
  // An empty HOME leaves a relative path, never the root's "/Documents".
  return fs::path(home) / "Documents/VOSTEL-build/qa";
}

std::optional<fs::path> directory() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  const auto base = canonical(base_folder(home).c_str());
  if (!base) return std::nullopt;
  const auto folder = canonical(std::getenv("VOSTEL_QA_DIR"));
  if (!folder) return std::nullopt;
  // The base itself is refused, only a folder below it counts. Both paths are canonical here, so a
  // symlink under the base that leads elsewhere fails.
  if (*folder == *base || !within(*base, *folder)) return std::nullopt;
  // One variable that names an existing folder within the QA folder is enough; unset ones are
  // passed over.
  for (const char* variable : {"VOSTEL_RECORDER_DATA", "VOSTEL_SHOW_DATA", "KORVANE_NATIVE_DATA"}) {
    const auto data = canonical(std::getenv(variable));
    if (data && within(*folder, *data)) return folder;
  }
  return std::nullopt;
}

void loaded(shell::Shell& shell, const std::string& window, shell::LoadKind kind) {
  if (kind != shell::LoadKind::finished) return;
  const auto folder = directory();
  if (!folder) return;
  // Read with close-on-exec, like every descriptor of the app.
  auto read = vostel::files::read_whole(*folder / "script.js");
  if (!read) return;
  std::string script = std::move(*read);
  // A script that is not valid UTF-8 is dropped without a report.
  if (!vostel::utf8::valid(script)) return;
  (void)shell.evaluate(window, std::move(script));
}

void reopened(shell::Shell& shell, const std::string& window) {
  const auto folder = directory();
  if (!folder) return;
  // Either question can fail; the record then says false for it.
  const auto visible = shell.is_visible(window);
  const auto focused = shell.is_focused(window);
  nlohmann::ordered_json record;
  record["focused"] = focused && *focused;
  record["reopened"] = true;
  record["visible"] = visible && *visible;
  (void)write_whole(*folder / "reopen.json", record.dump());
}

shell::Result<shell::Json> qa_report(const shell::Json& result) {
  const auto folder = directory();
  if (!folder) return vostel::fail(std::string(inactive));
  std::string text;
  try {
    // dump() throws on a string with invalid UTF-8; the caller gets that as an ordinary error.
    text = result.dump();
  } catch (const std::exception& e) {
    return vostel::fail(e.what());
  }
  // The limit counts serialised bytes: 4,194,304 still pass, one more does not.
  if (text.size() > max_result_bytes) return vostel::fail("Testresultaat te groot");
  // The rename within one folder replaces the old result in a single step, so a reader polling
  // "result.json" does not meet a half-written one.
  const fs::path next = *folder / "result.next";
  if (!write_whole(next, text)) return vostel::fail_errno();
  if (std::rename(next.c_str(), (*folder / "result.json").c_str()) != 0) return vostel::fail_errno();
  return nullptr;
}

shell::Result<shell::Json> qa_window(shell::Shell& shell, const std::string& window,
                                     const std::string& action) {
  if (!directory()) return vostel::fail(std::string(inactive));
  shell::Result<void> taken;
  if (action == "show") {
    taken = shell.show(window);
  } else if (action == "close") {
    taken = shell.request_close(window);
  } else {
    return vostel::fail("Onbekende vensterproef");
  }
  if (!taken) return vostel::fail(taken.error());
  return nullptr;
}

}  // namespace vostel_recorder_app_lib::mac_qa
