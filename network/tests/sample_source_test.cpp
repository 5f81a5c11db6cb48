/*
 * Checks how a leader's choice of sample source is read from JSON, validated, put in order and
 * kept on disk by Store. Store::load starts from the main file or falls back to the previous copy.
 * update returns an error, false for a valid choice that is not newer, or true once the choice is
 * saved. Saving involves two sibling files, .tmp and .previous, and the tests check what is left
 * of them. usb_choice and midi_choice, each with its exact file text, serve as the older and the
 * newer choice.
 */
#include "vostel_network/sample_source.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vostel_testing/special_files.hpp"
#include "vostel_testing/temp_dir.hpp"

// A final rename that the disk refuses cannot be provoked with file modes when tests run as root, so this
// binary routes rename() through a switch: while `refused_rename_target()` names a path, moving a ".tmp"
// file onto it fails with EIO. Every other rename goes straight to the C library.
namespace {
// A static inside a function is built on first use, so the switch also works if something renames
// a file before this file's globals are set up. An empty text means that nothing is refused.
std::string& refused_rename_target() {
  static std::string target;
  return target;
}
}  // namespace

// Having the C library's name and linkage, this definition in the executable is found before the
// library's own, so calls from other code in the process arrive here too.
extern "C" int rename(const char* from, const char* to) noexcept {
  using Rename = int (*)(const char*, const char*);
  // RTLD_NEXT skips this definition and finds the one behind it; calling rename by name would call
  // this function again without end. The lookup is done once.
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const std::string& refused = refused_rename_target();
  // The target is compared as text, so a test must set the path exactly as the store passes it.
  // Requiring a .tmp source still lets another file, such as the previous copy, be moved back onto
  // the same target.
  if (!refused.empty() && refused == to && std::string_view(from).ends_with(".tmp")) {
    errno = EIO;
    return -1;
  }
  return real(from, to);
}

namespace vostel_network::sample_source {
namespace {

namespace fs = std::filesystem;
namespace json = vostel::json;
using vostel::testing::Impostor;
using vostel::testing::InPlace;
using vostel::testing::read_file;
using vostel::testing::TempDir;
using vostel::testing::write_file;

// Given for each broken value rule, both by update and by a load that ends at a well-formed but
// invalid previous copy.
constexpr const char* invalid = "Ongeldige samplekeuze van de leider";
// Expected when the main file cannot be used and there is no previous copy, whatever was wrong
// with it, and when the previous copy itself cannot be read as a file.
constexpr const char* unreadable = "Samplekeuze niet leesbaar";
constexpr const char* too_large = "Samplekeuze te groot";
// Expected when the content is no strict JSON or does not have the shape of the record.
constexpr const char* damaged = "Samplekeuze beschadigd";
// Expected when a step before the final rename fails.
constexpr const char* not_saved = "Samplekeuze niet opgeslagen";
// Expected when the final rename itself fails.
constexpr const char* kept = "Samplekeuze niet opgeslagen; vorige keuze behouden";

constexpr const char* device = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr const char* decision = "0b7e9f10-2c3d-4e5f-9a0b-1c2d3e4f5a6b";
// 2^53 - 1, or 9007199254740991. From 2^53 on a double cannot tell each whole number from the
// next, and validate refuses such values for milliseconds and revision.
constexpr std::uint64_t largest_exact = (std::uint64_t{1} << 53) - 1;

// The name holds a middle dot and an accented letter, so each comparison of the text also checks
// that UTF-8 is written without escapes.
Choice usb_choice() {
  return Choice{1, "band:vostel", Leader{1, device, 1'700'000'000'000, 5, decision}, 10, "usb", "Stick · è"};
}

// The exact bytes expected on disk, in the order of the record's fields. It has to stay in step
// with usb_choice.
constexpr std::string_view usb_text =
    R"({"version":1,"scope":"band:vostel","leader":{"version":1,"leader":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f",)"
    R"("milliseconds":1700000000000,"counter":5,"choice":"0b7e9f10-2c3d-4e5f-9a0b-1c2d3e4f5a6b"},"revision":10,)"
    R"("route":"usb","name":"Stick · è"})";

// One second later with the same counter and revision, so update accepts it after usb_choice
// because of its time alone.
Choice midi_choice() {
  Choice choice = usb_choice();
  choice.leader.milliseconds += 1000;
  choice.route = "midi";
  choice.name = "Keyboard";
  return choice;
}

constexpr std::string_view midi_text =
    R"({"version":1,"scope":"band:vostel","leader":{"version":1,"leader":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f",)"
    R"("milliseconds":1700000001000,"counter":5,"choice":"0b7e9f10-2c3d-4e5f-9a0b-1c2d3e4f5a6b"},"revision":10,)"
    R"("route":"midi","name":"Keyboard"})";

// Applies one change to an otherwise valid choice, so that the outcome of a row can only come from
// that change.
Choice changed(const std::function<void(Choice&)>& change) {
  Choice choice = usb_choice();
  change(choice);
  return choice;
}

// Spaces after the closing brace are legal JSON, so the padded text still holds the same choice
// and only its size can be the reason for a refusal.
std::string padded(std::string_view text, std::size_t size) {
  std::string padded(text);
  padded.resize(size, ' ');
  return padded;
}

// A store in a fresh folder that already holds `usb_choice`.
struct StoredChoice {
  // Must stay declared before path, which is built from it.
  TempDir dir;
  fs::path path = dir / "sample-source.json";
  Store store;

  StoredChoice() {
    auto loaded = Store::load(path);
    EXPECT_TRUE(loaded) << loaded.error();
    store = std::move(*loaded);
    // With nothing stored yet there is nothing to compare with, so the first valid choice is saved
    // and no previous copy appears.
    auto saved = store.update(usb_choice());
    EXPECT_TRUE(saved && *saved);
  }
  // Gives sample-source.previous for "previous". replace_extension changes the path it is called
  // on, hence the copy.
  fs::path sibling(std::string_view extension) const { return fs::path(path).replace_extension(extension); }
};

TEST(SampleSource, WritesTheChoiceCompactInFieldOrderAndKeepsThePreviousContent) {
  TempDir dir;
  // The folder is left out on purpose: load must accept its absence and start without a choice,
  // and the first update must create it.
  const fs::path folder = dir / "not yet there";
  const fs::path path = folder / "sample-source.json";
  auto store = Store::load(path);
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE(store->current());
  EXPECT_EQ(store->path(), path);

  auto first = store->update(usb_choice());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_file(path), usb_text);
  // There was no earlier file to keep, so a first save makes no previous copy.
  EXPECT_FALSE(fs::exists(folder / "sample-source.previous"));
  EXPECT_FALSE(fs::exists(folder / "sample-source.tmp"));
  EXPECT_EQ(store->current(), usb_choice());

  auto second = store->update(midi_choice());
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(*second);
  EXPECT_EQ(read_file(path), midi_text);
  // The previous copy holds the old file byte for byte, and the first choice is now only found
  // there.
  EXPECT_EQ(read_file(folder / "sample-source.previous"), usb_text);
  EXPECT_FALSE(fs::exists(folder / "sample-source.tmp"));

  auto reloaded = Store::load(path);
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->current(), midi_choice());
}

// to_json sorts its keys, in the leader as well, while the file keeps the order of the fields. The
// two texts therefore differ for the same choice.
TEST(SampleSource, ShowsTheChoiceWithSortedKeysInTheState) {
  EXPECT_EQ(json::write_compact(usb_choice().to_json()),
            R"({"leader":{"choice":"0b7e9f10-2c3d-4e5f-9a0b-1c2d3e4f5a6b","counter":5,)"
            R"("leader":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","milliseconds":1700000000000,"version":1},)"
            R"("name":"Stick · è","revision":10,"route":"usb","scope":"band:vostel","version":1})");
}

// Reading checks only the shape: known keys, none missing, and values of the right type and width.
// Whether the values are allowed is left to validate, so version 2 can be read.
TEST(SampleSource, ReadsBothRecordsStrictlyAlsoInTheArrayForm) {
  // The array form has no keys, so the position decides: version, leader, milliseconds, counter,
  // choice.
  const std::string leader_array =
      std::string(R"([1,")") + device + R"(",1700000000000,5,")" + decision + R"("])";
  auto with_leader = [](std::string_view leader) {
    return std::string(R"({"version":1,"scope":"band:vostel","leader":)") + std::string(leader) +
           R"(,"revision":10,"route":"usb","name":"Stick · è"})";
  };
  // Changes the first match only. Both records start with the same version text, and the outer one
  // comes first, so the version rows leave the leader alone. A pattern that does not occur is
  // reported by the expectation.
  auto replaced = [](std::string_view from, std::string_view to) {
    std::string text(usb_text);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  // The limits follow from the width of each field: 4294967295 is 2^32 - 1 and
  // 18446744073709551615 is 2^64 - 1. One more must be refused and not wrap round to 0. A whole
  // number written as 1.0 is refused too.
  const Case cases[] = {
      {"the object form", std::string(usb_text), true},
      {"the array form", R"([1,"band:vostel",)" + leader_array + R"(,10,"usb","Stick · è"])", true},
      {"an array leader inside an object", with_leader(leader_array), true},
      {"the largest counter", replaced(R"("counter":5)", R"("counter":4294967295)"), true},
      {"the largest revision", replaced(R"("revision":10)", R"("revision":18446744073709551615)"), true},
      {"version 2 (a value rule, not a reading rule)",
       replaced(R"({"version":1,"scope")", R"({"version":2,"scope")"), true},
      {"an unknown key", replaced(R"("name":)", R"("extra":1,"name":)"), false},
      {"an unknown key in the leader", replaced(R"("counter":5)", R"("counter":5,"extra":1)"), false},
      {"no counter", replaced(R"("counter":5,)", ""), false},
      {"no name", replaced(R"(,"name":"Stick · è")", ""), false},
      {"a fractional version", replaced(R"({"version":1,)", R"({"version":1.0,)"), false},
      {"a version wider than 8 bits", replaced(R"({"version":1,)", R"({"version":256,)"), false},
      {"a negative version", replaced(R"({"version":1,)", R"({"version":-1,)"), false},
      {"a counter wider than 32 bits", replaced(R"("counter":5)", R"("counter":4294967296)"), false},
      {"a boolean counter", replaced(R"("counter":5)", R"("counter":true)"), false},
      {"milliseconds as text",
       replaced(R"("milliseconds":1700000000000)", R"("milliseconds":"1700000000000")"), false},
      {"a revision wider than 64 bits", replaced(R"("revision":10)", R"("revision":18446744073709551616)"),
       false},
      {"a scope that is a number", replaced(R"("scope":"band:vostel")", R"("scope":7)"), false},
      {"a null name", replaced(R"("name":"Stick · è")", R"("name":null)"), false},
      {"a leader that is text", with_leader(R"("leader")"), false},
      {"a leader array of four values",
       with_leader(std::string(R"([1,")") + device + R"(",1700000000000,5])"), false},
      {"an array of five values", R"([1,"band:vostel",)" + leader_array + R"(,10,"usb"])", false},
      {"a string", R"("usb")", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto value = json::parse_strict(c.text);
    // Each text has to be valid JSON, so that a refusal can only come from Choice::read.
    ASSERT_TRUE(value) << c.text;
    auto choice = Choice::read(*value);
    EXPECT_EQ(choice.has_value(), c.read);
    if (!choice) {
      EXPECT_EQ(choice.error(), damaged);
    }
  }
  // Index 1 is the array row, so a new row must not be put before it. This adds what the loop
  // leaves out: the values end up in the right fields.
  auto array = Choice::read(*json::parse_strict(cases[1].text));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, usb_choice());
}

TEST(SampleSource, ValidatesEveryRuleOfTheRecords) {
  struct Case {
    const char* what;
    std::function<void(Choice&)> change;
    bool valid;
  };
  // The limits are tried on both sides: 100 and 101 for the scope, 40 and 41 for the name. The
  // bytes c2 85 are U+0085 in UTF-8, a control character, while a lone c3 starts a character that
  // never ends. The NUL row gives the length 6, as the literal would otherwise stop after Stick.
  const Case cases[] = {
      {"the example", [](Choice&) {}, true},
      {"scope of 100 characters", [](Choice& c) { c.scope = std::string(100, 'a'); }, true},
      {"scope with - : _ and digits", [](Choice& c) { c.scope = "Band-1:set_2"; }, true},
      {"routes device and midi", [](Choice& c) { c.route = "device"; }, true},
      {"route midi", [](Choice& c) { c.route = "midi"; }, true},
      {"name of 40 accented letters (80 bytes)",
       [](Choice& c) {
         c.name.clear();
         // Each é takes two bytes, so a limit counted in bytes would refuse these 80 although they
         // are only 40 characters.
         for (int i = 0; i < 40; ++i) c.name += "é";
       },
       true},
      {"name of one character", [](Choice& c) { c.name = "x"; }, true},
      {"largest milliseconds and revision",
       [](Choice& c) {
         c.leader.milliseconds = largest_exact;
         c.revision = largest_exact;
       },
       true},
      {"counter 0", [](Choice& c) { c.leader.counter = 0; }, true},
      {"upper-case UUIDs", [](Choice& c) { c.leader.leader = "6F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F"; }, true},
      {"UUID without hyphens", [](Choice& c) { c.leader.choice = "0b7e9f102c3d4e5f9a0b1c2d3e4f5a6b"; }, true},
      {"UUID in braces", [](Choice& c) { c.leader.choice = "{0b7e9f10-2c3d-4e5f-9a0b-1c2d3e4f5a6b}"; }, true},
      {"UUID as URN", [](Choice& c) { c.leader.leader = "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f"; },
       true},

      {"version 2", [](Choice& c) { c.version = 2; }, false},
      {"version 0", [](Choice& c) { c.version = 0; }, false},
      {"leader version 2", [](Choice& c) { c.leader.version = 2; }, false},
      {"empty scope", [](Choice& c) { c.scope.clear(); }, false},
      {"scope of 101 characters", [](Choice& c) { c.scope = std::string(101, 'a'); }, false},
      {"scope with a space", [](Choice& c) { c.scope = "band vostel"; }, false},
      {"scope with a slash", [](Choice& c) { c.scope = "band/vostel"; }, false},
      {"scope with a non-ASCII letter", [](Choice& c) { c.scope = "bänd"; }, false},
      {"leader that is no UUID", [](Choice& c) { c.leader.leader = "leader-1"; }, false},
      {"decision UUID one digit short",
       [](Choice& c) { c.leader.choice = "0b7e9f10-2c3d-4e5f-9a0b-1c2d3e4f5a6"; }, false},
      {"empty decision", [](Choice& c) { c.leader.choice.clear(); }, false},
      {"milliseconds 0", [](Choice& c) { c.leader.milliseconds = 0; }, false},
      {"milliseconds 2^53", [](Choice& c) { c.leader.milliseconds = largest_exact + 1; }, false},
      {"revision 0", [](Choice& c) { c.revision = 0; }, false},
      {"revision 2^53", [](Choice& c) { c.revision = largest_exact + 1; }, false},
      {"route USB in capitals", [](Choice& c) { c.route = "USB"; }, false},
      {"route with a trailing space", [](Choice& c) { c.route = "usb "; }, false},
      {"empty route", [](Choice& c) { c.route.clear(); }, false},
      {"empty name", [](Choice& c) { c.name.clear(); }, false},
      {"name of 41 characters", [](Choice& c) { c.name = std::string(41, 'n'); }, false},
      {"name with a tab", [](Choice& c) { c.name = "Stick\tA"; }, false},
      {"name with DEL", [](Choice& c) { c.name = "Stick\x7f"; }, false},
      {"name with U+0085", [](Choice& c) { c.name = "Stick\xc2\x85"; }, false},
      {"name with a NUL", [](Choice& c) { c.name = std::string("Stick\0", 6); }, false},
      {"name that is not UTF-8", [](Choice& c) { c.name = "Stick\xc3"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Choice choice = changed(c.change);
    auto valid = choice.validate();
    // All broken rules share one message, so the trace with the row's label is what tells the
    // cases apart.
    EXPECT_EQ(valid.has_value(), c.valid);
    if (!valid) {
      EXPECT_EQ(valid.error(), invalid);
    }
  }
}

TEST(SampleSource, UpdateRefusesAnInvalidChoiceAndWritesNothing) {
  StoredChoice stored;
  // This choice is newer than the stored one, so without the empty name it would have been saved.
  // The refusal is an error, not the false given for an older choice.
  Choice broken = midi_choice();
  broken.name.clear();
  auto result = stored.store.update(broken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), invalid);
  EXPECT_EQ(read_file(stored.path), usb_text);
  EXPECT_FALSE(fs::exists(stored.sibling("previous")));
  EXPECT_EQ(stored.store.current(), usb_choice());
}

TEST(SampleSource, OrdersDecisionsOfOneScopeByStampThenRevision) {
  struct Case {
    const char* what;
    std::function<void(Choice&)> change;
    bool saved;
  };
  // Each row starts from the stored choice, with counter 5 and revision 10. The revision counts
  // only when milliseconds, counter, decision and leader are all equal.
  const Case cases[] = {
      {"smaller milliseconds, higher revision",
       [](Choice& c) {
         // Being one millisecond older decides at once; the larger counter and revision are not
         // looked at.
         c.leader.milliseconds -= 1;
         c.leader.counter = 99;
         c.revision = 99;
       },
       false},
      {"larger milliseconds, smaller counter and revision",
       [](Choice& c) {
         // The opposite case: one millisecond newer wins although the counter falls from 5 to 0
         // and the revision from 10 to 1.
         c.leader.milliseconds += 1;
         c.leader.counter = 0;
         c.revision = 1;
       },
       true},
      {"same milliseconds, larger counter", [](Choice& c) { c.leader.counter = 6; }, true},
      {"same milliseconds, smaller counter, higher revision",
       [](Choice& c) {
         c.leader.counter = 4;
         c.revision = 99;
       },
       false},
      {"same stamp, higher revision", [](Choice& c) { c.revision = 11; }, true},
      {"same stamp, same revision, other route", [](Choice& c) { c.route = "device"; }, false},
      {"same stamp, lower revision", [](Choice& c) { c.revision = 9; }, false},
      {"larger decision, lower revision",
       [](Choice& c) {
         // With equal numbers the decision is compared as text: 1b comes after 0b, so the lower
         // revision does no harm.
         c.leader.choice = "1b7e9f10-2c3d-4e5f-9a0b-1c2d3e4f5a6b";
         c.revision = 1;
       },
       true},
      {"smaller decision, higher revision",
       [](Choice& c) {
         c.leader.choice = "0a7e9f10-2c3d-4e5f-9a0b-1c2d3e4f5a6b";
         c.revision = 99;
       },
       false},
      {"same decision in capitals sorts first as bytes",
       [](Choice& c) {
         // The first difference is B against b. In ASCII that is 0x42 against 0x62, so the
         // capitals count as older, although both spell the same UUID.
         c.leader.choice = "0B7E9F10-2C3D-4E5F-9A0B-1C2D3E4F5A6B";
         c.revision = 99;
       },
       false},
      {"same decision, larger leader",
       [](Choice& c) {
         // The leader is the last part of the stamp and is reached only because time, counter and
         // decision are equal; 7f comes after 6f.
         c.leader.leader = "7f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
         c.revision = 1;
       },
       true},
      {"same decision, smaller leader",
       [](Choice& c) {
         c.leader.leader = "5f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
         c.revision = 99;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoredChoice stored;
    const Choice next = changed(c.change);
    auto result = stored.store.update(next);
    // An older or equal choice is no error: the result has a value, and that value is false.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.saved);
    if (c.saved) {
      EXPECT_EQ(stored.store.current(), next);
      EXPECT_EQ(read_file(stored.sibling("previous")), usb_text);
      // A fresh load shows that the new choice reached the file and not only the memory of this
      // store.
      auto reloaded = Store::load(stored.path);
      ASSERT_TRUE(reloaded) << reloaded.error();
      EXPECT_EQ(reloaded->current(), next);
    } else {
      EXPECT_EQ(stored.store.current(), usb_choice());
      EXPECT_EQ(read_file(stored.path), usb_text);
      // A refused choice must not touch the disk at all, so neither of the two sibling files may
      // appear.
      EXPECT_FALSE(fs::exists(stored.sibling("previous")));
      EXPECT_FALSE(fs::exists(stored.sibling("tmp")));
    }
  }
}

TEST(SampleSource, ComparesStampsByNumbersThenBytes) {
  // The parameters follow the order in which stamps are compared, not the field order of Leader.
  // The short texts are no UUIDs, which does not matter because stamp_order compares without
  // validating.
  auto stamp = [](std::uint64_t milliseconds, std::uint32_t counter, std::string choice, std::string leader) {
    return Leader{1, std::move(leader), milliseconds, counter, std::move(choice)};
  };
  struct Case {
    const char* what;
    Leader a;
    Leader b;
    std::strong_ordering order;
  };
  // In the first rows the later parts point the other way, so an order that looked at them too
  // early would fail. The byte c3 is 195 and z is 122; compared as signed characters, c3 would be
  // negative and come first.
  const Case cases[] = {
      {"milliseconds decide first", stamp(1, 9, "z", "z"), stamp(2, 0, "a", "a"), std::strong_ordering::less},
      {"then the counter", stamp(2, 1, "z", "z"), stamp(2, 0, "a", "a"), std::strong_ordering::greater},
      {"then the decision", stamp(2, 1, "a", "z"), stamp(2, 1, "b", "a"), std::strong_ordering::less},
      {"then the leader", stamp(2, 1, "a", "b"), stamp(2, 1, "a", "a"), std::strong_ordering::greater},
      {"a proper prefix is smaller", stamp(2, 1, "abc", "a"), stamp(2, 1, "abcd", "a"),
       std::strong_ordering::less},
      {"bytes compare unsigned", stamp(2, 1, "\xc3\xa9", "a"), stamp(2, 1, "z", "a"),
       std::strong_ordering::greater},
      {"equal stamps", stamp(2, 1, "a", "a"), stamp(2, 1, "a", "a"), std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stamp_order(c.a, c.b), c.order);
    // Swapping the arguments must mirror the result: 0 <=> turns less into greater and leaves
    // equal as it is.
    EXPECT_EQ(stamp_order(c.b, c.a), 0 <=> stamp_order(c.a, c.b));
  }
}

TEST(SampleSource, AChoiceForAnotherScopeReplacesTheCurrentOneWhateverItsStamp) {
  StoredChoice stored;
  Choice other = usb_choice();
  other.scope = "band:other";
  // Time and revision are as low as the rules allow, so within the same scope this choice would be
  // refused. Stamps are compared only between choices of one scope.
  other.leader.milliseconds = 1;
  other.revision = 1;
  other.route = "device";
  auto replaced = stored.store.update(other);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(stored.store.current(), other);
  EXPECT_EQ(read_file(stored.sibling("previous")), usb_text);

  // The first scope is no longer current, so its older decision comes back as well.
  Choice older = usb_choice();
  // One second older than the choice first stored. It is accepted because it is compared with the
  // current choice, which has the other scope, and not with the earlier one of its own scope.
  older.leader.milliseconds -= 1000;
  auto back = stored.store.update(older);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back);
  EXPECT_EQ(stored.store.current(), older);
}

// What a load finds: each file's content (none: no file; `folder`: a folder in its place), and the
// choice it starts with or its message. Both files stay as they were.
constexpr const char* folder = "\x01folder";
struct LoadCase {
  const char* what;
  std::optional<std::string> main;
  std::optional<std::string> previous;
  // Without a value and without a message, the load is expected to succeed and start with no
  // choice.
  std::optional<Choice> choice;
  // Null when the load is expected to succeed.
  const char* message;
};

// The load's outcome: the message, or the choice it starts with.
void expect_outcome(const Result<Store>& store, const char* message, const std::optional<Choice>& choice) {
  if (message != nullptr) {
    // A failed ASSERT leaves only this function, so expect_load still goes on to check the files.
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), message);
  } else {
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->current(), choice);
  }
}

// Places the files, loads once and then compares both places with what was put there. A load that
// repaired the main file from the previous copy would fail here.
void expect_load(const LoadCase& c) {
  SCOPED_TRACE(c.what);
  TempDir dir;
  const fs::path main_path = dir / "sample-source.json";
  const fs::path previous_path = dir / "sample-source.previous";
  auto place = [](const fs::path& path, const std::optional<std::string>& content) {
    if (!content) return;
    // The marker begins with a control character, so it cannot be mistaken for one of the JSON
    // texts.
    if (*content == folder) {
      fs::create_directory(path);
      // A file inside keeps the folder from being removed or replaced by a plain remove or rename.
      write_file(path / "inside", "x");
    } else {
      write_file(path, *content);
    }
  };
  auto unchanged = [](const fs::path& path, const std::optional<std::string>& content) {
    if (!content) {
      EXPECT_FALSE(fs::exists(path));
    } else if (*content == folder) {
      EXPECT_TRUE(fs::is_directory(path));
    } else {
      EXPECT_EQ(read_file(path), *content);
    }
  };
  place(main_path, c.main);
  place(previous_path, c.previous);

  expect_outcome(Store::load(main_path), c.message, c.choice);
  unchanged(main_path, c.main);
  unchanged(previous_path, c.previous);
  EXPECT_FALSE(fs::exists(dir / "sample-source.tmp"));
}

TEST(SampleSource, LoadFallsBackToThePreviousCopyAndLeavesBothFiles) {
  const std::string text(usb_text);
  const std::string other(midi_text);
  const std::string array = std::string(R"([1,"band:vostel",[1,")") + device + R"(",1700000000000,5,")" +
                            decision + R"("],10,"usb","Stick · è"])";
  // Cuts off the closing brace and adds a second name. A lenient parser would quietly keep one of
  // the two; the strict one refuses the record.
  const std::string repeated = text.substr(0, text.size() - 1) + R"(,"name":"B"})";
  // Replaces only the start of the text, so the outer version becomes 2 while the leader's stays
  // 1. The result can be read but breaks a value rule.
  const std::string version_2 = R"({"version":2)" + text.substr(std::string_view(R"({"version":1)").size());
  // A usable main file settles the matter, whatever the previous copy holds. Otherwise the
  // previous copy decides, and if it fails too, its own fault is reported: a damaged main file
  // with an invalid previous copy gives invalid. A missing main file is no fault by itself, but an
  // empty one counts as damaged.
  const LoadCase cases[] = {
      {"neither file", std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"the main file", text, std::nullopt, usb_choice(), nullptr},
      {"the main file in the array form", array, std::nullopt, usb_choice(), nullptr},
      {"the main file followed by white space", text + " \n\t", std::nullopt, usb_choice(), nullptr},
      {"the main file before a damaged previous copy", text, "{", usb_choice(), nullptr},
      {"only the previous copy", std::nullopt, other, midi_choice(), nullptr},
      {"a damaged main file", "{", other, midi_choice(), nullptr},
      {"an empty main file", "", other, midi_choice(), nullptr},
      {"an invalid main file", version_2, other, midi_choice(), nullptr},
      {"a main file that is a folder", folder, other, midi_choice(), nullptr},
      {"a damaged main file without a previous copy", "{", std::nullopt, std::nullopt, unreadable},
      {"an invalid main file without a previous copy", version_2, std::nullopt, std::nullopt, unreadable},
      {"both damaged", "{", "[", std::nullopt, damaged},
      {"main invalid, previous damaged", version_2, "{", std::nullopt, damaged},
      {"main damaged, previous invalid", "{", version_2, std::nullopt, invalid},
      {"main damaged, previous a folder", "{", folder, std::nullopt, unreadable},
      {"only a damaged previous copy", std::nullopt, "", std::nullopt, damaged},
      {"only a previous copy with trailing content", std::nullopt, text + "x", std::nullopt, damaged},
      {"only a previous copy with a repeated key", std::nullopt, repeated, std::nullopt, damaged},
      {"only an invalid previous copy", std::nullopt, version_2, std::nullopt, invalid},
  };
  for (const auto& c : cases) expect_load(c);
}

TEST(SampleSource, ReadsAFileOfUpTo8192Bytes) {
  // The limit includes 8192 itself. The previous copy reports too_large by name, while a main file
  // that is too large with nothing to fall back on gives the general unreadable.
  const LoadCase cases[] = {
      {"exactly 8192 bytes", padded(usb_text, 8192), std::nullopt, usb_choice(), nullptr},
      {"8193 bytes as the previous copy", std::nullopt, padded(usb_text, 8193), std::nullopt, too_large},
      {"both copies too large", padded(usb_text, 8193), padded(midi_text, 100'000), std::nullopt, too_large},
      {"a main file too large before a good previous copy", padded(usb_text, 8193), std::string(midi_text),
       midi_choice(), nullptr},
      {"a main file too large without a previous copy", padded(usb_text, 8193), std::nullopt, std::nullopt,
       unreadable},
  };
  for (const auto& c : cases) expect_load(c);
}

// Opening a pipe for reading normally waits until something opens it for writing, so a plain open
// could hang the load. Each load therefore runs under a time limit.
TEST(SampleSource, APipeOrAnOversizedSparseFileIsRefusedWithoutWaiting) {
  struct Case {
    Impostor impostor;
    bool as_previous;  // else in the main file's place, before a good previous copy
    std::optional<Choice> choice;
    const char* message;
  };
  // In the main file's place each impostor gives way to the good previous copy. In the previous
  // copy's place a pipe is reported as damaged and the sparse file as too large.
  const Case cases[] = {
      {Impostor::empty_pipe, false, midi_choice(), nullptr},
      {Impostor::empty_pipe, true, std::nullopt, damaged},
      {Impostor::filled_pipe, true, std::nullopt, damaged},
      {Impostor::sparse_file, false, midi_choice(), nullptr},
      {Impostor::sparse_file, true, std::nullopt, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.as_previous ? "previous: " : "main: ") + name(c.impostor));
    TempDir dir;
    const fs::path main_path = dir / "sample-source.json";
    InPlace placed(c.impostor, c.as_previous ? dir / "sample-source.previous" : main_path, usb_text);
    if (!c.as_previous) write_file(dir / "sample-source.previous", midi_text);
    // Only a starting value, which the load replaces. Should the load not run, this text would
    // turn up as the error.
    Result<Store> store = vostel::fail("not run");
    // Must be an ASSERT: the result may be examined only once the load has returned.
    ASSERT_TRUE(placed.returns_in_time([&] { store = Store::load(main_path); }));
    expect_outcome(store, c.message, c.choice);
  }
}

TEST(SampleSource, OnlyTheUsbRouteBlocksRecording) {
  struct Case {
    const char* route;
    bool blocks;
  };
  // The route is compared exactly and without validating first, so USB in capitals, which validate
  // refuses, does not block.
  const Case cases[] = {{"usb", true}, {"device", false}, {"midi", false}, {"USB", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(changed([&](Choice& choice) { choice.route = c.route; }).blocks_recording(), c.blocks);
  }
}

TEST(SampleSource, AFailedSaveKeepsTheCurrentChoiceAndTheFile) {
  struct Case {
    const char* what;
    // Only the extension, without its dot; sibling adds that.
    const char* blocker;  // a non-empty folder in place of this sibling
  };
  const Case cases[] = {
      {"the temporary file cannot be written", "tmp"},
      {"the previous copy cannot be removed", "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoredChoice stored;
    fs::create_directory(stored.sibling(c.blocker));
    // A folder with something in it can be neither written as a file nor removed as one, which
    // also holds for root, whom file modes would not stop.
    write_file(stored.sibling(c.blocker) / "inside", "x");
    auto result = stored.store.update(midi_choice());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), not_saved);
    // The choice in memory may change only after the disk has accepted it, otherwise the store
    // would show something that a restart loses.
    EXPECT_EQ(stored.store.current(), usb_choice());
    EXPECT_EQ(read_file(stored.path), usb_text);
  }
}

TEST(SampleSource, RefusesToSaveWhereNoFolderCanBeMade) {
  TempDir dir;
  // A plain file stands where the folder should be. Loading below it counts as finding no file,
  // and the trouble appears only when update tries to create the folder.
  write_file(dir / "plain", "x");
  auto store = Store::load(dir / "plain" / "sample-source.json");
  ASSERT_TRUE(store) << store.error();
  auto result = store->update(usb_choice());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), not_saved);
  EXPECT_FALSE(store->current());
}

TEST(SampleSource, AFailedFinalRenamePutsThePreviousChoiceBack) {
  StoredChoice stored;
  // Refuses only the last step; writing the temporary file and setting the old one aside still
  // work.
  refused_rename_target() = stored.path.string();
  auto result = stored.store.update(midi_choice());
  // Cleared before the first ASSERT, because a failing one leaves the test and the refusal would
  // stay on for the tests after it.
  refused_rename_target().clear();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kept);
  EXPECT_EQ(stored.store.current(), usb_choice());
  EXPECT_EQ(read_file(stored.path), usb_text);
  // The old file has to be back under its own name and not just be kept as a copy, and no
  // temporary file may stay behind.
  EXPECT_FALSE(fs::exists(stored.sibling("previous")));
  EXPECT_FALSE(fs::exists(stored.sibling("tmp")));

  // The next save goes through as if nothing had happened.
  auto retried = stored.store.update(midi_choice());
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(*retried);
  EXPECT_EQ(read_file(stored.path), midi_text);
  // The retry sets the old choice aside as usual, which shows that the failed attempt left nothing
  // that disturbs it.
  EXPECT_EQ(read_file(stored.sibling("previous")), usb_text);
  EXPECT_FALSE(fs::exists(stored.sibling("tmp")));
}

TEST(SampleSource, AFailedFirstSaveReportsTheFinalRenameToo) {
  TempDir dir;
  const fs::path path = dir / "sample-source.json";
  auto store = Store::load(path);
  ASSERT_TRUE(store) << store.error();
  // The same refusal as in the test above, but with no earlier file to put back.
  refused_rename_target() = path.string();
  auto result = store->update(usb_choice());
  refused_rename_target().clear();
  ASSERT_FALSE(result);
  // The message is the same as with an earlier choice, so it tells which step failed and does not
  // prove that a choice exists.
  EXPECT_EQ(result.error(), kept);
  EXPECT_FALSE(store->current());
  // Nothing may stand at the main path after the failure, so a later load there does not find a
  // half-saved choice.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace vostel_network::sample_source
