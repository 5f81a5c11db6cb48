#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vostel::utf8 {

// Decodes the code point at `position` and moves past it. Empty (position unchanged) for an invalid or
// overlong sequence, a surrogate, a value above U+10FFFF, or the end of the text.
std::optional<char32_t> next(std::string_view text, std::size_t& position);

bool valid(std::string_view text);

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// True for valid UTF-8 without any control character.
bool valid_without_controls(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Cuts Unicode white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view text);

}  // namespace vostel::utf8
