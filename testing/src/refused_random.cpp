/*
 * Runs a function in a forked child where getrandom fails with a chosen error, and returns the
 * string it produced. The child installs a seccomp filter, runs the body and writes the result to
 * a pipe; the parent reads until the pipe closes or 30 seconds pass, then reaps the child. Only
 * that string comes back: other changes the body makes to memory stay in the child.
 */
#include "vostel_testing/refused_random.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <iterator>

namespace vostel::testing {

std::string with_random_source_refused(int error, const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return "no child";
  }
  if (child == 0) {
    ::close(channel[0]);
    // Loads the system call number and compares it: on getrandom it falls through to the error
    // return, otherwise it skips one instruction and allows the call.
    sock_filter refuse_getrandom[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(refuse_getrandom)), refuse_getrandom};
    // Returned when the filter can't be installed, in which case the body never runs.
    std::string outcome = "the child could not refuse getrandom";
    // An unprivileged process may install a filter only after giving up new privileges. Neither
    // step can be undone, hence the child.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0) {
      outcome = body();
    }
    (void)!::write(channel[1], outcome.data(), outcome.size());
    // Nothing of the parent's state is torn down twice.
    ::_exit(0);
  }
  ::close(channel[1]);
  // A child stuck in the body fails the test instead of holding it for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string outcome;
  char buffer[512];
  for (;;) {
    // Worked out anew each round, so interruptions and partial reads don't extend the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{channel[0], POLLIN, 0};
    // Clamped at 0, because a negative timeout would make poll wait without end.
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(child, SIGKILL);
      // Replaces any partial output already read.
      outcome = "the child did not answer within 30 s";
      break;
    }
    const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file comes when the child exits, and only because the parent closed its own write end
    // before.
    if (got <= 0) break;
    outcome.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  int status = 0;
  // Reaps the child on both paths, so that none is left as a zombie; an interrupted wait is
  // repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

}  // namespace vostel::testing
