// The state-step request and reply of the broker protocol, the records that
// cross a slot's ".XPC" service (and the reply of its ".SourceXPC" service).
// The runtime client and the source producer write and read the very same
// records and schemas as the daemon, so the bounds here are the bounds the
// daemon enforces on arrival.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/model/broker_message.h"
#include "core/model/broker_result.h"
#include "platform/canonical_json.h"
#include "platform/xpc_record.h"

namespace morve {

// Bounds shared by the broker's records. Texts the broker compares with
// fixed forms get room beyond those forms, so that a wrong value reaches the
// check that names it instead of vanishing as an unreadable record.
namespace V2BrokerRecordBounds {
inline constexpr std::size_t identifierBytes = 64;   // UUID texts
inline constexpr std::size_t tokenBytes = 64;        // phases, journal states, purposes, stages, trust classes
inline constexpr std::size_t digestBytes = 256;      // digests, generations, anchors, profile identifiers
inline constexpr std::size_t pathBytes = 4096;       // source bases, control paths
inline constexpr std::size_t locatorBytes = 256;     // a disk's kernel name
inline constexpr std::size_t nameBytes = 1024;       // one selected source name
inline constexpr std::size_t maxNames = 64;          // selected source names
inline constexpr std::size_t reasonBytes = 8192;     // an error's text, which may name a path
inline constexpr std::size_t externalFormBytes = 256;
}  // namespace V2BrokerRecordBounds

// One state step of the protocol. Fields in the record's order; the record
// keys are the field names. Absent integer keys read 0, the five source and
// label texts default to empty, an absent session is no session.
struct V2AlphaBrokerRequest {
  std::int64_t version = 0;
  std::string operationUUID;
  std::string targetTokenDigest;
  std::string targetGeneration;
  std::string profileID;
  std::int64_t profileVersion = 0;
  std::string profileDigest;
  std::string manifestDigest;
  std::string sourceJournalAnchor;
  std::string sourceIdentityDigest;
  std::string payloadPolicyDigest;
  std::string sourceShareDigest;
  std::string volumeLabelHex;
  std::string volumeLabelCapacityEvidenceSHA256;
  std::optional<std::string> sessionID;
  std::int64_t sequence = 0;
  std::string phase;
  std::string journalState;
  std::string journalDigest;

  bool operator==(const V2AlphaBrokerRequest&) const = default;

  static const XpcRecordSchema& schema();
  // The record in decoded form.
  Json record() const;
  static V2AlphaBrokerRequest fromRecord(const XpcRecord& record);

  // The broker core's message. Throws V2BrokerError invalidRequest for an
  // operation UUID that does not parse, a session that is present but does
  // not parse (empty text included), a profile version outside 1 to
  // 4294967295 or a sequence below 1. Checks nothing else.
  V2BrokerMessage message() const;
};

// The broker's answer to one state step. Never grants physical authority:
// `physicalAuthority` is written false whatever it holds, and a record that
// says true does not read.
struct V2AlphaBrokerReply {
  bool accepted = false;
  std::string reason;
  std::string phase;
  std::optional<std::string> sessionID;
  std::int64_t sequence = 0;
  std::string journalDigest;
  std::string trustClass;
  bool physicalAuthority = false;
  bool productionComplete = false;
  bool ready = false;

  bool operator==(const V2AlphaBrokerReply&) const = default;

  // The answer made from a core result. The completion flags are set only
  // for an accepted, complete and ready result of production trust, phase
  // "LIVE_SUCCESS_TERMINAL", without a session and with a 64-byte digest.
  static V2AlphaBrokerReply fromResult(const V2BrokerResult& result);
  // The rejection: phase "REJECTED", trust class "DEV_UNQUALIFIED", nothing else.
  static V2AlphaBrokerReply rejection(std::string reason);

  static const XpcRecordSchema& schema();
  Json record() const;
  // Throws XpcError(malformedRecord) for a record that claims physical
  // authority, whose completion flags differ, or that claims completion
  // without the exact shape of a durable live success.
  static V2AlphaBrokerReply fromRecord(const XpcRecord& record);
};

}  // namespace morve
