/*
 * Pins down the OSC codec from both ends: the exact bytes `encode` produces, what `decode` accepts
 * and the error text for each kind of malformed reply. `Arg` is the value both sides share,
 * holding an int, a float or a text; its comparison, its readable form and its stored JSON form
 * are tested separately. Expected datagrams are mostly spelled out as raw bytes, so that a mistake
 * made alike in encoder and decoder cannot cancel itself out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vostel_recorder_core/usb_osc/codec.hpp"

namespace vostel_recorder_core::usb_osc {
namespace {

using namespace std::string_literals;
using vostel::json::Json;

// Takes ints so that values such as 0xFF can be listed without a narrowing error, and keeps zero
// bytes, which a plain C string would end at.
std::string bytes(std::initializer_list<int> values) {
  std::string result;
  for (int v : values) result.push_back(static_cast<char>(v));
  return result;
}

// Pads with the codec's own `string`, so datagrams built with this rest on the encoder's padding,
// which the byte-for-byte test below checks against literals.
std::string osc_string(std::string_view text) {
  std::string result;
  string(result, text);
  return result;
}

// The `s` suffix keeps the NULs inside the literals. A text gets at least one NUL and is filled up
// to a multiple of four, so "/abc", already four bytes long, takes four more.
TEST(OscEncode, WritesRequestDatagramsByteForByte) {
  struct Case {
    const char* what;
    std::string address;
    std::optional<Arg> arg;
    std::string expected;
  };
  const Case cases[] = {
      {"no argument", "/xinfo", std::nullopt, "/xinfo\0\0,\0\0\0"s},
      {"text", "/node", Arg::Text("config/routing/IN"), "/node\0\0\0,s\0\0config/routing/IN\0\0\0"s},
      {"four-byte address", "/abc", std::nullopt, "/abc\0\0\0\0,\0\0\0"s},
      {"int -1", "/x", Arg::Int(-1), "/x\0\0,i\0\0"s + bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"int", "/x", Arg::Int(0x01020304), "/x\0\0,i\0\0"s + bytes({0x01, 0x02, 0x03, 0x04})},
      {"float 0.75", "/x", Arg::Float(0.75f), "/x\0\0,f\0\0"s + bytes({0x3F, 0x40, 0x00, 0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.address, c.arg), c.expected) << c.what;
  EXPECT_EQ(encode("/xinfo").size(), 12u);
  // 8 bytes of address, 4 of tags, and 17 characters padded to 20 make 32.
  EXPECT_EQ(encode("/node", Arg::Text("config/routing/IN")).size(), 32u);
}

TEST(OscDecode, ReadsWhatTheEncoderWrites) {
  const Arg args[] = {Arg::Int(-1),
                      Arg::Int(std::numeric_limits<std::int32_t>::min()),
                      Arg::Float(0.75f),
                      Arg::Float(-0.0f),
                      Arg::Text(""),
                      Arg::Text("abc"),
                      Arg::Text("Zaal · vóór")};
  for (const auto& arg : args) {
    auto message = decode(encode("/ch/01/mix/fader", arg));
    ASSERT_TRUE(message) << arg.text_form() << ": " << message.error();
    EXPECT_EQ(message->address, "/ch/01/mix/fader");
    ASSERT_EQ(message->args.size(), 1u);
    EXPECT_EQ(message->args[0], arg);
  }
  auto bare = decode(encode("/xinfo"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->address, "/xinfo");
  EXPECT_TRUE(bare->args.empty());
}

TEST(OscDecode, ReadsSeveralArgumentsInTagOrder) {
  const std::string datagram = osc_string("/xinfo") + osc_string(",ssif") + osc_string("192.168.1.30") +
                               osc_string("Podium") + bytes({0, 0, 0, 7}) + bytes({0x3F, 0x80, 0, 0});
  auto message = decode(datagram);
  ASSERT_TRUE(message) << message.error();
  const std::vector<Arg> expected{Arg::Text("192.168.1.30"), Arg::Text("Podium"), Arg::Int(7),
                                  Arg::Float(1.0f)};
  EXPECT_EQ(message->args, expected);
}

// The comma does not count towards the sixteen. `words` holds 17 ints, 68 bytes, and the first
// message takes 64 of them. The second has data for all its tags, so it is refused for their
// number and not for a missing value.
TEST(OscDecode, AcceptsSixteenTagsAndRefusesSeventeen) {
  std::string words;
  for (int i = 0; i < 17; ++i) words += bytes({0, 0, 0, i});
  auto sixteen = decode(osc_string("/a") + osc_string("," + std::string(16, 'i')) + words.substr(0, 64));
  ASSERT_TRUE(sixteen) << sixteen.error();
  EXPECT_EQ(sixteen->args.size(), 16u);
  EXPECT_EQ(sixteen->args[15], Arg::Int(15));
  auto seventeen = decode(osc_string("/a") + osc_string("," + std::string(17, 'i')) + words);
  EXPECT_EQ(seventeen.error(), "OSC-adres of argumenten ongeldig");
}

TEST(OscDecode, RefusesMalformedReplies) {
  const std::string head = osc_string("/a");
  struct Case {
    const char* what;
    std::string datagram;
    const char* message;
  };
  // Several cases also fix the order of the checks. The first datagram is 4 + 4 + 8188 = 8196
  // bytes and is refused for its size before its content counts. An unsupported tag with nothing
  // behind it reports a cut-off number, because the four bytes are fetched before the tag is
  // looked at; with bytes behind it, the type is named. In "padding past the end" the address
  // fills bytes 0 to 3, and the empty text at byte 4 would need padding up to byte 8 of a
  // five-byte datagram.
  const Case cases[] = {
      {"larger than 8192 bytes", osc_string("/a") + osc_string(",") + std::string(8188, '\0'),
       "OSC-antwoord te groot"},
      {"empty datagram", "", "OSC-tekst afgebroken"},
      {"address without NUL", "/abc", "OSC-tekst afgebroken"},
      {"no tag string", head, "OSC-tekst afgebroken"},
      {"padding past the end",
       "/ab\0"s
       "\0"s,
       "OSC-padding ongeldig"},
      {"padding cut short", "/abcd\0"s, "OSC-padding ongeldig"},
      {"non-zero padding", "/a\0x,\0\0\0"s, "OSC-padding ongeldig"},
      {"address not UTF-8", "/\xff\0\0,\0\0\0"s, "OSC-tekst ongeldig"},
      {"text argument not UTF-8", head + osc_string(",s") + "\xc3\0\0\0"s, "OSC-tekst ongeldig"},
      {"empty address", osc_string("") + osc_string(","), "OSC-adres of argumenten ongeldig"},
      {"address without slash", osc_string("a") + osc_string(","), "OSC-adres of argumenten ongeldig"},
      {"empty tag string", head + osc_string(""), "OSC-adres of argumenten ongeldig"},
      {"tag string without comma", head + osc_string("i") + bytes({0, 0, 0, 1}),
       "OSC-adres of argumenten ongeldig"},
      {"int cut short", head + osc_string(",i") + bytes({0, 0, 1}), "OSC-getal afgebroken"},
      {"float missing", head + osc_string(",f"), "OSC-getal afgebroken"},
      {"unsupported tag at the end", head + osc_string(",b"), "OSC-getal afgebroken"},
      {"text missing", head + osc_string(",s"), "OSC-tekst afgebroken"},
      {"NaN", head + osc_string(",f") + bytes({0x7F, 0xC0, 0, 0}), "OSC-getal ongeldig"},
      {"infinity", head + osc_string(",f") + bytes({0xFF, 0x80, 0, 0}), "OSC-getal ongeldig"},
      {"unsupported tag", head + osc_string(",h") + bytes({0, 0, 0, 0, 0, 0, 0, 1}),
       "OSC-type niet ondersteund"},
      {"one zero byte more", encode("/a", Arg::Int(1)) + "\0"s, "Extra OSC-gegevens"},
      {"word after no arguments", encode("/a") + bytes({0, 0, 0, 1}), "Extra OSC-gegevens"},
  };
  for (const auto& c : cases) {
    auto message = decode(c.datagram);
    ASSERT_FALSE(message) << c.what;
    EXPECT_EQ(message.error(), c.message) << c.what;
  }
}

TEST(OscDecode, TakesTheLargestReplyTheBufferAllows) {
  // 8 bytes address and tags, one text argument filling the rest up to 8,192 bytes.
  const std::string datagram = osc_string("/a") + osc_string(",s") + std::string(8183, 'x') + "\0"s;
  ASSERT_EQ(datagram.size(), 8192u);
  EXPECT_TRUE(decode(datagram));
}

// `position` is both input and output: each successful read leaves it on the next four-byte
// boundary, ready for the next field. "abcd" starts at 8 and moves it to 16, since its closing NUL
// opens a new block of four.
TEST(OscDecodeText, MovesPastThePadding) {
  const std::string datagram = "/ab\0,s\0\0abcd\0\0\0\0"s;
  std::size_t position = 0;
  EXPECT_EQ(decode::text(datagram, position), "/ab");
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(decode::text(datagram, position), ",s");
  EXPECT_EQ(position, 8u);
  EXPECT_EQ(decode::text(datagram, position), "abcd");
  EXPECT_EQ(position, 16u);
  EXPECT_EQ(decode::text(datagram, position).error(), "OSC-tekst afgebroken");
  // A start beyond the 16 bytes must give an error instead of a read outside the datagram, and
  // must leave the position as it was.
  position = 20;
  EXPECT_EQ(decode::text(datagram, position).error(), "OSC-tekst afgebroken");
  EXPECT_EQ(position, 20u);
}

// The accessors do not convert: neither the float 1.0 nor the text "1" passes for an int.
TEST(OscArg, AccessorsRefuseOtherVariants) {
  EXPECT_EQ(Arg::Int(-7).int_(), -7);
  EXPECT_EQ(Arg::Text("a").text(), "a");
  for (const auto& arg : {Arg::Float(1.0f), Arg::Text("1")})
    EXPECT_EQ(arg.int_().error(), "X32: geheel getal verwacht") << arg.text_form();
  for (const auto& arg : {Arg::Float(1.0f), Arg::Int(1)})
    EXPECT_EQ(arg.text().error(), "X32: tekst verwacht") << arg.text_form();
}

// Floats match up to a difference of 0.0005; a level rounded to the nearest 1/1023 is off by at
// most about 0.00049 and so still counts as the value written. Ints and texts must be equal, and
// different variants do not match even when both are zero. Both argument orders are tried, as the
// result must not depend on which side was read back.
TEST(OscArg, MatchesFloatsWithinTheMixersRounding) {
  struct Case {
    Arg a;
    Arg b;
    bool matches;
  };
  const Case cases[] = {
      {Arg::Float(0.75f), Arg::Float(0.7497556f), true},
      {Arg::Float(0.75f), Arg::Float(0.749f), false},
      {Arg::Float(0.0f), Arg::Float(0.0005f), true},
      {Arg::Float(0.0f), Arg::Float(-0.0f), true},
      {Arg::Float(0.0f), Arg::Float(0.0006f), false},
      {Arg::Int(0), Arg::Float(0.0f), false},
      {Arg::Int(1), Arg::Float(1.0f), false},
      {Arg::Int(1), Arg::Int(1), true},
      {Arg::Int(1), Arg::Int(2), false},
      {Arg::Text("a"), Arg::Text("a"), true},
      {Arg::Text("a"), Arg::Text("A"), false},
      {Arg::Text("1"), Arg::Int(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Arg::matches(c.a, c.b), c.matches) << c.a.text_form() << " " << c.b.text_form();
    EXPECT_EQ(Arg::matches(c.b, c.a), c.matches) << c.b.text_form() << " " << c.a.text_form();
  }
}

TEST(OscArg, TextFormShowsVariantAndPayload) {
  struct Case {
    Arg arg;
    const char* expected;
  };
  // Floats appear with a decimal point and without an exponent, so Float(1.0) cannot be taken for
  // Int(1). The lowest int is written as a subtraction because 2147483648 does not fit an int
  // literal.
  const Case cases[] = {
      {Arg::Int(1), "Int(1)"},
      {Arg::Int(-2147483647 - 1), "Int(-2147483648)"},
      {Arg::Float(0.75f), "Float(0.75)"},
      {Arg::Float(1.0f), "Float(1.0)"},
      {Arg::Float(-2.5f), "Float(-2.5)"},
      {Arg::Float(0.0f), "Float(0.0)"},
      {Arg::Float(1e-5f), "Float(0.00001)"},
      {Arg::Float(1.5e-7f), "Float(0.00000015)"},
      {Arg::Float(1e10f), "Float(10000000000.0)"},
      {Arg::Float(0.1f), "Float(0.1)"},
      {Arg::Text("Podium"), "Text(\"Podium\")"},
      {Arg::Text("a\"b\\c\nd"), "Text(\"a\\\"b\\\\c\\nd\")"},
      {Arg::Text("scène"), "Text(\"scène\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.arg.text_form(), c.expected);
}

// JSON has no NaN or infinity, so both are stored as null, which `from_json` refuses below. Floats
// are stored with the few digits that identify them as floats, not with their expansion as a
// double.
TEST(OscArgJson, WritesTheStoredForm) {
  struct Case {
    Arg arg;
    const char* expected;
  };
  const Case cases[] = {
      {Arg::Int(-3), R"({"Int":-3})"},
      {Arg::Float(0.75f), R"({"Float":0.75})"},
      {Arg::Float(0.1f), R"({"Float":0.1})"},  // not 0.10000000149011612
      {Arg::Float(0.7497556f), R"({"Float":0.7497556})"},
      {Arg::Float(1e-5f), R"({"Float":1e-05})"},
      {Arg::Float(std::numeric_limits<float>::quiet_NaN()), R"({"Float":null})"},
      {Arg::Float(-std::numeric_limits<float>::infinity()), R"({"Float":null})"},
      {Arg::Text("a\"b"), R"({"Text":"a\"b"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(vostel::json::write_compact(c.arg.to_json()), c.expected);
}

// The extremes matter here: a stored old value that came back slightly different would no longer
// equal the one saved.
TEST(OscArgJson, ReadsBackEveryFiniteValue) {
  const Arg args[] = {Arg::Int(std::numeric_limits<std::int32_t>::min()),
                      Arg::Int(std::numeric_limits<std::int32_t>::max()),
                      Arg::Float(0.1f),
                      Arg::Float(std::numeric_limits<float>::max()),
                      Arg::Float(std::numeric_limits<float>::denorm_min()),
                      Arg::Float(-1.0f),
                      Arg::Text("scène · 1")};
  for (const auto& arg : args) {
    auto text = vostel::json::write_compact(arg.to_json());
    auto parsed = vostel::json::parse_strict(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(Arg::from_json(*parsed), arg) << text;
  }
}

TEST(OscArgJson, ReadsTheStoredForm) {
  struct Case {
    const char* text;
    std::optional<Arg> expected;  // empty: refused
  };
  // An Int must be written as an integer within 32 bits, so 1.0 is refused, while a Float also
  // takes 1. Digits beyond float precision are rounded: 0.1000000001 gives 0.1f. The object must
  // hold exactly one known key, and case counts, so "int" is refused.
  const Case cases[] = {
      {R"({"Int":1})", Arg::Int(1)},
      {R"({"Int":-2147483648})", Arg::Int(-2147483647 - 1)},
      {R"({"Float":1})", Arg::Float(1.0f)},
      {R"({"Float":0.7497556})", Arg::Float(0.7497556f)},
      {R"({"Float":0.1000000001})", Arg::Float(0.1f)},
      {R"({"Text":""})", Arg::Text("")},
      {R"({"Int":1.0})", std::nullopt},
      {R"({"Int":2147483648})", std::nullopt},
      {R"({"Int":-2147483649})", std::nullopt},
      {R"({"Int":"1"})", std::nullopt},
      {R"({"Float":null})", std::nullopt},
      {R"({"Float":"0.5"})", std::nullopt},
      {R"({"Float":1e39})", std::nullopt},  // beyond the float range: would read back infinite
      {R"({"Text":1})", std::nullopt},
      {R"({"Int":1,"Text":"a"})", std::nullopt},
      {R"({"int":1})", std::nullopt},
      {R"({"Bool":true})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("Int")", std::nullopt},
      {R"([1])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = vostel::json::parse_strict(c.text);
    // The refused texts are valid JSON too, so their refusal must come from `from_json` and not
    // from the parser.
    ASSERT_TRUE(parsed) << c.text;
    auto arg = Arg::from_json(*parsed);
    if (c.expected) {
      ASSERT_TRUE(arg) << c.text;
      EXPECT_EQ(*arg, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(arg) << c.text;
    }
  }
}

}  // namespace
}  // namespace vostel_recorder_core::usb_osc
