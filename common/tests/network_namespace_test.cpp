#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

namespace {

// The tests talk to peers on real sockets; scripts/test runs them in a private network namespace so that
// nothing can leave the machine. Listing the interfaces proves it without sending anything.
TEST(NetworkNamespace, OnlyLoopbackIsVisible) {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry) names.emplace_back(entry->if_name);
    ::if_freenameindex(list);
  }
  EXPECT_EQ(names, std::vector<std::string>{"lo"}) << "run the tests through scripts/test";
}

}  // namespace
