/*
 * Decodes UTF-8 strictly, one code point at a time, and builds the text checks and trimming on
 * that decoder. The position belongs to the caller and moves only past a well-formed character.
 * After a failure it stays put, so a caller must stop, as the validity checks do, or step on by
 * itself, as trim does.
 */
#include "vostel/utf8.hpp"

namespace vostel::utf8 {

std::optional<char32_t> next(std::string_view text, std::size_t& position) {
  if (position >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(position);
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest value that needs this many bytes. The bytes C0 80 decode to 0, which is below
  // 0x80, so that overlong form is refused.
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++position;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // position is below the size here, so the subtraction cannot wrap.
  if (text.size() - position < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byte(position + i);
    if ((continuation & 0xc0) != 0x80) return std::nullopt;
    value = value << 6 | (continuation & 0x3f);
  }
  // Surrogates and values past the last code point fit the bit pattern but are no characters.
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
  position += length;
  return value;
}

bool valid(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size())
    if (!next(text, position)) return false;
  return true;
}

bool is_control(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

bool valid_without_controls(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size()) {
    auto c = next(text, position);
    if (!c || is_control(*c)) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t position = 0;
  bool seen_content = false;
  while (position < text.size()) {
    const std::size_t start = position;
    auto c = next(text, position);
    if (!c) {
      position = start + 1;  // an invalid byte counts as content
      // U+FFFD is not white space, so the bad byte is kept at either end.
      c = U'\uFFFD';
    }
    if (!is_white_space(*c)) {
      if (!seen_content) begin = start;
      seen_content = true;
      end = position;
    }
  }
  // The result is a view into the caller's text; blank text gives an empty view.
  return seen_content ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace vostel::utf8
