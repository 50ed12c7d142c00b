// The runtime client's checks and actions around the target and the
// carriers of one physical run: the human-ready confirmation of the target
// the configuration names, the user's exact authorization for that disk,
// the session's raw-disk descriptor opened through the authorized-open tool,
// a carrier run's ticket with the guest images it pins, and the wait for a
// started carrier. Stateless; Linux disk names ("sdb", "sdb1") stand where
// the target token names disks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocol/carrier_operation_binding.h"
#include "platform/canonical_json.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "runtime-client/authorization_lease.h"

namespace morve {

// Everything a carrier run is started with and held to.
struct V2UserCarrierLaunchTicket {
  V2CarrierOperationBinding binding;
  std::uint32_t requestingUID = 0;
  std::uint32_t requestingGID = 0;
  std::uint32_t requestingAuditSession = 0;
  std::uint64_t expectedRdev = 0;
  std::uint64_t exactBytes = 0;
  std::uint32_t logicalSector = 0;
  std::string kernel;
  std::string initrd;
  std::string mode;

  bool operator==(const V2UserCarrierLaunchTicket&) const = default;
};

namespace V2SignedPhysicalAlphaController {

// Checks that the configuration names one whole disk of this operation
// ("operation_uuid" the operation in lower case, "target_bsd_locator" equal
// to the identity's "wholeBSD", a 64-character serial digest, at least 2^31
// bytes) and prints "HUMAN_READY target=...". invalidRequest otherwise,
// printing nothing.
void confirmHumanReady(const Json& configuration, const Uuid& operation);

// The user's authorization for exactly the disk and its partitions: read
// only for all, read-write for the whole disk, asked of the broker's
// authorization service (which may prompt). invalidRequest for a
// configuration out of form (nothing asked), V2SignedAuthorizationCancelled
// when the user dismissed the prompt, productionUnavailable otherwise.
AuthorizationLease exactAuthorizationForm(const Json& configuration);

// The exact rights the form must grant, in their order and without
// duplicates (a disk's node is its raw and block device at once).
std::vector<std::string> exactRights(const Json& configuration);

// Opens the whole target ("/dev/<wholeBSD>") read-write for "write" or read
// only for "verify" through the authorized-open tool with the lease's form,
// the descriptor checked to be that disk of that size with 512-byte
// sectors. invalidRequest for a mode or configuration out of form,
// productionUnavailable when the open fails.
UniqueFd sessionPhysicalFD(const Json& configuration, const AuthorizationLease& authorization,
                           std::string_view mode);

// A carrier run's ticket for mode "write" or "verify". Hashes the kernel and
// both initial RAM disks and requires the pinned digests. invalidRequest
// for anything out of form, untrustedPeer without an audit session, the
// file's own error for a runtime file that cannot be read.
V2UserCarrierLaunchTicket carrierTicket(const Json& configuration, const Uuid& operation, const Uuid& session,
                                        std::string_view mode);

// SHA-256 of the regular file at `path` (no link, not on a removable volume)
// as 64 lowercase hexadecimal characters, read in 1 MiB pieces.
std::string fileDigest(const std::string& path);

// The default deadline of a carrier wait: eight hours.
inline constexpr std::chrono::seconds kCarrierWaitLimit{28'800};

// Waits, polling once a second, for `child` to end; writes the
// "V2_CARRIER_WAIT" line once it has; returns only for a clean exit with
// status 0. invalidRequest for a pid of 1 or less, productionUnavailable at
// the deadline (the child is left running for its owner) or for any other
// end.
void waitForChild(ChildProcess& child, std::chrono::steady_clock::time_point deadline);

}  // namespace V2SignedPhysicalAlphaController

}  // namespace morve
