#include "vostel/process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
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

}  // namespace

Result<int> spawn(const std::vector<std::string>& argv, Wait wait) {
  if (argv.empty()) return fail_errno(EINVAL);
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = 0;
  const int failed = ::posix_spawnp(&pid, arguments[0], nullptr, nullptr, arguments.data(), environ);
  if (failed != 0) return fail_errno(failed);
  if (wait == Wait::until_exit) return wait_for(pid);
  // Reaped in the background so that a program we do not wait for leaves no zombie behind.
  std::thread([pid] { wait_for(pid); }).detach();
  return 0;
}

}  // namespace vostel::process
