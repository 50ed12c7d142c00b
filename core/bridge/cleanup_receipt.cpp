/*
 * Converts a cleanup receipt to and from JSON and tells whether the job's hold on its target has
 * ended. Both directions use the same member names, so a field added or renamed in one must be
 * changed in the other. Reading copies the values as they stand; the schema, age and binding of a
 * receipt are judged by the bridge, not here.
 */
#include "core/bridge/cleanup_receipt.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;

// True only when all seven closing flags are set. The host return is deliberately outside the
// test: an expired receipt with hostReturnComplete false can still show closed ownership, and the
// bridge then reports a failed return with nothing held.
bool S4CleanupReceipt::allClosed() const {
  return masterClosed && writerBorrowerClosed && verifierBorrowerClosed && vmStopped && exlockReleased &&
         daClaimReleased && serviceJobOwnershipReleased;
}

Json S4CleanupReceipt::toJson() const {
  Json value{
      {"schema", schema},
      {"receiptId", receiptId},
      {"providerEpoch", providerEpoch},
      {"context", context.toJson()},
      {"masterClosed", masterClosed},
      {"writerBorrowerClosed", writerBorrowerClosed},
      {"verifierBorrowerClosed", verifierBorrowerClosed},
      {"vmStopped", vmStopped},
      {"exlockReleased", exlockReleased},
      {"daClaimReleased", daClaimReleased},
      {"serviceJobOwnershipReleased", serviceJobOwnershipReleased},
      {"hostReturnComplete", hostReturnComplete},
      {"sourceUnchanged", sourceUnchanged},
      {"durable", durable},
      {"issuedAt", batch_json::timeValue(issuedAt, "issuedAt")},
      {"timestamp", timestamp},
      {"nativeProofDigest", nativeProofDigest},
      {"result", result},
  };
  // An absent optional is left out of the object altogether, so a return that was not attempted
  // (false) stays distinct from one the receipt says nothing about.
  if (terminalReason) value["terminalReason"] = *terminalReason;
  if (hostReturnAttempted) value["hostReturnAttempted"] = *hostReturnAttempted;
  return value;
}

S4CleanupReceipt S4CleanupReceipt::fromJson(const Json& value) {
  const FieldReader read(value);
  S4CleanupReceipt receipt;
  receipt.schema = read.text("schema");
  receipt.receiptId = read.text("receiptId");
  receipt.providerEpoch = read.text("providerEpoch");
  receipt.context = read.record<S4JobContext>("context");
  receipt.masterClosed = read.flag("masterClosed");
  receipt.writerBorrowerClosed = read.flag("writerBorrowerClosed");
  receipt.verifierBorrowerClosed = read.flag("verifierBorrowerClosed");
  receipt.vmStopped = read.flag("vmStopped");
  receipt.exlockReleased = read.flag("exlockReleased");
  receipt.daClaimReleased = read.flag("daClaimReleased");
  receipt.serviceJobOwnershipReleased = read.flag("serviceJobOwnershipReleased");
  receipt.hostReturnComplete = read.flag("hostReturnComplete");
  receipt.sourceUnchanged = read.flag("sourceUnchanged");
  receipt.durable = read.flag("durable");
  receipt.issuedAt = read.time("issuedAt");
  receipt.timestamp = read.text("timestamp");
  receipt.nativeProofDigest = read.text("nativeProofDigest");
  receipt.result = read.text("result");
  // These two may be missing, matching what toJson leaves out.
  receipt.terminalReason = read.optionalText("terminalReason");
  receipt.hostReturnAttempted = read.optionalFlag("hostReturnAttempted");
  return receipt;
}

}  // namespace morve
