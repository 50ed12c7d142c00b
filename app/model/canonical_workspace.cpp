/*
 * Holds the state the window shows and drives the job runner over one link at a time. User actions
 * become requests bound to a preparation revision and a request id; the link's calls run on a
 * one-thread executor, and their replies return to this object's thread to be checked against
 * revision, request and operation before they change the published state. Selection changes raise
 * the revision, which makes earlier replies stale. A lost reply that may concern a job leaves the
 * workspace uncertain and blocked until a recheck binds a late reply. A forced stop ends the
 * exchange until a restart.
 */
#include "app/model/canonical_workspace.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/model/preparation_timing.h"
#include "app/model/runner_json.h"
#include "app/system/distribution_diagnostics.h"
#include "app/system/distribution_startup.h"
#include "app/system/distribution_stop_control.h"
#include "app/system/roro_error.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/uuid.h"
#include "strings/localization.h"

namespace morve::app {
namespace {

using Json = nlohmann::json;

// The longest wait text the runner is believed; its sentences are far shorter.
constexpr std::size_t kLongestWaiting = 512;

// These actions change the selection: request() raises the preparation revision before it sends
// one. "refreshSources" is left out, as it raises the revision only when its reply brings a
// different list.
const std::set<std::string> kSourceActions = {"folder", "ext", "exclude"};
// Replies to these actions name no operation. Their envelope alone binds them, and applyResponse
// removes the job's members from them before they are applied.
const std::set<std::string> kSourceReplyActions = {"folder", "ext",     "exclude",          "refreshSources",
                                                   "media",  "prepare", "identityFailure", "close"};
// While quitting, request() drops any other action without calling its completion, so nothing new
// can start on the way out.
const std::set<std::string> kSendableWhileQuitting = {"status", "cancel", "close"};
// With these rejections the runner says that it did not take up the cancel of one target;
// requestFailed then reports the refusal to the row concerned, and the job itself goes on.
const std::set<std::string> kTargetCancelRejections = {"TARGET_CANCEL_NOT_ADMITTED", "TARGET_CANCEL_BINDING",
                                                       "TARGET_CANCEL_BUSY"};

const Logger& workspaceLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "workspace");
  return log;
}

// The cast takes the variant's index for the enumerator, so RequestKind must list its values in
// the order of RequestBody's alternatives.
RunnerMessages::RequestKind kindOf(const RunnerMessages::RequestBody& body) {
  return static_cast<RunnerMessages::RequestKind>(body.index());
}

// An exception_ptr can only be examined by throwing it again, so this and the helpers below need a
// pointer that is not null.
bool isLinkFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const WorkspacePipeFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool isReplyBinding(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const WorkspacePipeFailure& failure) {
    return failure.failureCase() == WorkspacePipeFailureCase::replyBinding;
  } catch (...) {
    return false;
  }
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "WORKSPACE_PROTOCOL";
  }
}

// The rejection is copied into the caller's `holder`, because the thrown object need not outlive
// the catch. The returned pointer is good for as long as `holder` is, and null means the failure
// was of another kind.
const RunnerRejection* rejectionOf(std::exception_ptr error, std::optional<RunnerRejection>& holder) {
  try {
    std::rethrow_exception(error);
  } catch (const RunnerRejection& rejection) {
    holder = rejection;
    return &*holder;
  } catch (...) {
    return nullptr;
  }
}

// `strip` is set when the target inventory moved on after the request was sent: the reply's drive
// list is then older than the one on screen, while the rest of the reply still applies.
Json withoutMedia(Json reply, bool strip) {
  if (strip) RunnerMessages::dropMediaList(reply);
  return reply;
}

// The label travels as the hex digits of its bytes, so any character in it survives: "Ab1" becomes
// "416231".
std::string hexOf(const std::string& text) { return lowerHex(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); }

}  // namespace

// One request on its way: the values the envelope bound at send time.
struct CanonicalWorkspace::Sent {
  // The message is kept after sending because a refused target cancel is matched to its row by the
  // "key" in it.
  Json request;
  Completion completion;
  std::string action;
  // The preparation revision at send time. When it differs from the current one, the reply or
  // failure is counted as ignored and changes nothing else in the preparation.
  std::int64_t generation = 0;
  std::string requestID;
  // The target inventory epoch at send time; it decides whether the reply's drive list may still
  // be used.
  std::int64_t epoch = 0;
  std::optional<std::string> intent;
  bool sourceAction = false;
  bool sourceRequest = false;
  // Set for an idle refresh only. Such a request does not set `requesting_`, so it has its own
  // ending in cleanUp.
  std::optional<std::string> idleRefreshID;
  // What was on screen before the request cleared it, put back when the runner refuses a folder as
  // a duplicate.
  std::string keptStatus;
  std::optional<std::string> keptDiagnostic;
  std::optional<std::string> keptClassificationError;
};

// `folderAccess_` and `run_` are built from `options_`, not from the moved-from parameter, so
// `options_` must be declared ahead of them in the class.
CanonicalWorkspace::CanonicalWorkspace(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      folderAccess_(options_.folderAccessStart, options_.folderAccessStop),
      run_(options_.cancelLimits) {
  // One thread makes the link's calls run one after another in the order they were posted, and the
  // negative expiry keeps that thread alive between calls. The second pool takes the start-up
  // inspection, so a slow one does not hold up the link.
  executor_.setMaxThreadCount(1);
  executor_.setExpiryTimeout(-1);
  utility_.setMaxThreadCount(1);
  // Two clocks are kept apart: uptime measures waits such as the cancel wait, and is not moved by
  // a change of the system time, while the wall clock dates observations.
  if (!options_.uptime) options_.uptime = uptimeSeconds;
  if (!options_.wallClock) {
    options_.wallClock = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
  // This needs the wall clock, so it follows the default set above; calling an empty function
  // would throw.
  sources_ = WorkspaceSources(options_.wallClock());
  if (options_.inspectStartup) service_.awaitStartupInspection();
  if (options_.storage.empty()) options_.storage = std::filesystem::temp_directory_path().string();
  // Only the stored string "Parallel" selects parallel. A missing value, another type or another
  // spelling such as "parallel" gives serial.
  const JobExecution mode =
      options_.storedDefaultMode && options_.storedDefaultMode->is_string() && *options_.storedDefaultMode == "Parallel"
          ? JobExecution::parallel
          : JobExecution::serial;
  publish(defaultMultipleTargetMode_, mode);
  setExecution(mode);
  // With an interval of zero there is no timer, and tick() runs only when somebody calls it.
  if (options_.tickInterval > std::chrono::milliseconds::zero()) {
    auto* ticker = new QTimer(this);
    ticker->setInterval(options_.tickInterval);
    connect(ticker, &QTimer::timeout, this, &CanonicalWorkspace::tick);
    ticker->start();
  }
}

CanonicalWorkspace::~CanonicalWorkspace() {
  // A link still waiting on an inert runner stops at the next slice; one
  // that may own resources finishes its wait first.
  if (pipe_) pipe_->quitSignal()->set(true);
  // A hung start-up inspection must not hold the exit: its wait ends here
  // and its worker is left to end on its own.
  closing_.request_stop();
  // Link tasks not yet begun are dropped and the running one is waited for, since these tasks use
  // `this`. The stop thread is joined as well: destroying a std::thread that is still joinable
  // ends the process.
  executor_.clear();
  executor_.waitForDone();
  utility_.waitForDone();
  if (stopWork_.joinable()) stopWork_.join();
}

std::string CanonicalWorkspace::text(std::string_view key) const {
  static const AlphaStrings strings;
  return strings.t(key);
}

WorkspaceSnapshot CanonicalWorkspace::snapshot() const {
  return {.items = sources_.items(),
          .operation = operation_,
          .phase = run_.phase(),
          .activeExecution = run_.execution(),
          .liveProgress = run_.liveProgress(),
          .waiting = run_.waiting(),
          .wait = run_.wait().toldApart,
          .lastResult = run_.lastResult(),
          .diagnostic = diagnostic_,
          .destructiveConfirmationID = destructiveConfirmation_ ? std::optional<std::string>(destructiveConfirmation_->id)
                                                                : std::nullopt,
          .targetCancelRequests = run_.targetCancelRequests(),
          .busy = busy_,
          .requesting = requesting_,
          .recoveryBlocked = recoveryBlocked_,
          .cancelRequested = run_.cancelRequested(),
          .awaitingCancelAcknowledgement = run_.awaitingCancelAcknowledgement()};
}

// Runs `work` on the link's thread and then `then` on this object's thread, from the event loop.
// An exception in `work` does not escape: `then` gets it as `error`, with a null result. `work`
// runs beside the main thread, so callers hand it copies of the link and its data and leave the
// members to `then`.
void CanonicalWorkspace::onPipe(std::function<Json()> work, std::function<void(const Json&, std::exception_ptr)> then) {
  QPointer<CanonicalWorkspace> self(this);
  executor_.start([this, self, work = std::move(work), then = std::move(then)]() mutable {
    Json result;
    std::exception_ptr error;
    try {
      result = work();
    } catch (...) {
      error = std::current_exception();
    }
    // The destructor waits for this task, so `this` still stands here.
    QMetaObject::invokeMethod(
        this,
        [self, then = std::move(then), result = std::move(result), error] {
          if (self) then(result, error);
        },
        Qt::QueuedConnection);
  });
}

// Without a request in flight the step runs inside this call; otherwise cleanUp schedules it. An
// idle refresh does not hold a step back, as it leaves `requesting_` alone. Of several waiting
// steps an earlier one may take the link again, so a step that needs the link must test for that
// itself.
void CanonicalWorkspace::whenIdle(std::function<void()> step) {
  if (!requesting_) return step();
  idleSteps_.push_back(std::move(step));
}

namespace {

// The session of a system with nothing to clean up after the panel.
class InertCleanupSession final : public SourceCleanupPanelSession {
 public:
  // Both calls answer before they return. The workspace must therefore have its own state in order
  // before it calls a session.
  void prepare(std::function<void()> done) override { done(); }
  void close(std::function<bool()>, std::function<void()> done) override { done(); }
  void cancel() override {}
};

}  // namespace

// Weaker than !locked() on purpose: locked() also counts `sourcePanelCleanupInProgress_`, which is
// set for the whole of the cleanup and would make it refuse itself.
bool CanonicalWorkspace::sourceCleanupAllowed() const { return !busy_ && !requesting_ && !quitting_ && !recoveryBlocked_; }

void CanonicalWorkspace::beginSourceCleanupPanel(
    std::function<void(std::shared_ptr<SourceCleanupPanelSession>)> answer) {
  // A null session is the answer for "not now". The caller gets it at once here, or later when the
  // workspace stopped being idle during the preparation.
  if (locked() || quitting_) return answer(nullptr);
  publish(sourcePanelCleanupInProgress_, true);
  std::shared_ptr<SourceCleanupPanelSession> session =
      options_.sourceCleanupSession ? options_.sourceCleanupSession() : std::make_shared<InertCleanupSession>();
  // Stored before prepare(), which may answer at once: the callback compares its session with this
  // member and would otherwise take itself for replaced.
  sourceCleanupSession_ = session;
  QPointer<CanonicalWorkspace> self(this);
  session->prepare([this, self, session, answer = std::move(answer)] {
    if (!self) return answer(nullptr);
    if (sourceCleanupSession_ != session) {
      // Replaced or cleared meanwhile: the flag belongs to whoever did that.
      session->cancel();
      return answer(nullptr);
    }
    if (!sourceCleanupAllowed()) {
      cancelSourceCleanupPanel();
      return answer(nullptr);
    }
    answer(session);
  });
}

void CanonicalWorkspace::cancelSourceCleanupPanel() {
  // The member is emptied before cancel() runs, so a callback set off by the cancel finds no
  // current session and does not act on this one.
  if (const auto session = std::exchange(sourceCleanupSession_, nullptr)) session->cancel();
  publish(sourcePanelCleanupInProgress_, false);
}

void CanonicalWorkspace::finishSourceCleanupPanel(const std::shared_ptr<SourceCleanupPanelSession>& session,
                                                  std::function<void(bool)> answer) {
  // A session that was cancelled or replaced is answered with false, and the flag is left to the
  // session that owns it now.
  if (!session || sourceCleanupSession_ != session) return answer(false);
  QPointer<CanonicalWorkspace> self(this);
  // Handed over as a function and not as a value, so that the session can ask again between its
  // passes. A request sent during the pause turns the answer to false.
  const auto canCleanup = [self, session] {
    return self && self->sourceCleanupSession_ == session && self->sourceCleanupAllowed();
  };
  session->close(canCleanup, [this, self, session, answer = std::move(answer)] {
    if (!self || sourceCleanupSession_ != session) return answer(false);
    // The session and the flag are cleared before the answer is given, because locked() stays true
    // while the flag is set and the caller may go straight on to add a source.
    sourceCleanupSession_.reset();
    publish(sourcePanelCleanupInProgress_, false);
    answer(sourceCleanupAllowed());
  });
}

// Adds the short-lived states to the selection lock: a request in flight, a target snapshot being
// taken and the cleanup around the folder panel.
bool CanonicalWorkspace::locked() const {
  return sourceSelectionLocked() || requesting_ || targetSnapshotInProgress_ || sourcePanelCleanupInProgress_;
}

// Results, notices and the batch summary count as locks too: until they are dismissed, the
// selection they speak of must not change beneath them.
bool CanonicalWorkspace::sourceSelectionLocked() const {
  return service_.startupInspectionInProgress() || finalStopRequiresRestart_ || finalStopInProgress_ ||
         service_.admissionInProgress() || quitting_ || awaitingSourceRefreshForStart_ || busy_ ||
         sources_.pendingFolderSelections() > 0 || singleSuccessOperationID_ || terminalNotice_ || !targetNotices_.empty() ||
         batchSummary_ || recoveryBlocked_;
}

void CanonicalWorkspace::idleSourceRefreshFailed(const std::string& message) {
  sources_.idleRefreshFailed(message);
  emit changed();
  publish(status_, message);
  publish(diagnostic_, std::optional<std::string>(message));
}

void CanonicalWorkspace::inspectServiceOnStartup() {
  // beginStartupInspection() also guards against a second inspection; a workspace without an
  // inspector skips the step altogether.
  if (!options_.inspectStartup || !service_.beginStartupInspection()) return;
  emit changed();
  const auto inspect = options_.inspectStartup;
  QPointer<CanonicalWorkspace> self(this);
  utility_.start([this, self, inspect, quit = closing_.get_token()] {
    Json reply = Json::object();
    try {
      reply = inspect(quit);
    } catch (...) {
      // An inspection that throws is turned into a reply that refuses admission, so
      // finishStartupInspection has one kind of input and a failed check cannot read as
      // permission.
      reply = Json{{"may_enter_existing_admission", false}, {"reason_code", "SERVICE_OBSERVATION_UNAVAILABLE"}};
    }
    // The destructor waits for this task, so `this` still stands here.
    QMetaObject::invokeMethod(
        this, [this, self, reply] { if (self) finishStartupInspection(reply); }, Qt::QueuedConnection);
  });
}

void CanonicalWorkspace::presentServiceAdmissionFailure(bool approval, const std::string& reason) {
  publish(diagnostic_, std::optional<std::string>());
  publish(busy_, false);
  run_.cancelAnswered();
  run_.settle(runner_phase::Id::idle);
  publish(destructiveConfirmation_, std::optional<CanonicalDestructiveConfirmation>());
  publish(errorDiagnostics_, WorkspaceService::refusalDiagnostics(reason));
  publish(status_, text(approval ? "runtimeApprovalBody" : "serviceUnavailableBody"));
  // The refusal is given `status_` as its text, so the status has to be published first.
  service_.refuse(approval ? WorkspaceService::Refusal::approval : WorkspaceService::Refusal::unavailable, status_);
  emit changed();
}

void CanonicalWorkspace::answerServiceAdmissionAlert(AlertResponse response) {
  if (!service_.alert()) return;
  const WorkspaceService::AlertAction action = service_.answerAlert(response);
  emit changed();
  if (action == WorkspaceService::AlertAction::openApprovalSettings) {
    if (options_.openApprovalSettings) options_.openApprovalSettings();
    publish(status_, text("runtimeApprovalBody"));
  } else if (action == WorkspaceService::AlertAction::saveReport) {
    saveServiceAdmissionReport();
  }
}

void CanonicalWorkspace::saveServiceAdmissionReport() {
  // One report at a time: a second request while a report is being saved would replace the kept
  // report under the first.
  if (errorReportSaving_) return;
  const auto code = RunnerJson::text(errorDiagnostics_, "code").value_or("SERVICE_OBSERVATION_UNAVAILABLE");
  service_.keepReport(RoroErrorDiagnosticReport(errorDiagnostics_, Uuid::random().uppercase(),
                                                std::string(operationText(operation_)),
                                                std::string(executionText(selectedExecution())), "PRESTART", code, {},
                                                {}, options_.bundleVersion,
                                                options_.stringsBundle));
  emit changed();
  publish(errorReportSaving_, true);
}

void CanonicalWorkspace::finishStartupInspection(const Json& reply) {
  WorkspaceService::StartupVerdict verdict = service_.finishStartupInspection(reply);
  emit changed();
  if (verdict.mayEnter) return;
  publish(errorDiagnostics_, std::move(verdict.diagnostics));
  publish(status_, text(verdict.statusKey));
}

// Requests -------------------------------------------------------------------

void CanonicalWorkspace::request(RunnerMessages::RequestBody request, Completion completion) {
  using Kind = RunnerMessages::RequestKind;
  const std::string action(RunnerMessages::actionName(kindOf(request)));
  // A request made while another is in flight is dropped without a word, and its completion is not
  // called. Callers whose request must not get lost go through holdGesture or whenIdle first.
  if (requesting_) return;
  if (quitting_ && !kSendableWhileQuitting.contains(action)) return;
  // With no link there is no runner to cancel or close, and none is started just for that.
  if (quitting_ && !pipe_) return;
  // While the outcome of a request is open, nothing new is sent, and only cancels are remembered.
  // A cancel of the whole job replaces what was kept; a target's cancel is added only if no such
  // cancel is there and fewer than four are kept. Two target cancels followed by "cancel" thus
  // leave one entry. Whatever was asked, the attempt also sets off a recheck.
  if (workspaceConnectionUncertain_) {
    if (action == "cancel") {
      communicationDeferred_ = {{request, completion}};
    } else if (action == "cancelTarget") {
      const bool cancelKept = std::any_of(communicationDeferred_.begin(), communicationDeferred_.end(),
                                          [](const auto& entry) { return kindOf(entry.first) == Kind::cancel; });
      if (!cancelKept && communicationDeferred_.size() < 4) communicationDeferred_.emplace_back(request, completion);
    }
    recheckCommunication();
    return;
  }
  // An idle refresh does not hold the link for others: they queue behind
  // it on the link's executor.
  const bool idleRefresh = action == "refreshSources" && !busy_ && run_.inPhase(runner_phase::Id::idle);
  if (idleRefresh && idleSourceRefreshInProgress()) return;
  // The link, and with it the runner's storage folder, is settled at the first request. A changed
  // folder takes effect only once this link has been dropped.
  if (!pipe_) pipe_ = std::make_shared<WorkspacePipe>(options_.storage, options_.runner, options_.pipeTimeouts);
  if (!idleRefresh) publish(requesting_, true);
  auto sent = std::make_shared<Sent>();
  sent->action = action;
  sent->completion = std::move(completion);
  sent->sourceAction = kSourceActions.contains(action);
  sent->sourceRequest = sent->sourceAction || action == "refreshSources";
  sent->keptStatus = status_;
  sent->keptDiagnostic = diagnostic_;
  sent->keptClassificationError = sources_.requestError();
  // A source action clears the old diagnostic and changes the preparation before it is sent; the
  // values saved above must be read before that.
  if (sent->sourceAction) {
    publish(diagnostic_, std::optional<std::string>());
    sources_.beginRequest(action == "ext" ? WorkspaceSources::Request::load : WorkspaceSources::Request::classification,
                          options_.wallClock());
    emit changed();
    preparationDidChange();
  }
  // Read after preparationDidChange(), so that a request is not made stale by its own change. If
  // the action raises the revision from 7 to 8, it is bound to 8 and its reply counts, while a
  // reply still under way for 7 is ignored.
  sent->generation = preparationRevision_;
  sent->requestID = Uuid::random().uppercase();
  sent->epoch = targetInventoryEpoch_;
  // Each start gets an intent of its own and forgets the previous operation. The first reply that
  // agrees with this intent then supplies the new operation in applyResponse.
  if (action == "start") {
    startIntent_ = Uuid::random().uppercase();
    operationProjection_.reset();
    appendCapacityObservation_.reset();
    appendCapacityInvalidated_ = false;
    appendCapacityProbeNotBefore_ = options_.wallClock();
  }
  // Later requests such as "status" keep the running job's intent here, though only "start" puts
  // it in the envelope. agreeingProjection needs it to check the operation their replies name.
  sent->intent = startIntent_;
  RunnerMessages::Request typed{.envelope = {.requestId = sent->requestID,
                                             .selectionGeneration = sent->generation,
                                             .selectionIdentity = selectionIdentity_},
                                .body = std::move(request)};
  if (typed.kind() == Kind::start) typed.envelope.startIntent = *startIntent_;
  sent->request = RunnerMessages::toJson(typed);
  if (idleRefresh) {
    const std::string id = Uuid::random().uppercase();
    sent->idleRefreshID = id;
    sources_.beginIdleRefresh(id);
    // The deadline reports the refresh as failed but does not take its call off the link. The id
    // ties the timer to this refresh, so it does nothing once that refresh has ended.
    after(options_.idleRefreshDeadline, [this, id] {
      if (sources_.idleRefreshRunning(id)) idleSourceRefreshFailed(text("sourceRefreshTimeout"));
    });
  }
  sendPrepared(sent);
}

void CanonicalWorkspace::sendPrepared(std::shared_ptr<Sent> sent) {
  // The task holds the link by its own shared pointer, so resetting or replacing `pipe_` meanwhile
  // does not end the object it is calling.
  const std::shared_ptr<WorkspacePipe> link = pipe_;
  onPipe([link, map = sent->request] { return link->call(map); },
         [this, sent](const Json& reply, std::exception_ptr error) {
           if (error) {
             requestFailed(sent, error);
           } else {
             requestSucceeded(sent, reply);
           }
         });
}

void CanonicalWorkspace::requestSucceeded(const std::shared_ptr<Sent>& sent, const Json& reply) {
  const auto paths = SourceFolderAccess::selectedFolderPaths(RunnerMessages::SourcesReply::readLenient(reply).items);
  const std::optional<RunnerMessages::ReplyEnvelope> envelope = RunnerMessages::ReplyEnvelope::read(reply);
  // A source reply is confirmed only if it lists the selected folders, was accepted and repeats
  // this request's id and revision. Only then may folder access be adjusted to the list; anything
  // less leaves access held.
  const bool confirmed = sent->sourceRequest && paths && preparationRevision_ == sent->generation && envelope &&
                         envelope->selectionGeneration == sent->generation && envelope->requestId == sent->requestID &&
                         envelope->accepted;
  // Until a confirmed reply names the selected folders, nothing is given back.
  if (sent->sourceRequest && !confirmed) folderAccess_.holdForUncertainOwners();
  // The selection moved on while the reply was under way. It is counted and dropped, its
  // completion is not called, but cleanUp must still run, or `requesting_` would block each later
  // request.
  if (preparationRevision_ != sent->generation) {
    ++ignoredProjectionResponses_;
    cleanUp(sent);
    return;
  }
  if (sent->idleRefreshID && !confirmed) {
    idleSourceRefreshFailed("SOURCE_REFRESH_BINDING: " + text("sourceIdentityUnavailable"));
    cleanUp(sent);
    return;
  }
  applyResponse(withoutMedia(reply, targetInventoryEpoch_ != sent->epoch), sent->action, sent->generation,
                sent->requestID, sent->intent);
  if (confirmed) {
    sources_.requestConfirmed();
    emit changed();
    // `busy_` and `recoveryBlocked_` are read after applyResponse, which may have changed both.
    // The second argument is true only for a workspace that is neither busy nor blocked.
    folderAccess_.observeSelectedPaths(*paths, busy_ ? false : !recoveryBlocked_);
  }
  // The completion runs before cleanUp, so for an ordinary request `requesting_` is still set in
  // it. A new request made directly from a completion would be dropped; it has to be scheduled
  // with whenIdle.
  if (sent->completion) sent->completion(reply);
  cleanUp(sent);
}

void CanonicalWorkspace::requestFailed(const std::shared_ptr<Sent>& sent, std::exception_ptr error) {
  if (sent->sourceRequest) folderAccess_.holdForUncertainOwners();
  if (preparationRevision_ != sent->generation) {
    ++ignoredProjectionResponses_;
    cleanUp(sent);
    return;
  }
  std::optional<RunnerRejection> holder;
  const RunnerRejection* rejection = rejectionOf(error, holder);
  // The runner itself refused the folder because it has that package already. That is no failure
  // of the selection, so status, diagnostic and classification error return to what they were
  // before the request.
  if (sent->action == "folder" && rejection != nullptr && rejection->domain() == "DUPLICATE_SOURCE_PACKAGE" &&
      rejection->rejectedByRunner()) {
    publish(status_, sent->keptStatus);
    publish(diagnostic_, sent->keptDiagnostic);
    sources_.duplicateRefused(sent->keptClassificationError);
    emit changed();
    cleanUp(sent);
    return;
  }
  if (sent->action == "cancelTarget" && rejection != nullptr && rejection->rejectedByRunner() &&
      kTargetCancelRejections.contains(rejection->domain())) {
    // The refusal names no row, so the row is found by comparing its binding with the "key" that
    // was sent. If the rows have changed and none matches, no row is marked.
    const Json* key = RunnerJson::object(sent->request, "key");
    for (const auto& [serial, row] : run_.targetRows()) {
      if (key != nullptr && Json(row.binding) == *key) {
        run_.targetCancelRefused(row.id());
        emit changed();
        break;
      }
    }
  }
  if (sent->idleRefreshID) {
    idleSourceRefreshFailed(describe(error));
  } else if (sent->sourceRequest) {
    sources_.requestFailed(describe(error));
    emit changed();
  }
  // A rejection spoken by the runner proves that the link works and the outcome is known, so it is
  // shown at once, without asking for the link's state.
  if (rejection != nullptr && rejection->rejectedByRunner()) return presentFailure(sent, error, false);
  const std::shared_ptr<WorkspacePipe> link = pipe_;
  // The link's state is asked for on its executor, behind the calls already queued, and not read
  // from the main thread while a call may be running.
  onPipe([link] { return Json{{"owning", link->resourcesMayBeOwned()}, {"failed", link->failed()}}; },
         [this, sent, error](const Json& state, std::exception_ptr) {
           const bool lost = isLinkFailure(error) || state["failed"] == Json(true);
           // A runner that may own resources (a source disk after "ext", a
           // target after "start") is never replaced by a second one while
           // it may still hold them: its outcome stays open, as for a job.
           if (lost && (busy_ || recoveryBlocked_ || state["owning"] == Json(true))) return enterUncertain(sent);
           // Reached when the link still stands, or when it was lost with no job running, nothing
           // blocked and nothing owned by the runner. Only a link that says it failed is dropped.
           presentFailure(sent, error, state["failed"] == Json(true));
         });
}

void CanonicalWorkspace::enterUncertain(const std::shared_ptr<Sent>& sent) {
  // The record saves `busy_` and `recoveryBlocked_` before the block below overwrites the latter;
  // finishCommunication puts both back once the outcome is known.
  communicationPending_ = WorkspaceCommunicationRequest{sent->generation, sent->requestID, sent->action, sent->epoch,
                                                         sent->intent,     busy_,           recoveryBlocked_};
  workspaceConnectionUncertain_ = true;
  publish(recoveryBlocked_, true);
  publish(diagnostic_, std::optional<std::string>());
  communicationWaitStartedAt_ = now();
  publish(status_, text("communicationWaitStatus"));
  Json diagnostics = errorDiagnostics_;
  diagnostics["controlChannel"] = "SOURCE_RPC_REPLY_UNCONFIRMED";
  publish(errorDiagnostics_, diagnostics);
  storeCommunicationObservation();
  cleanUp(sent);
  // The recheck comes after cleanUp, because it returns without effect while `requesting_` is set.
  whenIdle([this] { recheckCommunication(); });
}

// The failure shown as it is. A link that failed for good is dropped once
// its inert runner is stopped, so that the next request starts a new runner
// instead of failing with "closed" until the application is restarted.
void CanonicalWorkspace::presentFailure(const std::shared_ptr<Sent>& sent, std::exception_ptr error, bool linkFailed) {
  if (linkFailed) {
    const std::shared_ptr<WorkspacePipe> link = pipe_;
    onPipe([link] { return Json(link->stopInertChild()); },
           [this, sent, error, link](const Json& stopped, std::exception_ptr) {
             // The link is dropped only when its runner reported stopped, and only if it is still
             // the current one: `pipe_` may have been replaced while the stop was under way.
             if (stopped == Json(true) && pipe_ == link) pipe_.reset();
             showFailure(sent, error);
           });
    return;
  }
  showFailure(sent, error);
}

void CanonicalWorkspace::showFailure(const std::shared_ptr<Sent>& sent, std::exception_ptr error) {
  const std::string description = describe(error);
  // A source action that lost its link also empties the source rows, and the person sees one fixed
  // sentence in place of the link's own error.
  if (sent->sourceAction && isLinkFailure(error)) {
    publish(rows_, {});
    sources_.connectionClosed();
    emit changed();
    publish(status_, std::string("Source connection closed"));
    publish(diagnostic_, std::optional<std::string>("Source connection closed"));
    return cleanUp(sent);
  }
  publish(status_, description);
  publish(diagnostic_, std::optional<std::string>(description));
  // A failed start still has to close the job. The failure is dressed as a FAILED result and sent
  // through apply(), so it ends the way a result from the runner does. For a single target without
  // "preOperationClosed" that gives `busy_` false and `recoveryBlocked_` true: nothing runs, but
  // the resources are not proven released.
  if (sent->action == "start") {
    std::optional<RunnerRejection> holder;
    const RunnerRejection* rejection = rejectionOf(error, holder);
    const Json information = rejection != nullptr ? rejection->information() : Json::object();
    const Json* items = RunnerJson::listOfObjects(information, "sourceItems");
    if (items != nullptr && !items->empty() && sources_.showItems(*RunnerMessages::SourceItem::listLenient(*items))) {
      emit changed();
    }
    const bool preOperationClosed = RunnerJson::isTrue(information, "preOperationClosed");
    if (preOperationClosed) targetOperationNeedsQuitQuery_ = false;
    const Json* diagnostics = RunnerJson::object(information, "errorDiagnostics");
    apply(Json{{"result",
                {{"result", "FAILED"},
                 {"operation", operationText(operation_)},
                 {"diagnostic", description},
                 {"resourceRecoveryComplete", preOperationClosed},
                 {"recoveryPending", false},
                 {"errorDiagnostics", diagnostics != nullptr ? *diagnostics : Json::object()}}}});
  }
  cleanUp(sent);
}

void CanonicalWorkspace::cleanUp(const std::shared_ptr<Sent>& sent) {
  // An idle refresh did not set `requesting_`, which may by now belong to another request, so only
  // the refresh's own mark is ended.
  if (sent && sent->idleRefreshID) {
    sources_.endIdleRefresh(*sent->idleRefreshID);
    emit changed();
    return;
  }
  publish(requesting_, false);
  sources_.requestEnded();
  emit changed();
  // The waiting steps are taken out of the list before they are scheduled, so a step that has to
  // wait again joins a fresh list. They run from the event loop, after the current reply handler
  // has returned. Held gestures are scheduled behind them.
  auto steps = std::move(idleSteps_);
  idleSteps_.clear();
  for (auto& step : steps) after(std::chrono::milliseconds(0), std::move(step));
  if (!gestures_.empty()) after(std::chrono::milliseconds(0), [this] { sendHeldGestures(); });
}

void CanonicalWorkspace::after(std::chrono::milliseconds delay, std::function<void()> step) {
  // The timer is a child of the workspace and dies with it, so a step may capture `this` without a
  // guard. It is deleted later, not at once, because the step runs inside the timer's own signal
  // and is owned by that connection.
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, [timer, step = std::move(step)] {
    timer->deleteLater();
    step();
  });
  timer->start(delay);
}

void CanonicalWorkspace::storeCommunicationObservation() {
  const std::shared_ptr<WorkspacePipe> link = pipe_;
  if (!link) return;
  // The diagnostics are copied in the callback and not before the call, so that entries written
  // while the observation was fetched are not lost.
  onPipe([link] { return link->lastObservation(); },
         [this](const Json& observation, std::exception_ptr) {
           Json diagnostics = errorDiagnostics_;
           diagnostics["communication"] = communicationDiagnostic(observation);
           publish(errorDiagnostics_, diagnostics);
         });
}

// Reply acceptance -----------------------------------------------------------

std::optional<CanonicalOperationProjection> CanonicalWorkspace::agreeingProjection(
    const Json& reply, std::int64_t generation, const std::optional<std::string>& intent) const {
  const Json* scope = RunnerJson::object(reply, "operationScope");
  if (scope == nullptr) return std::nullopt;
  CanonicalOperationProjection projection;
  try {
    projection = CanonicalOperationProjection::fromJson(*scope);
  } catch (const BindingRefusal&) {
    return std::nullopt;
  }
  // An append is checked against the file system already on the drive, a MORV against the one
  // chosen for formatting.
  const std::string& expectedFilesystem = operation_ == JobOperation::append ? existingFilesystem_ : filesystem_;
  // Each value the workspace bound to the job must come back unchanged. The targets are compared
  // as an ordered list, so a reply for B, A does not agree with a selection of A, B.
  if (projection.generation != generation || projection.selectionIdentity != selectionIdentity_ || !intent ||
      *intent != projection.intent || projection.targets != orderedTargets_ || projection.operation != operation_ ||
      projection.filesystem != expectedFilesystem || projection.execution != run_.execution()) {
    return std::nullopt;
  }
  return projection;
}

namespace {

// The job's result a reply holds, read as the workspace reads one.
std::optional<RunnerMessages::JobResult> resultOf(const Json& reply) {
  const Json* result = RunnerJson::object(reply, "result");
  return result != nullptr ? std::optional(RunnerMessages::JobResult::readLenient(*result)) : std::nullopt;
}

// The job's operation folder a reply names: its "active" folder, else its
// result's "evidence".
std::optional<std::string> operationFolderOf(const Json& reply, const std::optional<RunnerMessages::JobResult>& job) {
  if (std::optional<std::string> active = RunnerJson::text(reply, "active")) return active;
  return job ? job->evidence : std::nullopt;
}

}  // namespace

bool CanonicalWorkspace::folderRuleHolds(const Json& reply, const CanonicalOperationProjection& projection) const {
  const std::optional<std::string> path = operationFolderOf(reply, resultOf(reply));
  if (!path) return true;
  // Only the last part of the path is compared. For workspace id W1, "/work/operation-W1" holds,
  // while "/work/operation-W1/" has an empty last part and does not. A reply that names no folder
  // passes.
  return std::filesystem::path(*path).filename().string() == "operation-" + projection.workspaceID;
}

void CanonicalWorkspace::rejectReply(bool showDiagnostic) {
  // Callers mostly pass `busy_`: with no job running, a stray reply is only counted and the append
  // figure invalidated, while during a job it blocks recovery, since the workspace no longer knows
  // which operation the runner speaks of.
  ++ignoredProjectionResponses_;
  appendCapacityInvalidated_ = true;
  if (showDiagnostic) {
    publish(diagnostic_, std::optional<std::string>("OPERATION_PROJECTION_BINDING"));
    publish(recoveryBlocked_, true);
  }
}

namespace {

// A reply answers the request its envelope repeats the id and the
// selection of.
bool answers(const Json& reply, std::int64_t generation, const std::string& requestID) {
  const RunnerMessages::ReplyEnvelope envelope = RunnerMessages::ReplyEnvelope::readLenient(reply);
  return envelope.selectionGeneration == generation && envelope.requestId == requestID;
}

}  // namespace

void CanonicalWorkspace::applyResponse(const Json& reply, const std::string& action, std::int64_t generation,
                                       const std::string& requestID, const std::optional<std::string>& intent) {
  if (generation != preparationRevision_ || !answers(reply, generation, requestID)) return rejectReply(busy_);
  if (kSourceReplyActions.contains(action)) {
    if (action == "refreshSources") {
      sources_.requestConfirmed();
      emit changed();
    }
    // A source reply is bound by its envelope alone, so whatever it says about a job is removed
    // before it can move the job's progress or result.
    Json copy = reply;
    copy.erase("live");
    copy.erase("result");
    copy.erase("active");
    if (action == "refreshSources") {
      const auto items = RunnerMessages::SourcesReply::readLenient(reply).items;
      // A refresh that found a different list counts as a change of selection and raises the
      // revision, after this reply has already passed its own revision check. A refresh that found
      // the same list leaves the preparation alone.
      if (items && *items != sources_.items()) preparationDidChange();
    }
    // The runner has now answered for the current selection, so poll() stops sending "prepare"
    // until the next change.
    if (action == "prepare") selectionSyncPending_ = false;
    apply(copy);
    return;
  }
  const auto projection = agreeingProjection(reply, generation, intent);
  if (!projection) return rejectReply(busy_ || action == "start");
  // The first agreeing reply to a start fixes the operation. From then on a reply must name
  // exactly the same one, workspace id included.
  if (action == "start" && !operationProjection_) operationProjection_ = projection;
  if (!operationProjection_ || *operationProjection_ != *projection) return rejectReply(busy_);
  if (!folderRuleHolds(reply, *projection)) return rejectReply(true);
  // The runner may repeat the state of a job that is already closed here. Applying it again would
  // bring back a result or notice the person has dismissed.
  if (projection == completedSingleOperation_ || projection == completedBatchOperation_ ||
      projection == completedAuthorizationCancellation_) {
    return;
  }
  apply(reply);
}

bool CanonicalWorkspace::communicationReplyMatches(const Json& reply, const WorkspaceCommunicationRequest& record) const {
  if (record.generation != preparationRevision_ || !answers(reply, record.generation, record.requestID)) return false;
  // A source action's reply names no operation: its envelope binds it.
  if (kSourceReplyActions.contains(record.action)) return true;
  const auto projection = agreeingProjection(reply, record.generation, record.intent);
  if (!projection) return false;
  // With no operation known yet, only the reply to a start may introduce one; for "status" or
  // "cancel" there would be nothing to hold it against.
  const bool bound = operationProjection_ ? *operationProjection_ == *projection : record.action == "start";
  return bound && folderRuleHolds(reply, *projection);
}

Json CanonicalWorkspace::communicationDiagnostic(Json observation) const {
  if (operationProjection_ && observation.is_object()) {
    observation["workspaceOperationId"] = operationProjection_->workspaceID;
    observation["operation"] = operationText(operationProjection_->operation);
    observation["execution"] = executionText(operationProjection_->execution);
  }
  return observation;
}

// Applying replies -----------------------------------------------------------

void CanonicalWorkspace::apply(const Json& reply) {
  // After a forced stop the shown outcome is final for this run, so a late reply no longer changes
  // anything.
  if (finalStopRequiresRestart_) return;
  if (const Json* live = RunnerJson::object(reply, "live")) observeCleanupMilestones(*live);
  const RunnerMessages::SourceLists sources = RunnerMessages::SourcesReply::readLenient(reply);
  // A row that is no source row is left out.
  if (sources.rows && *sources.rows != rows_) publish(rows_, *sources.rows);
  if (sources.items && sources_.showItems(*sources.items)) emit changed();
  if (const auto& serials = sources.sourcePhysicalSerials) {
    const std::set<std::string> set(serials->begin(), serials->end());
    if (sources_.showSerials(set)) emit changed();
  }
  if (const Json* live = RunnerJson::object(reply, "live")) {
    const RunnerMessages::LiveState state = RunnerMessages::LiveState::readLenient(*live);
    // The confirmation and the activations follow the phase and progress of the same reply, and
    // the result comes last of all, because applying it drops the consents that these steps use.
    applyLive(state);
    applyConfirmation(state);
    applyActivation(state);
    applyAppendActivation(state);
  }
  if (std::optional<std::vector<RunnerMessages::MediaEntry>> media = RunnerMessages::readMediaList(reply);
      media && *media != media_) {
    publish(media_, std::move(*media));
  }
  // The job's result is read here, once, for all that applies it.
  const std::optional<RunnerMessages::JobResult> job = resultOf(reply);
  if (operation_ == JobOperation::morv && orderedTargets_.size() >= 2) observeBatchReportRoot(operationFolderOf(reply, job));
  // The rows are brought up to date before the result is applied: closeMultiple builds the batch
  // summary from them and needs their final state.
  if (const Json* live = RunnerJson::object(reply, "live")) applyBatchRows(*live);
  if (job) applyResult(*job, *RunnerJson::object(reply, "result"));
}

// Each target's cleanup milestone is the cancel wait's evidence of
// progress: a stop that keeps moving is not offered for forcing early.
void CanonicalWorkspace::observeCleanupMilestones(const Json& live) {
  const Json* targets = RunnerJson::listOfObjects(live, "targets");
  if (targets == nullptr) return;
  std::map<std::string, int> milestones;
  for (const Json& target : *targets) {
    const auto serial = RunnerJson::text(target, "serialSHA256");
    const Json* key = RunnerJson::object(target, "key");
    // Entries for drives outside the current selection, or without a key, are passed over, so they
    // cannot count as progress of this job.
    if (!serial || std::find(orderedTargets_.begin(), orderedTargets_.end(), *serial) == orderedTargets_.end() ||
        key == nullptr) {
      continue;
    }
    const bool textOnly = std::all_of(key->begin(), key->end(), [](const Json& value) { return value.is_string(); });
    const auto operation = RunnerJson::text(*key, "operationId");
    const Json* milestone = RunnerJson::member(target, "cleanupMilestone");
    if (!textOnly || !operation || milestone == nullptr || !milestone->is_number_integer()) continue;
    // The number is brought into -1 to 1000 before it is narrowed to int: 5000 becomes 1000 and -7
    // becomes -1.
    milestones[*operation] = static_cast<int>(std::clamp<std::int64_t>(milestone->get<std::int64_t>(), -1, 1000));
  }
  run_.observeCleanup(milestones, now());
}

void CanonicalWorkspace::applyLive(const RunnerMessages::LiveState& live) {
  run_.enterPhase(live.phase);
  run_.showProgress(RunnerMessages::LiveProgress::of(live));
  emit changed();
  // A wait is shown while the runner still tells it; a text too long to
  // be the runner's sentence is not shown at all. The wait told apart
  // goes with the sentence, for the window to word the wait itself.
  const std::string waiting = live.waiting.value_or("");
  RunWait wait;
  if (waiting.size() <= kLongestWaiting) wait.words = waiting;
  // A text of 512 bytes is still shown. One of 513 leaves `words` empty, and then the told-apart
  // wait is left out as well, so the window does not word a wait whose sentence was refused.
  if (!wait.words.empty()) wait.toldApart = live.wait;
  if (run_.showWaiting(wait)) emit changed();
}

// Reply handlers run with their request still marked in flight; the cancel they ask for waits
// until cleanUp has released the link.
void CanonicalWorkspace::cancelWhenIdle() { whenIdle([this] { cancel(); }); }

void CanonicalWorkspace::applyConfirmation(const RunnerMessages::LiveState& live) {
  if (live.confirmation) {
    // A question that cannot be read must not stay open, since nobody could answer it: the job is
    // cancelled and the append figure is no longer relied on.
    try {
      auto confirmation = CanonicalDestructiveConfirmation::fromJson(*live.confirmation);
      observeAppendCapacity(confirmation);
      // Each status reply repeats the open question. Publishing only a new id keeps the sheet the
      // person is reading from being renewed at each poll.
      if (!destructiveConfirmation_ || destructiveConfirmation_->id != confirmation.id) {
        publish(destructiveConfirmation_, std::optional<CanonicalDestructiveConfirmation>(std::move(confirmation)));
      }
    } catch (const std::exception&) {
      appendCapacityInvalidated_ = true;
      publish(diagnostic_, std::optional<std::string>("CONTROL_BINDING: " + text("controlBindingUnavailable")));
      cancelWhenIdle();
    }
    return;
  }
  // A reply without a question withdraws the shown one only when the phase has left "confirming";
  // within that phase the question stays.
  if (live.phase != runner_phase::Id::confirming) {
    publish(destructiveConfirmation_, std::optional<CanonicalDestructiveConfirmation>());
  }
}

// A helper asks for the foreground once per accepted confirmation; one
// that cannot be proven to be the agreed process cancels the job.
void CanonicalWorkspace::applyActivation(const RunnerMessages::LiveState& live) {
  const std::optional<Json>& activation = live.activation;
  if (!busy_ || run_.cancelRequested() || operation_ != JobOperation::morv || !activation || !morvActivationConsent_) {
    return;
  }
  // The request is remembered by the confirmation's id, so the repeats of it in later replies do
  // not hand over the foreground again.
  if (yieldedMorvRequest_ == morvActivationConsent_->id) return;
  try {
    const CanonicalActivationRequester requester = morvActivationConsent_->morvActivationRequester(*activation);
    // While the application is not in front it has no foreground to give. Nothing is recorded
    // then, so the next reply with this activation tries again.
    if (!options_.applicationActive || !options_.applicationActive()) return;
    if (!options_.yieldForeground) throw BindingRefusal("AUTHORIZATION_ACTIVATION_BINDING");
    options_.yieldForeground(requester, ActivationRole::morv, morvActivationConsent_->id);
    yieldedMorvRequest_ = morvActivationConsent_->id;
  } catch (const std::exception&) {
    publish(diagnostic_,
            std::optional<std::string>("AUTHORIZATION_ACTIVATION_BINDING: " + text("authorizationOriginUnavailable")));
    cancelWhenIdle();
  }
}

void CanonicalWorkspace::applyBatchRows(const Json& live) {
  if (operation_ != JobOperation::morv || orderedTargets_.size() < 2) return;
  const Json* rows = RunnerJson::listOfObjects(live, "targets");
  if (rows == nullptr) return;
  std::vector<CanonicalTargetNotice> notices;
  try {
    // The gate checks the rows against the selection, file system and operation before any of them
    // is shown. A refusal keeps the rows already on screen and blocks recovery.
    notices = targetSnapshotGate_.observe(*rows, orderedTargets_, filesystem_, operationProjection_);
  } catch (const BindingRefusal&) {
    publish(diagnostic_, std::optional<std::string>("PARALLEL_SNAPSHOT_BINDING"));
    publish(recoveryBlocked_, true);
    return;
  }
  if (run_.showRows(targetSnapshotGate_.rows())) emit changed();
  const TargetRows& shown = run_.targetRows();
  // Closed means that there are rows, that each is terminal and that there is one for each
  // selected target. Three finished rows of a batch of four are not enough.
  const bool allClosed = !shown.empty() &&
                         std::all_of(shown.begin(), shown.end(),
                                     [](const auto& entry) { return entry.second.terminal(); }) &&
                         shown.size() == orderedTargets_.size();
  // Once the last target has closed, the notices about single targets give way to the batch's end.
  // Before that they are collected only in a serial job that is not being cancelled.
  if (allClosed) {
    publish(targetNotices_, {});
  } else if (run_.execution() == JobExecution::serial && !run_.cancelRequested() && !notices.empty()) {
    auto all = targetNotices_;
    all.insert(all.end(), notices.begin(), notices.end());
    publish(targetNotices_, all);
  }
}

void CanonicalWorkspace::applyResult(RunnerMessages::JobResult job, Json result) {
  const bool recovered = job.resourceRecoveryComplete;
  // The runner's free-space reading outlives the job only after a complete one whose resources
  // were released; otherwise it may not describe the drive any more.
  if (!(job.result == "COMPLETE" && recovered)) appendCapacityInvalidated_ = true;
  if (job.notes.cancellationReason == "USER_AUTHORIZATION_CANCEL" && job.result == "CANCELLED") {
    // A list of targets that is not empty, or a member of that name that
    // is no list, names targets the cancel did not prove untouched.
    const Json* targets = RunnerJson::member(result, "targets");
    // The claim that the person declined the authorization is believed only if no target shows a
    // trace of work: no rows, no listed targets, no block on recovery, and a result that
    // RoroAuthorizationCancellation accepts for this operation's targets.
    const bool accepted = operation_ == JobOperation::morv && operationProjection_ && !recoveryBlocked_ &&
                          run_.targetRows().empty() && (targets == nullptr || (targets->is_array() && targets->empty())) &&
                          RoroAuthorizationCancellation::accepts(result, operationProjection_->targets);
    // An accepted cancel ends the job quietly, without notice, result or diagnostic, and returns
    // to the prepared selection. Remembering the operation lets applyResponse ignore the runner's
    // repeats.
    if (accepted) {
      completedAuthorizationCancellation_ = operationProjection_;
      publish(destructiveConfirmation_, std::optional<CanonicalDestructiveConfirmation>());
      morvActivationConsent_.reset();
      yieldedMorvRequest_.reset();
      publish(terminalNotice_, std::optional<RoroTerminalNotice>());
      run_.abandon();
      publish(busy_, false);
      publish(recoveryBlocked_, false);
      publish(diagnostic_, std::optional<std::string>());
      publish(errorDiagnostics_, Json::object());
      publish(status_, std::string());
      sources_.refreshAtOnce();
      // The other values may be the same after two cancels in a row; the counter differs each
      // time, so an observer can tell them apart.
      publish(authorizationCancellationRevision_, authorizationCancellationRevision_ + 1);
      return;
    }
    // The proof did not hold, so the result goes on as a failure. Both forms are changed together:
    // the typed one feeds the status text, the raw one the terminal notice gate.
    job.result = "FAILED";
    job.diagnostic = "AUTHORIZATION_CANCEL_PROOF_REJECTED";
    result["result"] = job.result;
    result["diagnostic"] = *job.diagnostic;
  }
  if (recovered && !job.recoveryPending) {
    run_.stopResolved();
    dismissResolvedStopAlert();
  }
  if (job.errorDiagnostics) publish(errorDiagnostics_, *job.errorDiagnostics);
  // The time is added only where the diagnostics hold none, so a runner's own time, or that of an
  // earlier pass, is not overwritten.
  if (job.result != "COMPLETE" && !errorDiagnostics_.contains("timestamp")) {
    Json diagnostics = errorDiagnostics_;
    diagnostics["timestamp"] = iso8601UtcNow();
    publish(errorDiagnostics_, diagnostics);
  }
  morvActivationConsent_.reset();
  appendActivationConsent_.reset();
  yieldedMorvRequest_.reset();
  yieldedAppendRequest_.reset();
  run_.quiet();
  emit changed();
  applyReport(job);
  // A drive the result says went away stays known as removed after the
  // result is closed, as one the window saw go.
  for (const std::string& serial : orderedTargets_) {
    if (const auto cause = failureCauseOf(serial); cause && isTargetRemovedKey(cause->key)) {
      removedTargets_.insert(serial);
    }
  }
  // The service refused for want of approval before anything was captured. The job is given up as
  // if it had not begun, and the alert is shown once per job even if the result is repeated.
  if (job.notes.serviceRequiresApproval == true && job.notes.preCaptureClosed == true) {
    targetOperationNeedsQuitQuery_ = false;
    run_.abandon();
    publish(busy_, false);
    publish(recoveryBlocked_, false);
    publish(terminalNotice_, std::optional<RoroTerminalNotice>());
    publish(destructiveConfirmation_, std::optional<CanonicalDestructiveConfirmation>());
    if (service_.firstApprovalOfJob()) presentServiceAdmissionFailure(true, "SERVICE_REQUIRES_APPROVAL");
    return;
  }
  if (operation_ == JobOperation::morv && orderedTargets_.size() >= 2) {
    closeMultiple(job, result);
  } else {
    closeSingle(job, result);
  }
}

namespace {

std::string resultStatus(const RunnerMessages::JobResult& job) {
  // "FAILED" with the diagnostic "X" reads "FAILED — X"; an empty result word is shown as
  // "UNKNOWN".
  return (job.result.empty() ? std::string("UNKNOWN") : job.result) + " \u2014 " + job.diagnostic.value_or("");
}

}  // namespace

void CanonicalWorkspace::closeSingle(const RunnerMessages::JobResult& job, const Json& result) {
  const bool recovered = job.resourceRecoveryComplete;
  if (auto notice = terminalNoticeGate_.observe(result, std::string(operationText(operation_)))) {
    run_.awaitCancelAcknowledgement(notice->kind == RoroTerminalNotice::Kind::cancelled);
    publish(terminalNotice_, std::optional<RoroTerminalNotice>(std::move(notice)));
  }
  if (job.notes.preCaptureClosed == true) targetOperationNeedsQuitQuery_ = false;
  run_.keepResult(job);
  publish(status_, resultStatus(job));
  publish(destructiveConfirmation_, std::optional<CanonicalDestructiveConfirmation>());
  // `busy_` is published first because the next line reads its new value. A pending recovery gives
  // busy and not blocked, an ended but unrecovered job gives blocked, and a recovered one clears
  // both.
  publish(busy_, job.recoveryPending);
  publish(recoveryBlocked_, !busy_ && !recovered);
  const bool complete = job.result == "COMPLETE";
  // The success is bound to the one drive of the operation. Its workspace id, once published,
  // locks the selection and stops preparationDidChange until it is dismissed.
  if (complete && recovered && !busy_ && !recoveryBlocked_ && operationProjection_ &&
      operationProjection_->targets.size() == 1) {
    completedSingleOperation_ = operationProjection_;
    loggedSingleDismissFeedback_ = false;
    publish(singleSuccessOperationID_, std::optional<std::string>(operationProjection_->workspaceID));
    recordSingleNotification("pending", *operationProjection_);
  }
  // The job counts as running while its recovery is pending, so poll() goes on asking for its
  // status until a final result arrives.
  if (busy_) {
    run_.enterPhase(runner_phase::Id::recoveryPending);
    publish(status_, text("finalizationChecking"));
  } else if (recovered && !complete) {
    // A cancelled job stays in the cancelling phase until the person has acknowledged the notice;
    // any other recovered failure goes back to idle.
    run_.settle(run_.awaitingCancelAcknowledgement() ? runner_phase::Id::cancelling : runner_phase::Id::idle);
    emit changed();
  }
  // Comes after the other status texts, because a closure that ran out of time must have the last
  // word. The text depends on whether the stop itself was confirmed.
  if (job.notes.closureTimedOut == true) {
    publish(status_, text(job.notes.stopVerification == "CONFIRMED" ? "sourceClosureUnconfirmed"
                                                                                           : "serviceStopUnconfirmed"));
    run_.quiet();
    emit changed();
  }
}

void CanonicalWorkspace::closeMultiple(const RunnerMessages::JobResult& job, const Json& result) {
  const bool closed = job.resourceRecoveryComplete && !job.recoveryPending;
  if (job.notes.preCaptureClosed == true) targetOperationNeedsQuitQuery_ = false;
  // A stop told unconfirmed ends the wait only where the runner said no
  // recovery is pending: a result silent about it keeps the job busy.
  const bool stopUnconfirmed =
      job.notes.closureTimedOut == true && RunnerJson::flag(result, "recoveryPending") == false;
  run_.keepResult(job);
  // Three outcomes follow. Recovered and not pending: neither busy nor blocked. Timed out with
  // "recoveryPending" given as false: not busy but blocked. Anything else: both busy and blocked,
  // and polling continues.
  publish(busy_, !(closed || stopUnconfirmed));
  publish(recoveryBlocked_, !closed);
  publish(destructiveConfirmation_, std::optional<CanonicalDestructiveConfirmation>());
  publish(status_, resultStatus(job));
  if (!closed) {
    run_.enterPhase(runner_phase::Id::recoveryPending);
    emit changed();
    if (stopUnconfirmed) {
      publish(status_, text(job.notes.stopVerification == "CONFIRMED"
                                ? "sourceClosureUnconfirmed"
                                : "serviceStopUnconfirmed"));
    }
    return;
  }
  run_.enterPhase(job.result == "COMPLETE" ? runner_phase::Id::complete : runner_phase::Id::idle);
  emit changed();
  const bool allRowsClosed = !run_.targetRows().empty() &&
                             std::all_of(run_.targetRows().begin(), run_.targetRows().end(),
                                         [](const auto& entry) { return entry.second.terminal(); });
  // The operation counts as completed, and its repeats are ignored, only when the rows are all
  // terminal. Without rows the batch ended before its targets were reported.
  if (allRowsClosed && operationProjection_) completedBatchOperation_ = operationProjection_;
  const std::vector<std::string>& selected = completedBatchOperation_ ? completedBatchOperation_->targets
                                             : operationProjection_   ? operationProjection_->targets
                                                                      : orderedTargets_;
  // The same final result can arrive more than once. The set of seen ids lets its summary open
  // once, so a dismissed summary does not return.
  if (auto summary = CanonicalBatchSummary::closed(run_.targetRows(), selected);
      summary && seenBatchSummaries_.insert(summary->id).second) {
    publish(targetNotices_, {});
    publish(batchSummary_, summary);
  }
  // A batch that ended without a single row has no summary to show, so it is announced with the
  // terminal notice a single job uses.
  if (run_.targetRows().empty()) {
    if (auto notice = terminalNoticeGate_.observe(result, std::string(operationText(operation_)))) {
      const bool cancelled = notice->kind == RoroTerminalNotice::Kind::cancelled;
      run_.awaitCancelAcknowledgement(cancelled);
      if (cancelled) run_.enterPhase(runner_phase::Id::cancelling);
      publish(terminalNotice_, std::optional<RoroTerminalNotice>(std::move(notice)));
    }
  }
}

// Uncertainty and recheck ----------------------------------------------------

bool CanonicalWorkspace::relevant(const WorkspaceCommunicationRequest& record) const {
  // A record is relevant only while it is the one waited for. A status probe takes the place of
  // the request before it, and answers to that older record then no longer count.
  return !finalStopRequiresRestart_ && communicationPending_ && communicationPending_->requestID == record.requestID;
}

void CanonicalWorkspace::recheckCommunication() {
  // One recheck at a time, and none behind a request in flight, as both would need the link and
  // the pending record.
  if (!workspaceConnectionUncertain_ || communicationRecheckInProgress_ || requesting_ || finalStopRequiresRestart_ ||
      !pipe_ || !communicationPending_) {
    return;
  }
  publish(communicationRecheckInProgress_, true);
  publish(status_, text("communicationWaitStatus"));
  const WorkspaceCommunicationRequest record = *communicationPending_;
  const std::shared_ptr<WorkspacePipe> link = pipe_;
  const double seconds = options_.recheckReplySeconds;
  // Only the id and a time limit are passed, not the request: the link is asked for the reply
  // still owed. A start whose reply was lost is therefore not sent a second time.
  onPipe([link, record, seconds] { return link->resumeReply(record.requestID, seconds); },
         [this, record](const Json& late, std::exception_ptr error) {
           if (error) return recordRecheckFailure(record, error);
           recheckLateReply(record, late);
         });
}

void CanonicalWorkspace::recheckLateReply(const WorkspaceCommunicationRequest& record, const Json& late) {
  const auto bindingFailure = [] {
    return std::make_exception_ptr(WorkspacePipeFailure(WorkspacePipeFailureCase::replyBinding));
  };
  if (!relevant(record) || !communicationReplyMatches(late, record)) return recordRecheckFailure(record, bindingFailure());
  const std::optional<RunnerMessages::JobResult> job = resultOf(late);
  // A finished job or a source action is settled by the late reply itself. For a job still running
  // that reply may describe an old state, so a fresh status is asked for before the block is
  // lifted.
  const bool final = job && job->resourceRecoveryComplete && !job->recoveryPending;
  if (final || kSourceReplyActions.contains(record.action)) {
    finishCommunication(late, record);
    return finishRecheck();
  }
  // A lost start has left no operation behind. It is taken from the late reply now, since
  // communicationReplyMatches would refuse the status probe's reply without one.
  if (record.action == "start" && !operationProjection_) {
    if (const Json* scope = RunnerJson::object(late, "operationScope")) {
      try {
        operationProjection_ = CanonicalOperationProjection::fromJson(*scope);
      } catch (...) {
        return recordRecheckFailure(record, std::current_exception());
      }
    }
  }
  sendStatusProbe(record);
}

void CanonicalWorkspace::sendStatusProbe(const WorkspaceCommunicationRequest& record) {
  const std::string probeID = Uuid::random().uppercase();
  const Json probe = RunnerMessages::toJson(RunnerMessages::Request{
      .envelope = {.requestId = probeID, .selectionGeneration = record.generation, .selectionIdentity = selectionIdentity_},
      .body = RunnerMessages::Status{}});
  // The probe inherits the busy and blocked flags saved at the start of the uncertainty, not the
  // present ones, which the wait itself has changed.
  WorkspaceCommunicationRequest probeRecord{record.generation, probeID, "status",
                                            targetInventoryEpoch_, record.intent, record.wasBusy,
                                            record.wasRecoveryBlocked};
  // Set before the call, so that if the probe's reply is lost too, the next recheck waits for the
  // probe and not for the request already answered.
  communicationPending_ = probeRecord;
  const std::shared_ptr<WorkspacePipe> link = pipe_;
  onPipe([link, probe] { return link->call(probe); },
         [this, probeRecord](const Json& reply, std::exception_ptr error) {
           if (error) return recordRecheckFailure(probeRecord, error);
           if (!relevant(probeRecord) || !communicationReplyMatches(reply, probeRecord)) {
             return recordRecheckFailure(probeRecord, std::make_exception_ptr(WorkspacePipeFailure(
                                                          WorkspacePipeFailureCase::replyBinding)));
           }
           finishCommunication(reply, probeRecord);
           finishRecheck();
         });
}

void CanonicalWorkspace::recordRecheckFailure(const WorkspaceCommunicationRequest& record, std::exception_ptr error) {
  // Somebody else has settled or replaced the record; its failure says nothing about the present
  // state, so only the mark is cleared.
  if (!relevant(record)) {
    publish(communicationRecheckInProgress_, false);
    return;
  }
  // The warning time starts again with each failed recheck, so communicationShouldWarn counts from
  // the last attempt and not from the first loss.
  communicationWaitStartedAt_ = now();
  Json diagnostics = errorDiagnostics_;
  diagnostics["communicationRecheckFailure"] =
      isReplyBinding(error) ? "REPLY_OR_OPERATION_BINDING_UNCONFIRMED" : "RPC_REPLY_UNCONFIRMED";
  publish(errorDiagnostics_, diagnostics);
  storeCommunicationObservation();
  publish(status_, text("communicationWaitStatus"));
  publish(communicationRecheckInProgress_, false);
}

void CanonicalWorkspace::finishRecheck() {
  storeCommunicationObservation();
  publish(communicationRecheckInProgress_, false);
}

void CanonicalWorkspace::finishCommunication(const Json& reply, const WorkspaceCommunicationRequest& record) {
  if (!relevant(record) || !communicationReplyMatches(reply, record)) return;
  // The uncertainty is lifted and the saved flags are restored before the reply is applied:
  // applyResponse consults `busy_`, and the reply may then change the flags itself. In the other
  // order the restored values would overwrite the result.
  workspaceConnectionUncertain_ = false;
  communicationPending_.reset();
  publish(recoveryBlocked_, record.wasRecoveryBlocked);
  publish(busy_, record.wasBusy);
  applyResponse(withoutMedia(reply, record.inventoryEpoch != targetInventoryEpoch_), record.action, record.generation,
                record.requestID, record.intent);
  auto deferred = std::move(communicationDeferred_);
  communicationDeferred_.clear();
  // Cancels kept during the wait go out only if the job still runs after the reply; otherwise
  // there is nothing left to cancel and they are forgotten.
  if (busy_ && !deferred.empty()) replay(std::move(deferred), preparationRevision_, operationProjection_);
}

void CanonicalWorkspace::replay(std::vector<std::pair<RunnerMessages::RequestBody, Completion>> deferred,
                                std::int64_t generation,
                                std::optional<CanonicalOperationProjection> projection) {
  if (deferred.empty()) return;
  whenIdle([this, deferred = std::move(deferred), generation, projection]() mutable {
    // The kept cancels were meant for one job. When it has ended, or the selection or operation is
    // a different one, the rest of them is dropped.
    if (!busy_ || finalStopRequiresRestart_ || preparationRevision_ != generation || operationProjection_ != projection) {
      return;
    }
    // Another step may have taken the link first: the replay waits again.
    if (requesting_) return replay(std::move(deferred), generation, projection);
    // One entry is sent for each turn. request() takes the link, so the replay called after it
    // waits in whenIdle until that reply has been handled.
    auto [map, completion] = deferred.front();
    deferred.erase(deferred.begin());
    request(map, completion);
    replay(std::move(deferred), generation, projection);
  });
}

bool CanonicalWorkspace::communicationShouldWarn(double now) const {
  return workspaceConnectionUncertain_ && communicationPending_ && !communicationRecheckInProgress_ &&
         !finalStopRequiresRestart_ && now - communicationWaitStartedAt_ >= options_.communicationWarnSeconds;
}

// Operations -----------------------------------------------------------------

double CanonicalWorkspace::now() const { return options_.uptime(); }

void CanonicalWorkspace::poll() {
  // Comes before the early returns, so the wait for a stop is watched even while the connection is
  // uncertain or a request hangs.
  observeStopWait();
  if (workspaceConnectionUncertain_ || requesting_ || idleSourceRefreshInProgress() || targetSnapshotInProgress_) return;
  // A running job is asked for its status and nothing else. An idle workspace first brings a
  // changed selection to the runner, and only then refreshes the sources, when no result is shown
  // and the interval has passed.
  if (busy_) return request(RunnerMessages::Status{});
  if (selectionSyncPending_ && !locked()) return request(RunnerMessages::Prepare{});
  if (!run_.inPhase(runner_phase::Id::idle) || locked() || run_.lastResult() || rows_.empty()) return;
  if (!sources_.idleRefreshDue(options_.wallClock(), options_.idleRefreshIntervalSeconds)) return;
  refreshSources();
}

void CanonicalWorkspace::tick() {
  // A start consists of several steps with the link free between them. Polling is left out
  // meanwhile, as it is for held gestures and observations, so that a poll does not take the link
  // ahead of them. `ticked` is emitted all the same.
  const bool startBetweenSteps =
      service_.admissionInProgress() || awaitingSourceRefreshForStart_ || targetSnapshotInProgress_;
  if (gestures_.empty() && !startBetweenSteps && !targetWatch_.observationInProgress()) poll();
  emit ticked();
}

void CanonicalWorkspace::cancel() {
  // askCancel returns false when the cancel is not to be sent, and then nothing here changes.
  if (!busy_ || !run_.askCancel(now())) return;
  invalidateAppendCapacity();
  morvActivationConsent_.reset();
  appendActivationConsent_.reset();
  yieldedMorvRequest_.reset();
  emit changed();
  publish(status_, text("finalizingStatus"));
  sendCancel();
}

// The cancel goes out once the request in flight and the gestures made
// before it have gone; while the connection is uncertain it is deferred.
void CanonicalWorkspace::sendCancel() {
  if (holdGesture([this] { sendCancel(); })) return;
  // The job may have ended while the cancel was held back.
  if (!busy_) return;
  request(RunnerMessages::Cancel{}, [this](const Json&) { publish(status_, text("finalizingStatus")); });
}

void CanonicalWorkspace::cancelTarget(const std::string& rowID) {
  if (!busy_ || !isMultipleTargetBatch() || run_.cancelRequested()) return;
  // The row by its key in the target list, or by the row id the views show.
  const TargetRows& rows = run_.targetRows();
  auto row = rows.find(rowID);
  if (row == rows.end()) {
    row = std::find_if(rows.begin(), rows.end(), [&rowID](const auto& entry) { return entry.second.id() == rowID; });
  }
  // The request is recorded on the row before it is sent; askTargetCancel returning false keeps a
  // further click from sending another.
  if (row == rows.end() || !row->second.canCancel || !run_.askTargetCancel(row->second.id())) return;
  emit changed();
  sendTargetCancel(row->first, row->second.binding);
}

// The cancel of one target waits, without a limit, for the request in
// flight and the gestures before it; it goes out only while the row still
// names the attempt the user chose to stop.
void CanonicalWorkspace::sendTargetCancel(const std::string& key, const std::map<std::string, std::string>& binding) {
  if (holdGesture([this, key, binding] { sendTargetCancel(key, binding); })) return;
  if (!busy_ || run_.cancelRequested()) return;
  const auto row = run_.targetRows().find(key);
  // A serial key can come to stand for another attempt while the cancel waits. Comparing the
  // binding keeps the cancel from reaching an attempt the person did not choose.
  if (row == run_.targetRows().end() || row->second.binding != binding || !row->second.canCancel) return;
  request(RunnerMessages::CancelTarget{.key = binding});
}

void CanonicalWorkspace::decideDestructiveConfirmation(bool confirm) {
  if (!destructiveConfirmation_) return;
  // A copy, because the member can be cleared or replaced while the answer is on its way.
  const CanonicalDestructiveConfirmation confirmation = *destructiveConfirmation_;
  // Without a known activation requester the helper that later asks for the foreground could not
  // be checked, so a "yes" to a MORV is turned into a cancel. An append needs no such requester
  // here.
  if (confirm && confirmation.operation == "MORV" && !confirmation.activationRequester) {
    publish(diagnostic_,
            std::optional<std::string>("AUTHORIZATION_ACTIVATION_BINDING: " + text("authorizationOriginUnavailable")));
    return cancel();
  }
  invalidateAppendCapacity();
  if (confirm) {
    yieldedMorvRequest_.reset();
    yieldedAppendRequest_.reset();
    if (confirmation.operation == "MORV") {
      // The accepted question is kept as the consent against which applyActivation checks the
      // helper.
      morvActivationConsent_ = confirmation;
    } else {
      appendActivationConsent_ = confirmation;
    }
  }
  publish(confirmationSubmitting_, true);
  sendConfirmation(confirmation, confirm);
}

// The window has closed its sheet once the person answered and asks no
// more: the answer waits for the request in flight (the status poll) and
// goes out after it, for the question the person saw.
void CanonicalWorkspace::sendConfirmation(const CanonicalDestructiveConfirmation& confirmation, bool confirm) {
  if (holdGesture([this, confirmation, confirm] { sendConfirmation(confirmation, confirm); })) return;
  // A question the runner withdrew meanwhile has nobody left to answer it.
  if (destructiveConfirmation_ && destructiveConfirmation_->id == confirmation.id) {
    request(RunnerMessages::Confirmation{.reply = confirmation.answer(confirm)},
            [this](const Json&) { publish(confirmationSubmitting_, false); });
  }
  // Clears the mark when nothing was sent. If the answer did go out, `requesting_` is set and the
  // completion clears it.
  if (!requesting_) publish(confirmationSubmitting_, false);
}

void CanonicalWorkspace::commitStart(const std::optional<RunnerMessages::TargetSnapshot>& targetSnapshot,
                                     std::optional<long long> admissionRevision) {
  if (holdGesture([this, targetSnapshot, admissionRevision] { commitStart(targetSnapshot, admissionRevision); })) {
    return;
  }
  // Checked after the hold, since a job may have started or a block appeared while the start was
  // waiting.
  if (busy_ || recoveryBlocked_) return;
  // An append goes onto one of the listed drives: the same separation holds.
  if (operation_ == JobOperation::append && !targetSnapshot && !targetsSeparate(appendTargetList())) return;
  if (targetSnapshot) {
    if (!targetsSeparate(targetSnapshot->targets)) return;
    if (admissionRevision) {
      std::vector<std::string> snapshotSerials;
      for (const RunnerMessages::SnapshotTarget& target : targetSnapshot->targets) {
        snapshotSerials.push_back(target.serialSHA256);
      }
      // The workspace moved on since the start was admitted: nothing is
      // sent and nothing is said.
      if (preparationRevision_ != *admissionRevision || orderedTargets_ != snapshotSerials || quitting_ ||
          requesting_ || sourceSelectionLocked() || !targetWatch_.unavailable().empty() || !sourceClassificationReady()) {
        return;
      }
    }
  }
  completedSingleOperation_.reset();
  completedBatchOperation_.reset();
  completedAuthorizationCancellation_.reset();
  seenBatchSummaries_.clear();
  removedTargets_.clear();
  startedTargets_ = targetSnapshot;
  // Fixes the job's execution before the spec is built from it. A single target runs serially
  // whatever the switch says, and agreeingProjection later compares the replies with this same
  // value.
  run_.beginJob(orderedTargets_.size() >= 2 ? execution_ : JobExecution::serial);
  emit changed();
  targetOperationNeedsQuitQuery_ = true;
  morvActivationConsent_.reset();
  yieldedMorvRequest_.reset();
  // The gates and caches remember what the last job has shown; left as they were, they could take
  // the new job's rows or notice for repeats.
  targetSnapshotGate_.reset();
  terminalNoticeGate_.reset();
  completionTimingCache_.clear();
  batchReportRoot_.reset();
  service_.newJob();
  RunnerMessages::JobSpec spec{.operation = std::string(operationText(operation_)),
                               .execution = std::string(executionText(run_.execution())),
                               .filesystem = operation_ == JobOperation::append ? existingFilesystem_ : filesystem_,
                               .volumeLabelHex = hexOf(volumeLabel_),
                               .targets = orderedTargets_,
                               .guiCooperativeActivation = operation_ == JobOperation::morv,
                               .targetSnapshot = targetSnapshot};
  // The job runs from the moment "start" goes out: a lost reply then leaves
  // its outcome open instead of reading as an idle failure.
  request(RunnerMessages::Start{.spec = std::move(spec)});
  // request() does not say whether it sent anything, but an accepted start leaves `requesting_`
  // set. Only then is the job marked as running, so a dropped start leaves the workspace idle.
  if (requesting_) {
    publish(busy_, true);
    run_.enterPhase(runner_phase::Id::preparing);
    emit changed();
  }
}

void CanonicalWorkspace::close() {
  // A start that is still being admitted, or waits for a source refresh, is given up first, so it
  // cannot go out after the close.
  service_.dropAdmission();
  emit changed();
  pendingSourceRefreshStart_.reset();
  publish(awaitingSourceRefreshForStart_, false);
  QPointer<CanonicalWorkspace> self(this);
  waitForIdleSourceRefresh(options_.quitRefreshWaitSeconds, [this, self](bool ended) {
    if (!self || !ended) return;
    closeLink();
  });
}

void CanonicalWorkspace::closeLink() {
  if (holdGesture([this] { closeLink(); })) return;
  // A running job is not closed over: it is cancelled, and the link stays for the replies that
  // follow.
  if (busy_) return cancel();
  if (!pipe_) return;
  const std::shared_ptr<WorkspacePipe> link = pipe_;
  request(RunnerMessages::Close{}, [this, link](const Json&) {
    // Only the link that was closed is dropped; the next request then creates a new one.
    if (pipe_ == link) pipe_.reset();
  });
}

bool CanonicalWorkspace::storageChoosable() const {
  // The folder can change only while no source row is listed and the workspace is unlocked.
  return static_cast<bool>(options_.chooseDirectory) && !locked() && rows_.empty();
}

void CanonicalWorkspace::chooseStorage() {
  if (holdGesture([this] { chooseStorage(); })) return;
  if (!storageChoosable()) return;
  const std::optional<std::string> chosen = options_.chooseDirectory(text("chooseWorkStorage"));
  if (!chosen || chosen->empty()) return;
  switchStorage(*chosen);
}

// The chooser is modal: what it waited on may have changed meanwhile, and a
// request that went out while it was open is waited for.
void CanonicalWorkspace::switchStorage(const std::string& folder) {
  if (holdGesture([this, folder] { switchStorage(folder); })) return;
  if (!storageChoosable()) return;
  const auto useFolder = [this, folder] {
    options_.storage = folder;
    publish(errorDiagnostics_, Json::object());
    if (options_.storeStorage) options_.storeStorage(folder);
  };
  // An existing link was created with the old folder. It is closed first, and the new folder is
  // stored when the close has been answered, so the next link starts there.
  if (!pipe_) return useFolder();
  const std::shared_ptr<WorkspacePipe> link = pipe_;
  request(RunnerMessages::Close{}, [this, link, useFolder](const Json&) {
    if (pipe_ == link) pipe_.reset();
    useFolder();
  });
}

// Selection ------------------------------------------------------------------

void CanonicalWorkspace::setOperation(JobOperation operation) {
  // Setting the same value again must not count as a change: it would raise the revision and make
  // a reply under way stale. The setters below keep the same rule.
  if (operation == operation_) return;
  publish(operation_, operation);
  preparationDidChange();
}

void CanonicalWorkspace::setFilesystem(const std::string& filesystem) {
  if (filesystem == filesystem_) return;
  publish(filesystem_, filesystem);
  preparationDidChange();
}

void CanonicalWorkspace::setExecution(JobExecution execution) {
  if (execution == execution_) return;
  publish(execution_, execution);
  // While the default is applied inside preparationDidChange, the revision has been raised
  // already; the flag prevents a second round.
  if (!assigningPreparedExecutionDefault_) preparationDidChange();
}

// This setter and the two below only publish. They raise no revision, so a caller that changes the
// selection has to see to that itself.
void CanonicalWorkspace::setOrderedTargets(const std::vector<std::string>& targets) { publish(orderedTargets_, targets); }
void CanonicalWorkspace::setVolumeLabel(const std::string& label) { publish(volumeLabel_, label); }
void CanonicalWorkspace::setExistingFilesystem(const std::string& filesystem) {
  publish(existingFilesystem_, filesystem);
}
void CanonicalWorkspace::setLocalSourceIdentityReady(bool ready) {
  sources_.setLocalIdentityReady(ready);
  emit changed();
}
void CanonicalWorkspace::setPendingFolderSelections(int count) {
  sources_.setPendingFolderSelections(count);
  emit changed();
}
void CanonicalWorkspace::setTargetSnapshotInProgress(bool inProgress) {
  publish(targetSnapshotInProgress_, inProgress);
}

std::vector<RunnerMessages::SourceClassification> CanonicalWorkspace::sourceClassifications() const {
  return sources_.classifications();
}

bool CanonicalWorkspace::sourceClassificationReady() const { return sources_.classificationReady(requesting_); }

std::vector<std::string> CanonicalWorkspace::sourceExcludedFiles() const { return sources_.excludedFiles(); }

std::vector<std::string> CanonicalWorkspace::sourceClassificationProblems() const {
  return sources_.classificationProblems(text("sourceIdentityUnavailable"));
}

std::string CanonicalWorkspace::beginInspection() {
  std::string token = targetWatch_.beginInspection();
  emit changed();
  return token;
}

void CanonicalWorkspace::finishInspection(const std::string& token) {
  if (targetWatch_.finishInspection(token)) emit changed();
}

// Execution defaults -----------------------------------------------------------

JobExecution CanonicalWorkspace::selectedExecution() const {
  // An append or a single drive reports serial without touching `execution_`, so the chosen mode
  // is back once a second drive is selected.
  return operation_ == JobOperation::morv && orderedTargets_.size() >= 2 ? execution_ : JobExecution::serial;
}

void CanonicalWorkspace::setDefaultMultipleTargetMode(JobExecution mode) {
  if (options_.storeDefaultMode) options_.storeDefaultMode(mode);
  publish(defaultMultipleTargetMode_, mode);
}

void CanonicalWorkspace::applyExecutionDefault(bool alreadyInvalidated) {
  // The default is applied once for each preparation; after that a mode the person picked is not
  // overwritten when more drives are added.
  if (operation_ != JobOperation::morv || orderedTargets_.size() < 2 || executionDefaultApplied_) return;
  executionDefaultApplied_ = true;
  assigningPreparedExecutionDefault_ = alreadyInvalidated;
  setExecution(defaultMultipleTargetMode_);
  assigningPreparedExecutionDefault_ = false;
}

void CanonicalWorkspace::applyDefaultExecutionToTargets() {
  if (locked() || nextJobExecutionDefaultPending_) return;
  applyExecutionDefault(false);
}

void CanonicalWorkspace::selectExecutionForCurrentJob(JobExecution mode) {
  if (locked() || operation_ != JobOperation::morv || orderedTargets_.size() < 2) return;
  // The explicit choice counts as the default already applied, so neither a pending default nor
  // the next added drive replaces it.
  nextJobExecutionDefaultPending_ = false;
  executionDefaultApplied_ = true;
  // The person's last choice is the mode the next batch starts from: the
  // switch keeps it once the summary closes and the default is applied
  // afresh, and so does the next launch.
  if (mode != defaultMultipleTargetMode_) setDefaultMultipleTargetMode(mode);
  setExecution(mode);
}

void CanonicalWorkspace::prepareExecutionPreferenceForNewJob() {
  if (!locked() && nextJobExecutionDefaultPending_) preparationDidChange();
}

void CanonicalWorkspace::observeSelectionIdentity(const std::string& identity) {
  if (locked() || identity == selectionIdentity_) return;
  selectionIdentity_ = identity;
  // A finished result and its reports stay on screen: only the job's
  // binding to the old selection goes.
  if (!retainsSingleCompletion() && !completedBatchOperation_) return preparationDidChange();
  operationProjection_.reset();
  startIntent_.reset();
  selectionSyncPending_ = true;
  publish(preparationRevision_, preparationRevision_ + 1);
}

void CanonicalWorkspace::preparationDidChange() {
  // Nothing is reset while a job runs, is blocked or has something on screen to acknowledge. The
  // revision then stays as it is, so replies to the running job remain valid.
  if (busy_ || recoveryBlocked_ || singleSuccessOperationID_ || terminalNotice_ || run_.awaitingCancelAcknowledgement() ||
      !targetNotices_.empty() || batchSummary_) {
    return;
  }
  // Remembered here and applied at the very end, when the revision has been raised: setExecution
  // then knows from the `true` passed along that it need not come back here.
  const bool defaultPending = nextJobExecutionDefaultPending_;
  if (defaultPending) {
    nextJobExecutionDefaultPending_ = false;
    executionDefaultApplied_ = false;
  }
  operationProjection_.reset();
  startIntent_.reset();
  selectionSyncPending_ = true;
  appendCapacityObservation_.reset();
  appendCapacityInvalidated_ = false;
  completedSingleOperation_.reset();
  completedAuthorizationCancellation_.reset();
  loggedSingleDismissFeedback_ = false;
  run_.dropResult();
  run_.settle(runner_phase::Id::idle);
  emit changed();
  clearTargetPresentation();
  clearReports();
  // The rise makes replies to earlier requests stale, and `selectionSyncPending_` has poll() send
  // the new selection with "prepare".
  publish(preparationRevision_, preparationRevision_ + 1);
  if (defaultPending) applyExecutionDefault(true);
}

void CanonicalWorkspace::clearTargetPresentation() {
  completedBatchOperation_.reset();
  completionTimingCache_.clear();
  batchReportRoot_.reset();
  run_.clearTargets();
  targetSnapshotGate_.reset();
  publish(targetNotices_, {});
  publish(batchSummary_, std::optional<CanonicalBatchSummary>());
  seenBatchSummaries_.clear();
}

// Forced stop ----------------------------------------------------------------

void CanonicalWorkspace::forceStop() {
  if (finalStopInProgress_) return;
  // Forcing is allowed only once the cancel wait has run its course and the stop is still
  // unresolved; the uptime clock must be the one askCancel was given.
  if (!run_.cancelWait().mayEscalate(now(), stopStillUnresolved())) return;
  finalStopInProgress_ = true;
  // Set before the work begins and not taken back here: from now on apply() ignores replies and
  // rechecks no longer start, whatever the stop achieves.
  finalStopRequiresRestart_ = true;
  run_.askForcedStop();
  service_.dropAdmission();
  emit changed();
  appendCapacityInvalidated_ = true;
  publish(destructiveConfirmation_, std::optional<CanonicalDestructiveConfirmation>());
  run_.quiet();
  publish(status_, text("finalizationChecking"));
  const std::shared_ptr<WorkspacePipe> link = pipe_;
  const std::optional<CanonicalOperationProjection> projection = operationProjection_;
  const Options options = options_;
  // An earlier thread that has finished is still joinable until joined, and assigning to a
  // joinable std::thread ends the process.
  if (stopWork_.joinable()) stopWork_.join();
  // The stop work runs off the main thread and sees only its own copies;
  // the destructor joins it, so `this` stands when its outcome is posted.
  stopWork_ = std::thread([this, link, projection, options] {
    const auto work = [link, projection, options] {
      // The outcome starts as "nothing achieved", so a step that fails or is skipped leaves the
      // cautious answer standing. Without a link or a known operation no stop request is
      // published, and "requested" stays false.
      Json outcome{{"requested", false}, {"stopConfirmed", false}};
      if (link && projection) {
        try {
          outcome = DistributionStopControl::publish(
              link->session(), projection->workspaceID, std::string(operationText(projection->operation)),
              std::string(executionText(projection->execution)), projection->targets);
        } catch (...) {
          // A request that could not be published is noted, and the work goes on, since recovery
          // below does not depend on it.
          outcome["requestReason"] = "BOUND_STOP_PUBLICATION_UNCONFIRMED";
        }
      }
      const double deadline = uptimeSeconds() + options.stopRecoverySeconds;
      while (deadline > uptimeSeconds()) {
        if (!options.recoverIdle) {
          outcome["reasonCode"] = "NATIVE_STOP_UNCONFIRMED";
        } else {
          try {
            // Each try gets the time left, held between 0.1 and 30 seconds: with 100 left it gets
            // 30, with 12 it gets 12, and with 0.02 it gets 0.1. The last try can thus run
            // slightly past the deadline.
            options.recoverIdle(std::clamp(deadline - uptimeSeconds(), 0.1, 30.0));
            outcome["stopConfirmed"] = true;
            break;
          } catch (const DistributionServiceFailure& failure) {
            outcome["reasonCode"] = failure.reasonCode();
          } catch (...) {
            outcome["reasonCode"] = "NATIVE_STOP_UNCONFIRMED";
          }
        }
        // No pause is made once the time is up, so the outcome is not held back by a wait that no
        // further try would follow.
        if (deadline > uptimeSeconds()) {
          std::this_thread::sleep_for(std::chrono::duration<double>(options.stopRetrySeconds));
        }
      }
      // Nothing is recorded here: the outcome file holds what the user was
      // shown, which is this result only when it came within the limit.
      return outcome;
    };
    // The attempt has a time limit of its own, apart from the deadline inside the work, so a
    // recovery call that hangs does not keep the person waiting for an answer.
    const Json outcome = DistributionStopControl::attempt(options.stopAttemptLimit, work);
    if (link && projection) {
      try {
        DistributionStopControl::recordOutcome(link->session(), projection->workspaceID, outcome);
      } catch (const std::exception& error) {
        // The user is shown the outcome all the same; only its file is missing.
        workspaceLog().error(std::string("QEL_DCP_MORVE_FINAL_STOP_RECORD_FAILED ") + error.what());
      }
    }
    QMetaObject::invokeMethod(
        this, [this, outcome, link, projection] { finishForcedStop(outcome, link, projection); }, Qt::QueuedConnection);
  });
}

void CanonicalWorkspace::finishForcedStop(const Json& outcome, std::shared_ptr<WorkspacePipe>,
                                          std::optional<CanonicalOperationProjection>) {
  const bool confirmed = RunnerJson::isTrue(outcome, "stopConfirmed");
  const std::string reason = RunnerJson::text(outcome, "reasonCode").value_or("STOP_PROOF_RECEIVED");
  workspaceLog().notice(std::string("QEL_DCP_MORVE_FINAL_STOP confirmed=") + (confirmed ? "true" : "false") +
                        " reason=" + reason);
  finalStopInProgress_ = false;
  publish(busy_, false);
  // Stays blocked even when the stop was confirmed: a restart is required either way, and the lock
  // keeps a new job from starting before it.
  publish(recoveryBlocked_, true);
  run_.cancelAnswered();
  run_.enterPhase(runner_phase::Id::idle);
  emit changed();
  const std::string detail = std::string("FINAL_STOP: Native/VM stop=") + (confirmed ? "CONFIRMED" : "UNCONFIRMED") +
                             "; restart required; MORV outcome is not success";
  Json diagnostics = errorDiagnostics_;
  diagnostics["finalStop"] = outcome;
  diagnostics["technicalDetail"] = detail;
  diagnostics["relatedDiagnostics"] = Json::array({detail});
  diagnostics["timestamp"] = iso8601UtcNow();
  publish(errorDiagnostics_, diagnostics);
  publish(status_, text(confirmed ? "stopConfirmedBody" : "stopRestartBody"));
  run_.stopResolved();
  // The alert carries `status_` as its body, so the status is published before it is built.
  run_.presentFinalStop(FinalStopAlert{confirmed, confirmed ? "stopConfirmedTitle" : "stopUnconfirmedTitle", status_});
  emit changed();
}

}  // namespace morve::app
