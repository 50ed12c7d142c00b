// The writer carrier's copy access sealed into a metadata-only reference
// manifest: what the carrier decodes is exactly the access given, sealed
// into the digest, and the broker inspects the manifest as before.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/protocol/metadata_copy_access.h"
#include "core/source/frozen_manifest_inspection.h"
#include "core/source/reference_manifest_writer.h"
#include "core/tests/source/reference_manifest_fixture.h"

namespace morve {
namespace {

using testing::FrozenSource;
using testing::inspectionFailureOf;

// Follows one access through sealing, decoding and inspection, with the plain manifest kept beside
// the sealed one for comparison.
TEST(ReferenceManifestWriterCopyAccess, TheWriterCarrierReadsTheCopyAccessAndTheBrokerStillInspectsTheManifest) {
  FrozenSource source({"DCP_A"});
  MORVE_REQUIRE_FROZEN_SOURCE(source);
  source.writePackages(false);
  const std::vector<std::string> names{"DCP_A"};
  // One operation runs through the freeze, both decodes and the inspection binding; they have to
  // agree on it.
  const Uuid operation = source.tree().operation;
  // Copy access can be added to the metadata-only form alone; the full form is refused at the end
  // of this test.
  const auto plain = V2ReferenceManifestWriter::freeze(source.base(), names, operation, false,
                                                       V2ReferenceManifestWriter::Form::metadataOnly);
  const Json access{{"borrowSocket", "/tmp/morve-source-borrow-x/borrow"}, {"capacity", 65536}, {"rdev", 0},
                    {"readerPID", 4242}, {"scope", "OWNED_FILE"}, {"ownedPath", "/home/u/stick.img"},
                    {"sourceGeneration", std::string(64, 'b')}, {"sourceIdentity", std::string(64, 'a')}};
  // Sealing gives back a new manifest with its own bytes, document and digest. The plain one stays
  // as it was, which the comparisons below rely on.
  const auto sealed = V2ReferenceManifestWriter::withCopyAccess(plain, access);

  EXPECT_NE(sealed.manifestDigest, plain.manifestDigest);
  // Each manifest is decoded under its own digest. One without copy access is no error: decode
  // then gives no value.
  EXPECT_EQ(V2MetadataCopyAccess::decode(sealed.bytes, operation, sealed.manifestDigest), access);
  EXPECT_EQ(V2MetadataCopyAccess::decode(plain.bytes, operation, plain.manifestDigest), std::nullopt);
  EXPECT_THROW(V2MetadataCopyAccess::decode(sealed.bytes, operation, plain.manifestDigest), V2MetadataCopyAccessError)
      << "the copy access is sealed into the digest";
  // Takes out what sealing added and compares the rest. The digest must go from both documents,
  // because it covers the access and so differs between them.
  Json withoutAccess = sealed.document;
  withoutAccess["generator"].erase("source_access");
  withoutAccess.erase("manifest_sha256");
  Json original = plain.document;
  original.erase("manifest_sha256");
  EXPECT_EQ(withoutAccess, original) << "nothing else changes";

  V2SourceShareContract::Request request = source.tree().request(names);
  // The request has to name the sealed digest, not the plain one, since the sealed bytes are what
  // gets inspected.
  request.manifestDigest = sealed.manifestDigest;
  request.payloadPolicyDigest = V2FrozenManifestInspection::pinnedPolicy();
  request.sourceIdentityDigest = V2ReferenceManifestWriter::sourceIdentityDigest(source.base(), names);
  // Made after the request's digests are filled in, because the binding below takes the digest of
  // the finished contract.
  const V2SourceShareContract contract = V2SourceShareContract::make(request);
  const V2FrozenManifestInspectionBinding binding{.operationUUID = operation,
                                                  .manifestDigest = sealed.manifestDigest,
                                                  .profileDigest = V2FrozenManifestInspection::pinnedEXT3AlphaProfile(),
                                                  .payloadPolicyDigest = V2FrozenManifestInspection::pinnedPolicy(),
                                                  .sourceShareDigest = contract.digest()};
  // Inspection gets the sealed bytes, and the binding and the contract both name their digest. The
  // added member must not make the inspector refuse them.
  EXPECT_EQ(inspectionFailureOf([&] { V2FrozenManifestInspector::inspect(sealed.bytes, binding, contract); }), "");

  const auto full = V2ReferenceManifestWriter::freeze(source.base(), names, operation, false);
  // Both refusals are argument errors: the first for a manifest of the full form, the second for
  // an access that is an array and not an object.
  EXPECT_THROW(V2ReferenceManifestWriter::withCopyAccess(full, access), std::invalid_argument);
  EXPECT_THROW(V2ReferenceManifestWriter::withCopyAccess(plain, Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace morve
