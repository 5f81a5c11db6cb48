// Redaction of free text with PCRE2 in UTF and Unicode-property mode: \b and \s know Unicode, digits and
// hexadecimal digits are spelled out in ASCII.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/utf8.hpp"
#include "vostel/values.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_network::diagnostics {
namespace {

struct Filter {
  std::string pattern;
  std::uint32_t options;
};

constexpr std::uint32_t caseless = PCRE2_CASELESS;

std::string vendor_prefix() {
  std::string quoted;
  for (char c : vostel::values::redaction_vendor_key_prefix) {
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z')) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// The patterns in the order they run. Phone numbers and then long numbers run last: run earlier they cut a
// UUID, an e-mail address, a long key or a phone number into pieces that the later patterns no longer
// recognise, and the pieces would leave the device.
std::vector<Filter> filters() {
  const std::string product(vostel::values::redaction_product_word);
  return {
      // armoured key blocks
      {R"(-----BEGIN [\p{L}0-9 ]+-----.*?-----END [\p{L}0-9 ]+-----)", caseless | PCRE2_DOTALL},
      // credential assignments
      {R"(\b(?:wachtwoord|password|passwd|pincode|token|secret|api[ _-]?key)\s*[:=]\s*[^\s,;]+)", caseless},
      // device and pairing codes
      {R"(\b(?:apparaatcode|koppelcode|verificatiecode|device[ _-]?code|pairing[ _-]?code)\s*[:=#]?\s*[^\s,;]+)",
       caseless},
      // lyrics and song titles
      {R"(\b(?:songtekst|lyrics?|couplet|refrein|songtitel)\s*[:=].*)", caseless | PCRE2_DOTALL},
      // long quotations
      {"[\"\\x{201C}][^\"\\x{201D}]{30,}[\"\\x{201D}]", 0},
      // the suite's token forms and the outside vendor's key prefix
      {R"(\b(?:)" + product + R"(-(?:cloud|sync|peer)-1|)" + vendor_prefix() + R"()[^\s,;]*)", caseless},
      // links
      {R"(\b(?:https?|file)://[^\s<>]+)", caseless},
      // file paths
      {R"((?:\p{L}:[/\\]|/(?:users|home|data|storage|tmp|var)/)[^<>]+)", caseless},
      // IPv4 addresses, with a port
      {R"(\b[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}(?::[0-9]+)?\b)", 0},
      // IPv6-like addresses (and times with seconds)
      {R"(\b(?:[0-9a-f]{1,4}:){2,}[0-9a-f:]+\b)", caseless},
      // MAC addresses
      {R"(\b(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}\b)", caseless},
      // UUIDs
      {R"(\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)", caseless},
      // e-mail addresses
      {R"(\b[\p{L}0-9._%+-]+@[\p{L}0-9.-]+\.\p{L}{2,}\b)", caseless},
      // long code-like runs
      {R"([\p{L}0-9+/_=-]{32,})", 0},
      // phone numbers
      {R"(\+?[0-9][0-9 ()-]{8,}[0-9])", 0},
      // long numbers
      {R"([0-9]{6,})", 0},
  };
}

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// Compiled once, JIT-compiled where PCRE2 has a JIT; empty when any pattern failed to compile.
class Compiled {
 public:
  Compiled() {
    std::uint32_t jit = 0;
    pcre2_config(PCRE2_CONFIG_JIT, &jit);
    for (const auto& filter : filters()) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(filter.pattern.data()), filter.pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | filter.options, &error, &offset, nullptr));
      if (!code) {
        codes.clear();
        return;
      }
      // Without the JIT, matching falls back to the interpreter.
      if (jit != 0) pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
      codes.push_back(std::move(code));
    }
  }

  std::vector<Code> codes;
};

const Compiled& compiled() {
  static const Compiled instance;
  return instance;
}

// Control characters out, invalid bytes as U+FFFD (the patterns read valid UTF-8 only), at most `limit`
// characters.
std::string clean(std::string_view input, std::size_t limit) {
  std::string out;
  out.reserve(std::min(input.size(), limit * 4));
  std::size_t position = 0;
  std::size_t count = 0;
  while (position < input.size() && count < limit) {
    const std::size_t start = position;
    auto c = vostel::utf8::next(input, position);
    if (!c) {
      position = start + 1;
      out += "\xEF\xBF\xBD";
      ++count;
      continue;
    }
    if (vostel::utf8::is_control(*c)) continue;
    out.append(input.substr(start, position - start));
    ++count;
  }
  return out;
}

// The first `limit` characters of valid UTF-8.
std::string first_characters(std::string text, std::size_t limit) {
  std::size_t position = 0;
  for (std::size_t count = 0; count < limit && position < text.size(); ++count)
    vostel::utf8::next(text, position);
  text.resize(position);
  return text;
}

// Every match replaced by the marker; empty on a matching failure.
std::optional<std::string> substitute(const pcre2_code* code, pcre2_match_data* data,
                                      const std::string& subject) {
  std::string out(subject.size() * 2 + marker.size() + 1, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int result = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
                                            PCRE2_SUBSTITUTE_LITERAL | PCRE2_NO_UTF_CHECK,
                                        data, nullptr, reinterpret_cast<PCRE2_SPTR>(marker.data()),
                                        marker.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (result >= 0) {
      out.resize(length);
      return out;
    }
    if (result != PCRE2_ERROR_NOMEMORY) return std::nullopt;
    out.assign(length, '\0');
  }
  return std::nullopt;
}

}  // namespace

std::string text(std::string_view input) {
  std::string current = clean(input, max_input_characters);
  const auto& codes = compiled().codes;
  // A text that cannot be filtered leaves as the marker alone: a report must never carry it unfiltered.
  if (codes.empty()) return std::string(marker);
  MatchData data(pcre2_match_data_create(1, nullptr));
  if (!data) return std::string(marker);
  for (const auto& code : codes) {
    auto replaced = substitute(code.get(), data.get(), current);
    if (!replaced) return std::string(marker);
    current = std::move(*replaced);
  }
  return first_characters(std::move(current), max_text_characters);
}

}  // namespace vostel_network::diagnostics
