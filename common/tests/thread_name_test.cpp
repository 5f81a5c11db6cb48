/*
 * Sets a name in a short-lived thread and reads it back from the system to check the length limit.
 */
#include "vostel/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace vostel {
namespace {

std::string name_in_thread(std::string_view wanted) {
  std::string seen;
  std::thread worker([&] {
    set_thread_name(wanted);
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  worker.join();
  return seen;
}

TEST(ThreadName, LongNamesAreCutRatherThanRefused) {
  EXPECT_EQ(name_in_thread("vostel-recorder"), "vostel-recorder");
  // Linux keeps 15 bytes plus the terminating zero, so this 20-character name loses its last five.
  EXPECT_EQ(name_in_thread("vostel-mac-discovery"), "vostel-mac-disc");
}

}  // namespace
}  // namespace vostel
