// The manifest writer's output is what the inspection accepts: the whole
// tree frozen with its digests, under the ext3 or the ext2 profile, and a
// change on disk after the freeze is caught.
#include "core/source/reference_manifest_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/source/frozen_manifest_inspection.h"
#include "core/tests/source/reference_manifest_fixture.h"
#include "platform/testing/syscall_fault.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

using testing::FrozenSource;
using testing::inspectionFailureOf;

// The digest is held as a function pointer, so the pinned value is fetched when a test runs and
// not while the parameter list is being built. Entries that leave out the form get fullContent.
struct Profile {
  bool ext2;
  const std::string& (*digest)();
  V2ReferenceManifestWriter::Form form = V2ReferenceManifestWriter::Form::fullContent;
};

class ReferenceManifestWriterTest : public ::testing::TestWithParam<Profile> {};

TEST_P(ReferenceManifestWriterTest, FreezesWhatTheInspectionAccepts) {
  FrozenSource source({"DCP_A", "DCP_B"});
  MORVE_REQUIRE_FROZEN_SOURCE(source);
  // A metadata-only manifest holds exactly the files the packages name.
  const bool metadataOnly = GetParam().form == V2ReferenceManifestWriter::Form::metadataOnly;
  source.writePackages(!metadataOnly);
  const std::vector<std::string> names{"DCP_A", "DCP_B"};
  const Uuid operation = source.tree().operation;

  const V2ReferenceManifestWriter::Frozen frozen =
      V2ReferenceManifestWriter::freezeInto(source.base(), names, operation, GetParam().ext2, source.tree().control(),
                                            GetParam().form);
  EXPECT_EQ(frozen.document["schema_version"], metadataOnly ? 4 : 2);
  EXPECT_EQ(frozen.document["state"], metadataOnly ? "METADATA_READY" : "FROZEN");
  EXPECT_EQ(frozen.document.contains("source_metadata_inventory"), metadataOnly);
  if (metadataOnly) {
    EXPECT_TRUE(frozen.document["generator"].is_object() && !frozen.document["generator"].contains("source_access"))
        << "a folder source read in place";
  }
  // Read in binary so that no byte is translated. The inspection below works on the returned
  // bytes, and this comparison is what ties its result to the file on disk.
  std::ifstream written(source.tree().control() + "/REFERENCE_MANIFEST.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::string(frozen.bytes.begin(), frozen.bytes.end()));

  // The order is fixed by the digests: the manifest digest exists only after the freeze, the
  // contract is made from a request that holds it, and the binding in turn needs the contract's
  // digest.
  V2SourceShareContract::Request request = source.tree().request(names);
  request.manifestDigest = frozen.manifestDigest;
  request.payloadPolicyDigest = V2FrozenManifestInspection::pinnedPolicy();
  request.sourceIdentityDigest = V2ReferenceManifestWriter::sourceIdentityDigest(source.base(), names);
  EXPECT_EQ(request.sourceIdentityDigest, testing::sourceIdentityDigestFor(source.base(), names));
  const V2SourceShareContract contract = V2SourceShareContract::make(request);
  const V2FrozenManifestInspectionBinding binding{.operationUUID = operation,
                                                  .manifestDigest = frozen.manifestDigest,
                                                  .profileDigest = GetParam().digest(),
                                                  .payloadPolicyDigest = V2FrozenManifestInspection::pinnedPolicy(),
                                                  .sourceShareDigest = contract.digest()};
  V2FrozenManifestInspection inspection;
  // The result is assigned inside the callable so that its file count can be compared below.
  EXPECT_EQ(inspectionFailureOf([&] { inspection = V2FrozenManifestInspector::inspect(frozen.bytes, binding, contract); }),
            "");
  std::size_t files = 0;
  // Adds a comparison result, so a regular file counts as 1 and a directory as 0.
  for (const Json& entry : frozen.document["included"]["entries"]) files += entry["type"] == "regular_file";
  EXPECT_EQ(static_cast<std::size_t>(inspection.fileCount), files);

  // The same source frozen for another operation differs only where the
  // operation is named, and one reading sealed anew for it is that freeze.
  const Uuid another = Uuid::random();
  // This freeze reads the source again, while forOperation works from the first result alone. Both
  // must come before the payload file is changed further down, or the two could not agree.
  const V2ReferenceManifestWriter::Frozen again =
      V2ReferenceManifestWriter::freeze(source.base(), names, another, GetParam().ext2, GetParam().form);
  const V2ReferenceManifestWriter::Frozen resealed = V2ReferenceManifestWriter::forOperation(frozen, another);
  EXPECT_EQ(resealed.bytes, again.bytes);
  EXPECT_EQ(resealed.manifestDigest, again.manifestDigest);
  EXPECT_NE(resealed.manifestDigest, frozen.manifestDigest);
  Json other = again.document;
  Json mine = frozen.document;
  // The loop takes pointers so that the two copies are edited in place and the frozen documents
  // stay whole. The manifest digest has to go along with operation_uuid because it covers that
  // member.
  for (Json* document : {&other, &mine}) {
    document->erase("operation_uuid");
    document->erase("manifest_sha256");
    if (document->contains("included")) (*document)["included"].erase("content_sha256");
  }
  EXPECT_EQ(other, mine);

  // A payload file changed after the freeze no longer matches.
  std::ofstream(source.at("DCP_B/ASSETMAP.xml"), std::ios::app) << " ";
  // The temporary stream is closed at the end of its statement, so the added space is on disk
  // before this inspection runs. It alters the file's length as well as its content. Only the fact
  // of a refusal is checked, not its text.
  EXPECT_NE(inspectionFailureOf([&] { V2FrozenManifestInspector::inspect(frozen.bytes, binding, contract); }), "");
}

TEST(ReferenceManifestWriterErrors, AFileThatCannotBeReadNamesTheStepAndErrno) {
  const testing::TemporaryFolder base;
  std::filesystem::create_directory(base.path() / "DCP_A");
  std::ofstream(base.path() / "DCP_A" / "ASSETMAP.xml") << "<AssetMap/>";
  std::string text;
  // Stays empty if freeze throws nothing, so the comparison below then fails instead of passing on
  // a default value.
  std::optional<V2ReferenceManifestWriter::FreezeErrorCode> code;
  // The error is caught inside the callable and its parts are copied out, because the exception
  // object does not outlive the handler.
  ASSERT_TRUE(testing::runWithFailingCall(SYS_read, EIO, [&] {
    try {
      (void)V2ReferenceManifestWriter::freeze(base.path().string(), {"DCP_A"}, Uuid::random(), false);
    } catch (const V2ReferenceManifestWriter::FreezeError& error) {
      code = error.code();
      text = error.what();
    }
  }));
  EXPECT_EQ(code, V2ReferenceManifestWriter::FreezeErrorCode::unreadable);
  // The message joins the failed step, the full path of the file, the errno name and the system's
  // text for it.
  EXPECT_EQ(text, "read " + base.path().string() + "/DCP_A/ASSETMAP.xml: EIO (Input/output error)");
}

// Runs both file systems in both forms, four cases in all. The digest function must match the ext2
// flag, since the flag steers the freeze and the function supplies the profile the inspection is
// bound to.
INSTANTIATE_TEST_SUITE_P(Profiles, ReferenceManifestWriterTest,
                         ::testing::Values(Profile{false, &V2FrozenManifestInspection::pinnedEXT3AlphaProfile},
                                           Profile{true, &V2FrozenManifestInspection::pinnedEXT2AlphaProfile},
                                           Profile{false, &V2FrozenManifestInspection::pinnedEXT3AlphaProfile,
                                                   V2ReferenceManifestWriter::Form::metadataOnly},
                                           Profile{true, &V2FrozenManifestInspection::pinnedEXT2AlphaProfile,
                                                   V2ReferenceManifestWriter::Form::metadataOnly}),
                         [](const ::testing::TestParamInfo<Profile>& info) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores; ext2 with metadataOnly becomes "Ext2MetadataOnly". A new
                           // member of Profile that tells two cases apart has to enter the name
                           // too.
                           return std::string(info.param.ext2 ? "Ext2" : "Ext3") +
                                  (info.param.form == V2ReferenceManifestWriter::Form::metadataOnly ? "MetadataOnly"
                                                                                                    : "FullContent");
                         });

}  // namespace
}  // namespace morve
