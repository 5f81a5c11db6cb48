/*
 * Makes random version 4 UUIDs and converts UUIDs between 16 raw bytes and text. Parsing first
 * reduces each accepted spelling to 32 hex digits, which one helper then turns into bytes.
 * Formatting goes the other way and writes lowercase with hyphens. Only making a new UUID can fail
 * with an error text; unreadable input simply gives no value.
 */
#include "vostel/uuid.hpp"

#include <sys/random.h>

#include <cerrno>

namespace vostel::uuid {
namespace {

// Straight from the kernel: no library state that process exit could tear down under a running thread.
Result<void> random_bytes(Bytes& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked, so each round asks for the rest.
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string(random_source_refused) + ": " + system_message(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the text is lowered, so the prefix must be given in lowercase.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Reads exactly 32 characters without checking the length; parse makes sure of that first.
std::optional<Bytes> parse_hex(std::string_view hex) {
  Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int high = hex_value(hex[2 * i]);
    int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

}  // namespace

Result<std::string> new_v4() {
  Bytes bytes{};
  if (auto filled = random_bytes(bytes); !filled) return std::unexpected(filled.error());
  // The high nibble becomes version 4 and, below, the top two bits of byte 8 become the variant
  // 10: 0xff turns into 0x4f and 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return format(bytes);
}

std::optional<Bytes> parse(std::string_view text) {
  if (starts_with_ignoring_case(text, "urn:uuid:")) {
    // What follows the prefix may be the 32 or the 36 character form, but not a braced one.
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() == 32) return parse_hex(text);
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing hyphen and one in a wrong place.
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) hex.push_back(text[i]);
  }
  return parse_hex(hex);
}

std::string format(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace vostel::uuid
