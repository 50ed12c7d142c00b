// The appends a lost daemon left unsealed. Each operation the daemon
// recorded ("operation-<id>.json" in its state folder) but never sealed is
// sealed at the daemon's next start, from the last report it wrote, with a
// result that says what the drive may hold: so that no later append or MORV
// waits for it, and whoever reads its receipt learns that the daemon was
// lost and whether the staging may still be on the drive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/append/append_records.h"

namespace morve {

// The diagnostic that names the cause.
inline constexpr std::string_view kAppendBrokerLost = "APP_BROKER_LOST_STAGING_REQUIRES_INSPECTION";

struct AppendInterruptedSeal {
  std::string operationId;
  std::string terminalReason;
};

// The operation file's member listing, in order, every phase the daemon
// admitted for the operation ("WRITER", ...). It is written durably before
// the phase's machine is started, so it names a phase that may have written
// even when the daemon is lost before the phase enrolled in the report.
inline constexpr std::string_view kAppendAdmittedPhasesKey = "admittedPhases";

// The report sealed for an operation whose daemon was lost while its last
// `report` stood, with the phases `admitted` by then: the failure result its
// commit state calls for (a commit phase enrolled or admitted without a
// proven durable commit is uncertain), the stage kept for recovery when a
// writer enrolled or was admitted and no removal was proven, the host
// return failed, and only what the daemon's death proves (its own master
// descriptor closed) claimed in the receipt.
AppendDispatchReport appendInterruptedReport(const AppendDispatchReport& report, const std::string& receiptId,
                                             const std::string& timestamp,
                                             const std::vector<std::string>& admitted = {});

// Seals every unsealed operation under `stateFolder`, writing the receipt
// and the report that embeds it into "receipts/" (never replacing a file;
// a receipt written without its report gets its report). An operation
// file that cannot be read is left as it is. Throws AppendDispatchError
// receipt when the state disk refuses a write.
std::vector<AppendInterruptedSeal> sealInterruptedAppends(const std::filesystem::path& stateFolder);

}  // namespace morve
