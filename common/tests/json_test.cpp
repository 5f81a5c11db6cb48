/*
 * Checks the JSON helpers from text to value and back: strict parsing, compacting without building
 * values, member lists, integer access, exact comparison, record fields and the writers. Most
 * tests walk a table of cases and print the input on failure, so a new rule is usually a new row.
 * Two reading paths are compared throughout: the strict parser refuses repeated keys, while the
 * text readers keep them. Both share the same nesting limit and refuse the same malformed input.
 */
#include "vostel/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vostel::json {
namespace {

TEST(StrictJson, RefusesWhatAPlainParserWouldAccept) {
  for (std::string_view text : std::initializer_list<std::string_view>{
           R"({"a":1,"a":2})",              // repeated key
           R"({"o":{"k":1,"k":1}})",        // repeated key in a nested object
           R"({"a":1} x)",                  // trailing content
           R"({"a":1,})",                   // trailing comma
           "",                              // nothing at all
           R"("\ud800")",                   // lone surrogate escape
           "\"\xff\"",                      // invalid UTF-8 inside a string
           std::string_view("{}\0xyz", 6),  // content after a NUL byte
           std::string_view("{}\0", 3),     // a NUL byte at the end
           "\xEF\xBB\xBF{}",                // a byte-order mark
       }) {
    EXPECT_FALSE(parse_strict(text)) << text;
    // The text readers allow repeated keys and nothing else of the above.
    const bool repeats =
        text.find(R"(1,"a")") != std::string_view::npos || text.find(R"(1,"k")") != std::string_view::npos;
    EXPECT_EQ(compact_text(text).has_value(), repeats) << text;
  }
}

// Builds text by repeating the opening and closing pieces around the middle: depth 2 with an
// object piece and "1" gives {"k":{"k":1}}.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view inside = "",
                   std::string_view close = "]") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inside;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(StrictJson, NestingStopsAtSixtyFourLevels) {
  struct Case {
    std::string text;
    bool read;
  };
  // Arrays and objects count alike. 32 pairs of an array and an object make 64 levels, and an
  // empty array inside them is the 65th. The last row must be refused without exhausting the
  // stack.
  const Case cases[] = {
      {nested(64), true},
      {nested(65), false},
      {nested(64, "{\"k\":", "1", "}"), true},
      {nested(65, "{\"k\":", "1", "}"), false},
      {nested(32, "[{\"k\":", "1", "}]"), true},
      {nested(32, "[{\"k\":", "[]", "}]"), false},
      {nested(3'500'000), false},  // 7 MB of brackets
  };
  for (const auto& c : cases) {
    // Cuts the text short, so a failure does not print megabytes.
    const std::string shown = c.text.substr(0, 80);
    auto value = parse_strict(c.text);
    EXPECT_EQ(value.has_value(), c.read) << shown;
    if (value) {
      // The inputs contain no blanks, so writing the value back must give the same text.
      EXPECT_EQ(write_compact(*value), c.text) << shown;
    }
    // The text reader has to stop at the same depth as the parser.
    EXPECT_EQ(compact_text(c.text).has_value(), c.read) << shown;
  }
}

TEST(CompactText, KeepsEveryTokenAndDropsOnlyTheBlanks) {
  struct Case {
    std::string text;
    std::optional<std::string> compact;  // empty: refused
  };
  // Numbers stay as written: 3.50 keeps its zero, and thirty digits are not rounded through a
  // double. Blanks and escapes inside strings are content and stay too.
  const Case cases[] = {
      {" { \"z\" : 1 ,\n\t\"a\" : [ 2 , 3.50 ] }\r\n", R"({"z":1,"a":[2,3.50]})"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1E+2", "1E+2"},
      {R"({"k":1,"k":{"k":2,"k":3}})", R"({"k":1,"k":{"k":2,"k":3}})"},  // repeats travel
      {R"([" a \" b ","\u00e9\\"])", R"([" a \" b ","\u00e9\\"])"},
      {R"({"a":1} x)", {}},
      {R"({"a":1,})", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto compact = compact_text(c.text);
    // An ASSERT, because the comparison below reads both optionals.
    ASSERT_EQ(compact.has_value(), c.compact.has_value()) << c.text;
    if (compact) {
      EXPECT_EQ(*compact, *c.compact) << c.text;
    }
  }
}

TEST(ObjectMembers, InTheOrderWrittenWithRepeatsAndExactValues) {
  auto members = parse_members(
      R"( {"z" : {"b":1,"a":2} , "n":18446744073709551616123,"z":[ ],"\u0068ost":"x", "e":{}} )");
  ASSERT_TRUE(members) << members.error();
  EXPECT_EQ(*members, (std::vector<Member>{{"z", R"({"b":1,"a":2})"},
                                           {"n", "18446744073709551616123"},
                                           {"z", "[]"},
                                           {"host", R"("x")"},
                                           {"e", "{}"}}));
  EXPECT_EQ(parse_members("{}")->size(), 0u);
  // The outer object is a level itself: 63 arrays inside it make 64 and are read, and 64 make 65
  // and are refused.
  EXPECT_TRUE(parse_members(R"({"a":1,"deep":)" + nested(63) + "}"));
  EXPECT_FALSE(parse_members(R"({"a":1,"deep":)" + nested(64) + "}"));
  // Only a single complete object will do, not another kind of value, a string that looks like
  // one, or an object with more after it.
  for (std::string_view text : {"[1]", "\"{}\"", "{", R"({"a":1}{})", "1"}) {
    EXPECT_FALSE(parse_members(text)) << text;
  }
}

TEST(StrictJson, KeepsIntegerTokensApartFromFractions) {
  // 1.0 and 1e2 have whole values but are written as fractions, so they are no integers here. The
  // last number is 2 to the power 64, one past the largest unsigned value.
  auto value = parse_strict(R"({"i":1,"f":1.0,"e":1e2,"n":-3,"big":18446744073709551616})");
  ASSERT_TRUE(value);
  EXPECT_EQ(as_u64((*value)["i"]), 1u);
  EXPECT_FALSE(as_u64((*value)["f"]));
  EXPECT_FALSE(as_u64((*value)["e"]));
  EXPECT_FALSE(as_u64((*value)["n"]));
  EXPECT_EQ(as_i32((*value)["n"]), -3);
  EXPECT_FALSE(as_u64((*value)["big"]));  // too large for 64 bits: no integer
}

TEST(StrictJson, IntegerRangesAreExact) {
  struct Case {
    const char* text;
    bool u64, u32, u16, i64, i32;
  };
  // The rows sit on both sides of each limit: 65535 still fits 16 bits and 65536 does not, and
  // 2147483648 fits u32 but no longer i32. A boolean or a quoted number never converts.
  const Case cases[] = {
      {"0", true, true, true, true, true},
      {"65535", true, true, true, true, true},
      {"65536", true, true, false, true, true},
      {"2147483647", true, true, false, true, true},
      {"2147483648", true, true, false, true, false},
      {"4294967295", true, true, false, true, false},
      {"4294967296", true, false, false, true, false},
      {"9223372036854775807", true, false, false, true, false},
      {"9223372036854775808", true, false, false, false, false},
      {"18446744073709551615", true, false, false, false, false},
      {"-1", false, false, false, true, true},
      {"-2147483648", false, false, false, true, true},
      {"-2147483649", false, false, false, true, false},
      {"-9223372036854775808", false, false, false, true, false},
      {"true", false, false, false, false, false},
      {"\"1\"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto value = parse_strict(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(as_u64(*value).has_value(), c.u64) << c.text;
    EXPECT_EQ(as_u32(*value).has_value(), c.u32) << c.text;
    EXPECT_EQ(as_u16(*value).has_value(), c.u16) << c.text;
    EXPECT_EQ(as_i64(*value).has_value(), c.i64) << c.text;
    EXPECT_EQ(as_i32(*value).has_value(), c.i32) << c.text;
  }
  // The table only checks that a value is present; these two check that the extremes arrive
  // unchanged.
  EXPECT_EQ(as_u64(*parse_strict("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(as_i64(*parse_strict("-9223372036854775808")), INT64_MIN);
}

TEST(ExactEqual, AnIntegerNeverEqualsAFraction) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The kind of number matters at any depth, while member order does not. The row with -1 guards
  // against comparing bits: as 64-bit words, -1 and 18446744073709551615 are the same.
  const Case cases[] = {
      {"1", "1.0", false},
      {"[1]", "[1.0]", false},
      {R"({"x":{"y":2}})", R"({"x":{"y":2.0}})", false},
      {"1", "1", true},
      {"-0", "0", true},
      {"1.5", "1.5", true},
      {R"({"a":[1,"t",null],"b":true})", R"({"b":true,"a":[1,"t",null]})", true},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {"-1", "18446744073709551615", false},
      {R"("1")", "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exact_equal(*parse_strict(c.a), *parse_strict(c.b)), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(RecordFields, ReadsObjectAndArrayForms) {
  std::vector<Json> kept;  // the fields point into their value
  const auto read = [&kept](const char* text, Extra extra, ArrayForm form) {
    // A reallocation would move the values and leave earlier fields pointing at freed memory. The
    // nine reads below stay within the 16 places, and repeating the reserve does nothing.
    kept.reserve(16);
    kept.push_back(*parse_strict(text));
    return record_fields(kept.back(), {"a", "b"}, extra, form);
  };
  auto from_object = read(R"({"b":2,"a":1})", Extra::refuse, ArrayForm::allowed);
  ASSERT_TRUE(from_object);
  // Fields follow the order of the names asked for, so a comes first although b was written first.
  EXPECT_EQ(*(*from_object)[0], 1);
  EXPECT_EQ(*(*from_object)[1], 2);
  auto from_array = read("[1,2]", Extra::refuse, ArrayForm::allowed);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*(*from_array)[1], 2);

  EXPECT_FALSE(read(R"({"a":1})", Extra::ignore, ArrayForm::allowed));  // missing key
  EXPECT_FALSE(read(R"({"a":1,"b":2,"c":3})", Extra::refuse, ArrayForm::allowed));
  EXPECT_TRUE(read(R"({"a":1,"b":2,"c":3})", Extra::ignore, ArrayForm::allowed));
  EXPECT_FALSE(read("[1,2]", Extra::refuse, ArrayForm::refused));
  // An array has no keys to tell which item is extra, so its length must match even when extras
  // are ignored.
  EXPECT_FALSE(read("[1,2,3]", Extra::ignore, ArrayForm::allowed));
  EXPECT_FALSE(read("[1]", Extra::ignore, ArrayForm::allowed));
  // The string holds both names but is neither of the accepted forms.
  EXPECT_FALSE(read("\"ab\"", Extra::ignore, ArrayForm::allowed));
}

TEST(CompactWriters, SortedAndFixedOrder) {
  // Json keeps its members sorted by key, whatever the order given here.
  Json sorted = {{"session", "S1"}, {"event", 5}, {"protocol", "p"}};
  EXPECT_EQ(write_compact(sorted), R"({"event":5,"protocol":"p","session":"S1"})");

  // OrderedJson writes members in the order they were added, for output whose order is fixed.
  OrderedJson fixed;
  fixed["host"] = "127.0.0.1";
  fixed["client"] = "c";
  fixed["next_seq"] = 1;
  EXPECT_EQ(write_compact(fixed), R"({"host":"127.0.0.1","client":"c","next_seq":1})");

  Json text = "é\t\"";
  // The accented letter goes out as plain UTF-8; only the tab and the quote are escaped.
  EXPECT_EQ(write_compact(text), "\"é\\t\\\"\"");
}

TEST(Append, KeysOutOfOrderOrRepeatedStillFollowTheMap) {
  struct Case {
    std::vector<std::pair<std::string, int>> members;
    std::string text;
  };
  const Case cases[] = {
      {{{"a", 1}, {"b", 2}, {"c", 3}}, R"({"a":1,"b":2,"c":3})"},
      {{{"c", 3}, {"a", 1}, {"b", 2}}, R"({"a":1,"b":2,"c":3})"},
      {{{"a", 1}, {"a", 2}}, R"({"a":1})"},  // like emplace: the first value stays
  };
  for (const auto& c : cases) {
    Json::object_t object;
    // In the second row a arrives after c, so adding only at the end of the map would not be
    // enough; the result must still come out sorted.
    for (const auto& [key, value] : c.members) append(object, key, value);
    EXPECT_EQ(write_compact(Json(std::move(object))), c.text);
  }
}

}  // namespace
}  // namespace vostel::json
