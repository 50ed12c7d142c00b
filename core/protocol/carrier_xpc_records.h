// The records of a slot's carrier rendezvous service (".CarrierXPC",
// interface `V2AlphaCarrierRendezvousXPC`), shared by the daemon's listener
// and the carrier programs: the carrier probe, the carrier registration
// (which carries the carrier's end of its channel socket as its one
// descriptor), and the begin and finish of a read-only product probe. Both
// ends encode and decode against the same schemas, so the bounds here are
// the ones the daemon enforces on arrival.
//
// A record that does not fit its schema (a key too many or missing, a text
// where an integer belongs) is refused by the service layer before the
// method runs, with the transport error malformedRecord; every other fault
// the broker finds is answered with the method's refusal reply. No reply of
// this service ever grants authority over a target: "physical_authority" is
// written false, and a reply that says true does not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/carrier_operation_binding.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/xpc.h"

namespace morve {

// The longest path of a carrier's channel socket, in bytes before the NUL.
// The carrier's platform holds 104 bytes in a Unix socket address (Linux
// 108), so the side that listens and the carrier that connects both keep to
// the smaller one.
inline constexpr std::size_t kCarrierSocketPathMaxBytes = 103;

namespace V2AlphaCarrierRendezvousXPC {

inline constexpr std::string_view interfaceName = "V2AlphaCarrierRendezvousXPC";
inline constexpr std::string_view serviceSuffix = ".CarrierXPC";

// Method names, in the protocol's order. "registerCarrier" carries exactly
// one descriptor, the carrier's end of its channel (a connected Unix stream
// socket); no other request carries any, and no reply does.
inline constexpr std::string_view beginReadOnlyProbe = "beginReadOnlyProbe";
inline constexpr std::string_view finishReadOnlyProbe = "finishReadOnlyProbe";
inline constexpr std::string_view probeCarrier = "probeCarrier";
inline constexpr std::string_view registerCarrier = "registerCarrier";

// The one request schema version.
inline constexpr std::int64_t schemaVersion = 1;

// The reason texts of the accepted replies, and the payload share's tag.
inline constexpr std::string_view probeAcceptedReason = "SIGNED_USER_PEER_BOUND_NO_AUTHORITY";
inline constexpr std::string_view registrationAcceptedReason = "CARRIER_BOUND_NO_FD_AUTHORITY";
inline constexpr std::string_view payloadTag = "morve_payload";

// The largest probe transcript a finish request carries.
inline constexpr std::size_t maxProbeTranscriptBytes = 65536;
// The most entries a finish reply lists.
inline constexpr std::size_t maxProbeEntries = 256;
// The most selected roots a registration reply names.
inline constexpr std::size_t maxPayloadRoots = 64;

std::shared_ptr<const XpcInterface> interface();

}  // namespace V2AlphaCarrierRendezvousXPC

// The carrier probe request: which operation the carrier believes it acts
// for. Keys "schema", "operation_uuid", "broker_session_uuid",
// "target_digest", "target_generation", "profile_digest", "manifest_digest".
struct V2CarrierProbeRequest {
  std::int64_t schema = V2AlphaCarrierRendezvousXPC::schemaVersion;
  std::string operationUUID;
  std::string brokerSessionUUID;
  std::string targetDigest;
  std::string targetGeneration;
  std::string profileDigest;
  std::string manifestDigest;

  bool operator==(const V2CarrierProbeRequest&) const = default;

  static V2CarrierProbeRequest forBinding(const V2CarrierOperationBinding& binding);

  static const XpcRecordSchema& recordSchema();
  Json record() const;
  static V2CarrierProbeRequest fromRecord(const XpcRecord& record);
};

// The registration request: the probe's keys and "role" ("write" or
// "verify", the role the carrier's own build admits).
struct V2CarrierRegistrationRequest {
  std::int64_t schema = V2AlphaCarrierRendezvousXPC::schemaVersion;
  std::string operationUUID;
  std::string brokerSessionUUID;
  std::string targetDigest;
  std::string targetGeneration;
  std::string profileDigest;
  std::string manifestDigest;
  std::string role;

  bool operator==(const V2CarrierRegistrationRequest&) const = default;

  static V2CarrierRegistrationRequest forBinding(const V2CarrierOperationBinding& binding, std::string role);

  static const XpcRecordSchema& recordSchema();
  Json record() const;
  static V2CarrierRegistrationRequest fromRecord(const XpcRecord& record);
};

// The reply of a carrier probe or registration. A refusal holds only
// "accepted" false, "reason" (the bare name of the refusing error case) and
// "physical_authority"; an accepted probe adds the two UUID texts; an
// accepted registration adds everything below.
struct V2CarrierRendezvousReply {
  bool accepted = false;
  std::string reason;
  // The request's own UUID texts, echoed unchanged.
  std::optional<std::string> operationUUID;
  std::optional<std::string> brokerSessionUUID;
  // Registration only: the fresh rendezvous nonce in lowercase, and where
  // the operation's source lies.
  std::optional<std::string> rendezvousNonce;
  std::optional<std::string> sourceShareDigest;
  std::optional<std::string> payloadTag;
  // Each selected root's runtime name to its host path.
  std::optional<std::map<std::string, std::string>> payloadRoots;
  std::optional<std::string> controlPath;

  bool operator==(const V2CarrierRendezvousReply&) const = default;

  static V2CarrierRendezvousReply refusal(std::string reason);

  static const XpcRecordSchema& recordSchema();
  Json record() const;
  // Throws XpcError(malformedRecord) for a reply that claims physical
  // authority, an accepted reply without the UUID texts, or a refusal that
  // carries more than its reason.
  static V2CarrierRendezvousReply fromRecord(const XpcRecord& record);
};

// The begin of a read-only probe of a whole disk: keys "schema",
// "operation_uuid", "bsd_locator" (the disk's kernel name, "sdb"),
// "target_token", "target_generation".
struct V2ReadOnlyProbeBeginRequest {
  std::int64_t schema = V2AlphaCarrierRendezvousXPC::schemaVersion;
  std::string operationUUID;
  std::string wholeDiskLocator;
  std::string targetToken;
  std::string targetGeneration;

  bool operator==(const V2ReadOnlyProbeBeginRequest&) const = default;

  static const XpcRecordSchema& recordSchema();
  Json record() const;
  static V2ReadOnlyProbeBeginRequest fromRecord(const XpcRecord& record);
};

// The begin reply. Accepted: "schema", "operation_uuid", "probe_nonce" and
// the claimed disk's "expected_rdev", "exact_bytes" and "logical_sector"
// (decimal texts). Refused: "reason".
struct V2ReadOnlyProbeBeginReply {
  bool accepted = false;
  std::string reason;
  std::optional<std::int64_t> schema;
  std::optional<std::string> operationUUID;
  std::optional<std::string> probeNonce;
  std::optional<std::string> expectedRdev;
  std::optional<std::string> exactBytes;
  std::optional<std::string> logicalSector;

  bool operator==(const V2ReadOnlyProbeBeginReply&) const = default;

  static const XpcRecordSchema& recordSchema();
  Json record() const;
  static V2ReadOnlyProbeBeginReply fromRecord(const XpcRecord& record);
};

// The finish of a read-only probe: keys "schema", "operation_uuid",
// "probe_nonce", "transcript" (the probe guest's console, bytes),
// "before_samples", "after_samples" (digests of the carrier's samples of
// the disk before and after).
struct V2ReadOnlyProbeFinishRequest {
  std::int64_t schema = V2AlphaCarrierRendezvousXPC::schemaVersion;
  std::string operationUUID;
  std::string probeNonce;
  Bytes transcript;
  std::string beforeSamples;
  std::string afterSamples;

  bool operator==(const V2ReadOnlyProbeFinishRequest&) const = default;

  static const XpcRecordSchema& recordSchema();
  Json record() const;
  static V2ReadOnlyProbeFinishRequest fromRecord(const XpcRecord& record);
};

// The finish reply: the selection metadata the probe found. Refused:
// "reason" only.
struct V2ReadOnlyProbeFinishReply {
  struct Entry {
    std::string nameHex;
    std::string kind;
    bool dcpLike = false;

    bool operator==(const Entry&) const = default;
  };
  struct Found {
    std::int64_t schema = V2AlphaCarrierRendezvousXPC::schemaVersion;
    std::string filesystem;
    std::string probeStatus;
    std::string inspectionScope;
    std::string filesystemHealth;
    std::string errorClass;
    // Decimal texts.
    std::string deviceBytes;
    std::string totalBytes;
    std::string usedBytes;
    std::string freeBytes;
    std::string availableBytes;
    std::int64_t entryCount = 0;
    std::int64_t dcpLikeCount = 0;
    std::vector<Entry> entries;
    // True only where the broker compared the samples itself; it never
    // reads the disk, so today always false.
    bool boundedSamplesUnchanged = false;

    bool operator==(const Found&) const = default;
  };

  bool accepted = false;
  std::string reason;
  std::optional<Found> found;

  bool operator==(const V2ReadOnlyProbeFinishReply&) const = default;

  static const XpcRecordSchema& recordSchema();
  Json record() const;
  static V2ReadOnlyProbeFinishReply fromRecord(const XpcRecord& record);
};

}  // namespace morve
