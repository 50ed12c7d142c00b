/*
 * Closes the books on appends whose daemon was lost before their report was sealed. It scans the
 * state folder for operation files, takes the last report and admitted phases from each, and
 * derives the worst outcome that these still allow. It then writes the receipt followed by the
 * report, neither ever replacing an existing file. The report's presence marks an operation as
 * finished, so a scan cut short at any point can be run again and picks up where the files on disk
 * leave off.
 */
#include "core/append/append_interrupted.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/append/append_durable.h"
#include "platform/canonical_json.h"
#include "platform/durable_file.h"
#include "platform/uuid.h"

namespace morve {

namespace {

constexpr std::string_view kOperationPrefix = "operation-";
constexpr std::string_view kOperationSuffix = ".json";

// A phase that may have run: enrolled in the report, or admitted before its
// machine started (the operation file names it before the machine gets the
// drive, so a daemon lost meanwhile still knows it).
bool mayHaveRun(const AppendDispatchReport& report, const std::vector<std::string>& admitted, std::string_view phase) {
  return std::any_of(report.consumers.begin(), report.consumers.end(),
                     [&](const AppendConsumerRecord& record) { return record.phase == phase; }) ||
         std::find(admitted.begin(), admitted.end(), phase) != admitted.end();
}

// The tests run from the strongest evidence to the weakest. A durable commit stays committed even
// though the return or cleanup failed; a COMMIT merely admitted, with no consumer enrolled,
// already gives UNCERTAIN_COMMIT, since it may have reached the drive. Only when neither holds is
// the loss called FAILED_PRE_COMMIT.
std::string failureResultAfterLoss(const AppendDispatchReport& report, const std::vector<std::string>& admitted) {
  if (report.durability || report.commitState == AppendCommitState::commitDurable) {
    return report.finalResult == "COMMITTED_RETURN_FAILED" ? report.finalResult : "COMMITTED_CLEANUP_FAILED";
  }
  if (report.commitState == AppendCommitState::uncertainCommit || mayHaveRun(report, admitted, "COMMIT")) {
    return "UNCERTAIN_COMMIT";
  }
  return "FAILED_PRE_COMMIT";
}

// A missing, unreadable, oversized or malformed file all come back as nothing, so one bad document
// cannot stop the scan of the others.
std::optional<Json> documentAt(int folder, const std::string& name) {
  try {
    const Bytes bytes = readSmallFileAt(folder, name, kAppendPersistMaxBytes);
    return parseJsonStrict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// lstat does not follow links, so even a dangling link counts as present and keeps its name from
// being written.
bool present(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

struct LastRecord {
  AppendDispatchReport report;
  std::vector<std::string> admitted;
};

// The operation's last report and the phases admitted by then, when its
// file is one the daemon wrote for that very operation. A file written
// before phases were recorded names none.
std::optional<LastRecord> lastRecord(int folder, const std::string& name, const std::string& operationId) {
  const std::optional<Json> document = documentAt(folder, name);
  if (!document || !document->is_object() || !document->contains("report")) return std::nullopt;
  try {
    LastRecord last{.report = reportFromJson(document->at("report")), .admitted = {}};
    // The report must name the same operation as its file name; otherwise a copied or renamed file
    // would be sealed under another operation's id.
    if (last.report.binding.operationId != operationId) return std::nullopt;
    const auto admitted = document->find(kAppendAdmittedPhasesKey);
    if (admitted != document->end()) {
      // A malformed phase list discards the whole record instead of counting as empty, because an
      // empty list could turn an uncertain commit into FAILED_PRE_COMMIT.
      if (!admitted->is_array()) return std::nullopt;
      for (const Json& phase : *admitted) {
        if (!phase.is_string()) return std::nullopt;
        last.admitted.push_back(phase.get<std::string>());
      }
    }
    return last;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

AppendDispatchReport appendInterruptedReport(const AppendDispatchReport& last, const std::string& receiptId,
                                             const std::string& timestamp, const std::vector<std::string>& admitted) {
  AppendDispatchReport report = last;
  report.finalResult = failureResultAfterLoss(last, admitted);
  // An admitted COMMIT may not show in the last commit state yet. It is raised here, before the
  // receipt copies it, so that result and state agree in both documents.
  if (report.finalResult == "UNCERTAIN_COMMIT") report.commitState = AppendCommitState::uncertainCommit;
  report.diagnostics.emplace_back(kAppendBrokerLost);
  // A return that had already failed keeps its own diagnostics; the loss is named as the cause
  // only when it is what made the return fail.
  if (report.hostReturn != "FAILED") report.diagnostics.emplace_back("HOST_RETURN_BROKER_LOST");
  report.hostReturn = "FAILED";
  // A writer that ran, or was admitted to run, and whose stage nobody
  // proved removed may have left it on the drive.
  const auto cleanup = report.staging.find("cleanup");
  if (mayHaveRun(report, admitted, "WRITER") && (cleanup == report.staging.end() || cleanup->second != "PASS_OPERATION_STAGE_REMOVED")) {
    report.staging["cleanup"] = "FAILED_RETAIN_FOR_RECOVERY";
  }
  const bool physical = report.scope == "PHYSICAL";
  // The daemon's death closed its own descriptor of the drive; nothing it
  // saw proves the carriers' copies closed or the lock and claim released.
  report.receipt = AppendDispatchReceipt{.schema = std::string(AppendDispatchReceipt::kSchema),
                                         .receiptId = receiptId,
                                         .binding = report.binding,
                                         .scope = report.scope,
                                         .terminalReason = report.finalResult,
                                         .commitState = report.commitState,
                                         .timestamp = timestamp,
                                         .writerClosed = false,
                                         .verifierClosed = false,
                                         .allBorrowersClosed = false,
                                         .masterClosed = true,
                                         .exlockReleased = physical ? std::optional(false) : std::nullopt,
                                         .daClaimReleased = physical ? std::optional(false) : std::nullopt,
                                         .serviceOwnershipReleased = true,
                                         .hostReturnAttempted = false,
                                         .hostReturnResult = report.hostReturn,
                                         .durable = true,
                                         .publicationProof = report.publicationProof,
                                         .hostReturnProof = std::nullopt};
  // The receipt above carries no return proof, so one left from the last report must go as well,
  // or the two would contradict each other.
  report.hostReturnProof.reset();
  report.operationCompletedAt = timestamp;
  return report;
}

// A state folder that cannot be opened or listed yields an empty list, but a failed write throws
// and ends the scan. Operations sealed before the throw stay sealed on disk, although the caller
// does not get their list.
std::vector<AppendInterruptedSeal> sealInterruptedAppends(const std::filesystem::path& stateFolder) {
  std::vector<AppendInterruptedSeal> sealed;
  UniqueFd folder;
  try {
    folder = openDirectory(stateFolder);
  } catch (const std::exception&) {
    return sealed;
  }
  std::vector<std::string> names;
  try {
    names = listFolder(folder.get());
  } catch (const std::exception&) {
    return sealed;
  }
  std::sort(names.begin(), names.end());
  const std::filesystem::path receipts = stateFolder / "receipts";
  for (const std::string& name : names) {
    if (!name.starts_with(kOperationPrefix) || !name.ends_with(kOperationSuffix)) continue;
    // The prefix takes 10 characters and the suffix 5, and they cannot overlap, so the length
    // never underflows: "operation-.json" leaves an empty id for the check below to judge.
    const std::string operationId =
        name.substr(kOperationPrefix.size(), name.size() - kOperationPrefix.size() - kOperationSuffix.size());
    if (!isAppendLowercaseUuidText(operationId)) continue;
    const std::filesystem::path receiptPath = receipts / (operationId + "-receipt.json");
    const std::filesystem::path reportPath = receipts / (operationId + "-report.json");
    // The report is the last file written, so its presence means the receipt step is over too. A
    // receipt alone does not end the work.
    if (present(reportPath)) continue;
    std::optional<LastRecord> last = lastRecord(folder.get(), name, operationId);
    if (!last || last->report.receipt) continue;
    if (::mkdir(receipts.c_str(), 0700) != 0 && errno != EEXIST) {
      AppendDispatchError error(AppendDispatchErrorCode::receipt);
      error.setDetail("mkdir " + receipts.string() + ": errno " + std::to_string(errno));
      throw error;
    }
    AppendDispatchReport report;
    if (present(receiptPath)) {
      // Sealed, but lost before its report was written: the report gets
      // the receipt that is on record.
      const UniqueFd receiptsFd = openDirectory(receipts);
      const std::optional<Json> receipt = documentAt(receiptsFd.get(), operationId + "-receipt.json");
      // An unreadable receipt is neither replaced nor contradicted by a new one; the operation
      // stays without a report and is looked at again on the next scan.
      if (!receipt) continue;
      report = last->report;
      try {
        report.receipt = receiptFromJson(*receipt);
      } catch (const std::exception&) {
        continue;
      }
      // The receipt on record outranks the older report, so its outcome, commit state, return
      // result and time are copied over to make the pair agree.
      report.finalResult = report.receipt->terminalReason;
      report.commitState = report.receipt->commitState;
      report.hostReturn = report.receipt->hostReturnResult;
      report.operationCompletedAt = report.receipt->timestamp;
    } else {
      report = appendInterruptedReport(last->report, Uuid::random().lowercase(), appendTime(), last->admitted);
      // The receipt goes first. If the process dies before the report is written, the next scan
      // finds this receipt and reuses it, where the opposite order would leave a report that hides
      // the missing receipt.
      appendPersist(asBytes(appendDocumentText(toJson(*report.receipt))), receiptPath, 0600, IfExists::refuse);
    }
    appendPersist(asBytes(appendDocumentText(toJson(report))), reportPath, 0600, IfExists::refuse);
    // Listed only once both documents are on disk; operations skipped above do not appear in the
    // result.
    sealed.push_back({operationId, report.finalResult});
  }
  return sealed;
}

}  // namespace morve
