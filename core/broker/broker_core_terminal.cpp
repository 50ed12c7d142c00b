// The durable end state of an operation, read back from its journal alone:
// success, cancel, safe abort or recovery required; an operation whose whole
// chain holds but has no terminal yet is refused outOfOrder, a journal that
// fails its chain or shape journalMismatch.

#include <algorithm>
#include <array>

#include "core/model/broker_constants.h"
#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/model/journal_texts.h"
#include "core/broker/request_checks.h"
#include "core/broker/terminal_replay.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

using request_checks::sequenceIs;
using request_checks::textIs;

[[noreturn]] void mismatch() { throw V2BrokerError(V2BrokerErrorCode::journalMismatch); }

constexpr std::string_view kCancelRequested = "CANCEL_REQUESTED_DURABLE";
constexpr std::string_view kCancelSafeStop = "CANCEL_SAFE_STOP_DURABLE";
constexpr std::string_view kLiveCancelledTerminal = "LIVE_CANCELLED_TERMINAL";
constexpr std::string_view kAborted = "ABORTED_CLIENT_DISCONNECT";
constexpr std::string_view kAbortedTerminal = "ABORTED_CLIENT_DISCONNECT_TERMINAL";
constexpr std::string_view kRecoveryRequiredTerminal = "RECOVERY_REQUIRED_TERMINAL";
constexpr std::string_view kCancelFinalizer = "SIGNED_BROKER_CANCEL_FINALIZER";
constexpr std::string_view kCleanCancelPrefix = "cancelled-clean:";
// A writer that had finished its copy when the cancel stopped the run before
// any verifier was started.
constexpr std::string_view kCompletedWriterCancelPrefix = "cancelled-after-writer-complete:no-verifier:";
// The phases an aborted journal may hold before its two closing rows, in this order. It may stop
// after any of them but not skip one.
constexpr std::array<std::string_view, 4> kAbortableBody = {"OPERATION_BOUND", "PREFLIGHT_ACCEPTED", "COORDINATOR_BOUND",
                                                           "HUMAN_READY_PENDING"};

// A member that may be missing, which then counts as the empty text.
bool optionalTextIs(const Json& row, std::string_view member, std::string_view expected) {
  const auto value = row.find(std::string(member));
  if (value == row.end()) return expected.empty();
  return value->is_string() && value->get<std::string>() == expected;
}

// The flag must be written out as false; a missing member or another type does not pass for it.
bool falseFlag(const Json& row, std::string_view member) {
  const auto value = row.find(std::string(member));
  return value != row.end() && value->is_boolean() && !value->get<bool>();
}

// Ties one journal row to the whole binding. The two volume label members may be absent if the
// binding has them empty. The three closing flags must be false in the row itself, so a row
// claiming authority or completion never matches.
bool matchesBinding(const Json& row, const V2BrokerBinding& binding) {
  return textIs(row, "operation_uuid", binding.operationUUID.lowercase()) &&
         textIs(row, "target_token_digest", binding.targetTokenDigest) &&
         textIs(row, "target_generation", binding.targetGeneration) && textIs(row, "profile_id", binding.profileID) &&
         sequenceIs(row, "profile_version", binding.profileVersion) &&
         textIs(row, "profile_digest", binding.profileDigest) && textIs(row, "manifest_digest", binding.manifestDigest) &&
         textIs(row, "source_identity_digest", binding.sourceIdentityDigest) &&
         textIs(row, "payload_policy_digest", binding.payloadPolicyDigest) &&
         textIs(row, "source_share_contract_digest", binding.sourceShareDigest) &&
         optionalTextIs(row, "volume_label_hex", binding.volumeLabelHex) &&
         optionalTextIs(row, "volume_label_capacity_evidence_sha256", binding.volumeLabelCapacityEvidenceSHA256) &&
         textIs(row, "source_journal_anchor", binding.sourceJournalAnchor) && falseFlag(row, "physical_authority") &&
         falseFlag(row, "production_complete") && falseFlag(row, "ready");
}

// A row without a phase text ends the replay instead of being skipped, so position n in the result
// is always row n of the journal.
std::vector<std::string> phasesOf(const std::vector<Json>& rows) {
  std::vector<std::string> phases;
  for (const Json& row : rows) {
    const std::string* phase = jsonTextMember(row, "phase");
    if (phase == nullptr) mismatch();
    phases.push_back(*phase);
  }
  return phases;
}

// Finds the first occurrence only, so a phase that occurs twice is judged by its earlier row.
std::optional<std::size_t> positionOf(const std::vector<std::string>& phases, std::string_view phase) {
  const auto found = std::find(phases.begin(), phases.end(), phase);
  if (found == phases.end()) return std::nullopt;
  return static_cast<std::size_t>(found - phases.begin());
}

// Missing and non-string members both come back as empty text, so a caller that must tell them
// from a real value has to check further.
std::string textOf(const Json& row, std::string_view member) {
  const auto value = row.find(std::string(member));
  return value != row.end() && value->is_string() ? value->get<std::string>() : std::string();
}

bool digestIs64(const Json& row) {
  const auto value = row.find("digest");
  return value != row.end() && value->is_string() && value->get<std::string>().size() == 64;
}

// Accepts a journal as cancelled only if its rows tell the full story in order: writer released,
// source seen stable, release, host return, then the three cancel rows. The closing rows must
// belong to the same session and form as the host return, and every row to the binding.
V2BrokerResult cancelReply(const std::vector<Json>& rows, const V2BrokerBinding& binding) {
  const std::vector<std::string> phases = phasesOf(rows);
  const std::size_t count = phases.size();
  if (count < 3 || phases[count - 3] != kCancelRequested || phases[count - 2] != kCancelSafeStop ||
      phases[count - 1] != kLiveCancelledTerminal) {
    mismatch();
  }
  // Either form of the writer's release will do, but the durable one is taken first if both are
  // present.
  std::optional<std::size_t> writer = positionOf(phases, "NATIVE_EFFECT_WRITER_RELEASED_DURABLE");
  if (!writer) writer = positionOf(phases, "NATIVE_EFFECT_WRITER_RELEASED_PROVIDER_RETAINED");
  const auto sourceAfter = positionOf(phases, "NATIVE_EFFECT_SOURCE_AFTER_STABLE_DURABLE");
  const auto released = positionOf(phases, "NATIVE_EFFECT_DA_RELEASED");
  const auto hostReturn = positionOf(phases, "NATIVE_EFFECT_HOST_RETURN_OBSERVED_DURABLE");
  if (!writer || !sourceAfter || !released || !hostReturn) mismatch();
  if (!(*writer < *sourceAfter && *sourceAfter < *released && *released < *hostReturn)) mismatch();
  // Host return must come directly before the three cancel rows. With 10 rows those are at 7, 8
  // and 9, so host return has to be at 6, and 6 + 4 = 10.
  if (*hostReturn + 4 != count) mismatch();
  // The writer's own detail decides whether a verifier is expected. With either cancel prefix none
  // is needed; with any other detail a verifier release must lie between the writer's release and
  // the source check.
  const std::string writerDetail = textOf(rows[*writer], "native_result_detail");
  if (!writerDetail.starts_with(kCleanCancelPrefix) && !writerDetail.starts_with(kCompletedWriterCancelPrefix)) {
    const auto verifier = positionOf(phases, "NATIVE_EFFECT_VERIFIER_RELEASED_DURABLE");
    if (!verifier || !(*writer < *verifier && *verifier < *sourceAfter)) mismatch();
  }
  // One success terminal anywhere in the journal rules out a cancelled reading, whatever the last
  // rows say.
  if (positionOf(phases, kLiveSuccessTerminalPhase)) mismatch();
  const Json& host = rows[*hostReturn];
  const std::string session = textOf(host, "session_uuid");
  const std::string form = textOf(host, "authorization_form_digest");
  // The two values are compared with the row they were just read from, because textOf gives empty
  // text for a missing member. They are then held to a parsable UUID and a 64-character form
  // digest.
  if (!textIs(host, "session_uuid", session) || !Uuid::parse(session) || !textIs(host, "authorization_form_digest", form) ||
      form.size() != 64) {
    mismatch();
  }
  for (std::size_t index = count - 3; index < count; ++index) {
    const Json& row = rows[index];
    if (!textIs(row, "session_uuid", session) || !textIs(row, "authorization_form_digest", form) ||
        !textIs(row, "producer_class", kCancelFinalizer) || textOf(row, "cancel_detail").empty()) {
      mismatch();
    }
  }
  for (const Json& row : rows) {
    if (!matchesBinding(row, binding)) mismatch();
  }
  if (!digestIs64(rows.back())) mismatch();
  // The row count is reported as the sequence, and the last row's digest as the journal digest.
  return V2BrokerResult(true, "DURABLE_CANCELLED_REPLAYED", std::string(kLiveCancelledTerminal), std::nullopt, count,
                        textOf(rows.back(), "digest"), V2BrokerTrustClass::productionSigned);
}

// Accepts an abort only from an operation that never got past the early phases: the rows before
// the two abort rows must be a leading part of kAbortableBody, with at least one present.
V2BrokerResult abortReply(const std::vector<Json>& rows, const V2BrokerBinding& binding) {
  const std::vector<std::string> phases = phasesOf(rows);
  const std::size_t count = phases.size();
  if (count <= 2 || phases[count - 2] != kAborted || phases[count - 1] != kAbortedTerminal) mismatch();
  const std::size_t body = count - 2;
  // Keeps the loop within the four listed phases. Five rows leave a body of 3, which is compared
  // entry by entry; seven leave 5 and are refused here.
  if (body > kAbortableBody.size()) mismatch();
  for (std::size_t index = 0; index < body; ++index) {
    if (phases[index] != kAbortableBody[index]) mismatch();
  }
  for (const Json& row : rows) {
    if (!matchesBinding(row, binding)) mismatch();
  }
  if (!digestIs64(rows.back())) mismatch();
  return V2BrokerResult(true, "DURABLE_SAFE_ABORT_REPLAYED", std::string(kAbortedTerminal), std::nullopt, count,
                        textOf(rows.back(), "digest"), V2BrokerTrustClass::productionSigned);
}

// A run that ended needing recovery (its client failed it, or lost it
// after the target was touched): read back as what it is, never as a
// journal that fails its chain.
V2BrokerResult recoveryRequiredReply(const std::vector<Json>& rows, const V2BrokerBinding& binding) {
  // Such a run can break off at many points, so only the last row is judged, not the order before
  // it. Its sequence must equal the row count: with 12 rows it has to say 12.
  const Json& last = rows.back();
  if (!matchesBinding(last, binding) || !digestIs64(last) || !sequenceIs(last, "sequence", rows.size())) mismatch();
  return V2BrokerResult(true, "DURABLE_RECOVERY_REQUIRED_REPLAYED", std::string(kRecoveryRequiredTerminal),
                        std::nullopt, rows.size(), textOf(last, "digest"), V2BrokerTrustClass::productionSigned);
}

}  // namespace

V2BrokerResult V2BrokerCore::replayedLiveTerminal(const V2BrokerBinding& binding,
                                                  const std::optional<Uuid>& expectedSessionID) {
  requireOnStateQueue("replayedLiveTerminal");
  const std::vector<Json> rows = ledger_->rows(binding.operationUUID);
  try {
    // Only a failed proof is turned into journalMismatch. Errors from reading the ledger arise
    // before the try block and reach the caller unchanged.
    const V2LiveTerminalReplayProof proof = V2LiveTerminalReplayProof::validate(
        rows, V2LiveTerminalReplayProof::Expected::fromBinding(binding, expectedSessionID));
    return V2BrokerResult::durableLiveTerminal(proof.sequence, proof.digest);
  } catch (const V2LiveTerminalReplayError&) {
    mismatch();
  }
}

V2BrokerResult V2BrokerCore::replayedCancelledTerminal(const V2BrokerBinding& binding) {
  requireOnStateQueue("replayedCancelledTerminal");
  return cancelReply(ledger_->rows(binding.operationUUID), binding);
}

// Lets a client learn how its operation ended without a live session, from the journal alone. The
// peer is checked first, then its ownership of the journal, and only then does the last phase
// choose which reply is built.
V2BrokerResult V2BrokerCore::readDurableTerminal(const V2ValidatedPeer& peer, const V2BrokerBinding& binding) {
  requireOnStateQueue("readDurableTerminal");
  const bool trusted = requiredTrust_ == V2BrokerTrustClass::productionSigned &&
                       peer.trustClass() == V2BrokerTrustClass::productionSigned &&
                       peer.signingIdentity() == V2BrokerConstants::appID && peer.effectiveUID() &&
                       *peer.effectiveUID() != environment_.brokerUID &&
                       request_checks::isAuditSession(peer.auditSessionID());
  if (!trusted) throw V2BrokerError(V2BrokerErrorCode::untrustedPeer);
  binding.validate();
  const std::vector<Json> rows = ledger_->rows(binding.operationUUID);
  const Json& first = rows.front();
  // The first row names the owner. The audit session must match as well as the uid, so the same
  // user asking from another login session is refused. The refusal is untrustedPeer, not
  // journalMismatch, since the journal itself is not in question.
  const bool owner = textIs(first, "phase", "OPERATION_BOUND") &&
                     textIs(first, "operation_uuid", binding.operationUUID.lowercase()) &&
                     textIs(first, "target_token_digest", binding.targetTokenDigest) &&
                     textIs(first, "manifest_digest", binding.manifestDigest) &&
                     optionalTextIs(first, "volume_label_hex", binding.volumeLabelHex) &&
                     optionalTextIs(first, "volume_label_capacity_evidence_sha256",
                                    binding.volumeLabelCapacityEvidenceSHA256) &&
                     sequenceIs(first, "requesting_uid", *peer.effectiveUID()) &&
                     sequenceIs(first, "requesting_audit_session", *peer.auditSessionID());
  if (!owner) throw V2BrokerError(V2BrokerErrorCode::untrustedPeer);
  const std::string last = textOf(rows.back(), "phase");
  // No session is expected here, as the client may have lost it; the proof is validated without
  // one, on rows read anew from the ledger.
  if (last == kLiveSuccessTerminalPhase) return replayedLiveTerminal(binding, std::nullopt);
  if (last == kLiveCancelledTerminal) return cancelReply(rows, binding);
  if (last == kAbortedTerminal) return abortReply(rows, binding);
  if (last == kRecoveryRequiredTerminal) return recoveryRequiredReply(rows, binding);
  // The ledger took the whole chain; it just has no end yet (the run goes
  // on, or a crash of the daemon interrupted it): not a broken journal.
  throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
}

}  // namespace morve
