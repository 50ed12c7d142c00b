// The identity anchor of the source volume for one operation: where the
// source base and each selected root were found and which volume held them,
// with the digests that tie it to the operation. Its digest must equal the
// share contract's source identity digest, which the operation's
// configuration fixed before the run; re-observing it proves the volume is
// still the one the run began with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/filesystem_identity.h"
#include "core/source/source_share_contract.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

enum class V2NativeSourceAnchorErrorCode {
  missingIdentity,
  sourceDrift,
  binding,
};

// The case name, which is the error's text.
const char* name(V2NativeSourceAnchorErrorCode code);

using V2NativeSourceAnchorError = FamilyError<V2NativeSourceAnchorErrorCode>;

// Heads the authority text of every anchor: 33 ASCII characters, the same
// in every program.
inline constexpr std::string_view kSourceAnchorAuthorityDomain =
    "morve_v2_alpha_source_anchor_auth";
static_assert(kSourceAnchorAuthorityDomain.size() == 33);

struct V2NativeSourceVolumeAnchor {
  // What was observed at one path: the volume that holds it and the path's
  // own no-follow status; the filesystem identity's record, whose anchor()
  // is the identity object of the canonical document.
  using Identity = V2SourceFilesystemIdentity;

  // One located entry: the path exactly as the share contract gives it, and
  // what was found there.
  struct Located {
    std::string path;
    Identity identity;

    bool operator==(const Located&) const = default;

    Json canonical() const;
  };

  Uuid operation;
  std::string sourceShareDigest;
  std::string sourceClass;
  Located base;
  // One entry per root of the share contract, in the contract's order.
  std::vector<Located> roots;
  std::string digest;
  std::string authorityDigest;

  // Every field in order, the fsid bytes included.
  bool operator==(const V2NativeSourceVolumeAnchor&) const = default;

  // Largest producer snapshot.
  static constexpr std::size_t maxSnapshotBytes = 65536;

  // Re-observes the contract, observes its source base and every root, and
  // re-observes the contract again; a lent source's anchor is its identity,
  // generation and roots, observed nowhere on the host. Throws V2NativeSourceAnchorError
  // (binding when the anchor's digest is not the contract's source identity
  // digest), or the contract's or an observation's error unchanged.
  static V2NativeSourceVolumeAnchor captureNative(const V2SourceShareContract& source);

  // A lent source's anchor digest: the SHA-256 of the canonical text of its
  // identity ("sourceGeneration", "sourceIdentity") and its root names in
  // byte order. Whoever plans a lent source's operation takes the source
  // identity digest from here.
  static std::string lentDigest(const V2SourceShareContract::Lent& lent, std::vector<std::string> rootNames);

  // Captures afresh and requires the result to equal this anchor; throws
  // sourceDrift when it differs, or any error of the capture.
  void reobserve(const V2SourceShareContract& source) const;

  // The identity of the folder at `path`, as the filesystem identity
  // observes it.
  static Identity observe(const std::string& path);

  // Checks the observed entries against the contract and computes the
  // digests. Throws sourceDrift for any disagreement.
  static V2NativeSourceVolumeAnchor build(const V2SourceShareContract& source, Located base,
                                          std::vector<Located> roots);

  // The canonical anchor document's bytes; its SHA-256 is the anchor digest.
  // Whoever writes an operation's configuration takes the source identity
  // digest from here.
  static std::string canonical(const Located& base, const std::vector<Located>& roots);

  // Lowercase hexadecimal SHA-256.
  static std::string sha(std::string_view bytes);

  // The snapshot the source producer sends: the observed identities, each
  // with its fsid whatever the filesystem, without the digests.
  Bytes producerSnapshot() const;

  // Rebuilds the producer's anchor from its snapshot against the receiver's
  // contract, recomputing every digest. Throws binding or missingIdentity,
  // sourceDrift from the build, or CanonicalJsonError for bytes that are not
  // JSON at all.
  static V2NativeSourceVolumeAnchor fromProducerSnapshot(ByteView snapshot,
                                                         const V2SourceShareContract& source);
};

}  // namespace morve
