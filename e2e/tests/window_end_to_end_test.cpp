// The application's real window as the session user runs it over the
// installed product, under the offscreen platform: the daemon, two image
// sticks in a temporary system root, the window clicked through from the
// empty window to the batch's summary notice (the DCP chosen in the folder
// panel, both sticks ticked, Parallel, the start, the erase confirmation),
// its screenshots of the main states kept under the build's screenshot
// folder, and both sticks proven on the host.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "strings/localization.h"
#include "e2e/morv_road.h"
#include "e2e/tests/window_run.h"
#include "platform/testing/privileged.h"
#include "platform/testing/test_fonts.h"

namespace morve::e2e {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kTargetBytes = 3ULL << 30;
// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 1ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 20;

TEST(WindowEndToEnd, TheWindowIsClickedThroughAParallelMorvOfTwoSticksToItsSummary) {
  // The window it starts draws with the build's own fonts.
  morve::testing::useTheBuildsFonts();
  if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
  const InstalledRoot root(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
  // Registered as the installer registers it, so the window's inspection
  // finds the running daemon to be the registered service.
  const HostRun enabled = runHost({"systemctl", "--root=" + root.path().string(), "enable", "Quenlow.service"});
  ASSERT_EQ(enabled.status, 0) << enabled.output;
  RunningDaemon daemon(root);
  const fs::path dcp =
      generateDcp(root.sharedFolder("source") / "MORVE_E2E_WINDOW", "Morve window", kPictureBytes, kSoundBytes);
  const ImageSticks sticks(root, 2, kTargetBytes);

  const WindowRun window =
      runWindow(root, dcp, sticks.names(), root.userFolder("window"), root.userFolder("window-screenshots"));
  // The screenshots are kept for a person to look at, whatever the outcome;
  // those of an earlier run go first, so none is taken for this run's.
  fs::create_directories(MORVE_E2E_SCREENSHOT_FOLDER);
  for (const auto& entry : fs::directory_iterator(MORVE_E2E_SCREENSHOT_FOLDER)) {
    if (entry.path().filename().string().starts_with("ambrel-e2e-")) fs::remove(entry.path());
  }
  for (const auto& [state, file] : window.screenshots) {
    std::error_code ignored;
    fs::copy_file(file, fs::path(MORVE_E2E_SCREENSHOT_FOLDER) / fs::path(file).filename(),
                  fs::copy_options::overwrite_existing, ignored);
  }
  ASSERT_EQ(window.run.status, 0) << linesOf(window) << "daemon log:\n" << daemon.log();
  // Only the sticks are offered: never the system disk.
  EXPECT_EQ(window.said.at("media"), (Json{"sdb", "sdc"})) << linesOf(window);
  EXPECT_EQ(window.said.at("confirmation")["targets"], 2);
  // The erase sheet says how many drives it erases.
  EXPECT_EQ(window.said.at("confirmation")["title"], "Erase 2 Drives") << linesOf(window);
  EXPECT_EQ(window.said.at("confirmation")["erase"], "Erase All and Write");
  EXPECT_EQ(window.said.at("confirmation")["warning"], "Everything on these 2 drives will be erased.");
  for (const char* state :
       {"empty", "dcp-chosen", "target-sheet", "targets-chosen", "confirmation", "writing", "completed"}) {
    EXPECT_TRUE(window.screenshots.contains(state)) << state << "\n" << linesOf(window);
  }
  // The window polls once a second; a machine fast enough to verify a
  // small DCP in less may pass the verification between two polls.
  if (!window.screenshots.contains("verifying")) std::cout << "the window's polls did not see the verification\n";
  const Json& state = window.said.at("result")["state"];
  EXPECT_EQ(state["lastResult"]["result"], "COMPLETE") << state;
  EXPECT_EQ(state["diagnostic"], nullptr) << "no reply was refused by the model's gates";
  EXPECT_EQ(state["batchSummary"]["complete"], 2) << state;
  // The summary shows a block per stick, each with its report found in the
  // target's job folder.
  const Json& blocks = window.said.at("summary");
  EXPECT_EQ(blocks.size(), 2u) << blocks;
  for (const auto& [serial, block] : blocks.items()) {
    EXPECT_EQ(block["shown"], true) << serial;
    EXPECT_EQ(block["report"], true) << serial;
  }
  // What a person reads at the end: both written and verified, each drive
  // named and told apart, each stage timed.
  const Json& read = window.said.at("read");
  EXPECT_EQ(read["title"], "2 of 2 targets complete") << read;
  EXPECT_EQ(read["detail"], "Complete: 2  Cancelled: 0  Failed: 0  Skipped: 0") << read;
  std::set<std::string> descriptions;
  for (const auto& [serial, target] : read["targets"].items()) {
    EXPECT_EQ(target["result"], "Written and verified") << target;
    EXPECT_EQ(target["state"], "Written and verified") << target;
    EXPECT_NE(target["name"].get<std::string>().find(" (sd"), std::string::npos) << target;
    const std::string description = target.value("description", "");
    // The stand-in sticks' maker and the ends of their serials.
    EXPECT_EQ(target["model"], "SanDisk Ultra Fit") << target;
    EXPECT_NE(description.find("  \u2022  \u2026" "739"), std::string::npos) << target;
    descriptions.insert(description);
    for (const char* stage : {"timing-format", "timing-copy", "timing-verify", "timing-total"}) {
      const std::string timing = target.value(stage, "");
      EXPECT_FALSE(timing.empty() || timing == "\u2014") << stage << " " << target;
    }
  }
  EXPECT_EQ(descriptions.size(), 2u) << "the two sticks' rows read apart: " << read;
  for (std::size_t n = 0; n < sticks.size(); ++n) EXPECT_EQ(checkTarget(sticks.image(n), dcp), "") << "target " << n + 1;
  for (std::size_t n = 0; n < sticks.size(); ++n) EXPECT_EQ(sticks.holdersAfter(n), std::vector<std::string>{});
  EXPECT_TRUE(daemon.running());
}

// Every "MORV target N (...): <what> P% (" line of the Marnock logs under
// `folder` (Tarrow keeps Marnock's own lines beside each operation), in order.
std::vector<std::string> progressLinesIn(const fs::path& folder, const std::string& what) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
    if (entry.path().filename() != "marnock.log") continue;
    std::ifstream log(entry.path());
    for (std::string line; std::getline(log, line);) {
      const std::size_t at = line.find("): " + what + " ");
      const std::size_t digit = at == std::string::npos ? at : at + 4 + what.size();
      if (line.starts_with("MORV target ") && digit < line.size() && std::isdigit(static_cast<unsigned char>(line[digit]))) {
        lines.push_back(line);
      }
    }
  }
  return lines;
}

// The bar's values strictly between empty and full.
std::set<int> valuesUnderWay(const Json& values) {
  std::set<int> under;
  for (const Json& value : values) {
    if (value.is_number_integer() && value.get<int>() > 0 && value.get<int>() < 1000) under.insert(value.get<int>());
  }
  return under;
}

// One picture file of a gibibyte: its copy and its read-back are seen to
// move inside the file, at least five times each before they end, in
// Marnock's own lines and in the window's bar (whatever the machine's pace:
// a line comes every few seconds or every tenth, the bar with the runner's
// once-a-second samples).
TEST(WindowEndToEnd, TheProgressOfAGibibytePictureMovesOnTheCommandLineAndInTheWindow) {
  morve::testing::useTheBuildsFonts();
  if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
  const InstalledRoot root(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
  const HostRun enabled = runHost({"systemctl", "--root=" + root.path().string(), "enable", "Quenlow.service"});
  ASSERT_EQ(enabled.status, 0) << enabled.output;
  RunningDaemon daemon(root);
  const fs::path dcp = generateDcp(root.sharedFolder("source") / "MORVE_E2E_LARGE", "Morve large", 1ULL << 30, kSoundBytes);
  const ImageSticks sticks(root, 1, kTargetBytes);

  const WindowRun window = runWindow(root, dcp, sticks.names(), root.userFolder("window"),
                                     root.userFolder("window-screenshots"), {"--one"});
  keepScreenshots(window, "ambrel-e2e-large-");
  ASSERT_EQ(window.run.status, 0) << linesOf(window) << "daemon log:\n" << daemon.log();
  EXPECT_EQ(window.said.at("result")["state"]["lastResult"]["result"], "COMPLETE") << linesOf(window);

  for (const char* what : {"copied", "read back"}) {
    const std::vector<std::string> lines = progressLinesIn(root.path(), what);
    std::set<std::string> underWay;
    for (const std::string& line : lines) {
      if (line.find(" 100% (") == std::string::npos) underWay.insert(line.substr(line.find("): ")));
    }
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    std::cout << what << ", the lines before the end:\n" << all;
    EXPECT_GE(underWay.size(), 5u) << what << ":\n" << all;
    EXPECT_TRUE(!lines.empty() && lines.back().find(" 100% (") != std::string::npos) << what << ":\n" << all;
  }
  const Json& bar = window.said.at("bar");
  std::cout << "the window's bar (of 1000): " << bar.dump() << "\n";
  EXPECT_GE(valuesUnderWay(bar.value("Copying", Json::array())).size(), 5u) << bar;
  EXPECT_GE(valuesUnderWay(bar.value("Verifying", Json::array())).size(), 5u) << bar;
  EXPECT_EQ(checkTarget(sticks.image(0), dcp), "");
  EXPECT_TRUE(daemon.running());
}

// A payload the window sees copying for a while, to break the copy under way.
constexpr std::uint64_t kFaultPictureBytes = 48ULL << 20;

class WindowFaultEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    morve::testing::useTheBuildsFonts();
    if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
    root_ = std::make_unique<InstalledRoot>(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
    const HostRun enabled = runHost({"systemctl", "--root=" + root_->path().string(), "enable", "Quenlow.service"});
    ASSERT_EQ(enabled.status, 0) << enabled.output;
    daemon_ = std::make_unique<RunningDaemon>(*root_);
    dcp_ = generateDcp(root_->sharedFolder("source") / "MORVE_E2E_FAULT", "Morve fault", kFaultPictureBytes, kSoundBytes);
  }

  std::unique_ptr<InstalledRoot> root_;
  std::unique_ptr<RunningDaemon> daemon_;
  fs::path dcp_;
};

// The stick is pulled while the window shows the copy: its row stays with
// the failure and its cause, no binding failure is raised, the stop the
// user presses completes, and File > Quit ends the application.
TEST_F(WindowFaultEndToEnd, ADrivePulledMidCopyFailsInItsRowTheStopCompletesAndTheApplicationQuits) {
  ImageSticks sticks(*root_, 1, kTargetBytes);
  std::atomic<bool> pulled = false;
  const WindowRun window = runWindow(*root_, dcp_, sticks.names(), root_->userFolder("window"),
                                     root_->userFolder("window-screenshots"), {"--fault", "pull", "--quit"},
                                     [&](const MarnockLine& line) {
                                       if (!pulled && line.text.starts_with("WINDOW copying ")) {
                                         sticks.pull(0);
                                         pulled = true;
                                       }
                                     });
  keepScreenshots(window, "ambrel-e2e-pull-");
  ASSERT_TRUE(pulled) << linesOf(window);
  ASSERT_EQ(window.run.status, 0) << linesOf(window) << "daemon log:\n" << daemon_->log();
  const std::string serial = window.said.at("gone")["targets"].at(0);
  // The run's description outlived the drive's listing: no binding failure.
  EXPECT_EQ(window.said.at("gone")["diagnostic"], nullptr) << linesOf(window);
  const Json& failure = window.said.at("failure");
  EXPECT_EQ(failure["targets"], (Json{serial})) << "the pulled drive keeps its row";
  const std::string row = joinedTexts(failure["row"]);
  EXPECT_NE(row.find("SanDisk Ultra Fit"), std::string::npos) << row;
  EXPECT_NE(row.find("removed"), std::string::npos) << "the row says why it failed: " << row;
  const Json& state = window.said.at("result")["state"];
  EXPECT_NE(state["lastResult"]["result"], "COMPLETE") << state;
  EXPECT_EQ(state["recoveryBlocked"], false) << state;
  EXPECT_NE(state["diagnostic"], "OPERATION_PROJECTION_BINDING") << state;
  EXPECT_FALSE(state["busy"].get<bool>()) << "the stop completed";
  EXPECT_EQ(window.said.at("quit")["terminated"], true) << linesOf(window);
  EXPECT_TRUE(daemon_->running());
}

// One byte of the source changes while the window's MORV reads it: the
// panel, the error sheet, the saved error report and the run's report all
// say so, name the drive and the operation.
class WindowSourceChanged : public WindowFaultEndToEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(WindowSourceChanged, IsToldTheSameInTheHeaderTheRowTheSheetAndTheReports) {
  const std::string language = GetParam();
  const ImageSticks sticks(*root_, 1, kTargetBytes);
  const fs::path changed = largestFile(dcp_);
  std::atomic<bool> done = false;
  const WindowRun window = runWindow(*root_, dcp_, sticks.names(), root_->userFolder("window"),
                                     root_->userFolder("window-screenshots"),
                                     {"--fault", "source", "--language", language}, [&](const MarnockLine& line) {
                                       if (!done && line.text.starts_with("WINDOW copying ")) {
                                         changeOneByte(changed);
                                         done = true;
                                       }
                                     });
  keepScreenshots(window, "ambrel-e2e-source-" + language + "-");
  ASSERT_TRUE(done) << linesOf(window);
  ASSERT_EQ(window.run.status, 0) << linesOf(window) << "daemon log:\n" << daemon_->log();
  const app::AlphaStrings strings(language, root_->app().string());
  const auto row = [&](std::string_view key, const std::string& value) { return strings.t(key) + ": " + value; };
  const Json& failure = window.said.at("failure");
  const Json& state = window.said.at("result")["state"];
  ASSERT_EQ(state["lastResult"]["result"], "FAILED") << state;
  const Json& target = state["lastResult"]["targets"].at(0);
  const std::string operation = target["operationId"];
  const std::string sheet = joinedTexts(failure["errorSheet"]);
  const std::string report = failure.value("errorReport", "");
  // The sheet and the saved report name the drive and its operation, and
  // what the service did.
  EXPECT_NE(sheet.find("Ultra Fit"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find(operation), std::string::npos) << sheet;
  EXPECT_NE(report.find(row("reportOperationID", operation)), std::string::npos) << report;
  EXPECT_NE(report.find("Ultra Fit | capacity="), std::string::npos) << report;
  EXPECT_EQ(report.find(row("reportServiceState", strings.t("notObserved"))), std::string::npos) << report;
  EXPECT_EQ(report.find("Translation unavailable"), std::string::npos) << report;
  // The header says what the sheet says: never that the drive's release
  // was not confirmed beside a sheet that says every resource was released.
  const std::string detail = failure["detail"];
  EXPECT_NE(sheet.find(detail.substr(0, detail.find('\n'))), std::string::npos) << detail << "\n" << sheet;
  // Every place names the changed source: the header, the row, the sheet,
  // the saved error report and the run's report.
  const std::string changedWords = strings.t("error_SOURCE_CHANGED");
  EXPECT_NE(detail.find(changedWords), std::string::npos) << detail << "\n" << target.dump();
  EXPECT_NE(sheet.find(changedWords), std::string::npos) << sheet;
  EXPECT_NE(report.find(changedWords), std::string::npos) << report;
  EXPECT_EQ(target.value("diagnostic", ""), "SOURCE_DRIFT") << target.dump();
  // The window's report of the target: its read-back passed before the
  // failure and says so, with the cause, the drive and the product.
  const std::string targetReport = failure.value("report", "");
  if (!targetReport.empty()) {
    EXPECT_EQ(targetReport.find(row("verifyMethod", strings.t("notObserved"))), std::string::npos) << targetReport;
    EXPECT_NE(targetReport.find(row("reportErrorCode", "SOURCE_DRIFT")), std::string::npos) << targetReport;
    EXPECT_NE(targetReport.find(row("reportErrorMessage", changedWords)), std::string::npos) << targetReport;
    EXPECT_NE(targetReport.find(row("reportDisk", sticks.names().front())), std::string::npos) << targetReport;
    EXPECT_NE(targetReport.find(row("reportExecutionPolicy", "Serial")), std::string::npos) << targetReport;
    for (const char* key : {"reportVersion", "reportCapacity", "reportVolumeLabel"}) {
      EXPECT_NE(targetReport.find(strings.t(key) + ": "), std::string::npos) << key << "\n" << targetReport;
    }
  }
  EXPECT_EQ(sticks.holdersAfter(0), std::vector<std::string>{});
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowSourceChanged, ::testing::Values("en", "ja"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace morve::e2e
