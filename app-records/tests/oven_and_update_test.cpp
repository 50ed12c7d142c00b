/*
 * Checks what the main window shows and how update information is read. The panel tests pass
 * flags, a stage and string tables to one resolver and compare lamps, button and texts. The
 * palette tests hold colours and gradients to exact numbers through tables of function pointers.
 * The last tests cover parsing and ordering of versions and the strict decoding of the update
 * manifest.
 */
#include <gtest/gtest.h>

#include "app-records/oven_presentation.h"
#include "app-records/tests/records_test_support.h"
#include "app-records/update_manifest.h"

namespace morve::app {
namespace {

using Stage = RoroOvenOperationStage;
using Tone = RoroOvenLampTone;

class Oven : public ::testing::Test {
 protected:
  testing::ShippedTablesBundle bundle_;
  // Declared after bundle_ because its initialiser uses the bundle's path, and members are
  // initialised in that order.
  AlphaStrings s_{"en", bundle_.path()};
};

TEST_F(Oven, TheFirstRowThatHoldsDecidesThePanel) {
  // With every flag set, several rows could apply. The running one has to win, so moving rows in
  // the resolver changes what the user sees.
  const auto running = RoroOvenPresentation::resolve(true, true, true, true, true, true, Stage::copying, s_);
  EXPECT_EQ(running, (RoroOvenPresentation{Tone::green, Tone::orange, true, false, s_.v1("cancel"), s_.t("copyTitle"),
                                           s_.v1("copyingDCPData")}));
  // Before the user agreed to the erase, the button neither runs nor cancels.
  EXPECT_EQ(RoroOvenPresentation::resolve(true, true, true, false, false, true, Stage::confirming, s_),
            (RoroOvenPresentation{Tone::green, Tone::orange, false, false, "MORV", s_.t("waitingDestructiveConfirmation"),
                                  s_.t("confirmationDetail")}));
  EXPECT_TRUE(RoroOvenPresentation::resolve(true, true, true, false, false, true, Stage::confirming, s_, "APPEND")
                  .morvRunningVisual)
      << "an append's question is Tozzle's, outside the window; the window's button still cancels";
  // The erase review is shown although the stage still says failed: the flag for the review
  // outranks a stage left over from an earlier run.
  const auto confirming = RoroOvenPresentation::resolve(true, true, false, false, true, false, Stage::failed, s_);
  EXPECT_EQ(confirming.title, s_.t("eraseReviewTitle"));
  EXPECT_EQ(confirming.morvLamp, Tone::orange);
  // The flags are the same as in the ready case below. The stage alone turns the lamp green and
  // stops the pulse.
  const auto complete = RoroOvenPresentation::resolve(true, true, true, false, false, false, Stage::complete, s_);
  EXPECT_EQ(complete.morvLamp, Tone::green);
  EXPECT_FALSE(complete.morvPulse);
  const auto ready = RoroOvenPresentation::resolve(true, true, true, false, false, false, Stage::idle, s_, "APPEND");
  EXPECT_TRUE(ready.morvPulse);
  EXPECT_EQ(ready.morvButtonTitle, "MORV");
  EXPECT_EQ(ready.title, s_.t("appendReadyTitle"));
  // The operation is compared exactly: "append" in lower case gets the ordinary ready title, not
  // the one for an append.
  EXPECT_EQ(RoroOvenPresentation::resolve(true, true, true, false, false, false, Stage::idle, s_, "append").title,
            s_.v1("readyToMorvWorkflow"));
  // With nothing chosen, the text asks for both items. With only the first flag set, the next case
  // asks just for the media.
  const auto empty = RoroOvenPresentation::resolve(false, false, false, false, false, false, Stage::idle, s_);
  EXPECT_EQ(empty, (RoroOvenPresentation{Tone::orange, Tone::off, false, false, "MORV", s_.t("preSetupTitle"),
                                         s_.t("selectBothDetail")}));
  EXPECT_EQ(RoroOvenPresentation::resolve(true, false, false, false, false, false, Stage::idle, s_).detail,
            s_.t("selectMediaDetail"));
  EXPECT_EQ(RoroOvenPresentation::resolve(true, true, true, false, false, true, Stage::formatting, s_).detail,
            "Creating the EXT file system.");
}

TEST(OvenRules, PreparingVerificationAndTargetSelection) {
  // The one case that holds: zero done of a known total. Each case below changes a single
  // argument, and that alone must make the answer false.
  EXPECT_TRUE(RoroOvenPresentation::isPreparingVerification("MORV", "Verifying", 0, 10, true, false));
  EXPECT_FALSE(RoroOvenPresentation::isPreparingVerification("MORV", "Verifying", 0, 0, true, false));
  EXPECT_FALSE(RoroOvenPresentation::isPreparingVerification("MORV", "Verifying", 1, 10, true, false));
  EXPECT_FALSE(RoroOvenPresentation::isPreparingVerification("MORV", "verifying", 0, 10, true, false));
  EXPECT_FALSE(RoroOvenPresentation::isPreparingVerification("APPEND", "Verifying", 0, 10, true, false));
  // An unknown count is not zero: nullopt says nothing about whether reading has begun.
  EXPECT_FALSE(RoroOvenPresentation::isPreparingVerification("MORV", "Verifying", std::nullopt, 10, true, false));
  // An empty list permits target 7, while a list holding 7 and 8 refuses it.
  EXPECT_TRUE(permitsTarget({}, 7));
  EXPECT_FALSE(permitsTarget({7, 8}, 7));
  EXPECT_EQ(OvenSemanticPalette::lampColour(Tone::off).opacity, 0.75);
  EXPECT_EQ(OvenSemanticPalette::topShade().size(), 3u);
  EXPECT_EQ(OvenSemanticPalette::topShade().back().opacity, 0);
}

// The palette's exact values: the toolkit's named colours as sRGB, and
// "white at 0.94" as white with its opacity multiplied by 0.94.
constexpr PaletteColour kWhite{1, 1, 1, 1};
// Shared by several rows below, so one wrong channel here would show up under more than one name.
constexpr PaletteColour kOrange{1.0, 0.584, 0.0, 1};
constexpr PaletteColour kGreen{0.204, 0.780, 0.349, 1};
constexpr PaletteColour kRed{1.0, 0.231, 0.188, 1};
// Equality compares all four numbers, so clear has to be black at zero opacity; white at zero
// opacity would not match.
constexpr PaletteColour kClear{0, 0, 0, 0};
// The base colours have opacity 1, so multiplying by 0.94 gives just 0.94, which is passed here
// directly.
constexpr PaletteColour white(double opacity) { return {1, 1, 1, opacity}; }
constexpr PaletteColour black(double opacity) { return {0, 0, 0, opacity}; }

TEST(OvenPalette, SingleColoursHoldTheirExactValues) {
  namespace P = OvenSemanticPalette;
  // Each row pairs a label with a function and the colour it must return. The alias rows call the
  // other member for their expected value, so they check that the two agree rather than a number.
  const struct {
    const char* member;
    // A plain function pointer takes the palette's functions directly. The lamp rows need an
    // argument, so they use lambdas without captures, which convert to the same pointer type.
    PaletteColour (*colour)();
    PaletteColour expected;
  } cases[] = {
      {"primaryText", P::primaryText, white(0.94)},
      {"secondaryText", P::secondaryText, white(0.66)},
      {"disabledText", P::disabledText, white(0.38)},
      {"lampDisabledText", P::lampDisabledText, white(0.35)},
      {"divider", P::divider, white(0.16)},
      {"subtleDivider", P::subtleDivider, white(0.12)},
      {"cardStroke", P::cardStroke, white(0.14)},
      {"idleControlFill", P::idleControlFill, white(0.08)},
      {"idleControlStroke", P::idleControlStroke, white(0.18)},
      {"successText", P::successText, kGreen},
      {"warningText", P::warningText, kOrange},
      {"dangerText", P::dangerText, kRed},
      {"shellEdge", P::shellEdge, black(0.68)},
      {"shellHighlight", P::shellHighlight, white(0.06)},
      {"controlPanelHighlight", P::controlPanelHighlight, white(0.10)},
      {"reflection", P::reflection, white(0.035)},
      {"secondaryReflection", P::secondaryReflection, white(0.025)},
      {"overlayScrim", P::overlayScrim, black(0.58)},
      {"overlayShadow", P::overlayShadow, black(0.35)},
      {"ovenBadgeText", P::ovenBadgeText, {0.78, 0.92, 0.82, 0.80}},
      {"ovenBadgeFill", P::ovenBadgeFill, white(0.055)},
      {"stageInactiveIndicator", P::stageInactiveIndicator, white(0.22)},
      {"stageNumberInactive", P::stageNumberInactive, white(0.74)},
      {"stageSelectedText", P::stageSelectedText, kWhite},
      {"stageSubtitleSelected", P::stageSubtitleSelected, white(0.62)},
      {"stageSubtitleIdle", P::stageSubtitleIdle, white(0.42)},
      {"stageSelectedStroke", P::stageSelectedStroke, {kOrange.red, kOrange.green, kOrange.blue, 0.80}},
      // The aliases give what the member they name gives.
      {"selectedControlFill", P::selectedControlFill, P::idleControlStroke()},
      {"cardFill", P::cardFill, P::shellHighlight()},
      {"selectedControlStroke", P::selectedControlStroke, P::stageSubtitleIdle()},
      {"stageIdleStroke", P::stageIdleStroke, P::cardStroke()},
      // A lamp that is off is still drawn: gray at 0.75, never clear.
      {"lamp off", [] { return P::lampColour(Tone::off); }, {0.557, 0.557, 0.576, 0.75}},
      {"lamp orange", [] { return P::lampColour(Tone::orange); }, kOrange},
      {"lamp green", [] { return P::lampColour(Tone::green); }, kGreen},
      {"lamp red", [] { return P::lampColour(Tone::red); }, kRed},
  };
  for (const auto& c : cases) {
    // Kept in a variable so that the failure message can print the channels. The comparison has no
    // tolerance, so even a small rounding of a value fails.
    const PaletteColour got = c.colour();
    EXPECT_EQ(got, c.expected) << c.member << " is (" << got.red << ", " << got.green << ", " << got.blue << ") at "
                               << got.opacity;
  }
  EXPECT_EQ(P::appearanceName, "fixed_dark");
}

TEST(OvenPalette, GradientsHoldTheirStopsInOrder) {
  namespace P = OvenSemanticPalette;
  // The stops are listed in the order in which the function returns them. The bevel changes from
  // black to white at its last stop, so it can't be written as one colour with falling opacity.
  const struct {
    const char* member;
    std::vector<PaletteColour> (*stops)();
    std::vector<PaletteColour> expected;
  } cases[] = {
      {"controlPanel", P::controlPanel,
       {{0.185, 0.19, 0.192, 0.42}, {0.09, 0.096, 0.1, 0.32}, {0.045, 0.049, 0.052, 0.20}}},
      {"workflowSurface", P::workflowSurface,
       {{0.014, 0.018, 0.021, 0.98}, {0.035, 0.047, 0.052, 0.94}, {0.008, 0.01, 0.012, 0.98}}},
      {"workflowBevel", P::workflowBevel, {black(0.78), black(0.36), white(0.06)}},
      {"topShade", P::topShade, {black(0.56), black(0.18), kClear}},
      {"sideShade", P::sideShade, {black(0.42), black(0.12), kClear}},
      {"stageSelectedSurface", P::stageSelectedSurface, {{0.24, 0.13, 0.04, 1}, {0.10, 0.07, 0.04, 1}}},
      {"stageIdleSurface", P::stageIdleSurface, {white(0.10), black(0.12)}},
  };
  // Comparing whole vectors checks the number of stops and their order along with the colours.
  for (const auto& c : cases) EXPECT_EQ(c.stops(), c.expected) << c.member;
}

// The window background alone follows the system's appearance: its two
// stops are the style's window and control colours, window first.
TEST(OvenPalette, OuterBackgroundIsTheSystemsWindowThenControlColour) {
  // The caller passes in the system's colours, so both styles can be tested without a window. In
  // the light style the control colour is the brighter one and in the dark style the darker, so a
  // fixed order by brightness would fail one of them.
  const struct {
    const char* appearance;
    PaletteColour window;
    PaletteColour control;
  } cases[] = {
      {"light", {0.925, 0.925, 0.925, 1}, {1, 1, 1, 1}},
      {"dark", {0.196, 0.196, 0.196, 1}, {0.118, 0.118, 0.118, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OvenSemanticPalette::outerBackground(c.window, c.control), (std::vector<PaletteColour>{c.window, c.control}))
        << c.appearance;
  }
}

TEST(ProductVersion, ParsesAndOrdersDottedVersions) {
  // Surrounding white space and a leading "v" are dropped, and so are trailing zeros: 1.2.0
  // becomes 1 and 2.
  EXPECT_EQ(ProductVersion::parse(" v1.2.0\n")->components(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ProductVersion::parse("0")->components(), (std::vector<std::int64_t>{0}));
  // Dropping zeros has to stop at one component, so that 0.0 is still the version 0 and not an
  // empty list.
  EXPECT_EQ(ProductVersion::parse("0.0")->components(), (std::vector<std::int64_t>{0}));
  // Each component needs digits and nothing else. The last entry has 20 digits and exceeds a
  // signed 64-bit number, so it is refused instead of wrapping.
  for (const char* bad : {"", "v", "1..2", ".1", "1.", "1.2b", "1.-2", "+1", "99999999999999999999"}) {
    EXPECT_FALSE(ProductVersion::parse(bad)) << bad;
  }
  // Components are compared as numbers: 2 is less than 10, although "1.10" sorts before "1.2" as
  // text.
  EXPECT_TRUE(*ProductVersion::parse("1.2") < *ProductVersion::parse("1.10"));
  // The first differing component decides, so a longer version is not a greater one: 1 against 2
  // settles it.
  EXPECT_TRUE(*ProductVersion::parse("1.9.9") < *ProductVersion::parse("2"));
  EXPECT_EQ(*ProductVersion::parse("1.0"), *ProductVersion::parse("1"));
  // Equal versions must not be less than each other in spite of their spelling, or an update could
  // be offered for the version already installed.
  EXPECT_FALSE(*ProductVersion::parse("1.0") < *ProductVersion::parse("1"));
}

TEST(ProductUpdateManifest, DecodesTheRequiredKeysByType) {
  // The closing brace is left off so that each case can add its own keys before ending the object.
  const std::string base = R"({"latestVersion":"2.1","minimumVersion":"2.0","downloadUrlJa":"j","downloadUrlEn":"e",)"
                           R"("releaseNotesJa":"n","releaseNotesEn":"n","mandatory":false)";
  EXPECT_EQ(ProductUpdateManifest::decode(base + "}").latestVersion, "2.1");
  // An optional key set to null reads as absent, and an unknown key is ignored rather than
  // refused.
  EXPECT_FALSE(ProductUpdateManifest::decode(base + R"(,"sha256":null,"extra":1})").sha256);
  EXPECT_THROW(ProductUpdateManifest::decode(R"({"latestVersion":"2.1"})"), std::invalid_argument);
  std::string textual = base;
  // Puts quotes around the only "false" in the text. A required key with the wrong type must fail
  // just like a missing one, with no conversion from text.
  textual.replace(textual.find("false"), 5, "\"false\"");
  EXPECT_THROW(ProductUpdateManifest::decode(textual + "}"), std::invalid_argument);
  EXPECT_THROW(ProductUpdateManifest::decode("[]"), std::invalid_argument);
}

// A schema version is a whole number of 64 bits; one beyond them is refused,
// never wrapped to a negative version.
TEST(ProductUpdateManifest, ReadsTheSchemaVersionWithoutWrappingIt) {
  // The text ends right after the colon, so each case supplies the raw JSON value and the closing
  // brace.
  const std::string base = R"({"latestVersion":"2.1","minimumVersion":"2.0","downloadUrlJa":"j","downloadUrlEn":"e",)"
                           R"("releaseNotesJa":"n","releaseNotesEn":"n","mandatory":false,"schemaVersion":)";
  EXPECT_EQ(ProductUpdateManifest::decode(base + "3}").schemaVersion, 3);
  EXPECT_EQ(ProductUpdateManifest::decode(base + "-1}").schemaVersion, -1);
  // Null gives no version at all, which differs from a version of 0.
  EXPECT_EQ(ProductUpdateManifest::decode(base + "null}").schemaVersion, std::nullopt);
  // The first value is one more than the largest signed 64-bit number. The second is the largest
  // unsigned one, which would turn into -1 if simply converted. 3.0 is refused because JSON
  // parsing makes it a floating-point value, even though it equals a whole number.
  for (const char* bad : {"9223372036854775808", "18446744073709551615", "3.0", "\"3\"", "true"}) {
    EXPECT_THROW(ProductUpdateManifest::decode(base + bad + "}"), std::invalid_argument) << bad;
  }
}

// The manifest comes from the network: it is read as strictly as every other
// outside document, and the version the alert shows is exactly a version.
TEST(ProductUpdateManifest, RefusesRepeatedKeysAndAnUntrimmedVersion) {
  const std::string rest = R"("minimumVersion":"2.0","downloadUrlJa":"j","downloadUrlEn":"e",)"
                           R"("releaseNotesJa":"n","releaseNotesEn":"n","mandatory":false})";
  // The argument is inserted as raw JSON, not as an escaped string, which lets a case slip a
  // further key in after the version.
  const auto manifest = [&](const std::string& latest) { return "{\"latestVersion\":" + latest + "," + rest; };
  // The leading "v" is kept as written: the manifest checks the version but does not rewrite it.
  EXPECT_EQ(ProductUpdateManifest::decode(manifest(R"("v2.1.0")")).latestVersion, "v2.1.0");
  for (const std::string& latest : {R"(" 2.1")", R"("2.1 ")", R"("2.1\n")", R"("\t2.1")", R"("2.1\u00a0")"}) {
    EXPECT_THROW(ProductUpdateManifest::decode(manifest(latest)), std::invalid_argument) << latest;
  }
  // The library alone keeps the last of two equal keys: "9.9" would win.
  EXPECT_THROW(ProductUpdateManifest::decode(manifest(R"("2.1","latestVersion":"9.9")")), std::invalid_argument);
  // The second "mandatory" comes from the shared rest of the document, with the value false. The
  // repeat is refused whichever key is affected.
  EXPECT_THROW(ProductUpdateManifest::decode(manifest(R"("2.1","mandatory":true)")), std::invalid_argument);
  // A NUL after the complete object counts as extra content. It is built with a length because
  // appending the literal "\0" would add nothing.
  EXPECT_THROW(ProductUpdateManifest::decode(manifest(R"("2.1")") + std::string(1, '\0')), std::invalid_argument);
}

}  // namespace
}  // namespace morve::app
