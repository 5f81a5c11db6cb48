/*
 * Tests a scoped mutex lock and Guarded, a value that refuses later lockers once a holder has
 * failed.
 */
#include "vostel/lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vostel {
namespace {

TEST(Lock, GuardsAcrossThreads) {
  std::mutex mutex;
  int counter = 0;
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) {
      // Held until the end of each round, so increments from the two threads cannot overlap.
      auto held = lock(mutex);
      ++counter;
    }
  });
  for (int i = 0; i < 1000; ++i) {
    auto held = lock(mutex);
    ++counter;
  }
  // The counter is read without the lock, so the other thread must have ended.
  other.join();
  EXPECT_EQ(counter, 2000);
}

TEST(Guarded, AHolderThatFailsRefusesLaterLockers) {
  Guarded<int> value(1);
  {
    auto guard = value.acquire();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  // The first guard left its scope normally, so the value can still be acquired.
  EXPECT_EQ(**value.acquire(), 2);

  EXPECT_THROW(
      {
        auto guard = value.acquire();
        **guard = 3;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  // The exception destroyed a live guard, so acquire now gives nothing, although the write of 3
  // had finished.
  EXPECT_FALSE(value.acquire());
}

TEST(Guarded, TestsCanMarkItFailed) {
  Guarded<int> value;
  value.mark_failed();
  EXPECT_FALSE(value.acquire());
}

TEST(Guarded, AGuardTakenDuringUnwindingIsNotBlamed) {
  Guarded<int> value;
  struct Cleanup {
    Guarded<int>& value;
    ~Cleanup() {
      auto guard = value.acquire();  // destroyed while an exception is in flight, but not because of it
    }
  };
  try {
    Cleanup cleanup{value};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  // This guard was taken and released while the exception was already under way, so its holder did
  // not fail.
  EXPECT_TRUE(value.acquire());
}

}  // namespace
}  // namespace vostel
