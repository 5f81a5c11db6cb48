/*
 * Runs one gtest test of this binary again, in a mount namespace of its own or just in a fresh
 * process, and gives the namespaced run full disks, read-only disks and sealed folders. The outer
 * call of run_inside or run_alone starts the inner process with a variable set; the same call in
 * there sees the variable and returns nothing, which tells the test to do its work. The functions
 * that add mounts refuse without the namespace variable.
 */
#include "vostel_testing/full_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vostel/file_descriptor.hpp"
#include "vostel/result.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* inner_variable = "VOSTEL_TEST_MOUNT_NAMESPACE";
constexpr const char* alone_variable = "VOSTEL_TEST_OWN_PROCESS";

// This binary, filtered to one test, behind `prefix`; what it wrote and how it ended.
InnerRun run_again(std::string_view test, const char* variable, const std::string& prefix) {
  InnerRun run;
  TempDir dir;
  // Resolved here, because in the command started below the link would name that other program.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path log = dir / "inner.log";
  const std::string command = prefix + "env " + variable + "=1 '" + self.string() + "' --gtest_filter='" +
                              std::string(test) + "' > '" + log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  std::ostringstream text;
  text << in.rdbuf();
  run.log = text.str();
  // Without unshare or a mount namespace the inner run never starts, or it skips.
  run.ran = run.log.find("[==========]") != std::string::npos &&
            run.log.find("[  SKIPPED ] 1 test") == std::string::npos;
  // The exit status is not enough: gtest also ends with 0 when the filter matches no test.
  run.passed = status == 0 && run.log.find("[  PASSED  ] 1 test") != std::string::npos;
  return run;
}

// Tells the caller why, when it asked.
bool refused(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return false;
}

std::optional<fs::path> no_disk(std::string* why, std::string text) {
  refused(why, std::move(text));
  return std::nullopt;
}

// Mounts stay in this namespace: the namespace's copy of "/" must not pass them on.
bool private_mounts(std::string* why) {
  if (std::getenv(inner_variable) == nullptr) return refused(why, "only in the inner run");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return refused(why, "cannot make the mounts private: " + system_message(errno));
  }
  return true;
}

}  // namespace

std::optional<InnerRun> run_inside(std::string_view test) {
  if (std::getenv(inner_variable) != nullptr) return std::nullopt;
  if (::geteuid() != 0) return InnerRun{false, false, "mounting a file system needs root"};
  return run_again(test, inner_variable, "unshare --mount ");
}

std::optional<InnerRun> run_alone(std::string_view test) {
  if (std::getenv(alone_variable) != nullptr) return std::nullopt;
  return run_again(test, alone_variable, "");
}

namespace {

// The private tmpfs of 64 KiB over /mnt that both disks start from, with `before_filling`'s files on it.
std::optional<fs::path> small_disk(std::string* why,
                                   const std::function<void(const fs::path&)>& before_filling) {
  if (!private_mounts(why)) return std::nullopt;
  // Mounted over /mnt, seen only in this namespace: nothing is left behind on the machine.
  const fs::path disk = "/mnt";
  if (!fs::is_directory(disk)) return no_disk(why, "no /mnt to mount on");
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,nr_inodes=64") != 0) {
    return no_disk(why, "cannot mount a tmpfs: " + system_message(errno));
  }
  // Has to run here, while the disk is still writable and has room.
  if (before_filling) before_filling(disk);
  return disk;
}

}  // namespace

std::optional<fs::path> full_disk(std::string* why,
                                  const std::function<void(const fs::path&)>& before_filling) {
  const auto disk = small_disk(why, before_filling);
  if (!disk) return std::nullopt;
  // The file stays after its descriptor closes, and with it the space it takes.
  FileDescriptor filler(::open((*disk / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!filler) return no_disk(why, "no filler: " + system_message(errno));
  // At most 16 blocks of 4096 bytes fit in 64 KiB; the write that finds no room returns -1 with
  // ENOSPC, which ends the loop and is checked right after it.
  const std::string block(4096, 'f');
  while (::write(filler.get(), block.data(), block.size()) > 0) {
  }
  if (errno != ENOSPC) return no_disk(why, "the disk did not fill: " + system_message(errno));
  return disk;
}

std::optional<fs::path> read_only_disk(std::string* why, const std::function<void(const fs::path&)>& before) {
  const auto disk = small_disk(why, before);
  if (!disk) return std::nullopt;
  // A remount keeps the files that `before` made and changes only the access.
  if (::mount(nullptr, disk->c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return no_disk(why, "cannot make the disk read-only: " + system_message(errno));
  }
  return disk;
}

bool seal_folder(const fs::path& folder, std::string* why) {
  if (!private_mounts(why)) return false;
  // Two steps, because a bind mount ignores MS_RDONLY when it is first made. Only this folder
  // becomes read-only, and root is held back too, which file modes would not do.
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return refused(why, "cannot mount the folder read-only: " + system_message(errno));
  }
  return true;
}

// Detaches the mount even while files in it are open; a failure is ignored.
void unseal_folder(const fs::path& folder) {
  (void)::umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace vostel::testing
