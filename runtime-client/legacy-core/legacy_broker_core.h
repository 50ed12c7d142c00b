// The runtime client's own, narrower build of the broker core: a session,
// its orphan, the coordinator and the operations it closed, over the slot's
// journal. It binds the coordinator without the source producer, never
// writes a live-gate row and refuses the bound advance, the captured master
// and the client's writable descriptor. Nothing in the runtime client makes
// one, and no program starts its service entry; it is kept so that either
// build reads what the other journals.
//
// No lock: every call comes from the core's state queue, by its callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/broker_core.h"
#include "core/broker/ledger.h"
#include "core/broker/physical_operation_coordinator.h"
#include "core/broker/validated_peer.h"
#include "core/model/broker_binding.h"
#include "core/model/broker_message.h"
#include "core/model/broker_result.h"
#include "core/model/effect_anchor.h"
#include "core/source/source_share_contract.h"
#include "platform/dispatch.h"

namespace morve::legacy {

// The slot's journal as this build writes it: the daemon's journal less the
// live-gate rows (a gate set digest, gate receipts, a live terminal or test
// producer evidence are refused with productionUnavailable before anything
// is written). It has no read of a whole journal.
class V2BrokerLedger {
 public:
  V2BrokerLedger(const std::filesystem::path& root, std::uint32_t expectedOwner) : journal_(root, expectedOwner) {}

  std::string append(const Uuid& operation, std::string_view phase, const V2BrokerBinding& binding,
                     std::string_view previous, std::int64_t sequence, bool create,
                     const V2LedgerAppend& optional = {});
  Json last(const Uuid& operation) { return journal_.last(operation); }
  bool exists(const Uuid& operation) const { return journal_.exists(operation); }
  void reserveAuthorizationForm(std::string_view digest, const Uuid& operation, const Uuid& session) {
    journal_.reserveAuthorizationForm(digest, operation, session);
  }
  std::vector<Json> diagnosticRows(const Uuid& operation) const { return journal_.diagnosticRows(operation); }

 private:
  morve::V2BrokerLedger journal_;
};

class V2BrokerCore : public V2BrokerEffectAnchorIssuer, public std::enable_shared_from_this<V2BrokerCore> {
  struct PrivateTag {};

 public:
  using Session = morve::V2BrokerCore::Session;
  static constexpr std::string_view stateQueueLabel = morve::V2BrokerCore::stateQueueLabel;
  // The site of the one hand-off line a refused writable descriptor leaves.
  static constexpr std::string_view writableDescriptorSite = "V2BrokerCore_submitSessionWritableFD_2";

  static std::shared_ptr<V2BrokerCore> create(std::shared_ptr<V2BrokerLedger> ledger, V2BrokerTrustClass requiredTrust);
  V2BrokerCore(PrivateTag, std::shared_ptr<V2BrokerLedger> ledger, V2BrokerTrustClass requiredTrust);

  const std::shared_ptr<SerialQueue>& stateQueue() const { return stateQueue_; }
  V2BrokerTrustClass requiredTrust() const { return requiredTrust_; }
  const std::optional<Session>& active() const { return active_; }
  const std::optional<Session>& orphaned() const { return orphaned_; }
  const std::shared_ptr<V2PhysicalOperationCoordinator>& coordinator() const { return coordinator_; }
  const morve::V2BrokerCore::OperationSet& terminalizedOperations() const { return terminalizedOperations_; }

  // The phase messages: BIND opens a session; the later phases as the
  // daemon's build.
  V2BrokerResult handle(const V2BrokerMessage& message, const V2ValidatedPeer& peer);
  // The coordinator for the active session at "PREFLIGHT_ACCEPTED", its
  // source share always re-observed ("COORDINATOR_BOUND").
  V2BrokerResult bindCoordinator(const V2ValidatedPeer& peer, const V2BrokerBinding& binding, const Uuid& sessionID,
                                 std::string_view expectedJournalDigest, const V2SourceShareContract& source,
                                 std::uint64_t requestedSequence);
  std::shared_ptr<V2BrokerEffectAnchor> issueEffectAnchor(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                                          const Uuid& sessionID, std::string_view expectedLedgerDigest,
                                                          std::string_view authorizationFormDigest,
                                                          std::uint64_t requestedSequence);
  void requireCurrent(const V2BrokerEffectAnchor& anchor) const override;
  void requireMarkerInstallContext(const V2ValidatedPeer& peer, const V2BrokerBinding& binding, const Uuid& sessionID,
                                   std::string_view expectedLedgerDigest, std::uint64_t requestedSequence) const;

  // A lost client connection: its session becomes the orphan, whose journal
  // is closed at once; an error of that is dropped and the orphan stays.
  void invalidate(const Uuid& connectionID);
  void finishOrphanedAfterCleanup();
  V2BrokerResult terminalizeFailure(const V2ValidatedPeer& peer, const Uuid& operation, const Uuid& sessionID,
                                    const std::string& expectedDigest);

  // The bound coordinator's state name and source share digest.
  struct CoordinatorSnapshot {
    std::string state;
    std::string sourceShareDigest;
  };
  std::optional<CoordinatorSnapshot> coordinatorSnapshot() const;
  void invalidateSourceProducer(const Uuid&) {}

  // What this build never does: each refuses whatever it is given, reads no
  // state and writes nothing.
  [[noreturn]] V2BrokerResult advanceBoundOperation(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                                    const Uuid& sessionID, const std::string& expectedJournalDigest,
                                                    std::uint64_t requestedSequence);
  [[noreturn]] V2BrokerResult s4Advance(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                        const Uuid& sessionID, const std::string& expectedJournalDigest,
                                        std::uint64_t requestedSequence);
  [[noreturn]] V2BrokerResult s4AcceptCapturedMaster(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                                     const Uuid& sessionID, const std::string& expectedJournalDigest,
                                                     std::uint64_t requestedSequence, std::int32_t descriptor);
  // Leaves one REJECT line; the descriptor stays the caller's, open.
  [[noreturn]] V2BrokerResult submitSessionWritableFD(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                                      const Uuid& sessionID, const std::string& expectedJournalDigest,
                                                      std::uint64_t requestedSequence, std::int32_t descriptor);
  // outOfOrder, as in the daemon's build.
  [[noreturn]] V2BrokerResult submitSessionVerifierFD(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                                      const Uuid& sessionID, const std::string& expectedJournalDigest,
                                                      std::uint64_t requestedSequence, std::int32_t descriptor);
  using SourceRuntimePlan = morve::V2BrokerCore::SourceRuntimePlan;
  [[noreturn]] SourceRuntimePlan carrierSourceRuntimePlan(const Uuid& operation, const Uuid& brokerSession) const;

 private:
  friend struct LegacyBrokerCoreTestAccess;

  std::shared_ptr<SerialQueue> stateQueue_;
  std::shared_ptr<V2BrokerLedger> ledger_;
  V2BrokerTrustClass requiredTrust_;
  std::optional<Session> active_;
  std::optional<Session> orphaned_;
  std::shared_ptr<V2PhysicalOperationCoordinator> coordinator_;
  morve::V2BrokerCore::OperationSet terminalizedOperations_;
};

}  // namespace morve::legacy
