#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/result.hpp"

namespace vostel::json {

using Json = nlohmann::json;                 // objects keep their keys sorted
using OrderedJson = nlohmann::ordered_json;  // objects keep the order their keys were added in

// Arrays and objects nested deeper than this are refused by every reader here, so that nothing built from
// outside input (copied, written, compared: all recursive) goes deeper. Our own documents need fewer than 8.
inline constexpr std::size_t max_depth = 64;

// Parses one whole JSON text. Refuses syntax errors, trailing content, a NUL byte anywhere, a byte-order
// mark, nesting deeper than max_depth and repeated keys. Integer tokens stay integers; a token with a
// fraction or an exponent ("1.0", "1e2") is a float and never an integer, and an integer too large for
// 64 bits is a float as well.
Result<Json> parse_strict(std::string_view text);
// The same with another nesting limit: for a message whose envelope wraps values that are each checked
// against max_depth once they are taken out.
Result<Json> parse_strict(std::string_view text, std::size_t depth_limit);

// One JSON text checked like parse_strict except that a key may repeat, rewritten without the blanks
// between its tokens. Every token stays as written: all digits of a number, escapes, the order and the
// repeats of keys. For values that must travel unchanged.
Result<std::string> compact_text(std::string_view text);

struct Member {
  std::string key;   // decoded
  std::string text;  // the value as compact_text gives it
  bool operator==(const Member&) const = default;
};

// The members of one JSON object text, in the order written, repeated keys included; the text is checked
// like compact_text.
Result<std::vector<Member>> parse_members(std::string_view text);

// Exact readers: an integer token in range, or nothing. Floats are never integers.
std::optional<std::uint64_t> as_u64(const Json& value);
std::optional<std::uint32_t> as_u32(const Json& value);
std::optional<std::uint16_t> as_u16(const Json& value);
std::optional<std::int64_t> as_i64(const Json& value);
std::optional<std::int32_t> as_i32(const Json& value);
std::optional<bool> as_bool(const Json& value);
const std::string* as_text(const Json& value);

// A member of an object, or null when it is missing or the value is no object: how bodies and answers
// from outside are read, member by member.
const Json& member(const Json& object, std::string_view key);

// Structural equality in which an integer never equals a float (nlohmann's own == says 1 == 1.0).
bool exact_equal(const Json& a, const Json& b);

enum class Extra { refuse, ignore };
enum class ArrayForm { refused, allowed };

// The members of a record with a fixed list of keys, in that order. An object must hold every key once;
// further keys are refused or ignored as asked. The array form holds exactly the values in key order.
std::optional<std::vector<const Json*>> record_fields(const Json& value,
                                                      std::initializer_list<std::string_view> keys,
                                                      Extra extra, ArrayForm array_form);
// The fields point into the value, which must outlive them.
std::optional<std::vector<const Json*>> record_fields(Json&&, std::initializer_list<std::string_view>, Extra,
                                                      ArrayForm) = delete;

// A member placed after every key already present. Objects written key by key in sorted order then skip
// the map's search (the page asks for the state every 300 ms); a key out of order still lands in place.
template <class Key, class Value>
void append(Json::object_t& object, Key&& key, Value&& value) {
  object.emplace_hint(object.end(), std::forward<Key>(key), std::forward<Value>(value));
}

// Compact text without spaces or a final newline; sorted keys for Json, insertion order for OrderedJson.
std::string write_compact(const Json& value);
std::string write_compact(const OrderedJson& value);

}  // namespace vostel::json
