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

bool enrolled(const AppendDispatchReport& report, std::string_view phase) {
  return std::any_of(report.consumers.begin(), report.consumers.end(),
                     [&](const AppendConsumerRecord& record) { return record.phase == phase; });
}

std::string failureResultAfterLoss(const AppendDispatchReport& report) {
  if (report.durability || report.commitState == "COMMIT_DURABLE") {
    return report.finalResult == "COMMITTED_RETURN_FAILED" ? report.finalResult : "COMMITTED_CLEANUP_FAILED";
  }
  if (report.commitState == "UNCERTAIN_COMMIT" || enrolled(report, "COMMIT")) return "UNCERTAIN_COMMIT";
  return "FAILED_PRE_COMMIT";
}

std::optional<Json> documentAt(int folder, const std::string& name) {
  try {
    const Bytes bytes = readSmallFileAt(folder, name, kAppendPersistMaxBytes);
    return parseJsonStrict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool present(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The operation's last report, when its file is one the daemon wrote for
// that very operation.
std::optional<AppendDispatchReport> lastReport(int folder, const std::string& name, const std::string& operationId) {
  const std::optional<Json> document = documentAt(folder, name);
  if (!document || !document->is_object() || !document->contains("report")) return std::nullopt;
  try {
    AppendDispatchReport report = reportFromJson(document->at("report"));
    if (report.binding.operationId != operationId) return std::nullopt;
    return report;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

AppendDispatchReport appendInterruptedReport(const AppendDispatchReport& last, const std::string& receiptId,
                                             const std::string& timestamp) {
  AppendDispatchReport report = last;
  report.finalResult = failureResultAfterLoss(last);
  if (report.finalResult == "UNCERTAIN_COMMIT") report.commitState = "UNCERTAIN_COMMIT";
  report.diagnostics.emplace_back(kAppendBrokerLost);
  if (report.hostReturn != "FAILED") report.diagnostics.emplace_back("HOST_RETURN_BROKER_LOST");
  report.hostReturn = "FAILED";
  // A writer that ran and whose stage nobody proved removed may have left
  // it on the drive.
  const auto cleanup = report.staging.find("cleanup");
  if (enrolled(report, "WRITER") && (cleanup == report.staging.end() || cleanup->second != "PASS_OPERATION_STAGE_REMOVED")) {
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
  report.hostReturnProof.reset();
  report.operationCompletedAt = timestamp;
  return report;
}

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
    const std::string operationId =
        name.substr(kOperationPrefix.size(), name.size() - kOperationPrefix.size() - kOperationSuffix.size());
    if (!isAppendLowercaseUuidText(operationId)) continue;
    const std::filesystem::path receiptPath = receipts / (operationId + "-receipt.json");
    const std::filesystem::path reportPath = receipts / (operationId + "-report.json");
    if (present(reportPath)) continue;
    std::optional<AppendDispatchReport> last = lastReport(folder.get(), name, operationId);
    if (!last || last->receipt) continue;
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
      if (!receipt) continue;
      report = *last;
      try {
        report.receipt = receiptFromJson(*receipt);
      } catch (const std::exception&) {
        continue;
      }
      report.finalResult = report.receipt->terminalReason;
      report.commitState = report.receipt->commitState;
      report.hostReturn = report.receipt->hostReturnResult;
      report.operationCompletedAt = report.receipt->timestamp;
    } else {
      report = appendInterruptedReport(*last, Uuid::random().lowercase(), appendTime());
      appendPersist(asBytes(appendDocumentText(toJson(*report.receipt))), receiptPath, 0600, IfExists::refuse);
    }
    appendPersist(asBytes(appendDocumentText(toJson(report))), reportPath, 0600, IfExists::refuse);
    sealed.push_back({operationId, report.finalResult});
  }
  return sealed;
}

}  // namespace morve
