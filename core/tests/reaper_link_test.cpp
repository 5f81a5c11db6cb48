#include "vostel_recorder_core/reaper_link.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vostel_recorder_core::reaper {
namespace {

using vostel::json::Json;

TEST(PercentEncoding, OnlyUnreservedAsciiStandsForItself) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode(" {é}"), "%20%7B%C3%A9%7D");
  EXPECT_EQ(percent_encode(std::string("\0\xff", 2)), "%00%FF");
}

TEST(PercentEncoding, ACommandWithAnAwkwardTitleTravelsExactly) {
  const Json record = {{"action", "song_start"}, {"client", "c1"}, {"seq", 7},          {"session", "s1"},
                       {"title", "Één/twee?"},   {"index", 3},      {"duration_s", 200}};
  EXPECT_EQ(command_path(record),
            "SET/EXTSTATE/VOSTEL/cmd/"
            "%7B%22action%22%3A%22song_start%22%2C%22client%22%3A%22c1%22%2C%22duration_s%22%3A200%2C%22index%22%3A3%2C"
            "%22seq%22%3A7%2C%22session%22%3A%22s1%22%2C%22title%22%3A%22%C3%89%C3%A9n%2Ftwee%3F%22%7D");
  const std::regex safe("SET/EXTSTATE/VOSTEL/heartbeat/[A-Za-z0-9._~%-]*");
  const Json heartbeat = {{"client", "c\"1"}, {"session", "s 1"}, {"tick", "t?/"}};
  EXPECT_TRUE(std::regex_match(heartbeat_path(heartbeat), safe)) << heartbeat_path(heartbeat);
}

TEST(StatusRecord, ReadsTheFourthFieldWhole) {
  struct Case {
    std::string body;
    std::string error;  // empty: read
  };
  const std::string record = "{\"version\":\"0.1.0\",\t\"note\":\"a\\tb\"}";  // a tab between JSON tokens
  const Case cases[] = {
      {"EXTSTATE\tVOSTEL\tstatus\t" + record, ""},
      {"EXTSTATE\tVOSTEL\tstatus\t" + record + "\r\n", ""},
      {"EXTSTATE\tVOSTEL\tstatus\t" + record + "\n\n\r", ""},
      {"EXTSTATE\tVOSTEL\tstatus", "Divodovo-script ontbreekt in Reaper"},
      {"", "Divodovo-script ontbreekt in Reaper"},
      {"EXTSTATE\tVOSTEL\tstatus\t", "Divodovo-script geeft nog geen status"},
      {"EXTSTATE\tVOSTEL\tstatus\t{\"version\":", "Divodovo-script geeft nog geen status"},
      {"EXTSTATE\tVOSTEL\tstatus\t{\"version\":\"0.2.0\"}", "Divodovo-scriptversie wordt niet ondersteund"},
      {"EXTSTATE\tVOSTEL\tstatus\t{\"version\":1}", "Divodovo-scriptversie wordt niet ondersteund"},
      {"EXTSTATE\tVOSTEL\tstatus\t[\"0.1.0\"]", "Divodovo-scriptversie wordt niet ondersteund"},
  };
  for (const auto& c : cases) {
    auto status = read_status(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(status) << c.body;
      EXPECT_EQ((*status)["note"], "a\tb");
    } else {
      ASSERT_FALSE(status) << c.body;
      EXPECT_EQ(status.error(), c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace vostel_recorder_core::reaper
