/*
 * Checks how a background thread keeps the suite profile in a SharedView up to date.
 * update_suite_profile is tested alone first: a reading is a message, nothing or a profile, and it
 * replaces both view fields. The reader tests then start the thread with a source function and
 * poll the view until the expected reading shows. The tests hold no handle to join, so they share
 * or copy what the thread uses and find its end by counting threads by name.
 */
#include "../src/lib/suite_profile_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vostel/lock.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"

namespace vostel_recorder_core {
namespace {

using namespace std::chrono_literals;
using vostel::fail;
using vostel::json::Json;
using vostel::testing::TempDir;
using vostel::testing::write_file;
namespace suite = vostel_network::suite;

using vostel::testing::eventually;

// Linux keeps the first 15 bytes of a thread's name.
std::size_t reader_threads() {
  return vostel::testing::threads_named("vostel-suite-pr");
}

suite::Profile profile(std::string member, bool with_revision) {
  suite::Profile p;
  p.version = 1;
  // Without a revision the number stays 0, and has_revision decides whether the key is shown at
  // all.
  p.revision = with_revision ? 42 : 0;
  p.has_revision = with_revision;
  p.namespace_name = "vostel";
  p.member = std::move(member);
  p.installation_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  p.device_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  return p;
}

std::pair<std::string, std::string> shown(SharedView& view) {
  // Both fields are copied under one lock, as the reader's thread may be writing the view.
  auto held = vostel::lock(view.mutex);
  return {view.view.suite_profile.dump(), view.view.suite_profile_error};
}

TEST(SuiteProfileReaderTest, PutsEachKindOfReadingIntoTheView) {
  struct Case {
    const char* name;
    suite::Read read;
    std::string profile;
    std::string error;
  };
  const Case cases[] = {
      {"a message", fail("Vorige bandidentiteit niet leesbaar"), "null",
       "Vorige bandidentiteit niet leesbaar"},
      {"no profile", std::optional<suite::Profile>{}, "null", ""},
      {"a profile with revision", profile("Daan", true),
       R"({"device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
       R"("installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("member":"Daan","namespace":"vostel","revision":42,"version":1})",
       ""},
      {"a profile without revision", profile("Bas", false),
       R"({"device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
       R"("installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("member":"Bas","namespace":"vostel","version":1})",
       ""},
  };
  for (const auto& c : cases) {
    SharedView view;
    // Whatever an earlier reading left is replaced.
    update_suite_profile(view, fail("eerder"));
    // By now the view has held both a message and a profile, so a row expecting "null" shows that
    // Anne's profile was cleared.
    update_suite_profile(view, profile("Anne", true));
    update_suite_profile(view, c.read);
    EXPECT_EQ(shown(view), std::make_pair(c.profile, c.error)) << c.name;
  }
}

// A source that finds no profile and counts how often it was asked.
struct CountedReads {
  // Shared with the copy inside the source, so the reader's thread can still count after the
  // test's locals are gone.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  SuiteProfileSource source;
};

CountedReads counted_reads() {
  CountedReads reads;
  reads.source = [count = reads.count] {
    ++*count;
    return suite::Read(std::optional<suite::Profile>{});
  };
  return reads;
}

class ReaderTest : public ::testing::Test {
 protected:
  std::shared_ptr<SharedView> view = std::make_shared<SharedView>();
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const vostel::Wake> stop = *vostel::Wake::open_shared();

  // The flag is set before the signal, so a reader woken from its wait finds closing already true.
  void close() {
    closing->store(true);
    stop->signal();
  }

  // Waiting for the thread to go keeps it out of the next test's count of readers.
  void TearDown() override {
    close();
    EXPECT_TRUE(eventually([] { return reader_threads() == 0; })) << "the reader did not end";
  }
};

TEST_F(ReaderTest, ReadsAtOnceAndThenAgainAfterTheInterval) {
  TempDir show;
  // The folder's path is copied into the source, because the reader runs on until TearDown, after
  // the local TempDir is destroyed.
  ASSERT_TRUE(start_suite_profile_reader(
      view, closing, stop, [folder = show.path()] { return suite::load(folder); }, 100ms));
  ASSERT_TRUE(eventually([&] { return shown(*view) == std::make_pair(std::string("null"), std::string()); }));

  std::string text = R"({"version":1,"namespace":"vostel","member":"Joris",)"
                     R"("installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                     R"("device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})";
  write_file(show / "suite-profile.json", text);
  EXPECT_TRUE(eventually([&] { return shown(*view).first.find("\"Joris\"") != std::string::npos; }))
      << shown(*view).first;

  // An empty object is no valid profile: the one read before disappears from the view and a
  // message takes its place.
  write_file(show / "suite-profile.json", "{}");
  EXPECT_TRUE(eventually([&] {
    return shown(*view) ==
           std::make_pair(std::string("null"), std::string("Bandidentiteit ongeldig; niets vervangen"));
  }));
}

TEST_F(ReaderTest, EndsSoonAfterCloseAndReadsNoMore) {
  auto reads = counted_reads();
  ASSERT_TRUE(start_suite_profile_reader(view, closing, stop, reads.source));
  // One reading done and the thread still there means that it is waiting for the next one.
  ASSERT_TRUE(eventually([&] { return *reads.count == 1 && reader_threads() == 1; }));

  // In the middle of the default 30 s wait.
  const auto closed_at = std::chrono::steady_clock::now();
  close();
  ASSERT_TRUE(eventually([] { return reader_threads() == 0; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1500ms);
  EXPECT_EQ(*reads.count, 1);
}

TEST_F(ReaderTest, AClosedRecorderStartsNoReading) {
  close();
  auto reads = counted_reads();
  // Starting still succeeds on a closed recorder, but the thread ends before its first reading;
  // with an interval of 10 ms an unwanted one would soon be counted.
  ASSERT_TRUE(start_suite_profile_reader(view, closing, stop, reads.source, 10ms));
  ASSERT_TRUE(eventually([] { return reader_threads() == 0; }));
  EXPECT_EQ(*reads.count, 0);
}

TEST_F(ReaderTest, ALaterGoodReadingClearsTheMessage) {
  // Shared with the reader, which may still be reading after the test's own locals are gone.
  struct Next {
    std::mutex mutex;
    suite::Read read = fail("Lokale appopslag niet beschikbaar");
  };
  auto next = std::make_shared<Next>();
  ASSERT_TRUE(start_suite_profile_reader(
      view, closing, stop,
      [next] {
        // The result is copied out before the lock is released, so the swap below cannot change it
        // halfway.
        auto held = vostel::lock(next->mutex);
        return next->read;
      },
      20ms));
  ASSERT_TRUE(eventually([&] { return shown(*view).second == "Lokale appopslag niet beschikbaar"; }));
  {
    auto held = vostel::lock(next->mutex);
    next->read = profile("Femke", true);
  }
  // Both fields are checked, since an empty message beside "null" would be a reading that found no
  // profile.
  EXPECT_TRUE(eventually([&] { return shown(*view).second.empty() && shown(*view).first != "null"; }));
}

}  // namespace
}  // namespace vostel_recorder_core
