#include "core/bridge/stage_receipt.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;

Json S4NativeStageReceipt::toJson() const {
  Json value{
      {"context", context.toJson()},
      {"providerEpoch", providerEpoch},
      {"eventId", eventId},
      {"kind", kind},
      {"issuedAt", batch_json::timeValue(issuedAt, "issuedAt")},
      {"nativeProofDigest", nativeProofDigest},
  };
  if (writer) value["writer"] = writer->toJson();
  if (verifier) value["verifier"] = verifier->toJson();
  return value;
}

S4NativeStageReceipt S4NativeStageReceipt::fromJson(const Json& value) {
  const FieldReader read(value);
  S4NativeStageReceipt receipt;
  receipt.context = read.record<S4JobContext>("context");
  receipt.providerEpoch = read.text("providerEpoch");
  receipt.eventId = read.text("eventId");
  receipt.kind = read.text("kind");
  receipt.issuedAt = read.time("issuedAt");
  receipt.nativeProofDigest = read.text("nativeProofDigest");
  receipt.writer = read.optionalRecord<WriterBarrier>("writer");
  receipt.verifier = read.optionalRecord<VerificationProof>("verifier");
  return receipt;
}

}  // namespace morve
