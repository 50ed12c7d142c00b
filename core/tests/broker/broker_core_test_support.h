// Fixtures shared by the broker core's tests: a core over a real ledger in a
// private temporary folder, run on its own state queue, with a bound session
// whose journal reaches "DESTRUCTIVE_INTENT_DURABLE" and its effect anchor.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/broker_core.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/model/broker_error.h"
#include "core/broker/physical_operation_coordinator.h"
#include "core/broker/validated_peer.h"
#include "core/native/native.h"
#include "core/tests/broker/ledger_test_support.h"
#include "platform/log.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"

namespace morve::core_test {

using ledger_test::Chain;
using ledger_test::digestOf;
using testing::ScopedFileSizeLimit;
using testing::TemporaryFolder;

inline const std::string kFormDigest = digestOf('e');

// A share contract that the coordinator accepts for `binding`: read-only,
// without network devices, for the binding's operation and manifest.
inline V2SourceShareContract shareContractFor(const V2BrokerBinding& binding) {
  V2SourceShareContract contract;
  contract.operationUUID = binding.operationUUID;
  contract.manifestDigest = binding.manifestDigest;
  contract.sourceIdentityDigest = digestOf('1');
  contract.payloadPolicyDigest = digestOf('2');
  contract.storedDigest = digestOf('3');
  return contract;
}

// A Disk Arbitration binding of a disk this machine does not have.
inline v2_phaseb_da_binding absentDisk(const V2BrokerBinding& binding,
                                       std::uint64_t mediaRegistryID = 77) {
  v2_phaseb_da_binding da{};
  binding.operationUUID.lowercase().copy(da.operation_uuid, 36);
  binding.targetTokenDigest.copy(da.target_digest, 64);
  digestOf('7').copy(da.generation_digest, 64);
  std::string("sdzz").copy(da.whole_disk, 4);
  da.expected_media_registry_id = mediaRegistryID;
  da.exact_bytes = 1 << 20;
  da.logical_sector_bytes = 512;
  return da;
}

// The error case a call throws, or nothing when it returns.
template <typename Call>
std::optional<V2BrokerErrorCode> brokerErrorOf(Call&& call) {
  try {
    call();
  } catch (const V2BrokerError& error) {
    return error.code();
  }
  return std::nullopt;
}

inline bool logged(const LogCapture& capture, std::string_view text) {
  const std::vector<std::string> messages = capture.messages();
  return std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
    return message.find(text) != std::string::npos;
  });
}

// The runtime client's session (user 501, audit session 100007, pid 4242)
// of `chain`'s binding at `phase`, bound at the chain's last row, without an
// anchor.
inline V2BrokerCore::Session clientSessionAt(const ledger_test::Chain& chain, const Uuid& connectionID,
                                             const Uuid& sessionID, V2BrokerTrustClass trust, V2BrokerPhase phase) {
  return {.binding = chain.binding,
          .connectionID = connectionID,
          .peerIdentity = "com.brindlemoss.qel-dcp-morve.roro.Runtime",
          .trustClass = trust,
          .requestingUID = 501,
          .requestingAuditSessionID = 100007,
          .requestingPID = 4242,
          .sessionID = sessionID,
          .phase = phase,
          .sequence = static_cast<std::uint64_t>(chain.sequence),
          .journalDigest = chain.previous,
          .effectAnchor = nullptr};
}

// One slot core over a ledger of its own. The chain follows every row the
// fixture writes; rows the core writes are read back from the ledger.
class CoreHarness {
 public:
  // `environment`: the core's, as the daemon gives it; the default is
  // production's without a batch provider.
  explicit CoreHarness(V2BrokerCore::Environment environment = {})
      : ledger_(std::make_shared<V2BrokerLedger>(folder_.path(),
                                                 static_cast<std::uint32_t>(::geteuid()))),
        core_(V2BrokerCore::create(ledger_, V2BrokerTrustClass::productionSigned, std::move(environment))) {
    chain_.binding.operationUUID = chain_.operation;
  }

  const std::shared_ptr<V2BrokerCore>& core() const { return core_; }
  V2BrokerLedger& ledger() const { return *ledger_; }
  const TemporaryFolder& folder() const { return folder_; }
  const V2BrokerBinding& binding() const { return chain_.binding; }
  const Uuid& operation() const { return chain_.operation; }
  const Uuid& connectionID() const { return connectionID_; }
  const Uuid& sessionID() const { return sessionID_; }

  // Runs `work` on the core's state queue and hands back its result or what
  // it threw.
  template <typename Work>
  auto onQueue(Work&& work) {
    return core_->stateQueue()->sync(std::forward<Work>(work));
  }

  // Binds the operation to a real target: its token for this operation and
  // its generation. Call before bindSessionWithAnchor().
  void bindTarget(std::string targetTokenDigest, std::string targetGeneration) {
    chain_.binding.targetTokenDigest = std::move(targetTokenDigest);
    chain_.binding.targetGeneration = std::move(targetGeneration);
  }
  // Another operation for the bound session, such as the one a fixture's
  // documents name. Call before bindSessionWithAnchor().
  void setOperation(const Uuid& operation) {
    chain_.operation = operation;
    chain_.binding.operationUUID = operation;
  }
  // The binding before bindSessionWithAnchor(), for fields a test needs set.
  V2BrokerBinding& bindingToBind() { return chain_.binding; }

  // The client's session at `phase`, bound at the chain's last row, without
  // an anchor.
  V2BrokerCore::Session sessionAtChainTail(V2BrokerPhase phase) const {
    return clientSessionAt(chain_, connectionID_, sessionID_, V2BrokerTrustClass::productionSigned, phase);
  }

  // Writes the rows up to "DESTRUCTIVE_INTENT_DURABLE", binds the session at
  // that row and issues its anchor, as the request gate does.
  std::shared_ptr<V2BrokerEffectAnchor> bindSessionWithAnchor() {
    return onQueue([this] {
      chain_.append(*ledger_, "OPERATION_BOUND", {.ownerUID = 501, .ownerAuditSession = 100007});
      chain_.append(*ledger_, "PREFLIGHT_ACCEPTED");
      chain_.append(*ledger_, "HUMAN_READY_PENDING");
      chain_.append(*ledger_, "HUMAN_READY_CONFIRMED");
      chain_.append(*ledger_, "DESTRUCTIVE_INTENT_DURABLE",
                    {.authorizationFormDigest = kFormDigest});
      V2BrokerCore::Session session = sessionAtChainTail(V2BrokerPhase::destructiveIntentDurable);
      session.effectAnchor = core_->makeEffectAnchor(chain_.binding, sessionID_, connectionID_,
                                                     kFormDigest, session.journalDigest,
                                                     session.sequence);
      core_test::stateOf(*core_).active = session;
      return session.effectAnchor;
    });
  }

  // Writes the rows up to "HUMAN_READY_PENDING" and binds the session there,
  // as the request gate leaves it before the human confirmation.
  void bindSessionPendingConfirmation() {
    onQueue([this] {
      chain_.append(*ledger_, "OPERATION_BOUND", {.ownerUID = 501, .ownerAuditSession = 100007});
      chain_.append(*ledger_, "PREFLIGHT_ACCEPTED");
      chain_.append(*ledger_, "HUMAN_READY_PENDING");
      core_test::stateOf(*core_).active = sessionAtChainTail(V2BrokerPhase::humanReadyPending);
      return 0;
    });
  }

  // The coordinator of a session bound by bindSessionPendingConfirmation(),
  // pending the human confirmation, over `source`.
  std::shared_ptr<V2PhysicalOperationCoordinator> pendingCoordinator(V2SourceShareContract source) {
    const V2ValidatedPeer peer(connectionID_, V2BrokerTrustClass::productionSigned,
                               "com.brindlemoss.qel-dcp-morve.roro.Runtime", 501, 100007, 4242);
    auto coordinator = std::make_shared<V2PhysicalOperationCoordinator>(
        chain_.binding, std::move(source), sessionID_, peer, chain_.digests.at(1), 2, Uuid::random(), true,
        [](const V2SourceShareContract&) {});
    coordinator->markHumanReadyPending();
    coordinator->updateJournal(chain_.digests.at(2), 3);
    return coordinator;
  }

  // A coordinator of the bound session made eligible for `anchor`, as the
  // coordinator binding and the anchor issue leave it. `delegated` says
  // whether the source producer attested the source.
  std::shared_ptr<V2PhysicalOperationCoordinator> eligibleCoordinator(
      const V2BrokerEffectAnchor& anchor, bool delegated = true,
      V2BrokerTrustClass trust = V2BrokerTrustClass::productionSigned) {
    const V2ValidatedPeer peer(connectionID_, trust, "com.brindlemoss.qel-dcp-morve.roro.Runtime",
                               501, 100007, 4242);
    auto coordinator = std::make_shared<V2PhysicalOperationCoordinator>(
        chain_.binding, shareContractFor(chain_.binding), sessionID_, peer, chain_.digests.at(3),
        4, Uuid::random(), delegated, [](const V2SourceShareContract&) {});
    coordinator->markHumanReadyPending();
    coordinator->updateJournal(anchor.ledgerDigest(), anchor.sequence());
    if (trust == V2BrokerTrustClass::productionSigned) coordinator->markEligible(anchor);
    return coordinator;
  }

  // Appends one row that is not a committed native effect, as a writer that
  // bypasses the anchor would.
  void appendRowBehindTheAnchor() {
    onQueue([this] {
      const Json last = ledger_->last(chain_.operation);
      chain_.previous = last.at("digest").get<std::string>();
      chain_.sequence = last.at("sequence").get<std::int64_t>();
      chain_.append(*ledger_, "PREFLIGHT_ACCEPTED");
    });
  }

  std::vector<Json> rows() {
    return onQueue([this] { return ledger_->rows(chain_.operation); });
  }

 private:
  TemporaryFolder folder_;
  std::shared_ptr<V2BrokerLedger> ledger_;
  std::shared_ptr<V2BrokerCore> core_;
  Chain chain_;
  Uuid connectionID_ = Uuid::random();
  Uuid sessionID_ = Uuid::random();
};

}  // namespace morve::core_test
