// The workspace's own models of the service, the watched drives, the
// sources, the run and the reports, without a workspace around them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "app/model/target_watch.h"
#include "app/model/workspace_reports.h"
#include "app/model/workspace_run.h"
#include "app/model/workspace_service.h"
#include "app/model/workspace_sources.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

using Json = nlohmann::json;

// Which answers of the refusal alert lead anywhere, and which one needs a
// restart of the application.
TEST(WorkspaceServiceModel, TheAlertsAnswerDecidesTheNextStep) {
  using Action = WorkspaceService::AlertAction;
  // An approval refusal needs a restart whichever button answers it, and an unavailable service
  // needs none. The button decides only whether the settings open, a report is saved or nothing
  // follows.
  const struct {
    bool approval;
    AlertButton button;
    Action action;
    bool restart;
  } cases[] = {
      {true, AlertButton::first, Action::openApprovalSettings, true},
      {true, AlertButton::second, Action::none, true},  // a refused approval needs a restart anyway
      {false, AlertButton::first, Action::none, false},
      {false, AlertButton::second, Action::saveReport, false},
      {false, AlertButton::other, Action::none, false},
  };
  // Each row gets a fresh service, so the restart that an approval row leaves behind cannot leak
  // into the rows after it.
  for (const auto& given : cases) {
    WorkspaceService service;
    // The revision is compared with its value before the refusal, so the test doesn't depend on
    // where the count starts.
    const long long before = service.guidanceRevision();
    service.refuse(given.approval ? WorkspaceService::Refusal::approval : WorkspaceService::Refusal::unavailable,
                   "why");
    ASSERT_TRUE(service.alert());
    EXPECT_EQ(service.alert()->informative, "why");
    EXPECT_EQ(service.guidanceRevision(), before + 1);
    EXPECT_EQ(service.answerAlert(given.button), given.action) << given.approval;
    EXPECT_FALSE(service.alert()) << "an answer takes the alert down";
    EXPECT_EQ(service.restartRequired(), given.restart) << given.approval;
    // The same button is pressed twice on purpose: the first answer took the alert down, so a
    // second press must not open the settings or save the report again.
    EXPECT_EQ(service.answerAlert(given.button), Action::none) << "no alert, no answer";
  }
}

// An admission is known by the token its begin returned, and only the newest token can end it. The
// start-up inspection needs no token, because its begin succeeds a single time.
TEST(WorkspaceServiceModel, OnlyTheLatestAdmissionEndsAndStartUpIsInspectedOnce) {
  WorkspaceService service;
  const std::string first = service.beginAdmission();
  const std::string second = service.beginAdmission();
  EXPECT_NE(first, second);
  EXPECT_FALSE(service.endAdmission(first)) << "a superseded admission's late answer";
  EXPECT_TRUE(service.admissionInProgress());
  EXPECT_TRUE(service.endAdmission(second));
  EXPECT_FALSE(service.admissionInProgress());
  // Dropping an admission makes its token worthless even though no newer admission has replaced
  // it, so an answer that arrives after the drop is ignored.
  const std::string dropped = service.beginAdmission();
  service.dropAdmission();
  EXPECT_FALSE(service.endAdmission(dropped));

  // Awaiting the inspection already counts as being in progress, before it has begun. The flag
  // falls again only with the finish below.
  service.awaitStartupInspection();
  EXPECT_TRUE(service.startupInspectionInProgress());
  EXPECT_TRUE(service.beginStartupInspection());
  EXPECT_FALSE(service.beginStartupInspection()) << "once per process";
  // The reason code in the answer does two jobs: it chooses the status text's key and is handed on
  // unchanged as the diagnostics' code.
  const auto refused = service.finishStartupInspection(Json{{"reason_code", "SERVICE_REQUIRES_APPROVAL"}});
  EXPECT_FALSE(refused.mayEnter);
  EXPECT_EQ(refused.statusKey, "runtimeApprovalBody");
  EXPECT_EQ(refused.diagnostics["code"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_FALSE(service.startupInspectionInProgress());
  // Each finish judges just the answer it is given, so the earlier refusal doesn't stick. An empty
  // answer gets a code of its own instead of passing without one.
  EXPECT_TRUE(service.finishStartupInspection(Json{{"may_enter_existing_admission", true}}).mayEnter);
  EXPECT_EQ(service.finishStartupInspection(Json::object()).diagnostics["code"], "SERVICE_OBSERVATION_UNAVAILABLE");

  // Asking changes the answer: the first call uses up the job's one true, and only a new job
  // brings it back. A caller must therefore ask once per approval and keep the result.
  EXPECT_TRUE(service.firstApprovalOfJob());
  EXPECT_FALSE(service.firstApprovalOfJob());
  service.newJob();
  EXPECT_TRUE(service.firstApprovalOfJob());
}

// Discoveries asked for during a running one are merged, not queued. The finish reports whether
// another is wanted, and the caller has to begin that one itself.
TEST(TargetWatchModel, ADiscoveryAskedMeanwhileRunsOnceMoreAndNoneRunsDuringAnObservation) {
  TargetWatch watch;
  EXPECT_TRUE(watch.beginDiscovery());
  EXPECT_FALSE(watch.beginDiscovery());
  EXPECT_FALSE(watch.beginDiscovery());
  EXPECT_TRUE(watch.finishDiscovery()) << "asked twice meanwhile: one more";
  EXPECT_TRUE(watch.beginDiscovery());
  // Nothing was asked during the second discovery, so the earlier two requests are used up and the
  // chain ends here.
  EXPECT_FALSE(watch.finishDiscovery());

  // The number stands for the preparation the observation was begun for; the finish must bring the
  // same number or the observation's outcome is refused.
  const auto token = watch.beginObservation(3);
  ASSERT_TRUE(token);
  EXPECT_FALSE(watch.beginObservation(3)) << "one observation at a time";
  EXPECT_FALSE(watch.beginDiscovery());
  EXPECT_EQ(watch.pendingInspections(), 1) << "an observation counts as an inspection";
  const std::string inspection = watch.beginInspection();
  EXPECT_EQ(watch.pendingInspections(), 2);
  // Begun with 3 and finished with 4, the observation is refused but still lets go of its place:
  // the count goes from 2 to 1 here, and the inspection's own finish takes it to 0.
  EXPECT_FALSE(watch.finishObservation(*token, 4)) << "the preparation changed meanwhile";
  EXPECT_TRUE(watch.finishInspection(inspection));
  // A token finishes once. Were the repeat counted, the number of pending inspections would drop
  // too far.
  EXPECT_FALSE(watch.finishInspection(inspection));
  EXPECT_EQ(watch.pendingInspections(), 0);

  // This begin succeeds because the refused finish above freed the single observation slot.
  const auto again = watch.beginObservation(4);
  ASSERT_TRUE(again);
  // Here the number matches at both ends, 4 and 4, so the refusal below can come only from the
  // invalidation.
  watch.invalidateObservation();
  EXPECT_FALSE(watch.finishObservation(*again, 4)) << "the media changed meanwhile";
  // An invalidated observation doesn't block the next one, whose token is accepted as usual.
  const auto current = watch.beginObservation(4);
  ASSERT_TRUE(current);
  EXPECT_TRUE(watch.finishObservation(*current, 4));
}

// The identity is a fixed-length text that is equal for equal input. It changes with the order of
// the selected targets and with the set of unavailable ones, so either change can be noticed by
// comparing two texts.
TEST(TargetWatchModel, TheSelectionIdentityTellsTheOrderAndTheUnavailableTargetsApart) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string plain = TargetWatch::selectionIdentity({"one", "two"}, {});
  EXPECT_EQ(plain.size(), 64U);
  EXPECT_EQ(plain, TargetWatch::selectionIdentity({"one", "two"}, {}));
  EXPECT_NE(plain, TargetWatch::selectionIdentity({"two", "one"}, {}));
  EXPECT_NE(plain, TargetWatch::selectionIdentity({"one", "two"}, {a}));
  // The selection is the same on both sides; one more unavailable target is enough to give another
  // identity.
  EXPECT_NE(TargetWatch::selectionIdentity({"one"}, {a}), TargetWatch::selectionIdentity({"one"}, {a, b}));

  TargetWatch watch;
  // The setter returns whether the set changed, not whether it was accepted. A new watch has no
  // unavailable targets, so setting none changes nothing.
  EXPECT_FALSE(watch.setUnavailable({}));
  EXPECT_TRUE(watch.setUnavailable({a}));
  EXPECT_FALSE(watch.setUnavailable({a}));
  EXPECT_EQ(watch.unavailable(), std::set<std::string>{a});
}

// A null classification leaves the key out altogether instead of storing a null, which is how the
// tests make an item that has not been classified.
Json sourceItem(const std::string& id, const Json& classification) {
  Json item{{"id", id}, {"provider", "FolderSource"}};
  if (!classification.is_null()) item["sourceClassification"] = classification;
  return item;
}

// Items as the runner's answer carries them, read as the workspace reads them.
std::vector<RunnerMessages::SourceItem> readItems(const Json& items) {
  // The helper takes for granted that the list can be read; it is meant for well-formed test
  // items, not for testing refusals.
  return RunnerMessages::SourceItem::listLenient(items).value();
}

// Every item must be classified READY and nothing else may be under way
// or wrong; any one of them holds the start back.
TEST(WorkspaceSourcesModel, TheClassificationIsReadyOnlyWhenEveryItemIsReadyAndNothingIsUnderWay) {
  const Json ready{{"state", "READY"}};
  // Each row after the first departs from an all-ready list in one respect, so a failure points at
  // the one condition that was missed. The change, where a row has one, is a step applied to the
  // model after the items are shown.
  const struct {
    const char* name;
    Json items;
    bool requesting;
    std::function<void(WorkspaceSources&)> change;
    bool wanted;
  } cases[] = {
      {"every item ready", Json::array({sourceItem("a", ready), sourceItem("b", ready)}), false, {}, true},
      {"no items", Json::array(), false, {}, false},
      {"one item still classifying", Json::array({sourceItem("a", ready), sourceItem("b", {{"state", "CLASSIFYING"}})}),
       false, {}, false},
      {"one item without a classification", Json::array({sourceItem("a", ready), sourceItem("b", nullptr)}), false, {},
       false},
      {"a request on its way", Json::array({sourceItem("a", ready)}), true, {}, false},
      {"a request failed", Json::array({sourceItem("a", ready)}), false,
       [](WorkspaceSources& sources) { sources.requestFailed("SOURCE_REFRESH_FAILED"); }, false},
      {"a local source's identity unknown", Json::array({sourceItem("a", ready)}), false,
       [](WorkspaceSources& sources) { sources.setLocalIdentityReady(false); }, false},
      {"a folder still being handed over", Json::array({sourceItem("a", ready)}), false,
       [](WorkspaceSources& sources) { sources.beginFolderHandOver(); }, false},
  };
  for (const auto& given : cases) {
    // The items go in before the change, so that the row's change is the last thing the model
    // hears before it is asked.
    WorkspaceSources sources;
    sources.showItems(readItems(given.items));
    // Rows without a change hold an empty function, and calling an empty std::function throws,
    // hence the check.
    if (given.change) given.change(sources);
    // Whether a request is on its way is passed in by the caller here; the error, the identity and
    // the hand-over are kept by the model itself.
    EXPECT_EQ(sources.classificationReady(given.requesting), given.wanted) << given.name;
  }
}

TEST(WorkspaceSourcesModel, TheProblemsNameTheErrorTheIdentityAndEachDetailAndTheExclusionsAreCollected) {
  WorkspaceSources sources;
  // The three details cover a reason with a path, a reason with attributes as well, and a path
  // without a reason. The second item is ready but has exclusions, which shows that those are
  // collected whatever the state.
  sources.showItems(readItems(Json::array(
      {sourceItem("a", {{"state", "BLOCKED"},
                        {"excludedFiles", {"A/.DS_Store"}},
                        {"details", Json::array({{{"reason", "UNSUPPORTED_NAME"}, {"path", "A/x:y"}},
                                                 {{"reason", "LINK"}, {"path", "A/l"}, {"attributes", {"symlink", "dangling"}}},
                                                 {{"path", "A/q"}}})}}),
       sourceItem("b", {{"state", "READY"}, {"excludedFiles", {"B/Thumbs.db", "B/._x"}}})})));
  // Exclusions keep the order of the items, and within an item the order of its own list.
  EXPECT_EQ(sources.excludedFiles(), (std::vector<std::string>{"A/.DS_Store", "B/Thumbs.db", "B/._x"}));
  // Attributes follow the path after a middle dot, joined by commas, and a missing reason reads
  // UNKNOWN. The argument appears nowhere yet, since the identity is not in doubt.
  EXPECT_EQ(sources.classificationProblems("unavailable"),
            (std::vector<std::string>{"UNSUPPORTED_NAME: A/x:y", "LINK: A/l \u00b7 symlink, dangling", "UNKNOWN: A/q"}));
  sources.requestFailed("SOURCE_REFRESH_FAILED");
  sources.setLocalIdentityReady(false);
  const std::vector<std::string> lines = sources.classificationProblems("unavailable");
  // Two general problems now join the three details, 2 + 3 = 5. The size is asserted because the
  // lines below index into the list.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "SOURCE_REFRESH_FAILED");
  // The text passed by the caller ends up here, as the explanation behind the unverified identity.
  EXPECT_EQ(lines[1], "SOURCE_IDENTITY_UNVERIFIED \u2014 unavailable");
}

// The interval counts from the last source request, and a failed refresh
// is counted and becomes the sources' error.
TEST(WorkspaceSourcesModel, TheIdleRefreshWaitsItsIntervalAndCountsItsFailures) {
  // The constructor's argument is the time the first interval counts from: with an interval of 60
  // the refresh is due at 100 + 60 = 160, and not at 159.
  WorkspaceSources sources(100);
  EXPECT_FALSE(sources.idleRefreshDue(159, 60));
  // A true answer is more than a query: it restarts the interval at the time asked. From 160 on,
  // 219 is 59 later and too early, while 220 is due.
  EXPECT_TRUE(sources.idleRefreshDue(160, 60));
  EXPECT_FALSE(sources.idleRefreshDue(219, 60)) << "counted again from the refresh just due";
  EXPECT_TRUE(sources.idleRefreshDue(220, 60));
  EXPECT_FALSE(sources.idleRefreshInProgress());
  sources.beginIdleRefresh("R");
  EXPECT_TRUE(sources.idleRefreshInProgress());
  // A failure is counted and replaces the error shown, but doesn't end the refresh; "R" is still
  // running below until its own end arrives.
  sources.idleRefreshFailed("late");
  sources.idleRefreshFailed("later");
  EXPECT_EQ(sources.idleRefreshFailures(), 2);
  EXPECT_EQ(sources.requestError(), "later");
  sources.endIdleRefresh("a later refresh");
  EXPECT_TRUE(sources.idleRefreshRunning("R")) << "another refresh's end ends nothing";
  sources.endIdleRefresh("R");
  EXPECT_FALSE(sources.idleRefreshInProgress());
  // The last due refresh was at 220, so without this call 221 would be refused as only 1 into the
  // interval.
  sources.refreshAtOnce();
  EXPECT_TRUE(sources.idleRefreshDue(221, 60)) << "due at once, whatever ran just before";
}

TEST(WorkspaceSourcesModel, ASourceLiesOnTheVolumeItsSelectionWasMountedAtAndParallelNeedsFoldersOnly) {
  WorkspaceSources sources;
  Json item = sourceItem("a", nullptr);
  // Only the first item has a location; the second shows that an item without one is passed over
  // without trouble.
  item["sourceLocation"] = {{"selection", {{"mount_point", "/media/stick"}}}};
  Json items = Json::array({item, sourceItem("b", nullptr)});
  sources.showItems(readItems(items));
  EXPECT_TRUE(sources.holdsSourceMountedAt("/media/stick"));
  // The mount point must match as a whole. A longer name with the same beginning and the parent
  // folder are both other places, so neither a prefix nor a containment test would do.
  EXPECT_FALSE(sources.holdsSourceMountedAt("/media/stick2"));
  EXPECT_FALSE(sources.holdsSourceMountedAt("/media"));
  EXPECT_TRUE(sources.parallelEligible());
  // A single item from another provider among folder sources is enough to rule parallel work out.
  // Showing the list again replaces the earlier items.
  items.push_back({{"id", "c"}, {"provider", "ExtSource"}});
  sources.showItems(readItems(items));
  EXPECT_FALSE(sources.parallelEligible()) << "a medium loaded as the source";
}

// A stop is over once the job and its recovery let go, or the result says
// the resources were recovered, or a forced stop needs a restart anyway.
TEST(WorkspaceRunModel, TheStopIsUnresolvedUntilTheResourcesAreKnownRecovered) {
  // The restart row has a busy job and still counts as resolved, so a needed restart outweighs the
  // job. A recovery result does the same, but only with a real true: false and the number 1 both
  // leave the stop unresolved.
  const struct {
    bool busy;
    bool recoveryBlocked;
    bool restart;
    Json result;
    bool wanted;
  } cases[] = {
      {true, false, false, nullptr, true},
      {false, true, false, nullptr, true},
      {false, false, false, nullptr, false},
      {true, false, true, nullptr, false},
      {true, false, false, {{"resourceRecoveryComplete", true}}, false},
      {true, false, false, {{"resourceRecoveryComplete", false}}, true},
      {true, false, false, {{"resourceRecoveryComplete", 1}}, true},  // a number is no Boolean
  };
  for (const auto& given : cases) {
    WorkspaceRun run({});
    // A null row keeps no result at all, which is a different state from keeping a result without
    // the recovery field.
    if (!given.result.is_null()) run.keepResult(RunnerMessages::JobResult::readLenient(given.result));
    EXPECT_EQ(run.stopUnresolved(given.busy, given.recoveryBlocked, given.restart), given.wanted) << given.result;
  }
  WorkspaceRun run({});
  EXPECT_FALSE(run.recoverySignalled());
  run.enterPhase(runner_phase::Id::recoveryPending);
  EXPECT_TRUE(run.recoverySignalled());
  // Leaving the recovery phase first makes sure that the signal checked below comes from the
  // result's timed-out closure and not from the phase.
  run.enterPhase(runner_phase::Id::copying);
  run.keepResult(RunnerMessages::JobResult::readLenient(Json{{"closureTimedOut", true}}));
  EXPECT_TRUE(run.recoverySignalled());
  EXPECT_TRUE(run.closureTimedOut());
}

// An answer is judged against the situation that raised the alert; a stale
// alert only goes away.
TEST(WorkspaceRunModel, AnAnswerToTheStopWaitIsJudgedAgainstTheSituationThatRaisedIt) {
  using Answer = WorkspaceRun::StopAnswer;
  // The waits in the table begin at 0, so 200 lies past both the 60 and the 180 window, and 30
  // lies inside both.
  const DistributionCancelLimits limits{.hardLimit = 300, .stopWaitWindow = 60, .normalCancelWindow = 180,
                                        .withoutProgress = 60};
  // A row's time matters only for a plain stop: force is refused at 30 there, yet accepted at 10
  // when the communication is uncertain. A row with another token models an alert raised by an
  // earlier wait.
  const struct {
    const char* name;
    bool uncertain;
    bool sameToken;
    bool stands;
    double now;
    AlertButton button;
    Answer wanted;
  } cases[] = {
      {"uncertain: recheck", true, true, true, 10, AlertButton::first, Answer::recheckCommunication},
      {"uncertain: force", true, true, true, 10, AlertButton::second, Answer::force},
      {"uncertain: no longer", true, true, false, 10, AlertButton::second, Answer::none},
      {"uncertain: closed otherwise", true, true, true, 10, AlertButton::other, Answer::none},
      {"stop: force", false, true, true, 200, AlertButton::second, Answer::force},
      {"stop: wait on", false, true, true, 200, AlertButton::first, Answer::keepWaiting},
      {"stop: another wait", false, false, true, 200, AlertButton::second, Answer::none},
      {"stop: not yet forceable", false, true, true, 30, AlertButton::second, Answer::none},
      {"stop: over", false, true, false, 200, AlertButton::second, Answer::none},
  };
  for (const auto& given : cases) {
    WorkspaceRun run(limits);
    run.beginCancelWait(0, false);
    // The alert carries the token of the wait that raised it, in uppercase, and the answer is
    // compared with the wait running now. The token is kept here also to see later whether the
    // wait was begun again.
    const std::string token = run.cancelWait().token()->uppercase();
    run.presentStopWait(given.uncertain, given.sameToken ? token : "ANOTHER");
    ASSERT_TRUE(run.stopAlertPresented()) << given.name;
    // An uncertainty row varies only whether the uncertainty stands and leaves the stop
    // unresolved; a stop row varies only whether the stop is unresolved. So "uncertain: no longer"
    // passes false and true, and expects none: an unresolved stop alone doesn't keep an
    // uncertainty alert valid.
    const bool uncertaintyStands = given.uncertain && given.stands;
    const bool unresolved = given.uncertain || given.stands;
    EXPECT_EQ(run.answerStopWait(given.button, uncertaintyStands, unresolved, given.now, limits.stopWaitWindow),
              given.wanted)
        << given.name;
    // The alert goes away in every row, also where the answer led to nothing; otherwise a stale
    // alert would stay up for good.
    EXPECT_FALSE(run.stopWaitAlert()) << given.name;
    EXPECT_FALSE(run.stopAlertPresented()) << given.name;
    // A changed token is the sign of a new wait. Waiting on and forcing out of uncertainty begin
    // one, while forcing a plain stop goes on with the wait it has.
    const bool waitBegunAgain = run.cancelWait().token()->uppercase() != token;
    EXPECT_EQ(waitBegunAgain, given.wanted == Answer::keepWaiting || (given.uncertain && given.wanted == Answer::force))
        << given.name;
    if (given.uncertain && given.wanted == Answer::force) {
      // With an answer at 10 and a window of 60 the new wait begins at 10 - 60 = -50, so its
      // window is already full at 10 and the force need not wait again.
      EXPECT_EQ(run.cancelWait().began(), given.now - limits.stopWaitWindow) << "backdated: forceable at once";
      EXPECT_TRUE(run.cancelWait().mayEscalate(given.now, true));
    }
    EXPECT_EQ(run.answerStopWait(given.button, uncertaintyStands, unresolved, given.now, limits.stopWaitWindow),
              Answer::none)
        << "no alert, no answer";
  }
  // The first button means something different in each alert: a recheck under uncertainty, waiting
  // on for a plain stop. The answers in the table above depend on that.
  EXPECT_EQ(WorkspaceRun::stopWaitAlertFor(true, "T").firstButtonKey, "communicationRecheck");
  EXPECT_EQ(WorkspaceRun::stopWaitAlertFor(false, "T").firstButtonKey, "stopContinue");
}

// Each kind of source request clears the last one's error and restarts the
// idle interval; only the load of a medium tells when it was sent, and the
// end of any request leaves nothing under way.
TEST(WorkspaceSourcesModel, ASourceRequestClearsTheErrorRestartsTheIntervalAndOnlyALoadIsTimed) {
  using Request = WorkspaceSources::Request;
  // Both kinds of request share every rule checked below except the start time, which stays empty
  // for a classification.
  const struct {
    Request kind;
    std::optional<double> loadingStartedAt;
  } cases[] = {{Request::classification, std::nullopt}, {Request::load, 50.0}};
  for (const auto& given : cases) {
    WorkspaceSources sources(0);
    // An error is set first, so that its absence after the request proves it was cleared and not
    // merely never there.
    sources.requestFailed("SOURCE_REFRESH_FAILED");
    sources.beginRequest(given.kind, 50);
    EXPECT_EQ(sources.request(), given.kind);
    EXPECT_FALSE(sources.requestError()) << "a new request has no error yet";
    EXPECT_EQ(sources.loadingStartedAt(), given.loadingStartedAt);
    // Counted from the start at 0 the refresh would have been due at 60. It is refused at 109 and
    // due at 50 + 60 = 110, so the request moved the interval.
    EXPECT_FALSE(sources.idleRefreshDue(109, 60)) << "the interval counts from the request";
    sources.requestEnded();
    EXPECT_EQ(sources.request(), Request::none);
    EXPECT_FALSE(sources.loadingStartedAt());
    EXPECT_TRUE(sources.idleRefreshDue(110, 60));
  }
}

// A duplicate folder puts the error from before its request back and
// raises a notice; the folders being handed over never count below none;
// a closed connection leaves no source known.
TEST(WorkspaceSourcesModel, ADuplicateRestoresTheErrorAndTheHandOverAndItemsKeepTheirRules) {
  WorkspaceSources sources;
  // Beginning the request clears the error, so the caller has to hand the earlier one back when
  // the request turns out to be a duplicate.
  sources.beginRequest(WorkspaceSources::Request::classification, 1);
  sources.duplicateRefused(std::string("SOURCE_REFRESH_FAILED"));
  EXPECT_EQ(sources.requestError(), "SOURCE_REFRESH_FAILED");
  EXPECT_EQ(sources.noticeRevision(), 1);
  // A duplicate noticed without any request raises the same revision, so repeated duplicates can
  // be told apart even though the notice is the same.
  sources.noticeDuplicate();
  EXPECT_EQ(sources.noticeRevision(), 2);
  sources.requestConfirmed();
  EXPECT_FALSE(sources.requestError());

  // If this end counted, the number would go to -1, and the next folder begun would look like none
  // pending. Held at 0, two begins and one end give 1.
  sources.endFolderHandOver();
  EXPECT_EQ(sources.pendingFolderSelections(), 0) << "an end without a begin";
  sources.beginFolderHandOver();
  sources.beginFolderHandOver();
  sources.endFolderHandOver();
  EXPECT_EQ(sources.pendingFolderSelections(), 1);
  // A number set directly is held to the same lower bound as the counted one.
  sources.setPendingFolderSelections(-3);
  EXPECT_EQ(sources.pendingFolderSelections(), 0);

  const Json items = Json::array({sourceItem("a", nullptr)});
  // Showing items or serials returns whether anything changed, so a caller can skip an update when
  // the same answer arrives again.
  EXPECT_TRUE(sources.showItems(readItems(items)));
  EXPECT_FALSE(sources.showItems(readItems(items))) << "the same items change nothing";
  EXPECT_TRUE(sources.showSerials({"S1"}));
  EXPECT_FALSE(sources.showSerials({"S1"}));
  sources.connectionClosed();
  EXPECT_TRUE(sources.items().empty());
  EXPECT_TRUE(sources.serials().empty());
}

// The live progress belongs to the phase it was read in; settling on a
// phase shows nothing live at all.
TEST(WorkspaceRunModel, ANewPhaseDropsTheProgressOfTheOneBefore) {
  const RunnerMessages::LiveProgress progress{
      .phase = runner_phase::Id::copying, .completedBytes = 1, .totalBytes = 2};
  // A new run starts in the preparing phase, which has the text PREP.
  WorkspaceRun run({});
  EXPECT_EQ(runner_phase::text(run.phase()), "PREP");
  run.enterPhase(runner_phase::Id::copying);
  run.showProgress(progress);
  EXPECT_TRUE(run.showWaiting("the drive's answer"));
  EXPECT_FALSE(run.showWaiting("the drive's answer"));
  // Entering the current phase again is no change of phase, so progress survives a phase that is
  // reported repeatedly.
  run.enterPhase(runner_phase::Id::copying);
  EXPECT_EQ(run.liveProgress(), progress) << "the same phase keeps its progress";
  run.enterPhase(runner_phase::Id::verifying);
  EXPECT_FALSE(run.liveProgress());
  EXPECT_EQ(run.waiting(), "the drive's answer") << "a wait is the runner's to end";
  run.showProgress(progress);
  // Settling goes further than entering a phase: it also clears the waiting text, which the change
  // to verifying had left alone.
  run.settle(runner_phase::Id::cancelling);
  EXPECT_EQ(runner_phase::text(run.phase()), "Cancelling");
  EXPECT_FALSE(run.liveProgress());
  EXPECT_EQ(run.waiting(), "");
}

// Which events answer a cancel asked for the whole job, and which leave it
// standing; while it stands no target's cancel is asked.
TEST(WorkspaceRunModel, ACancelStandsUntilAnEventAnswersIt) {
  // The last four events change other parts of the run and must not withdraw the cancel. If one
  // did, a second cancel could be asked while the first was still unanswered.
  const struct {
    const char* name;
    std::function<void(WorkspaceRun&)> event;
    bool answered;
  } cases[] = {
      {"a result", [](WorkspaceRun& run) { run.keepResult(RunnerMessages::JobResult::readLenient(Json{{"result", "CANCELLED"}})); }, true},
      {"the job's answer", [](WorkspaceRun& run) { run.cancelAnswered(); }, true},
      {"nothing left of the job", [](WorkspaceRun& run) { run.abandon(); }, true},
      {"a new phase", [](WorkspaceRun& run) { run.enterPhase(runner_phase::Id::hostReturning); }, false},
      {"nothing live", [](WorkspaceRun& run) { run.quiet(); }, false},
      {"the result dropped", [](WorkspaceRun& run) { run.dropResult(); }, false},
      {"the targets cleared", [](WorkspaceRun& run) { run.clearTargets(); }, false},
  };
  for (const auto& given : cases) {
    WorkspaceRun run({});
    // Asking for the cancel also begins its wait, as a normal cancel from the time given. The
    // repeat at 8 is refused and leaves the beginning at 7, so asking again doesn't prolong the
    // wait.
    ASSERT_TRUE(run.askCancel(7)) << given.name;
    EXPECT_FALSE(run.askCancel(8)) << "asked once: " << given.name;
    ASSERT_TRUE(run.cancelWait().token()) << given.name;
    EXPECT_TRUE(run.cancelWait().normalCancel()) << given.name;
    EXPECT_EQ(run.cancelWait().began(), 7) << given.name;
    EXPECT_FALSE(run.askTargetCancel("row")) << "the whole job's cancel stands: " << given.name;
    given.event(run);
    EXPECT_EQ(run.cancelRequested(), !given.answered) << given.name;
    // Targets' cancels open up again exactly when the job's cancel is answered. This call comes
    // last because a success records a request of its own.
    EXPECT_EQ(run.askTargetCancel("row"), given.answered) << given.name;
  }
}

// Requests are kept per target, so asking for A says nothing about B, and a refusal removes just
// the target it names.
TEST(WorkspaceRunModel, ATargetsCancelIsAskedOnceUntilRefusedAndANewJobStartsWithoutOne) {
  const DistributionCancelLimits limits{.hardLimit = 300, .stopWaitWindow = 60, .normalCancelWindow = 180,
                                        .withoutProgress = 60};
  WorkspaceRun run(limits);
  EXPECT_TRUE(run.askTargetCancel("A"));
  EXPECT_FALSE(run.askTargetCancel("A"));
  EXPECT_TRUE(run.askTargetCancel("B"));
  run.targetCancelRefused("A");
  EXPECT_EQ(run.targetCancelRequests(), std::set<std::string>{"B"});
  EXPECT_TRUE(run.askTargetCancel("A")) << "refused, it may be asked again";

  // An earlier job's stop leaves neither its wait nor its alert to the next.
  run.beginCancelWait(0, false);
  run.presentStopWait(false, run.cancelWait().token()->uppercase());
  run.beginJob(JobExecution::parallel);
  EXPECT_EQ(run.execution(), JobExecution::parallel);
  EXPECT_TRUE(run.targetCancelRequests().empty());
  EXPECT_FALSE(run.cancelWait().token());
  // Even 1000, far beyond the hard limit of 300, escalates nothing, because without a wait there
  // is no beginning to count from.
  EXPECT_FALSE(run.cancelWait().mayEscalate(1000, true));
  EXPECT_FALSE(run.stopAlertPresented());

  CanonicalTargetProgress row;
  row.serialSHA256 = "A";
  row.state = "COPYING";
  // Showing rows returns whether the presentation changed, as showing the waiting text does.
  EXPECT_TRUE(run.showRows({{"A", row}}));
  EXPECT_FALSE(run.showRows({{"A", row}})) << "the same presentation changes nothing";
  // A request is made again so that clearing the targets has one to remove; the execution was
  // parallel until then and falls back to serial.
  run.askTargetCancel("A");
  run.clearTargets();
  EXPECT_EQ(run.execution(), JobExecution::serial);
  EXPECT_TRUE(run.targetRows().empty());
  EXPECT_TRUE(run.targetCancelRequests().empty());
}

// A cancelled result waits for the user; the acknowledgement, or a job
// abandoned, goes back to preparing with nothing live.
TEST(WorkspaceRunModel, TheCancelsAcknowledgementAndAnAbandonedJobLeaveNothingLive) {
  WorkspaceRun run({});
  EXPECT_FALSE(run.acknowledgeCancel()) << "nothing awaited";
  run.enterPhase(runner_phase::Id::copying);
  run.showProgress(RunnerMessages::LiveProgress{.phase = runner_phase::Id::copying, .completedBytes = 1, .totalBytes = 2});
  run.showWaiting("w");
  // The acknowledgement is awaited before the phase changes, and entering the cancelling phase
  // must not lose it.
  run.awaitCancelAcknowledgement(true);
  run.enterPhase(runner_phase::Id::cancelling);
  EXPECT_TRUE(run.acknowledgeCancel());
  EXPECT_FALSE(run.awaitingCancelAcknowledgement());
  EXPECT_EQ(runner_phase::text(run.phase()), "PREP");
  EXPECT_FALSE(run.liveProgress());
  EXPECT_EQ(run.waiting(), "");
  EXPECT_FALSE(run.acknowledgeCancel()) << "acknowledged once";

  // These steps fill in a result, an awaited acknowledgement, a phase and a waiting text, so that
  // abandoning the job has something to clear in each. Unlike the acknowledgement above, it also
  // drops the result.
  run.askCancel(1);
  run.keepResult(RunnerMessages::JobResult::readLenient(Json{{"result", "FAILED"}}));
  run.awaitCancelAcknowledgement(true);
  run.enterPhase(runner_phase::Id::recoveryPending);
  run.showWaiting("w");
  run.abandon();
  EXPECT_FALSE(run.lastResult());
  EXPECT_FALSE(run.cancelRequested());
  EXPECT_FALSE(run.awaitingCancelAcknowledgement());
  EXPECT_EQ(runner_phase::text(run.phase()), "PREP");
  EXPECT_EQ(run.waiting(), "");
}

// Only the final alert's close button lets a later quit go at once.
TEST(WorkspaceRunModel, OnlyTheFinalAlertsCloseButtonPermitsTheQuit) {
  // The third row presses quit with no alert shown: it counts as no answer and permits nothing, so
  // a stray answer cannot open the way for a later quit.
  const struct {
    bool shown;
    bool quit;
    bool answered;
    bool permitted;
  } cases[] = {{true, true, true, true}, {true, false, true, false}, {false, true, false, false}};
  for (const auto& given : cases) {
    WorkspaceRun run({});
    if (given.shown) run.presentFinalStop({true, "stopConfirmedTitle", "body"});
    // The return value tells whether an alert was there to answer, not whether quitting is
    // allowed; in the second row it is true while the permission stays false.
    EXPECT_EQ(run.answerFinalStop(given.quit), given.answered) << given.shown << given.quit;
    EXPECT_FALSE(run.finalStopAlert());
    EXPECT_EQ(run.permitQuitAfterStop(), given.permitted) << given.shown << given.quit;
  }
}

// Where a finished result's report goes: its text report as a new private
// file, else the runner's own report error; a folder that may not be
// written, or a report that is no presented result, is told as the error.
TEST(WorkspaceReportsModel, AResultsReportIsWrittenOrItsErrorIsTold) {
  morve::testing::TemporaryFolder place{"morve-concern-reports"};
  const std::string folder = place.path().string();
  // The directory is given as a function, so that looking it up can itself fail. The path is
  // captured by copy and doesn't refer to the local variable.
  const WorkspaceReports::Directory writable = [folder] { return folder; };
  // The lookup throws, and applying the result has to turn that into the error text passed by the
  // caller instead of letting the exception out.
  const WorkspaceReports::Directory refused = []() -> std::string {
    throw std::system_error(EACCES, std::generic_category());
  };
  // The overlong text is 262145 characters, one more than 256 * 1024, and falls back to the
  // runner's error without a file. A star as the wanted error stands for any text that isn't
  // empty.
  const struct {
    const char* name;
    Json result;
    WorkspaceReports::Directory directory;
    bool written;
    std::optional<std::string> error;
  } cases[] = {
      {"a text report", {{"humanReportText", "all copied"}}, writable, true, std::nullopt},
      {"a text report past its limit", {{"humanReportText", std::string(262145, 'r')}, {"reportError", "RUNNER"}},
       writable, false, "RUNNER"},
      {"a text report where none may be written", {{"humanReportText", "all copied"}}, refused, false, "failed"},
      {"only the runner's error", {{"reportError", "RUNNER"}}, writable, false, "RUNNER"},
      {"nothing at all", Json::object(), writable, false, std::nullopt},
      {"a report that is no presented result", {{"morvReport", {{"schema", "other"}}}}, writable, false, "*"},
  };
  for (const auto& given : cases) {
    WorkspaceReports reports;
    reports.applyResult(RunnerMessages::JobResult::readLenient(given.result), given.directory, "failed");
    // Each row starts with new reports, so a file or an error can come only from the result just
    // applied.
    EXPECT_EQ(reports.existingURL().has_value(), given.written) << given.name;
    if (given.written) {
      std::ifstream file(*reports.url());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "all copied") << given.name;
      // The struct keyword is needed because the function stat has the same name as the type.
      struct stat status {};
      ASSERT_EQ(::stat(reports.url()->c_str(), &status), 0) << given.name;
      // The mask keeps only the permission bits; 0600 means the owner may read and write and
      // nobody else may do either.
      EXPECT_EQ(status.st_mode & 0777, 0600u) << given.name;
    }
    // The exact wording of a refused presentation isn't fixed here, only that there is one, so
    // such a row cannot be compared for equality like the others.
    if (given.error == std::optional<std::string>("*")) {
      ASSERT_TRUE(reports.error()) << given.name;
      EXPECT_FALSE(reports.error()->empty()) << given.name;
    } else {
      EXPECT_EQ(reports.error(), given.error) << given.name;
    }
  }
}

// Bytes that are no presented result are refused before anything changes.
TEST(WorkspaceReportsModel, ARefusedPresentationLeavesTheShownReportAsItWas) {
  WorkspaceReports reports;
  // A first result leaves an error on show, so that the refusal below has something it could
  // wrongly overwrite.
  reports.applyResult(RunnerMessages::JobResult::readLenient(Json{{"reportError", "RUNNER"}}),
                      [] { return std::string("/nonexistent"); }, "failed");
  // The revision is read after the first result and before the refused one, so an equal value
  // means that nobody is told of a change.
  const long long revision = reports.revision();
  // Presenting directly throws for bad bytes, whereas applying a result with a bad report, as in
  // the test above, turns it into an error to show. A caller that presents must handle the
  // exception.
  EXPECT_THROW(reports.present("not a result", false, [] { return std::string("/nonexistent"); }, "failed"),
               PresentedResultError);
  EXPECT_EQ(reports.revision(), revision);
  EXPECT_EQ(reports.error(), std::optional<std::string>("RUNNER"));
  EXPECT_FALSE(reports.presented());
  reports.clear();
  EXPECT_FALSE(reports.error());
}

}  // namespace
}  // namespace morve::app
