/*
 * Checks the table of grants and the two questions asked of it: whether a window showing a given
 * address may use a grouped operation, and which access a named command gets from there. The
 * refused rows change one input of a row that passes: the label, the address or the name. The
 * table itself is pinned by its size, its counts per group and its sort order.
 */
#include "description/grants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using namespace vostel_recorder_app_lib::grants;

constexpr std::string_view page = "vostel://localhost/index.html";

TEST(Grants, TableHoldsTheNinetyTwoOperationsInOrder) {
  const auto grants = table();
  ASSERT_EQ(grants.size(), 92u);
  std::map<std::string_view, int> per_group;
  for (const auto& grant : grants) {
    ++per_group[grant.group];
    EXPECT_EQ(grant.window_pattern, "main");
  }
  // The counts add up to 92, so an operation moved to another group fails here although the size
  // above still holds.
  const std::map<std::string_view, int> expected = {{"app", 8},   {"event", 4},   {"image", 5},
                                                    {"menu", 22}, {"path", 8},    {"resources", 1},
                                                    {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_group, expected);
  // Entries go by group first and by operation within it; a new one has to be put in at that place
  // and counted above.
  EXPECT_TRUE(std::is_sorted(grants.begin(), grants.end(), [](const Grant& a, const Grant& b) {
    return std::pair(a.group, a.operation) < std::pair(b.group, b.operation);
  }));
  EXPECT_EQ(permission(grants.front()), "allow-bundle-type");
}

TEST(Grants, OnlyTogglingMaximiseChangesAWindow) {
  struct Case {
    std::string_view group, operation, window, uri;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"window", "title", "main", page, true},
      {"window", "internal_toggle_maximize", "main", page, true},
      {"window", "show", "main", page, false},
      {"window", "hide", "main", page, false},
      {"window", "close", "main", page, false},
      {"window", "set_size", "main", page, false},
      {"window", "set_position", "main", page, false},
      {"window", "set_title", "main", page, false},
      {"window", "title", "other", page, false},
      {"window", "title", "main", "https://example.org/", false},
      {"window", "title", "main", "vostel://elsewhere/index.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(granted(c.window, c.uri, c.group, c.operation), c.granted) << c.operation << " " << c.window;
  }
}

TEST(Grants, OnlyThePageOfMainReachesTheCommandHandler) {
  struct Case {
    std::string_view window, uri, command;
    Access access;
  };
  // The localhost.evil row shows that the host is compared whole and not as a prefix.
  // plugin:window|title is refused although granted() allows title for the same window and page.
  const std::vector<Case> cases = {
      {"main", page, "api", Access::command},
      {"main", "vostel://localhost", "qa_report", Access::command},
      {"main", "vostel://localhost/", "anything", Access::command},  // the handler answers not-found
      {"other", page, "api", Access::refused},
      {"main2", page, "api", Access::refused},
      {"main", "about:blank", "api", Access::refused},
      {"main", "https://localhost/index.html", "api", Access::refused},
      {"main", "vostel://localhost.evil/index.html", "api", Access::refused},
      {"main", "", "api", Access::refused},
      {"main", page, "plugin:window|show", Access::refused},
      {"main", page, "plugin:window|title", Access::refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.window, c.uri, c.command), c.access) << c.window << " " << c.uri << " " << c.command;
  }
}

TEST(Grants, LabelPatterns) {
  // Without a star the label has to be equal, case and length included; ma* takes main by its
  // first two letters, and a lone star takes even the empty label.
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "Main"));
  EXPECT_FALSE(label_matches("main", "mainx"));
  EXPECT_TRUE(label_matches("ma*", "main"));
  EXPECT_TRUE(label_matches("*", ""));
}

}  // namespace
