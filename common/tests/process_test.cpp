#include "vostel/process.hpp"

#include <gtest/gtest.h>

namespace vostel::process {
namespace {

TEST(Spawn, ReportsExitStatusAndStartFailures) {
  EXPECT_EQ(spawn({"true"}, Wait::until_exit), 0);
  EXPECT_EQ(spawn({"false"}, Wait::until_exit), 1);
  EXPECT_EQ(spawn({"sh", "-c", "exit 7"}, Wait::until_exit), 7);
  // Arguments are passed as they are, never through a shell.
  EXPECT_EQ(spawn({"test", "a;b", "=", "a;b"}, Wait::until_exit), 0);
  auto missing = spawn({"vostel-no-such-program"}, Wait::no);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(spawn({"true"}, Wait::no), 0);
}

}  // namespace
}  // namespace vostel::process
