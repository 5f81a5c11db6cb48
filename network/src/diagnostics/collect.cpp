// A report built here from what the suite's apps say about themselves.
#include <algorithm>
#include <string>
#include <vector>

#include "vostel_network/companion.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_network::diagnostics {
namespace {

using vostel::json::member;

// report passes this row through app as well, which fills the absent members with null or empty
// values.
Json unreachable_row(std::string_view name) {
  return Json{{"app", name}, {"available", false}, {"logs", Json::array({unreachable_line})}};
}

}  // namespace

// Rows follow the order of siblings. The sibling whose name matches own gets own's data without
// being asked; the others are asked one after another, and a failure becomes an unreachable row
// instead of ending the collection.
Result<Json> collect(const Json& own, std::string_view member_name, const std::optional<Json>& band,
                     const Ask& ask) {
  const auto* own_name = vostel::json::as_text(member(own, "app"));
  std::vector<Json> rows;
  for (const auto& sibling : siblings) {
    if (own_name != nullptr && *own_name == sibling.name) {
      rows.push_back(own);
      continue;
    }
    // Why a sibling did not answer stays out of the report.
    Result<Json> answer = ask ? ask(sibling.companion_id) : vostel::fail(std::string());
    rows.push_back(answer ? std::move(*answer) : unreachable_row(sibling.name));
  }
  // The band is passed on only when the korvane row has this role; otherwise the report has no
  // band member.
  const bool manages_band = std::ranges::any_of(rows, [](const Json& row) {
    return member(row, "app") == "korvane" && member(member(row, "oxli"), "role") == "beheer";
  });
  return report(member_name, rows, manages_band ? band : std::nullopt);
}

Result<Json> collect(const Json& own, std::string_view member_name, const std::optional<Json>& band) {
  return collect(own, member_name, band, [](std::string_view companion_id) -> Result<Json> {
    const auto app = companion::app_from_identifier(companion_id);
    // An identifier that maps to no app ends up as an unreachable row, just like a failed query.
    if (!app) return vostel::fail(std::string());
    return companion::query(*app, companion::Query::diagnostics());
  });
}

}  // namespace vostel_network::diagnostics
