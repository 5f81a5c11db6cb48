#include <gtest/gtest.h>

#include "usb_fixture.hpp"
#include "vostel_testing/x32_peer.hpp"

namespace vostel_recorder_core {
namespace {

using namespace testing;

using UsbFoldersTest = UsbRecorderTest;

// The walk reads at most eight listings: it ends after its eighth move up, wherever that leaves the mixer.
TEST_F(UsbFoldersTest, TheWalkToTheSampleFolderReadsAtMostEightListings) {
  start_connected();
  const Json sample = {{"name", "BRQ_ABC123.wav"}, {"folder", "VOSTEL-Samples"}};
  struct Case {
    std::string from;
    std::string error;
    std::string folder_after;
    std::size_t selections;
  };
  const std::vector<Case> cases = {
      {"a/b/c/d/e/f/g/h/i", "USB-map is te diep; sample niet gestart", "a", 8},
      {"a/b/c/d/e/f/g/h", "USB-map is te diep; sample niet gestart", "", 8},
      {"a/b/c/d/e/f/g", "", "VOSTEL-Samples", 8},
      {"a", "", "VOSTEL-Samples", 2},
  };
  for (const auto& c : cases) {
    mixer.set_usb(X32Peer::usb_tree({"VOSTEL-Samples/BRQ_ABC123.wav", c.from + "/"}), c.from);
    const auto before = mixer.received("/-action/recselect").size();
    EXPECT_EQ(run("usb_sample", sample), c.error) << c.from;
    EXPECT_EQ(mixer.usb_folder(), c.folder_after) << c.from;
    // The sample's own selection comes on top of the walk's.
    const std::size_t file_selected = c.error.empty() ? 1 : 0;
    EXPECT_EQ(mixer.received("/-action/recselect").size() - before, c.selections + file_selected) << c.from;
    if (c.error.empty()) {
      EXPECT_EQ(run("usb_sample_stop"), "") << c.from;
    }
  }
}

}  // namespace
}  // namespace vostel_recorder_core
