/*
 * Converts a stage receipt to and from JSON, leaving the envelope members to the base type's
 * functions and adding the digest and the two optional proofs.
 */
#include "core/bridge/stage_receipt.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;

Json S4NativeStageReceipt::toJson() const {
  Json value = Json::object();
  writeTo(value);
  value["nativeProofDigest"] = nativeProofDigest;
  if (writer) value["writer"] = writer->toJson();
  if (verifier) value["verifier"] = verifier->toJson();
  return value;
}

S4NativeStageReceipt S4NativeStageReceipt::fromJson(const Json& value) {
  const FieldReader read(value);
  S4NativeStageReceipt receipt;
  // Assigning through the base reference fills the envelope part alone; the receipt's own members
  // follow below.
  static_cast<S4NativeEnvelope&>(receipt) = readFrom(read);
  receipt.nativeProofDigest = read.text("nativeProofDigest");
  receipt.writer = read.optionalRecord<WriterBarrier>("writer");
  receipt.verifier = read.optionalRecord<VerificationProof>("verifier");
  return receipt;
}

}  // namespace morve
