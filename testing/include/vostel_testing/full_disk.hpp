#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vostel::testing {

// A full disk needs a small file system of its own, which only root can mount, and only in a mount
// namespace of its own so that nothing of the machine is touched. A test therefore runs itself again:
// the outer test calls `run_inside` with its own full name; the inner run (the same test, in a new mount
// namespace) calls `full_disk` and does its work on the folder it gets.
struct InnerRun {
  bool ran = false;  // false: the machine cannot (not root, no unshare); `log` says why
  bool passed = false;
  std::string log;
};

// In the outer run: runs `test` ("Suite.Name") of this binary again inside `unshare --mount`.
// Empty when this already is the inner run.
std::optional<InnerRun> run_inside(std::string_view test);

// Runs `test` of this binary again in a process of its own (for what a process can do only once, such as
// binding GTK to a display). Empty when this already is that process.
std::optional<InnerRun> run_alone(std::string_view test);

// In the inner run: a folder on a freshly mounted tmpfs of 64 KiB whose blocks are all taken (inodes are
// left, so that a file can still be made but nothing written to it); nothing when the mount failed.
// `before_filling` may put files on it first.
std::optional<std::filesystem::path> full_disk(
    std::string* why = nullptr, const std::function<void(const std::filesystem::path&)>& before_filling = {});

// In the inner run: the same small tmpfs, holding what `before` put on it and then mounted read-only.
std::optional<std::filesystem::path> read_only_disk(
    std::string* why = nullptr, const std::function<void(const std::filesystem::path&)>& before = {});

// In the inner run: the folder mounted read-only over itself, so that even root cannot write to it; false
// (and why) when a mount failed. `unseal_folder` takes the mount away again.
bool seal_folder(const std::filesystem::path& folder, std::string* why = nullptr);
void unseal_folder(const std::filesystem::path& folder);

}  // namespace vostel::testing
