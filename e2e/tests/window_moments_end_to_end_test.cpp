// The application's real window over the installed product, as in
// window_end_to_end_test.cpp: a drive pulled out at each moment of its run
// (before the copy's first byte, in the copy, in the read-back, while it is
// given back), each told as the drive's removal in the panel, its red row,
// the error sheet and the error report the sheet saves, the row kept after
// the sheet's OK; and the application's own File > Quit ending it after a
// finished and after a cancelled MORV, in English and Japanese.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/morv_road.h"
#include "e2e/tests/append_fault.h"
#include "e2e/tests/window_run.h"
#include "platform/testing/privileged.h"
#include "platform/testing/test_fonts.h"
#include "strings/localization.h"

namespace morve::e2e {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kTargetBytes = 3ULL << 30;
constexpr std::uint64_t kSoundBytes = 1ULL << 20;
// Long enough a copy and a read-back that the window shows each and a pull
// lands inside it, on a machine where the guest moves 50 MiB a second and
// Marnock tells the stage half a second late; short enough for the suite.
constexpr std::uint64_t kPictureBytes = 160ULL << 20;
// What a copy or a read-back has moved through the drive before the pull.
constexpr std::uint64_t kMovedSectors = (4ULL << 20) / 512;

// The window program in the root's own work and screenshot folders.
WindowRun runWindow(const InstalledRoot& root, const fs::path& dcp, const std::vector<std::string>& targets,
                    const std::vector<std::string>& more, const std::function<void(const MarnockLine&)>& onLine = {}) {
  return runWindow(root, dcp, targets, root.userFolder("window"), root.userFolder("shots"), more, onLine);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Sectors read from the block device `device` ("/dev/loopN") so far.
std::uint64_t sectorsRead(const std::string& device) {
  std::ifstream stat("/sys/block/" + fs::path(device).filename().string() + "/stat");
  std::uint64_t field = 0;
  for (int n = 0; n < 3 && stat >> field; ++n) {
  }
  return field;
}

class WindowEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    morve::testing::useTheBuildsFonts();
    if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
    root_ = std::make_unique<InstalledRoot>(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
    const HostRun enabled = runHost({"systemctl", "--root=" + root_->path().string(), "enable", "Quenlow.service"});
    ASSERT_EQ(enabled.status, 0) << enabled.output;
    daemon_ = std::make_unique<RunningDaemon>(*root_);
  }

  fs::path dcp(std::uint64_t pictureBytes) {
    return generateDcp(root_->sharedFolder("source") / "MORVE_E2E_ENDS", "Morve ends", pictureBytes, kSoundBytes);
  }

  std::unique_ptr<InstalledRoot> root_;
  std::unique_ptr<RunningDaemon> daemon_;
};

// ---------------------------------------------------------------------------
// A drive pulled out at a moment of its run.

enum class Moment { beforeCopy, inCopy, inReadBack, inReturn };

struct PullCase {
  const char* name;
  Moment moment;
  // Each moment in another of the window's languages, for its pictures.
  const char* language;
};

// The pull, struck from a thread of its own at its moment, which Marnock's
// own stage lines (its log in the runner's job folder, read as it grows)
// and the drive's counters tell; it gives up once the window read the
// run's end or end() is called.
class PullAtMoment {
 public:
  PullAtMoment(Moment moment, ImageSticks& sticks, fs::path folders)
      : moment_(moment), sticks_(sticks), folders_(std::move(folders)) {}
  ~PullAtMoment() { end(); }

  void operator()(const MarnockLine& line) {
    if (line.text.starts_with("WINDOW failure ")) over_ = true;
    if (!waiter_.joinable() && line.program > 0) waiter_ = std::thread([this, program = line.program] { await(program); });
  }

  void end() {
    over_ = true;
    if (waiter_.joinable()) waiter_.join();
  }

  bool struck() const { return struck_; }
  // Sectors written to the drive before the pull.
  std::uint64_t writtenBefore() const { return writtenBefore_; }
  // Marnock's lines up to the pull.
  std::string saidBefore() const {
    const std::lock_guard guard(lock_);
    return said_;
  }

 private:
  // Waits for `done`, in small steps, until the run is over.
  bool waitFor(const std::function<bool()>& done) {
    while (!over_ && !done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !over_;
  }

  // Whether Marnock has said `words` by now: its log, found once it exists,
  // read on from where it was.
  bool marnockSaid(const std::string& words) {
    if (log_.empty()) {
      std::error_code ignored;
      for (auto entry = fs::recursive_directory_iterator(folders_, ignored); entry != fs::recursive_directory_iterator();
           entry.increment(ignored)) {
        if (entry->path().filename() == "marnock.log") log_ = entry->path();
      }
      if (log_.empty()) return false;
    }
    std::ifstream file(log_);
    file.seekg(static_cast<std::streamoff>(read_));
    const std::string more((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    {
      const std::lock_guard guard(lock_);
      said_ += more;
    }
    read_ += more.size();
    return saidBefore().find(words) != std::string::npos;
  }

  void await(pid_t program) {
    const std::string device = sticks_.loopDevice(0);
    const std::uint64_t start = sectorsWritten(device);
    bool ready = false;
    switch (moment_) {
      case Moment::beforeCopy:
        // The writer's machine is up; its guest has not begun.
        ready = waitFor([&] { return !descendantsOf(program, "qemu-system").empty(); });
        break;
      case Moment::inCopy: {
        if (!waitFor([&] { return marnockSaid("copying the DCP onto the drive"); })) break;
        const std::uint64_t base = sectorsWritten(device);
        ready = waitFor([&] { return sectorsWritten(device) - base >= kMovedSectors; });
        break;
      }
      case Moment::inReadBack: {
        if (!waitFor([&] { return marnockSaid("reading the DCP back from the drive"); })) break;
        const std::uint64_t base = sectorsRead(device);
        ready = waitFor([&] { return sectorsRead(device) - base >= kMovedSectors; });
        break;
      }
      case Moment::inReturn:
        ready = waitFor([&] { return marnockSaid("giving the drive back to this computer"); });
        break;
    }
    if (!ready) return;
    writtenBefore_ = sectorsWritten(device) - start;
    marnockSaid("");
    sticks_.pull(0);
    struck_ = true;
  }

  const Moment moment_;
  ImageSticks& sticks_;
  const fs::path folders_;
  fs::path log_;
  std::size_t read_ = 0;
  mutable std::mutex lock_;
  std::string said_;
  std::atomic<bool> over_{false};
  std::atomic<bool> struck_{false};
  std::atomic<std::uint64_t> writtenBefore_{0};
  std::thread waiter_;
};

class WindowPulledDrive : public WindowEnds, public ::testing::WithParamInterface<PullCase> {};

TEST_P(WindowPulledDrive, IsToldAsTheDrivesRemovalInThePanelTheRedRowTheSheetAndTheSavedReport) {
  const PullCase& c = GetParam();
  const app::AlphaStrings strings(c.language, root_->app().string());
  const fs::path source = dcp(kPictureBytes);
  ImageSticks sticks(*root_, 1, kTargetBytes);
  PullAtMoment pull(c.moment, sticks, root_->path() / "tmp");
  const WindowRun window = runWindow(*root_, source, sticks.names(), {"--fault", "pulled", "--language", c.language},
                                     [&](const MarnockLine& line) { pull(line); });
  pull.end();
  keepScreenshots(window, std::string("ambrel-e2e-pulled-") + c.name + "-" + c.language + "-");
  ASSERT_TRUE(pull.struck()) << "the moment never came\n" << linesOf(window);
  ASSERT_EQ(window.run.status, 0) << linesOf(window) << "daemon log:\n" << daemon_->log();
  // The pull came at its moment: nothing written before the copy, the
  // copy unfinished in it, the read-back unfinished in it.
  const std::string said = pull.saidBefore();
  if (c.moment == Moment::beforeCopy) EXPECT_EQ(pull.writtenBefore(), 0u) << "nothing was written before the pull";
  if (c.moment == Moment::inCopy) EXPECT_FALSE(has(said, "copied 100%")) << said;
  if (c.moment == Moment::inReadBack) EXPECT_FALSE(has(said, "read back 100%")) << said;

  // The words follow what was proven before the pull: nothing before the
  // read-back, a whole copy not verified in it, the DCP verified after it.
  const std::string removedKey = c.moment == Moment::inReturn     ? "error_TARGET_REMOVED_VERIFIED"
                                 : c.moment == Moment::inReadBack ? "error_TARGET_REMOVED_UNVERIFIED"
                                                                  : "error_TARGET_REMOVED";
  const std::string rowKey = c.moment == Moment::inReturn     ? "targetRemovedVerifiedFailure"
                             : c.moment == Moment::inReadBack ? "targetRemovedUnverifiedFailure"
                                                              : "targetRemovedFailure";
  const std::string removedWords = strings.t(removedKey);
  const Json& failure = window.said.at("failure");
  const std::string serial = failure["targets"].at(0);
  const Json& state = window.said.at("result")["state"];
  EXPECT_EQ(state["lastResult"]["result"], "FAILED") << state;
  // The panel says the drive was removed, and names it.
  const std::string detail = failure["detail"];
  EXPECT_TRUE(has(detail, removedWords)) << detail;
  EXPECT_TRUE(has(detail, "Ultra Fit")) << detail;
  // Its row stays, red with the cause.
  const std::string row = joinedTexts(failure["row"]);
  EXPECT_EQ(failure["targets"], (Json{serial})) << "the pulled drive keeps its row";
  EXPECT_TRUE(has(row, removedWords) || has(row, strings.t(rowKey))) << row;
  // The sheet and the error report it saves say the same, and name the drive.
  const std::string sheet = joinedTexts(failure["errorSheet"]);
  EXPECT_TRUE(has(sheet, removedWords)) << sheet;
  EXPECT_TRUE(has(sheet, "Ultra Fit")) << sheet;
  const std::string report = failure.value("errorReport", "");
  EXPECT_TRUE(has(report, removedWords)) << report;
  EXPECT_TRUE(has(report, "Ultra Fit | capacity=")) << report;
  EXPECT_FALSE(has(report, "disk=UNVERIFIED")) << report;
  EXPECT_FALSE(has(report, "UNKNOWN |")) << report;
  // After the sheet's OK the row is still there, with its cause.
  const Json& after = window.said.at("acknowledged");
  EXPECT_EQ(after["targets"], (Json{serial})) << after;
  const std::string afterRow = joinedTexts(after["row"]);
  EXPECT_TRUE(has(afterRow, removedWords) || has(afterRow, strings.t(rowKey))) << afterRow;
  // A drive verified before its pull is nowhere said to hold no verified DCP.
  if (c.moment == Moment::inReturn) {
    for (const std::string& shown : {detail, row, sheet, report, afterRow}) {
      EXPECT_FALSE(has(shown, strings.t("error_TARGET_REMOVED"))) << shown;
      EXPECT_FALSE(has(shown, strings.t("targetRemovedFailure"))) << shown;
    }
  }
  EXPECT_TRUE(has(after.value("detail", ""), removedWords)) << after;
  EXPECT_TRUE(daemon_->running());
  if (HasFailure()) std::cout << linesOf(window);
}

INSTANTIATE_TEST_SUITE_P(Moments, WindowPulledDrive,
                         ::testing::Values(PullCase{"before-copy", Moment::beforeCopy, "en"},
                                           PullCase{"in-copy", Moment::inCopy, "ja"},
                                           PullCase{"in-read-back", Moment::inReadBack, "zh-Hans"},
                                           PullCase{"in-return", Moment::inReturn, "en"}),
                         [](const ::testing::TestParamInfo<PullCase>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// ---------------------------------------------------------------------------
// A Parallel batch of two drives, one pulled mid-copy or both stopped: the
// panel, each row and the sheets say what each drive holds, during the run,
// over its summary and after it.

struct BatchCase {
  const char* name;
  bool stopped;
  const char* language;
};

class WindowBatchEnd : public WindowEnds, public ::testing::WithParamInterface<BatchCase> {};

// The fixed words of each line that says what a stopped drive holds.
std::vector<std::string> holdingsWords(const app::AlphaStrings& strings) {
  std::vector<std::string> words;
  for (const char* key : {"cancelledDriveVerified", "cancelledDriveUnverified", "cancelledDriveErased",
                          "cancelledDriveMaybeErased", "cancelledDriveUnchanged"}) {
    const std::string line = strings.format(key, {std::string("\x01")});
    words.push_back(line.substr(line.find('\x01') + 1));
  }
  const std::string partial = strings.format("cancelledDrivePartial", {std::string("\x01"), std::string("\x02")});
  words.push_back(partial.substr(partial.find('\x02') + 1));
  return words;
}

bool saysHoldings(const std::string& text, const app::AlphaStrings& strings) {
  const std::vector<std::string> words = holdingsWords(strings);
  return std::any_of(words.begin(), words.end(), [&](const std::string& part) { return has(text, part); });
}

TEST_P(WindowBatchEnd, ThePanelEachRowAndTheSheetSayWhatEachDriveHolds) {
  const BatchCase& c = GetParam();
  const app::AlphaStrings strings(c.language, root_->app().string());
  const fs::path source = dcp(kPictureBytes);
  ImageSticks sticks(*root_, 2, kTargetBytes);
  PullAtMoment pull(Moment::inCopy, sticks, root_->path() / "tmp");
  const WindowRun window =
      runWindow(*root_, source, sticks.names(),
                {"--fault", c.stopped ? "batch-cancel" : "batch-pulled", "--language", c.language},
                [&](const MarnockLine& line) {
                  if (!c.stopped) pull(line);
                });
  pull.end();
  keepScreenshots(window, std::string("ambrel-e2e-batch-") + c.name + "-" + c.language + "-");
  if (!c.stopped) ASSERT_TRUE(pull.struck()) << "the moment never came\n" << linesOf(window);
  ASSERT_EQ(window.run.status, 0) << linesOf(window) << "daemon log:\n" << daemon_->log();
  const Json& summary = window.said.at("batch-summary");
  const Json& after = window.said.at("batch-after");
  std::vector<std::string> serials;
  for (const auto& [serial, texts] : summary["rows"].items()) serials.push_back(serial);
  ASSERT_EQ(serials.size(), 2u) << summary;
  // The pulled drive is the first stick; the window's rows are keyed by serial.
  const auto nameOf = [&](const std::string& serial) { return summary["names"].value(serial, std::string()); };
  const std::string all = strings.t("multipleCompleteDetail");
  for (const Json* read : {&summary, &after}) {
    const std::string detail = (*read)["detail"];
    SCOPED_TRACE(detail);
    EXPECT_EQ((*read)["title"], strings.t("batchResultTitle"));
    EXPECT_FALSE(has(detail, all)) << "no all-clear over a batch that did not verify every drive";
    for (const std::string& serial : serials) EXPECT_TRUE(has(detail, nameOf(serial))) << nameOf(serial);
  }
  if (!c.stopped) {
    const std::string removed = strings.t("error_TARGET_REMOVED");
    const Json& targets = summary["state"]["lastResult"]["targets"];
    std::string failedSerial;
    std::string verifiedSerial;
    for (const Json& target : targets) {
      (target.value("state", "") == "FAILED" ? failedSerial : verifiedSerial) = target.value("serialSHA256", "");
    }
    ASSERT_FALSE(failedSerial.empty()) << targets;
    ASSERT_FALSE(verifiedSerial.empty()) << targets;
    for (const Json* read : {&summary, &after}) {
      const std::string detail = (*read)["detail"];
      EXPECT_TRUE(has(detail, strings.format("batchDriveFailedBecause", {nameOf(failedSerial), removed}))) << detail;
      EXPECT_TRUE(has(detail, strings.format("batchDriveVerified", {nameOf(verifiedSerial)}))) << detail;
      EXPECT_TRUE(has(joinedTexts((*read)["rows"][failedSerial]), removed) ||
                  has(joinedTexts((*read)["rows"][failedSerial]), strings.t("targetRemovedFailure")))
          << (*read)["rows"][failedSerial];
    }
    // While the other drive still ran, the pulled one's row said why it failed.
    const Json& during = window.said.at("batch-during");
    if (during["busy"] == true) {
      const std::string row = joinedTexts(during["rows"][failedSerial]);
      EXPECT_TRUE(has(row, removed) || has(row, strings.t("targetRemovedFailure"))) << row;
    }
  } else {
    // Each stopped drive's block says what it holds, never only that it was
    // stopped; the panel says the same of each.
    const std::string sheet = joinedTexts(summary["summary"]);
    EXPECT_FALSE(has(sheet, strings.t("userCancelledTargetDetail"))) << sheet;
    for (const Json* read : {&summary, &after}) {
      const std::string detail = (*read)["detail"];
      std::size_t lines = 0;
      for (std::size_t at = 0; at != std::string::npos; at = detail.find('\n', at + 1)) ++lines;
      EXPECT_EQ(lines, 2u) << detail;
      EXPECT_TRUE(saysHoldings(detail, strings)) << detail;
    }
    EXPECT_TRUE(saysHoldings(sheet, strings)) << sheet;
  }
  EXPECT_TRUE(daemon_->running());
  if (HasFailure()) std::cout << linesOf(window);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, WindowBatchEnd,
                         ::testing::Values(BatchCase{"pulled", false, "en"}, BatchCase{"pulled", false, "ja"},
                                           BatchCase{"stopped", true, "en"}, BatchCase{"stopped", true, "ja"}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) {
                           return std::string(info.param.name) + "_" + info.param.language;
                         });

// ---------------------------------------------------------------------------
// The application's own quit after a MORV's end.

struct QuitCase {
  const char* name;
  bool cancelled;
  const char* language;
};

class WindowQuit : public WindowEnds, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(WindowQuit, FileQuitEndsTheApplication) {
  const QuitCase& c = GetParam();
  const app::AlphaStrings strings(c.language, root_->app().string());
  // A finished run writes two drives side by side, for the result's table;
  // a cancelled one a copy long enough to be stopped.
  const fs::path source = dcp(c.cancelled ? kPictureBytes : 1ULL << 20);
  const ImageSticks sticks(*root_, c.cancelled ? 1 : 2, kTargetBytes);
  std::vector<std::string> more{"--quit-app", "--language", c.language};
  if (c.cancelled) more.insert(more.end(), {"--fault", "cancel"});
  const WindowRun window = runWindow(*root_, source, sticks.names(), more);
  keepScreenshots(window, std::string("ambrel-e2e-quit-") + c.name + "-" + c.language + "-");
  ASSERT_EQ(window.run.status, 0) << linesOf(window) << "daemon log:\n" << daemon_->log();
  // The application ended through its own quit, its runner closed.
  ASSERT_TRUE(window.said.contains("quit")) << linesOf(window);
  EXPECT_EQ(window.said.at("quit")["ended"], true) << linesOf(window);
  EXPECT_EQ(window.said.at("quit")["status"], 0) << linesOf(window);
  if (c.cancelled) {
    const Json& cancelled = window.said.at("cancelled");
    EXPECT_EQ(cancelled["state"]["lastResult"]["result"], "CANCELLED") << cancelled;
    // The panel is past the run: it says the run was cancelled, and the
    // button offers a new start, not a cancel.
    EXPECT_EQ(cancelled["title"], strings.t("cancelledTitle")) << cancelled;
    EXPECT_NE(cancelled["start"], strings.v1("cancel")) << cancelled;
    // The box says what the drive now holds.
    const std::string box = cancelled.value("boxDetail", "");
    EXPECT_TRUE(has(box, "Ultra Fit")) << box;
    EXPECT_GT(box.size(), strings.t("cancelledMessage").size() + 10) << box;
  } else {
    // While the result shows, the picker shows the run's Parallel; right
    // after it the rows say what was written on the drives.
    EXPECT_EQ(window.said.at("during-result")["parallelShown"], true) << window.said.at("during-result");
    const Json& after = window.said.at("after-result");
    for (const auto& [serial, row] : after["rows"].items()) {
      const std::string description = row.value("description", "");
      EXPECT_FALSE(has(description, strings.t("noName"))) << description;
      EXPECT_TRUE(has(description, "ext3")) << description;
    }
  }
  EXPECT_TRUE(daemon_->running());
  if (HasFailure()) std::cout << linesOf(window);
}

INSTANTIATE_TEST_SUITE_P(Ends, WindowQuit,
                         ::testing::Values(QuitCase{"finished", false, "en"}, QuitCase{"finished", false, "ja"},
                                           QuitCase{"cancelled", true, "en"}, QuitCase{"cancelled", true, "ja"},
                                           QuitCase{"cancelled", true, "zh-Hans"}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) {
                           std::string name = std::string(info.param.name) + "_" + info.param.language;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace morve::e2e
