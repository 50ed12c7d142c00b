// The verifier's read-back, checked line by line: one acknowledgement per
// directory and per regular file of the frozen reference manifest (with its
// size and SHA-256), one no-ACL-no-xattr line per entry, the superblock facts
// of the delivery profile and the five passes of the filesystem check. An
// accepted transcript condenses into an observation whose evidence digest
// binds transcript, manifest, profile, counts, bytes and filesystem UUID.
// Every line that names an entry carries it as "path_hex=" and the lowercase
// hexadecimal of its bytes (core/model/entry_names.h), never as text.
//
// Every assessment, accepted or not, leaves a small diagnostics record for
// its operation in a process-wide cache of at most eight records, which the
// broker's diagnostics snapshot reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

enum class V2DetailedVerifierErrorCode { invalid };
inline const char* name(V2DetailedVerifierErrorCode) { return "invalid"; }
using V2DetailedVerifierError = FamilyError<V2DetailedVerifierErrorCode>;

// The expected ext2/ext3 features of each delivery profile, keyed by the
// profile id and its pinned digest.
class V2BrokerPinnedVerifierProfile {
 public:
  V2BrokerPinnedVerifierProfile() = delete;

  // The digest pinned for the ext3 candidate profile, which only the
  // verifier knows.
  static constexpr std::string_view profile3FeatureCandidateDigest =
      "b6051fc117933c4ad2bd172c337e46908524cf8df5bb61310b4223f385ce5b79";

  // Throws V2DetailedVerifierError(invalid) for a pair that is no row.
  static std::vector<std::string> features(std::string_view id, std::string_view digest);
};

struct V2DetailedVerifierObservation {
  std::string transcriptDigest;
  std::string manifestDigest;
  std::int64_t fileCount = 0;
  std::int64_t directoryCount = 0;
  std::int64_t payloadBytes = 0;
  Uuid filesystemUUID;
  std::string evidenceDigest;

  bool operator==(const V2DetailedVerifierObservation&) const = default;
};

class V2DetailedVerifierTranscript {
 public:
  V2DetailedVerifierTranscript() = delete;

  // Opens the evidence digest input.
  static constexpr std::string_view evidenceDomain = "MORVE_V2_DETAILED_VERIFIER_EVIDENCE_V001";

  // Refuses with V2DetailedVerifierError(invalid); passes on the verifier
  // digest's V2GuestTranscriptError and a CanonicalJsonError for a manifest
  // that is not JSON. `expectedVolumeLabelHex` empty means no label.
  // `copyHashes` stand in for the manifest's file hashes under schema 4.
  static V2DetailedVerifierObservation assess(
      ByteView transcript, ByteView frozenManifest, const Uuid& operation,
      std::string_view targetSerial, std::string_view profileDigest,
      std::string_view manifestDigest, const std::vector<std::string>& expectedFeatures,
      const std::optional<std::string>& expectedProfileID, std::string_view expectedVolumeLabelHex,
      const std::optional<std::map<std::string, std::string>>& copyHashes);

  // Whether a verifier transcript shows file contents other than the ones
  // the writer recorded: the digests of its read-back lines ("VERIFY_FILE
  // ... sha256=<hex>"), taken as a multiset, differ from `copyHashes`'
  // values. Only the digests are compared, so the form the lines name their
  // paths in does not matter; a transcript that is no UTF-8 shows nothing.
  // The caller establishes first that the transcript is a verifier's pass.
  static bool readBackDiffers(ByteView transcript, const std::map<std::string, std::string>& copyHashes);

  // The operation's last diagnostics record, or {"state":"NOT_OBSERVED"}.
  static Json diagnosticSnapshot(const Uuid& operation);

  static constexpr std::size_t diagnosticCapacity = 8;
};

}  // namespace morve
