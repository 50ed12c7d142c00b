#include <gtest/gtest.h>

#include "app/records/oven_presentation.h"
#include "app/records/tests/records_test_support.h"
#include "app/records/update_manifest.h"

namespace morve::app {
namespace {

using Stage = RoroOvenOperationStage;
using Tone = RoroOvenLampTone;

class Oven : public ::testing::Test {
 protected:
  testing::ShippedTablesBundle bundle_;
  AlphaStrings s_{"en", bundle_.path()};
};

TEST_F(Oven, TheFirstRowThatHoldsDecidesThePanel) {
  const auto running = RoroOvenPresentation::resolve(true, true, true, true, true, true, Stage::copying, s_);
  EXPECT_EQ(running, (RoroOvenPresentation{Tone::green, Tone::orange, true, false, s_.v1("cancel"), s_.t("copyTitle"),
                                           s_.v1("copyingDCPData")}));
  const auto confirming = RoroOvenPresentation::resolve(true, true, false, false, true, false, Stage::failed, s_);
  EXPECT_EQ(confirming.title, s_.t("eraseReviewTitle"));
  EXPECT_EQ(confirming.morvLamp, Tone::orange);
  const auto complete = RoroOvenPresentation::resolve(true, true, true, false, false, false, Stage::complete, s_);
  EXPECT_EQ(complete.morvLamp, Tone::green);
  EXPECT_FALSE(complete.morvPulse);
  const auto ready = RoroOvenPresentation::resolve(true, true, true, false, false, false, Stage::idle, s_, "APPEND");
  EXPECT_TRUE(ready.morvPulse);
  EXPECT_EQ(ready.morvButtonTitle, "MORV");
  EXPECT_EQ(ready.title, s_.t("appendReadyTitle"));
  EXPECT_EQ(RoroOvenPresentation::resolve(true, true, true, false, false, false, Stage::idle, s_, "append").title,
            s_.v1("readyToMorvWorkflow"));
  const auto empty = RoroOvenPresentation::resolve(false, false, false, false, false, false, Stage::idle, s_);
  EXPECT_EQ(empty, (RoroOvenPresentation{Tone::orange, Tone::off, false, false, "MORV", s_.t("preSetupTitle"),
                                         s_.t("selectBothDetail")}));
  EXPECT_EQ(RoroOvenPresentation::resolve(true, false, false, false, false, false, Stage::idle, s_).detail,
            s_.t("selectMediaDetail"));
  EXPECT_EQ(RoroOvenPresentation::resolve(true, true, true, false, false, true, Stage::formatting, s_).detail,
            "Creating the EXT file system.");
}

TEST(OvenRules, PreparingVerificationAndTargetSelection) {
  EXPECT_TRUE(RoroOvenPresentation::isPreparingVerification("MORV", "Verifying", 0, 10, true, false));
  EXPECT_FALSE(RoroOvenPresentation::isPreparingVerification("MORV", "Verifying", 0, 0, true, false));
  EXPECT_FALSE(RoroOvenPresentation::isPreparingVerification("MORV", "Verifying", 1, 10, true, false));
  EXPECT_FALSE(RoroOvenPresentation::isPreparingVerification("MORV", "verifying", 0, 10, true, false));
  EXPECT_FALSE(RoroOvenPresentation::isPreparingVerification("APPEND", "Verifying", 0, 10, true, false));
  EXPECT_FALSE(RoroOvenPresentation::isPreparingVerification("MORV", "Verifying", std::nullopt, 10, true, false));
  EXPECT_TRUE(permitsTarget({}, 7));
  EXPECT_FALSE(permitsTarget({7, 8}, 7));
  EXPECT_EQ(OvenSemanticPalette::lampColour(Tone::off).opacity, 0.75);
  EXPECT_EQ(OvenSemanticPalette::topShade().size(), 3u);
  EXPECT_EQ(OvenSemanticPalette::topShade().back().opacity, 0);
}

TEST(ProductVersion, ParsesAndOrdersDottedVersions) {
  EXPECT_EQ(ProductVersion::parse(" v1.2.0\n")->components(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ProductVersion::parse("0")->components(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(ProductVersion::parse("0.0")->components(), (std::vector<std::int64_t>{0}));
  for (const char* bad : {"", "v", "1..2", ".1", "1.", "1.2b", "1.-2", "+1", "99999999999999999999"}) {
    EXPECT_FALSE(ProductVersion::parse(bad)) << bad;
  }
  EXPECT_TRUE(*ProductVersion::parse("1.2") < *ProductVersion::parse("1.10"));
  EXPECT_TRUE(*ProductVersion::parse("1.9.9") < *ProductVersion::parse("2"));
  EXPECT_EQ(*ProductVersion::parse("1.0"), *ProductVersion::parse("1"));
  EXPECT_FALSE(*ProductVersion::parse("1.0") < *ProductVersion::parse("1"));
}

TEST(ProductUpdateManifest, DecodesTheRequiredKeysByType) {
  const std::string base = R"({"latestVersion":"2.1","minimumVersion":"2.0","downloadUrlJa":"j","downloadUrlEn":"e",)"
                           R"("releaseNotesJa":"n","releaseNotesEn":"n","mandatory":false)";
  EXPECT_EQ(ProductUpdateManifest::decode(base + "}").latestVersion, "2.1");
  EXPECT_FALSE(ProductUpdateManifest::decode(base + R"(,"sha256":null,"extra":1})").sha256);
  EXPECT_THROW(ProductUpdateManifest::decode(R"({"latestVersion":"2.1"})"), std::invalid_argument);
  std::string textual = base;
  textual.replace(textual.find("false"), 5, "\"false\"");
  EXPECT_THROW(ProductUpdateManifest::decode(textual + "}"), std::invalid_argument);
  EXPECT_THROW(ProductUpdateManifest::decode("[]"), std::invalid_argument);
}

}  // namespace
}  // namespace morve::app
