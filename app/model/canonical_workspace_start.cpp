// The start of a job (its admission and the wait for an idle source
// refresh), the fresh target start of a MORV, the checks of the start commit that a
// target is no disk the system, the work storage or a local source lives
// on, and the pre-start identity failure.
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <regex>

#include "app/model/canonical_workspace.h"

#include "app/model/runner_json.h"
#include "app/model/selection_rules.h"
#include "app/system/roro_error.h"
#include "strings/localization.h"
#include "core/source/filesystem_identity.h"
#include "platform/log.h"
#include "platform/uuid.h"

namespace morve::app {

namespace {

using Json = nlohmann::json;

const Logger& startLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "workspace");
  return log;
}

// The reason an identity failure names for a snapshot's failure text.
std::string snapshotReason(const std::string& failure) {
  // The whole text must match: "TARGET_SNAPSHOT_TIMEOUT" passes as it is, while "disk gone" or the
  // bare prefix becomes TARGET_SNAPSHOT_UNAVAILABLE. Free exception text thus never stands as a
  // reason.
  static const std::regex code("^TARGET_SNAPSHOT_[A-Z0-9_]+$");
  return std::regex_match(failure, code) ? failure : std::string("TARGET_SNAPSHOT_UNAVAILABLE");
}

// A listed disk as a target choice; nothing while the listing does not
// know every number of its identity, as a number made up for one would
// only be refused later as the disk's drift.
std::optional<RunnerMessages::TargetChoice> chosenDisk(const RunnerMessages::MediaEntry& entry) {
  const RunnerMessages::MediaIdentity& identity = entry.identity;
  // These four are optional and are dereferenced below, so each must be present first.
  if (!identity.mediaRegistryID || !identity.usbRegistryID || !identity.exactBytes || !identity.logicalSectorBytes) {
    return std::nullopt;
  }
  return RunnerMessages::TargetChoice{.wholeDisk = entry.wholeDisk,
                                      .serialSHA256 = identity.serialSHA256,
                                      .mediaRegistryID = *identity.mediaRegistryID,
                                      .usbRegistryID = *identity.usbRegistryID,
                                      .exactBytes = *identity.exactBytes,
                                      .logicalSectorBytes = *identity.logicalSectorBytes};
}

// Every target failure of the snapshot step shares one code and an unknown filesystem; only the
// reason tells them apart.
void targetFailure(CanonicalWorkspace& workspace, const std::string& reason) {
  workspace.identityFailure("TARGET", reason, "UNKNOWN", "TARGET_IDENTITY_UNVERIFIED");
}

// Seconds since the Unix epoch with their fraction, from the wall clock, which can jump when the
// system time is set; it serves the snapshot validation, not the waits.
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A service failure's reason and whether the user's approval answers it;
// `other` names an error of another kind.
std::pair<std::string, bool> admissionFailure(std::exception_ptr error, const std::string& other) {
  // Rethrowing lets the catch clauses sort the error by type. The pointer must hold an exception,
  // as rethrowing a null one is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const DistributionServiceFailure& failure) {
    const std::string reason = failure.reasonCode();
    return {reason, reason == "SERVICE_REQUIRES_APPROVAL"};
  } catch (...) {
    return {other, false};
  }
}

}  // namespace

// What a start that waits for the idle source refresh saw when it began:
// it is replayed only while all of it still holds.
struct CanonicalWorkspace::RefreshWait {
  // Tells this wait from a later one, and from one that was called off meanwhile.
  std::string id;
  long long revision = 0;
  std::string selectionIdentity;
  std::vector<std::string> orderedTargets;
  JobOperation operation = JobOperation::morv;
  JobExecution execution = JobExecution::serial;
  std::string filesystem;
  std::string existingFilesystem;
  std::string volumeLabel;
  // A refresh that failed during the wait raises this count, so the comparison fails and the start
  // is not replayed.
  int refreshFailures = 0;

  // Compares every field, so a field added here takes part without further code, provided both
  // places that build the struct fill it.
  bool operator==(const RefreshWait&) const = default;
};

// The selection is taken when the start goes ahead: a press held for the
// request in flight starts from the listing that request may have brought.
void CanonicalWorkspace::start(std::function<bool()> revalidate) {
  if (holdGesture([this, revalidate] { start(revalidate); })) return;
  start(targetSelection(), std::move(revalidate));
}

// Runs the gates in order, the cheap local ones first, then the caller's check and the service.
// Apart from the restart and service cases, a refused start returns without a message. An idle
// source refresh defers the whole start, which later passes through all gates again.
void CanonicalWorkspace::start(const RunnerMessages::TargetSelection& selection, std::function<bool()> revalidate) {
  // A press while a request is in flight waits for it, instead of reading
  // as a locked workspace.
  if (holdGesture([this, selection, revalidate] { start(selection, revalidate); })) return;
  if (service_.restartRequired()) return presentServiceAdmissionFailure(true, "SERVICE_RESTART_REQUIRED");
  if (finalStopRequiresRestart_) return publish(status_, text("stopRestartBody"));
  // A start that is already waiting for the refresh or the snapshot must not be joined by a second
  // one.
  if (preparationObservationInProgress() || awaitingSourceRefreshForStart_ || targetSnapshotInProgress_) return;
  if (locked() || !targetWatch_.unavailable().empty() || !sourceClassificationReady()) return;
  // The rules, the check and the admission are left to the replayed start.
  if (idleSourceRefreshInProgress()) return waitForRefreshThenStart(selection, std::move(revalidate));
  const JobExecution execution = selectedExecution();
  if (execution == JobExecution::parallel && !parallelSourceEligible()) return;
  if (!CanonicalSelectionRules::permitsExecution(execution, operation_, orderedTargets_.size())) return;
  // An APPEND is judged by the filesystem already on the target, the other operations by the
  // chosen one.
  if (!CanonicalSelectionRules::mayStart(operation_, orderedTargets_, rows_.size(), sources_.serials(),
                                         operation_ == JobOperation::append ? existingFilesystem_ : filesystem_)) {
    return;
  }
  // An empty check counts as passed. For a MORV it is asked again once the snapshot has arrived.
  if (revalidate && !revalidate()) return;
  // Without an admission hook the start is refused, not let through unchecked.
  if (!options_.requireStartupAdmission) return presentServiceAdmissionFailure(false, "SERVICE_OBSERVATION_UNAVAILABLE");
  try {
    options_.requireStartupAdmission();
  } catch (...) {
    const auto [reason, approval] = admissionFailure(std::current_exception(), "SERVICE_OBSERVATION_UNAVAILABLE");
    return presentServiceAdmissionFailure(approval, reason);
  }
  // An APPEND takes neither the operation admission nor a target snapshot.
  if (operation_ != JobOperation::morv) return commitStart();
  admitOperation(selection, std::move(revalidate));
}

// Keeps the chosen order and leaves out a serial that is not listed or whose identity is
// incomplete. With A, B and C chosen and B not listed the result is A, C; beginFreshTargetStart
// then finds the serials unequal to the chosen ones and refuses.
RunnerMessages::TargetSelection CanonicalWorkspace::targetSelection() const {
  RunnerMessages::TargetSelection selection;
  for (const std::string& serial : orderedTargets_) {
    const auto listed = std::find_if(media_.begin(), media_.end(), [&](const RunnerMessages::MediaEntry& entry) {
      return entry.identity.serialSHA256 == serial;
    });
    if (listed == media_.end()) continue;
    if (std::optional<RunnerMessages::TargetChoice> choice = chosenDisk(*listed)) selection.push_back(std::move(*choice));
  }
  return selection;
}

void CanonicalWorkspace::waitForRefreshThenStart(const RunnerMessages::TargetSelection& selection, std::function<bool()> revalidate) {
  const auto capture = std::make_shared<const RefreshWait>(RefreshWait{
      Uuid::random().uppercase(), preparationRevision_, selectionIdentity_, orderedTargets_, operation_, execution_,
      filesystem_, existingFilesystem_, volumeLabel_, sources_.idleRefreshFailures()});
  // The wait makes its first check at once and may call back before it returns, so the id and the
  // flag must be set before it begins.
  pendingSourceRefreshStart_ = capture->id;
  publish(awaitingSourceRefreshForStart_, true);
  QPointer<CanonicalWorkspace> self(this);
  waitForIdleSourceRefresh(options_.startRefreshWaitSeconds, [this, self, capture, selection, revalidate](bool ended) {
    // The object is tested before any member is read. An id that was reset, as prepareForQuit
    // does, or replaced by a newer wait ends this one silently.
    if (!self || pendingSourceRefreshStart_ != capture->id) return;
    pendingSourceRefreshStart_.reset();
    // Must be cleared before the replay, as start returns at once while this flag is set.
    publish(awaitingSourceRefreshForStart_, false);
    // Takes over the captured id, so the comparison turns on the state alone.
    const RefreshWait current{capture->id, preparationRevision_, selectionIdentity_, orderedTargets_,
                              operation_,  execution_,           filesystem_,        existingFilesystem_,
                              volumeLabel_, sources_.idleRefreshFailures()};
    // A refresh that did not end in time, a quit or any change since the press leads to the retry
    // message instead of a start.
    if (ended && !quitting_ && current == *capture) return start(selection, revalidate);
    publish(diagnostic_, std::optional<std::string>(text("sourceRefreshRetry")));
  });
}

// The preparation of the admission runs on the worker, so the interface stays responsive, and its
// outcome is queued back to the workspace's own thread. The revision taken before it decides
// whether the start still applies.
void CanonicalWorkspace::admitOperation(const RunnerMessages::TargetSelection& selection, std::function<bool()> revalidate) {
  const std::string intent = service_.beginAdmission();
  const long long revision = preparationRevision_;
  emit changed();
  // Copied here, so the worker does not read the options of the workspace.
  const auto prepare = options_.prepareOperationAdmission;
  QPointer<CanonicalWorkspace> self(this);
  utility_.start([this, self, prepare, intent, revision, selection, revalidate] {
    std::optional<std::pair<std::string, bool>> failure;
    // A missing hook counts as a failed admission.
    if (!prepare) {
      failure.emplace("SERVICE_ADMISSION_FAILED", false);
    } else {
      try {
        prepare();
      } catch (...) {
        failure = admissionFailure(std::current_exception(), "SERVICE_ADMISSION_FAILED");
      }
    }
    // The destructor waits for this task, so `this` still stands here.
    QMetaObject::invokeMethod(
        this,
        [this, self, intent, revision, selection, revalidate, failure] {
          // An admission that the service no longer accepts as open ends without a message, even
          // if the preparation failed.
          if (!self || !service_.endAdmission(intent)) return;
          emit changed();
          if (failure) return presentServiceAdmissionFailure(failure->second, failure->first);
          // When the preparation changed, a quit began or the workspace became locked meanwhile,
          // the start is dropped silently.
          if (preparationRevision_ == revision && !quitting_ && !locked()) beginFreshTargetStart(selection, revalidate);
        },
        Qt::QueuedConnection);
  });
}

// What the workspace looked like when the start began.
struct CanonicalWorkspace::StartCapture {
  std::string id;
  long long revision = 0;
  std::string selectionIdentity;
  std::vector<std::string> orderedTargets;
  JobOperation operation = JobOperation::morv;
  JobExecution execution = JobExecution::serial;
  std::string filesystem;
  std::string existingFilesystem;
  std::string volumeLabel;
  // One entry per source classification, in order, so a source added, removed, moved or newly
  // classified shows as a difference.
  std::vector<std::optional<std::string>> sourceDigests;
};

std::vector<std::optional<std::string>> CanonicalWorkspace::sourceDigests() const {
  std::vector<std::optional<std::string>> digests;
  for (const RunnerMessages::SourceClassification& classification : sourceClassifications()) {
    // A missing digest keeps its place as an empty entry; leaving it out would hide its later
    // arrival or shift the others.
    digests.push_back(classification.digest);
  }
  return digests;
}

// Starts the snapshot on the worker and a timer beside it. Both carry the id of the capture, and
// whichever comes first settles the start: the other finds the id gone and does nothing.
void CanonicalWorkspace::beginFreshTargetStart(const RunnerMessages::TargetSelection& selection,
                                               std::function<bool()> revalidate) {
  std::vector<std::string> serials;
  for (const RunnerMessages::TargetChoice& choice : selection) serials.push_back(choice.serialSHA256);
  // The selection must name exactly the chosen serials in the chosen order, and both snapshot
  // hooks must exist.
  if (serials != orderedTargets_ || targetSnapshotInProgress_ || !options_.takeTargetSnapshot ||
      !options_.validateTargetSnapshot) {
    return targetFailure(*this, "TARGET_SNAPSHOT_SELECTION");
  }
  auto capture = std::make_shared<StartCapture>(StartCapture{
      Uuid::random().uppercase(), preparationRevision_, selectionIdentity_, orderedTargets_, operation_, execution_,
      filesystem_, existingFilesystem_, volumeLabel_, sourceDigests()});
  pendingTargetStart_ = capture->id;
  publish(targetSnapshotInProgress_, true);
  ++targetInventoryEpoch_;
  startLog().notice("Morve TargetSnapshot begin id=" + capture->id + " revision=" + std::to_string(capture->revision) +
                    " count=" + std::to_string(selection.size()));
  QPointer<CanonicalWorkspace> self(this);
  // The limit is cut to whole milliseconds, so 2.5 seconds become 2500. The timer is not stopped
  // when the snapshot arrives in time; the id check makes it do nothing then.
  after(std::chrono::milliseconds(static_cast<long long>(options_.targetSnapshotSeconds * 1000)), [this, self, capture] {
    if (!self || pendingTargetStart_ != capture->id) return;
    // Clears the id, so a result the worker still delivers is ignored. The worker itself is not
    // interrupted.
    cancelTargetStart();
    targetFailure(*this, "TARGET_SNAPSHOT_TIMEOUT");
  });
  const auto take = options_.takeTargetSnapshot;
  utility_.start([this, self, capture, selection, take, revalidate] {
    std::optional<std::string> document;
    std::string failure;
    try {
      document = take(selection, capture->id);
    } catch (const std::exception& error) {
      // The text is kept as it is; snapshotReason later lets only a snapshot code through.
      failure = error.what();
    } catch (...) {
      failure = "TARGET_SNAPSHOT_UNAVAILABLE";
    }
    // The destructor waits for this task, so `this` still stands here.
    QMetaObject::invokeMethod(
        this,
        [this, self, capture, selection, document, failure, revalidate] {
          // Runs on the workspace's thread, where its members may be read and changed.
          if (self) finishTargetSnapshot(capture, selection, document, failure, revalidate);
        },
        Qt::QueuedConnection);
  });
}

// Ends the step after success as well as failure. Without the reset a late timer would report a
// timeout for a start that is already settled.
void CanonicalWorkspace::cancelTargetStart() {
  pendingTargetStart_.reset();
  publish(targetSnapshotInProgress_, false);
}

// Beyond the captured values this asks for conditions that must hold now: no quit, no request, no
// locked source selection, classified sources and no unavailable target.
bool CanonicalWorkspace::stillAsCaptured(const StartCapture& capture) const {
  return !quitting_ && !sourceSelectionLocked() && !requesting_ && preparationRevision_ == capture.revision &&
         selectionIdentity_ == capture.selectionIdentity && orderedTargets_ == capture.orderedTargets &&
         operation_ == capture.operation && execution_ == capture.execution && filesystem_ == capture.filesystem &&
         existingFilesystem_ == capture.existingFilesystem && volumeLabel_ == capture.volumeLabel &&
         sourceClassificationReady() && targetWatch_.unavailable().empty() && sourceDigests() == capture.sourceDigests;
}

void CanonicalWorkspace::finishTargetSnapshot(const std::shared_ptr<const StartCapture>& capture,
                                              const RunnerMessages::TargetSelection& selection,
                                              const std::optional<std::string>& document,
                                              const std::string& failure, const std::function<bool()>& revalidate) {
  // A timed-out or cancelled start has no matching id, so its document is dropped.
  if (pendingTargetStart_ != capture->id) return;
  if (!document) {
    cancelTargetStart();
    return targetFailure(*this, snapshotReason(failure));
  }
  // A change during the snapshot is no failure of the target, so the start ends without a report.
  // The caller's check is asked only when the captured state still holds.
  if (!stillAsCaptured(*capture) || (revalidate && !revalidate())) return cancelTargetStart();
  Json validated;
  try {
    // The document is checked against this selection, this id and the present time; a thrown error
    // refuses it.
    validated = options_.validateTargetSnapshot(*document, selection, capture->id, wallSeconds());
  } catch (const std::exception& error) {
    cancelTargetStart();
    return targetFailure(*this, snapshotReason(error.what()));
  }
  // A document can pass the validation and still not read as a snapshot; that is reported as a
  // binding failure.
  const std::optional<RunnerMessages::TargetSnapshot> snapshot = RunnerMessages::TargetSnapshot::read(validated);
  if (!snapshot) {
    cancelTargetStart();
    return targetFailure(*this, "TARGET_SNAPSHOT_BINDING");
  }
  startLog().notice("Morve TargetSnapshot accepted id=" + capture->id + " scope=SELECTED_EXACT_PHYSICAL_TARGETS");
  // The step stays in progress, and the workspace locked, while the
  // commit runs.
  commitStart(snapshot, capture->revision);
  // Only now, with the commit call returned, is the step closed.
  cancelTargetStart();
}

// No target may carry a physical identifier of the system's disk, the work
// storage's or a local source's; the first failure is reported.
bool CanonicalWorkspace::targetsSeparate(const std::vector<RunnerMessages::SnapshotTarget>& targets) {
  std::set<std::uint64_t> protectedIDs;
  // Adds the identifiers behind a path to the protected set. A missing hook, no answer or an empty
  // set is a failure, as an unknown disk could be one of the targets.
  const auto protect = [&](const std::string& path) {
    const auto ids = options_.physicalRegistryIDs ? options_.physicalRegistryIDs(path)
                                                  : std::optional<std::set<std::uint64_t>>();
    if (!ids || ids->empty()) return false;
    protectedIDs.insert(ids->begin(), ids->end());
    return true;
  };
  // The system's root and the work storage come first, so their failure is reported before that of
  // a source.
  for (const auto& [role, path] : {std::pair<std::string, std::string>{"SYSTEM", "/"}, {"WORK", options_.storage}}) {
    if (!protect(path)) {
      identityFailure(role, "LOCAL_PHYSICAL_IDENTITY_UNVERIFIED");
      return false;
    }
  }
  for (const RunnerMessages::SourceItem& item : sources_.items()) {
    // Only folder sources are observed here; other items add nothing to the protected set.
    if (!item.isFolder()) continue;
    const std::string* path = item.folderPath();
    const std::optional<RunnerMessages::SourceLocation>& location = item.location;
    if (path == nullptr || !location || !location->isReady()) {
      identityFailure("SOURCE", "SOURCE_IDENTITY_NOT_PREPARED");
      return false;
    }
    std::optional<V2SourceFilesystemIdentity> identity;
    try {
      // The folder is observed anew, as the stored location may describe a state that has passed.
      identity = V2SourceFilesystemIdentity::observe(*path);
    } catch (const V2SourceIdentityError& error) {
      // This error type brings its own reason; other errors get a general one.
      identityFailure("SOURCE", error.what());
      return false;
    } catch (const std::exception&) {
      identityFailure("SOURCE", "SOURCE_IDENTITY_UNVERIFIED");
      return false;
    }
    // A different digest means that the path no longer leads to the root or mount that was
    // selected.
    if (location->digest != identity->selectionDigest()) {
      identityFailure("SOURCE", "SOURCE_ROOT_OR_MOUNT_IDENTITY_DRIFT", identity->filesystem);
      return false;
    }
    // A remote folder has no local disk to protect. It is skipped only after the digest check, so
    // its drift is still caught.
    if (identity->remote()) continue;
    if (!protect(*path)) {
      identityFailure("SOURCE", "LOCAL_PHYSICAL_IDENTITY_UNVERIFIED", identity->filesystem);
      return false;
    }
  }
  // Walks the chosen serials, not the snapshot, so a target the snapshot left out is a failure and
  // cannot slip by.
  for (const std::string& serial : orderedTargets_) {
    std::optional<std::uint64_t> registry;
    for (const RunnerMessages::SnapshotTarget& target : targets) {
      if (target.serialSHA256 != serial) continue;
      registry = target.mediaRegistryID;
      break;
    }
    // Zero counts as no identifier, just like a serial that was not found.
    if (!registry || *registry == 0) {
      identityFailure("TARGET", "TARGET_IDENTITY_UNVERIFIED");
      return false;
    }
    // With 5 and 9 protected, a target with 9 is refused and one with 12 passes. The reason is the
    // same whether the system, the work storage or a source holds the identifier.
    if (protectedIDs.contains(*registry)) {
      identityFailure("TARGET", "SOURCE_TARGET_SEPARATION");
      return false;
    }
  }
  return true;
}

void CanonicalWorkspace::identityFailure(const std::string& role, const std::string& reason,
                                         const std::string& filesystem, const std::string& code) {
  static const AlphaStrings strings;
  const std::string detail = "role=" + role + " reason=" + reason + " filesystem=" + filesystem;
  // Must come before the details are added: it empties the diagnostics and applies the new
  // failure, which would wipe anything written earlier.
  presentPrestartFailure(code, strings.format("prestartIdentityFailure", {role, reason}));
  // Extends a copy of what the failure left behind and publishes it whole. The filesystem appears
  // only in these details, not in the message shown.
  Json diagnostics = errorDiagnostics_;
  diagnostics["relatedDiagnostics"] = Json::array({detail});
  diagnostics["technicalDetail"] = detail;
  publish(errorDiagnostics_, diagnostics);
  tellIdentityFailure(RunnerMessages::IdentityFailure{.role = role, .reason = reason, .filesystem = filesystem});
}

void CanonicalWorkspace::tellIdentityFailure(const RunnerMessages::IdentityFailure& failure) {
  // The failure is already shown by now; only the report to the runner waits for the request in
  // flight.
  if (holdGesture([this, failure] { tellIdentityFailure(failure); })) return;
  request(failure);
}

// Clears what an earlier failure left, including the dismissed reports and the notice gate, then
// hands apply a FAILED result built here, as no runner reply exists for it. The code stands both
// before the message in the diagnostic text and in a field of its own.
void CanonicalWorkspace::presentPrestartFailure(const std::string& code, const std::string& message) {
  publish(errorDiagnostics_, Json::object());
  dismissedErrorReports_.clear();
  terminalNoticeGate_.reset();
  apply(Json{{"result",
              {{"result", "FAILED"},
               {"operation", operationText(operation_)},
               {"diagnostic", code + ": " + message},
               {"resourceRecoveryComplete", true},
               {"recoveryPending", false},
               {"errorDiagnostics", {{"code", code}, {"phase", "PRESTART"}, {"message", message}}}}}});
}

}  // namespace morve::app
