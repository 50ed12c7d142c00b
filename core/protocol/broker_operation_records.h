// The broker protocol's records beside the state step: the guest progress
// reply, the source challenge reply, the request naming a live operation,
// the source producer's evidence, and the capacity, coordinator and
// authorization hand-offs that carry a state step under "control". Shared by
// the daemon, the runtime client and the source producer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/protocol/source_evidence_request.h"
#include "core/protocol/broker_step_records.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/xpc_record.h"

namespace morve {

// The guest's visual progress. The counts travel as decimal texts; the
// reader refuses a stage outside the five, a count that is not an unsigned
// 64-bit decimal, and a total below the completed count.
struct V2AlphaVisualProgressReply {
  std::string stage = "WAITING";
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;

  bool operator==(const V2AlphaVisualProgressReply&) const = default;

  static const XpcRecordSchema& schema();
  Json record() const;
  // Throws XpcError(malformedRecord).
  static V2AlphaVisualProgressReply fromRecord(const XpcRecord& record);
};

// The broker's answer to a request for a source-producer challenge.
struct V2AlphaSourceChallengeReply {
  bool accepted = false;
  std::string nonce;
  std::string reason;
  std::int64_t journalSequence = 0;
  std::string journalDigest;

  bool operator==(const V2AlphaSourceChallengeReply&) const = default;

  // accepted false, empty nonce, the reason, sequence 0, empty digest.
  static V2AlphaSourceChallengeReply rejection(std::string reason);

  static const XpcRecordSchema& schema();
  Json record() const;
  static V2AlphaSourceChallengeReply fromRecord(const XpcRecord& record);
};

// Names a live operation and its broker session.
struct V2AlphaSourceAfterPrepareRequest {
  std::string operationUUID;
  std::string brokerSession;

  bool operator==(const V2AlphaSourceAfterPrepareRequest&) const = default;

  static const XpcRecordSchema& schema();
  Json record() const;
  static V2AlphaSourceAfterPrepareRequest fromRecord(const XpcRecord& record);
};

// The source producer's evidence for one source check: the core's evidence
// request with its record on the wire.
struct V2AlphaSourceEvidenceRequest : V2SourceEvidenceRequest {
  bool operator==(const V2AlphaSourceEvidenceRequest&) const = default;

  static const XpcRecordSchema& schema();
  // The record in decoded form (bytes as JSON binary values).
  Json record() const;
  static V2AlphaSourceEvidenceRequest fromRecord(const XpcRecord& record);
};

// A read-only capacity observation of the target at `wholeDiskLocator`.
struct V2AlphaBrokerCapacityRequest {
  V2AlphaBrokerRequest control;
  std::string wholeDiskLocator;

  bool operator==(const V2AlphaBrokerCapacityRequest&) const = default;

  static const XpcRecordSchema& schema();
  Json record() const;
  static V2AlphaBrokerCapacityRequest fromRecord(const XpcRecord& record);
};

// The state step that binds the coordinator, with the facts of the source
// share contract the client proposes.
struct V2AlphaBrokerCoordinatorHandoff {
  V2AlphaBrokerRequest control;
  std::string sourceIdentityDigest;
  std::string payloadPolicyDigest;
  std::string sourceClass;
  std::string sourceBase;
  std::vector<std::string> selectedNames;
  std::string controlPath;
  std::string shareDigest;
  bool payloadReadOnly = false;
  bool controlReadOnly = false;
  std::int64_t networkDeviceCount = 0;

  bool operator==(const V2AlphaBrokerCoordinatorHandoff&) const = default;

  static const XpcRecordSchema& schema();
  Json record() const;
  static V2AlphaBrokerCoordinatorHandoff fromRecord(const XpcRecord& record);
};

// The user's authorization for the destructive step. Any length of form
// reads (within its bound); the methods take only 32 bytes.
struct V2AlphaBrokerAuthorizationHandoff {
  V2AlphaBrokerRequest control;
  std::string wholeDiskLocator;
  Bytes externalForm;

  bool operator==(const V2AlphaBrokerAuthorizationHandoff&) const = default;

  static const XpcRecordSchema& schema();
  Json record() const;
  static V2AlphaBrokerAuthorizationHandoff fromRecord(const XpcRecord& record);
};

}  // namespace morve
