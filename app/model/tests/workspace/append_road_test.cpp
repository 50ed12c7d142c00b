// The APPEND road of the workspace against the scripted runner over a real
// pipe: the start, the append confirmation with its free-space reading, the
// runtime client's request for the foreground, and the presented result.
#include <set>

#include <gtest/gtest.h>

#include "app/model/canonical_workspace.h"
#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/model/testing/published_state.h"

namespace morve::app {
namespace {

using namespace testing;


// Time as the tests see it. options() hands the workspace closures that read this struct by
// reference, so a test declares it before the workspace and it outlives those closures. As the
// values stand still, the age of a probe is an exact number and not a matter of how fast the test
// runs.
struct Clocks {
  double uptime = 1000;
  double wall = 1.7e9;
};

// Both `clocks` and `yields` are captured by reference in the callbacks of the result, so neither
// may be a temporary nor be destroyed before the workspace built from these options.
CanonicalWorkspace::Options options(const ScriptedRunner& runner, Clocks& clocks,
                                    std::vector<std::pair<CanonicalActivationRequester, ActivationRole>>& yields) {
  CanonicalWorkspace::Options result;
  result.storage = runner.storage();
  result.runner = runner.command();
  result.pipeTimeouts = quickTimeouts();
  result.recheckReplySeconds = 60;
  result.uptime = [&clocks] { return clocks.uptime; };
  result.wallClock = [&clocks] { return clocks.wall; };
  result.requestStep = std::chrono::milliseconds(1);
  // The system and the work storage lie on disk 1; the stick is disk 77.
  result.physicalRegistryIDs = [](const std::string&) { return std::optional<std::set<std::uint64_t>>({1}); };
  // The application is in the background: an append's helper is served anyway.
  result.applicationActive = [] { return false; };
  // Records the hand-over instead of making one. The tests judge by the length of `yields` whether
  // the foreground was given away, and how often; the text argument is not recorded.
  result.yieldForeground = [&yields](const CanonicalActivationRequester& requester, ActivationRole role,
                                     const std::string&) {
    yields.emplace_back(requester, role);
  };
  return result;
}

// The one-target Serial scope with its operation changed to APPEND. jobReply() puts it into each
// job reply, because a reply whose scope does not fit the started job is refused, as the
// ReplyGates table of the workspace test shows.
Json appendScope() {
  Json scope = operationScope({kTargetA}, "Serial");
  scope["operation"] = "APPEND";
  return scope;
}

// The client is named by its pid together with its start time, since a system hands out a pid
// again once its process has ended. The test of the whole road compares the recorded requester
// with this same value.
const Json kRuntimeClient{{"schema", "morve_cooperative_activation_v1"},
                          {"pid", 5151},
                          {"startSeconds", 1766000100},
                          {"startMicroseconds", 7}};

// Builds the request from the binding the test confirms, so its identifiers, digests and
// generation agree with the accepted confirmation by construction. The refusal tests start from
// this agreeing request and spoil one field of it.
Json appendActivationRequest(const Json& binding) {
  return {{"schema", "morve_append_activation_request_v1"},
          {"requestId", binding["requestId"]},
          {"requestDigest", confirmationRequest(binding)["requestDigest"]},
          {"batchId", binding["batchId"]},
          {"batchDigest", binding["batchDigest"]},
          {"operationId", kAppendOperation},
          {"targetIdentity", kTargetA},
          {"generation", binding["targets"][0]["generation"]},
          {"requester", kRuntimeClient}};
}

// `extra` is merged into the reply beside "live", not into it: completed() thereby adds a "result"
// next to the phase. The default empty object changes nothing. It is a merge patch, so a null in
// `extra` would remove a key.
Json jobReply(const Json& live, const Json& extra = Json::object()) {
  Json reply{{"accepted", true}, {"operationScope", appendScope()}, {"live", live}};
  reply.merge_patch(extra);
  return {{"reply", reply}};
}

// The reply's part that ends the job: the append completed.
Json completed() {
  return {{"result",
           {{"result", "COMPLETE"},
            {"resourceRecoveryComplete", true},
            {"recoveryPending", false},
            {"morvReport", appendPresentedResult()}}}};
}

// Says that no request is under way, not that the job is over: after an accepted start the
// workspace is idle and busy at once.
bool idle(const CanonicalWorkspace& workspace) { return !workspace.requesting(); }

// One status request and its reply, which takes the next entry of the runner's script. A failed
// ASSERT_TRUE leaves this helper but not the test that called it, so after a time-out the test
// goes on to its next check.
void turn(CanonicalWorkspace& workspace) {
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
}

// Digest, size and registry number repeat what listedStick() lists by default. Number 77 differs
// from the 1 that options() reports for the system and the work storage, so the start is not
// refused for want of separation.
const AppendCapacityTarget kStick{kTargetA, kStickBytes, 77};

// The runner's listing of the stick, flat as Tarrow writes it.
Json listedStick(std::uint64_t registry = 77) {
  // The registry number is the part the separation cases vary: 77 is a disk of its own, 1 is the
  // disk options() gives to the system, and 0 is a number that identifies no disk.
  return {{"wholeDisk", "sdb"}, {"model", "Stick"},          {"bytes", kStickBytes},
          {"currentFormat", "ext3"}, {"serialSHA256", kTargetA}, {"mediaRegistryID", registry},
          {"exactBytes", kStickBytes}, {"logicalSectorBytes", 512}};
}

// The stick as a listing that does not know its registry entry gives it.
Json unidentifiedStick() {
  // Here the key is missing altogether, where listedStick(0) has it with the value 0. The
  // separation table holds both forms, and both must end in the same refusal.
  Json stick = listedStick();
  stick.erase("mediaRegistryID");
  return stick;
}

Json mediaReply(const Json& media) { return {{"reply", {{"accepted", true}, {"media", media}}}}; }

// The stick chosen for an append; `listed`: after the runner's listing.
void selectAppend(CanonicalWorkspace& workspace, bool listed = true) {
  // The listing is the first request, so a script used with `listed` has to begin with a
  // mediaReply(). With false nothing is sent, which suits the probe tests, whose runner has no
  // script.
  if (listed) {
    workspace.refreshMedia();
    ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
  }
  // The file system is named here because the append's start request has to carry the one already
  // on the drive; the road test finds this EXT3 again in the spec.
  workspace.setOrderedTargets({kTargetA});
  workspace.setExistingFilesystem("EXT3");
  workspace.setOperation(JobOperation::append);
  workspace.observeSelectionIdentity("selection-1");
}

// The script is used up in order, one reply for a request: media listing, start, status,
// confirmation, status, status. The indexes into runner.requests() below follow that order, so a
// reply added in the middle shifts them.
TEST(AppendRoad, FromStartThroughTheConfirmationAndTheRuntimeClientsForegroundToTheResult) {
  Clocks clocks;
  std::vector<std::pair<CanonicalActivationRequester, ActivationRole>> yields;
  const Json binding = appendConfirmationBinding();
  const ScriptedRunner runner(Json::array({
      mediaReply(Json::array({listedStick()})),
      jobReply({{"phase", "Append READ Inspection"}}),
      jobReply({{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}),
      jobReply({{"phase", "Authorization"}, {"activation", appendActivationRequest(binding)}}),
      jobReply({{"phase", "Copying"},
                {"completedBytes", 512},
                {"totalBytes", 1024},
                {"activation", appendActivationRequest(binding)}}),
      jobReply({{"phase", "Append Commit"}},
               completed()),
  }));
  // Declared last, so it is destroyed first: its callbacks refer to `clocks` and `yields`, and it
  // talks to `runner`.
  CanonicalWorkspace workspace(options(runner, clocks, yields));
  selectAppend(workspace);

  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  EXPECT_TRUE(workspace.busy());
  EXPECT_FALSE(workspace.diagnostic());
  // Request 0 was the media listing, so the start is request 1.
  const Json spec = runner.requests().at(1)["spec"];
  EXPECT_EQ(spec["operation"], "APPEND");
  EXPECT_EQ(spec["execution"], "Serial");
  EXPECT_EQ(spec["filesystem"], "EXT3") << "an append names the drive's own file system";
  EXPECT_EQ(spec["guiCooperativeActivation"], false);
  EXPECT_EQ(spec["targets"], Json::array({{{"serialSHA256", kTargetA}}}));
  // No probe is given and the inspecting argument is false, so "checking" can come from nothing
  // but the running job, whose confirmation with the free-space reading has not arrived yet.
  EXPECT_EQ(workspace.appendCapacityPresentation(kStick, std::nullopt, false, clocks.wall),
            CanonicalAppendCapacityPresentation::checking())
      << "the runner is still reading the drive";

  turn(workspace);
  ASSERT_TRUE(workspace.destructiveConfirmation());
  EXPECT_EQ(workspace.destructiveConfirmation()->operation, "APPEND");
  // The reading arrives with the confirmation request. It must exist before it is dereferenced in
  // the next check, hence ASSERT and not EXPECT.
  ASSERT_TRUE(workspace.appendCapacityObservation());
  EXPECT_EQ(workspace.appendCapacityObservation()->available, kAvailable);
  EXPECT_EQ(workspace.appendCapacityPresentation(kStick, std::nullopt, false, clocks.wall),
            (CanonicalAppendCapacityPresentation{CanonicalAppendCapacityPresentation::Kind::beforeStart, kAvailable}));
  // Same digest and same registry number, but 512 bytes, one logical sector, smaller. The size
  // alone must be enough to keep the reading from being shown for this drive.
  const AppendCapacityTarget otherSize{kTargetA, kStickBytes - 512, 77};
  EXPECT_EQ(workspace.appendCapacityPresentation(otherSize, std::nullopt, false, clocks.wall),
            CanonicalAppendCapacityPresentation::unchecked())
      << "a reading of a drive of another size is not this drive's";

  // The answer to this decision already brings the client's activation request, so the hand-over
  // has been recorded by the time the workspace is idle again, without a further poll.
  workspace.decideDestructiveConfirmation(true);
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  EXPECT_EQ(runner.requests().at(3)["reply"]["decision"], "CONFIRM");
  // ASSERT, because yields[0] is read next and would be out of range if nothing had been handed
  // over.
  ASSERT_EQ(yields.size(), 1u) << "served while the application is in the background";
  EXPECT_EQ(yields[0].second, ActivationRole::append);
  EXPECT_EQ(yields[0].first, activationRequesterOf(kRuntimeClient));

  // The Copying reply repeats the same activation request. A runner may tell it in more than one
  // status, so the workspace must not take a repetition for a new request: the count stays 1.
  turn(workspace);
  EXPECT_EQ(yields.size(), 1u) << "one hand-over per accepted confirmation";
  EXPECT_EQ(runner_phase::text(workspace.phase()), "Copying");

  // The last reply still carries a live phase, "Append Commit"; it is the "result" beside it that
  // ends the job and brings the report.
  turn(workspace);
  EXPECT_FALSE(workspace.busy());
  ASSERT_TRUE(workspace.presentedReport());
  EXPECT_EQ(workspace.presentedReport()->operation(), "APPEND");
  EXPECT_FALSE(workspace.diagnostic());
  std::vector<std::string> actions;
  for (const Json& request : runner.requests()) actions.push_back(request["action"]);
  // The whole exchange in order. It would show a second listing, a repeated decision or a cancel
  // that the state checks above could miss.
  EXPECT_EQ(actions, (std::vector<std::string>{"media", "start", "status", "confirmation", "status", "status"}));
}

// What the runner says the append waits for is the workspace's until the
// runner's state no longer tells it, and no longer than the job runs; the
// wait's kind and seconds go with its sentence, and with it.
TEST(AppendRoad, AWaitTheRunnerTellsStandsUntilItsStateNoLongerSaysIt) {
  // After the listing and the start, five status replies follow: a sentence alone, no wait, a
  // sentence with its parts, an overlong sentence with the same parts, and a sentence in the reply
  // that ends the job.
  Clocks clocks;
  std::vector<std::pair<CanonicalActivationRequester, ActivationRole>> yields;
  const std::string stalled = "the copy has not moved for 30 s; it is stopped after 300 s";
  const std::string hostReturn = "giving the drive back to this computer (about a minute; 20 s so far, at most 180 s)";
  // The numbers repeat those inside `hostReturn`, 20 s so far and at most 180 s, so sentence and
  // parts tell the same wait.
  const Json hostReturnApart{{"kind", "HOST_RETURN"}, {"waitedSeconds", 20}, {"limitSeconds", 180}};
  const ScriptedRunner runner(Json::array({
      mediaReply(Json::array({listedStick()})),
      jobReply({{"phase", "Append READ Inspection"}}),
      jobReply({{"phase", "Copying"}, {"completedBytes", 512}, {"totalBytes", 1024}, {"waiting", stalled}}),
      jobReply({{"phase", "Copying"}, {"completedBytes", 768}, {"totalBytes", 1024}}),
      jobReply({{"phase", "Append Commit"}, {"waiting", hostReturn}, {"wait", hostReturnApart}}),
      jobReply({{"phase", "Append Commit"}, {"waiting", std::string(4096, 'x')}, {"wait", hostReturnApart}}),
      jobReply({{"phase", "Append Commit"}, {"waiting", hostReturn}},
               completed()),
  }));
  CanonicalWorkspace workspace(options(runner, clocks, yields));
  selectAppend(workspace);
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  EXPECT_EQ(workspace.snapshot().waiting, "");

  turn(workspace);
  EXPECT_EQ(workspace.snapshot().waiting, stalled);
  // This reply has "waiting" but no "wait". The parts are not read out of the sentence; they stay
  // absent while the sentence is shown.
  EXPECT_EQ(workspace.snapshot().wait, std::nullopt) << "a runner that tells only the sentence";
  EXPECT_EQ(publishedState(workspace)["waiting"], stalled);
  // value_or lets a missing progress end in a failed comparison instead of a dereference of an
  // empty optional.
  EXPECT_EQ(workspace.snapshot().liveProgress.value_or(RunnerMessages::LiveProgress{}).completedBytes, 512u) << "the wait leaves the progress as it is";

  turn(workspace);
  // The reply simply lacks the key. A missing "waiting" therefore clears the previous sentence
  // rather than leaving it in place.
  EXPECT_EQ(workspace.snapshot().waiting, "") << "the copy moved again";

  turn(workspace);
  EXPECT_EQ(workspace.snapshot().waiting, hostReturn);
  EXPECT_EQ(workspace.snapshot().wait,
            (RunnerMessages::LiveWait{.kind = "HOST_RETURN", .waitedSeconds = 20, .limitSeconds = 180}));
  EXPECT_EQ(runner_phase::text(workspace.phase()), "Append Commit");

  turn(workspace);
  // The parts in this reply are the very ones accepted one turn earlier, yet they go too: they are
  // kept just as long as their sentence is taken. The 4096 characters alone make the difference.
  EXPECT_EQ(workspace.snapshot().waiting, "") << "a text no runner writes is not shown";
  EXPECT_EQ(workspace.snapshot().wait, std::nullopt) << "nor the wait told apart";

  // The final reply still has the host-return sentence beside its result. The end of the job wins,
  // in the snapshot as well as in the published state.
  turn(workspace);
  EXPECT_FALSE(workspace.busy());
  EXPECT_EQ(workspace.snapshot().waiting, "") << "an ended job waits for nothing";
  EXPECT_EQ(workspace.snapshot().wait, std::nullopt);
  EXPECT_EQ(publishedState(workspace)["waiting"], "");
}

// An activation request that does not repeat the accepted append
// confirmation and its one target is never served: the job is cancelled.
struct ForeignRequest {
  // The name becomes the end of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  // Applied as a merge patch to a fitting request: a value replaces the field, a null removes it.
  // "NoOperation" thus sends a request without "operationId", not one with a null in it.
  Json patch;
};

class AppendActivationRefusal : public ::testing::TestWithParam<ForeignRequest> {};

// The same road as above up to the user's confirmation, but the reply to it brings the spoiled
// request. The workspace must answer that with a cancel of its own, the fifth and last request.
TEST_P(AppendActivationRefusal, CancelsTheJobWithoutAHandOver) {
  Clocks clocks;
  std::vector<std::pair<CanonicalActivationRequester, ActivationRole>> yields;
  const Json binding = appendConfirmationBinding();
  Json request = appendActivationRequest(binding);
  request.merge_patch(GetParam().patch);
  const ScriptedRunner runner(Json::array({
      mediaReply(Json::array({listedStick()})),
      jobReply({{"phase", "Append READ Inspection"}}),
      jobReply({{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}),
      jobReply({{"phase", "Authorization"}, {"activation", request}}),
      jobReply({{"phase", "Cancelling"}}),
  }));
  CanonicalWorkspace workspace(options(runner, clocks, yields));
  selectAppend(workspace);
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  turn(workspace);
  workspace.decideDestructiveConfirmation(true);
  // Idleness alone would not do: the wait also needs the refusal to have set the cancel mark. The
  // next wait then needs the cancel to have reached the runner, after media, start, status and
  // confirmation.
  ASSERT_TRUE(waitUntil([&] { return idle(workspace) && publishedState(workspace)["cancelRequested"] == true; }));
  ASSERT_TRUE(waitUntil([&] { return idle(workspace) && runner.requests().size() == 5; }));
  EXPECT_TRUE(yields.empty());
  EXPECT_EQ(workspace.diagnostic(),
            std::optional<std::string>("AUTHORIZATION_ACTIVATION_BINDING: " +
                                       AlphaStrings().t("authorizationOriginUnavailable")));
  EXPECT_EQ(runner.requests().back()["action"], "cancel");
}

// Each row spoils one field and leaves the others as confirmed, so a failing row points to the one
// comparison that no longer holds. A new field that binds the request to its confirmation needs a
// row here.
INSTANTIATE_TEST_SUITE_P(
    Table, AppendActivationRefusal,
    ::testing::Values(ForeignRequest{"AnotherOperation", {{"operationId", "5D0C6A3B-1E2F-4A5B-8C9D-0E1F2A3B4C59"}}},
                      ForeignRequest{"AnotherDrive", {{"targetIdentity", std::string(64, '9')}}},
                      ForeignRequest{"AnotherAttachment", {{"generation", std::string(64, '0')}}},
                      ForeignRequest{"AnotherConfirmation", {{"requestId", "2B3C4D5E-6F70-4182-93A4-B5C6D7E8F902"}}},
                      ForeignRequest{"NoOperation", {{"operationId", nullptr}}},
                      ForeignRequest{"NoRequester", {{"requester", nullptr}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An append's drive must be a listed drive on a disk of its own: never the
// one the system, the work storage or a local source lies on.
struct SeparationCase {
  const char* name;
  Json media;
  std::string reason;
};

class AppendSeparation : public ::testing::TestWithParam<SeparationCase> {};

// The second scripted reply answers the "identityFailure" the workspace sends in place of a start.
// It has no scope and no live state, since no job exists.
TEST_P(AppendSeparation, RefusesTheStartBeforeTheRunnerHearsOfIt) {
  Clocks clocks;
  std::vector<std::pair<CanonicalActivationRequester, ActivationRole>> yields;
  const ScriptedRunner runner(Json::array({mediaReply(GetParam().media), {{"reply", {{"accepted", true}}}}}));
  CanonicalWorkspace workspace(options(runner, clocks, yields));
  selectAppend(workspace);
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  EXPECT_FALSE(workspace.busy());
  std::vector<std::string> actions;
  for (const Json& request : runner.requests()) actions.push_back(request["action"]);
  // What counts is that "start" is absent: the refusal is decided from the listing already
  // received, and the runner is told just its role and reason.
  EXPECT_EQ(actions, (std::vector<std::string>{"media", "identityFailure"}));
  EXPECT_EQ(runner.requests().back()["role"], "TARGET");
  EXPECT_EQ(runner.requests().back()["reason"], GetParam().reason);
}

// The first row lists the drive with registry number 1, the one options() reports for the system,
// so it is known but not separate. In the other three the drive cannot be identified, because it
// is not listed, has number 0 or has no number.
INSTANTIATE_TEST_SUITE_P(
    Table, AppendSeparation,
    ::testing::Values(SeparationCase{"OnTheSystemDisk", Json::array({listedStick(1)}), "SOURCE_TARGET_SEPARATION"},
                      SeparationCase{"NotListed", Json::array(), "TARGET_IDENTITY_UNVERIFIED"},
                      SeparationCase{"WithoutARegistryIdentity", Json::array({listedStick(0)}), "TARGET_IDENTITY_UNVERIFIED"},
                      SeparationCase{"ListedWithoutItsRegistryIdentity", Json::array({unidentifiedStick()}),
                                     "TARGET_IDENTITY_UNVERIFIED"}),
    [](const auto& info) { return std::string(info.param.name); });

// The free space shown before a start: the application's own probe, used
// only while it is current, of this drive and consistent.
struct ProbeCase {
  const char* name;
  // Spoils, or leaves alone, a probe that would be accepted as it is, so a row states nothing but
  // its difference.
  std::function<void(AppendCapacityProbe&)> change;
  bool inspecting;
  CanonicalAppendCapacityPresentation expected;
};

class AppendProbePresentation : public ::testing::TestWithParam<ProbeCase> {};

// The probe is 10 s old and its sizes agree: 900000000 + 3000000000 = 3900000000, and the
// 2800000000 available are within the free 3000000000. No job is started, so the answer rests on
// the probe and the inspecting argument.
TEST_P(AppendProbePresentation, AnswersFromTheProbeOnlyWhileItHolds) {
  Clocks clocks;
  std::vector<std::pair<CanonicalActivationRequester, ActivationRole>> yields;
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner, clocks, yields));
  selectAppend(workspace, false);
  AppendCapacityProbe probe{kStick, clocks.wall - 10, "EXT3", 3900000000ULL, 900000000ULL, 3000000000ULL, 2800000000ULL};
  GetParam().change(probe);
  EXPECT_EQ(workspace.appendCapacityPresentation(kStick, probe, GetParam().inspecting, clocks.wall), GetParam().expected);
}

using Kind = CanonicalAppendCapacityPresentation::Kind;
const CanonicalAppendCapacityPresentation kUnchecked = CanonicalAppendCapacityPresentation::unchecked();

// Ages add to the 10 s the probe already has: 290 more make 300 s, still accepted, and 291 make
// 301 s, refused. Adding 20 instead puts the reading 10 s into the future. The size rows exceed
// their limit by a single byte, so they hold the exact bounds.
INSTANTIATE_TEST_SUITE_P(
    Table, AppendProbePresentation,
    ::testing::Values(
        ProbeCase{"Current", [](AppendCapacityProbe&) {}, false, {Kind::observed, 2800000000ULL}},
        ProbeCase{"ExactlyFiveMinutesOld", [](AppendCapacityProbe& p) { p.observedAt -= 290; }, false,
                  {Kind::observed, 2800000000ULL}},
        ProbeCase{"OneSecondPastFiveMinutes", [](AppendCapacityProbe& p) { p.observedAt -= 291; }, false, kUnchecked},
        ProbeCase{"FromTheFuture", [](AppendCapacityProbe& p) { p.observedAt += 20; }, false, kUnchecked},
        ProbeCase{"AnotherDisk", [](AppendCapacityProbe& p) { p.identity.mediaRegistryID = 78; }, false, kUnchecked},
        ProbeCase{"NotExt", [](AppendCapacityProbe& p) { p.filesystem = "EXT4"; }, false, kUnchecked},
        ProbeCase{"AvailableAboveFree", [](AppendCapacityProbe& p) { p.availableBytes = p.freeBytes + 1; }, false,
                  kUnchecked},
        ProbeCase{"TotalAboveTheDisk", [](AppendCapacityProbe& p) { p.totalBytes = kStickBytes + 1; }, false,
                  kUnchecked},
        ProbeCase{"UsedAboveTotal", [](AppendCapacityProbe& p) { p.usedBytes = p.totalBytes + 1; }, false, kUnchecked},
        ProbeCase{"WhileInspecting", [](AppendCapacityProbe&) {}, true, CanonicalAppendCapacityPresentation::checking()}),
    [](const auto& info) { return std::string(info.param.name); });

// The probe is fresh and consistent and would be shown for an append to one drive, so the
// operation and the number of targets are what make it unchecked.
TEST(AppendProbePresentation, IsUncheckedForAMorvOrTwoTargets) {
  Clocks clocks;
  std::vector<std::pair<CanonicalActivationRequester, ActivationRole>> yields;
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner, clocks, yields));
  const AppendCapacityProbe probe{kStick, clocks.wall, "EXT3", 3900000000ULL, 900000000ULL, 3000000000ULL,
                                  2800000000ULL};
  // No operation has been chosen yet, so this first check runs with the one a new workspace starts
  // with.
  workspace.setOrderedTargets({kTargetA});
  EXPECT_EQ(workspace.appendCapacityPresentation(kStick, probe, false, clocks.wall), kUnchecked) << "MORV";
  workspace.setOperation(JobOperation::append);
  // The operation is an append from here on, which leaves the second target as the one reason to
  // refuse.
  workspace.setOrderedTargets({kTargetA, kTargetB});
  EXPECT_EQ(workspace.appendCapacityPresentation(kStick, probe, false, clocks.wall), kUnchecked) << "two targets";
}

}  // namespace
}  // namespace morve::app
