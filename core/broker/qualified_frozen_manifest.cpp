/*
 * Stores the facts of a qualified manifest as given, without checking them; they all land in const
 * members, so the revocation flag, left at its default of false, is the one thing that can change
 * afterwards.
 */
#include "core/broker/qualified_frozen_manifest.h"

#include <utility>

namespace morve {

V2BrokerQualifiedFrozenManifest::V2BrokerQualifiedFrozenManifest(
    V2FrozenManifestInspection inspection, V2NativeSourceVolumeAnchor sourceAnchor, Uuid session,
    Uuid coordinatorNonce, std::string journalAnchorDigest, std::uint64_t journalAnchorSequence,
    bool delegatedSourceProducer)
    : inspection_(std::move(inspection)),
      sourceAnchor_(std::move(sourceAnchor)),
      session_(session),
      coordinatorNonce_(coordinatorNonce),
      journalAnchorDigest_(std::move(journalAnchorDigest)),
      journalAnchorSequence_(journalAnchorSequence),
      delegatedSourceProducer_(delegatedSourceProducer) {}

}  // namespace morve
