/*
 * Translates single values to and from OSC datagrams, and also to stored JSON and to text for
 * messages. encode writes an address with at most one argument; decode walks through a datagram
 * with one position that each piece moves forward, and refuses the whole datagram at the first
 * flaw. On the wire a number takes four bytes with the highest first, and a text is closed and
 * padded with zeros to a multiple of four. In JSON a value is an object with its type as the only
 * key.
 */
#include "vostel_recorder_core/usb_osc/codec.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "vostel/utf8.hpp"

namespace vostel_recorder_core::usb_osc {
namespace {

using vostel::fail;
using vostel::json::Json;

// The receive buffer holds one byte more, so a datagram that fills it is known to be too large.
constexpr std::size_t max_reply_size = 8192;
// The comma and at most sixteen tag letters.
constexpr std::size_t max_tag_string_size = 17;
// What the mixer's own rounding of a fader or gain value may move it by.
constexpr float float_tolerance = 0.00051f;

// Highest byte first, whatever the machine's own order: 258 becomes the bytes 0, 0, 1, 2.
void append_word(std::string& buffer, std::uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) buffer.push_back(static_cast<char>((word >> shift) & 0xFF));
}

// The caller must have checked that four bytes are there. The cast to unsigned char matters: a
// byte of 0x80 or more could otherwise be sign-extended and overwrite the higher bytes.
std::uint32_t read_word(std::string_view bytes) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) word = (word << 8) | static_cast<unsigned char>(bytes[i]);
  return word;
}

// The shortest digits of a float, but never with an exponent: messages are read by people.
std::string plain_decimal(float value) {
  char buffer[64];
  // The scientific form splits cleanly into digits and an exponent: 0.0015 gives 1.5e-03, so
  // digits 15 and exponent -3. The three cases below only put the point in its place.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  // Infinity and not-a-number have no exponent to split off, so they must leave before the
  // parsing.
  if (!std::isfinite(value)) return std::string(scientific);

  std::string result;
  if (scientific.front() == '-') {
    result.push_back('-');
    scientific.remove_prefix(1);
  }
  const auto e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e))
    if (c != '.') digits.push_back(c);
  std::string_view exponent_text = scientific.substr(e + 1);
  const bool negative_exponent = exponent_text.front() == '-';
  int exponent = 0;
  // Starts after the sign, which the scientific form always has, because from_chars does not
  // accept a plus.
  std::from_chars(exponent_text.data() + 1, exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  // For 0.0015 the exponent -3 gives two zeros after the point, followed by 15.
  if (exponent < 0) {
    result += "0.";
    result.append(static_cast<std::size_t>(-exponent - 1), '0');
    result += digits;
    return result;
  }
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  // For 1200 the digits are 12 and the exponent is 3, so four integer digits: two zeros fill up,
  // and .0 shows that it is a float.
  if (digits.size() <= integer_digits) {
    result += digits;
    result.append(integer_digits - digits.size(), '0');
    result += ".0";
    return result;
  }
  // For 12.5 the digits are 125 and the exponent is 1, so the point comes after the second digit.
  result += digits.substr(0, integer_digits);
  result.push_back('.');
  result += digits.substr(integer_digits);
  return result;
}

std::string escaped_text(std::string_view text) {
  std::string result = "\"";
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t start = position;
    auto c = vostel::utf8::next(text, position);
    char escape[16];
    if (!c) {
      std::snprintf(escape, sizeof escape, "\\x{%02x}", static_cast<unsigned char>(text[start]));
      result += escape;
      // Only the one bad byte is escaped, and decoding resumes right after it, wherever the failed
      // attempt left the position.
      position = start + 1;
    } else if (*c == '"') {
      result += "\\\"";
    } else if (*c == '\\') {
      result += "\\\\";
    } else if (*c == '\n') {
      result += "\\n";
    } else if (*c == '\r') {
      result += "\\r";
    } else if (*c == '\t') {
      result += "\\t";
    } else if (*c == 0) {
      result += "\\0";
    } else if (vostel::utf8::is_control(*c)) {
      std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(*c));
      result += escape;
    } else {
      result.append(text.substr(start, position - start));
    }
  }
  result.push_back('"');
  return result;
}

// Halfway between the largest float and the next power of two: anything at or above it would become
// infinite, which a stored value never is.
constexpr double float_overflow = 0x1.ffffffp127;

}  // namespace

Result<std::int32_t> Arg::int_() const {
  if (const auto* v = std::get_if<std::int32_t>(&value)) return *v;
  return fail("X32: geheel getal verwacht");
}

Result<std::string> Arg::text() const {
  if (const auto* v = std::get_if<std::string>(&value)) return *v;
  return fail("X32: tekst verwacht");
}

// Only a pair of floats gets the tolerance: 0.7500 and 0.7505 match, 0.750 and 0.751 do not. All
// other pairs must be equal.
bool Arg::matches(const Arg& a, const Arg& b) {
  const auto* x = std::get_if<float>(&a.value);
  const auto* y = std::get_if<float>(&b.value);
  if (x && y && std::fabs(*x - *y) <= float_tolerance) return true;
  return a == b;
}

std::string Arg::text_form() const {
  if (const auto* v = std::get_if<std::int32_t>(&value)) return "Int(" + std::to_string(*v) + ")";
  if (const auto* v = std::get_if<float>(&value)) return "Float(" + plain_decimal(*v) + ")";
  return "Text(" + escaped_text(std::get<std::string>(value)) + ")";
}

Json Arg::to_json() const {
  if (const auto* v = std::get_if<std::int32_t>(&value)) return Json{{"Int", *v}};
  if (const auto* v = std::get_if<std::string>(&value)) return Json{{"Text", *v}};
  const float f = std::get<float>(value);
  // JSON has no infinity or not-a-number. The null written instead is refused by from_json, so
  // such a value does not come back as a number.
  if (!std::isfinite(f)) return Json{{"Float", nullptr}};
  // The double that the float's own shortest digits spell: printing it gives those digits back,
  // where the float widened to double would print all of its binary expansion.
  char buffer[32];
  // For the float 0.1 this writes 0.1, while the widened double would print as
  // 0.10000000149011612.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, f).ptr;
  double shortest = 0;
  std::from_chars(buffer, end, shortest);
  return Json{{"Float", shortest}};
}

Result<Arg> Arg::from_json(const Json& stored) {
  // Exactly one key is allowed, so an object that names two types is refused instead of one of
  // them being picked.
  if (!stored.is_object() || stored.size() != 1) return fail("Ongeldige OSC-waarde");
  const std::string& key = stored.begin().key();
  const Json& payload = stored.begin().value();
  if (key == "Int") {
    if (auto v = vostel::json::as_i32(payload)) return Int(*v);
  } else if (key == "Float") {
    if (payload.is_number()) {
      const double d = payload.get<double>();
      // A whole number is accepted for a float as well, so 1 becomes 1.0. The limit is tested
      // before the narrowing, and a not-a-number fails the comparison too.
      if (std::fabs(d) < float_overflow) return Float(static_cast<float>(d));
    }
  } else if (key == "Text") {
    if (const auto* v = vostel::json::as_text(payload)) return Text(*v);
  }
  return fail("Ongeldige OSC-waarde");
}

// Adds one to four zeros, never none, since the text needs its end mark: /xinfo with six bytes
// gets two, node with four bytes gets four, and both take eight. A text with a zero inside would
// be read back cut off at that zero.
void string(std::string& buffer, std::string_view text) {
  buffer += text;
  buffer.append(4 - text.size() % 4, '\0');
}

std::string encode(std::string_view address, const std::optional<Arg>& arg) {
  std::string buffer;
  string(buffer, address);
  // Without an argument the tag string is a bare comma; x32.cpp sends its questions in this form.
  if (!arg) {
    string(buffer, ",");
    return buffer;
  }
  if (const auto* v = std::get_if<std::int32_t>(&arg->value)) {
    string(buffer, ",i");
    append_word(buffer, static_cast<std::uint32_t>(*v));
  } else if (const auto* v = std::get_if<float>(&arg->value)) {
    string(buffer, ",f");
    append_word(buffer, std::bit_cast<std::uint32_t>(*v));
  } else {
    string(buffer, ",s");
    string(buffer, std::get<std::string>(arg->value));
  }
  return buffer;
}

// Moves the position past the padding only on success; after an error it still stands where it
// was.
Result<std::string> decode::text(std::string_view datagram, std::size_t& position) {
  if (position >= datagram.size()) return fail("OSC-tekst afgebroken");
  const auto z = datagram.find('\0', position);
  if (z == std::string_view::npos) return fail("OSC-tekst afgebroken");
  // Rounds up to the next multiple of four beyond the zero: a zero at 6 gives 8, one at 8 gives
  // 12. Counting from the start of the datagram works because each earlier piece also ended on a
  // multiple of four.
  const std::size_t padded_end = z / 4 * 4 + 4;
  if (padded_end > datagram.size()) return fail("OSC-padding ongeldig");
  for (std::size_t i = z; i < padded_end; ++i)
    if (datagram[i] != '\0') return fail("OSC-padding ongeldig");
  const auto found = datagram.substr(position, z - position);
  if (!vostel::utf8::valid(found)) return fail("OSC-tekst ongeldig");
  position = padded_end;
  return std::string(found);
}

Result<Message> decode(std::string_view datagram) {
  if (datagram.size() > max_reply_size) return fail("OSC-antwoord te groot");
  std::size_t position = 0;
  auto address = decode::text(datagram, position);
  if (!address) return std::unexpected(std::move(address.error()));
  auto tags = decode::text(datagram, position);
  if (!tags) return std::unexpected(std::move(tags.error()));
  if (!address->starts_with('/') || !tags->starts_with(',') || tags->size() > max_tag_string_size)
    return fail("OSC-adres of argumenten ongeldig");

  Message message{std::move(*address), {}};
  for (char tag : std::string_view(*tags).substr(1)) {
    if (tag == 's') {
      auto text = decode::text(datagram, position);
      if (!text) return std::unexpected(std::move(text.error()));
      message.args.push_back(Arg::Text(std::move(*text)));
      continue;
    }
    // The subtraction cannot wrap, as neither decode::text nor the step of four goes past the end.
    // The length is tested before the tag is known, so an unknown tag at the very end is reported
    // as a number cut off.
    if (datagram.size() - position < 4) return fail("OSC-getal afgebroken");
    const std::uint32_t word = read_word(datagram.substr(position, 4));
    position += 4;
    if (tag == 'f') {
      const float f = std::bit_cast<float>(word);
      // Refused here, so a decoded float is always finite.
      if (!std::isfinite(f)) return fail("OSC-getal ongeldig");
      message.args.push_back(Arg::Float(f));
    } else if (tag == 'i') {
      message.args.push_back(Arg::Int(static_cast<std::int32_t>(word)));
    } else {
      return fail("OSC-type niet ondersteund");
    }
  }
  // The tags must account for the whole datagram; bytes left over mean that it was not what the
  // tags say.
  if (position != datagram.size()) return fail("Extra OSC-gegevens");
  return message;
}

}  // namespace vostel_recorder_core::usb_osc
