// The runtime client's commands on the broker service, each run once per
// process by the command dispatcher: observation of the four slots, a new
// execution cycle, installer maintenance, retirement and recovery, and the
// signed handshake and cancel probe. Each prints its result lines on
// standard output and returns, or throws (nothing printed on standard
// output then); broker errors are V2BrokerError cases.
#pragma once

#include <string>

#include "platform/canonical_json.h"

namespace morve::V2AlphaQualificationClient {

// The four slots' state under one nonce and one epoch:
// "morve_service_observation_v1". Prints nothing.
Json serviceObservation();

// Opens a new execution cycle on all four slots and prints its proof.
void initializeExecutionCycle();

// Asks every slot whether installer maintenance may go ahead (`observing`:
// read-only, any readiness) and prints the proof or observation. Writes
// "INSTALLER_CONTROL_REASON=" lines on standard error when it fails.
void installerMaintenance(const std::string& transaction, const std::string& context, const std::string& challenge,
                          bool observing = false);

// Proves no product process and no slot is busy and latches the broker for
// retirement, or with `recovery` resets the slots into a new epoch.
void prepareServiceRetirement(bool recovery = false);

// Binds a synthetic operation under production trust as a control-plane-only
// session; with `label` the binding carries a volume label, with `hold` the
// connection stays open 8 seconds after the pass line.
void handshake(bool label = false, bool hold = false);

// The cancellation method refuses an operation it does not know.
void signedCancelProbe();

// Whether another process of this product that makes retirement unsafe
// runs: a runtime client, the append read inspector, a carrier or the
// source producer, told by the file each process runs (/proc/<pid>/exe).
// The calling process does not count.
bool productProcessBusy();

// Where the process list is read: "/proc", or a folder of "<pid>/exe" links
// standing for it (tests); empty restores "/proc".
void setProcessListRoot(std::string root);

}  // namespace morve::V2AlphaQualificationClient
