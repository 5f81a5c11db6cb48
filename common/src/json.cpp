/*
 * Reads and writes JSON on top of nlohmann's SAX parser, by two routes that both begin in run().
 * parse_strict() has StrictBuilder build a tree and refuses repeated keys. compact_text() and
 * parse_members() let Checker accept the text first and then scan the original characters, so
 * number spelling and repeated keys survive; the scanners rely on that order. The remaining
 * functions look into a finished tree, answering a wrong type with an empty result, or write it
 * out on one line.
 */
#include "vostel/json.hpp"

#include <algorithm>
#include <limits>

namespace vostel::json {
namespace {

// Builds the tree itself so that a repeated key can stop the parse; nlohmann's own DOM keeps the last.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(std::size_t depth_limit) : depth_limit_(depth_limit) {}

  bool null() override { return place(nullptr); }
  bool boolean(bool value) override { return place(value); }
  bool number_integer(number_integer_t value) override { return place(value); }
  bool number_unsigned(number_unsigned_t value) override { return place(value); }
  bool number_float(number_float_t value, const string_t&) override { return place(value); }
  bool string(string_t& value) override { return place(std::move(value)); }
  bool binary(binary_t&) override { return false; }

  // The limit also keeps the tree's own copy, dump and comparison from recursing without bound.
  bool start_object(std::size_t) override { return stack_.size() < depth_limit_ && open(Json::object()); }
  // With a limit of 2, [[1]] parses and the third bracket of [[[1]]] stops the parse; a limit of 0
  // leaves only scalars.
  bool start_array(std::size_t) override { return stack_.size() < depth_limit_ && open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (stack_.back()->contains(name)) return false;
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  Json take() { return std::move(root_); }

 private:
  // Puts the value where the parser now stands: at the root, at the end of the open array, or
  // under key_ in the open object. The returned address is what open() pushes.
  Json* insert(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // key_ is used up before a nested object can report its own keys, so one string serves all
    // depths. key() has ruled out a duplicate, so emplace really inserts.
    return &parent.emplace(std::move(key_), std::move(value)).first.value();
  }
  bool place(Json value) {
    insert(std::move(value));
    return true;
  }
  bool open(Json container) {
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t depth_limit_;
  Json root_;
  // The open containers, outermost first. A container gets a sibling only after it was popped, so
  // a growing parent array never moves an element that is still pointed to here.
  std::vector<Json*> stack_;
  std::string key_;
};

// Follows the nesting without building anything; a key may repeat.
class Checker : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return false; }
  // Counts first and compares after, so exactly max_depth levels pass, just as in a StrictBuilder
  // given that limit.
  bool start_object(std::size_t) override { return ++depth_ <= max_depth; }
  bool start_array(std::size_t) override { return ++depth_ <= max_depth; }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

bool run(std::string_view text, nlohmann::json_sax<Json>& handler) {
  // nlohmann's lexer takes a NUL byte for the end of the input and skips a byte-order mark; neither is
  // part of one JSON text (a NUL inside a string must be escaped).
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) return false;
  try {
    // The final true makes anything but blanks after the first value an error.
    return Json::sax_parse(text.begin(), text.end(), &handler, nlohmann::detail::input_format_t::json, true);
  } catch (const Json::exception&) {
    return false;
  }
}

// The scanners below walk text that run() has accepted, so every string and bracket is closed; the bounds
// checks only keep them safe.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  return i;
}

// Just past the string token that opens at `quote`.
std::size_t string_end(std::string_view text, std::size_t quote) {
  // A backslash takes the next character with it: in "a\"b" the index goes 1, 2, 4, 5 and the
  // result is 6, past the real closing quote.
  std::size_t i = quote + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return std::min(i + 1, text.size());
}

// Where the member value that starts at `i` ends: at the comma or the closing bracket of its object.
std::size_t value_end(std::string_view text, std::size_t i) {
  // One count serves both bracket kinds, since run() has seen that they match. In [1,2],"b":3} the
  // comma at 2 lies at depth 1 and is passed over; the one at 5 ends the value.
  std::size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return i;
}

// Copies everything outside blanks as it stands: {"a" : 1.50} becomes {"a":1.50}, where a parse
// and dump would write 1.5. In valid JSON a bracket, comma or colon stands between any two values,
// so dropping blanks never joins them.
std::string without_blanks(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      const std::size_t end = string_end(text, i);
      compact.append(text.substr(i, end - i));
      i = end;
    } else {
      if (!is_blank(text[i])) compact.push_back(text[i]);
      ++i;
    }
  }
  return compact;
}

template <class T>
std::optional<T> as_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // Compared at 64 bits before narrowing: 70000 as a uint16_t is refused instead of wrapping to
    // 4464.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  // Parsed numbers get here only when written with a minus sign; a Json made from a signed C++
  // integer gets here whatever its sign.
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
    } else {
      // The sign is tested first, because the cast would turn -1 into the largest uint64_t.
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(v);
  }
  // Floats end here too, so 1.0 and 1e3 are refused although they are whole, as is an integer too
  // large for 64 bits, which the parser stores as a float.
  return std::nullopt;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  return parse_strict(text, max_depth);
}

Result<Json> parse_strict(std::string_view text, std::size_t depth_limit) {
  StrictBuilder builder(depth_limit);
  if (!run(text, builder)) return fail("Ongeldige JSON");
  return builder.take();
}

// Checks and shortens without a tree, so repeated keys stay in the result.
Result<std::string> compact_text(std::string_view text) {
  Checker checker;
  if (!run(text, checker)) return fail("Ongeldige JSON");
  return without_blanks(text);
}

// Returns the members of the outermost object in text order, a repeated name once for each time it
// occurs. Names are decoded, values stay compact JSON text. For {} the loop never starts and the
// list is empty.
Result<std::vector<Member>> parse_members(std::string_view text) {
  Checker checker;
  if (!run(text, checker)) return fail("Ongeldige JSON");
  std::size_t i = skip_blanks(text, 0);
  if (i == text.size() || text[i] != '{') return fail("Ongeldige JSON");
  std::vector<Member> members;
  i = skip_blanks(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t key_end = string_end(text, i);
    // Parsing the token on its own resolves its escapes.
    auto key = parse_strict(text.substr(i, key_end - i));
    if (!key || !key->is_string()) return fail("Ongeldige JSON");
    const std::size_t start = skip_blanks(text, skip_blanks(text, key_end) + 1);  // past the colon
    const std::size_t end = value_end(text, start);
    // The slice can end in blanks before the comma or bracket; without_blanks() drops those as
    // well.
    members.push_back({key->get<std::string>(), without_blanks(text.substr(start, end - start))});
    i = skip_blanks(text, end);
    if (i < text.size() && text[i] == ',') i = skip_blanks(text, i + 1);
  }
  return members;
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  return as_integer<std::uint64_t>(value);
}
std::optional<std::uint32_t> as_u32(const Json& value) {
  return as_integer<std::uint32_t>(value);
}
std::optional<std::uint16_t> as_u16(const Json& value) {
  return as_integer<std::uint16_t>(value);
}
std::optional<std::int64_t> as_i64(const Json& value) {
  return as_integer<std::int64_t>(value);
}
std::optional<std::int32_t> as_i32(const Json& value) {
  return as_integer<std::int32_t>(value);
}

std::optional<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

// The pointer leads into `value` and lasts only as long as that string stays in place.
const std::string* as_text(const Json& value) {
  return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

// A missing key or a non-object gives a shared null, so lookups can be nested without checks in
// between. The caller cannot tell a missing key from an explicit null, and a found member is a
// reference into `object`, which must outlive it.
const Json& member(const Json& object, std::string_view key) {
  static const Json missing;
  if (!object.is_object()) return missing;
  auto found = object.find(key);
  return found == object.end() ? missing : *found;
}

// Unlike nlohmann's ==, which converts between number kinds, this keeps 1 and 1.0 apart at every
// depth. The signed or unsigned storage of an integer makes no difference.
bool exact_equal(const Json& a, const Json& b) {
  const bool a_integer = a.is_number_integer();  // true for signed and unsigned tokens
  const bool b_integer = b.is_number_integer();
  if (a_integer || b_integer) {
    if (!(a_integer && b_integer)) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // Mixed kinds: a negative signed value never equals an unsigned one.
    const Json& signed_value = a.is_number_unsigned() ? b : a;
    const Json& unsigned_value = a.is_number_unsigned() ? a : b;
    auto s = signed_value.get<std::int64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_value.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!exact_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of `a` in `b` proves that the key sets are the same.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !exact_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Gives the fields in the order of `keys`, as pointers into `value`. In the array form the
// position stands for the key, so the length must match exactly whatever `extra` says.
std::optional<std::vector<const Json*>> record_fields(const Json& value,
                                                      std::initializer_list<std::string_view> keys,
                                                      Extra extra, ArrayForm array_form) {
  std::vector<const Json*> fields;
  fields.reserve(keys.size());
  if (value.is_array()) {
    if (array_form == ArrayForm::refused || value.size() != keys.size()) return std::nullopt;
    for (const Json& member : value) fields.push_back(&member);
    return fields;
  }
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto found = value.find(key);
    if (found == value.end()) return std::nullopt;
    fields.push_back(&*found);
  }
  // All keys were found by now, so with distinct keys a different size means there are others.
  if (extra == Extra::refuse && value.size() != keys.size()) return std::nullopt;
  return fields;
}

std::string write_compact(const Json& value) {
  // Invalid UTF-8 in a string becomes the replacement character; the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace vostel::json
