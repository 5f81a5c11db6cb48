/*
 * Checks how a companion app's data folder, names, endpoint file and background flag are worked
 * out. The endpoint tests point the app's folder variable at a temporary folder, write
 * companion.json there and read it back through endpoint(), so the path from variable to parsed
 * member is covered in one go. The environment is consulted at call time, which lets a test change
 * a variable between two calls and expect a different answer. Error texts are compared literally,
 * so rewording one in the library means changing it here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "../src/companion/arguments.hpp"
#include "vostel_network/companion.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_network::companion {
namespace {

using vostel::testing::Environment;
using vostel::testing::TempDir;
using vostel::testing::write_file;

// Gives a JSON array of equal numbers: key_text(3) is "[7,7,7]". Count and value are left
// unchecked so that keys of a wrong length or with a number too big for a byte can be made.
std::string key_text(std::size_t count, int value = 7) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + std::to_string(value);
  return text + "]";
}

// Only adds the braces, so a case can repeat, drop or reorder members, which a JSON object type
// would not let through.
std::string endpoint_text(std::string_view members) {
  return "{" + std::string(members) + "}";
}

TEST(AppDir, TheVariableWinsUnchangedAndHomeGivesTheDefault) {
  // nullopt unsets a variable. With HOME gone, the variable alone has to decide the folder.
  Environment environment{{"VOSTEL_RECORDER_DATA", "/somewhere/else"}, {"HOME", std::nullopt}};
  EXPECT_EQ(app_dir(App::recorder), std::filesystem::path("/somewhere/else"));
  // Empty is not the same as unset: it gives an empty path and no error. Only when the variable
  // and HOME are both missing does the lookup fail.
  environment.set("VOSTEL_RECORDER_DATA", "");
  EXPECT_EQ(app_dir(App::recorder), std::filesystem::path(""));
  environment.set("VOSTEL_RECORDER_DATA", std::nullopt);
  auto missing = app_dir(App::recorder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Lokale appopslag niet beschikbaar");
  // endpoint() passes the folder's error on unchanged instead of reporting a missing file.
  auto unread = endpoint(App::recorder);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), "Lokale appopslag niet beschikbaar");

  environment.set("HOME", "/home/band");
  // This is the setlist app's own variable; a value inherited from the shell would replace the
  // default expected below.
  environment.set("VOSTEL_SHOW_DATA", std::nullopt);
  EXPECT_EQ(app_dir(App::recorder),
            std::filesystem::path("/home/band/Library/Application Support/nl.vostel.recorder"));
  EXPECT_EQ(app_dir(App::setlist),
            std::filesystem::path("/home/band/Library/Application Support/nl.vostel.setlist"));
  // default_app_dir ignores the variable, even while app_dir would follow it.
  environment.set("VOSTEL_RECORDER_DATA", "/somewhere/else");
  EXPECT_EQ(default_app_dir(App::recorder),
            std::filesystem::path("/home/band/Library/Application Support/nl.vostel.recorder"));
}

TEST(AppNames, IdentifiersNamesAndVariables) {
  struct Case {
    App app;
    const char* id;
    const char* name;
    const char* variable;
  };
  // Neither the shown name nor the variable can be derived from the identifier: setlist goes with
  // Dovedovo and VOSTEL_SHOW_DATA.
  const Case cases[] = {{App::setlist, "setlist", "Dovedovo", "VOSTEL_SHOW_DATA"},
                        {App::korvane, "korvane", "Korvane", "KORVANE_NATIVE_DATA"},
                        {App::recorder, "recorder", "Divodovo", "VOSTEL_RECORDER_DATA"}};
  for (const auto& c : cases) {
    EXPECT_EQ(identifier(c.app), c.id);
    EXPECT_EQ(display_name(c.app), c.name);
    EXPECT_EQ(data_variable(c.app), c.variable);
    EXPECT_EQ(app_from_identifier(c.id), c.app);
  }
  // The lookup is case-sensitive and takes identifiers only, not display names.
  EXPECT_FALSE(app_from_identifier("Setlist"));
  EXPECT_FALSE(app_from_identifier("dovedovo"));
}

TEST(EndpointFile, IsWrittenCompactInItsOrderAndReadBack) {
  Endpoint written{App::recorder, 50123, {}};
  // The bytes run 0, 8, 16 up to 31 * 8 = 248, so each fits and differs from the others; a shifted
  // or swapped byte would show.
  for (std::size_t i = 0; i < written.key.size(); ++i) written.key[i] = static_cast<std::uint8_t>(i * 8);
  const std::string text = written.to_text();
  // The prefix pins both the member order and the absence of spaces.
  EXPECT_TRUE(text.starts_with(R"({"app":"recorder","port":50123,"key":[0,8,16,)")) << text;
  EXPECT_EQ(text.back(), '}');
  auto read = Endpoint::from_text(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->app, App::recorder);
  EXPECT_EQ(read->port, 50123);
  EXPECT_EQ(read->key, written.key);
}

TEST(EndpointFile, RefusesAnythingButTheThreeMembers) {
  const std::string key = key_text(32);
  // Each text breaks one rule: an extra member, 31 or 33 key bytes, a byte of 256, a port above
  // 65535, a port written as a fraction, a wrongly cased app, a repeated member, a missing port,
  // and an array in place of the object.
  const std::string cases[] = {
      endpoint_text(R"("app":"recorder","port":1,"key":)" + key + R"(,"pid":9)"),
      endpoint_text(R"("app":"recorder","port":1,"key":)" + key_text(31)),
      endpoint_text(R"("app":"recorder","port":1,"key":)" + key_text(33)),
      endpoint_text(R"("app":"recorder","port":1,"key":)" + key_text(32, 256)),
      endpoint_text(R"("app":"recorder","port":65536,"key":)" + key),
      endpoint_text(R"("app":"recorder","port":1.0,"key":)" + key),
      endpoint_text(R"("app":"Recorder","port":1,"key":)" + key),
      endpoint_text(R"("app":"recorder","app":"recorder","port":1,"key":)" + key),
      endpoint_text(R"("app":"recorder","key":)" + key),
      R"(["recorder",1,)" + key + "]",
  };
  TempDir dir;
  Environment environment{{"VOSTEL_RECORDER_DATA", dir.path().string()}};
  for (const auto& text : cases) {
    EXPECT_FALSE(Endpoint::from_text(text)) << text;
    write_file(dir / "companion.json", text);
    auto read = endpoint(App::recorder);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "Lokale appkoppeling ongeldig") << text;
  }
  // Member order is free when reading and port 0 passes. A file naming another app is accepted
  // here too, so comparing the app stays the caller's duty.
  write_file(dir / "companion.json", endpoint_text(R"("key":)" + key + R"(,"port":0,"app":"setlist")"));
  auto other_order = endpoint(App::recorder);
  ASSERT_TRUE(other_order) << "the callers test which app the file names";
  EXPECT_EQ(other_order->app, App::setlist);
}

TEST(EndpointFile, TheSizeLimitIsTwoThousandFortyEightBytes) {
  TempDir dir;
  Environment environment{{"VOSTEL_RECORDER_DATA", dir.path().string()}};
  const std::string content = Endpoint{App::recorder, 4000, {}}.to_text();
  for (const std::size_t size : {endpoint_size_limit, endpoint_size_limit + 1}) {
    // Trailing spaces are valid JSON whitespace, so the two files differ in size alone: one
    // exactly at the limit is read, one byte more is refused.
    write_file(dir / "companion.json", content + std::string(size - content.size(), ' '));
    auto read = endpoint(App::recorder);
    EXPECT_EQ(read.has_value(), size == endpoint_size_limit) << size;
    if (!read) {
      EXPECT_EQ(read.error(), "Lokale appkoppeling ongeldig");
    }
  }
}

TEST(EndpointFile, AMissingFileNamesTheApp) {
  TempDir dir;
  Environment environment{{"KORVANE_NATIVE_DATA", dir.path().string()}};
  auto read = endpoint(App::korvane);
  ASSERT_FALSE(read);
  // An absent file gets its own message with the display name, unlike a malformed one.
  EXPECT_EQ(read.error(), "Korvane is nog niet actief");
}

TEST(EndpointFile, AnEmptyFolderVariableMeansTheWorkingFolder) {
  TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Environment environment{{"VOSTEL_RECORDER_DATA", ""}};
  write_file(dir / "companion.json", Endpoint{App::recorder, 5, {}}.to_text());
  auto read = endpoint(App::recorder);
  // The working folder belongs to the whole process. It is put back before the assertions, since a
  // failing ASSERT returns at once and would leave later tests in the temporary folder.
  std::filesystem::current_path(before);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->port, 5);
}

TEST(Background, TheVariableMustBeOneAndTheArgumentExact) {
  struct Case {
    const char* variable;
    std::vector<std::string> arguments;
    bool expected;
  };
  // A null variable stands for unset. The argument counts at any position, even first, but must
  // match whole: a suffix or "=1" does not do.
  const Case cases[] = {
      {"1", {"/app"}, true},
      {"1 ", {"/app"}, false},
      {"true", {"/app"}, false},
      {nullptr, {"/app", "--vostel-background"}, true},
      {nullptr, {"--vostel-background"}, true},
      {nullptr, {"/app", "x", "--vostel-background", "y"}, true},
      {nullptr, {"/app", "--vostel-background=1"}, false},
      {nullptr, {"/app", "--vostel-backgroundx"}, false},
      {"0", {"/app"}, false},
      {nullptr, {"/app"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(background_from(c.variable, c.arguments), c.expected)
        << (c.variable ? c.variable : "(unset)") << " " << c.arguments.back();
  }
}

TEST(Background, ReadsThisProcesssOwnArguments) {
  const auto arguments = process_arguments();
  ASSERT_FALSE(arguments.empty());
  // Ties the test to the name of its executable; renaming the binary breaks this line.
  EXPECT_NE(arguments[0].find("vostel_network_tests"), std::string::npos) << arguments[0];
  Environment environment{{"VOSTEL_BACKGROUND", "1"}};
  EXPECT_TRUE(background());
  environment.set("VOSTEL_BACKGROUND", std::nullopt);
  // Holds only while the test program itself is started without --vostel-background.
  EXPECT_FALSE(background());
}

}  // namespace
}  // namespace vostel_network::companion
