#include "vostel/process.hpp"

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

extern char** environ;

namespace vostel::process {
namespace {

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A spawn object set up by `init` and released by `destroy` when it was.
template <class T, int (*init)(T*), int (*destroy)(T*)>
struct SpawnObject {
  T value;
  bool ready = false;
  SpawnObject() { ready = init(&value) == 0; }
  ~SpawnObject() {
    if (ready) destroy(&value);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
};
using Actions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using Attributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Every descriptor above standard error is closed in the child, whether or not it is close-on-exec: a
// library may open one without the flag, and a started program must not hold our sockets or files.
int close_all_but_standard(Actions& actions, [[maybe_unused]] Attributes& attributes) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
#elif defined(__APPLE__)
  for (int fd = 0; fd < 3; ++fd) {
    if (const int failed = posix_spawn_file_actions_addinherit_np(&actions.value, fd); failed != 0)
      return failed;
  }
  return posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
  std::unique_ptr<DIR, decltype(&::closedir)> listing(::opendir("/proc/self/fd"), ::closedir);
  if (!listing) return errno;
  const int own = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd < 3 || fd == own) continue;
    if (const int failed = posix_spawn_file_actions_addclose(&actions.value, static_cast<int>(fd));
        failed != 0)
      return failed;
  }
  return 0;
#endif
}

}  // namespace

Result<int> spawn(const std::vector<std::string>& argv, Wait wait) {
  if (argv.empty()) return fail_errno(EINVAL);
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  Actions actions;
  Attributes attributes;
  if (!actions.ready || !attributes.ready) return fail_errno(ENOMEM);
  if (const int failed = close_all_but_standard(actions, attributes); failed != 0) return fail_errno(failed);
  pid_t pid = 0;
  const int failed =
      ::posix_spawnp(&pid, arguments[0], &actions.value, &attributes.value, arguments.data(), environ);
  if (failed != 0) return fail_errno(failed);
  if (wait == Wait::until_exit) return wait_for(pid);
  // Reaped in the background so that a program we do not wait for leaves no zombie behind.
  std::thread([pid] { wait_for(pid); }).detach();
  return 0;
}

}  // namespace vostel::process
