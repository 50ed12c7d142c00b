/*
 * Judges and converts the three proofs that move a job forward. Each valid() is a plain
 * conjunction of the proof's flags, and neither toJson nor fromJson calls it, so an incomplete
 * proof can be written, read and reported like a complete one. Code that acts on a decoded proof
 * has to call valid() itself.
 */
#include "core/batch/proofs.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;

// All seven flags count equally: six true and masterRevalidated false gives false. The result does
// not tell which flag was missing, so a caller who needs that must look at the fields.
bool WriterBarrier::valid() const {
  return copyAndGoldenFlushComplete && goldenTranscriptAccepted && vmStopped && consumerClosed &&
         exactConsumerExitObserved && writerLeaseRetired && masterRevalidated;
}

Json WriterBarrier::toJson() const {
  return Json{
      {"copyAndGoldenFlushComplete", copyAndGoldenFlushComplete},
      {"goldenTranscriptAccepted", goldenTranscriptAccepted},
      {"vmStopped", vmStopped},
      {"consumerClosed", consumerClosed},
      {"exactConsumerExitObserved", exactConsumerExitObserved},
      {"writerLeaseRetired", writerLeaseRetired},
      {"masterRevalidated", masterRevalidated},
  };
}

WriterBarrier WriterBarrier::fromJson(const Json& value) {
  const FieldReader read(value);
  WriterBarrier barrier;
  // A false flag is ordinary data, not a decoding error; the barrier comes back with it and
  // valid() then answers false.
  barrier.copyAndGoldenFlushComplete = read.flag("copyAndGoldenFlushComplete");
  barrier.goldenTranscriptAccepted = read.flag("goldenTranscriptAccepted");
  barrier.vmStopped = read.flag("vmStopped");
  barrier.consumerClosed = read.flag("consumerClosed");
  barrier.exactConsumerExitObserved = read.flag("exactConsumerExitObserved");
  barrier.writerLeaseRetired = read.flag("writerLeaseRetired");
  barrier.masterRevalidated = read.flag("masterRevalidated");
  return barrier;
}

// vmStopped, consumerClosed and exactConsumerExitObserved also occur in WriterBarrier, but these
// are the proof's own members. A complete writer barrier contributes nothing here; the flags must
// be set again for the verifier.
bool VerificationProof::valid() const {
  return goldenVerifyAccepted && separateVerifier && guestReadOnly && vmStopped && consumerClosed &&
         exactConsumerExitObserved;
}

Json VerificationProof::toJson() const {
  return Json{
      {"goldenVerifyAccepted", goldenVerifyAccepted},
      {"separateVerifier", separateVerifier},
      {"guestReadOnly", guestReadOnly},
      {"vmStopped", vmStopped},
      {"consumerClosed", consumerClosed},
      {"exactConsumerExitObserved", exactConsumerExitObserved},
  };
}

VerificationProof VerificationProof::fromJson(const Json& value) {
  const FieldReader read(value);
  VerificationProof proof;
  proof.goldenVerifyAccepted = read.flag("goldenVerifyAccepted");
  proof.separateVerifier = read.flag("separateVerifier");
  proof.guestReadOnly = read.flag("guestReadOnly");
  proof.vmStopped = read.flag("vmStopped");
  proof.consumerClosed = read.flag("consumerClosed");
  proof.exactConsumerExitObserved = read.flag("exactConsumerExitObserved");
  return proof;
}

// Looks at the five flags only. handleId, receiptId and kind are left out, so a proof that names
// another job's handle can still be valid here; comparing the handle with the job's own is a
// separate test for the caller.
bool ReturnProof::valid() const {
  return allConsumersExited && masterClosed && exclusivityReleased && durableReturn && sourceUnchanged;
}

Json ReturnProof::toJson() const {
  return Json{
      {"handleId", handleId},
      {"receiptId", receiptId},
      {"kind", text(kind)},
      {"allConsumersExited", allConsumersExited},
      {"masterClosed", masterClosed},
      {"exclusivityReleased", exclusivityReleased},
      {"durableReturn", durableReturn},
      {"sourceUnchanged", sourceUnchanged},
  };
}

ReturnProof ReturnProof::fromJson(const Json& value) {
  const FieldReader read(value);
  ReturnProof proof;
  proof.handleId = read.text("handleId");
  proof.receiptId = read.text("receiptId");
  // An enum, not free text: it is parsed by resourceKindFromText, the counterpart of the
  // text(kind) used for writing.
  proof.kind = read.raw("kind", resourceKindFromText);
  proof.allConsumersExited = read.flag("allConsumersExited");
  proof.masterClosed = read.flag("masterClosed");
  proof.exclusivityReleased = read.flag("exclusivityReleased");
  // This flag alone does not make the proof valid: with durableReturn true and masterClosed false,
  // valid() is false.
  proof.durableReturn = read.flag("durableReturn");
  proof.sourceUnchanged = read.flag("sourceUnchanged");
  return proof;
}

}  // namespace morve
