// The source side of the request gate: the source producer's challenge and
// evidence, the read of the control folder's frozen manifest, and the
// coordinator binding that journals the source.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/model/broker_constants.h"
#include "core/broker/broker_core.h"
#include "core/broker/control_folder.h"
#include "core/model/broker_error.h"
#include "core/broker/request_checks.h"
#include "core/source/frozen_manifest_inspection.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

using request_checks::kSequenceLimit;
using request_checks::sameOptional;

[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

const Logger& sourceLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "Source");
  return log;
}

// One ceiling for both routes: readControlManifest applies it to the file it reads,
// acceptSourceProducer to the manifest bytes a producer sends.
constexpr std::size_t kMaxManifestBytes = 16777216;
constexpr std::size_t kMaxSnapshotBytes = 65536;
constexpr std::size_t kReadChunk = 65536;

// Device and inode show that it is still the same file, size and times that it was not altered.
// The change time is compared as well because a program can set the modification time back after a
// write, but not the change time in the same way.
bool sameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Both the class this broker requires and the class of the peer must be productionSigned. With any
// other required class the producer calls are refused whatever the peer's identity is.
bool isProductionPeer(V2BrokerTrustClass required, const V2ValidatedPeer& peer, std::string_view identity) {
  return required == V2BrokerTrustClass::productionSigned &&
         peer.trustClass() == V2BrokerTrustClass::productionSigned && peer.signingIdentity() == identity;
}

std::vector<std::string> sortedByBytes(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // std::string orders by unsigned char, i.e. by UTF-8 bytes
  return names;
}

}  // namespace

// Reads the manifest between two fstat calls on the same descriptor and returns the bytes only if
// nothing about the file moved in between. Its failures after the folder is open, from a missing
// file to a late change, are reported as bindingDrift. bindCoordinator uses it when no producer
// evidence is held.
Bytes V2BrokerCore::readControlManifest(const V2SourceShareContract& source) {
  const auto drift = [] { refuse(V2BrokerErrorCode::bindingDrift); };
  // Root never follows a path the user controls: the folder is opened once
  // and the manifest relative to it, neither through a link, and the open of
  // the manifest cannot block on a FIFO planted in its place.
  const UniqueFd folder = openControlFolder(source, ControlFolderAccess::anyMode);
  const UniqueFd file(
      ::openat(folder.get(), "REFERENCE_MANIFEST.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) drift();
  struct stat before {};
  // The checks look at the open descriptor, not at the path, so they hold for the very file that
  // is read below. A link count other than 1 is refused because a second name would let the file
  // be reached from outside the folder. The lower size bound also rules out a negative size before
  // the cast to unsigned.
  if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != source.requestingUID ||
      before.st_nlink != 1 || before.st_size < 3 || static_cast<std::uint64_t>(before.st_size) > kMaxManifestBytes) {
    drift();
  }
  Bytes content;
  std::vector<std::uint8_t> chunk(kReadChunk);
  // Reads up to end of file instead of stopping at the size seen before, so that bytes added
  // meanwhile are noticed. A read may return less than a full chunk, and one interrupted by a
  // signal is simply repeated.
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) drift();
    if (got == 0) break;
    content.insert(content.end(), chunk.begin(), chunk.begin() + got);
    // Checked on each pass, so a file that keeps growing cannot fill memory: the buffer holds at
    // most one chunk more than the limit, 16777216 + 65536 = 16842752 bytes, before the read is
    // given up.
    if (content.size() > kMaxManifestBytes) drift();
  }
  struct stat after {};
  // The byte count is compared as well as the file state. If the first fstat gave 1000 and the
  // loop collected 1200 bytes, the content is refused; a file rewritten at the same length is
  // caught by its times.
  if (::fstat(file.get(), &after) != 0 || !sameFileState(before, after) ||
      content.size() != static_cast<std::uint64_t>(before.st_size)) {
    drift();
  }
  return content;
}

// Opens the first of the source exchanges: it checks that the caller is the client owning the
// preflight session, stores a challenge and returns its nonce. acceptSourceProducer later takes
// evidence only against that stored challenge.
Uuid V2BrokerCore::prepareSourceProducer(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                         const Uuid& sessionID, std::string_view journalDigest,
                                         std::uint64_t journalSequence) {
  requireOnStateQueue("prepareSourceProducer");
  const auto untrusted = [] { refuse(V2BrokerErrorCode::untrustedPeer); };
  if (!isProductionPeer(requiredTrust_, peer, V2BrokerConstants::appID)) untrusted();
  const auto& session = state_.active;
  if (!session || session->phase != V2BrokerPhase::preflight || !(session->binding == binding) ||
      session->sessionID != sessionID || session->connectionID != peer.connectionID() ||
      !sameOptional(session->requestingUID, peer.effectiveUID()) ||
      !sameOptional(session->requestingAuditSessionID, peer.auditSessionID()) ||
      !sameOptional(session->requestingPID, peer.processID())) {
    untrusted();
  }
  // The caller's digest and sequence are held first against the session in memory and then, below,
  // against the last row of the ledger. A difference in the first is the peer's error, in the
  // second a journalMismatch.
  if (session->journalDigest != journalDigest || session->sequence != journalSequence) untrusted();
  // A challenge is given out only while none is open, no evidence is waiting and no coordinator is
  // bound. A second call thus cannot replace a nonce that a producer may already be answering.
  if (state_.sourceChallenge || state_.delegatedSourceEvidence || state_.coordinator) untrusted();
  const Json last = ledger_->last(binding.operationUUID);
  if (!request_checks::tailIs(last, journalDigest, journalSequence, text(V2BrokerPhase::preflight))) {
    refuse(V2BrokerErrorCode::journalMismatch);
  }
  const Uuid nonce = Uuid::random();
  // The challenge records the journal position it was issued at. If the session moves on, say from
  // sequence 2 to 3, the comparison in acceptSourceProducer fails and the old nonce is of no use.
  state_.sourceChallenge = SourceChallenge{.nonce = nonce,
                                           .purpose = std::string(purposeSourceBefore),
                                           .connectionID = peer.connectionID(),
                                           .sessionID = sessionID,
                                           .journalDigest = std::string(journalDigest),
                                           .journalSequence = journalSequence};
  return nonce;
}

// Takes one signed producer's evidence for the open challenge. Identity, purpose, nonce and sizes
// are settled first, then the contract, anchor and inspection are rebuilt from the raw bytes and
// compared with what the request claims. Only then is anything stored. No journal row is written
// here, so the reply carries the session's unchanged sequence and digest.
V2BrokerResult V2BrokerCore::acceptSourceProducer(const V2ValidatedPeer& peer, const SourceEvidenceRequest& request) {
  requireOnStateQueue("acceptSourceProducer");
  const auto untrusted = [] { refuse(V2BrokerErrorCode::untrustedPeer); };
  if (!isProductionPeer(requiredTrust_, peer, V2BrokerConstants::sourceProducerID)) untrusted();
  if (!state_.active) untrusted();
  const Session& session = *state_.active;
  const bool before = request.purpose == purposeSourceBefore;
  const bool after = request.purpose == purposeSourceAfter || request.purpose == purposeSourceHostReturn;
  // Each purpose belongs to one phase: the first evidence to preflight, the after and host-return
  // evidence to destructiveIntentDurable. An unknown purpose leaves both flags false and is
  // refused here as well.
  if (!(before && session.phase == V2BrokerPhase::preflight) &&
      !(after && session.phase == V2BrokerPhase::destructiveIntentDurable)) {
    untrusted();
  }
  if (!state_.sourceChallenge) untrusted();
  const SourceChallenge& challenge = *state_.sourceChallenge;
  const bool beforeQualified = state_.qualifiedManifest && state_.qualifiedManifest->delegatedSourceProducer() &&
                               !state_.qualifiedManifest->revoked();
  // Host-return evidence follows the after evidence. The producer PID recorded with the after
  // evidence must be there, while the after slot itself must be empty again and no host-return
  // evidence stored. The other purposes leave the decision to sourceEvidenceSlotAvailable.
  const bool slotFree =
      request.purpose == purposeSourceHostReturn
          ? !state_.delegatedSourceAfterEvidence && !state_.delegatedHostReturnSourceEvidence &&
                state_.sourceAfterProducerPID.has_value()
          : sourceEvidenceSlotAvailable(request.purpose, state_.delegatedSourceEvidence.has_value(), beforeQualified,
                                        state_.delegatedSourceAfterEvidence.has_value());
  if (!slotFree) untrusted();
  // The challenge must still describe the present session. Its connection is the client's, not the
  // producer's, which is why it is compared with the session and not with this peer.
  if (challenge.connectionID != session.connectionID || challenge.sessionID != session.sessionID ||
      challenge.journalDigest != session.journalDigest || challenge.journalSequence != session.sequence ||
      request.purpose != challenge.purpose) {
    untrusted();
  }
  // The request's sequence is signed, so a negative value is refused before the cast; otherwise -1
  // would turn into 18446744073709551615 in the comparison.
  if (request.operationUUID != session.binding.operationUUID.lowercase() ||
      request.brokerSession != session.sessionID.lowercase() || request.producerNonce != challenge.nonce.lowercase() ||
      request.journalSequence < 0 || static_cast<std::uint64_t>(request.journalSequence) != session.sequence ||
      request.journalDigest != session.journalDigest) {
    untrusted();
  }
  // The producer is a process of its own, so it cannot be matched by PID or connection. What ties
  // it to the client is that both have the same uid and audit session.
  if (!sameOptional(peer.effectiveUID(), session.requestingUID) ||
      !sameOptional(peer.auditSessionID(), session.requestingAuditSessionID)) {
    untrusted();
  }
  if (!peer.processID() || *peer.processID() <= 1) untrusted();
  // The producer is never the client process itself.
  if (session.requestingPID && *peer.processID() == *session.requestingPID) untrusted();
  if (request.sourceIdentityDigest != session.binding.sourceIdentityDigest ||
      request.sourceShareDigest != session.binding.sourceShareDigest) {
    untrusted();
  }
  // The sizes are bounded before any of the three byte blocks is parsed, since the parsing and
  // inspection further down work on the whole of them.
  if (request.manifestBytes.size() > kMaxManifestBytes || request.sourceObservationBytes.size() > kMaxSnapshotBytes ||
      request.anchorObservationBytes.size() > kMaxSnapshotBytes) {
    untrusted();
  }
  // Later steps dereference the requesting uid and audit session without asking again, so a
  // session lacking either must be turned away here.
  if (!session.requestingUID || *session.requestingUID == environment_.brokerUID ||
      !request_checks::isAuditSession(session.requestingAuditSessionID)) {
    untrusted();
  }

  const V2BrokerBinding& binding = session.binding;
  // The contract is built from the producer's observation together with the session's own binding
  // and uid. The request's separate fields serve only as claims to compare it with.
  V2SourceShareContract contract = V2SourceShareContract::fromProducerSnapshot(
      request.sourceObservationBytes, binding.operationUUID, binding.manifestDigest, request.sourceIdentityDigest,
      binding.payloadPolicyDigest, *session.requestingUID);
  std::vector<std::string> rootNames;
  for (const V2SourceShareContract::Root& root : contract.roots) rootNames.push_back(root.name);
  // Only the request's names are sorted. With roots a, b the selection b, a is accepted, whereas
  // contract roots not already in byte order would never match.
  if (contract.digest() != request.sourceShareDigest || contract.sourceClass != request.sourceClass ||
      contract.sourceBase != request.sourceBase || contract.controlPath != request.controlPath ||
      rootNames != sortedByBytes(request.selectedNames)) {
    refuse(V2BrokerErrorCode::sourceShareMismatch);
  }
  V2NativeSourceVolumeAnchor anchor = V2NativeSourceVolumeAnchor::fromProducerSnapshot(request.anchorObservationBytes,
                                                                                       contract);
  const V2FrozenManifestInspectionBinding inspectionBinding{.operationUUID = binding.operationUUID,
                                                            .manifestDigest = binding.manifestDigest,
                                                            .profileDigest = binding.profileDigest,
                                                            .payloadPolicyDigest = binding.payloadPolicyDigest,
                                                            .sourceShareDigest = binding.sourceShareDigest};
  V2FrozenManifestInspection inspection = V2FrozenManifestInspector::inspect(
      request.manifestBytes, inspectionBinding, contract,
      {.allowExcludedContentChurn = false, .signedSourceProducerSnapshot = true});
  // request.sourceIdentityDigest was already found equal to the session's binding, so a match here
  // ties the rebuilt anchor to the binding too.
  if (anchor.digest != request.sourceIdentityDigest || inspection.inspectionDigest != request.inspectionDigest) {
    refuse(V2BrokerErrorCode::bindingDrift);
  }
  if (before) {
    // Kept for bindCoordinator, which uses this anchor and inspection in place of its own reading
    // of the source. The PID and audit session are stored so that they can be checked again at
    // that point.
    state_.delegatedSourceEvidence = DelegatedSourceEvidence{.source = std::move(contract),
                                                             .anchor = std::move(anchor),
                                                             .inspection = inspection,
                                                             .producerPID = *peer.processID(),
                                                             .producerNonce = challenge.nonce,
                                                             .producerAuditSession = *session.requestingAuditSessionID};
    // Clearing the challenge makes the nonce usable once. The local name challenge refers into
    // this slot, so it must not be touched after the reset; the nonce was copied out just before.
    state_.sourceChallenge.reset();
    return V2BrokerResult(true, "SIGNED_SOURCE_PRODUCER_QUALIFIED:" + inspection.inspectionDigest,
                          "SOURCE_PRODUCER_QUALIFIED", session.sessionID, session.sequence, session.journalDigest,
                          V2BrokerTrustClass::productionSigned);
  }
  const bool hostReturn = request.purpose == purposeSourceHostReturn;
  const auto& manifest = state_.qualifiedManifest;
  // Without a live lifetime the stage is empty text, which equals none of the stage names below,
  // so the run cannot count as over.
  const std::string_view stage = liveLifetime_ ? liveLifetime_->stageName() : std::string_view();
  // In append mode the dispatcher's report and the append flags say when the
  // run and the host return are over; the lifetime's stage does not move.
  const std::optional<V2AppendSourceReport> appendReport =
      liveLifetime_ ? liveLifetime_->appendSourceReport() : std::nullopt;
  // Evidence from after the run counts only once the run has ended. For host return that means
  // closed append owners plus an accepted return, or the daReleased stage with its window
  // complete. For the after evidence it is append eligibility, or a stage in which the verifier or
  // a cancelled writer has been released.
  const bool runOver = hostReturn ? (appendReport && state_.appendOwnersClosed && appendReport->hostReturnAccepted) ||
                                        (stage == "daReleased" && liveLifetime_->hostReturnWindowComplete())
                                  : (appendReport && appendSourceAfterEligible()) || stage == "verifierReleased" ||
                                        stage == "cancelledWriterReleased";
  // The source must be what was qualified at the start: same contract, same anchor digest, and an
  // inspection equal in both digest and canonical bytes. Host return also needs another process
  // than the after evidence: if PID 410 gave the after evidence, 411 may give the host return but
  // 410 may not.
  const bool matches =
      state_.coordinator && state_.coordinator->source() == contract && manifest && !manifest->revoked() &&
      manifest->delegatedSourceProducer() && manifest->sourceAnchor().digest == anchor.digest &&
      manifest->inspection().inspectionDigest == inspection.inspectionDigest &&
      manifest->inspection().canonicalBytes == inspection.canonicalBytes && liveLifetime_ &&
      (!appendReport || state_.appendSourceObservationOperation == binding.operationUUID) && runOver &&
      (!hostReturn || (state_.sourceAfterProducerPID && *peer.processID() != *state_.sourceAfterProducerPID));
  if (!matches) refuse(V2BrokerErrorCode::bindingDrift);
  V2BrokerSourceAfterObservation observation = V2BrokerSourceAfterMonitor::attestedProducer(
      binding, contract, anchor, manifest->inspection(), inspection, session.sequence, *peer.processID(),
      challenge.nonce, *session.requestingAuditSessionID);
  if (hostReturn) {
    state_.delegatedHostReturnSourceEvidence = std::move(observation);
    if (appendReport) state_.appendHostSourceComplete = true;
  } else {
    state_.delegatedSourceAfterEvidence = std::move(observation);
    // This PID outlasts the evidence beside it: the slot check and the different-process rule for
    // host return both depend on it.
    state_.sourceAfterProducerPID = *peer.processID();
    if (appendReport) state_.appendSourceAfterComplete = true;
  }
  state_.sourceChallenge.reset();
  // The live operation's observer takes the observation now, not up to a
  // second later.
  tickPhaseObserverNow();
  return V2BrokerResult(true, "SIGNED_SOURCE_PRODUCER_QUALIFIED:" + inspection.inspectionDigest,
                        hostReturn ? "SOURCE_HOST_RETURN_PRODUCER_QUALIFIED" : "SOURCE_AFTER_PRODUCER_QUALIFIED",
                        session.sessionID, session.sequence, session.journalDigest,
                        V2BrokerTrustClass::productionSigned);
}

// Answers whether producer evidence fits this peer, binding and session. A misfit gives nullopt,
// not an error, and nothing is consumed: the evidence stays in place until bindCoordinator clears
// it.
std::optional<V2SourceShareContract> V2BrokerCore::delegatedSourceForCoordinator(const V2ValidatedPeer& peer,
                                                                                  const V2BrokerBinding& binding,
                                                                                  const Uuid& sessionID) const {
  requireOnStateQueue("delegatedSourceForCoordinator");
  const auto& session = state_.active;
  const auto& evidence = state_.delegatedSourceEvidence;
  if (!session || session->phase != V2BrokerPhase::preflight || !evidence || !(session->binding == binding) ||
      session->sessionID != sessionID || session->connectionID != peer.connectionID() ||
      !sameOptional(session->requestingUID, peer.effectiveUID()) ||
      !sameOptional(session->requestingAuditSessionID, peer.auditSessionID()) ||
      evidence->source.operationUUID != binding.operationUUID ||
      evidence->source.digest() != binding.sourceShareDigest ||
      evidence->anchor.digest != binding.sourceIdentityDigest || evidence->inspection.digest != binding.manifestDigest) {
    return std::nullopt;
  }
  return evidence->source;
}

// Moves a preflight session on to its coordinator. The source is qualified first, from stored
// producer evidence or by reading it here; then the COORDINATOR_BOUND row is appended, and only
// after that are the session, coordinator and manifest set. A failure before the append leaves all
// three as they were.
V2BrokerResult V2BrokerCore::bindCoordinator(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                             const Uuid& sessionID, std::string_view expectedJournalDigest,
                                             const V2SourceShareContract& source, std::uint64_t requestedSequence) {
  requireOnStateQueue("bindCoordinator");
  if (peer.trustClass() != requiredTrust_) refuse(V2BrokerErrorCode::untrustedPeer);
  if (!state_.active) refuse(V2BrokerErrorCode::productionUnavailable);
  const Session& session = *state_.active;
  // An open challenge also blocks the bind, so a coordinator cannot be set while a producer's
  // answer is still awaited.
  if (state_.sourceChallenge || state_.coordinator || session.phase != V2BrokerPhase::preflight) {
    refuse(V2BrokerErrorCode::outOfOrder);
  }
  if (session.connectionID != peer.connectionID() || session.peerIdentity != peer.signingIdentity()) {
    refuse(V2BrokerErrorCode::untrustedPeer);
  }
  if (session.sessionID != sessionID) refuse(V2BrokerErrorCode::replay);
  const auto mismatch = [] { refuse(V2BrokerErrorCode::sourceShareMismatch); };
  // The three digests are tested for emptiness on their own because two empty texts compare equal,
  // and a binding without them would otherwise agree with a source that lacks them too.
  if (!(session.binding == binding) || source.operationUUID != binding.operationUUID ||
      source.manifestDigest != binding.manifestDigest || source.sourceIdentityDigest != binding.sourceIdentityDigest ||
      source.payloadPolicyDigest != binding.payloadPolicyDigest || source.digest() != binding.sourceShareDigest ||
      binding.sourceIdentityDigest.empty() || binding.payloadPolicyDigest.empty() || binding.sourceShareDigest.empty() ||
      !peer.effectiveUID() || *peer.effectiveUID() != source.requestingUID) {
    mismatch();
  }
  if (session.journalDigest != expectedJournalDigest) refuse(V2BrokerErrorCode::journalMismatch);
  // The next row must be asked for by number: with the session at sequence 2 only 3 is accepted.
  // The limit is tested first, so the addition cannot run past it.
  if (session.sequence >= kSequenceLimit || requestedSequence != session.sequence + 1) refuse(V2BrokerErrorCode::replay);
  const Json last = ledger_->last(binding.operationUUID);
  if (!request_checks::tailIs(last, session.journalDigest, session.sequence, text(V2BrokerPhase::preflight))) {
    refuse(V2BrokerErrorCode::journalMismatch);
  }

  const Uuid nonce = Uuid::random();
  const bool attested = state_.delegatedSourceEvidence.has_value();
  // Built at the session's present journal position, since its own row is not written yet;
  // updateJournal moves it on once the append has returned a digest.
  auto coordinator = std::make_shared<V2PhysicalOperationCoordinator>(
      binding, source, sessionID, peer, session.journalDigest, session.sequence, nonce, attested,
      [](const V2SourceShareContract& share) { share.reobserve(); });
  std::optional<V2NativeSourceVolumeAnchor> anchor;
  std::optional<V2FrozenManifestInspection> inspection;
  if (attested) {
    const DelegatedSourceEvidence& evidence = *state_.delegatedSourceEvidence;
    // The stored evidence is compared again with the source and binding given now, and its audit
    // session with this peer's, as it was accepted in an earlier call.
    if (!(evidence.source == source) || evidence.anchor.operation != binding.operationUUID ||
        evidence.anchor.digest != binding.sourceIdentityDigest || evidence.inspection.digest != binding.manifestDigest ||
        evidence.inspection.profileDigest != binding.profileDigest || evidence.producerPID <= 1 ||
        !peer.auditSessionID() || evidence.producerAuditSession != *peer.auditSessionID()) {
      mismatch();
    }
    anchor = evidence.anchor;
    inspection = evidence.inspection;
  } else {
    // Without producer evidence the broker captures the anchor and inspects the manifest itself.
    // Each step logs its own stage name before rethrowing, so the log tells which of the two
    // failed while the caller gets the original error.
    try {
      anchor = V2NativeSourceVolumeAnchor::captureNative(source);
    } catch (const std::exception& error) {
      sourceLog().error(std::string("V2_SOURCE_BIND_REJECT stage=native_anchor error=") + error.what());
      throw;
    }
    try {
      inspection = V2FrozenManifestInspector::inspect(readControlManifest(source), binding, source);
    } catch (const std::exception& error) {
      sourceLog().error(std::string("V2_SOURCE_BIND_REJECT stage=manifest_content error=") + error.what());
      throw;
    }
  }
  // Held in a local because session refers to state_.active: once the new sequence is stored
  // there, session.sequence + 1 would give one too many.
  const std::uint64_t sequence = session.sequence + 1;
  const std::string digest =
      ledger_->append(binding.operationUUID, "COORDINATOR_BOUND", binding, session.journalDigest,
                      static_cast<std::int64_t>(sequence), false, {.sourceShare = source, .coordinatorNonce = nonce});
  coordinator->updateJournal(digest, sequence);
  state_.active->sequence = sequence;
  state_.active->journalDigest = digest;
  state_.coordinator = coordinator;
  // Both optionals are filled by now, as either branch sets them or throws. The manifest is tied
  // to the new row's digest and sequence; acceptSourceProducer compares later evidence with it.
  state_.qualifiedManifest = std::make_shared<V2BrokerQualifiedFrozenManifest>(
      *inspection, *anchor, sessionID, nonce, digest, sequence, attested);
  // The evidence has passed into the qualified manifest, so the slot is emptied and cannot serve a
  // second bind.
  state_.delegatedSourceEvidence.reset();
  state_.sourceChallenge.reset();
  return V2BrokerResult(true, "SOURCE_SHARE_JOURNAL_BOUND_NO_AUTHORITY", "COORDINATOR_BOUND", sessionID, sequence,
                        digest, peer.trustClass());
}

}  // namespace morve
