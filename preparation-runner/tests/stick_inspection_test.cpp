// What Marnock's inspection of a held stick makes of the held item: only an
// "inspected" event for that very stick, with its folders and bytes, from a
// Marnock that ended well, makes it ready; a refusal keeps its reason.
#include "preparation-runner/stick_inspection.h"

#include <gtest/gtest.h>

namespace morve::runner {
namespace {

using Json = nlohmann::json;

std::string lineOf(const Json& event) { return event.dump() + "\n"; }

const Json kInspected = {
    {"event", "inspected"}, {"sourceStick", "sdb"}, {"sourceNames", {"Feature_FTR", "Trailer_TLR"}}, {"sourceBytes", 9000}};

TEST(StickInspection, OnlyAnInspectionOfThatStickThatEndedWellMakesItReady) {
  const StickInspection passed = inspectionOf("MORV source ...\n" + lineOf(kInspected), ExitStatus::exited(0), "sdb");
  ASSERT_TRUE(passed.passed);
  EXPECT_EQ(passed.sourceNames, Json::array({"Feature_FTR", "Trailer_TLR"}));
  EXPECT_EQ(passed.sourceBytes, 9000u);

  Json noNames = kInspected;
  noNames["sourceNames"] = Json::array();
  Json nameless = kInspected;
  nameless["sourceNames"] = Json::array({""});
  Json negative = kInspected;
  negative["sourceBytes"] = -1;
  Json another = kInspected;
  another["sourceStick"] = "sdc";
  const struct {
    const char* why;
    std::string output;
    ExitStatus status;
    std::string reason;
    std::string detail;
  } cases[] = {
      {"a refusal with what it concerns",
       lineOf({{"event", "refused"}, {"reason", "DCP_ASSETMAP_MISSING: no DCP folder on the source"}}),
       ExitStatus::exited(65), "DCP_ASSETMAP_MISSING", "no DCP folder on the source"},
      {"a refusal of a code alone", lineOf({{"event", "refused"}, {"reason", "SOURCE_NOT_A_USB_DISK"}}),
       ExitStatus::exited(65), "SOURCE_NOT_A_USB_DISK", "sdb"},
      {"a failure", lineOf({{"event", "failed"}, {"reason", "MARNOCK_FAIL no reader"}}), ExitStatus::exited(70),
       "SOURCE_INSPECTION_FAILED", "MARNOCK_FAIL no reader"},
      {"an inspection that did not end well", lineOf(kInspected), ExitStatus::exited(1), "SOURCE_INSPECTION_FAILED",
       "sdb"},
      {"an inspection ended by a signal", lineOf(kInspected), ExitStatus::signaled(9), "SOURCE_INSPECTION_FAILED",
       "sdb"},
      {"another stick's inspection", lineOf(another), ExitStatus::exited(0), "SOURCE_INSPECTION_FAILED", "sdb"},
      {"no folders", lineOf(noNames), ExitStatus::exited(0), "SOURCE_INSPECTION_FAILED", "sdb"},
      {"a folder without a name", lineOf(nameless), ExitStatus::exited(0), "SOURCE_INSPECTION_FAILED", "sdb"},
      {"bytes that are no count", lineOf(negative), ExitStatus::exited(0), "SOURCE_INSPECTION_FAILED", "sdb"},
      {"nothing said", "", ExitStatus::exited(0), "SOURCE_INSPECTION_FAILED", "sdb"},
      {"a refusal after the inspection", lineOf(kInspected) + lineOf({{"event", "refused"}, {"reason", "LATE: x"}}),
       ExitStatus::exited(0), "LATE", "x"},
  };
  for (const auto& c : cases) {
    const StickInspection inspection = inspectionOf(c.output, c.status, "sdb");
    EXPECT_FALSE(inspection.passed) << c.why;
    EXPECT_EQ(inspection.reason, c.reason) << c.why;
    EXPECT_EQ(inspection.detail, c.detail) << c.why;
  }
}

TEST(StickInspection, TheHeldItemIsReadyWithItsFoldersOrRefusedWithTheReason) {
  Json item = {{"id", "media-1"}, {"provider", "ExtMediaSource"}, {"wholeDisk", "sdb"}};
  applyInspection(item, inspectionOf(lineOf(kInspected), ExitStatus::exited(0), "sdb"));
  EXPECT_EQ(item["sourceClassification"],
            (Json{{"state", "READY"}, {"excludedFiles", Json::array()}, {"details", Json::array()}}));
  EXPECT_EQ(item["sourceNames"], kInspected["sourceNames"]);
  EXPECT_EQ(item["bytes"], 9000);

  Json refused = {{"id", "media-1"}, {"provider", "ExtMediaSource"}, {"wholeDisk", "sdb"}};
  applyInspection(refused, inspectionOf("", ExitStatus::exited(70), "sdb"));
  EXPECT_EQ(refused["sourceClassification"]["state"], "REFUSED");
  EXPECT_EQ(refused["sourceClassification"]["details"],
            Json::array({{{"reason", "SOURCE_INSPECTION_FAILED"}, {"path", "sdb"}}}));
  EXPECT_FALSE(refused.contains("sourceNames"));
}

}  // namespace
}  // namespace morve::runner
