// The five JSON service-control documents a slot's broker answers for the
// programs that manage the broker service rather than a physical write:
// installer maintenance, service observation, execution cycle, service
// retirement and service recovery. Each is one small JSON object naming its
// "schema"; each needs an exact member set of exact JSON types; each accepted
// document is answered with one compact JSON object with sorted keys, and
// each refusal is a V2BrokerError whose case name the caller turns into
// {"accepted": false, "reason": ...}. None of them touches a target.
//
// Every handler runs on the slot core's state queue. What they need of the
// daemon around the core (the batch provider's epoch, retirement latch,
// execution-cycle bookkeeping and recovery, and the installer's maintenance
// lease) comes through V2ServiceControlProvider, which the daemon's batch
// provider implements.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/broker_core.h"
#include "core/broker/validated_peer.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"

namespace morve {

// What the service-control documents ask of the daemon's batch provider.
// Every member takes the provider's own lock; none waits for a queue.
// Refusals are V2BrokerError; the rules are the provider's.
class V2ServiceControlProvider {
 public:
  virtual ~V2ServiceControlProvider() = default;

  // The slot index (0 to 3) of `core`.
  virtual int slot(const V2BrokerCore& core) const = 0;
  // The provider epoch: a lowercase hyphenated UUID.
  virtual std::string epoch() const = 0;

  // Takes, renews, hands over (cancel false) or releases (cancel true) the
  // retirement latch for `token` and the peer's user, audit session and
  // process. untrustedPeer for a token that is no UUID or a peer without
  // production trust, non-zero user and audit session and a process above 1;
  // outOfOrder when another live holder has it.
  virtual void retirementLatch(const std::string& token, const V2ValidatedPeer& peer, bool cancel) = 0;
  // The provider holds nothing for the slot of `core` that a live owner
  // could still need.
  virtual bool retirementReady(const V2BrokerCore& core, const V2ValidatedPeer& peer) const = 0;

  // A retirement is latched, a batch is admitted, or batch registrations,
  // bindings, return observers or an append core are present.
  virtual bool cycleNeedsReset(const V2BrokerCore& core) const = 0;
  // No append core, and every batch registration is the peer's user and
  // audit session with an owner process that has ended.
  virtual bool cycleOwnersExpired(const V2ValidatedPeer& peer) const = 0;
  // Records the slot's assessment in the cycle of `token` (outOfOrder unless
  // the peer holds the latch under `token`).
  virtual void cycleAssess(const V2BrokerCore& core, const V2ValidatedPeer& peer, const std::string& token,
                           bool eligible, bool hadState) = 0;
  // The peer holds the latch under `token`, the cycle is `token`'s, all four
  // slots were assessed eligible and the owners have expired.
  virtual bool cycleCanPrepare(const std::string& token, const V2ValidatedPeer& peer) const = 0;
  // Records whether the slot stopped (outOfOrder unless cycleCanPrepare).
  virtual void cycleRecordStopped(const V2BrokerCore& core, const std::string& token, const V2ValidatedPeer& peer,
                                  bool stopped) = 0;
  // Clears the provider's batch state and returns the epoch now in force
  // (outOfOrder unless the epoch is `expectedEpoch` and all four slots
  // stopped in a preparable cycle).
  virtual std::string completeExecutionCycle(const std::string& token, const V2ValidatedPeer& peer,
                                             const std::string& expectedEpoch) = 0;

  // Records (ready) or withdraws the slot of `core` among the recovery slots.
  virtual void recordRecoverySlot(const V2BrokerCore& core, bool ready) = 0;
  // Completes the recovery of all four slots and returns the new epoch
  // (outOfOrder unless the latch, the epoch, the four recovery slots and
  // every slot's readiness allow it; the append side's error passes on).
  virtual std::string completeRecovery(const std::string& token, const V2ValidatedPeer& peer,
                                       const std::string& expectedEpoch) = 0;

  // Completes a retirement: the peer holds the latch under `token` and all
  // four slots reported ready under it; then the daemon's own unit is
  // disabled. Whether it is no longer registered (outOfOrder otherwise; the
  // default refuses every completion).
  virtual bool completeRetirement(const std::string& token, const V2ValidatedPeer& peer);

  // Whether the installer's maintenance lease names `transaction`; the
  // default asks the maintenance interlock.
  virtual bool maintenanceLeaseMatches(std::string_view transaction) const;
};

namespace V2ServiceControl {

inline constexpr std::string_view installerMaintenanceSchema = "morve_installer_maintenance_v1";
inline constexpr std::string_view serviceObservationSchema = "morve_service_observation_v1";
inline constexpr std::string_view executionCycleSchema = "morve_execution_cycle_v1";
inline constexpr std::string_view serviceRetirementSchema = "morve_service_retirement_v1";
inline constexpr std::string_view serviceRecoverySchema = "morve_service_recovery_v1";

// The schemas in the order a document is matched against them.
inline constexpr std::array<std::string_view, 5> schemas = {installerMaintenanceSchema, serviceObservationSchema,
                                                             executionCycleSchema, serviceRetirementSchema,
                                                             serviceRecoverySchema};

// The largest service document accepted, in bytes as received. Every
// service document is a handful of short texts; anything larger is refused
// invalidRequest before it is read.
inline constexpr std::size_t maxDocumentBytes = 4096;

// The service schema `document` names (an object whose "schema" is one of
// `schemas`, compared byte for byte), or nothing: then the document is not
// a service document.
// Whether an owner (of a batch registration, an operation or the
// retirement latch) has let go for good as `peer` sees it: its process has
// ended, and it is of the peer's user and audit session, or its own audit
// session has ended too (its user logged out), so that no later login
// session is locked out by what an ended one left behind.
bool ownerGoneFor(std::optional<std::uint32_t> uid, std::optional<std::uint32_t> auditSession,
                  std::optional<std::int32_t> pid, const V2ValidatedPeer& peer);

std::optional<std::string_view> schemaOf(const Json& document);

// Answers one service document: `document` is the parsed top-level object,
// `documentBytes` the size of the bytes it was parsed from. Runs on the
// core's state queue. Returns the reply body; throws V2BrokerError, whose
// case name is the refusal's "reason". A document that is no service
// document, or larger than maxDocumentBytes, is invalidRequest.
Bytes answer(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
             const Json& document, std::size_t documentBytes);

// The five handlers answer() dispatches to; each checks its own member set.
Bytes installerMaintenance(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                           const Json& request);
Bytes serviceObservation(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                         const Json& request);
Bytes serviceExecutionCycle(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                            const Json& request);
Bytes serviceRetirement(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                        const Json& request);
Bytes serviceRecovery(V2BrokerCore& core, V2ServiceControlProvider& provider, const V2ValidatedPeer& peer,
                      const Json& request);

}  // namespace V2ServiceControl

}  // namespace morve
