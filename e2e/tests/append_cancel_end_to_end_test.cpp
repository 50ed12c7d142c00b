// A user's cancel of a real append over the installed product, at each
// phase where it means something different: during the inspector and
// during the writer (before the commit) and during the commit. Marnock's
// append mode runs as an ordinary user in a login session over a stick that
// already holds DCP A, and is interrupted as a user interrupts it (SIGINT,
// or SIGTERM from a session manager), which it turns into the cancel
// request of the runtime client's control channel.
//
// Before the commit the append stops: Marnock ends non-zero with the
// broker's result, the receipt is durable, the drive is free, DCP A is
// exactly as it was and nothing of B nor of its staging is left. Once the
// commit runs the publication is not torn: the commit goes on to its
// durable end and the append completes, B byte for byte beside A.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/model/append_phase.h"
#include "e2e/morv_road.h"
#include "e2e/tests/append_fixture.h"
#include "platform/canonical_json.h"
#include "platform/testing/test_limit.h"

namespace morve::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Tiny payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 256ULL << 10;
constexpr std::uint64_t kSoundBytes = 64ULL << 10;

// Marnock's words for phase `phase`: its number and its wire text.
std::string phaseWords(int phase) { return std::to_string(phase) + " " + std::string(append_phase::idOf(phase)); }

// Holds an append at one phase while the user cancels it. Once Marnock
// says the phase started, the phase's guest machine is frozen as soon as it
// is up, so the phase keeps the drive however slow this machine is; then
// Marnock is interrupted, and the machine goes on only once the cancel was
// taken (Marnock's CANCELLING stage) or refused.
class CancelAtPhase {
 public:
  CancelAtPhase(int phase, int signal)
      : started_("APPEND_PHASE " + phaseWords(phase) + " STARTED"), signal_(signal) {}
  ~CancelAtPhase() { resume(); }
  CancelAtPhase(const CancelAtPhase&) = delete;
  CancelAtPhase& operator=(const CancelAtPhase&) = delete;

  void operator()(const MarnockLine& line) {
    if (!interrupted_ && line.text == started_) return hold(line.program);
    if (line.text == "APPEND_STAGE CANCELLING" || line.text.starts_with("APPEND_CANCEL_REJECTED")) resume();
  }

  // Marnock was interrupted while the phase's machine was frozen.
  bool interrupted() const { return interrupted_; }
  std::size_t machinesHeld() const { return held_; }

 private:
  void hold(pid_t marnock) {
    // Bounds only a run that never brings its machine up.
    const auto limit = Clock::now() + morve::testing::withinTestLimit(std::chrono::seconds(600));
    std::vector<pid_t> machines;
    while ((machines = descendantsOf(marnock, "qemu-system")).empty()) {
      if (Clock::now() > limit) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const pid_t machine : machines) {
      if (::kill(machine, SIGSTOP) == 0) frozen_.push_back(machine);
    }
    held_ = frozen_.size();
    interrupted_ = !frozen_.empty() && ::kill(marnock, signal_) == 0;
    if (!interrupted_) resume();
  }

  void resume() {
    for (const pid_t machine : frozen_) ::kill(machine, SIGCONT);
    frozen_.clear();
  }

  std::string started_;
  int signal_;
  bool interrupted_ = false;
  std::size_t held_ = 0;
  std::vector<pid_t> frozen_;
};

struct CancelCase {
  const char* name;
  int phase;
  int signal;
  // The commit had begun: the append completes.
  bool completes;
  // The drive's image is byte for byte as it was (no writing phase ran).
  bool imageUntouched;
  // The broker's record of the cancel: the consumer it went to and what it
  // did (CANCEL_PENDING_DURABILITY: the commit held the drive and ran on).
  const char* requestPhase;
  const char* diagnostic;
};

class AppendCancelEndToEnd : public AppendRoad, public ::testing::WithParamInterface<CancelCase> {
 protected:
  AppendCancelEndToEnd()
      : AppendRoad({.held = heldDcp(kPictureBytes, kSoundBytes, "A_"), .added = addedDcp(kPictureBytes, kSoundBytes, "B_")}) {}
};

TEST_P(AppendCancelEndToEnd, EndsAsTheCommitStateCallsForWithTheReceiptDurableAndTheDriveFree) {
  const CancelCase& c = GetParam();
  const InspectionRun inspection =
      inspectStick(*root_, sticks_->names().front(), dcpB_, "ext3", root_->userFolder("inspection"));
  ASSERT_EQ(inspection.status, 0) << inspection.errors << inspection.output;
  const std::vector<std::string> held = entriesOn(sticks_->image(0));
  const std::string imageBefore = fileDigest(sticks_->image(0));
  const std::set<std::string> stagingBefore = stagingFolders("/tmp");

  const AppendJob job = appendJob(dcpB_, inspection.report, "append");
  MarnockRun result;
  bool interrupted = false;
  {
    CancelAtPhase cancel(c.phase, c.signal);
    result = runMarnockAppend(*root_, job, [&](const MarnockLine& line) { cancel(line); });
    interrupted = cancel.interrupted();
  }
  if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << result.output() << result.clientLogs;
  ASSERT_TRUE(interrupted) << "no guest machine of phase " << c.phase << " was held\n"
                           << result.output() << result.clientLogs;
  const std::string operation = appendOperationOf(result);
  ASSERT_FALSE(operation.empty()) << result.output();

  // Marnock: the cancel handed on and taken, its final report and status.
  EXPECT_TRUE(result.when("APPEND_CANCEL_REQUESTED operation=" + operation).has_value()) << result.output();
  EXPECT_TRUE(result.when("APPEND_STAGE CANCELLING").has_value()) << result.output() << result.clientLogs;
  EXPECT_FALSE(result.when("APPEND_CANCEL_REJECTED").has_value()) << result.output();
  if (c.completes) {
    EXPECT_EQ(result.status, 0) << result.output() << result.clientLogs;
    EXPECT_TRUE(result.when("APPEND_REPORT result=COMPLETE ").has_value()) << result.output();
    EXPECT_TRUE(result.when("APPEND_PASS operation=" + operation).has_value()) << result.output();
    for (int phase = 0; phase < append_phase::kRunCount; ++phase) {
      const std::string verdict = "APPEND_PHASE_VERDICT " + phaseWords(phase) + " ACCEPTED";
      EXPECT_TRUE(result.when(verdict).has_value()) << verdict << "\n" << result.output();
    }
  } else {
    EXPECT_EQ(result.status, 1) << result.output() << result.clientLogs;
    EXPECT_TRUE(result.when("APPEND_REPORT result=FAILED_PRE_COMMIT ").has_value()) << result.output();
    EXPECT_TRUE(result.when("APPEND_FAILED operation=" + operation + " reason=the append ended FAILED_PRE_COMMIT").has_value())
        << result.output();
    for (int phase = c.phase + 1; phase < append_phase::kRunCount; ++phase) {
      const std::string verdict = "APPEND_PHASE_VERDICT " + phaseWords(phase) + " NOT_RUN";
      EXPECT_TRUE(result.when(verdict).has_value()) << verdict << "\n" << result.output();
    }
  }
  EXPECT_FALSE(result.when("APPEND_REPORT result=UNCERTAIN_COMMIT").has_value()) << result.output();

  // The broker's receipt and report, durable in its state folder.
  const fs::path receipts = stateFolder() / "receipts";
  const std::optional<Json> receipt = parseJsonStrict(fileText(receipts / (operation + "-receipt.json")));
  const std::optional<Json> report = parseJsonStrict(fileText(receipts / (operation + "-report.json")));
  ASSERT_TRUE(receipt && receipt->is_object()) << "no receipt in " << receipts;
  ASSERT_TRUE(report && report->is_object()) << "no report in " << receipts;
  EXPECT_EQ(receipt->value("terminalReason", ""), c.completes ? "COMPLETE" : "FAILED_PRE_COMMIT") << receipt->dump();
  EXPECT_EQ(receipt->value("commitState", ""), c.completes ? "COMMIT_DURABLE" : "PRE_COMMIT") << receipt->dump();
  for (const char* flag : {"durable", "masterClosed", "serviceOwnershipReleased"}) {
    EXPECT_EQ(receipt->value(flag, false), true) << flag << "\n" << receipt->dump();
  }
  // A cancelled append never takes the immediate return: the drive's
  // canonical return to the host is waited for.
  EXPECT_EQ(receipt->value("hostReturnResult", ""), "PASS_CANONICAL_60S") << receipt->dump();
  EXPECT_EQ(report->value("cancelRequested", false), true) << "the broker recorded the cancel\n" << report->dump();
  const Json evidence = report->value("cancellationEvidence", Json::object());
  EXPECT_EQ(evidence.value("requestPhase", ""), c.requestPhase) << evidence.dump();
  const Json diagnostics = report->value("diagnostics", Json::array());
  EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(), Json(c.diagnostic)), diagnostics.end())
      << c.diagnostic << "\n" << diagnostics.dump();

  // The drive is free, and holds what the commit state calls for.
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
  const std::vector<std::string> now = entriesOn(sticks_->image(0));
  if (c.completes) {
    EXPECT_EQ(checkTarget(sticks_->image(0), dcpB_), "") << "DCP B";
    const std::vector<std::string> lost = onlyInFirst(held, now);
    EXPECT_EQ(lost, std::vector<std::string>{}) << "entries of DCP A changed or went";
    const std::vector<std::string> added = onlyInFirst(now, held);
    for (const std::string& entry : added) {
      EXPECT_TRUE(entry.starts_with(dcpB_.filename().string())) << "not of DCP B: " << entry;
    }
  } else {
    EXPECT_EQ(now, held) << "DCP A exactly as it was, and nothing of B";
  }
  EXPECT_EQ(checkTarget(sticks_->image(0), dcpA_), "") << "DCP A";
  if (c.imageUntouched) {
    EXPECT_EQ(fileDigest(sticks_->image(0)), imageBefore) << "the image changed";
  }
  for (const std::string& entry : now) EXPECT_EQ(entry.find(".morve-append-"), std::string::npos) << entry;
  EXPECT_EQ(stagingFolders("/tmp"), stagingBefore) << "staging left behind";
  EXPECT_EQ(stagingFolders(root_->path() / "tmp"), std::set<std::string>{}) << "staging left behind";
  EXPECT_TRUE(daemon_->running());
}

// Each case has its own root, daemon and stick, so ctest runs them side by
// side. SIGINT is a user's Ctrl-C; SIGTERM a session manager's stop.
INSTANTIATE_TEST_SUITE_P(
    AtEachPhase, AppendCancelEndToEnd,
    ::testing::Values(CancelCase{"DuringTheInspector", append_phase::kInspector, SIGINT, false, true,
                                 "NO_ACTIVE_CONSUMER", "CANCEL_REQUESTED"},
                      CancelCase{"DuringTheWriter", append_phase::kWriter, SIGTERM, false, false, "WRITER",
                                 "CANCEL_REQUESTED"},
                      CancelCase{"DuringTheCommit", append_phase::kCommit, SIGINT, true, false, "NO_ACTIVE_CONSUMER",
                                 "CANCEL_PENDING_DURABILITY"}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace morve::e2e
