#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vostel/json.hpp"
#include "vostel/result.hpp"

// OSC 1.0 as the X32/M32 speaks it, narrowed to what the USB recorder needs: requests with at most one
// argument, replies with at most sixteen, and the tags i, f and s.
namespace vostel_recorder_core::usb_osc {

using vostel::Result;

// One OSC argument: every mixer parameter is read into and written from one.
struct Arg {
  std::variant<std::int32_t, float, std::string> value;

  static Arg Int(std::int32_t v) { return Arg{v}; }
  static Arg Float(float v) { return Arg{v}; }
  static Arg Text(std::string v) { return Arg{std::move(v)}; }

  // The payload of an Int ("int" itself is a keyword); "X32: geheel getal verwacht" otherwise.
  Result<std::int32_t> int_() const;
  // The payload of a Text; "X32: tekst verwacht" otherwise.
  Result<std::string> text() const;

  // Floats within 0.00051 of each other (computed in 32-bit float), else the same variant and payload.
  static bool matches(const Arg& a, const Arg& b);

  // "Int(1)", "Float(0.75)", "Text(\"a\")": the form messages show.
  std::string text_form() const;

  // The stored form: {"Int": n}, {"Float": x} (shortest 32-bit form; null when not finite) or {"Text": s}.
  vostel::json::Json to_json() const;
  static Result<Arg> from_json(const vostel::json::Json& stored);

  friend bool operator==(const Arg&, const Arg&) = default;
};

// One decoded reply.
struct Message {
  std::string address;
  std::vector<Arg> args;
};

// Appends one OSC string: the bytes, a NUL, zero padding to a multiple of 4.
void string(std::string& buffer, std::string_view text);

// One request datagram. Callers pass fixed addresses; nothing is checked.
std::string encode(std::string_view address, const std::optional<Arg>& arg = std::nullopt);

// `decode::text` reads one OSC string; the function of the same name decodes a whole reply. Lookup in a
// qualified name finds the struct, a call finds the function.
struct decode {
  // Reads the OSC string at `position` (a multiple of 4) and moves past its padding.
  static Result<std::string> text(std::string_view datagram, std::size_t& position);
};
Result<Message> decode(std::string_view datagram);

}  // namespace vostel_recorder_core::usb_osc
