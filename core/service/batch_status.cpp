/*
 * Builds the status reply for one slot in two steps, so that the provider lock is held only while
 * state is read. gather copies what the reply needs into a Snapshot under that lock; document and
 * render then work from the snapshot alone, without touching the shared tables. Facts that could
 * not be observed are named in the reply instead of being given a value, and diagnostics are added
 * only if the whole reply still fits its limits.
 */
#include "core/service/batch_status.h"

#include <mutex>

#include "core/live/batch_road.h"
#include "core/model/broker_error.h"
#include "core/service/batch_admission.h"
#include "core/service/batch_provider_gate.h"
#include "core/service/broker_xpc_service.h"
#include "core/service/s4b_provider.h"

namespace morve {

namespace {

Json capturedFactsDocument(const S4CapturedFacts& facts) {
  Json document{{"masterAlive", facts.masterAlive},
                {"DAClaimHeld", facts.daClaimHeld},
                {"targetIdentity", facts.admission.targetIdentity},
                {"generation", facts.admission.generation},
                {"bytes", facts.admission.bytes},
                {"sector", facts.admission.sector},
                {"noWriter", facts.noWriter},
                {"noVerifier", facts.noVerifier}};
  // An absent value means unknown, which is not the same as false, so the key is left out and
  // listed as not observed.
  if (facts.exlockHeld) {
    document["EXLOCKHeld"] = *facts.exlockHeld;
  } else {
    document["notObserved"] = Json::array({"EXLOCKHeld"});
  }
  return document;
}

// Sizes are measured in the same form that is sent, so a measured length is the length on the
// wire.
std::string written(const Json& value) { return canonicalJson(value, CanonicalForm::platformWriter); }

}  // namespace

S4BatchStatus::Snapshot S4BatchStatus::gather(const std::shared_ptr<V2BrokerCore>& core, int slot,
                                              const Json& context, const Uuid& operation) {
  // Held until the snapshot is returned, so that the table entries copied below belong to one
  // moment.
  const std::lock_guard guard(S4BProvider::lock());
  const S4BatchState& tables = S4BProvider::batchState();
  Snapshot snapshot;
  snapshot.epoch = S4BProvider::epoch();
  snapshot.context = context;
  snapshot.phase = V2BatchControl::s4NativePhase(*core);
  if (tables.admittedGate && tables.admittedGate->execution() == BatchExecutionPolicy::parallel) {
    snapshot.parallelMembers = tables.admittedGate->members().size();
  }
  if (const auto failure = tables.nativeFailures.find(slot); failure != tables.nativeFailures.end()) {
    snapshot.nativeFailure = failure->second;
  }
  if (V2BatchRoad::s4CapturedStage(*core)) {
    // A refusal to give the facts becomes part of the snapshot, so the rest of the status can
    // still be reported.
    try {
      snapshot.capturedFacts = V2BatchControl::s4CapturedFacts(core, *S4BProvider::port());
    } catch (const std::exception& error) {
      snapshot.capturedFactsRefusal = rejectionReason(error);
    }
  }
  if (const auto stages = tables.nativeStages.find(slot); stages != tables.nativeStages.end()) {
    snapshot.nativeStages = stages->second;
  }
  if (const auto receipt = tables.receipts.find(slot); receipt != tables.receipts.end()) {
    snapshot.receipt = receipt->second;
    const auto reason = tables.terminalReasons.find(slot);
    // Without a recorded reason for the slot, the receipt's own result stands in.
    snapshot.terminalReason = reason != tables.terminalReasons.end() ? reason->second : receipt->second.result;
  }
  snapshot.diagnostics = V2BatchControl::s4DiagnosticSnapshot(*core, operation);
  return snapshot;
}

Json S4BatchStatus::document(const Snapshot& snapshot) {
  Json reply{{"accepted", true},
             {"epoch", snapshot.epoch},
             {"context", snapshot.context},
             {"phase", snapshot.phase},
             {"receiptAvailable", snapshot.receipt.has_value()}};
  // Present only for a parallel batch; three members give a maxActiveVMs of 3.
  if (snapshot.parallelMembers) {
    reply["parallelReservation"] =
        Json{{"maxActiveVMs", *snapshot.parallelMembers},
             {"vCPUPerVM", CanonicalBatchAdmission::parallelCPUPerVM},
             {"memoryBytesPerVM", CanonicalBatchAdmission::parallelMemoryPerVM},
             {"hostRecoveryMemoryBytes", CanonicalBatchAdmission::parallelHostRecoveryMemory}};
  }
  if (snapshot.nativeFailure) {
    reply["nativeFailureScope"] = snapshot.nativeFailure->scope;
    reply["nativeFailureReason"] = snapshot.nativeFailure->reason;
  }
  // There are three outcomes: the facts, a refusal listing what was not observed, or no key at all
  // when the slot was not at the captured stage.
  if (snapshot.capturedFacts) {
    reply["capturedFacts"] = capturedFactsDocument(*snapshot.capturedFacts);
  } else if (snapshot.capturedFactsRefusal) {
    reply["capturedFacts"] =
        Json{{"notObserved", Json::array({"masterAlive", "DAClaimHeld", "EXLOCKHeld", "noWriter", "noVerifier"})},
             {"refusal", *snapshot.capturedFactsRefusal}};
  }
  if (!snapshot.nativeStages.empty()) {
    Json stages = Json::object();
    for (const auto& [kind, receipt] : snapshot.nativeStages) stages[kind] = receipt.toJson();
    reply["nativeStages"] = std::move(stages);
  }
  if (snapshot.receipt) {
    reply["terminalReason"] = snapshot.terminalReason.value_or(snapshot.receipt->result);
    // Said as the receipt says it; a receipt that does not say is named.
    if (snapshot.receipt->hostReturnAttempted) {
      reply["hostReturnAttempted"] = *snapshot.receipt->hostReturnAttempted;
    } else {
      // This list sits at the top level of the reply, apart from the one inside capturedFacts.
      reply["notObserved"] = Json::array({"hostReturnAttempted"});
    }
    reply["receipt"] = snapshot.receipt->toJson();
  }
  return reply;
}

Bytes S4BatchStatus::render(const Snapshot& snapshot) {
  Json reply = document(snapshot);
  if (snapshot.diagnostics) {
    try {
      const std::size_t without = written(reply).size();
      const std::size_t diagnostics = written(*snapshot.diagnostics).size();
      // A first test on the separate sizes, with an allowance for joining them, avoids building a
      // combined document that is plainly too large.
      if (diagnostics <= diagnosticsBytes && without + diagnostics + diagnosticsJoinBytes <= replyLimitBytes) {
        Json with = reply;
        with["nativeDiagnostics"] = *snapshot.diagnostics;
        // The combined text is measured again as really written, against the forwarding budget.
        // The reply is replaced only after this passes, so a failure at any earlier step leaves it
        // whole and without diagnostics.
        if (written(with).size() <= forwardBudgetBytes) reply = std::move(with);
      }
    } catch (const std::exception&) {
      // Diagnostics that cannot be written are left out.
    }
  }
  const std::string text = written(reply);
  return Bytes(text.begin(), text.end());
}

Bytes S4BatchStatus::reply(const std::shared_ptr<V2BrokerCore>& core, int slot, const Json& context,
                           const Uuid& operation) {
  return render(gather(core, slot, context, operation));
}

}  // namespace morve
