// The application's model (no window) as the session user runs it over the
// installed product, with a DCP on a stick as the source: the stick listed
// and loaded as the source disk, its packages read by Tarrow through
// Marnock's inspection and the source reader's real guest, a Serial start
// onto another stick through the confirmation and the activation, the
// batch written from the disk the reader lends, proven on the host, and
// the source stick left as it was.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/morv_road.h"
#include "platform/testing/privileged.h"

namespace morve::e2e {
namespace {

using Json = nlohmann::json;

// The smallest drive the daemon takes.
constexpr std::uint64_t kStickBytes = 2ULL << 30;
// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 1ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 19;

TEST(ModelSourceStickEndToEnd, TheModelWritesTheDcpOfAHeldSourceStickOntoAnotherStick) {
  if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
  const InstalledRoot root(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
  const HostRun enabled = runHost({"systemctl", "--root=" + root.path().string(), "enable", "Quenlow.service"});
  ASSERT_EQ(enabled.status, 0) << enabled.output;
  RunningDaemon daemon(root);
  const fs::path dcp = generateDcp(root.sharedFolder("stick") / "MORVE_E2E_STICK", "Morve stick", kPictureBytes,
                                   kSoundBytes);
  // sdb holds the source, sdc is the target.
  const ImageSticks sticks(root, 2, kStickBytes);
  writeStickHolding(root, sticks, 0, dcp.parent_path(), "ext3");
  const std::string stickBefore = fileDigest(sticks.image(0));

  std::vector<std::string> settings;
  if (const char* accel = std::getenv("MORVE_CARRIER_ACCEL")) {
    settings.push_back(std::string("MORVE_CARRIER_ACCEL=") + accel);
  }
  const fs::path work = root.userFolder("model-stick");
  const MarnockRun run = runSessionProgram(
      root,
      {MORVE_E2E_MODEL, "--bundle", root.app().string(), "--work", work.string(), "--source-stick",
       sticks.names()[0], "--target", sticks.names()[1]},
      work, std::chrono::seconds(1800), {}, settings);
  ASSERT_EQ(run.status, 0) << run.output() << "daemon log:\n" << daemon.log();
  Json source;
  Json result;
  for (const MarnockLine& line : run.lines) {
    if (line.text.starts_with("MODEL source ")) source = Json::parse(line.text.substr(13), nullptr, false);
    if (line.text.starts_with("MODEL result ")) result = Json::parse(line.text.substr(13), nullptr, false);
  }
  ASSERT_EQ(source["items"].size(), 1u) << source;
  EXPECT_EQ(source["items"][0]["provider"], "ExtMediaSource");
  EXPECT_EQ(source["items"][0]["sourceNames"], Json::array({"MORVE_E2E_STICK"})) << source;
  EXPECT_EQ(source["ready"], true) << source;
  const Json& state = result["state"];
  EXPECT_EQ(state["lastResult"]["result"], "COMPLETE") << state;
  EXPECT_EQ(state["diagnostic"], nullptr) << "no reply was refused by the model's gates";
  // The runner's presented result names the stick's DCP and passed the
  // model's checks.
  EXPECT_EQ(result["presented"]["result"], "SUCCESS") << state["lastResult"];
  EXPECT_EQ(result["presented"]["reports"], 1) << result["presented"];
  EXPECT_EQ(result["presented"]["error"], nullptr) << result["presented"];
  EXPECT_TRUE(result["presented"]["saved"].is_string()) << "the model saved it: " << result["presented"];
  // Every byte of the DCP was copied and read back.
  const Json& report = state["lastResult"]["morvReport"]["reports"][0];
  EXPECT_GT(report.value("copiedBytes", std::uint64_t{0}), kPictureBytes) << state["lastResult"];
  EXPECT_EQ(report["copiedBytes"], report["verifiedBytes"]) << state["lastResult"];
  EXPECT_EQ(checkTarget(sticks.image(1), dcp), "") << run.output();
  EXPECT_EQ(fileDigest(sticks.image(0)), stickBefore) << "the source stick is only read";
  EXPECT_EQ(sticks.holdersAfter(0), std::vector<std::string>{}) << "the reader let the stick go";
  EXPECT_EQ(sticks.holdersAfter(1), std::vector<std::string>{});
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace morve::e2e
