// The application's real window as the session user runs it over the
// installed product, under the offscreen platform: the daemon, two image
// sticks in a temporary system root, the window clicked through from the
// empty window to the batch's summary notice (the DCP chosen in the folder
// panel, both sticks ticked, Parallel, the start, the erase confirmation),
// its screenshots of the main states kept under the build's screenshot
// folder, and both sticks proven on the host.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/morv_road.h"
#include "platform/testing/privileged.h"
#include "platform/testing/test_fonts.h"

namespace morve::e2e {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kTargetBytes = 3ULL << 30;
// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 1ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 20;

struct WindowRun {
  MarnockRun run;
  // Each milestone the window program said, by name; the screenshots by state.
  std::map<std::string, Json> said;
  std::map<std::string, std::string> screenshots;
};

WindowRun runWindow(const InstalledRoot& root, const fs::path& dcp, const std::vector<std::string>& targets,
                    const fs::path& work, const fs::path& shots) {
  std::vector<std::string> arguments{MORVE_E2E_WINDOW, "--bundle", root.app().string(), "--work", work.string(),
                                     "--dcp", dcp.string(), "--screenshots", shots.string()};
  for (const std::string& target : targets) arguments.insert(arguments.end(), {"--target", target});
  const std::vector<std::string> settings{"QT_QPA_PLATFORM=offscreen",
                                          "XDG_RUNTIME_DIR=" + root.userFolder("runtime").string()};
  WindowRun window{runSessionProgram(root, arguments, work, std::chrono::seconds(1800), {}, settings), {}, {}};
  for (const MarnockLine& line : window.run.lines) {
    if (!line.text.starts_with("WINDOW ")) continue;
    const std::size_t space = line.text.find(' ', 7);
    if (space == std::string::npos) continue;
    const std::string name = line.text.substr(7, space - 7);
    const Json value = Json::parse(line.text.substr(space + 1), nullptr, false);
    if (name == "screenshot" && value.value("saved", false)) window.screenshots[value["state"]] = value["file"];
    window.said[name] = value;
  }
  return window;
}

std::string linesOf(const WindowRun& window) {
  std::string text;
  for (const MarnockLine& line : window.run.lines) text += line.text + "\n";
  return text;
}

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

}  // namespace
}  // namespace morve::e2e
