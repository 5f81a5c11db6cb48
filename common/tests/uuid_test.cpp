/*
 * Checks generated UUIDs against their textual form, and parsing by a round trip through bytes and
 * back to text.
 */
#include "vostel/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vostel::uuid {
namespace {

TEST(Uuid, NewIsLowerCaseHyphenatedVersion4) {
  // The fixed 4 is the version digit, and [89ab] holds the variant, whose top two bits are 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_v4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  // A repeated id would collapse in the set and leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParsesEveryAcceptedForm) {
  const std::string canonical = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  for (std::string_view text : {
           "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0",
           "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0",
           "0f1e2d3c4b5a49688776a5b4c3d2e1f0",
           "{0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0}",
           "urn:uuid:0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0",
           "URN:UUID:0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0",
       }) {
    auto bytes = parse(text);
    ASSERT_TRUE(bytes) << text;
    // Upper case, missing hyphens, braces and the urn prefix all vanish: format writes one form,
    // whatever was parsed.
    EXPECT_EQ(format(*bytes), canonical) << text;
  }
}

// Each text is close to an accepted form, so a parser that skips stray characters or ignores the
// length would let one through.
TEST(Uuid, RefusesMalformedText) {
  for (std::string_view text : {
           "",
           "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f",    // one digit short
           "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f00",  // one digit long
           "0f1e2d3c4-b5a-4968-8776-a5b4c3d2e1f0",   // hyphen misplaced
           "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1fg",   // not hex
           "{0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0",  // unclosed brace
           " 0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0",  // blank
           "0f1e2d3c+4b5a+4968+8776+a5b4c3d2e1f0",
       }) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

}  // namespace
}  // namespace vostel::uuid
