// The engine's decisions past the system gate, over a scripted backend.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/cleanup/source_cleanup_engine.h"
#include "app/cleanup/source_cleanup_policy.h"

namespace morve::app {
namespace {

namespace Policy = SourceCleanupPolicy;

// Runs the engine's pass and its baseline capture against a backend whose answers are written down
// beforehand, so the outcome follows from the script. A test fills in the candidates and, for each
// pid, the successive looks at its open files, then compares the reason codes and the file lists
// handed to the attempt callback. The backend also records its main calls by name, which lets a
// test show that a step was never reached and not only what was reported. Codes about one process
// carry its pid, those about the whole pass carry 0.
const std::string kRoot = "/media/stick/DCP";
// sourceFile takes its device number from here and its path from kRoot, so a scripted file lies on
// this volume by both measures.
const SourceCleanupVolume kVolume{"/media/stick", "UUID", 0x801, 2};
// The 501s match the user that helper gives its processes. The capture test puts 0 in their place
// to get the refusal for root.
const SourceCleanupSelf kSelf{1000, 501, 501};
// The gate accepts these values; the entry cases change the version or the third value to close
// it.
const SourceCleanupSafety kSafe{27, true, false, false};

// The default start of 2000 lies after the default baseline time of 1000, so the process counts as
// a newcomer. Tests that need one older than the baseline pass 900 or move the baseline to 2000.5.
SourceCleanupProcess helper(std::int32_t pid, std::int64_t seconds = 2000) {
  return {pid, 501, seconds, 0, std::string(Policy::kThumbnailExtension)};
}

// Device and inode tell which file it is, the number only which descriptor. sourceFile(5) and
// sourceFile(6) are one file under two descriptors; a test that means a different file passes
// another inode, such as 71 or 72.
SourceCleanupFD sourceFile(std::int64_t number, const std::string& name = "reel.mxf", std::uint64_t inode = 70) {
  return {number, "r", "REG", kVolume.device, inode, kRoot + "/" + name};
}

// Read-only and on another device than kVolume, so holding it neither counts as a source hold nor
// spoils one.
const SourceCleanupFD kLibrary{3, "r", "REG", 0x10, 5, "/usr/lib/libSystem.dylib"};

// Scripted answers are used up in order, but the last look at a pid and the last release answer
// stay and repeat, so a test lists only the answers that change. The identity checks (sameProcess,
// sameVolume, fileMatches) agree unconditionally and are not recorded in `calls`.
class ScriptedBackend : public SourceCleanupBackend {
 public:
  std::vector<SourceCleanupVolume> volumeList = {kVolume};
  // One list for each call, for tests in which the listing changes between two calls; once it is
  // empty, everyCandidates answers.
  std::deque<std::vector<SourceCleanupProcess>> candidateLists;
  std::vector<SourceCleanupProcess> everyCandidates;
  std::map<std::int32_t, std::deque<std::vector<SourceCleanupFD>>> looks;
  SourceCleanupClientUse clientAnswer = SourceCleanupClientUse::noContraryEvidence;
  std::deque<SourceCleanupReleaseState> releaseAnswers;
  std::optional<std::int32_t> termAnswer = 0;  // the errno the signal gives
  bool codeMatches = true;
  std::vector<std::string> calls;
  // Runs after the call is recorded and before permission for the signal is asked, the last moment
  // at which a test can change something.
  std::function<void()> beforeTerm;

  std::vector<SourceCleanupVolume> volumes(const std::vector<std::string>&, const SourceCleanupBudget&) override {
    calls.push_back("volumes");
    return volumeList;
  }
  std::vector<SourceCleanupProcess> candidates(const SourceCleanupBudget&) override {
    calls.push_back("candidates");
    if (candidateLists.empty()) return everyCandidates;
    auto list = candidateLists.front();
    candidateLists.pop_front();
    return list;
  }
  std::vector<SourceCleanupFD> descriptors(const SourceCleanupProcess& process, const SourceCleanupBudget&) override {
    calls.push_back("descriptors");
    // A pid without a script gets an empty queue here and so ends in the throw below, as a process
    // whose files cannot be read.
    auto& queue = looks[process.pid];
    if (queue.empty()) throw SourceCleanupError(SourceCleanupFailure::unavailable);
    auto files = queue.front();
    // With looks A and B the answers are A, B, B and so on; with a single look nothing ever
    // changes between two readings.
    if (queue.size() > 1) queue.pop_front();
    return files;
  }
  bool sameProcess(const SourceCleanupProcess&) override { return true; }
  bool sameVolume(const SourceCleanupVolume&) override { return true; }
  bool fileMatches(const SourceCleanupFD&, const SourceCleanupVolume&) override { return true; }
  bool appleCodeMatches(const SourceCleanupProcess&, const std::string&) override { return codeMatches; }
  SourceCleanupClientUse clientUse(const SourceCleanupProcess&, const std::vector<SourceCleanupFD>&,
                                   const SourceCleanupBudget&) override {
    return clientAnswer;
  }
  SourceCleanupReleaseState releaseState(const std::vector<SourceCleanupFD>&, const SourceCleanupBudget&) override {
    calls.push_back("releaseState");
    // Without a script the files count as released at the first question.
    if (releaseAnswers.empty()) return SourceCleanupReleaseState::released;
    auto answer = releaseAnswers.front();
    if (releaseAnswers.size() > 1) releaseAnswers.pop_front();
    return answer;
  }
  std::optional<std::int32_t> sendTERM(const SourceCleanupProcess& process, const SourceCleanupBudget& budget) override {
    calls.push_back("sendTERM " + std::to_string(process.pid));
    if (beforeTerm) beforeTerm();
    // The errno is given only inside the permission, so a cancelled budget returns nothing, which
    // the engine can tell from 0 (sent) and from a failure number.
    return budget.withSignalPermission([&] { return termAnswer.value_or(0); });
  }
};

using Reasons = std::vector<std::pair<std::string, std::int32_t>>;

struct Pass {
  Reasons reasons;
  std::vector<std::vector<SourceCleanupFD>> attempts;
};

// The backend and the budget are taken by reference, so a hook can cancel the budget in the middle
// of the pass and the test can read `calls` afterwards.
Pass runPass(ScriptedBackend& backend, const std::optional<SourceCleanupBaseline>& baseline,
             const SourceCleanupBudget& budget, const std::vector<SourceCleanupFD>& attempted = {},
             std::vector<std::string> paths = {kRoot}, SourceCleanupSafety safety = kSafe) {
  Pass pass;
  SourceCleanupEngine::run(
      paths, baseline, safety, budget, backend, attempted,
      [&](const std::vector<SourceCleanupFD>& files) { pass.attempts.push_back(files); },
      [&](const std::string& code, std::int32_t number) { pass.reasons.emplace_back(code, number); }, kSelf);
  return pass;
}

SourceCleanupBaseline baselineWith(std::vector<SourceCleanupObservation> observations, double completedAt = 1000) {
  return {completedAt, std::move(observations)};
}

// Each case spoils one entry condition and leaves the others good, so the code names the check
// that stopped the pass. The empty call list shows that not even the volumes were asked for.
TEST(SourceCleanupEngine, EntryChecksEndThePassBeforeAnyBackendCall) {
  const SourceCleanupBudget budget(2);
  struct Case {
    const char* name;
    std::optional<SourceCleanupBaseline> baseline;
    std::vector<std::string> paths;
    SourceCleanupSafety safety;
    const char* code;
  };
  // Copies of one valid root, so the number of entries and not a bad path causes the refusal.
  const std::vector<std::string> many(65, kRoot);
  const std::vector<Case> cases = {
      {"version 26", baselineWith({}), {kRoot}, {26, true, false, false}, "SKIP_GATE"},
      {"version 28", baselineWith({}), {kRoot}, {28, true, false, false}, "SKIP_GATE"},
      {"operation running", baselineWith({}), {kRoot}, {27, true, true, false}, "SKIP_GATE"},
      {"no baseline", std::nullopt, {kRoot}, kSafe, "SKIP_BASELINE"},
      {"unresolved baseline", baselineWith({{helper(40), {{4, "", kUnresolvedType, 0, 0, "(revoked)"}}}}), {kRoot}, kSafe,
       "SKIP_BASELINE_UNRESOLVED_FD"},
      {"65 roots", baselineWith({}), many, kSafe, "SKIP_NO_SOURCE_HISTORY"},
      {"root with slash", baselineWith({}), {kRoot + "/"}, kSafe, "SKIP_NO_SOURCE_HISTORY"},
  };
  for (const Case& c : cases) {
    ScriptedBackend backend;
    const Pass pass = runPass(backend, c.baseline, budget, {}, c.paths, c.safety);
    EXPECT_EQ(pass.reasons, (Reasons{{c.code, 0}})) << c.name;
    EXPECT_TRUE(backend.calls.empty()) << c.name;
  }
}

TEST(SourceCleanupEngine, LimitsOfVolumesAndCandidates) {
  const SourceCleanupBudget budget(2);
  ScriptedBackend volumes;
  volumes.volumeList = std::vector<SourceCleanupVolume>(9, kVolume);
  EXPECT_EQ(runPass(volumes, baselineWith({}), budget).reasons, (Reasons{{"SKIP_VOLUME", 0}}));
  ScriptedBackend nine;
  // Pids 40 to 48 make nine. No looks are scripted, and the count below shows that the limit
  // applies before any process's files are read.
  for (int pid = 40; pid < 49; ++pid) nine.everyCandidates.push_back(helper(pid));
  EXPECT_EQ(runPass(nine, baselineWith({}), budget).reasons, (Reasons{{"SKIP_CANDIDATE_LIMIT", 0}}));
  EXPECT_EQ(std::count(nine.calls.begin(), nine.calls.end(), "descriptors"), 0);
  ScriptedBackend none;
  EXPECT_EQ(runPass(none, baselineWith({}), budget).reasons, (Reasons{{"NO_CANDIDATES", 0}}));
}

TEST(SourceCleanupEngine, EndsANewHolderOfSourceFilesAndConfirmsTheRelease) {
  const SourceCleanupBudget budget(2);
  ScriptedBackend backend;
  // Started at 900, before the baseline at 1000, yet the baseline saw it holding only the library.
  // Its source file is therefore new, and its age alone does not protect it.
  backend.everyCandidates = {helper(40, 900)};
  backend.looks[40] = {{kLibrary, sourceFile(5)}};
  // Two answers of `held` before `released` make the pass ask again instead of judging by the
  // first answer.
  backend.releaseAnswers = {SourceCleanupReleaseState::held, SourceCleanupReleaseState::held,
                            SourceCleanupReleaseState::released};
  const Pass pass = runPass(backend, baselineWith({{helper(40, 900), {kLibrary}}}), budget);
  EXPECT_EQ(pass.reasons, (Reasons{{"NEW_SOURCE_HOLD", 40}, {"ALLOW_NEW_SOURCE_HOLD", 40}, {"TERM_REQUESTED", 40},
                                   {"SOURCE_FDS_RELEASED_VISIBLE", 0}}));
  // The library is left out: only the source files that justify the signal are handed to the
  // callback.
  EXPECT_EQ(pass.attempts, (std::vector<std::vector<SourceCleanupFD>>{{sourceFile(5)}}));

  ScriptedBackend stillHeld = backend;
  // The copy carries over the calls of the first pass, which would falsify the count below.
  stillHeld.calls.clear();
  stillHeld.releaseAnswers = {SourceCleanupReleaseState::held};
  EXPECT_EQ(runPass(stillHeld, baselineWith({{helper(40, 900), {kLibrary}}}), budget).reasons.back(),
            (std::pair<std::string, std::int32_t>{"SOURCE_FDS_STILL_HELD", 0}));
  // The single `held` answer would repeat for ever, so the count shows that the pass gives up
  // after three questions.
  EXPECT_EQ(std::count(stillHeld.calls.begin(), stillHeld.calls.end(), "releaseState"), 3);
}

TEST(SourceCleanupEngine, LeavesAloneWhatItCannotProveNew) {
  const SourceCleanupBudget budget(2);
  struct Case {
    const char* name;
    // The default time of 1000 makes helper(40), started at 2000, a newcomer. With 2000.5 it is
    // half a second older than the baseline and missing from it, so nobody can say what it held
    // then.
    SourceCleanupBaseline baseline;
    // A second entry is what the engine sees when it looks again before the signal; a changed
    // descriptor number or an additional file is enough to refuse.
    std::deque<std::vector<SourceCleanupFD>> looks;
    std::vector<SourceCleanupFD> attempted;
    SourceCleanupClientUse client;
    const char* code;
  };
  SourceCleanupFD writable{9, "w", "REG", 0x20, 9, "/tmp/log"};
  SourceCleanupFD renumbered = sourceFile(6);
  const std::vector<Case> cases = {
      {"held a source file at baseline", baselineWith({{helper(40), {sourceFile(5)}}}), {{sourceFile(5)}}, {},
       SourceCleanupClientUse::noContraryEvidence, "SKIP_PREEXISTING_PROCESS_HOLD"},
      {"started before the baseline, not in it", baselineWith({}, 2000.5), {{sourceFile(5)}}, {},
       SourceCleanupClientUse::noContraryEvidence, "SKIP_UNOBSERVED_OLD_PROCESS"},
      {"also writes a file", baselineWith({}), {{sourceFile(5), writable}}, {}, SourceCleanupClientUse::noContraryEvidence,
       "SKIP_FD_OR_SIGNATURE"},
      {"file held by another at baseline (same inode)",
       baselineWith({{helper(41, 900), {sourceFile(5, "other-name.mxf", 70)}}}), {{sourceFile(5)}}, {},
       SourceCleanupClientUse::noContraryEvidence, "SKIP_PREEXISTING_FILE_HOLD"},
      {"attempted before", baselineWith({}), {{sourceFile(5)}}, {sourceFile(5)}, SourceCleanupClientUse::noContraryEvidence,
       "SKIP_ALREADY_ATTEMPTED_HOLD"},
      {"other client", baselineWith({}), {{sourceFile(5)}}, {}, SourceCleanupClientUse::otherClient, "SKIP_OTHER_CLIENT"},
      {"clients unknown", baselineWith({}), {{sourceFile(5)}}, {}, SourceCleanupClientUse::unavailable,
       "SKIP_CLIENT_OBSERVATION_FAILED"},
      {"renumbered between looks", baselineWith({}), {{sourceFile(5)}, {renumbered}}, {},
       SourceCleanupClientUse::noContraryEvidence, "SKIP_REVALIDATION"},
      {"one more file between looks", baselineWith({}), {{sourceFile(5)}, {sourceFile(5), sourceFile(7, "b.mxf", 71)}}, {},
       SourceCleanupClientUse::noContraryEvidence, "SKIP_REVALIDATION"},
  };
  for (const Case& c : cases) {
    ScriptedBackend backend;
    backend.everyCandidates = {helper(40)};
    backend.looks[40] = c.looks;
    backend.clientAnswer = c.client;
    const Pass pass = runPass(backend, c.baseline, budget, c.attempted);
    ASSERT_FALSE(pass.reasons.empty()) << c.name;
    // Only the last code is compared, because a case that fails late may already have reported the
    // hold.
    EXPECT_EQ(pass.reasons.back(), (std::pair<std::string, std::int32_t>{c.code, 40})) << c.name;
    EXPECT_TRUE(pass.attempts.empty()) << c.name;
    EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "sendTERM 40"), 0) << c.name;
  }
}

TEST(SourceCleanupEngine, ACancelledBudgetRefusesTheSignalAndStopsThePass) {
  SourceCleanupBudget budget(2);
  ScriptedBackend backend;
  backend.everyCandidates = {helper(40), helper(41)};
  backend.looks[40] = {{sourceFile(5)}};
  backend.looks[41] = {{sourceFile(6, "c.mxf", 72)}};
  // The cancel arrives when the engine has already decided on the signal, so only the permission
  // inside sendTERM can still stop it.
  backend.beforeTerm = [&] { budget.cancel(); };
  const Pass pass = runPass(backend, baselineWith({}), budget);
  // TIMEOUT appears once for process 40 and once for the whole pass; process 41, though it holds a
  // source file too, is not reported at all.
  EXPECT_EQ(pass.reasons, (Reasons{{"NEW_SOURCE_HOLD", 40}, {"ALLOW_NEW_SOURCE_HOLD", 40}, {"TIMEOUT", 40}, {"TIMEOUT", 0}}));
  EXPECT_EQ(pass.attempts.size(), 1u) << "onAttempt had the files before the signal was refused";
}

TEST(SourceCleanupEngine, AFailedSignalWritesNoReleaseCode) {
  const SourceCleanupBudget budget(2);
  ScriptedBackend backend;
  backend.everyCandidates = {helper(40)};
  backend.looks[40] = {{sourceFile(5)}};
  // Any errno but 0 is a failed signal; as the last reason is TERM_FAILED, no verdict on the
  // release follows it.
  backend.termAnswer = 1;
  EXPECT_EQ(runPass(backend, baselineWith({}), budget).reasons.back(),
            (std::pair<std::string, std::int32_t>{"TERM_FAILED", 40}));
}

TEST(SourceCleanupEngine, CaptureNeedsAConsistentListing) {
  const SourceCleanupBudget budget(2);
  // Turns a refusal into its code and success into an empty optional; an exception of another type
  // escapes and fails the test.
  const auto captureFailure = [&](ScriptedBackend& backend, SourceCleanupSelf self = kSelf) {
    try {
      SourceCleanupEngine::capture(budget, backend, self);
    } catch (const SourceCleanupError& error) {
      return std::optional(error.code());
    }
    return std::optional<SourceCleanupFailure>();
  };
  // The capture that succeeds; the later backends are copies of it with one thing changed.
  ScriptedBackend steady;
  steady.everyCandidates = {helper(40)};
  steady.looks[40] = {{kLibrary}};
  EXPECT_EQ(captureFailure(steady), std::nullopt);
  EXPECT_EQ(captureFailure(steady, {1000, 0, 0}), SourceCleanupFailure::unavailable) << "never as root";

  ScriptedBackend changing = steady;
  // The second listing has gained process 41. A capture that listed the candidates only once would
  // not notice.
  changing.candidateLists = {{helper(40)}, {helper(40), helper(41)}};
  EXPECT_EQ(captureFailure(changing), SourceCleanupFailure::unavailable);
  ScriptedBackend twice = steady;
  // The same pid twice is refused with `limit`, unlike the other failures here.
  twice.everyCandidates = {helper(40), helper(40)};
  EXPECT_EQ(captureFailure(twice), SourceCleanupFailure::limit);
  ScriptedBackend unsigned_ = steady;
  unsigned_.codeMatches = false;
  EXPECT_EQ(captureFailure(unsigned_), SourceCleanupFailure::unavailable);
}

}  // namespace
}  // namespace morve::app
