// The evidence that lets one job move on after its physical steps. A barrier
// or proof counts only when every one of its flags is set (`valid`); which
// job it belongs to and whether it comes in the right state is decided by
// the scheduler, not by the record.
#pragma once

#include <string>

#include "core/batch/batch_records.h"
#include "platform/canonical_json.h"

namespace morve {

// The writer of a job has finished and let go of the target.
struct WriterBarrier {
  bool copyAndGoldenFlushComplete = false;
  bool goldenTranscriptAccepted = false;
  bool vmStopped = false;
  bool consumerClosed = false;
  bool exactConsumerExitObserved = false;
  bool writerLeaseRetired = false;
  bool masterRevalidated = false;

  // All seven flags.
  bool valid() const;

  Json toJson() const;
  static WriterBarrier fromJson(const Json& value);
};

// A separate, read-only verification of the target has finished and let go
// of it.
struct VerificationProof {
  bool goldenVerifyAccepted = false;
  bool separateVerifier = false;
  bool guestReadOnly = false;
  bool vmStopped = false;
  bool consumerClosed = false;
  bool exactConsumerExitObserved = false;

  // All six flags.
  bool valid() const;

  Json toJson() const;
  static VerificationProof fromJson(const Json& value);
};

// The release evidence of one target, bound to the job's captured master
// handle and to the cleanup receipt it was derived from.
struct ReturnProof {
  std::string handleId;
  std::string receiptId;
  ResourceKind kind = ResourceKind::physical;
  bool allConsumersExited = false;
  bool masterClosed = false;
  bool exclusivityReleased = false;
  bool durableReturn = false;
  bool sourceUnchanged = false;

  // The five flags; the handle, receipt and kind are the scheduler's to
  // compare.
  bool valid() const;

  Json toJson() const;
  static ReturnProof fromJson(const Json& value);
};

}  // namespace morve
