// What Marnock's inspection of a held stick makes of the held item: only an
// "inspected" event for that very stick, with its folders and bytes, from a
// Marnock that ended well, makes it ready; a refusal keeps its reason.
#include "preparation-runner/stick_inspection.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"

namespace morve::runner {
namespace {

using Json = nlohmann::json;

// dump() without an indent keeps the whole event on one line, so calls can be joined into the
// output of a run that said several things.
std::string lineOf(const Json& event) { return event.dump() + "\n"; }

// The outer list becomes an object because each element is a pair that starts with a string; the
// two folder names are plain strings and become an array. The refused cases below copy this event
// and change one field, so a refusal can be traced to that field.
const Json kInspected = {
    {"event", "inspected"}, {"sourceStick", "sdb"}, {"sourceNames", {"Feature_FTR", "Trailer_TLR"}}, {"sourceBytes", 9000}};

TEST(StickInspection, OnlyAnInspectionOfThatStickThatEndedWellMakesItReady) {
  // The first line is not JSON and must be passed over: status 0 and a matching event after it are
  // enough.
  const StickInspection passed = inspectionOf("MORV source ...\n" + lineOf(kInspected), ExitStatus::exited(0), "sdb");
  ASSERT_TRUE(passed.passed);
  EXPECT_EQ(passed.sourceNames, Json::array({"Feature_FTR", "Trailer_TLR"}));
  EXPECT_EQ(passed.sourceBytes, 9000u);

  Json noNames = kInspected;
  // The key stays and its array is empty: an inspection has to name at least one folder.
  noNames["sourceNames"] = Json::array();
  Json nameless = kInspected;
  nameless["sourceNames"] = Json::array({""});
  Json negative = kInspected;
  // Stored as a signed number. It has to be refused as it stands, not converted into a huge
  // unsigned byte count.
  negative["sourceBytes"] = -1;
  Json another = kInspected;
  another["sourceStick"] = "sdc";
  // The reason of a refusal is cut at its colon: "LATE: x" gives the code "LATE" and the detail
  // "x". Without a colon the detail is the stick's name. Everything else gives
  // SOURCE_INSPECTION_FAILED, with the text of a "failed" event as detail if there is one and the
  // stick's name if not. The last row shows that a refusal wins over a good inspection before it,
  // even with status 0.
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
  // EXPECT lets the loop go on after a mismatch, and `why` names the row that caused it.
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
  // The whole object is compared, so an added key would fail here as well. The outer parentheses
  // keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(item["sourceClassification"],
            (Json{{"state", "READY"}, {"excludedFiles", Json::array()}, {"details", Json::array()}}));
  EXPECT_EQ(item["sourceNames"], kInspected["sourceNames"]);
  EXPECT_EQ(item["bytes"], 9000);

  // A fresh item, so that the missing "sourceNames" checked at the end cannot be confused with
  // names left by the ready one.
  Json refused = {{"id", "media-1"}, {"provider", "ExtMediaSource"}, {"wholeDisk", "sdb"}};
  applyInspection(refused, inspectionOf("", ExitStatus::exited(70), "sdb"));
  EXPECT_EQ(refused["sourceClassification"]["state"], "REFUSED");
  // The inspection's detail ends up as "path": empty output with status 70 gives the stick's name,
  // "sdb".
  EXPECT_EQ(refused["sourceClassification"]["details"],
            Json::array({{{"reason", "SOURCE_INSPECTION_FAILED"}, {"path", "sdb"}}}));
  EXPECT_FALSE(refused.contains("sourceNames"));
}

// Marnock's inspection runs under its time limit: one that never ends is
// stopped there and fails; a bundle without Marnock fails too.
TEST(StickInspection, ARunPastItsTimeLimitOrWithoutMarnockFails) {
  morve::testing::TemporaryFolder bundle("morve-stick-inspection-");
  const std::filesystem::path helpers = bundle.path() / "Contents/Helpers";
  const native::DeviceRoots roots{(bundle.path() / "sys").string(), (bundle.path() / "dev").string(),
                                  (bundle.path() / "boot_id").string()};
  // Has to run before the program is copied in. The reason is the general one, and only the detail
  // tells a failed launch from a bad answer.
  const StickInspection missing = inspectStick(bundle.path().string(), "sdb", roots, {"PATH=/usr/bin:/bin"});
  EXPECT_FALSE(missing.passed);
  EXPECT_EQ(missing.reason, "SOURCE_INSPECTION_FAILED");
  EXPECT_EQ(missing.detail, "launchFailed");

  morve::testing::copyProgram(MORVE_TEST_MACHINE_STAND_IN, helpers / "Marnock");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(helpers / "inspection-hang") << "never ends\n";
  // The call above leaves the limit at its default; half a second here keeps the test short.
  const StickInspection late =
      inspectStick(bundle.path().string(), "sdb", roots, {"PATH=/usr/bin:/bin"}, std::chrono::milliseconds(500));
  EXPECT_FALSE(late.passed);
  EXPECT_EQ(late.reason, "SOURCE_INSPECTION_FAILED");
  EXPECT_EQ(late.detail, "timedOut");
}

}  // namespace
}  // namespace morve::runner
