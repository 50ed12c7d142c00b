// The workspace's finished-job state: the retained single success, the
// presented result and its report files, the batch views, and the failure
// reports with the acknowledgements that close them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app-records/completion_summary.h"
#include "app/model/canonical_workspace.h"
#include "app/model/runner_json.h"
#include "app/model/selection_rules.h"
#include "core/model/runner_phase.h"
#include "platform/durable_file.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace morve::app {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Built on the first call and shared by later ones.
const Logger& resultLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "workspace");
  return log;
}

// Standardised, with every symbolic link resolved that exists.
std::string resolvedPath(const std::string& path) {
  std::error_code ignored;
  // The part of the path that exists is resolved and the rest appended, so a folder not created
  // yet still gets a usable path. On an error the result is empty, and the next line falls back to
  // the purely lexical form.
  const fs::path resolved = fs::weakly_canonical(fs::path(path).lexically_normal(), ignored);
  return (resolved.empty() ? fs::path(path).lexically_normal() : resolved).string();
}

// The added slash keeps the match on whole path components: "/data/reel2" is not inside
// "/data/reel", while "/data/reel/a" and "/data/reel" itself are. Both paths must be resolved
// first, or a symbolic link would hide the overlap.
bool inside(const std::string& candidate, const std::string& folder) {
  return candidate == folder || candidate.starts_with(folder + "/");
}

// Refusals leave as an ordinary std::exception, so the catch blocks in openSavedReport and
// finishErrorReportSave turn them into a message.
[[noreturn]] void refuseWrite() { throw std::system_error(EACCES, std::generic_category()); }

// The pointer refers into `media` and is good until that vector changes; null means the serial is
// not listed.
const RunnerMessages::MediaEntry* listedDisk(const std::vector<RunnerMessages::MediaEntry>& media,
                                             const std::string& serial) {
  const auto found = std::find_if(media.begin(), media.end(), [&](const RunnerMessages::MediaEntry& entry) {
    return entry.identity.serialSHA256 == serial;
  });
  return found != media.end() ? &*found : nullptr;
}

}  // namespace

void CanonicalWorkspace::recordSingleNotification(const std::string& state,
                                                  const CanonicalOperationProjection& projection) const {
  resultLog().notice("Morve Single notification " + state + " operation=" + projection.workspaceID +
                     " generation=" + std::to_string(projection.generation));
}

void CanonicalWorkspace::singleSuccessPresentationChanged(bool onScreen) {
  // A success that leaves the screen without being acknowledged keeps its id here, so it remains
  // pending. The flag holds the log to one line however often the view goes away.
  if (onScreen || !singleSuccessOperationID_ || !completedSingleOperation_ || loggedSingleDismissFeedback_) return;
  loggedSingleDismissFeedback_ = true;
  recordSingleNotification("implicit-dismiss-ignored", *completedSingleOperation_);
}

void CanonicalWorkspace::acknowledgeSingleSuccess(const std::string& operationID) {
  // An unset id compares unequal to any string, so this also returns when nothing is pending. A
  // repeated acknowledgement therefore does nothing, since the id is cleared below.
  if (singleSuccessOperationID_ != operationID || !completedSingleOperation_ ||
      completedSingleOperation_->workspaceID != operationID) {
    return;
  }
  recordSingleNotification("human-acknowledged", *completedSingleOperation_);
  publish(singleSuccessOperationID_, std::optional<std::string>());
  nextJobExecutionDefaultPending_ = true;
}

std::optional<std::string> CanonicalWorkspace::existingReportURL() const { return reports_.existingURL(); }

std::vector<CanonicalWorkspace::ReportLink> CanonicalWorkspace::completionReportLinks() const { return reports_.links(); }

std::optional<std::string> CanonicalWorkspace::completionPopupText(const std::string& locale) const {
  return reports_.popupText(locale);
}

// While the job is busy two ordered targets are enough, even before the first row arrives.
// Afterwards there must also be a projection or a completed batch, and at least one row, so two
// drives merely selected do not count as a batch.
bool CanonicalWorkspace::isMultipleTargetBatch() const {
  if (operation_ != JobOperation::morv || orderedTargets_.size() < 2) return false;
  return busy_ || ((operationProjection_ || completedBatchOperation_) && !run_.targetRows().empty());
}

bool CanonicalWorkspace::isParallelBatch() const {
  if (operation_ != JobOperation::morv || orderedTargets_.size() < 2) return false;
  // The run's own execution mode decides, not the one currently selected; the remaining tests are
  // those of isMultipleTargetBatch.
  if (run_.execution() != JobExecution::parallel) return false;
  return busy_ || ((operationProjection_ || completedBatchOperation_) && !run_.targetRows().empty());
}

std::optional<CanonicalBatchSummary> CanonicalWorkspace::closedBatchResult() const {
  // A result alone is not enough: until its resources are recovered the batch is not presented as
  // closed.
  if (busy_ || recoveryBlocked_ || !run_.lastResult() || !run_.lastResult()->resourceRecoveryComplete) {
    return std::nullopt;
  }
  return CanonicalBatchSummary::closed(run_.targetRows(), resultTargetIDs());
}

bool CanonicalWorkspace::parallelSourceEligible() const { return sources_.parallelEligible(); }

// Batch views ----------------------------------------------------------------

std::vector<std::string> CanonicalWorkspace::resultTargetIDs() const {
  // The finished batch's own targets come first, then the projected operation's, then the current
  // order. This keeps the rows matched to the drives the job ran on, even if the selection has
  // changed since.
  if (completedBatchOperation_) return completedBatchOperation_->targets;
  if (operationProjection_) return operationProjection_->targets;
  return orderedTargets_;
}

bool CanonicalWorkspace::allTargetRowsClosed() const {
  return CanonicalBatchSummary::closed(run_.targetRows(), resultTargetIDs()).has_value();
}

int CanonicalWorkspace::successfulTargetCount() const {
  int count = 0;
  for (const auto& serial : resultTargetIDs()) {
    const auto row = run_.targetRows().find(serial);
    // A target that has no row yet counts as not successful, so the figure can be read at any
    // point of the run.
    if (row != run_.targetRows().end() && row->second.completedSuccessfully()) ++count;
  }
  return count;
}

std::vector<CanonicalMultipleResultNotice> CanonicalWorkspace::multipleResultNotices() const {
  // The summary replaces the per-drive notices, so the two kinds are not shown together.
  if (batchSummary_) return {CanonicalMultipleResultNotice{std::nullopt, batchSummary_}};
  // Individual notices belong to a serial run still under way. Once the rows of all targets are
  // closed they are held back, even if the summary has not been set.
  if (run_.execution() != JobExecution::serial || allTargetRowsClosed()) return {};
  std::vector<CanonicalMultipleResultNotice> notices;
  for (const auto& notice : targetNotices_) notices.push_back({notice, std::nullopt});
  return notices;
}

// Reports --------------------------------------------------------------------

void CanonicalWorkspace::clearReports() {
  reports_.clear();
  emit changed();
}

std::string CanonicalWorkspace::safeReportDirectory() const {
  // An absent callback is passed on as an empty saved folder, which leaves the choice to
  // RoroMorvRecordPaths.
  const std::string saved = options_.savedReportDirectory ? options_.savedReportDirectory() : std::string();
  const std::string candidate = resolvedPath(RoroMorvRecordPaths::reportDirectory(saved));
  for (const RunnerMessages::SourceItem& item : sources_.items()) {
    const std::string* source = item.folderPath();
    if (source == nullptr) continue;
    // A report must not be written into a source folder. Both sides are resolved, so a report
    // folder reached through a link into the source is refused too.
    if (inside(candidate, resolvedPath(*source))) refuseWrite();
  }
  // The report folder may not exist yet, so the disk is looked up for its nearest existing
  // ancestor: if only "/a/b" exists, "/a/b/c/d" is probed as "/a/b". symlink_status does not
  // follow links, so a dangling link counts as existing and ends the climb.
  fs::path probe(candidate);
  std::error_code ignored;
  while (!fs::exists(fs::symlink_status(probe, ignored)) && probe != probe.root_path()) probe = probe.parent_path();
  const auto ids = options_.physicalRegistryIDs ? options_.physicalRegistryIDs(probe.string())
                                                : std::optional<std::set<std::uint64_t>>();
  // Not knowing which disk holds the folder is treated as a refusal: no callback, no answer and an
  // empty set all end here.
  if (!ids || ids->empty()) refuseWrite();
  std::set<std::string> selected = sources_.serials();
  // Source and target drives are checked together, as a report may be written to neither.
  selected.insert(orderedTargets_.begin(), orderedTargets_.end());
  const auto refuseOnSelected = [&](const std::string& serial, const std::optional<std::uint64_t>& registry) {
    // The serial says whether the drive takes part in the job, the registry ID whether the folder
    // lies on it; both must hold. A drive without a registry ID cannot be matched and is passed
    // over.
    if (selected.contains(serial) && registry && ids->contains(*registry)) refuseWrite();
  };
  for (const RunnerMessages::MediaEntry& medium : media_) {
    refuseOnSelected(medium.identity.serialSHA256, medium.identity.mediaRegistryID);
  }
  // A started drive no longer listed is still the job's.
  if (startedTargets_) {
    for (const RunnerMessages::SnapshotTarget& target : startedTargets_->targets) {
      refuseOnSelected(target.serialSHA256, target.mediaRegistryID);
    }
  }
  return candidate;
}

std::set<std::uint64_t> CanonicalWorkspace::wholeMediaHolding(const std::string& path) const {
  if (!options_.physicalRegistryIDs) return {};
  // An empty set can mean that the lookup gave no answer, so a caller must not take it as proof
  // that the path lies on no disk. safeReportDirectory asks the callback itself for that reason
  // and refuses in that case.
  return options_.physicalRegistryIDs(path).value_or(std::set<std::uint64_t>{});
}

void CanonicalWorkspace::presentReport(std::string_view data, bool archived) {
  // The folder check is passed as a callable, so it runs when the presenter calls for a folder and
  // looks at the drives and sources of that moment.
  reports_.present(data, archived, [this] { return safeReportDirectory(); }, text("reportFailed"));
  emit changed();
}

namespace {

// The bytes of the saved report at `path`; nothing for anything but a
// regular ".morvereport" file of at most the presented size that reads
// whole.
std::optional<std::string> savedReportBytes(const std::string& path) {
  // The comparison is exact, so ".MORVEREPORT" is turned away before the file is opened.
  if (fs::path(path).extension() != ".morvereport") return std::nullopt;
  // Non-blocking, so a FIFO chosen in the panel cannot hold the main thread.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  try {
    // The size limit is given to the reader itself, and a DurableFileError becomes "no bytes",
    // which openSavedReport reports as unavailable.
    return toText(readWholeFile(fd.get(), kMaxPresentedResultBytes));
  } catch (const DurableFileError&) {
    return std::nullopt;
  }
}

}  // namespace

void CanonicalWorkspace::openSavedReport(const std::string& path) {
  // While the workspace is locked the request is dropped without a diagnostic.
  if (locked()) return;
  const std::optional<std::string> bytes = savedReportBytes(path);
  if (!bytes) return publish(diagnostic_, std::optional<std::string>(text("reportUnavailable")));
  try {
    // Bytes that were read can still be rejected by the presenter; that ends in the same message
    // as a file that could not be read.
    presentReport(*bytes, true);
  } catch (const std::exception&) {
    publish(diagnostic_, std::optional<std::string>(text("reportUnavailable")));
  }
}

void CanonicalWorkspace::applyReport(const RunnerMessages::JobResult& result) {
  // A report whose writer did not record the product (an append's, which
  // no report writer keeps) names this application's version and build.
  RunnerMessages::JobResult named = result;
  // Every level is tested before it is entered, because the report is free-form JSON; one without
  // a "reports" array goes on unchanged.
  if (named.morvReport && named.morvReport->is_object() && named.morvReport->contains("reports") &&
      (*named.morvReport)["reports"].is_array()) {
    for (Json& job : (*named.morvReport)["reports"]) {
      if (!job.is_object()) continue;
      // Version and build are filled in separately and only where absent. A job that recorded its
      // version but not its build keeps the version and gains just the build.
      if (!job.contains("version") && options_.bundleVersion.version) job["version"] = *options_.bundleVersion.version;
      if (!job.contains("build") && options_.bundleVersion.build) job["build"] = *options_.bundleVersion.build;
    }
  }
  reports_.applyResult(named, [this] { return safeReportDirectory(); }, text("reportFailed"));
  emit changed();
}

// Failure reports ------------------------------------------------------------

namespace {

using RunnerMessages::JobResult;
using RunnerMessages::TargetRow;

// The first row of a finished job's "targets" that `holds`, else none.
template <typename Holds>
const TargetRow* firstRow(const std::optional<JobResult>& result, Holds holds) {
  // The pointer returned refers into `result`, so it must not outlive it. A result without a
  // target list gives null, as does a list with no match.
  if (!result || !result->targets) return nullptr;
  const auto found = std::find_if(result->targets->begin(), result->targets->end(), holds);
  return found != result->targets->end() ? &*found : nullptr;
}

const TargetRow* resultRow(const std::optional<JobResult>& result, const std::string& serial) {
  return firstRow(result, [&](const TargetRow& row) { return row.serialSHA256 == serial; });
}

const TargetRow* firstFailedRow(const std::optional<JobResult>& result) {
  return firstRow(result, [](const TargetRow& row) { return row.state == "FAILED"; });
}

// A member of a row's binding; none when it has no such member.
std::optional<std::string> bound(const TargetRow& row, const std::string& key) {
  // Missing and empty differ here: a member present with an empty value is returned as an empty
  // string.
  const auto found = row.binding.find(key);
  return found != row.binding.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

}  // namespace

void CanonicalWorkspace::targetRemovedDuringRun(const std::string& serial) {
  // insert reports whether the serial was new, so a repeated removal notice for the same drive
  // causes no second signal.
  if (removedTargets_.insert(serial).second) emit changed();
}

std::optional<TargetFailureCause> CanonicalWorkspace::failureCauseOf(const std::string& serial) const {
  // The finished result's row outranks the live row; the live one is consulted for a failure only
  // while the result has none for this drive.
  const TargetRow* row = resultRow(run_.lastResult(), serial);
  const bool removed = removedTargets_.contains(serial);
  // While the batch runs on, a drive that failed already says why by its
  // own row.
  const auto live = run_.targetRows().find(serial);
  const bool failedLive = row == nullptr && live != run_.targetRows().end() && live->second.state == "FAILED";
  if (row == nullptr && !removed && !failedLive) return std::nullopt;
  // A finished row in another state than FAILED yields no cause, unless the drive was removed
  // during the run.
  if (row != nullptr && row->state != "FAILED" && !removed) return std::nullopt;
  std::vector<std::string> words;
  if (row != nullptr) words.push_back(row->diagnostic);
  if (failedLive) words.push_back(live->second.diagnostic);
  // The coordinator's end of each target, as the runner passed it on.
  if (run_.lastResult() && run_.lastResult()->errorDiagnostics) {
    const Json& diagnostics = *run_.lastResult()->errorDiagnostics;
    // Parsing runs with exceptions turned off. A missing message becomes "", which parses to a
    // discarded value rather than an object, so plain text and absent messages are both passed
    // over.
    const Json finished = Json::parse(RunnerJson::text(diagnostics, "message").value_or(""), nullptr, false);
    if (const Json* ended = finished.is_object() ? RunnerJson::listOfObjects(finished, "targets") : nullptr) {
      for (const Json& target : *ended) words.push_back(RunnerJson::text(target, "reason").value_or(""));
    }
  }
  std::optional<TargetFailureCause> cause = targetFailureCause(words, removed);
  // The general removal key is exchanged for one that tells how far the copy had come; other
  // causes keep their key.
  if (cause && cause->key == kTargetRemovedKey) cause->key = removedTargetKey(serial);
  return cause;
}

// A drive's removal is told by what was proven of it before: read back
// whole, copied whole but not read back, or neither.
std::string CanonicalWorkspace::removedTargetKey(const std::string& serial) const {
  std::string operation;
  std::string phase;
  // The finished row is read first and the live row below fills whichever of operation and phase
  // is still empty, so a drive pulled before the result arrived can still be placed.
  if (const TargetRow* row = resultRow(run_.lastResult(), serial)) {
    operation = bound(*row, "operationId").value_or("");
    phase = row->phase;
  }
  if (const auto live = run_.targetRows().find(serial); live != run_.targetRows().end()) {
    if (const auto found = live->second.binding.find("operationId"); operation.empty() && found != live->second.binding.end()) {
      operation = found->second;
    }
    if (phase.empty()) phase = live->second.phase;
  }
  const std::optional<RoroMorvPresentedResult>& presented = reports_.presented();
  const RoroMorvPresentedResult::Job* job = nullptr;
  if (presented) {
    for (const RoroMorvPresentedResult::Job& each : presented->reports()) {
      // An empty operation must not match, or a report without an operation ID would be taken for
      // this drive's.
      if (!operation.empty() && each.operationId == operation) job = &each;
    }
    // With no operation known, a lone report can only be this job's. With two or more there is no
    // telling which one belongs to the drive, and with a known operation a mismatch is not
    // overruled.
    if (job == nullptr && operation.empty() && presented->reports().size() == 1) job = &presented->reports().front();
  }
  // The stronger proof is tested first. Copy PASS with verify PASS gives the verified key, while
  // copy PASS with any other verify result falls through to the unverified one.
  if (job != nullptr && job->verifyResult == "PASS") return std::string(kTargetRemovedVerifiedKey);
  // Having reached the verifying phase stands in for a copy result when no report was found.
  if ((job != nullptr && job->copyResult == "PASS") || runner_phase::is(phase, runner_phase::Id::verifying)) {
    return std::string(kTargetRemovedUnverifiedKey);
  }
  return std::string(kTargetRemovedKey);
}

// The failed drive as its report names it: as the job's start observed it,
// which holds after the drive was pulled; else its size as listed, the
// listing naming no label or device of its own.
Json CanonicalWorkspace::failedTarget(const std::string& serial, const std::string& generation) const {
  // These words stay in the report wherever neither source below supplies a value, so a gap is
  // visible as such.
  std::string model = "UNKNOWN";
  Json capacity = "UNVERIFIED";
  std::string disk = "UNVERIFIED";
  // If the drive is among the started targets the listing is not consulted, even for a size that
  // the start did not record.
  if (const RunnerMessages::SnapshotTarget* started = startedTargets_ ? startedTargets_->targetOf(serial) : nullptr) {
    if (!started->label.empty()) model = started->label;
    if (started->exactBytes) capacity = *started->exactBytes;
    if (!started->wholeDisk.empty()) disk = started->wholeDisk;
  } else if (const RunnerMessages::MediaEntry* listed = listedDisk(media_, serial)) {
    if (listed->identity.exactBytes) capacity = *listed->identity.exactBytes;
  }
  return Json{{"model", model}, {"identity", serial}, {"generation", generation}, {"capacity", capacity}, {"disk", disk}};
}

// The failed drive's known cause as the report's explanation, in both of
// its languages, with the words it was read from; false when none is known.
bool CanonicalWorkspace::tellCause(Json& diagnostics, const std::string& serial) const {
  const std::optional<TargetFailureCause> cause = failureCauseOf(serial);
  // `diagnostics` is left untouched in this case, so the caller can choose its own wording.
  if (!cause) return false;
  diagnostics["message"] = AlphaStrings("ja", options_.stringsBundle).t(cause->key);
  diagnostics["messageEnglish"] = AlphaStrings("en", options_.stringsBundle).t(cause->key);
  // The detail is replaced only when there are words for it; otherwise an earlier technicalDetail
  // remains.
  if (!cause->words.empty()) diagnostics["technicalDetail"] = cause->words;
  return true;
}

std::optional<RoroErrorDiagnosticReport> CanonicalWorkspace::failureReport() const {
  // A job whose recovery is still pending has not failed yet.
  if (run_.lastResult() && (run_.lastResult()->recoveryPending || run_.lastResult()->result == "RECOVERY_PENDING")) {
    return std::nullopt;
  }
  std::string id;
  std::string failureDiagnostic;
  // Only the front notice is considered: a failed one behind a successful one does not count until
  // the front is acknowledged.
  const CanonicalTargetNotice* firstFailed =
      !targetNotices_.empty() && targetNotices_.front().outcome == "FAILED" ? &targetNotices_.front() : nullptr;
  // The job's own failure outranks a drive's notice when both are present, and the id chosen here
  // is the one acknowledgeFailure must later receive.
  if (terminalNotice_ && terminalNotice_->kind == RoroTerminalNotice::Kind::failed) {
    id = terminalNotice_->id;
    failureDiagnostic = terminalNotice_->diagnostic;
  } else if (firstFailed != nullptr) {
    id = firstFailed->id;
    failureDiagnostic = firstFailed->diagnostic;
  } else {
    return std::nullopt;
  }
  // Acknowledged ids are remembered, so the same failure does not come back while its notice or
  // result is still held.
  if (dismissedErrorReports_.contains(id)) return std::nullopt;
  // A copy is edited, so that errorDiagnostics_ keeps what the runner sent and this const method
  // can run repeatedly.
  Json diagnostics = errorDiagnostics_;
  // A job's failure names the target that failed, its operation and its
  // cause, as its row and the drives it started on tell them.
  const TargetRow* failedRow = firstFailed == nullptr ? firstFailedRow(run_.lastResult()) : nullptr;
  if (failedRow != nullptr) {
    const std::string& serial = failedRow->serialSHA256;
    diagnostics["targets"] =
        Json::array({failedTarget(serial, bound(*failedRow, "targetGeneration").value_or("UNVERIFIED"))});
    if (const auto operation = bound(*failedRow, "operationId")) diagnostics["operationId"] = *operation;
    diagnostics["phase"] = failedRow->phase;
    // A non-null failedRow came out of lastResult, so the dereference needs no test of its own.
    if (run_.lastResult()->resourceRecoveryComplete) diagnostics["serviceState"] = "READY";
    if (!tellCause(diagnostics, serial)) {
      // The coordinator's account is for the technical detail, not the
      // explanation: the failure's code gives that.
      diagnostics.erase("message");
      if (!failedRow->diagnostic.empty()) diagnostics["technicalDetail"] = failedRow->diagnostic;
    }
  } else if (firstFailed == nullptr && orderedTargets_.size() == 1) {
    // A one-drive run failed on its one drive, even where its result lists
    // no failed row (a drive lost in its read-back or its return): the
    // report names that drive as the job started on it.
    const std::string& serial = orderedTargets_.front();
    std::string generation = "UNVERIFIED";
    // The generation is taken from the drive's own result row if there is one, else from the
    // runner's target list, but only if that list holds a single object that must then be this
    // drive.
    if (const TargetRow* row = resultRow(run_.lastResult(), serial)) {
      generation = bound(*row, "targetGeneration").value_or(generation);
    } else if (const Json* listed = RunnerJson::listOfObjects(diagnostics, "targets"); listed != nullptr && listed->size() == 1) {
      generation = RunnerJson::text(listed->front(), "generation").value_or(generation);
    }
    // Only a drive the listings knew replaces what the runner said of it.
    if (Json target = failedTarget(serial, generation); target["model"] != "UNKNOWN") {
      diagnostics["targets"] = Json::array({std::move(target)});
      tellCause(diagnostics, serial);
    }
  }
  // The id test matters when a failed terminal notice was chosen while a failed drive notice is
  // also waiting: the report then keeps the job's diagnostics.
  if (firstFailed != nullptr && firstFailed->id == id) {
    const auto row = run_.targetRows().find(firstFailed->serialSHA256);
    const CanonicalTargetProgress* progress = row != run_.targetRows().end() ? &row->second : nullptr;
    const auto bindingValue = [&](const char* key) -> std::optional<std::string> {
      // No live row and no such member both give nothing, which the report shows as "UNVERIFIED"
      // for the generation and as no operationId at all.
      if (progress == nullptr || !progress->binding.contains(key)) return std::nullopt;
      return progress->binding.at(key);
    };
    // The diagnostics are replaced as a whole here, so nothing said about the job or another drive
    // remains in this drive's report.
    diagnostics = Json{{"technicalDetail", firstFailed->diagnostic},
                       {"phase", progress != nullptr ? progress->phase : std::string("UNKNOWN")},
                       {"targets", Json::array({failedTarget(firstFailed->serialSHA256,
                                                             bindingValue("targetGeneration").value_or("UNVERIFIED"))})}};
    if (const auto operation = bindingValue("operationId")) diagnostics["operationId"] = *operation;
    tellCause(diagnostics, firstFailed->serialSHA256);
  }
  std::vector<std::string> sourceNames;
  for (const RunnerMessages::SourceRow& row : rows_) sourceNames.push_back(row.name);
  std::vector<std::string> targetModels;
  if (startedTargets_) {
    for (const RunnerMessages::SnapshotTarget& target : startedTargets_->targets) {
      // Labels come from the job's start, restricted to drives still in the order; an unlabelled
      // drive is left out, so there may be fewer names than targets.
      if (!target.label.empty() &&
          std::find(orderedTargets_.begin(), orderedTargets_.end(), target.serialSHA256) != orderedTargets_.end()) {
        targetModels.push_back(target.label);
      }
    }
  }
  return RoroErrorDiagnosticReport(diagnostics, id, std::string(operationText(operation_)),
                                   std::string(executionText(selectedExecution())),
                                   std::string(runner_phase::text(run_.phase())), failureDiagnostic,
                                   sourceNames, targetModels, options_.bundleVersion, options_.stringsBundle);
}

std::optional<RoroErrorDiagnosticReport> CanonicalWorkspace::operationFailureReport() const {
  auto report = failureReport();
  // A report whose id belongs to a drive notice is that drive's, not the operation's, and is
  // withheld here.
  if (report && std::any_of(targetNotices_.begin(), targetNotices_.end(),
                            [&](const CanonicalTargetNotice& notice) { return notice.id == report->id(); })) {
    return std::nullopt;
  }
  return report;
}

bool CanonicalWorkspace::failureRecoveryComplete() const {
  // With a failed drive notice in front, that drive's own row answers, so its recovery can be
  // complete while the rest of the batch still runs. Without a row the answer is no.
  if (!targetNotices_.empty() && targetNotices_.front().outcome == "FAILED") {
    const auto row = run_.targetRows().find(targetNotices_.front().serialSHA256);
    return row != run_.targetRows().end() && row->second.resourceRecoveryComplete;
  }
  return run_.lastResult() && run_.lastResult()->resourceRecoveryComplete;
}

bool CanonicalWorkspace::failureRecoveryPending() const {
  if (!run_.lastResult() || !run_.lastResult()->recoveryPending) return false;
  // A pending recovery belongs to the job as a whole and is not attributed to a failed drive's
  // notice.
  return targetNotices_.empty() || targetNotices_.front().outcome != "FAILED";
}

void CanonicalWorkspace::acknowledgeFailure(const std::string& id) {
  // While a report is being saved its failure cannot be closed; finishErrorReportSave ends that
  // state.
  if (errorReportSaving_) return;
  dismissedErrorReports_.insert(id);
  publish(errorReportSaveMessage_, std::optional<std::string>());
  // The terminal notice and the front drive notice are tested independently, so both are closed if
  // they share the id.
  if (terminalNotice_ && terminalNotice_->id == id) acknowledgeTerminalNotice(id);
  if (!targetNotices_.empty() && targetNotices_.front().id == id) acknowledgeTargetNotice(id);
}

void CanonicalWorkspace::acknowledgeTerminalNotice(const std::string& id) {
  if (!terminalNotice_ || terminalNotice_->id != id) return;
  publish(terminalNotice_, std::optional<RoroTerminalNotice>());
  // The next job returns to the default execution only after this one is idle, unblocked and fully
  // recovered; otherwise the flag is left as it was.
  if (!busy_ && !recoveryBlocked_ && run_.lastResult() && run_.lastResult()->resourceRecoveryComplete) {
    nextJobExecutionDefaultPending_ = true;
  }
  if (run_.acknowledgeCancel()) emit changed();
}

void CanonicalWorkspace::acknowledgeTargetNotice(const std::string& id) {
  // The edit is made on a copy and handed to publish, so the member changes in one place. An
  // unknown id removes nothing and publishes nothing.
  auto notices = targetNotices_;
  if (std::erase_if(notices, [&id](const CanonicalTargetNotice& notice) { return notice.id == id; }) > 0) {
    publish(targetNotices_, notices);
  }
}

void CanonicalWorkspace::acknowledgeMultipleResult(const std::string& id) {
  if (std::any_of(targetNotices_.begin(), targetNotices_.end(),
                  [&id](const CanonicalTargetNotice& notice) { return notice.id == id; })) {
    // Going through acknowledgeFailure also records the id as dismissed and respects a save in
    // progress.
    acknowledgeFailure(id);
  }
  // Checked on its own, since the id may be the summary's and not a notice's.
  if (batchSummary_ && batchSummary_->id == id) {
    publish(batchSummary_, std::optional<CanonicalBatchSummary>());
    if (!busy_ && !recoveryBlocked_) nextJobExecutionDefaultPending_ = true;
  }
}

void CanonicalWorkspace::beginErrorReportSave() {
  // Must be paired with finishErrorReportSave, because acknowledgeFailure does nothing while this
  // is set. The old message is cleared so that it is not read as the outcome of the new save.
  publish(errorReportSaving_, true);
  publish(errorReportSaveMessage_, std::optional<std::string>());
}

void CanonicalWorkspace::finishErrorReportSave(const RoroErrorDiagnosticReport& report,
                                               const std::optional<std::string>& destination,
                                               const std::string& locale) {
  // No destination means that nothing is to be saved: the saving state ends without a message.
  if (!destination) {
    publish(errorReportSaving_, false);
    return;
  }
  const AlphaStrings strings(locale);
  try {
    const std::string path = resolvedPath(*destination);
    for (const RunnerMessages::SourceItem& item : sources_.items()) {
      // The destination is a file, so the test is for a path below a source. The slash keeps
      // "/data/reel2/x" from matching the source "/data/reel".
      if (const auto& source = item.sourcePath; source && path.starts_with(resolvedPath(*source) + "/")) {
        refuseWrite();
      }
    }
    // The recovery state is read at the time of saving, so the file can tell of a recovery that
    // finished after the report was built.
    report.save(path, failureRecoveryComplete(), failureRecoveryPending(), locale);
    publish(errorReportSaveMessage_, std::optional<std::string>(strings.t("errorReportSaved")));
  } catch (const std::exception& failure) {
    // Error texts can carry paths, so the reason goes through redact before it is shown.
    const std::string reason = RoroErrorDiagnosticReport::redact(failure.what());
    publish(errorReportSaveMessage_, std::optional<std::string>(strings.format("errorReportSaveFailed", {reason})));
  }
  // Reached after success and failure alike, since the catch above does not rethrow; this is what
  // lets the failure be acknowledged again.
  publish(errorReportSaving_, false);
}

}  // namespace morve::app
