// The read-only capacity observation: the bound target is looked at without
// being opened, the payload is fitted to it by the capacity model, and the
// sealed evidence is kept in the core.

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/broker/request_checks.h"
#include "core/capacity/capacity_assessment.h"
#include "core/target/target_token.h"
#include "platform/log.h"

namespace morve {

namespace {

using request_checks::sameOptional;

constexpr std::uint64_t kSmallestTarget = 2147483648ULL;
constexpr std::uint64_t kLargestTarget = 2199023255552ULL;
constexpr std::uint32_t kLogicalSector = 512;

const Logger& capacityLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "Capacity");
  return log;
}

[[noreturn]] void reject(std::string_view stage, V2BrokerErrorCode code) {
  capacityLog().error("V2_CAPACITY_READ_ONLY_REJECT stage=" + std::string(stage));
  throw V2BrokerError(code);
}

bool pinnedProfile(const V2BrokerBinding& binding) {
  return (binding.profileID == "PROFILE_7_FEATURE" &&
          binding.profileDigest == V2FrozenManifestInspection::pinnedEXT3AlphaProfile()) ||
         (binding.profileID == "PROFILE_EXT2_SINGLE_MEDIA" &&
          binding.profileDigest == V2FrozenManifestInspection::pinnedEXT2AlphaProfile());
}

std::string reasonOf(const V2BrokerCapacityEvidence& evidence) {
  return evidence.decision() + ":" + evidence.riskTier() + ":projected=" + std::to_string(evidence.projectedBlocks()) +
         ":reserve=" + std::to_string(evidence.transientReserveBlocks()) +
         ":budget=" + std::to_string(evidence.formatterBudgetBlocks()) +
         ":warning=" + (evidence.headroomWarning() ? "true" : "false") + ":" + evidence.evidenceDigest();
}

}  // namespace

V2BrokerResult V2BrokerCore::observeCapacityReadOnly(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                                     const Uuid& sessionID, std::string_view expectedJournalDigest,
                                                     std::uint64_t requestedSequence, std::string_view wholeDiskLocator) {
  requireOnStateQueue("observeCapacityReadOnly");
  const auto& session = state_.active;
  const auto& coordinator = state_.coordinator;
  const auto& manifest = state_.qualifiedManifest;
  const bool sessionBound =
      requiredTrust_ == V2BrokerTrustClass::productionSigned &&
      peer.trustClass() == V2BrokerTrustClass::productionSigned && !state_.capacityEvidence && session &&
      session->trustClass == V2BrokerTrustClass::productionSigned && session->binding == binding &&
      session->sessionID == sessionID && session->connectionID == peer.connectionID() &&
      session->peerIdentity == peer.signingIdentity() && sameOptional(session->requestingUID, peer.effectiveUID()) &&
      sameOptional(session->requestingAuditSessionID, peer.auditSessionID()) &&
      sameOptional(session->requestingPID, peer.processID()) && session->journalDigest == expectedJournalDigest &&
      session->sequence == requestedSequence && coordinator &&
      coordinator->state() == V2PhysicalOperationCoordinator::State::preflightComplete &&
      coordinator->binding() == session->binding && coordinator->brokerSession() == session->sessionID &&
      coordinator->sequence() == session->sequence && coordinator->journalDigest() == session->journalDigest &&
      manifest && !manifest->revoked() && manifest->session() == session->sessionID &&
      manifest->coordinatorNonce() == coordinator->nonce() &&
      manifest->inspection().operation == binding.operationUUID &&
      manifest->inspection().digest == binding.manifestDigest &&
      manifest->inspection().profileDigest == binding.profileDigest && pinnedProfile(binding) &&
      manifest->inspection().sourceShareDigest == binding.sourceShareDigest &&
      manifest->sourceAnchor().digest == binding.sourceIdentityDigest &&
      manifest->delegatedSourceProducer() == coordinator->sourceDelegated() &&
      v2_phaseb_is_whole_disk_name(wholeDiskLocator.data(), wholeDiskLocator.size());
  if (!sessionBound) reject("session_binding", V2BrokerErrorCode::capacitySessionMismatch);

  const Json last = ledger_->last(binding.operationUUID);
  if (!request_checks::tailIs(last, session->journalDigest, session->sequence, "COORDINATOR_BOUND")) {
    throw V2BrokerError(V2BrokerErrorCode::journalMismatch);
  }
  if (!manifest->delegatedSourceProducer()) {
    try {
      manifest->sourceAnchor().reobserve(coordinator->source());
      coordinator->source().reobserve();
    } catch (const std::exception& error) {
      capacityLog().error(std::string("V2_CAPACITY_READ_ONLY_REJECT stage=source_reobserve error=") + error.what());
      throw;
    }
  }
  v2_phaseb_target_observation observation{};
  const std::string locator(wholeDiskLocator);
  const v2_phaseb_roots& roots = environment_.targetRoots;
  const bool systemRoots = roots.sysfs == nullptr && roots.dev == nullptr && roots.boot_id_path == nullptr;
  const std::int32_t status =
      v2_phaseb_observe_target_at(systemRoots ? nullptr : &roots, locator.c_str(), &observation);
  if (status != 0) {
    capacityLog().error("V2_CAPACITY_READ_ONLY_REJECT stage=native_target code=" + std::to_string(status));
    throw V2BrokerError(V2BrokerErrorCode::capacityNativeObservationUnavailable);
  }
  const V2TargetIdentityV2 token = V2TargetIdentityV2::fromNative(observation);
  try {
    token.requireBinding(binding.operationUUID, binding.targetTokenDigest, binding.targetGeneration);
  } catch (const std::exception&) {
    capacityLog().error("V2_CAPACITY_READ_ONLY_REJECT stage=target_continuity");
    throw;
  }
  if (token.exactBytes() < kSmallestTarget || token.exactBytes() > kLargestTarget ||
      token.logicalSectorBytes() != kLogicalSector || token.exactBytes() % kLogicalSector != 0) {
    throw V2BrokerError(V2BrokerErrorCode::capacityGeometryUnsupported);
  }
  std::optional<V2BrokerCapacityAssessment> assessment;
  try {
    assessment = V2BrokerCapacityAssessment::assess(manifest->inspection(), token.exactBytes(), token.logicalSectorBytes());
  } catch (const std::exception& error) {
    capacityLog().error(std::string("V2_CAPACITY_READ_ONLY_REJECT stage=capacity_model error=") + error.what());
    throw V2BrokerError(V2BrokerErrorCode::capacityModelMismatch);
  }
  auto evidence = std::make_shared<const V2BrokerCapacityEvidence>(
      session->binding, session->sessionID, coordinator->nonce(), token.exactBytes(),
      manifest->inspection().payloadBytes, manifest->inspection().fileCount, *assessment, token.logicalSectorBytes(),
      session->sequence, session->journalDigest);
  state_.capacityEvidence = evidence;
  return V2BrokerResult(evidence->admits(), reasonOf(*evidence), "CAPACITY_READ_ONLY_OBSERVED", sessionID,
                        session->sequence, session->journalDigest, V2BrokerTrustClass::productionSigned);
}

}  // namespace morve
