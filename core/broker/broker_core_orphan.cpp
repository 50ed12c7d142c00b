// The end of a client session without a terminal row: the session moves to
// the orphan, and the orphaned operation's journal is closed durably before
// the slot may bind another operation.
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/broker/broker_core.h"
#include "core/broker/journal_row_values.h"
#include "core/broker/terminal_replay.h"
#include "core/model/broker_error.h"
#include "core/scope/handoff_log.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

// Three more rows must still fit below 2^63 - 1.
constexpr std::uint64_t kOrphanSequenceLimit = 9223372036854775806ull;

constexpr std::array<std::string_view, 3> kLiveRows = {
    "LIVE_13_GATES_DURABLE", "LIVE_SUCCESS_CANDIDATE_DURABLE", "LIVE_SUCCESS_TERMINAL"};

struct DisconnectPair {
  std::string_view first;
  std::string_view terminal;
};

DisconnectPair pairFor(V2BrokerPhase phase) {
  if (phase == V2BrokerPhase::destructiveIntentDurable) {
    return {"RECOVERY_REQUIRED_CLIENT_DISCONNECT", "RECOVERY_REQUIRED_TERMINAL"};
  }
  return {"ABORTED_CLIENT_DISCONNECT", "ABORTED_CLIENT_DISCONNECT_TERMINAL"};
}

using journal_row::booleanIs;
using journal_row::sequenceIs;
using journal_row::textIs;
using journal_row::textOf;

// A missing member counts as empty text.
bool textOrEmptyIs(const Json& row, std::string_view key, std::string_view expected) {
  return row.contains(std::string(key)) ? textIs(row, key, expected) : expected.empty();
}

int liveRowIndex(std::string_view phase) {
  for (std::size_t index = 0; index < kLiveRows.size(); ++index) {
    if (kLiveRows[index] == phase) return static_cast<int>(index);
  }
  return -1;
}

// One row of a live run at expected index `index`, of the orphan's session.
bool passesRunCheck(const Json& row, std::size_t index, const V2BrokerCore::Session& session,
                    const Json& runFirst) {
  const V2BrokerBinding& binding = session.binding;
  const bool gateSetMatches = runFirst.contains("gate_set_digest")
                                  ? textIs(row, "gate_set_digest", textOf(runFirst, "gate_set_digest")) &&
                                        runFirst.at("gate_set_digest").is_string()
                                  : !row.contains("gate_set_digest");
  const bool terminal = index == 2;
  return textIs(row, "phase", kLiveRows[index]) &&
         textIs(row, "operation_uuid", binding.operationUUID.lowercase()) &&
         textIs(row, "target_token_digest", binding.targetTokenDigest) &&
         textIs(row, "profile_digest", binding.profileDigest) &&
         textIs(row, "manifest_digest", binding.manifestDigest) &&
         textOrEmptyIs(row, "volume_label_hex", binding.volumeLabelHex) &&
         textOrEmptyIs(row, "volume_label_capacity_evidence_sha256",
                       binding.volumeLabelCapacityEvidenceSHA256) &&
         textIs(row, "session_uuid", session.sessionID.lowercase()) &&
         textIs(row, "producer_class", "SIGNED_BROKER_LIVE_GATE_FINALIZER") && gateSetMatches &&
         booleanIs(row, "production_complete", terminal) && booleanIs(row, "ready", terminal);
}

}  // namespace

void V2BrokerCore::installCarrierRetirement(
    const std::shared_ptr<V2BrokerCarrierRetirement>& retirement) {
  requireOnStateQueue("installCarrierRetirement");
  if (!retirement) throw V2BrokerError(Code::invalidRequest);
  carrierRetirement_ = retirement;
}

std::shared_ptr<V2BrokerCarrierRetirement> V2BrokerCore::carrierRetirement() const {
  requireOnStateQueue("carrierRetirement");
  return carrierRetirement_.lock();
}

void V2BrokerCore::invalidateSourceProducer(const Uuid&) {
  requireOnStateQueue("invalidateSourceProducer");
}

void V2BrokerCore::invalidate(const Uuid& connectionID) {
  requireOnStateQueue("invalidate");
  if (!state_.active || state_.active->connectionID != connectionID) return;
  if (environment_.ownerInvalidated) environment_.ownerInvalidated(shared_from_this());
  // The provider's stop may have ended the session already.
  if (!state_.active || state_.active->connectionID != connectionID) return;

  state_.phaseExitEvent.reset();
  state_.phaseTimer.reset();
  dropSourceEvidence();

  state_.orphaned = std::exchange(state_.active, std::nullopt);
  if (state_.orphaned->effectAnchor) state_.orphaned->effectAnchor->revoke();
  if (state_.coordinator) state_.coordinator->revoke();
  if (state_.qualifiedManifest) state_.qualifiedManifest->revoke();
  state_.capacityEvidence.reset();

  if (!liveLifetime_) {
    // Not repeated: nothing native is held, so a failure here leaves only
    // rows that a later orphan attempt or the execution cycle settles.
    try {
      finishOrphanedAfterCleanup();
    } catch (const std::exception& error) {
      const auto* brokerError = dynamic_cast<const V2BrokerError*>(&error);
      h8Note("ORPHAN_TERMINAL_DEFERRED",
             "operation=" + state_.orphaned->binding.operationUUID.lowercase() + " error=" + error.what() +
                 (brokerError && !brokerError->detail().empty() ? " detail=" + brokerError->detail() : ""));
    }
    return;
  }
  liveLifetime_->connectionLost();
}

std::shared_ptr<V2BrokerCarrierRetirement> V2BrokerCore::requireNothingHeldFor(
    const Uuid& operation) const {
  if (liveLifetime_ && !liveLifetime_->nativeResourcesReleased()) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  std::shared_ptr<V2BrokerCarrierRetirement> retirement = carrierRetirement_.lock();
  if (requiredTrust_ == V2BrokerTrustClass::productionSigned &&
      (!retirement || !retirement->canTeardown(operation))) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  return retirement;
}

void V2BrokerCore::releaseClosedOperation(const Uuid& operation) {
  liveLifetime_.reset();
  state_.coordinator.reset();
  if (state_.qualifiedManifest) state_.qualifiedManifest->revoke();
  state_.qualifiedManifest.reset();
  state_.capacityEvidence.reset();
  terminalizedOperations_.insert(operation);
}

void V2BrokerCore::finishOrphanedAfterCleanup() {
  requireOnStateQueue("finishOrphanedAfterCleanup");
  if (!state_.orphaned) return;
  Session session = *state_.orphaned;
  const Uuid operation = session.binding.operationUUID;
  if (session.sequence >= kOrphanSequenceLimit) throw V2BrokerError(Code::outOfOrder);
  const bool production = requiredTrust_ == V2BrokerTrustClass::productionSigned;
  const std::shared_ptr<V2BrokerCarrierRetirement> retirement =
      requireNothingHeldFor(operation);

  if (production) {
    const std::vector<Json> rows = ledger_->rows(operation);
    if (session.sequence < 1 || rows.size() < session.sequence ||
        !textIs(rows[session.sequence - 1], "digest", session.journalDigest)) {
      throw V2BrokerError(Code::journalMismatch);
    }
    const Json& known = rows[session.sequence - 1];
    const std::string knownPhase = textOf(known, "phase");
    const int prefix = liveRowIndex(knownPhase) + 1;
    const std::vector<Json> tail(rows.begin() + static_cast<std::ptrdiff_t>(session.sequence),
                                 rows.end());
    const bool liveRun = knownPhase == kLiveRows[2] ||
                         (!tail.empty() && textOf(tail.front(), "phase").starts_with("LIVE_"));
    if (liveRun) {
      std::vector<Json> run;
      if (prefix > 0) run.push_back(known);
      run.insert(run.end(), tail.begin(), tail.end());
      if (static_cast<std::size_t>(prefix) + tail.size() > 3 || run.empty()) {
        throw V2BrokerError(Code::journalMismatch);
      }
      for (std::size_t k = 0; k < run.size(); ++k) {
        const std::size_t index = prefix == 0 ? k : static_cast<std::size_t>(prefix - 1) + k;
        if (!passesRunCheck(run[k], index, session, run.front())) {
          throw V2BrokerError(Code::journalMismatch);
        }
      }
      const Json& runLast = run.back();
      if (jsonTextMember(runLast, "digest") == nullptr) {
        throw V2BrokerError(Code::journalMismatch);
      }
      session.sequence = rows.size();
      session.journalDigest = runLast.at("digest").get<std::string>();
      state_.orphaned = session;

      if (textIs(runLast, "phase", kLiveRows[2])) {
        // The whole success is durable: nothing to write, only to prove it.
        V2LiveTerminalReplayProof proof;
        try {
          proof = V2LiveTerminalReplayProof::validate(
              ledger_->rows(operation),
              V2LiveTerminalReplayProof::Expected::fromBinding(session.binding, session.sessionID));
        } catch (const V2LiveTerminalReplayError&) {
          throw V2BrokerError(Code::journalMismatch);
        }
        if (proof.sequence != session.sequence || proof.digest != session.journalDigest) {
          throw V2BrokerError(Code::journalMismatch);
        }
        if (retirement) retirement->teardownAfterObservedExit(operation);
        releaseClosedOperation(operation);
        state_.orphaned.reset();
        return;
      }
    }
  }

  const DisconnectPair pair = pairFor(session.phase);
  const auto append = [&](std::string_view phase) {
    const std::uint64_t next = session.sequence + 1;
    session.journalDigest =
        ledger_->append(operation, phase, session.binding, session.journalDigest,
                        static_cast<std::int64_t>(next), false);
    session.sequence = next;
    state_.orphaned = session;
  };

  Json last = ledger_->last(operation);
  const std::string lastPhase = textOf(last, "phase");
  const bool atKnownRow = journal_row::standsAt(last, session.journalDigest, session.sequence);
  if (atKnownRow && lastPhase != pair.first && lastPhase != pair.terminal) {
    append(pair.first);
    last = ledger_->last(operation);
  } else if (atKnownRow) {
    // An earlier attempt already stands on its own row of the pair; writing
    // the first row again would put it in the journal twice.
  } else if (lastPhase == pair.first && textIs(last, "previous", session.journalDigest) &&
             sequenceIs(last, session.sequence + 1)) {
    session.sequence += 1;
    session.journalDigest = textOf(last, "digest");
    state_.orphaned = session;
  } else if (lastPhase == pair.terminal &&
             (sequenceIs(last, session.sequence + 1) || sequenceIs(last, session.sequence + 2))) {
    session.sequence = last.at("sequence").get<std::uint64_t>();
    session.journalDigest = textOf(last, "digest");
    state_.orphaned = session;
  } else {
    throw V2BrokerError(Code::journalMismatch);
  }

  if (!textIs(last, "phase", pair.terminal)) {
    if (!textIs(last, "digest", session.journalDigest) || !textIs(last, "phase", pair.first)) {
      throw V2BrokerError(Code::journalMismatch);
    }
    append(pair.terminal);
    last = ledger_->last(operation);
  }

  if (!textIs(last, "phase", pair.terminal) || !textIs(last, "digest", session.journalDigest) ||
      !sequenceIs(last, session.sequence)) {
    throw V2BrokerError(Code::journalMismatch);
  }
  if (production && retirement) retirement->teardownAfterObservedExit(operation);
  releaseClosedOperation(operation);
  state_.orphaned.reset();
  state_.cancelRequested = false;
  state_.cancelRequestedAtStage.reset();
}

}  // namespace morve
