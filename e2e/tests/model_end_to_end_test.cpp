// The application's model (no window) as the session user runs it over the
// installed product: Tarrow, Marnock's machine mode, the runtime clients
// and their carriers, the daemon, two image sticks in a temporary system
// root. The system disk is never offered; the DCP folder is added; a
// Parallel start takes the target snapshot and the confirmation; Marnock's
// activation request is verified and served; both sticks are written,
// proven on the host, and their reports and timings read back by the
// model. On the same daemon, one target is then cancelled while the other
// completes.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/morv_road.h"
#include "platform/testing/privileged.h"

namespace morve::e2e {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kTargetBytes = 3ULL << 30;
// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 1ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 20;

struct ModelRun {
  MarnockRun run;
  // Each milestone the model said, by name.
  std::map<std::string, Json> said;
  std::string failure;
};

ModelRun runModel(const InstalledRoot& root, const fs::path& dcp, const std::vector<std::string>& targets,
                  const fs::path& work, bool cancelFirst) {
  std::vector<std::string> arguments{MORVE_E2E_MODEL, "--bundle", root.app().string(), "--work", work.string(),
                                     "--dcp", dcp.string()};
  for (const std::string& target : targets) arguments.insert(arguments.end(), {"--target", target});
  if (cancelFirst) arguments.push_back("--cancel-first");
  ModelRun model{runSessionProgram(root, arguments, work, std::chrono::seconds(1800)), {}, {}};
  for (const MarnockLine& line : model.run.lines) {
    if (line.text.starts_with("MODEL_FAIL ")) model.failure = line.text;
    if (!line.text.starts_with("MODEL ")) continue;
    const std::size_t space = line.text.find(' ', 6);
    if (space == std::string::npos) continue;
    model.said[line.text.substr(6, space - 6)] = Json::parse(line.text.substr(space + 1), nullptr, false);
  }
  return model;
}

std::string linesOf(const ModelRun& model) {
  std::string text;
  for (const MarnockLine& line : model.run.lines) text += line.text + "\n";
  return text;
}

// The seconds of a clock text "HH:MM:SS" as the model shows a timing;
// nothing for any other text.
std::optional<long> secondsOf(const Json& clock) {
  if (!clock.is_string()) return std::nullopt;
  long hours = 0;
  int minutes = 0;
  int seconds = 0;
  char end = 0;
  if (std::sscanf(clock.get<std::string>().c_str(), "%ld:%2d:%2d%c", &hours, &minutes, &seconds, &end) != 3) {
    return std::nullopt;
  }
  return hours * 3600 + minutes * 60 + seconds;
}

// The row of the target `serial` in the model's published rows (keyed by
// the target's serial).
Json rowOf(const Json& state, const std::string& serial) {
  const Json& rows = state["targetProgress"];
  return rows.contains(serial) ? rows[serial] : Json();
}

TEST(ModelEndToEnd, TheModelRunsAParallelMorvThroughTheProductAndReadsItsReportsBack) {
  if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
  const InstalledRoot root(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
  // Registered as the installer registers it, so the model's inspection
  // finds the running daemon to be the registered service.
  const HostRun enabled = runHost({"systemctl", "--root=" + root.path().string(), "enable", "Quenlow.service"});
  ASSERT_EQ(enabled.status, 0) << enabled.output;
  RunningDaemon daemon(root);
  const fs::path dcp =
      generateDcp(root.sharedFolder("source") / "MORVE_E2E_MODEL", "Morve model", kPictureBytes, kSoundBytes);
  const ImageSticks sticks(root, 2, kTargetBytes);

  const ModelRun written = runModel(root, dcp, sticks.names(), root.userFolder("model"), false);
  ASSERT_EQ(written.run.status, 0) << linesOf(written) << "daemon log:\n" << daemon.log();
  // Only the sticks are offered: never the system disk.
  const Json& media = written.said.at("media");
  ASSERT_EQ(media.size(), 2u) << media;
  for (const Json& disk : media) EXPECT_TRUE(disk["wholeDisk"] == "sdb" || disk["wholeDisk"] == "sdc") << disk;
  EXPECT_EQ(written.said.at("confirmation")["targets"], 2);
  const Json& activation = written.said.at("activation");
  EXPECT_EQ(activation["yielded"], true) << linesOf(written);
  EXPECT_EQ(activation["handedTo"].size(), 1u) << activation;

  const Json& result = written.said.at("result");
  const Json& state = result["state"];
  EXPECT_EQ(state["lastResult"]["result"], "COMPLETE") << state;
  EXPECT_EQ(state["diagnostic"], nullptr) << "no reply was refused by the model's gates";
  EXPECT_EQ(state["batchSummary"]["complete"], 2) << state;
  for (const Json& target : result["targets"]) {
    EXPECT_EQ(rowOf(state, target["serialSHA256"])["state"], "COMPLETE") << target;
    EXPECT_TRUE(target["report"].is_string()) << "the model reads the target's report back: " << target;
    long stages = 0;
    for (const char* stage : {"format", "copy", "verify", "total"}) {
      const std::optional<long> seconds = secondsOf(target["timings"][stage]);
      ASSERT_TRUE(seconds) << "and its timings: " << target;
      if (std::string(stage) != "total") stages += *seconds;
    }
    // The times the target really took: a boot, a format and a copy are
    // never all over within a second.
    EXPECT_GT(*secondsOf(target["timings"]["total"]), 0) << target;
    EXPECT_GT(stages, 0) << target;
    // Each shown time is rounded to its second.
    EXPECT_GE(*secondsOf(target["timings"]["total"]) + 2, stages) << target;
  }
  // The runner's presented result of the batch passed the model's checks
  // and was saved.
  const Json& presented = result["presented"];
  EXPECT_EQ(presented["result"], "SUCCESS") << presented;
  EXPECT_EQ(presented["reports"], 2) << presented;
  EXPECT_TRUE(presented["saved"].is_string()) << presented;
  EXPECT_EQ(presented["error"], nullptr) << presented;
  for (std::size_t n = 0; n < sticks.size(); ++n) EXPECT_EQ(checkTarget(sticks.image(n), dcp), "") << "target " << n + 1;

  // The same daemon: the first target cancelled while the other completes.
  const ModelRun cancelled = runModel(root, dcp, sticks.names(), root.userFolder("model-cancel"), true);
  ASSERT_EQ(cancelled.run.status, 0) << linesOf(cancelled) << "daemon log:\n" << daemon.log();
  ASSERT_TRUE(cancelled.said.contains("cancel")) << linesOf(cancelled);
  const Json& ended = cancelled.said.at("result")["state"];
  const Json& targets = cancelled.said.at("result")["targets"];
  EXPECT_EQ(rowOf(ended, targets[0]["serialSHA256"])["state"], "CANCELLED") << ended;
  EXPECT_EQ(rowOf(ended, targets[1]["serialSHA256"])["state"], "COMPLETE") << ended;
  EXPECT_EQ(checkTarget(sticks.image(1), dcp), "") << "the target that was not cancelled";
  EXPECT_EQ(cancelled.said.at("result")["presented"]["result"], "CANCELLED") << cancelled.said.at("result");
  for (std::size_t n = 0; n < sticks.size(); ++n) EXPECT_EQ(sticks.holdersAfter(n), std::vector<std::string>{});
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace morve::e2e
