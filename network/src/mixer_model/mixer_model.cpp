/*
 * Answers questions about a mixer from the texts it reports: whether its model is known, how to
 * show it to the user, and whether its input routing allows control. Model codes are brought to
 * one spelling and looked up in a fixed table, which the display label and the test for factory
 * network names both use. The routing check stands apart from that: it strips an optional path,
 * splits the rest into tokens and judges the first four. It fails with the Dutch message for the
 * first problem found. The code keeps no changing state.
 */
#include "vostel_network/mixer_model.hpp"

#include <array>
#include <utility>
#include <vector>

#include "vostel/utf8.hpp"

namespace vostel_network::mixer_model {
namespace {

using vostel::fail;

// Each key must be in the form normalize produces, upper case without spaces, or the lookup can
// never match it. Several codes may share a display name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> models{{
    {"X32", "X32"},
    {"X32C", "X32 Compact"},
    {"X32COMPACT", "X32 Compact"},
    {"X32P", "X32 Producer"},
    {"X32PRODUCER", "X32 Producer"},
    {"X32RACK", "X32 Rack"},
    {"X32CORE", "X32 Core"},
    {"M32", "M32"},
    {"M32R", "M32R"},
    {"M32C", "M32C"},
}};

// The pointer refers to the constant table, so it stays valid; null means the model is not known.
// "x32 rack" becomes "X32RACK" and finds "X32 Rack".
const std::string_view* display_name(std::string_view model) {
  const std::string code = normalize(model);
  for (const auto& [known, display] : models)
    if (known == code) return &display;
  return nullptr;
}

bool hex_pair(std::string_view piece) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  };
  return piece.size() == 2 && hex(piece[0]) && hex(piece[1]);
}

// Keeps empty pieces, so "a--b" gives three and an empty text gives one. The pieces are views and
// last only as long as the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    // At the last piece end is npos, and substr cuts the resulting huge length down to what
    // remains.
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t token_start = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    // next moves position past the character, so its start is kept to end the token just before
    // the white space.
    const std::size_t start = position;
    const auto c = vostel::utf8::next(text, position);
    if (!c) {
      position = start + 1;  // a stray byte belongs to the token; the source check refuses it
      continue;
    }
    if (!vostel::utf8::is_white_space(*c)) continue;
    // Nothing is added when white space follows white space, so runs and leading blanks yield no
    // empty tokens.
    if (start > token_start) tokens.push_back(text.substr(token_start, start - token_start));
    token_start = position;
  }
  // A text that does not end in white space still has its last token open here.
  if (text.size() > token_start) tokens.push_back(text.substr(token_start));
  return tokens;
}

// Digits only, an optional plus sign, leading zeros allowed, at most 255.
bool block_number(std::string_view text, int& number) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    // Checking after each digit keeps the value small: it is at most 255 before the next step, so
    // it cannot pass 2559 and no length of input overflows.
    if (number > 255) return false;
  }
  return true;
}

constexpr std::string_view not_confirmed = "Ingangsrouting niet bevestigd; bediening geblokkeerd";
constexpr std::string_view incomplete = "Ingangsrouting onvolledig; bediening geblokkeerd";
constexpr std::string_view front_of_house =
    "FOH-mixer / AES50-ingangen: geen bediening, USB-opdrachten of scèneherstel. Gebruik de X32 Rack op het "
    "podium.";
constexpr std::string_view unknown_source = "Onbekende ingangsrouting; bediening geblokkeerd";
constexpr std::string_view unknown_block = "Onbekend ingangsblok";
constexpr std::string_view invalid_block = "Ongeldig ingangsblok; bediening geblokkeerd";

// Accepts one block of eight inputs such as "AN1-8" or "CARD9-16". The prefix decides which kind
// of source it is, and the range after it is checked the same way for both.
vostel::Result<void> check_block(std::string_view token) {
  std::string_view range;
  // AES50 inputs come from another mixer: this one is the FOH desk.
  if (token.starts_with('B') || (token.starts_with('A') && (token.size() == 1 || token[1] != 'N')))
    return fail(std::string(front_of_house));
  // The test above lets an A through only when N follows, so "AN1-8" arrives here while "A1-8" has
  // been refused as AES50.
  if (token.starts_with("AN"))
    range = token.substr(2);
  else if (token.starts_with("CARD"))
    range = token.substr(4);
  else
    return fail(std::string(unknown_source));

  // Splits at the first dash; in "1-8-9" the second part is "8-9", which is no number and makes
  // the block unknown.
  const auto dash = range.find('-');
  int first = 0;
  int last = 0;
  if (dash == std::string_view::npos || !block_number(range.substr(0, dash), first) ||
      !block_number(range.substr(dash + 1), last))
    return fail(std::string(unknown_block));
  // A block must start at 1, 9, 17 or 25 and span exactly eight: 9-16 passes, 9-17 and 2-9 do not.
  const bool aligned = (first == 1 || first == 9 || first == 17 || first == 25) && last == first + 7;
  if (!aligned) return fail(std::string(invalid_block));
  return {};
}

}  // namespace

// Drops spaces and raises only the letters a to z, whatever the locale; other characters, tabs
// included, stay and so prevent a match.
std::string normalize(std::string_view model) {
  std::string code;
  code.reserve(model.size());
  for (char c : model) {
    if (c == ' ') continue;
    code.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return code;
}

bool supported(std::string_view model) {
  return display_name(model) != nullptr;
}

// An unknown model is returned as it was given, so the user still sees something.
std::string name(std::string_view model) {
  const auto* display = display_name(model);
  return std::string(display ? *display : model);
}

// Recognises a known model followed by three pairs of hexadecimal digits, as in "X32-0A-1B-2C".
bool default_network_name(std::string_view network_name) {
  const auto pieces = split(network_name, '-');
  return pieces.size() == 4 && supported(pieces[0]) && hex_pair(pieces[1]) && hex_pair(pieces[2]) &&
         hex_pair(pieces[3]);
}

vostel::json::Json describe(std::string_view model, std::string_view network_name, std::string_view host,
                            std::string_view firmware) {
  const std::string model_name = name(model);
  std::string label = model_name;
  auto add = [&label](std::string_view part) {
    label += " · ";
    label += part;
  };
  // A name the mixer still has from the factory, or its own model, tells the user nothing.
  if (!network_name.empty() && !default_network_name(network_name) &&
      normalize(network_name) != normalize(model))
    add(network_name);
  if (!host.empty()) add(host);
  if (!firmware.empty()) add("firmware " + std::string(firmware));

  // The label leaves out what adds nothing, but the separate fields carry the values exactly as
  // received.
  return vostel::json::Json{
      {"firmware", std::string(firmware)}, {"host", std::string(host)}, {"label", label},
      {"model", std::string(model)},       {"model_name", model_name},  {"name", std::string(network_name)},
  };
}

vostel::Result<void> require_stage_routing(std::string_view routing) {
  // A text that starts with a slash must name the IN or PLAY routing, followed by a space. Without
  // a slash it is taken as the bare list of blocks.
  if (routing.starts_with('/')) {
    if (routing.starts_with("/config/routing/IN "))
      routing.remove_prefix(std::string_view("/config/routing/IN ").size());
    else if (routing.starts_with("/config/routing/PLAY "))
      routing.remove_prefix(std::string_view("/config/routing/PLAY ").size());
    else
      return fail(std::string(not_confirmed));
  }
  const auto tokens = split_white_space(routing);
  // Four blocks of eight make up the 32 inputs. An empty text has no tokens and ends here as
  // incomplete.
  if (tokens.size() < 4) return fail(std::string(incomplete));
  // Only the first 32 inputs are the band's; what lies beyond them is not ours to judge.
  for (std::size_t i = 0; i < 4; ++i)
    if (auto checked = check_block(tokens[i]); !checked) return checked;
  return {};
}

}  // namespace vostel_network::mixer_model
