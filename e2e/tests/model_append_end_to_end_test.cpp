// The application's model (no window) appends as the session user over the
// installed product: Tarrow's append job, the read inspector Sabrette,
// Marnock's append mode, the runtime client and its carriers, the daemon,
// and an image stick in a temporary system root that already holds ext3
// with DCP A. The model offers the stick, reads it first through the writer
// carrier's read-only probe as the window reads a drive (ext3, DCP A at
// its root), starts the append, takes the
// confirmation with the free space the inspection read and the presented
// result; the stick is proven on the host: e2fsck clean, DCP B byte for
// byte, every entry of A as it was, nothing staged left. The same from the
// window under the offscreen platform, with its screenshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/morv_road.h"
#include "platform/crypto.h"
#include "platform/testing/privileged.h"
#include "strings/localization.h"

namespace morve::e2e {
namespace {

using Json = nlohmann::json;

// The smallest drive the daemon takes.
constexpr std::uint64_t kStickBytes = 2ULL << 30;
// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 1ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 20;

// The installed product with its daemon and one image stick that already
// holds DCP A; `session` runs a program of the application as the user
// and reads its milestones.
class AppendFromTheApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
    root_ = std::make_unique<InstalledRoot>(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
    if (!appendImagesInstalled(*root_)) MORVE_SKIP_PRIVILEGED() << "the append guest images are not built";
    // Registered as the installer registers it, so the model's inspection
    // finds the running daemon to be the registered service.
    const HostRun enabled = runHost({"systemctl", "--root=" + root_->path().string(), "enable", "Quenlow.service"});
    ASSERT_EQ(enabled.status, 0) << enabled.output;
    daemon_ = std::make_unique<RunningDaemon>(*root_);
    held_ = generateDcp(root_->sharedFolder("held") / "MORVE_E2E_HELD", "Morve held", kPictureBytes, kSoundBytes);
    added_ = generateDcp(root_->sharedFolder("added") / "MORVE_E2E_ADDED", "Morve added", kPictureBytes, kSoundBytes);
    sticks_ = std::make_unique<ImageSticks>(*root_, 1, kStickBytes);
    writeStickHolding(*root_, *sticks_, 0, held_.parent_path(), "ext3");
    before_ = entriesOn(sticks_->image(0));
  }

  void TearDown() override {
    if (HasFailure() && daemon_) std::cout << lines_ << "daemon log:\n" << daemon_->log();
  }

  // The milestones the program said, by name; its status in `status_`.
  std::map<std::string, Json> session(std::vector<std::string> arguments, const fs::path& work) {
    const MarnockRun run = runSessionProgram(*root_, std::move(arguments), work, std::chrono::seconds(3600));
    status_ = run.status;
    std::map<std::string, Json> said;
    for (const MarnockLine& line : run.lines) {
      lines_ += line.text + "\n";
      if (!line.text.starts_with("MODEL ")) continue;
      const std::size_t space = line.text.find(' ', 6);
      if (space != std::string::npos) {
        said[line.text.substr(6, space - 6)] = Json::parse(line.text.substr(space + 1), nullptr, false);
      }
    }
    return said;
  }

  static void expectAppendConfirmed(const Json& confirmation) {
    EXPECT_EQ(confirmation["operation"], "APPEND");
    EXPECT_EQ(confirmation["targets"], 1);
    ASSERT_TRUE(confirmation["availableBytes"].is_number_unsigned()) << confirmation;
    EXPECT_GT(confirmation["availableBytes"].get<std::uint64_t>(), 1ULL << 30) << "the inspection read the free space";
    EXPECT_LT(confirmation["availableBytes"].get<std::uint64_t>(), kStickBytes);
  }

  // e2fsck -fn clean and B byte for byte under its own name; every entry
  // of A as it was, the only new ones B's, nothing staged left.
  void expectAppendedOnTheHost() {
    EXPECT_EQ(checkTarget(sticks_->image(0), added_), "");
    const std::vector<std::string> now = entriesOn(sticks_->image(0));
    std::vector<std::string> lost;
    std::set_difference(before_.begin(), before_.end(), now.begin(), now.end(), std::back_inserter(lost));
    EXPECT_EQ(lost, std::vector<std::string>{}) << "entries of the held DCP changed or went";
    std::vector<std::string> grown;
    std::set_difference(now.begin(), now.end(), before_.begin(), before_.end(), std::back_inserter(grown));
    EXPECT_FALSE(grown.empty());
    for (const std::string& entry : grown) {
      EXPECT_TRUE(entry.starts_with(added_.filename().string())) << "not of the added DCP: " << entry;
    }
    for (const std::string& entry : now) EXPECT_EQ(entry.find(".morve-append-"), std::string::npos) << entry;
    EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
    EXPECT_TRUE(daemon_->running());
  }

  std::unique_ptr<InstalledRoot> root_;
  std::unique_ptr<RunningDaemon> daemon_;
  std::unique_ptr<ImageSticks> sticks_;
  fs::path held_;
  fs::path added_;
  std::vector<std::string> before_;
  int status_ = -1;
  std::string lines_;
};

TEST_F(AppendFromTheApplication, TheModelAppendsADcpOntoAStickHoldingOneAndLeavesTheHeldOneAsItWas) {
  const fs::path work = root_->userFolder("model-append");
  const auto said = session({MORVE_E2E_MODEL, "--bundle", root_->app().string(), "--work", work.string(), "--dcp",
                             added_.string(), "--target", sticks_->names().front(), "--append", "--probe"},
                            work);
  ASSERT_EQ(status_, 0);
  ASSERT_EQ(said.at("media").size(), 1u) << "only the stick is offered: " << said.at("media");
  const Json& probe = said.at("probe");
  EXPECT_EQ(probe["filesystem"], "EXT3") << probe;
  EXPECT_GT(probe["availableBytes"].get<std::uint64_t>(), 1ULL << 30) << probe;
  EXPECT_LT(probe["totalBytes"].get<std::uint64_t>(), kStickBytes) << probe;
  const Json heldEntry = {{"name_hex", lowerHex(asBytes(held_.filename().string()))}, {"kind", "DIR"}, {"dcp_like", true}};
  EXPECT_NE(std::find(probe["entries"].begin(), probe["entries"].end(), heldEntry), probe["entries"].end())
      << "the held DCP is seen at the stick's root: " << probe;
  const Json& confirmation = said.at("confirmation");
  expectAppendConfirmed(confirmation);
  EXPECT_EQ(confirmation["observed"], confirmation["availableBytes"]) << "the model keeps the runner's reading";
  const Json& result = said.at("result");
  EXPECT_EQ(result["state"]["lastResult"]["result"], "COMPLETE") << result;
  EXPECT_EQ(result["state"]["diagnostic"], nullptr) << "no reply was refused by the model's gates";
  EXPECT_EQ(result["presented"], "APPEND") << result;
  // The runtime client asked for the foreground with the confirmation the
  // user agreed to and waited for it: it was handed over once, and the
  // append went on only because the client took the grant.
  ASSERT_EQ(result["handedTo"].size(), 1u) << result;
  EXPECT_EQ(result["handedTo"][0]["role"], "append") << result;
  expectAppendedOnTheHost();
}

// The user's cancel once the copy began reaches Marnock as its interrupt
// through Tarrow: the append stops before its commit, is told as
// cancelled, and the stick is as it was.
TEST_F(AppendFromTheApplication, TheModelsCancelDuringTheCopyLeavesTheStickAsItWas) {
  const fs::path work = root_->userFolder("model-append-cancel");
  const auto said = session({MORVE_E2E_MODEL, "--bundle", root_->app().string(), "--work", work.string(), "--dcp",
                             added_.string(), "--target", sticks_->names().front(), "--append", "--cancel-first"},
                            work);
  ASSERT_EQ(status_, 0);
  ASSERT_TRUE(said.contains("cancel"));
  EXPECT_EQ(said.at("cancel")["phase"], "Copying");
  const Json& state = said.at("result")["state"];
  EXPECT_EQ(state["lastResult"]["resourceRecoveryComplete"], true) << state;
  EXPECT_EQ(checkTarget(sticks_->image(0), held_), "") << "the held DCP is still whole";
  // A machine quick enough to reach the commit before the cancel arrives
  // goes on to the append's durable end; the outcome is then told as
  // complete and must be so on the drive. Never anything in between.
  if (state["lastResult"]["result"] == "COMPLETE") {
    expectAppendedOnTheHost();
    return;
  }
  EXPECT_EQ(state["lastResult"]["result"], "CANCELLED") << state;
  EXPECT_EQ(entriesOn(sticks_->image(0)), before_) << "nothing was added or left staged";
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
  EXPECT_TRUE(daemon_->running());
}

// The same from the window under the offscreen platform: the Append
// button and its alert, the confirmation sheet showing the free space the
// inspection read, the completion sheet; its screenshots are kept.
class WindowAppendFromTheApplication : public AppendFromTheApplication,
                                       public ::testing::WithParamInterface<const char*> {};

TEST_P(WindowAppendFromTheApplication, TheWindowAppendsADcpOntoAStickHoldingOneAndShowsItsCompletion) {
  const fs::path work = root_->userFolder("window-append");
  const fs::path shots = root_->userFolder("window-screenshots");
  const auto said = session({MORVE_E2E_WINDOW_APPEND, "--bundle", root_->app().string(), "--work", work.string(), "--dcp",
                             added_.string(), "--target", sticks_->names().front(), "--screenshots", shots.string(),
                             "--language", GetParam()},
                            work);
  ASSERT_EQ(status_, 0);
  const Json& result = said.at("result");
  EXPECT_EQ(result["state"]["lastResult"]["result"], "COMPLETE") << result;
  EXPECT_EQ(result["state"]["diagnostic"], nullptr) << "no reply was refused by the model's gates";
  EXPECT_EQ(result["presented"], "APPEND") << result;
  EXPECT_EQ(result["shownFreeIsTheReading"], true) << "the confirmation's reading is shown: " << result;
  EXPECT_FALSE(result["completionTitle"].get<std::string>().empty());
  EXPECT_EQ(result["ovenTitle"], result["completionTitle"]) << "the oven panel tells the end, not a running phase";
  fs::create_directories(MORVE_E2E_SCREENSHOT_FOLDER);
  ASSERT_EQ(result["screenshots"].size(), 5u) << result;
  for (const Json& shot : result["screenshots"]) {
    const fs::path file = shot.get<std::string>();
    fs::copy_file(file, fs::path(MORVE_E2E_SCREENSHOT_FOLDER) / file.filename(), fs::copy_options::overwrite_existing);
  }
  expectAppendedOnTheHost();
}

// A stick whose DCP a cancelled MORV left unfinished: its picture cut at
// half, its sound files never written. The window's APPEND is refused
// before anything is written, and the sheet, its saved report and the
// panel say why in the command line's sentence, never "try again".
TEST_P(WindowAppendFromTheApplication, TheWindowTellsWhyItRefusesAnAppendOntoADriveACancelledMorvLeftUnfinished) {
  const fs::path cancelled = root_->sharedFolder("cancelled");
  fs::copy(held_, cancelled / held_.filename(), fs::copy_options::recursive);
  fs::path picture;
  for (const auto& entry : fs::directory_iterator(cancelled / held_.filename())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("wav_")) {
      fs::remove(entry.path());
    } else if (entry.is_regular_file() && (picture.empty() || entry.file_size() > fs::file_size(picture))) {
      picture = entry.path();
    }
  }
  fs::resize_file(picture, fs::file_size(picture) / 2);
  writeStickHolding(*root_, *sticks_, 0, cancelled, "ext3");
  const std::vector<std::string> held = entriesOn(sticks_->image(0));
  const std::string before = fileDigest(sticks_->image(0));

  const fs::path work = root_->userFolder("window-append-refused");
  const fs::path shots = root_->userFolder("window-refused-screenshots");
  const auto said = session({MORVE_E2E_WINDOW_APPEND, "--bundle", root_->app().string(), "--work", work.string(),
                             "--dcp", added_.string(), "--target", sticks_->names().front(), "--screenshots",
                             shots.string(), "--language", GetParam(), "--expect", "refusal"},
                            work);
  ASSERT_EQ(status_, 0);
  const Json& refused = said.at("refused");
  EXPECT_EQ(refused["state"]["lastResult"]["result"], "FAILED") << refused;
  const std::string opening = "The drive holds a DCP that was not copied to the end (" +
                              held_.filename().string() + "/" + picture.filename().string() + " holds ";
  const std::string closing = "Write the drive again with a MORV before appending to it.";
  std::string sentence;
  for (const Json& label : refused["shown"]) {
    const std::string text = label.get<std::string>();
    if (text.starts_with(opening) && text.ends_with(closing)) sentence = text;
    EXPECT_EQ(text.find("try again"), std::string::npos) << text;
  }
  ASSERT_FALSE(sentence.empty()) << "the sheet says why: " << refused["shown"];
  const app::AlphaStrings strings(GetParam(), root_->app().string());
  EXPECT_EQ(refused["nextAction"], strings.t("operationFailureRecursAction"));
  EXPECT_NE(refused["saved"].get<std::string>().find(": " + sentence + "\n"), std::string::npos)
      << "the saved report explains it the same: " << refused["saved"];
  EXPECT_NE(refused["saved"].get<std::string>().find("APPEND_EXISTING_DCP_UNFINISHED"), std::string::npos);
  EXPECT_EQ(refused["ovenDetail"], sentence) << "the panel behind the sheet says it too";
  fs::create_directories(MORVE_E2E_SCREENSHOT_FOLDER);
  for (const Json& shot : refused["screenshots"]) {
    const fs::path file = shot.get<std::string>();
    fs::copy_file(file, fs::path(MORVE_E2E_SCREENSHOT_FOLDER) / file.filename(), fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(fileDigest(sticks_->image(0)), before) << "nothing was written";
  EXPECT_EQ(entriesOn(sticks_->image(0)), held);
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(InEachShippedLanguage, WindowAppendFromTheApplication, ::testing::Values("en", "ja"));

}  // namespace
}  // namespace morve::e2e
