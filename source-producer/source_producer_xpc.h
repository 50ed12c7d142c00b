// The source producer's service of each broker slot (".SourceXPC"): its one
// method "submitSourceEvidence", the evidence record the producer sends and
// the broker reply it gets back. Both sides decode against the same schemas,
// so the bounds here are the bounds the broker enforces on arrival.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/xpc.h"

namespace morve {

// The producer's evidence for one source check. Field order and names are
// the record's keys.
struct V2AlphaSourceEvidenceRequest {
  std::string operationUUID;
  std::string purpose;
  std::string brokerSession;
  std::string producerNonce;
  std::int64_t journalSequence = 0;
  std::string journalDigest;
  std::string sourceClass;
  std::string sourceBase;
  std::vector<std::string> selectedNames;
  std::string controlPath;
  std::string sourceIdentityDigest;
  std::string sourceShareDigest;
  std::string inspectionDigest;
  Bytes manifestBytes;
  Bytes sourceObservationBytes;
  Bytes anchorObservationBytes;

  bool operator==(const V2AlphaSourceEvidenceRequest&) const = default;

  // The record in decoded form (bytes as JSON binary values).
  Json record() const;
  static V2AlphaSourceEvidenceRequest fromRecord(const XpcRecord& record);
};

// The broker's answer to one state step or evidence submission.
struct V2AlphaBrokerReply {
  bool accepted = false;
  std::string reason;
  std::string phase;
  std::optional<std::string> sessionID;
  std::int64_t sequence = 0;
  std::string journalDigest;
  std::string trustClass;
  // Always false: no reply ever grants physical authority.
  bool physicalAuthority = false;
  bool productionComplete = false;
  bool ready = false;

  bool operator==(const V2AlphaBrokerReply&) const = default;

  // The record in decoded form; `physicalAuthority` is written false
  // whatever the value holds.
  Json record() const;
  // Throws XpcError(malformedRecord) for a record that claims physical
  // authority.
  static V2AlphaBrokerReply fromRecord(const XpcRecord& record);
};

namespace V2AlphaSourceProducerXPC {

inline constexpr std::string_view interfaceName = "V2AlphaSourceProducerXPC";
inline constexpr std::string_view submitSourceEvidence = "submitSourceEvidence";
// The slot's service name ends in this, after the broker's service
// identifier and the slot suffix.
inline constexpr std::string_view serviceSuffix = ".SourceXPC";

// Bounds of the evidence: the manifest is at most the frozen manifest's own
// limit, the snapshots at most their producers' limits.
inline constexpr std::size_t maxManifestBytes = 16'777'216;
inline constexpr std::size_t maxSnapshotBytes = 65'536;
inline constexpr std::size_t maxPathBytes = 4096;
inline constexpr std::size_t maxSelectedNames = 64;
inline constexpr std::size_t maxNameBytes = 1024;
// The evidence frame: the manifest and snapshots in base64 with room for
// every text at its bound.
inline constexpr std::size_t maxRequestFrameBytes = 24 * 1024 * 1024;
inline constexpr std::size_t maxReplyFrameBytes = 16 * 1024;

const XpcRecordSchema& evidenceRequestSchema();
const XpcRecordSchema& brokerReplySchema();

// The interface, shared by the slot's listener and the producer.
std::shared_ptr<const XpcInterface> interface();

}  // namespace V2AlphaSourceProducerXPC

}  // namespace morve
