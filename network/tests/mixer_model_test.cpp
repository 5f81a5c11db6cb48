/*
 * Checks how a mixer's model name is recognised and shown, and which input routing lets the
 * controls work. The first tests send tables of names through supported, name, normalize,
 * default_network_name and describe. The StageRouting tests then feed routing texts to
 * require_stage_routing, which either succeeds or gives back one Dutch message. The calls take
 * plain values, so no row depends on an earlier one.
 */
#include "vostel_network/mixer_model.hpp"

#include <gtest/gtest.h>

namespace vostel_network::mixer_model {
namespace {

// These six texts are compared in full, so a new wording in the library has to be copied here.
// This one is for text that starts with a slash but is not the IN or PLAY address followed by a
// space.
constexpr const char* not_confirmed = "Ingangsrouting niet bevestigd; bediening geblokkeerd";
// Expected when fewer than four tokens remain after the address, also when none do.
constexpr const char* incomplete = "Ingangsrouting onvolledig; bediening geblokkeerd";
// Expected for a token starting with a capital A or B that is not an AN block. That is why AUX1-4,
// a bare A and even BOGUS get this message when they stand among the first four.
constexpr const char* front_of_house =
    "FOH-mixer / AES50-ingangen: geen bediening, USB-opdrachten of scèneherstel. Gebruik de X32 Rack op het "
    "podium.";
// Expected when the start of the token matches no source at all; the check is case-sensitive, so
// an1-8 ends up here.
constexpr const char* unknown_source = "Onbekende ingangsrouting; bediening geblokkeerd";
// Expected when what follows AN or CARD cannot be read as two numbers of at most 255. AN249-256
// fails here because of the 256, while AN249-255 is readable and gets invalid_block.
constexpr const char* unknown_block = "Onbekend ingangsblok";
// Expected when both numbers can be read but do not form 1-8, 9-16, 17-24 or 25-32.
constexpr const char* invalid_block = "Ongeldig ingangsblok; bediening geblokkeerd";

// Spaces and letter case do not matter for recognition, hyphens and tabs do. For an unsupported
// model, name returns the text exactly as it was given, so callers get something to show for XR18
// as well.
TEST(MixerModel, KnowsTheSupportedModelsAndTheirNames) {
  struct Case {
    const char* model;
    bool supported;
    const char* name;
  };
  const Case cases[] = {
      {"X32", true, "X32"},
      {"x32c", true, "X32 Compact"},
      {"X32 Compact", true, "X32 Compact"},
      {"X32P", true, "X32 Producer"},
      {"X32 Producer", true, "X32 Producer"},
      {"x32 rack", true, "X32 Rack"},
      {"X32RACK", true, "X32 Rack"},
      {" X32 CORE ", true, "X32 Core"},
      {"m32", true, "M32"},
      {"M32R", true, "M32R"},
      {"M32 C", true, "M32C"},
      {"X32-RACK", false, "X32-RACK"},
      {"XR18", false, "XR18"},
      {"X32\tRACK", false, "X32\tRACK"},  // only the space character is dropped
      {"x32 räck", false, "x32 räck"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supported(c.model), c.supported) << c.model;
    EXPECT_EQ(name(c.model), c.name) << c.model;
  }
  // Only ASCII letters are raised and only spaces are dropped: the ä keeps its bytes and the
  // hyphen stays. The kept hyphen is why X32-RACK is not supported.
  EXPECT_EQ(normalize("x32 räck-1"), "X32RäCK-1");
}

// A factory name is a supported model followed by three pieces of exactly two hexadecimal digits,
// joined by hyphens. The model part may contain a space or lower case, as in x32 rack-01-02-03.
// X32-0A--1B has the right number of pieces, but one is empty.
TEST(MixerModel, RecognisesFactoryNetworkNames) {
  struct Case {
    const char* name;
    bool factory;
  };
  const Case cases[] = {
      {"X32-0A-1B-2C", true},     {"m32-ff-00-9a", true},
      {"X32RACK-01-02-03", true}, {"x32 rack-01-02-03", true},
      {"X32-0A-1B", false},        // three pieces
      {"X32-0A-1B-2C-3D", false},  // five pieces
      {"X32-0A-1B-2G", false},     // not hexadecimal
      {"X32-0A-1B-2", false},     {"X32-0A-1B-2CC", false},
      {"X32-0A--1B", false},      {"XR18-0A-1B-2C", false},  // unsupported model
      {"Podium", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(default_network_name(c.name), c.factory) << c.name;
}

// The given model stays in model, while model_name and the label use the display name. The keys
// come out sorted, so the whole text can be compared.
TEST(MixerModel, DescribesAMixerForThePage) {
  EXPECT_EQ(
      vostel::json::write_compact(describe("X32RACK", "Podium", "192.168.1.30", "4.06")),
      R"({"firmware":"4.06","host":"192.168.1.30","label":"X32 Rack · Podium · 192.168.1.30 · firmware 4.06",)"
      R"("model":"X32RACK","model_name":"X32 Rack","name":"Podium"})");
}

// The label joins its parts with a middle dot and skips empty ones. The network name is also
// skipped when it is a factory name or says the same as the model: x32 rack adds nothing to
// X32RACK, but X32 Compact does and stays.
TEST(MixerModel, LabelLeavesOutWhatTellsTheUserNothing) {
  struct Case {
    const char* model;
    const char* network_name;
    const char* host;
    const char* firmware;
    const char* label;
  };
  const Case cases[] = {
      {"X32RACK", "Podium", "192.168.1.30", "4.06", "X32 Rack · Podium · 192.168.1.30 · firmware 4.06"},
      {"X32RACK", "X32RACK-01-02-03", "192.168.1.30", "4.06", "X32 Rack · 192.168.1.30 · firmware 4.06"},
      {"X32RACK", "x32 rack", "192.168.1.30", "4.06", "X32 Rack · 192.168.1.30 · firmware 4.06"},
      {"X32 Rack", "X32RACK", "", "", "X32 Rack"},
      {"X32RACK", "X32 Compact", "", "", "X32 Rack · X32 Compact"},
      {"XR18", "Zaal", "", "1.0", "XR18 · Zaal · firmware 1.0"},
      {"M32", "", "10.0.0.2", "", "M32 · 10.0.0.2"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto description = describe(c.model, c.network_name, c.host, c.firmware);
    EXPECT_EQ(description["label"], c.label) << c.model << " / " << c.network_name;
    // What the label drops must survive in its own field: X32RACK-01-02-03 is missing from the
    // label but still returned as name.
    EXPECT_EQ(description["model"], c.model);
    EXPECT_EQ(description["name"], c.network_name);
  }
}

// The address is optional, and blocks may be swapped or repeated. Numbers are compared by value,
// so AN009-0016 passes as 9-16 and a plus sign before a number is accepted.
TEST(StageRouting, AllowsTheMixersOwnInputsAndCard) {
  for (const char* routing : {
           "/config/routing/IN AN1-8 AN9-16 AN17-24 AN25-32 AUX1-4", "AN1-8 AN9-16 AN17-24 AN25-32 AUX1-4",
           "/config/routing/IN CARD1-8 AN9-16 AN17-24 AN25-32 AUX1-4",
           "/config/routing/PLAY CARD1-8 CARD9-16 CARD17-24 CARD25-32",
           "AN9-16 AN1-8 AN25-32 AN17-24",  // any order of the aligned blocks
           "AN1-8 AN1-8 AN1-8 AN1-8",
           "AN1-8 AN9-16 AN17-24 AN25-32 A1-8 B1-8",  // only the first four tokens count
           "AN1-8 AN9-16 AN17-24 AN25-32 XYZ", "AN+1-8 AN009-0016 AN17-+24 AN25-32",
           "  AN1-8\tAN9-16\n AN17-24  AN25-32  ",
           "AN1-8\u00a0AN9-16 AN17-24 AN25-32",  // no-break space is white space too
       }) {
    auto allowed = require_stage_routing(routing);
    EXPECT_TRUE(allowed) << routing << ": " << (allowed ? "" : allowed.error());
  }
}

TEST(StageRouting, RefusesEverythingElseWithItsReason) {
  struct Case {
    const char* routing;
    const char* message;
  };
  // AN2-9 has the right width but the wrong start, AN1-16 the right start but the wrong width, and
  // AN33-40 lies past the last block. Only one address is taken off: in the row with two, the
  // second becomes the first token and counts as an unknown source.
  const Case cases[] = {
      {"/config/routing/IN", not_confirmed},
      {"/config/routing/PLAY", not_confirmed},
      {"/config/routing/OUT AN1-8 AN9-16 AN17-24 AN25-32", not_confirmed},
      {"/config/routing/IN\tAN1-8 AN9-16 AN17-24 AN25-32", not_confirmed},
      {"/", not_confirmed},
      {"", incomplete},
      {"/config/routing/IN ", incomplete},
      {"AN1-8 AN9-16 AN17-24", incomplete},
      {"/config/routing/IN AN1-8 AN9-16 AN17-24", incomplete},
      {"/config/routing/IN A1-8 AN9-16 AN17-24 AN25-32", front_of_house},
      {"B1-8 AN9-16 AN17-24 AN25-32", front_of_house},
      {"AN1-8 B9-16 AN17-24 AN25-32", front_of_house},
      {"AN1-8 AN9-16 B17-24 AN25-32", front_of_house},
      {"AN1-8 AN9-16 AN17-24 B25-32", front_of_house},
      {"AN1-8 AN9-16 AN17-24 A", front_of_house},
      {"AN1-8 AN9-16 AN17-24 AUX1-4", front_of_house},
      {"AN1-8 AN9-16 AN17-24 BOGUS", front_of_house},
      {"an1-8 AN9-16 AN17-24 AN25-32", unknown_source},
      {"CAR1-8 AN9-16 AN17-24 AN25-32", unknown_source},
      {"AN1-8 AN9-16 AN17-24 OFF", unknown_source},
      {"/config/routing/IN /config/routing/IN AN1-8 AN9-16 AN17-24", unknown_source},
      {"AN2-9 AN9-16 AN17-24 AN25-32", invalid_block},
      {"AN1-16 AN9-16 AN17-24 AN25-32", invalid_block},
      {"AN1-8 AN9-16 AN17-24 AN0-7", invalid_block},
      {"AN1-8 AN9-16 AN17-24 AN33-40", invalid_block},
      {"CARD249-255 AN9-16 AN17-24 AN25-32", invalid_block},
      {"AN249-255 AN9-16 AN17-24 AN25-32", invalid_block},
      {"AN249-256 AN9-16 AN17-24 AN25-32", unknown_block},
      {"AN1-8x AN9-16 AN17-24 AN25-32", unknown_block},
      {"AN18 AN9-16 AN17-24 AN25-32", unknown_block},
      {"AN AN9-16 AN17-24 AN25-32", unknown_block},
      {"AN-8 AN9-16 AN17-24 AN25-32", unknown_block},
      {"AN1- AN9-16 AN17-24 AN25-32", unknown_block},
      {"AN-1-8 AN9-16 AN17-24 AN25-32", unknown_block},
      {"AN1-8-9 AN9-16 AN17-24 AN25-32", unknown_block},
      {"AN+-8 AN9-16 AN17-24 AN25-32", unknown_block},
      {"AN1--8 AN9-16 AN17-24 AN25-32", unknown_block},
      {"CARD1-8 AN9-16 AN17-24 AN25-\xd9\xa3\xd9\xa2", unknown_block},  // Arabic-Indic digits
      // The first failing token decides.
      {"AN2-9 B1-8 AN17-24 AN25-32", invalid_block},
      {"AN1-8 OFF B1-8 AN25-32", unknown_source},
  };
  for (const auto& c : cases) {
    auto allowed = require_stage_routing(c.routing);
    // Stops the test at a routing that is wrongly allowed, because error() may only be read from a
    // failed result.
    ASSERT_FALSE(allowed) << c.routing;
    EXPECT_EQ(allowed.error(), c.message) << c.routing;
  }
}

}  // namespace
}  // namespace vostel_network::mixer_model
