/*
 * Starts a private X server for a test and points DISPLAY at it for as long as the object lives.
 * The server picks a free display number itself and reports it through a pipe; the destructor
 * stops the server and restores the earlier DISPLAY.
 */
#include "xvfb.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "vostel_testing/full_disk.hpp"

extern char** environ;

namespace vostel::testing {

// Only the first call in a process returns true. Later calls run the current test alone by its
// "Suite.Name", record the outcome here and return false, so the caller must then skip its own
// body.
bool display_in_this_process() {
  static bool used = false;
  if (!std::exchange(used, true)) return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto alone = run_alone(std::string(test->test_suite_name()) + "." + test->name());
  if (!alone) {
    ADD_FAILURE() << "a second display in a process of its own";
  } else {
    EXPECT_TRUE(alone->passed) << alone->log;
  }
  return false;
}

Xvfb::Xvfb() {
  if (const char* old = std::getenv("DISPLAY")) {
    had_display_ = true;
    old_display_ = old;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the pipe's write end as descriptor 3, without close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // Not the test's output: a stray server must not keep a reader of it waiting.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"Xvfb", "-displayfd",  "3",         "-screen",
                                   "0",    "1280x800x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a server that exits early ends the read at once.
  close(fds[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(fds[0]);
    return;
  }
  std::string number;
  // The 10 seconds apply to each byte, not the whole number. Reading "99" and a newline gives
  // ":99".
  pollfd reader{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&reader, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) return;
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (had_display_) {
    setenv("DISPLAY", old_display_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace vostel::testing
