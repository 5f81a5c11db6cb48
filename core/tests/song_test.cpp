/*
 * Feeds Song::decode with hand-built OSC datagrams and checks either the Song that comes out or
 * the exact message. A datagram is an address, a type tag and one JSON argument, each an OSC
 * string closed by a zero byte and padded with zeros to a multiple of four. The tests cover the
 * total size, then this framing, then the JSON record and the limits on its values.
 */
#include "vostel_recorder_core/song.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vostel_testing/setlist_sender.hpp"

namespace vostel_recorder_core {
namespace {

using vostel::testing::SetlistSender;

// Takes the title first, while the sender's function wants session and event first; so
// song_json("t", "S1", 5, 0) sets index 0 and leaves the duration at 200.
std::string song_json(std::string_view title = "Zoutelande", std::string_view session = "S1",
                      std::uint64_t event = 5, std::uint32_t index = 3, std::uint32_t duration = 200) {
  return SetlistSender::song_json(session, event, title, index, duration);
}

std::string datagram(std::string_view json) {
  return SetlistSender::datagram(json);
}

TEST(SongDecode, ReadsAValidChoice) {
  auto song = Song::decode(datagram(song_json()));
  ASSERT_TRUE(song);
  EXPECT_EQ(*song, (Song{"vostel-recorder-1", "S1", 5, "Zoutelande", 3, 200}));
  EXPECT_EQ(
      vostel::json::write_compact(song->to_json()),
      R"({"duration_s":200,"event":5,"index":3,"protocol":"vostel-recorder-1","session":"S1","title":"Zoutelande"})");
}

TEST(SongDecode, SizeLimitIsExactly2048Bytes) {
  // JSON white space pads the argument to the size wanted.
  const auto padded = [](std::size_t total) {
    std::string json = song_json();
    std::string bytes = datagram(json);
    // The spaces go in after the opening brace. The unpadded datagram, 2048 and 2052 are all
    // multiples of four, so the number of spaces is too, the closing zeros keep their length and
    // the result has exactly the size asked for.
    json.insert(1, total - bytes.size(), ' ');
    return datagram(json);
  };
  EXPECT_EQ(padded(2048).size(), 2048u);
  EXPECT_TRUE(Song::decode(padded(2048)));
  // 2052 is the next size above the limit that still has correct OSC padding, so only the size can
  // be at fault.
  EXPECT_EQ(Song::decode(padded(2052)).error(), "Titelbericht te groot");
}

TEST(SongDecode, RefusesMalformedDatagrams) {
  const std::string valid_argument = SetlistSender::osc_string(song_json());
  const std::string head = SetlistSender::osc_string("/vostel/recorder") + SetlistSender::osc_string(",s");
  std::string bad_padding = datagram(song_json());
  // The index head.size() plus the JSON length is the terminating zero, so one further is the
  // first padding byte. It exists unless the length leaves remainder 3 on division by four, when
  // the zero alone completes the group; the assertion below states that condition.
  bad_padding[head.size() + song_json().size() + 1] = 'x';  // the argument's json text is not a multiple of 4
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The message tells the framing faults apart: wrong address or tag, bad or cut padding, bytes
  // left after the argument, a string without its closing zero. In the cut case the 16-byte
  // address should fill 20 bytes, but only 18 are there: the zero and one padding byte.
  const std::vector<Case> cases = {
      {"other address",
       SetlistSender::osc_string("/vostel/other") + SetlistSender::osc_string(",s") + valid_argument,
       "Onbekend titelprotocol"},
      {"integer tag",
       SetlistSender::osc_string("/vostel/recorder") + SetlistSender::osc_string(",i") + valid_argument,
       "Onbekend titelprotocol"},
      {"missing tag", SetlistSender::osc_string("/vostel/recorder") + valid_argument,
       "Onbekend titelprotocol"},
      {"padding not zero", bad_padding, "Ongeldige OSC-padding"},
      {"one extra zero byte", head + valid_argument + std::string(1, '\0'), "Extra OSC-gegevens"},
      {"a whole extra string", head + valid_argument + SetlistSender::osc_string("x"), "Extra OSC-gegevens"},
      {"no terminator", head + "{\"a\"", "Ongeldig OSC-bericht"},
      {"empty", "", "Ongeldig OSC-bericht"},
      {"cut padding", head.substr(0, 18), "Ongeldige OSC-padding"},
      {"invalid UTF-8", head + SetlistSender::osc_string("\xff\xfe"), "Ongeldige tekst"},
  };
  ASSERT_NE(song_json().size() % 4, 3u) << "the padding case needs a padding byte after the zero";
  for (const auto& c : cases) {
    auto song = Song::decode(c.bytes);
    ASSERT_FALSE(song) << c.name;
    EXPECT_EQ(song.error(), c.error) << c.name;
  }
}

TEST(SongDecode, OscStringEndsAtTheNextMultipleOfFour) {
  struct Case {
    std::string bytes;
    std::size_t end;
  };
  // The lengths are given because the literals hold zeros, at which the string constructor would
  // otherwise stop. Eight characters need a further group of four, up to 12, since the terminator
  // must fit too.
  const Case cases[] = {
      {std::string("abcdefg\0", 8), 8},
      {std::string("abcdefgh\0\0\0\0", 12), 12},
      {std::string("\0\0\0\0", 4), 4},
  };
  for (const auto& c : cases) {
    std::size_t position = 0;
    auto text = Song::decode::string(c.bytes, position);
    ASSERT_TRUE(text);
    EXPECT_EQ(position, c.end);
  }
  std::size_t beyond = 9;
  EXPECT_EQ(Song::decode::string(std::string("abc\0", 4), beyond).error(), "Ongeldig OSC-bericht");
}

TEST(SongRecord, LimitsAndForms) {
  const std::string unreadable = "Ongeldige Divodovo-titel";
  const std::string out_of_limits = "Ongeldige nummergegevens";
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: accepted
  };
  // The two messages mark two stages: a record of the wrong shape or type is unreadable, while one
  // that could be read but has a value outside the limits gets the other message. So index 10000
  // is out of limits, but 4294967296, one more than 32 bits hold, is unreadable. A wrong protocol
  // counts as a value, and a repeated key is refused even when both values agree.
  const std::vector<Case> cases = {
      {"title of 320 bytes", song_json(std::string(320, 't')), ""},
      {"title of 321 bytes", song_json(std::string(321, 't')), out_of_limits},
      {"empty title", song_json(""), out_of_limits},
      {"tab in the title", song_json("a\tb"), out_of_limits},
      {"line break in the title", song_json("a\nb"), out_of_limits},
      {"C1 control in the title",
       song_json("a\xc2\x85"
                 "b"),
       out_of_limits},
      {"non-ASCII title", song_json("Één · “Zomer” — è"), ""},
      {"index 0", song_json("t", "S1", 5, 0), out_of_limits},
      {"index 9999", song_json("t", "S1", 5, 9999), ""},
      {"index 10000", song_json("t", "S1", 5, 10000), out_of_limits},
      {"duration 10800", song_json("t", "S1", 5, 1, 10800), ""},
      {"duration 10801", song_json("t", "S1", 5, 1, 10801), out_of_limits},
      {"session of 100 bytes", song_json("t", std::string(100, 's')), ""},
      {"session of 101 bytes", song_json("t", std::string(101, 's')), out_of_limits},
      {"empty session", song_json("t", ""), out_of_limits},
      {"wrong protocol",
       R"({"protocol":"vostel-recorder-2","session":"S","event":1,"title":"t","index":1,"duration_s":0})",
       out_of_limits},
      {"extra key",
       R"({"protocol":"vostel-recorder-1","session":"S","event":1,"title":"t","index":1,"duration_s":0,"x":1})",
       unreadable},
      {"missing key", R"({"protocol":"vostel-recorder-1","session":"S","event":1,"title":"t","index":1})",
       unreadable},
      {"repeated key",
       R"({"protocol":"vostel-recorder-1","session":"S","event":1,"event":1,"title":"t","index":1,"duration_s":0})",
       unreadable},
      {"fractional event",
       R"({"protocol":"vostel-recorder-1","session":"S","event":1.0,"title":"t","index":1,"duration_s":0})",
       unreadable},
      {"index beyond 32 bits",
       R"({"protocol":"vostel-recorder-1","session":"S","event":1,"title":"t","index":4294967296,"duration_s":0})",
       unreadable},
      {"negative duration",
       R"({"protocol":"vostel-recorder-1","session":"S","event":1,"title":"t","index":1,"duration_s":-1})",
       unreadable},
      {"title as number",
       R"({"protocol":"vostel-recorder-1","session":"S","event":1,"title":7,"index":1,"duration_s":0})",
       unreadable},
      {"array form", R"(["vostel-recorder-1","S",1,"t",1,0])", ""},
      {"short array form", R"(["vostel-recorder-1","S",1,"t",1])", unreadable},
      {"not JSON", "song", unreadable},
  };
  for (const auto& c : cases) {
    auto song = Song::decode(datagram(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(song) << c.name << ": " << (song ? "" : song.error());
    } else {
      ASSERT_FALSE(song) << c.name;
      EXPECT_EQ(song.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace vostel_recorder_core
