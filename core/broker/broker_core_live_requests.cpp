// The client's requests while the write is live: the source producer's
// challenges after the run and after the host return, the reads of the
// native stage and the guest's progress, and the cancel.

#include <sys/stat.h>

#include <cstdint>

#include "core/broker/broker_core.h"
#include "core/broker/control_folder.h"
#include "core/broker/request_checks.h"
#include "core/protocol/guest_cancel_request.h"
#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/protocol/operation_target_serial.h"
#include "core/scope/handoff_log.h"
#include "platform/durable_file.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

using request_checks::sameOptional;

[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

constexpr std::string_view kCancelTokenName = GuestCancelRequest::morvFileName;

// The stage words a client reads; every other stage reads "IN_PROGRESS".
std::string_view stageWord(std::string_view stage) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"writerReleased", "WRITER_RELEASED"},
      {"cancelledWriterReleased", "CANCELLED_WRITER_RELEASED"},
      {"freshTargetObserved", "FRESH_VERIFY_TARGET_OBSERVED"},
      {"verifierReleased", "VERIFIER_RELEASED"},
      {"daReleased", "DA_RELEASED"},
      {"hostReturned", "HOST_RETURNED"},
      {"recoveryRequired", "RECOVERY_REQUIRED"},
  };
  for (const auto& [name, word] : kWords) {
    if (name == stage) return word;
  }
  return "IN_PROGRESS";
}

// The cancel token's two lines: the operation, and the target serial the
// carriers expect in the guest's transcript.
std::string cancelToken(const Uuid& operation) {
  const std::string text = operation.lowercase();
  return GuestCancelRequest::morvText(text, operationTargetSerial(text));
}

// Whether the token under its name is the broker's published one: a
// regular file of `brokerUID`, mode 0644, holding exactly `content`.
bool holdsCancelToken(int folder, const std::string& content, std::uint32_t brokerUID) {
  try {
    const UniqueFd token = openFileAt(folder, kCancelTokenName, FileAccess::read);
    struct stat status {};
    return ::fstat(token.get(), &status) == 0 && status.st_uid == brokerUID && (status.st_mode & 0777) == 0644 &&
           toText(readWholeFile(token.get(), content.size())) == content;
  } catch (const DurableFileError&) {
    return false;
  }
}

const Logger& liveRequestsLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "LiveRequests");
  return log;
}

}  // namespace

bool V2BrokerCore::ownsLiveSession(const V2ValidatedPeer& peer, const Uuid& operation, const Uuid& sessionID) const {
  const auto& session = state_.active;
  return requiredTrust_ == V2BrokerTrustClass::productionSigned &&
         peer.trustClass() == V2BrokerTrustClass::productionSigned &&
         peer.signingIdentity() == V2BrokerConstants::appID && session &&
         session->binding.operationUUID == operation && session->sessionID == sessionID &&
         session->connectionID == peer.connectionID() && sameOptional(session->requestingUID, peer.effectiveUID()) &&
         sameOptional(session->requestingAuditSessionID, peer.auditSessionID()) &&
         sameOptional(session->requestingPID, peer.processID()) && liveLifetime_ &&
         liveLifetime_->anchor()->sessionID() == sessionID;
}

V2BrokerCore::SourceChallengeOpening V2BrokerCore::prepareAfterRunSourceProducer(const V2ValidatedPeer& peer,
                                                                                const Uuid& operation,
                                                                                const Uuid& sessionID,
                                                                                bool hostReturn) {
  // The gate and the session and stage checks all answer outOfOrder here:
  // the client asks at the wrong moment, not as the wrong program.
  const auto outOfOrder = [] { refuse(V2BrokerErrorCode::outOfOrder); };
  if (!ownsLiveSession(peer, operation, sessionID)) outOfOrder();
  const Session& session = *state_.active;
  const std::string_view stage = liveLifetime_->stageName();
  const bool ready = hostReturn ? stage == "daReleased" && liveLifetime_->hostReturnWindowComplete()
                                : stage == "verifierReleased" || stage == "cancelledWriterReleased";
  if (!ready) outOfOrder();
  const auto& manifest = state_.qualifiedManifest;
  if (!manifest || manifest->revoked() || !manifest->delegatedSourceProducer()) outOfOrder();
  if (state_.sourceChallenge || state_.delegatedSourceAfterEvidence) outOfOrder();
  if (hostReturn ? state_.delegatedHostReturnSourceEvidence || !state_.sourceAfterProducerPID
                 : state_.sourceAfterProducerPID.has_value()) {
    outOfOrder();
  }
  std::string_view expectedPhase = "NATIVE_EFFECT_DA_RELEASED";
  if (!hostReturn) {
    expectedPhase = liveLifetime_->cancelledWriter() ? "NATIVE_EFFECT_WRITER_RELEASED_DURABLE"
                                                     : "NATIVE_EFFECT_VERIFIER_RELEASED_DURABLE";
  }
  const Json last = ledger_->last(operation);
  if (!request_checks::tailIs(last, session.journalDigest, session.sequence, expectedPhase)) {
    refuse(V2BrokerErrorCode::journalMismatch);
  }
  const Uuid nonce = Uuid::random();
  state_.sourceChallenge = SourceChallenge{.nonce = nonce,
                                           .purpose = std::string(hostReturn ? purposeSourceHostReturn
                                                                             : purposeSourceAfter),
                                           .connectionID = peer.connectionID(),
                                           .sessionID = sessionID,
                                           .journalDigest = session.journalDigest,
                                           .journalSequence = session.sequence};
  return SourceChallengeOpening{.nonce = nonce, .sequence = session.sequence, .journalDigest = session.journalDigest};
}

bool V2BrokerCore::appendSourceAfterEligible() const {
  if (!liveLifetime_ || !state_.appendSourceObservationOperation) return false;
  const std::optional<V2AppendSourceReport> report = liveLifetime_->appendSourceReport();
  return report && report->operationId == state_.appendSourceObservationOperation->lowercase() &&
         report->consumersClosed && (report->finalReadAccepted || report->finalResult != "RUNNING");
}

V2BrokerCore::SourceChallengeOpening V2BrokerCore::appendSourceChallenge(const V2ValidatedPeer& peer,
                                                                        const Uuid& operation,
                                                                        const Uuid& sessionID,
                                                                        const V2AppendSourceReport& report,
                                                                        bool hostReturn) {
  const auto untrusted = [] { refuse(V2BrokerErrorCode::untrustedPeer); };
  if (requiredTrust_ != V2BrokerTrustClass::productionSigned ||
      peer.trustClass() != V2BrokerTrustClass::productionSigned ||
      peer.signingIdentity() != V2BrokerConstants::appID) {
    untrusted();
  }
  if (state_.appendSourceObservationOperation != operation) untrusted();
  if (report.operationId != operation.lowercase()) untrusted();
  const auto& session = state_.active;
  if (!session || session->binding.operationUUID != operation || session->sessionID != sessionID ||
      session->connectionID != peer.connectionID() || !sameOptional(session->requestingUID, peer.effectiveUID()) ||
      !sameOptional(session->requestingAuditSessionID, peer.auditSessionID()) ||
      !sameOptional(session->requestingPID, peer.processID())) {
    untrusted();
  }
  const auto& manifest = state_.qualifiedManifest;
  if (!manifest || manifest->revoked() || !manifest->delegatedSourceProducer()) untrusted();
  if (state_.sourceChallenge) untrusted();
  const bool ready = hostReturn ? state_.appendOwnersClosed && state_.appendSourceAfterComplete &&
                                      !state_.appendHostSourceComplete && report.hostReturnAccepted &&
                                      state_.sourceAfterProducerPID.has_value()
                                : appendSourceAfterEligible() && !state_.appendSourceAfterComplete;
  if (!ready) refuse(V2BrokerErrorCode::outOfOrder);
  const Json last = ledger_->last(operation);
  if (!request_checks::tailIs(last, session->journalDigest, session->sequence)) {
    refuse(V2BrokerErrorCode::journalMismatch);
  }
  // The after-run observation nobody takes in append mode makes room for the
  // host-return one; only now, so that a refused opening loses nothing.
  if (hostReturn) state_.delegatedSourceAfterEvidence.reset();
  const Uuid nonce = Uuid::random();
  state_.sourceChallenge = SourceChallenge{.nonce = nonce,
                                           .purpose = std::string(hostReturn ? purposeSourceHostReturn
                                                                             : purposeSourceAfter),
                                           .connectionID = peer.connectionID(),
                                           .sessionID = sessionID,
                                           .journalDigest = session->journalDigest,
                                           .journalSequence = session->sequence};
  return SourceChallengeOpening{.nonce = nonce, .sequence = session->sequence, .journalDigest = session->journalDigest};
}

V2BrokerCore::SourceChallengeOpening V2BrokerCore::prepareSourceAfterProducer(const V2ValidatedPeer& peer,
                                                                             const Uuid& operation,
                                                                             const Uuid& sessionID) {
  requireOnStateQueue("prepareSourceAfterProducer");
  if (const auto report = liveLifetime_ ? liveLifetime_->appendSourceReport() : std::nullopt) {
    return appendSourceChallenge(peer, operation, sessionID, *report, false);
  }
  return prepareAfterRunSourceProducer(peer, operation, sessionID, false);
}

V2BrokerCore::SourceChallengeOpening V2BrokerCore::prepareHostReturnSourceProducer(const V2ValidatedPeer& peer,
                                                                                  const Uuid& operation,
                                                                                  const Uuid& sessionID) {
  requireOnStateQueue("prepareHostReturnSourceProducer");
  if (const auto report = liveLifetime_ ? liveLifetime_->appendSourceReport() : std::nullopt) {
    return appendSourceChallenge(peer, operation, sessionID, *report, true);
  }
  // The client asks on its own one-second rhythm from the release, which
  // the observer's ticks need not share: when a minute has passed, the
  // sample that closes the window is taken now rather than at the next tick.
  if (ownsLiveSession(peer, operation, sessionID) && !liveLifetime_->hostReturnWindowComplete() &&
      liveLifetime_->hostReturnSampleDue()) {
    tickPhaseObserverInPlace();
  }
  return prepareAfterRunSourceProducer(peer, operation, sessionID, true);
}

std::optional<V2BrokerSourceAfterObservation> V2BrokerCore::consumeAfterRunObservation(
    std::optional<V2BrokerSourceAfterObservation>& slot, std::string_view purpose, const Uuid& operation,
    const Uuid& session, std::uint64_t sequence) {
  const auto& active = state_.active;
  if (!active || active->binding.operationUUID != operation || active->sessionID != session ||
      active->sequence != sequence) {
    refuse(V2BrokerErrorCode::bindingDrift);
  }
  if (!state_.sourceChallenge) {
    if (!slot) return std::nullopt;
    if (slot->operation != operation || slot->journalSequence != sequence) refuse(V2BrokerErrorCode::replay);
    std::optional<V2BrokerSourceAfterObservation> taken = std::move(slot);
    slot.reset();
    return taken;
  }
  const SourceChallenge& challenge = *state_.sourceChallenge;
  if (challenge.purpose != purpose || challenge.connectionID != active->connectionID ||
      challenge.sessionID != session || challenge.journalDigest != active->journalDigest ||
      challenge.journalSequence != sequence || slot) {
    refuse(V2BrokerErrorCode::bindingDrift);
  }
  return std::nullopt;
}

std::optional<V2BrokerSourceAfterObservation> V2BrokerCore::consumeDelegatedSourceAfter(const Uuid& operation,
                                                                                       const Uuid& session,
                                                                                       std::uint64_t sequence) {
  requireOnStateQueue("consumeDelegatedSourceAfter");
  return consumeAfterRunObservation(state_.delegatedSourceAfterEvidence, purposeSourceAfter, operation, session,
                                    sequence);
}

std::optional<V2BrokerSourceAfterObservation> V2BrokerCore::consumeDelegatedHostReturnSource(const Uuid& operation,
                                                                                            const Uuid& session,
                                                                                            std::uint64_t sequence) {
  requireOnStateQueue("consumeDelegatedHostReturnSource");
  return consumeAfterRunObservation(state_.delegatedHostReturnSourceEvidence, purposeSourceHostReturn, operation,
                                    session, sequence);
}

V2BrokerResult V2BrokerCore::readNativeStage(const V2ValidatedPeer& peer, const Uuid& operation,
                                             const Uuid& sessionID) const {
  requireOnStateQueue("readNativeStage");
  if (!ownsLiveSession(peer, operation, sessionID)) refuse(V2BrokerErrorCode::untrustedPeer);
  const Session& session = *state_.active;
  return V2BrokerResult(true, "OBSERVATION_ONLY", "NATIVE_STAGE_" + std::string(stageWord(liveLifetime_->stageName())),
                        sessionID, session.sequence, session.journalDigest, V2BrokerTrustClass::productionSigned);
}

std::optional<V2GuestVisualProgress> V2BrokerCore::readGuestVisualProgress(const V2ValidatedPeer& peer,
                                                                           const Uuid& operation,
                                                                           const Uuid& sessionID) const {
  requireOnStateQueue("readGuestVisualProgress");
  if (!ownsLiveSession(peer, operation, sessionID)) refuse(V2BrokerErrorCode::untrustedPeer);
  const auto& manifest = state_.qualifiedManifest;
  if (!manifest || manifest->inspection().operation != operation ||
      manifest->inspection().digest != state_.active->binding.manifestDigest) {
    refuse(V2BrokerErrorCode::untrustedPeer);
  }
  const std::shared_ptr<V2BrokerCarrierRegistryPort> registry = carrierRegistry_.lock();
  if (!registry) return std::nullopt;
  return registry->visualProgress(operation, sessionID, manifest->inspection().payloadBytes);
}

V2BrokerResult V2BrokerCore::requestCancellation(const V2ValidatedPeer& peer, const Uuid& operation,
                                                 const Uuid& sessionID) {
  requireOnStateQueue("requestCancellation");
  if (!ownsLiveSession(peer, operation, sessionID)) refuse(V2BrokerErrorCode::outOfOrder);
  const std::string_view stage = liveLifetime_->stageName();
  if (stage == "hostReturned" || stage == "recoveryRequired") refuse(V2BrokerErrorCode::outOfOrder);
  const auto bound = [&] {
    const Session& session = *state_.active;
    return V2BrokerResult(true, "CANCEL_REQUEST_BOUND", "CANCEL_REQUESTED", sessionID, session.sequence,
                          session.journalDigest, V2BrokerTrustClass::productionSigned);
  };
  // A cancel asked again is answered as the first was; the token stays as
  // it was published.
  if (state_.cancelRequested) return bound();
  const auto& coordinator = state_.coordinator;
  if (!coordinator || !(coordinator->binding() == state_.active->binding)) refuse(V2BrokerErrorCode::outOfOrder);
  requireCurrent(*liveLifetime_->anchor());
  const V2SourceShareContract& source = coordinator->source();
  if (!coordinator->sourceDelegated()) source.reobserve();

  // Root never follows a path the user controls: the folder is opened once,
  // checked on its descriptor, and every file is reached relative to it.
  const UniqueFd folder = openControlFolder(source, ControlFolderAccess::ownerOnly);
  const std::string content = cancelToken(operation);
  bool flushed = true;
  try {
    // Linked into place, never renamed: a token already there stays.
    publishFileAt(folder.get(), kCancelTokenName, asBytes(content), IfExists::refuse,
                  {.mode = 0644, .temporaryPrefix = ".CANCEL-"});
  } catch (const DurableFileError& error) {
    // When only the folder's flush failed, the whole token stands and is
    // taken as published; that it may not survive a crash is logged below.
    flushed = false;
    if (error.code() == DurableFileErrorCode::alreadyExists ||
        !holdsCancelToken(folder.get(), content, environment_.brokerUID)) {
      const std::string detail = "cancel token: " + std::string(error.what());
      liveRequestsLog().error(detail);
      throw V2BrokerError::withDetail(V2BrokerErrorCode::journalIO, detail);
    }
  }

  state_.cancelRequested = true;
  state_.cancelRequestedAtStage = std::string(stage);
  if (stage == "writerReleased" && carrierRegistry_.lock()) liveLifetime_->restartPhaseObserver();

  // The cancel has taken effect from here on: the live operation takes its
  // cancel path whatever the check of the published token finds, so a
  // failing check is logged, never reported as a failed cancel.
  if (!flushed || !holdsCancelToken(folder.get(), content, environment_.brokerUID)) {
    h8Note("CANCEL_TOKEN_UNVERIFIED", "operation=" + operation.lowercase());
  }
  return bound();
}

}  // namespace morve
