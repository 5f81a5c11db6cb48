/*
 * Tests spawn through real programs, in two parts. One part compares exit statuses and the error
 * text of a program that cannot start. The other opens inheritable descriptors, then starts ls
 * with its output redirected to a temporary file and parses that listing for descriptors above 2.
 * The redirection changes this process's own standard output for a moment, so it has to be
 * restored before results are printed.
 */
#include "vostel/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vostel/file_descriptor.hpp"

namespace vostel::process {
namespace {

TEST(Spawn, ReportsExitStatusAndStartFailures) {
  EXPECT_EQ(spawn({"true"}, Wait::until_exit), 0);
  EXPECT_EQ(spawn({"false"}, Wait::until_exit), 1);
  EXPECT_EQ(spawn({"sh", "-c", "exit 7"}, Wait::until_exit), 7);
  // Arguments are passed as they are, never through a shell.
  EXPECT_EQ(spawn({"test", "a;b", "=", "a;b"}, Wait::until_exit), 0);
  // A start failure comes back as an error even with Wait::no, so it can't be mistaken for an exit
  // status.
  auto missing = spawn({"vostel-no-such-program"}, Wait::no);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(spawn({"true"}, Wait::no), 0);
}

// The started program lists its own descriptors onto its standard output, which is a file here.
std::vector<std::string> descriptors_of_a_started_program() {
  // A writable array, because mkostemp replaces the six X characters in place.
  char name[] = "/tmp/vostel-fd-list-XXXXXX";
  FileDescriptor listing(::mkostemp(name, O_CLOEXEC));
  if (!listing) return {"mkostemp failed"};
  ::unlink(name);
  // The copy lands on 3 or higher and is close-on-exec, so it can't show up in the listing itself.
  FileDescriptor saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  // Buffered test output would otherwise be flushed into the listing file after the redirection.
  std::fflush(stdout);
  ::dup2(listing.get(), STDOUT_FILENO);
  const auto status = spawn({"ls", "-l", "/proc/self/fd"}, Wait::until_exit);
  ::dup2(saved.get(), STDOUT_FILENO);
  if (!status || *status != 0) return {"ls failed"};
  std::string text(65536, '\0');
  // ls wrote through the same open file, so the shared offset is at the end; pread reads from 0
  // regardless.
  const auto got = ::pread(listing.get(), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::vector<std::string> held;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // In "... 5 -> /dev/urandom" the search starts on the 5 and finds the blank before it; one
    // further is where the number begins.
    const auto number_at = line.rfind(' ', arrow - 1) + 1;
    const int fd = std::stoi(line.substr(number_at, arrow - number_at));
    const std::string target = line.substr(arrow + 4);
    // ls's own listing of the folder is the one descriptor it may hold.
    if (fd > 2 && !target.starts_with("/proc/")) held.push_back(std::to_string(fd) + " -> " + target);
  }
  return held;
}

TEST(Spawn, AStartedProgramHoldsOnlyStandardDescriptors) {
  // Opened the way a library might: without close-on-exec.
  FileDescriptor file(::open("/dev/urandom", O_RDONLY));
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
  FileDescriptor event(::eventfd(0, 0));
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  FileDescriptor first(pair[0]);
  FileDescriptor second(pair[1]);
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_ends), 0);
  FileDescriptor read_end(pipe_ends[0]);
  FileDescriptor write_end(pipe_ends[1]);
  ASSERT_TRUE(file && socket && event);

  // All of these descriptors are still open here, so one that leaked would be named in the failure
  // with its target.
  EXPECT_EQ(descriptors_of_a_started_program(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vostel::process
