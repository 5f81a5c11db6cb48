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
      // IPv6-like addresses (and times with seconds), also compressed with "::" at the start, inside or at
      // the end, and with an IPv4 tail
      // (the IPv4 filter above takes a real address's tail first: the two overlap on purpose)
      {R"(\b(?:[0-9a-f]{1,4}:){2,}[0-9a-f:]+\b(?:(?:\.[0-9]{1,3}){3}\b)?)"
       R"(|\b[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*\b(?:(?:\.[0-9]{1,3}){3}\b)?)?)"
       R"(|(?<![\p{L}0-9_:])::[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*\b(?:(?:\.[0-9]{1,3}){3}\b)?)",
       caseless},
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

// The text is matched in several readings because a control character is ambiguous: a line break between
// "401" and "token=" separates two words, a tab inside "wacht\two\x7Ford" joins one. Each reading's matches
// are mapped back to the input and the union is redacted, so either reading finding a secret is enough.
//
// The subject: invalid bytes as U+FFFD (the patterns read valid UTF-8 only) and every run of control
// characters as one placeholder byte telling which kinds the run held. Matching reads past the length cut,
// so that a secret the cut slices is still found whole.
constexpr char other_run = '\x01';  // NUL, tab, ESC, DEL and the like
constexpr char break_run = '\x02';  // line and page breaks: \n, \r, VT, FF, NEL

bool is_run(char c) {
  return c == other_run || c == break_run || c == (other_run | break_run);
}

struct Subject {
  std::string text;
  std::size_t cut = 0;  // the end of the first `max_input_characters` characters
  char kinds = 0;       // every run kind the text holds
};

constexpr std::size_t read_past_cut = max_input_characters;

Subject subject_of(std::string_view input) {
  Subject subject;
  const std::size_t limit = max_input_characters + read_past_cut;
  subject.text.reserve(std::min(input.size(), limit * 4));
  std::size_t position = 0;
  std::size_t count = 0;
  while (position < input.size() && count < limit) {
    const std::size_t start = position;
    auto c = vostel::utf8::next(input, position);
    if (c && vostel::utf8::is_control(*c)) {
      const bool line_break = (*c >= 0x0a && *c <= 0x0d) || *c == 0x85;
      const char kind = line_break ? break_run : other_run;
      if (!subject.text.empty() && is_run(subject.text.back())) {
        subject.text.back() = static_cast<char>(subject.text.back() | kind);
      } else {
        subject.text += kind;
      }
      subject.kinds = static_cast<char>(subject.kinds | kind);
      continue;
    }
    if (c) {
      subject.text.append(input.substr(start, position - start));
    } else {
      position = start + 1;
      subject.text += "\xEF\xBF\xBD";
    }
    if (++count == max_input_characters) subject.cut = subject.text.size();
  }
  if (count < max_input_characters) subject.cut = subject.text.size();
  return subject;
}

// A byte range of the subject.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// One reading of the subject, and for every byte of it the subject range it stands for.
struct Reading {
  std::string text;
  std::vector<Span> origin;
};

// Runs of the kinds in `as_space` read as one space; the others are left out.
Reading reading_of(const Subject& subject, char as_space) {
  Reading reading;
  reading.text.reserve(subject.text.size());
  reading.origin.reserve(subject.text.size());
  for (std::size_t i = 0; i < subject.text.size(); ++i) {
    const char c = subject.text[i];
    if (is_run(c)) {
      if ((c & as_space) == 0) continue;
      reading.text += ' ';
    } else {
      reading.text += c;
    }
    reading.origin.push_back({i, i + 1});
  }
  return reading;
}

// Applies every pattern in order, each match replaced by the marker as the later patterns see it, and adds
// the subject range of every marker left at the end; false on a matching failure.
bool redact(Reading reading, const std::vector<Code>& codes, pcre2_match_data* data,
            std::vector<Span>& spans) {
  std::vector<Span> marks;  // subject ranges of the markers in the current text
  std::vector<char> marked(reading.text.size(), 0);
  for (const auto& code : codes) {
    std::vector<Span> found;  // byte ranges of the current text
    std::size_t start = 0;
    while (start < reading.text.size()) {
      const int result = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(reading.text.data()),
                                     reading.text.size(), start, PCRE2_NO_UTF_CHECK, data, nullptr);
      if (result == PCRE2_ERROR_NOMATCH) break;
      if (result < 0) return false;
      const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
      if (vector[1] <= vector[0]) return false;  // no pattern matches an empty text
      found.push_back({vector[0], vector[1]});
      start = vector[1];
    }
    if (found.empty()) continue;
    Reading next;
    std::vector<char> next_marked;
    next.text.reserve(reading.text.size() + found.size() * marker.size());
    next.origin.reserve(next.text.capacity());
    next_marked.reserve(next.text.capacity());
    // Copies the bytes [from, to) of the current text as they are.
    auto keep = [&](std::size_t from, std::size_t to) {
      next.text.append(reading.text, from, to - from);
      next.origin.insert(next.origin.end(), reading.origin.begin() + static_cast<std::ptrdiff_t>(from),
                         reading.origin.begin() + static_cast<std::ptrdiff_t>(to));
      next_marked.insert(next_marked.end(), marked.begin() + static_cast<std::ptrdiff_t>(from),
                         marked.begin() + static_cast<std::ptrdiff_t>(to));
    };
    std::size_t position = 0;
    for (const Span& match : found) {
      keep(position, match.begin);
      const Span covered{reading.origin[match.begin].begin, reading.origin[match.end - 1].end};
      next.text += marker;
      next.origin.insert(next.origin.end(), marker.size(), covered);
      next_marked.insert(next_marked.end(), marker.size(), 1);
      position = match.end;
    }
    keep(position, reading.text.size());
    reading = std::move(next);
    marked = std::move(next_marked);
  }
  for (std::size_t i = 0; i < reading.text.size(); ++i) {
    if (marked[i] == 0) continue;
    const Span& span = reading.origin[i];
    if (spans.empty() || spans.back().begin != span.begin || spans.back().end != span.end)
      spans.push_back(span);
  }
  return true;
}

// The first `limit` characters of valid UTF-8.
std::string first_characters(std::string text, std::size_t limit) {
  std::size_t position = 0;
  for (std::size_t count = 0; count < limit && position < text.size(); ++count)
    vostel::utf8::next(text, position);
  text.resize(position);
  return text;
}

}  // namespace

std::string text(std::string_view input) {
  const auto& codes = compiled().codes;
  // A text that cannot be filtered leaves as the marker alone: a report must never carry it unfiltered.
  if (codes.empty()) return std::string(marker);
  MatchData data(pcre2_match_data_create(1, nullptr));
  if (!data) return std::string(marker);
  const Subject subject = subject_of(input);

  // Control characters left out; all of them as spaces; and, when both kinds occur, one kind as spaces.
  std::vector<char> readings = {0};
  for (const char as_space : {char(other_run | break_run), break_run, other_run}) {
    const char effective = static_cast<char>(as_space & subject.kinds);
    if (std::ranges::find(readings, effective) == readings.end()) readings.push_back(effective);
  }
  std::vector<Span> spans;
  for (const char as_space : readings) {
    if (!redact(reading_of(subject, as_space), codes, data.get(), spans)) return std::string(marker);
  }
  std::ranges::sort(spans, {}, &Span::begin);

  // Overlapping ranges become one marker; control characters outside them are left out.
  std::string out;
  std::size_t position = 0;
  std::size_t next = 0;
  while (position < subject.cut) {
    while (next < spans.size() && spans[next].end <= position) ++next;
    if (next < spans.size() && spans[next].begin <= position) {
      std::size_t end = spans[next].end;
      while (next + 1 < spans.size() && spans[next + 1].begin < end) end = std::max(end, spans[++next].end);
      out += marker;
      position = end;
      ++next;
      continue;
    }
    if (!is_run(subject.text[position])) out += subject.text[position];
    ++position;
  }
  return first_characters(std::move(out), max_text_characters);
}

}  // namespace vostel_network::diagnostics
