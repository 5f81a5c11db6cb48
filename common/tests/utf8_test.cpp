/*
 * Runs the UTF-8 helpers over tables of raw byte strings: validation, decoding one code point at a
 * time, control characters and trimming. Invalid input is refused by the validators but kept as
 * content by trim.
 */
#include "vostel/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostel::utf8 {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    // A string with its own length, so the case with a zero byte in the middle keeps all three
    // bytes.
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"Hé · — ï 𝄞", true},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation
      {"\xff", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.text), c.valid) << c.text;
}

TEST(Utf8, IteratesCodePoints) {
  // Code points of one, two, three and four bytes, ten bytes in all; next moves the position past
  // each.
  std::string_view text = "a\xc3\xa9\xe2\x80\x94\xf0\x9d\x84\x9e";
  std::vector<char32_t> seen;
  std::size_t position = 0;
  while (auto c = next(text, position)) seen.push_back(*c);
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'\u00e9', U'\u2014', U'\U0001d11e'}));
  EXPECT_EQ(position, text.size());
}

TEST(Utf8, ControlCharacters) {
  // Both ends of the low control range, DEL, and the range that ends at U+009F; the next loop
  // takes neighbours just outside.
  for (char32_t c : {0x00u, 0x09u, 0x0au, 0x1fu, 0x7fu, 0x85u, 0x9fu})
    EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
  for (char32_t c : {0x20u, 0x7eu, 0xa0u, 0x2028u}) EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
  EXPECT_TRUE(valid_without_controls("Song — één"));
  EXPECT_FALSE(valid_without_controls("tab\there"));
  // The bytes c2 85 encode U+0085, a control character that a check for bytes below 0x20 would
  // miss.
  EXPECT_FALSE(valid_without_controls("next\xc2\x85line"));
  EXPECT_FALSE(valid_without_controls("\xff"));
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  // The em space literal is split before "a b" because a hex escape would take the a as another
  // digit.
  const Case cases[] = {
      {"  host \t\n", "host"},
      {"\xc2\xa0host\xe3\x80\x80", "host"},  // no-break space, ideographic space
      {"\xe2\x80\x83"
       "a b\xe2\x80\xa8",
       "a b"},
      {" \t ", ""},
      {"", ""},
      {"\xc2\xa0\xff ", "\xff"},  // an invalid byte stays as content
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace vostel::utf8
