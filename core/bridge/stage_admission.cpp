/*
 * Decides whether a stage receipt is admitted for a batch whose epoch and contexts were fixed at
 * construction. `accept` passes its guards through an S4StageGuardDiagnostic, whose `require`
 * records the result and throws on failure, so reaching a line means that the guards above it
 * held. The diagnostic's document is kept on refusal and success alike, while the set of used
 * event ids changes only on success.
 */
#include "core/bridge/stage_admission.h"

#include <cmath>
#include <utility>

#include "core/bridge/message_window.h"
#include "core/bridge/stage_guard_diagnostic.h"

namespace morve {

namespace {

// Gives member names without their values, in the order tested: contexts that differ in slot and
// mode yield ["slot","mode"].
Json mismatchedFields(const S4JobContext& registered, const S4JobContext& carried) {
  Json fields = Json::array();
  if (registered.slot != carried.slot) fields.push_back("slot");
  if (registered.key != carried.key) fields.push_back("key");
  if (registered.target != carried.target) fields.push_back("target");
  if (registered.masterHandleId != carried.masterHandleId) fields.push_back("masterHandleId");
  if (registered.freezeDigest != carried.freezeDigest) fields.push_back("freezeDigest");
  if (registered.mode != carried.mode) fields.push_back("mode");
  return fields;
}

// Empty text passes, so a caller that needs a digest must check the length as well.
bool isLowerHexText(const std::string& text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void requireProofs(S4StageGuardDiagnostic& diagnostic, const S4NativeStageReceipt& receipt) {
  constexpr S4ReceiptErrorCode evidence = S4ReceiptErrorCode::evidence;
  if (receipt.kind == kWriterStageKind) {
    diagnostic.require(receipt.writer.has_value(), "STAGE_WRITER_PRESENT", evidence);
    // Reached only with a writer present, since the `require` above throws otherwise; the
    // dereference relies on that order.
    diagnostic.require(receipt.writer->valid(), "STAGE_WRITER_VALID", evidence);
    diagnostic.require(!receipt.verifier.has_value(), "STAGE_NO_VERIFIER_PROOF", evidence);
  } else if (receipt.kind == kVerifyStageKind) {
    diagnostic.require(receipt.verifier.has_value(), "STAGE_VERIFIER_PRESENT", evidence);
    diagnostic.require(receipt.verifier->valid(), "STAGE_VERIFIER_VALID", evidence);
    diagnostic.require(!receipt.writer.has_value(), "STAGE_NO_WRITER_PROOF", evidence);
  } else {
    // Takes the default code, so an unknown kind is refused as binding, not as evidence.
    diagnostic.require(false, "STAGE_KIND");
  }
}

}  // namespace

S4StageReceiptAdmission::S4StageReceiptAdmission(std::string epoch, const std::vector<S4JobContext>& contexts)
    : epoch_(std::move(epoch)) {
  for (const S4JobContext& context : contexts) {
    if (!contexts_.emplace(context.key.operationId, context).second) {
      throw S4ReceiptError(S4ReceiptErrorCode::binding);
    }
  }
}

void S4StageReceiptAdmission::accept(const S4NativeStageReceipt& receipt, double now) {
  S4StageGuardDiagnostic diagnostic(receipt, now);
  diagnostic.set("expectedEpoch", S4StageGuardDiagnostic::uuid(epoch_));
  diagnostic.set("actualEpoch", S4StageGuardDiagnostic::uuid(receipt.providerEpoch));
  try {
    diagnostic.require(receipt.providerEpoch == epoch_, "STAGE_EPOCH");

    const auto registered = contexts_.find(receipt.context.key.operationId);
    if (registered == contexts_.end()) {
      // Set before the guard throws, so that the kept document tells an unknown operation from a
      // differing context.
      diagnostic.set("contextMismatchFields", Json::array({"operationNotRegistered"}));
    } else if (registered->second != receipt.context) {
      diagnostic.set("contextMismatchFields", mismatchedFields(registered->second, receipt.context));
    }
    diagnostic.require(registered != contexts_.end() && registered->second == receipt.context, "STAGE_CONTEXT");
    diagnostic.require(receipt.context.mode == kMorvMode, "STAGE_MODE");
    diagnostic.require(isUuidText(receipt.eventId), "STAGE_EVENT_UUID");

    const bool seen = used_.contains(receipt.eventId);
    diagnostic.set("replayAlreadySeen", seen);
    diagnostic.require(!seen, "STAGE_EVENT_REPLAY");
    // Both times are tested before they are compared: a NaN issue time would otherwise be refused
    // under the name STAGE_FUTURE.
    diagnostic.require(std::isfinite(receipt.issuedAt), "STAGE_ISSUED_NONFINITE");
    diagnostic.require(std::isfinite(now), "STAGE_NOW_NONFINITE");
    diagnostic.require(now >= receipt.issuedAt, "STAGE_FUTURE");
    // Both bounds are inclusive: a receipt issued at 100 passes from now = 100 up to exactly 100
    // plus the window.
    diagnostic.require(now - receipt.issuedAt <= kMessageWindowSeconds, "STAGE_EXPIRED");
    diagnostic.require(receipt.nativeProofDigest.size() == 64, "STAGE_PROOF_LENGTH");
    diagnostic.require(isLowerHexText(receipt.nativeProofDigest), "STAGE_PROOF_HEX");
    requireProofs(diagnostic, receipt);
  } catch (const S4ReceiptError&) {
    lastDiagnostic_ = diagnostic.json();
    throw;
  }
  // Comes last, so a receipt refused by any guard, such as STAGE_PROOF_HEX, does not use up its
  // event id.
  used_.insert(receipt.eventId);
  lastDiagnostic_ = diagnostic.json();
}

}  // namespace morve
