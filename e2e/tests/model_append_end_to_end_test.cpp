// The application's model (no window) appends as the session user over the
// installed product: Tarrow's append job, the read inspector Sabrette,
// Marnock's append mode, the runtime client and its carriers, the daemon,
// and an image stick in a temporary system root that already holds ext3
// with DCP A. The model offers the stick, starts the append, takes the
// confirmation with the free space the inspection read and the presented
// result; the stick is proven on the host: e2fsck clean, DCP B byte for
// byte, every entry of A as it was, nothing staged left.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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
constexpr std::uint64_t kSoundBytes = 1ULL << 20;

TEST(ModelAppendEndToEnd, TheModelAppendsADcpOntoAStickHoldingOneAndLeavesTheHeldOneAsItWas) {
  if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
  const InstalledRoot root(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
  if (!appendImagesInstalled(root)) MORVE_SKIP_PRIVILEGED() << "the append guest images are not built";
  // Registered as the installer registers it, so the model's inspection
  // finds the running daemon to be the registered service.
  const HostRun enabled = runHost({"systemctl", "--root=" + root.path().string(), "enable", "Quenlow.service"});
  ASSERT_EQ(enabled.status, 0) << enabled.output;
  RunningDaemon daemon(root);
  const fs::path held = generateDcp(root.sharedFolder("held") / "MORVE_E2E_HELD", "Morve held", kPictureBytes,
                                    kSoundBytes);
  const fs::path added = generateDcp(root.sharedFolder("added") / "MORVE_E2E_ADDED", "Morve added", kPictureBytes,
                                     kSoundBytes);
  const ImageSticks sticks(root, 1, kStickBytes);
  writeStickHolding(root, sticks, 0, held.parent_path(), "ext3");
  const std::vector<std::string> before = entriesOn(sticks.image(0));

  const fs::path work = root.userFolder("model-append");
  const MarnockRun run = runSessionProgram(root,
                                           {MORVE_E2E_MODEL, "--bundle", root.app().string(), "--work", work.string(),
                                            "--dcp", added.string(), "--target", sticks.names().front(), "--append"},
                                           work, std::chrono::seconds(3600));
  std::map<std::string, Json> said;
  std::string lines;
  for (const MarnockLine& line : run.lines) {
    lines += line.text + "\n";
    if (!line.text.starts_with("MODEL ")) continue;
    const std::size_t space = line.text.find(' ', 6);
    if (space != std::string::npos) {
      said[line.text.substr(6, space - 6)] = Json::parse(line.text.substr(space + 1), nullptr, false);
    }
  }
  ASSERT_EQ(run.status, 0) << lines << "daemon log:\n" << daemon.log();
  const Json& media = said.at("media");
  ASSERT_EQ(media.size(), 1u) << "only the stick is offered: " << media;
  const Json& confirmation = said.at("confirmation");
  EXPECT_EQ(confirmation["operation"], "APPEND");
  EXPECT_EQ(confirmation["targets"], 1);
  ASSERT_TRUE(confirmation["availableBytes"].is_number_unsigned()) << confirmation;
  EXPECT_GT(confirmation["availableBytes"].get<std::uint64_t>(), 1ULL << 30) << "the inspection read the free space";
  EXPECT_LT(confirmation["availableBytes"].get<std::uint64_t>(), kStickBytes);
  EXPECT_EQ(confirmation["observed"], confirmation["availableBytes"]) << "the model keeps the runner's reading";
  const Json& result = said.at("result");
  EXPECT_EQ(result["state"]["lastResult"]["result"], "COMPLETE") << result;
  EXPECT_EQ(result["state"]["diagnostic"], nullptr) << "no reply was refused by the model's gates";
  EXPECT_EQ(result["presented"], "APPEND") << result;

  // e2fsck -fn clean and B byte for byte under its own name; every entry
  // of A as it was, the only new ones B's, nothing staged left.
  EXPECT_EQ(checkTarget(sticks.image(0), added), "");
  const std::vector<std::string> now = entriesOn(sticks.image(0));
  std::vector<std::string> lost;
  std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(lost));
  EXPECT_EQ(lost, std::vector<std::string>{}) << "entries of the held DCP changed or went";
  std::vector<std::string> grown;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(grown));
  EXPECT_FALSE(grown.empty());
  for (const std::string& entry : grown) {
    EXPECT_TRUE(entry.starts_with(added.filename().string())) << "not of the added DCP: " << entry;
  }
  for (const std::string& entry : now) EXPECT_EQ(entry.find(".morve-append-"), std::string::npos) << entry;
  EXPECT_EQ(sticks.holdersAfter(0), std::vector<std::string>{});
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace morve::e2e
