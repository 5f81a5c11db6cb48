/*
 * Turns questions between apps into JSON and back, and decides which app may be asked what. Both
 * directions read one table, which gives a kind its name and, where it carries content, the member
 * that holds it. A question without content is a plain string; one with content is an object
 * inside an object. Reading checks only the shape, so a caller must still ask query_allowed about
 * the app and the content.
 */
#include <array>
#include <exception>

#include "vostel_network/companion.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_network::companion {
namespace {

namespace json = vostel::json;

constexpr std::size_t support_input_limit = 4096;
constexpr std::array<std::string_view, 5> support_operations = {"answer", "remote", "pending", "diagnose",
                                                                "remote_status"};

struct Name {
  Query::Kind kind;
  std::string_view name;
  std::string_view content;  // the member that carries the content; empty for a unit question
};
constexpr std::array<Name, 5> names = {{
    {Query::Kind::recorder_mac_status, "recorder_mac_status", {}},
    {Query::Kind::recorder_mac_find, "recorder_mac_find", {}},
    {Query::Kind::diagnostics, "diagnostics", {}},
    {Query::Kind::diagnostic_upload, "diagnostic_upload", "diagnosis"},
    {Query::Kind::support, "support", "input"},
}};

const Name& name_of(Query::Kind kind) {
  for (const Name& name : names) {
    if (name.kind == kind) return name;
  }
  // A kind without a row in the table would be written under the first row's name, so a new kind
  // needs its row.
  return names[0];
}

// Only a diagnosis that reads as a report of ours is passed on.
bool diagnosis_valid(const Json& diagnosis) {
  return diagnostics::validate(diagnosis).has_value();
}

bool support_input_allowed(const Json& input) {
  std::string text;
  try {
    text = json::write_compact(input);
  } catch (const std::exception&) {
    return false;  // text that is not UTF-8 cannot be sent anyway
  }
  // Counts the bytes of the compact JSON, braces and quotes included; exactly 4096 still passes.
  if (text.size() > support_input_limit) return false;
  const std::string* op = json::as_text(json::member(input, "op"));
  if (op == nullptr) return false;
  for (std::string_view allowed : support_operations) {
    if (*op == allowed) return true;
  }
  return false;
}

}  // namespace

std::optional<Query> Query::from_json(const Json& value) {
  if (const std::string* text = json::as_text(value)) {
    for (const Name& name : names) {
      // The bare string "support" matches nothing here, because that question needs its content.
      if (name.content.empty() && *text == name.name) return Query(name.kind, nullptr);
    }
    return std::nullopt;
  }
  // With exactly one member, begin() is valid and there is no second key to overlook.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto only = value.begin();
  const std::string& key = only.key();
  const Json& inner = only.value();
  for (const Name& name : names) {
    if (name.content.empty() || key != name.name) continue;
    // Further members inside are left for the caller's exact comparison to refuse.
    if (!inner.is_object() || !inner.contains(name.content)) return std::nullopt;
    return Query(name.kind, inner.at(std::string(name.content)));
  }
  return std::nullopt;
}

Json Query::to_json() const {
  const Name& name = name_of(kind_);
  if (name.content.empty()) return Json(name.name);
  // Writes only what from_json kept: {"support": {"input": 1, "more": 2}} comes back as
  // {"support": {"input": 1}}, and that difference is what makes the server's exact comparison
  // refuse it.
  return Json{{name.name, Json{{name.content, content_}}}};
}

bool query_allowed(App asked, const Query& query) {
  switch (query.kind()) {
    case Query::Kind::diagnostics:
      return true;
    case Query::Kind::recorder_mac_status:
    case Query::Kind::recorder_mac_find:
      return asked == App::recorder;
    case Query::Kind::diagnostic_upload:
      return asked == App::setlist && diagnosis_valid(query.content());
    case Query::Kind::support:
      return asked == App::setlist && support_input_allowed(query.content());
  }
  // A kind without a case above is refused.
  return false;
}

}  // namespace vostel_network::companion
