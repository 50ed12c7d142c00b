// The application's one model object, on the main thread: it owns the
// selection, the destructive confirmation, the batch rows and the results,
// and is the only sender of requests to the preparation runner. Views read
// its published state (the five concerns' through const views) and redraw
// on `changed()`; they change it only through its operations. The runner link's blocking calls run on one executor
// thread of the workspace's own and come back to the main thread as events;
// no workspace field is ever touched off the main thread.
#pragma once

#include <QObject>
#include <QThreadPool>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/append_capacity.h"
#include "app/model/destructive_confirmation.h"
#include "app/model/failure_cause.h"
#include "app/model/foreground_handover.h"
#include "app/model/operation_projection.h"
#include "app/model/preparation_timing.h"
#include "app/model/result_notices.h"
#include "app/model/selection_rules.h"
#include "app/model/source_cleanup_panel.h"
#include "app-records/error_report.h"
#include "app-records/presented_result.h"
#include "app/model/target_progress.h"
#include "app/model/target_watch.h"
#include "app/model/workspace_pipe.h"
#include "app/model/workspace_reports.h"
#include "app/model/workspace_run.h"
#include "app/model/workspace_service.h"
#include "app/model/workspace_snapshot.h"
#include "app/model/workspace_sources.h"
#include "app-records/terminal_notice.h"
#include "app/sources/source_folder_access.h"
#include "app/system/distribution_cancel_wait.h"
#include "core/protocol/media_entry.h"
#include "core/protocol/runner_messages.h"
#include "core/protocol/target_selection.h"

namespace morve::app {

// The request whose reply is awaited or unconfirmed.
struct WorkspaceCommunicationRequest {
  std::int64_t generation = 0;
  std::string requestID;
  std::string action;
  std::int64_t inventoryEpoch = 0;
  std::optional<std::string> intent;
  bool wasBusy = false;
  bool wasRecoveryBlocked = false;

  bool operator==(const WorkspaceCommunicationRequest&) const = default;
};

class CanonicalWorkspace;
namespace testing {
// The diagnostics an error report would carry, as the tests read them; the
// report itself takes them inside the workspace.
inline const nlohmann::json& errorDiagnostics(const CanonicalWorkspace& workspace);
}  // namespace testing

class CanonicalWorkspace : public QObject {
  Q_OBJECT

 public:
  using Json = nlohmann::json;
  using Completion = std::function<void(const Json&)>;

  struct Options {
    // The folder below which the runner keeps its session folder.
    std::string storage;
    // Shows a directory chooser (folders only, one of them) titled `title`
    // and gives the chosen folder, or nothing when the user cancels.
    // Absent: the work folder cannot be changed.
    std::function<std::optional<std::string>(const std::string& title)> chooseDirectory{};
    // Keeps a newly chosen work folder for the next runs; absent: this run only.
    std::function<void(const std::string& folder)> storeStorage{};
    RunnerCommandFactory runner;
    WorkspacePipeTimeouts pipeTimeouts{};
    // The stored "roroDefaultMultipleTargetMode" preference, when there is one.
    std::optional<Json> storedDefaultMode{};
    // Writes a new default into the preferences store; absent: this run only.
    std::function<void(JobExecution)> storeDefaultMode{};
    // Where access to a chosen source folder is taken and given back; with
    // neither, a descriptor of each chosen folder is held.
    SourceFolderAccess::Start folderAccessStart{};
    SourceFolderAccess::Stop folderAccessStop{};
    // A new cleanup session for the DCP folder panel; without one the panel
    // opens with a session that finds nothing to clean up.
    std::function<std::shared_ptr<SourceCleanupPanelSession>()> sourceCleanupSession{};
    // The installed bundle's version facts, written into every error report.
    BundleVersion bundleVersion{};
    // The bundle whose string tables the error reports read; none: the
    // running program's own.
    std::optional<std::string> stringsBundle{};
    // The stored "roroMorvReportDirectory" preference (empty when absent).
    std::function<std::string()> savedReportDirectory{};
    // The broker service's bounded start-up inspection; with one, the
    // selection stays locked from construction until its answer. Its wait
    // ends when the workspace closes (the token's stop is requested).
    std::function<Json(std::stop_token quit)> inspectStartup{};
    // Opens the system's approval settings for the privileged service.
    std::function<void()> openApprovalSettings{};
    // The media registry identifiers of the disk that holds `path`; none
    // when the disk cannot be told, and then no report is saved there.
    std::function<std::optional<std::set<std::uint64_t>>(const std::string& path)> physicalRegistryIDs{};
    // Whether this application is the active one, and the verified
    // hand-over of the foreground to a job's helper (throws BindingRefusal).
    // While the application is not known to be active, a helper's request
    // waits for a later reply; without a hand-over every request is refused.
    std::function<bool()> applicationActive{};
    // Also given: the id of the accepted confirmation the request repeats.
    std::function<void(const CanonicalActivationRequester&, ActivationRole, const std::string&)> yieldForeground{};
    // The target start snapshot of the selected disks under the start's
    // identity, and its check against the selection and the time
    // just before the start; a failure's text is its code
    // ("TARGET_SNAPSHOT_..."). Without them no MORV starts.
    std::function<std::string(const RunnerMessages::TargetSelection& selection, const std::string& requestID)>
        takeTargetSnapshot{};
    std::function<Json(const std::string& document, const RunnerMessages::TargetSelection& selection,
                       const std::string& requestID, double now)>
        validateTargetSnapshot{};
    double targetSnapshotSeconds = 5;
    // The privileged service's admission of new work (main thread, quick)
    // and, for a MORV, its preparation (off the main thread: it may
    // register the service). Both throw DistributionServiceFailure or
    // another error when the service may not be entered; without them no
    // job starts.
    std::function<void()> requireStartupAdmission{};
    std::function<void()> prepareOperationAdmission{};
    // How long a start waits for an idle source refresh still in flight.
    double startRefreshWaitSeconds = 2;
    // The workspace's own waits, in seconds; tests shorten them.
    double recheckReplySeconds = 5;
    double communicationWarnSeconds = 60;
    std::chrono::milliseconds stopAttemptLimit{40000};
    double stopRecoverySeconds = 35;
    double stopRetrySeconds = 0.25;
    // The broker service's proof that no operation holds resources (the
    // runtime client's recovery); throws when it cannot be had in time.
    std::function<Json(double seconds)> recoverIdle{};
    // The clocks: system uptime for deadlines and waits, wall-clock seconds
    // for the idle refresh's interval. Tests move them by hand.
    std::function<double()> uptime{};
    std::function<double()> wallClock{};
    DistributionCancelLimits cancelLimits{};
    // The quit sequence: its overall limit, the wait for an idle source
    // refresh, the broker recovery's limit and the pause between checks.
    double quitLimitSeconds = 75;
    double quitRefreshWaitSeconds = 5;
    double quitRecoverySeconds = 30;
    std::chrono::milliseconds quitStep{200};
    std::chrono::milliseconds requestStep{20};
    // The idle source refresh: at most once per interval, reported failed
    // when it has not ended by its deadline.
    double idleRefreshIntervalSeconds = 60;
    std::chrono::milliseconds idleRefreshDeadline{60000};
    // The main screen's clock: with a period, the workspace ticks on a
    // timer of its own (tick()); without one, only when told to.
    std::chrono::milliseconds tickInterval{0};
  };

  // The stop wait's alerts: the offer to force a stop, and the alert after a forced one.
  using StopWaitAlert = WorkspaceRun::StopWaitAlert;
  using FinalStopAlert = WorkspaceRun::FinalStopAlert;
  using AlertResponse = AlertButton;
  // The alert when the privileged service refuses a job.
  using ServiceAdmissionAlert = WorkspaceService::AdmissionAlert;

  explicit CanonicalWorkspace(Options options, QObject* parent = nullptr);
  ~CanonicalWorkspace() override;

  // The five concerns the workspace keeps, for the views to read; each
  // changes only through the workspace's operations below, which tell the
  // views by `changed()`.
  const WorkspaceSources& sources() const { return sources_; }
  const WorkspaceRun& run() const { return run_; }
  const WorkspaceReports& reports() const { return reports_; }
  const WorkspaceService& service() const { return service_; }
  const TargetWatch& targetWatch() const { return targetWatch_; }

  // The fields the window reads, typed.
  WorkspaceSnapshot snapshot() const;

  // The periodic sender (about once a second while the main screen shows).
  void poll();
  // The main screen's clock tick: poll(), unless a selection gesture waits
  // for the request in flight, a start is between its steps or the drives
  // are being read for the target sheet (a reply landing then would drop
  // what the user asked for); then ticked(), whatever was sent.
  void tick();
  void cancel();
  // `row`: the row's key in targetProgress() or its id.
  void cancelTarget(const std::string& row);
  void decideDestructiveConfirmation(bool confirm);
  // The one entry of a job's start (the start button): refuses while the
  // service needs a restart or approval, drops a start the selection rules,
  // a busy workspace or `revalidate` do not allow, waits briefly for an
  // idle source refresh in flight, admits the service and goes on to the
  // fresh target start (MORV) or the commit (APPEND). Without a selection
  // (the start button) it starts on the ordered targets as listed, each
  // one's disk with its identity, taken when the start goes ahead; with
  // one, on `selection`, as beginFreshTargetStart takes it.
  void start(std::function<bool()> revalidate = {});
  void start(const RunnerMessages::TargetSelection& selection, std::function<bool()> revalidate = {});
  bool awaitingSourceRefreshForStart() const { return awaitingSourceRefreshForStart_; }
  // The last step of a start: sends "start" with the job's spec.
  // With a snapshot (a MORV), no target may lie on the system disk, the
  // work storage's disk or a local source's disk, and the workspace must
  // still be the one admitted at `admissionRevision`.
  void commitStart(const std::optional<RunnerMessages::TargetSnapshot>& targetSnapshot = std::nullopt,
                   std::optional<long long> admissionRevision = std::nullopt);
  // The fresh target start of a MORV: the snapshot of the selected disks
  // off the main thread under its deadline, its result bound to this start
  // and dropped when the start was abandoned, superseded or the selection
  // changed meanwhile; an accepted snapshot goes on to commitStart.
  void beginFreshTargetStart(const RunnerMessages::TargetSelection& selection, std::function<bool()> revalidate = {});
  void cancelTargetStart();
  // A start refused because a disk or source cannot be identified safely:
  // shown as a failed job of phase "PRESTART" and told to the runner.
  void identityFailure(const std::string& role, const std::string& reason, const std::string& filesystem = "UNKNOWN",
                       const std::string& code = "SOURCE_IDENTITY_UNVERIFIED");
  void presentPrestartFailure(const std::string& code, const std::string& message);
  void recheckCommunication();
  bool communicationShouldWarn(double now) const;
  // The last resort for a stop that does not wind down (the stop-wait
  // alert's "stopForce").
  void forceStop();
  void acknowledgeMultipleResult(const std::string& id);
  void close();

  // Lets the user choose another work folder (the chooser titled
  // "chooseWorkStorage") while nothing is selected or under way. A runner
  // link is closed first ({"action": "close"}); its completion drops the
  // link, so the next request starts a runner below the new folder.
  void chooseStorage();
  // Whether chooseStorage() would offer its chooser now.
  bool storageChoosable() const;
  const std::string& storage() const { return options_.storage; }

  // The stop wait: evaluated on every poll; raises or takes down the alert.
  void observeStopWait();
  bool stopStillUnresolved() const;
  void answerStopWait(AlertResponse response);
  void answerFinalStopAlert(AlertResponse response);
  const DistributionCancelWait& cancelWait() const { return run_.cancelWait(); }
  // Whether the application may end now; `done` runs once on the main
  // thread with the answer.
  void prepareForQuit(std::function<void(bool)> done);
  bool quitting() const { return quitting_; }
  SourceFolderAccess& folderAccess() { return folderAccess_; }
  // True once no idle source refresh is in flight, false when `seconds`
  // passed first.
  void waitForIdleSourceRefresh(double seconds, std::function<void(bool)> done);

  // The selection, as the views change it.
  void setOperation(JobOperation operation);
  void setFilesystem(const std::string& filesystem);
  void setExecution(JobExecution execution);
  void setOrderedTargets(const std::vector<std::string>& targets);
  void setVolumeLabel(const std::string& label);
  const std::string& volumeLabel() const { return volumeLabel_; }
  void setExistingFilesystem(const std::string& filesystem);
  void setLocalSourceIdentityReady(bool ready);
  void setPendingFolderSelections(int count);
  void setTargetSnapshotInProgress(bool inProgress);
  bool targetSnapshotInProgress() const { return targetSnapshotInProgress_; }
  void observeSelectionIdentity(const std::string& identity);
  void preparationDidChange();

  // The selection's requests to the runner, as the main screen's gestures
  // make them: a medium of `media` as the job's source ("ext", ignored while
  // the selection cannot change), a source item left out ("exclude"), the
  // runner's media list ("media"); and a new target list, a selection
  // change when it differs in any place. One request is in flight at a
  // time: a gesture made meanwhile (a source to load, folders, an
  // exclusion, a media listing) waits in order until the request in flight
  // has ended, and is then taken as if made at that moment.
  void loadSource(const RunnerMessages::MediaEntry& observation);
  // Chosen folders, each new one sent as a "folder" request after the one
  // before has been answered; one already selected is dropped, one that
  // may be a selected package by another path is dropped with a notice.
  void addFolderURLs(const std::vector<std::string>& folders);
  long long sourceSelectionNoticeRevision() const { return sources_.noticeRevision(); }
  void exclude(const std::string& sourceId);
  void refreshMedia();
  // The runner's media list ("media"), and `listed` with the disks it
  // lists once its reply was applied: the reply's "media" list, or null
  // when the reply holds none. A listing asked for while a request is in
  // flight waits for its end, as the other gestures do.
  using MediaListing = std::function<void(const std::vector<RunnerMessages::MediaEntry>* media)>;
  void listMedia(MediaListing listed);
  // Whether a gesture waits for the request in flight, and whether one of
  // those waiting lists the media.
  bool gesturesQueued() const { return !gestures_.empty(); }
  bool mediaListingQueued() const;
  // The chosen sources read again ("refreshSources"): while idle in "PREP"
  // the idle source refresh poll() also sends.
  void refreshSources();
  // A volume went away: when a selected source lay on it (the mount point
  // its location names), the source identity no longer holds.
  void sourceVolumeDidUnmount(const std::optional<std::string>& volume);
  void targetsDidChange(const std::vector<std::string>& targets);

  // The sources' readiness and what is shown beside them.
  // The disks the runner last listed ("media"); a start does not change
  // them.
  const std::vector<RunnerMessages::MediaEntry>& media() const { return media_; }
  // The disks the last job started on, as its accepted target snapshot
  // took them; none for a job started without one (an APPEND).
  const std::optional<RunnerMessages::TargetSnapshot>& startedTargets() const { return startedTargets_; }
  const std::string& existingFilesystem() const { return existingFilesystem_; }
  std::vector<RunnerMessages::SourceClassification> sourceClassifications() const;
  bool sourceClassificationReady() const;
  std::vector<std::string> sourceExcludedFiles() const;
  std::vector<std::string> sourceClassificationProblems() const;
  // True while the selection must not be edited.
  bool locked() const;
  bool sourceSelectionLocked() const;
  void idleSourceRefreshFailed(const std::string& message);
  // Once per process, when the main window is first shown.
  void inspectServiceOnStartup();
  bool startupInspectionInProgress() const { return service_.startupInspectionInProgress(); }
  void presentServiceAdmissionFailure(bool approval, const std::string& reason);
  void answerServiceAdmissionAlert(AlertResponse response);
  // Prepares the failure's error report for the save panel; the panel's
  // answer goes to finishErrorReportSave.
  void saveServiceAdmissionReport();
  long long serviceGuidanceRevision() const { return service_.guidanceRevision(); }
  // The DCP folder panel's cleanup session: `answer` gets the session the
  // panel may open with, or none (locked, quitting, or replaced while it
  // took its baseline).
  void beginSourceCleanupPanel(std::function<void(std::shared_ptr<SourceCleanupPanelSession>)> answer);
  void cancelSourceCleanupPanel();
  // After the panel closed; `answer` gets whether the chosen folders may be
  // added now.
  void finishSourceCleanupPanel(const std::shared_ptr<SourceCleanupPanelSession>& session,
                                std::function<void(bool)> answer);
  bool sourcePanelCleanupInProgress() const { return sourcePanelCleanupInProgress_; }
  // When the running source load ("ext") was sent, on the wall clock.
  const std::optional<double>& sourceLoadingStartedAt() const { return sources_.loadingStartedAt(); }
  std::string beginInspection();
  void finishInspection(const std::string& token);
  int pendingInspections() const { return targetWatch_.pendingInspections(); }
  bool idleSourceRefreshInProgress() const { return sources_.idleRefreshInProgress(); }

  // The execution mode of the job being prepared and the user's default.
  void setDefaultMultipleTargetMode(JobExecution mode);
  void applyDefaultExecutionToTargets();
  void selectExecutionForCurrentJob(JobExecution mode);
  void prepareExecutionPreferenceForNewJob();
  JobExecution selectedExecution() const;
  JobExecution execution() const { return execution_; }
  JobExecution defaultMultipleTargetMode() const { return defaultMultipleTargetMode_; }
  bool selectionSyncPending() const { return selectionSyncPending_; }

  // Results and reports.
  using ReportLink = WorkspaceReports::Link;
  bool retainsSingleCompletion() const { return completedSingleOperation_.has_value(); }
  void singleSuccessPresentationChanged(bool onScreen);
  void acknowledgeSingleSuccess(const std::string& operationID);
  std::optional<std::string> existingReportURL() const;
  std::vector<ReportLink> completionReportLinks() const;
  std::optional<std::string> completionPopupText(const std::string& locale) const;
  bool isMultipleTargetBatch() const;
  bool isParallelBatch() const;
  std::optional<CanonicalBatchSummary> closedBatchResult() const;
  bool parallelSourceEligible() const;
  // Publishes a presented result and saves its reports; throws
  // PresentedResultError when the bytes are no presented result.
  void presentReport(std::string_view data, bool archived);
  // The report folder, refused (std::system_error EACCES) inside a source
  // folder or on a disk the job reads or writes.
  std::string safeReportDirectory() const;
  // Reopens a saved ".morvereport" the open panel chose (the window runs
  // the panel); a file that is no such report sets the diagnostic.
  void openSavedReport(const std::string& path);
  const std::optional<RoroMorvPresentedResult>& presentedReport() const { return reports_.presented(); }
  // The registry identifiers of the whole media that hold `path`; empty
  // when none are known (the system disk, a network volume).
  std::set<std::uint64_t> wholeMediaHolding(const std::string& path) const;
  // The presented result was reopened from its saved file.
  bool archivedReport() const { return reports_.archived(); }
  long long reportRevision() const { return reports_.revision(); }
  long long authorizationCancellationRevision() const { return authorizationCancellationRevision_; }
  const std::optional<std::string>& singleSuccessOperationID() const { return singleSuccessOperationID_; }

  // Failure reports and acknowledgements.
  std::optional<RoroErrorDiagnosticReport> failureReport() const;
  // A chosen drive the window saw go away during the job (or while its
  // result shows): its failure is told as the drive's removal.
  void targetRemovedDuringRun(const std::string& serial);
  // Whether the last run lost the drive `serial` (seen gone, or told so by
  // its result), until the next start.
  bool targetRemoved(const std::string& serial) const { return removedTargets_.contains(serial); }
  // Why the target `serial` of the finished job failed, when its words name
  // a cause (failure_cause.h).
  std::optional<TargetFailureCause> failureCauseOf(const std::string& serial) const;
  // The text key of the removal of drive `serial`, by what its run had
  // proven of it (one of the kTargetRemoved keys).
  std::string removedTargetKey(const std::string& serial) const;
  std::optional<RoroErrorDiagnosticReport> operationFailureReport() const;
  bool failureRecoveryComplete() const;
  bool failureRecoveryPending() const;
  void acknowledgeFailure(const std::string& id);
  void acknowledgeTerminalNotice(const std::string& id);
  void acknowledgeTargetNotice(const std::string& id);
  void beginErrorReportSave();
  void finishErrorReportSave(const RoroErrorDiagnosticReport& report, const std::optional<std::string>& destination,
                             const std::string& locale);
  const std::optional<std::string>& errorReportSaveMessage() const { return errorReportSaveMessage_; }
  bool errorReportSaving() const { return errorReportSaving_; }
  const std::optional<RoroTerminalNotice>& terminalNotice() const { return terminalNotice_; }
  const std::vector<CanonicalTargetNotice>& targetNotices() const { return targetNotices_; }
  const std::optional<CanonicalBatchSummary>& batchSummary() const { return batchSummary_; }
  bool nextJobExecutionDefaultPending() const { return nextJobExecutionDefaultPending_; }

  // The target list's observations and the batch's report folder.
  std::optional<Uuid> beginPreparationObservation();
  bool finishPreparationObservation(const Uuid& token);
  void invalidatePreparationObservation() { targetWatch_.invalidateObservation(); }
  std::uint64_t mediaObservationEpoch() const { return targetWatch_.epoch(); }
  bool preparationObservationInProgress() const { return targetWatch_.observationInProgress(); }
  bool beginMediaDiscovery();
  bool finishMediaDiscovery();
  // One observation text per listed target, in list order, and the targets
  // shown as unavailable; derives the selection identity.
  void targetObservationsDidChange(const std::vector<std::string>& observations,
                                   const std::set<std::string>& unavailable);
  const std::string& selectionIdentity() const { return selectionIdentity_; }
  const std::set<std::string>& unavailableTargets() const { return targetWatch_.unavailable(); }
  // The job's operation folder as a reply names it (its "active" folder,
  // else its result's "evidence"): the batch's report folder when it is a
  // session's operation folder below the work folder; none when it is not,
  // and no folder named leaves the one known.
  void observeBatchReportRoot(const std::optional<std::string>& operationFolder);
  const std::optional<std::string>& batchReportRoot() const { return batchReportRoot_; }
  std::optional<std::string> existingTargetReport(const std::string& serial) const;
  CanonicalCompletionTimings targetCompletionTimings(const std::string& serial) const;
  std::string completionTiming(const std::string& serial, const std::string& stage, const AlphaStrings& strings) const;
  std::string targetCardTiming(const std::string& serial, const std::string& stage) const;

  // The batch's views.
  std::vector<std::string> resultTargetIDs() const;
  bool allTargetRowsClosed() const;
  int successfulTargetCount() const;
  std::vector<CanonicalMultipleResultNotice> multipleResultNotices() const;

  // Read access for the views and tests.
  // The source list's rows, the targets in the user's order, what the job
  // does and the filesystem a MORV writes.
  const std::vector<RunnerMessages::SourceRow>& sourceRows() const { return rows_; }
  const std::vector<std::string>& orderedTargets() const { return orderedTargets_; }
  JobOperation operation() const { return operation_; }
  const std::string& filesystem() const { return filesystem_; }
  bool busy() const { return busy_; }
  bool requesting() const { return requesting_; }
  bool recoveryBlocked() const { return recoveryBlocked_; }
  const std::set<std::string>& sourceSerials() const { return sources_.serials(); }
  bool connectionUncertain() const { return workspaceConnectionUncertain_; }
  bool recheckInProgress() const { return communicationRecheckInProgress_; }
  bool finalStopInProgress() const { return finalStopInProgress_; }
  runner_phase::Id phase() const { return run_.phase(); }
  const std::string& status() const { return status_; }
  const std::optional<std::string>& diagnostic() const { return diagnostic_; }
  const std::optional<CanonicalOperationProjection>& operationProjection() const { return operationProjection_; }

  // APPEND (canonical_workspace_append.cpp): the runner's free-space reading
  // of the append target and what the views show as its free space.
  const std::optional<CanonicalAppendCapacityObservation>& appendCapacityObservation() const {
    return appendCapacityObservation_;
  }
  void invalidateAppendCapacity();
  CanonicalAppendCapacityPresentation appendCapacityPresentation(const AppendCapacityTarget& target,
                                                                 const std::optional<AppendCapacityProbe>& probe,
                                                                 bool inspecting, double now) const;
  // The confirmation whose helper was handed the foreground.
  const std::optional<std::string>& yieldedMorvRequest() const { return yieldedMorvRequest_; }
  const std::optional<CanonicalDestructiveConfirmation>& destructiveConfirmation() const {
    return destructiveConfirmation_;
  }
  // An answer to the destructive confirmation is on its way (it may wait
  // for the request in flight).
  bool confirmationSubmitting() const { return confirmationSubmitting_; }
  const TargetRows& targetProgress() const { return run_.targetRows(); }
  const std::optional<WorkspaceCommunicationRequest>& communicationPending() const { return communicationPending_; }
  long long ignoredProjectionResponses() const { return ignoredProjectionResponses_; }
  std::int64_t preparationRevision() const { return preparationRevision_; }
  std::shared_ptr<WorkspacePipe> pipe() const { return pipe_; }

 signals:
  void changed();
  // The final stop alert's "stopCloseMorve": the application should end.
  void terminationRequested();
  // Once per tick(), so that what ages with the clock is looked at again.
  void ticked();

 private:
  struct Sent;
  struct QuitRun;

  // Runs `step` on this object's thread after `delay`, on a timer this
  // object owns: a step still pending when the workspace goes is dropped
  // with it.
  void after(std::chrono::milliseconds delay, std::function<void()> step);
  struct FolderBatch;
  void sendFolders(std::shared_ptr<FolderBatch> batch);
  // Holds a gesture back while a request is in flight or earlier gestures
  // still wait; true when it was held.
  bool holdGesture(std::function<void()> gesture, bool listsMedia = false);
  // The request halves of gestures, each held like the gesture itself.
  void sendCancel();
  void sendConfirmation(const CanonicalDestructiveConfirmation& confirmation, bool confirm);
  void sendStopRecheck();
  void closeLink();
  void switchStorage(const std::string& folder);
  void tellIdentityFailure(const RunnerMessages::IdentityFailure& failure);
  // Sends the held gestures in order until one of them is in flight.
  void sendHeldGestures();

  // The one sender of runner requests: gates, envelope, the send on the
  // link's executor, and the reply or failure back on the main thread.
  // `completion` runs only for a reply that was applied.
  void request(RunnerMessages::RequestBody request, Completion completion = {});

  template <typename T>
  void publish(T& field, T value) {
    field = std::move(value);
    emit changed();
  }

  // Runs `work` on the link's executor and `then` with its result (or its
  // exception) back on the main thread.
  void onPipe(std::function<Json()> work, std::function<void(const Json&, std::exception_ptr)> then);
  // Runs `step` once no request is in flight: at once when none is, else
  // as its own event after the request's clean-up.
  void whenIdle(std::function<void()> step);

  void applyExecutionDefault(bool alreadyInvalidated);
  bool sourceCleanupAllowed() const;
  void finishStartupInspection(const Json& reply);
  void sendPrepared(std::shared_ptr<Sent> sent);
  void requestSucceeded(const std::shared_ptr<Sent>& sent, const Json& reply);
  void requestFailed(const std::shared_ptr<Sent>& sent, std::exception_ptr error);
  void enterUncertain(const std::shared_ptr<Sent>& sent);
  void presentFailure(const std::shared_ptr<Sent>& sent, std::exception_ptr error, bool linkFailed);
  void showFailure(const std::shared_ptr<Sent>& sent, std::exception_ptr error);
  void cleanUp(const std::shared_ptr<Sent>& sent);

  void applyResponse(const Json& reply, const std::string& action, std::int64_t generation,
                     const std::string& requestID, const std::optional<std::string>& intent);
  std::optional<CanonicalOperationProjection> agreeingProjection(const Json& reply, std::int64_t generation,
                                                                 const std::optional<std::string>& intent) const;
  bool folderRuleHolds(const Json& reply, const CanonicalOperationProjection& projection) const;
  void rejectReply(bool showDiagnostic);
  bool communicationReplyMatches(const Json& reply, const WorkspaceCommunicationRequest& record) const;
  Json communicationDiagnostic(Json observation) const;

  void apply(const Json& reply);
  void observeCleanupMilestones(const Json& live);
  void applyLive(const RunnerMessages::LiveState& live);
  void applyConfirmation(const RunnerMessages::LiveState& live);
  void applyActivation(const RunnerMessages::LiveState& live);
  void applyAppendActivation(const RunnerMessages::LiveState& live);
  void observeAppendCapacity(const CanonicalDestructiveConfirmation& confirmation);
  // The listed drives, each by its serial digest and registry identifier.
  std::vector<RunnerMessages::SnapshotTarget> appendTargetList() const;
  void applyBatchRows(const Json& live);
  // The result as read (`job`) and as it came (`result`), which the
  // terminal notice and the cancellation's proof read whole.
  void applyResult(RunnerMessages::JobResult job, Json result);
  // The job's end as read (`job`) and as it came (`result`), which the
  // kept result and the notices take whole.
  void closeSingle(const RunnerMessages::JobResult& job, const Json& result);
  void closeMultiple(const RunnerMessages::JobResult& job, const Json& result);
  void cancelWhenIdle();
  void sendTargetCancel(const std::string& key, const std::map<std::string, std::string>& binding);

  bool relevant(const WorkspaceCommunicationRequest& record) const;
  void recheckLateReply(const WorkspaceCommunicationRequest& record, const Json& late);
  void sendStatusProbe(const WorkspaceCommunicationRequest& record);
  void recordRecheckFailure(const WorkspaceCommunicationRequest& record, std::exception_ptr error);
  void finishRecheck();
  void finishCommunication(const Json& reply, const WorkspaceCommunicationRequest& record);
  void replay(std::vector<std::pair<RunnerMessages::RequestBody, Completion>> deferred, std::int64_t generation,
              std::optional<CanonicalOperationProjection> projection);
  void storeCommunicationObservation();
  void finishForcedStop(const Json& outcome, std::shared_ptr<WorkspacePipe> link,
                        std::optional<CanonicalOperationProjection> projection);

  double now() const;
  void presentStopWait();
  void dismissResolvedStopAlert();
  void quitStep(const std::shared_ptr<QuitRun>& run);
  void quitTimeout(const std::shared_ptr<QuitRun>& run);
  Json failedTarget(const std::string& serial, const std::string& generation) const;
  bool tellCause(Json& diagnostics, const std::string& serial) const;
  void finishQuit(const std::shared_ptr<QuitRun>& run, bool mayEnd);
  void quitCloseRunner(const std::shared_ptr<QuitRun>& run);
  void quitRecover(const std::shared_ptr<QuitRun>& run);
  void clearTargetPresentation();
  void clearReports();
  void applyReport(const RunnerMessages::JobResult& result);
  void recordSingleNotification(const std::string& state, const CanonicalOperationProjection& projection) const;
  std::string text(std::string_view key) const;

  Options options_;
  QThreadPool executor_;
  std::thread stopWork_;
  // Requested when the workspace closes: ends the start-up inspection's wait.
  std::stop_source closing_;
  std::vector<std::function<void()>> idleSteps_;
  struct HeldGesture {
    bool listsMedia = false;
    std::function<void()> call;
  };
  std::deque<HeldGesture> gestures_;
  bool sendingHeldGestures_ = false;

  // Published.
  std::vector<RunnerMessages::SourceRow> rows_;
  std::vector<std::string> orderedTargets_;
  std::string existingFilesystem_;
  std::optional<std::string> singleSuccessOperationID_;
  std::optional<RoroTerminalNotice> terminalNotice_;
  bool recoveryBlocked_ = false;
  std::optional<std::string> diagnostic_;
  std::optional<CanonicalDestructiveConfirmation> destructiveConfirmation_;
  std::vector<RunnerMessages::MediaEntry> media_;
  // Kept apart from the listing: a drive pulled during the job is still
  // described by what its start observed.
  std::optional<RunnerMessages::TargetSnapshot> startedTargets_;
  std::set<std::string> removedTargets_;
  JobOperation operation_ = JobOperation::morv;
  JobExecution execution_ = JobExecution::serial;
  JobExecution defaultMultipleTargetMode_ = JobExecution::serial;
  std::int64_t preparationRevision_ = 0;
  std::vector<CanonicalTargetNotice> targetNotices_;
  std::optional<CanonicalBatchSummary> batchSummary_;
  Json errorDiagnostics_ = Json::object();
  friend const nlohmann::json& testing::errorDiagnostics(const CanonicalWorkspace& workspace);
  std::string filesystem_ = "EXT3";
  std::string volumeLabel_;
  std::string status_;
  bool busy_ = false;
  bool requesting_ = false;
  bool quitting_ = false;
  bool communicationRecheckInProgress_ = false;
  bool confirmationSubmitting_ = false;

  // Plain.
  std::string selectionIdentity_;
  bool selectionSyncPending_ = false;
  std::optional<CanonicalOperationProjection> operationProjection_;
  std::optional<CanonicalOperationProjection> completedSingleOperation_;
  std::optional<CanonicalOperationProjection> completedBatchOperation_;
  std::optional<CanonicalOperationProjection> completedAuthorizationCancellation_;
  std::optional<std::string> startIntent_;
  long long ignoredProjectionResponses_ = 0;
  std::set<std::string> seenBatchSummaries_;
  RoroTerminalNoticeGate terminalNoticeGate_;
  CanonicalTargetSnapshotGate targetSnapshotGate_;
  std::optional<CanonicalDestructiveConfirmation> morvActivationConsent_;
  std::optional<CanonicalDestructiveConfirmation> appendActivationConsent_;
  std::optional<std::string> yieldedAppendRequest_;
  std::optional<CanonicalAppendCapacityObservation> appendCapacityObservation_;
  double appendCapacityProbeNotBefore_ = -1e300;
  std::optional<std::string> yieldedMorvRequest_;
  std::shared_ptr<WorkspacePipe> pipe_;
  bool workspaceConnectionUncertain_ = false;
  std::optional<WorkspaceCommunicationRequest> communicationPending_;
  std::vector<std::pair<RunnerMessages::RequestBody, Completion>> communicationDeferred_;
  double communicationWaitStartedAt_ = 0;
  bool finalStopRequiresRestart_ = false;
  bool finalStopInProgress_ = false;
  bool targetOperationNeedsQuitQuery_ = false;
  std::int64_t targetInventoryEpoch_ = 0;
  std::optional<std::string> pendingTargetStart_;
  struct StartCapture;
  struct RefreshWait;
  // What start() takes for the ordered targets: each one's listed disk
  // and its physical identity, in order; a target no longer listed, or
  // listed without all of its identity's numbers, is left out, so its
  // start is refused.
  RunnerMessages::TargetSelection targetSelection() const;
  void waitForRefreshThenStart(const RunnerMessages::TargetSelection& selection, std::function<bool()> revalidate);
  void admitOperation(const RunnerMessages::TargetSelection& selection, std::function<bool()> revalidate);
  void finishTargetSnapshot(const std::shared_ptr<const StartCapture>& capture,
                            const RunnerMessages::TargetSelection& selection,
                            const std::optional<std::string>& document, const std::string& failure,
                            const std::function<bool()>& revalidate);
  bool stillAsCaptured(const StartCapture& capture) const;
  std::vector<std::optional<std::string>> sourceDigests() const;
  bool targetsSeparate(const std::vector<RunnerMessages::SnapshotTarget>& targets);
  bool appendCapacityInvalidated_ = false;
  bool targetSnapshotInProgress_ = false;
  bool sourcePanelCleanupInProgress_ = false;
  std::shared_ptr<SourceCleanupPanelSession> sourceCleanupSession_;
  bool executionDefaultApplied_ = false;
  bool nextJobExecutionDefaultPending_ = false;
  bool assigningPreparedExecutionDefault_ = false;
  WorkspaceReports reports_;
  long long authorizationCancellationRevision_ = 0;
  bool loggedSingleDismissFeedback_ = false;
  std::set<std::string> dismissedErrorReports_;
  std::optional<std::string> errorReportSaveMessage_;
  bool errorReportSaving_ = false;
  bool awaitingSourceRefreshForStart_ = false;
  std::optional<std::string> pendingSourceRefreshStart_;
  SourceFolderAccess folderAccess_;
  TargetWatch targetWatch_;
  std::optional<std::string> batchReportRoot_;
  // Filled on first read; read through const views.
  mutable std::map<std::string, CanonicalCompletionTimings> completionTimingCache_;
  WorkspaceService service_;
  WorkspaceSources sources_;
  WorkspaceRun run_;
  QThreadPool utility_;
};

}  // namespace morve::app
