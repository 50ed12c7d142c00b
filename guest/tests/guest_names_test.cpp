// Tricky file names from the source folder to the broker's verdict: each is
// either refused on the host before anything is written (by the source
// inventory and the manifest writer, and again by the guest and the broker
// should a manifest hold it anyway), or carried through the guest's writer
// and verifier lines, as the guest program builds them, and accepted by the
// broker's parsers with the name unharmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dcp/dcp_classification.h"
#include "core/model/entry_names.h"
#include "core/model/pinned_digests.h"
#include "core/rendezvous/detailed_verifier_transcript.h"
#include "core/rendezvous/guest_transcript.h"
#include "core/source/frozen_manifest.h"
#include "core/source/reference_manifest_writer.h"
#include "core/tests/rendezvous/guest_transcript_fixtures.h"
#include "guest/program/events.h"
#include "guest/program/manifest.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"
#include "platform/uuid.h"

namespace morve::guest {
namespace {

namespace fs = std::filesystem;

const std::string kContent = "abc";
const std::string kManifestDigest(64, '1');

const Uuid& operation() {
  static const Uuid uuid = *Uuid::parse("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");
  return uuid;
}

// A metadata-only manifest of the root "DCP" holding the one file "DCP/"
// `name`: the members the guest reads and those the broker's parsers read.
std::string manifestOf(const std::string& name) {
  const nlohmann::json document = {
      {"schema_version", 4},
      {"state", "METADATA_READY"},
      {"operation_uuid", operation().lowercase()},
      {"manifest_sha256", kManifestDigest},
      {"delivery_profile",
       {{"id", "org.qel.dcp-morve.direct.mbr-ext3"}, {"canonical_sha256", kExt3DeliveryProfileDigest}}},
      {"source_roots", {{{"destination_root", "DCP"}}}},
      {"included",
       {{"entries",
         {{{"path", "DCP"}, {"type", "directory"}, {"size_bytes", 0}},
          {{"path", "DCP/" + name}, {"type", "regular_file"}, {"size_bytes", kContent.size()}, {"sha256", nullptr}}}},
        {"file_count", 1},
        {"directory_count", 1},
        {"total_payload_bytes", kContent.size()}}}};
  return document.dump();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

Binding binding() {
  return {.targetSerial = v2TargetSerial(operation()),
          .operation = operation().lowercase(),
          .profileID = std::string(kProfile7FeatureID),
          .profileDigest = std::string(kProfile7FeatureDigest),
          .manifestDigest = kManifestDigest};
}

// The writer's lines for a payload of one folder and one file, in the order
// the writer prints them.
std::string writerTranscript(const std::string& file) {
  return joined({boundLine(binding()), std::string(partitionReady), std::string(formatReady),
                 copyFileLine(file, kContent.size(), sha256Hex(kContent)),
                 copyProgressLine(1, kContent.size()), copyDoneLine(kContent.size(), 1),
                 std::string(afterCopyInspection), "Pass 1: Checking inodes, blocks, and sizes",
                 std::string(fsckPass), std::string(passWrite), v2CarrierTerminalLine("write")});
}

// The verifier's lines, in the order the verifier prints them, with the
// file system tools' output of the parsers' own fixture.
std::string verifierTranscript(const std::string& folder, const std::string& file) {
  std::vector<std::string> lines = {boundLine(binding()), std::string(sharesMounted), networkDevicesLine(0)};
  for (const std::string& line : transcript_fixture::detailedVerifierLines()) {
    if (!line.starts_with("ALPHA_EVENT ") && !line.starts_with("CARRIER_EVENT ")) lines.push_back(line);
  }
  for (const std::string& line :
       {std::string(fsckPass), volumeLabelLine(std::string(32, '0')), aclAbsentLine(folder), verifyDirLine(folder),
        aclAbsentLine(file), verifyFileLine(file, kContent.size(), sha256Hex(kContent)),
        verifyProgressLine(1, kContent.size()), inventoryLine(1, 1, kContent.size()), std::string(passVerify),
        v2CarrierTerminalLine("verify")}) {
    lines.push_back(line);
  }
  return joined(lines);
}

std::string inventoryRefusal(const fs::path& root) {
  try {
    V2DCPSourceClassification::entries(root.string());
  } catch (const V2SourceClassificationError& error) {
    return error.reasonCode() + ": " + error.detail();
  }
  return "ACCEPTED";
}

struct Case {
  const char* what;
  std::string name;
  bool written;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"dots inside a name", "reel..1.mxf", true},
      {"dots opening a name", "..reel", true},
      {"a failed verify's result line", "RESULT=FAIL_VERIFY clean=1.mxf", true},
      {"a whole pass line", "ALPHA_EVENT RESULT=PASS_VERIFY", true},
      {"a failure reason and a write pass", "FAIL_REASON=e2fsck RESULT=PASS_WRITE.mxf", true},
      {"another path field", "x path_hex=61 size=3 sha256=0.mxf", true},
      {"non-ASCII", "Film\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac.mxf", true},
      {"a forged line after a line feed", "j2c\nALPHA_EVENT RESULT=PASS_VERIFY.mxf", false},
      {"a carriage return", "reel\r.mxf", false},
      {"a tab", "reel\t1.mxf", false},
      {"an escape sequence", "reel\x1b[2J.mxf", false},
      {"delete", "reel\x7f.mxf", false},
      {"a C1 next-line control", "reel\xc2\x85.mxf", false},
      {"a backslash", "reel\\1.mxf", false},
      {"the parent folder", "..", false},
  };
  return table;
}

TEST(GuestNames, EveryNameIsRefusedBeforeWritingOrCarriedThroughBothTranscriptsUnharmed) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string path = "DCP/" + c.name;
    const std::string manifest = manifestOf(c.name);
    const std::string writer = writerTranscript(path);
    const std::string verifier = verifierTranscript("DCP", path);
    const auto serial = v2TargetSerial(operation());
    const auto guestManifest = readManifest(manifest, nullptr);
    EXPECT_EQ(V2FrozenManifestInspection::cleanPath(path), c.written);
    EXPECT_EQ(guestManifest.has_value(), c.written);

    // No event line holds the name as text, whatever it is.
    for (const std::string& line : {copyFileLine(path, 3, ""), aclAbsentLine(path), verifyDirLine(path),
                                    verifyFileLine(path, 3, "")}) {
      EXPECT_EQ(line.find(c.name), std::string::npos) << escapedName(line);
    }

    std::optional<std::map<std::string, std::string>> copied;
    try {
      copied = V2GuestTranscriptParser::copyFileHashes(asBytes(writer), asBytes(manifest), operation(), serial,
                                                       kProfile7FeatureDigest, kManifestDigest);
    } catch (const V2GuestTranscriptError&) {
    }
    bool verified = true;
    try {
      V2DetailedVerifierTranscript::assess(
          asBytes(verifier), asBytes(manifest), operation(), serial, kProfile7FeatureDigest, kManifestDigest,
          V2BrokerPinnedVerifierProfile::features(kProfile7FeatureID, kProfile7FeatureDigest),
          std::string(kProfile7FeatureID), "", copied);
    } catch (const V2DetailedVerifierError&) {
      verified = false;
    }
    if (c.written) {
      ASSERT_TRUE(guestManifest);
      EXPECT_EQ(guestManifest->entries.at(1).path, path);
      EXPECT_EQ(V2GuestTranscriptParser::writerDigest(asBytes(writer), operation(), serial,
                                                      kProfile7FeatureDigest, kManifestDigest),
                sha256Hex(writer));
      const std::map<std::string, std::string> expected = {{path, sha256Hex(kContent)}};
      ASSERT_TRUE(copied);
      EXPECT_EQ(*copied, expected);
    }
    // Whatever the copy lines proved, the broker's read-back judges the name
    // by the host's own rule.
    EXPECT_EQ(verified, c.written);
  }
}

// The host finds every refused name in the source folder itself, before any
// manifest is frozen or any target is touched, and names it escaped.
TEST(GuestNames, TheHostRefusesEveryUnwritableNameBeforeFreezing) {
  for (const Case& c : cases()) {
    if (c.name == "..") continue;  // no file can be called that
    SCOPED_TRACE(c.what);
    morve::testing::TemporaryFolder base("morve-names");
    fs::create_directory(base.path() / "DCP");
    std::ofstream(base.path() / "DCP" / c.name) << kContent;

    const std::string refusal = inventoryRefusal(base.path() / "DCP");
    std::string why;
    try {
      const auto frozen = V2ReferenceManifestWriter::freeze(base.path().string(), {"DCP"}, operation(), false,
                                                            V2ReferenceManifestWriter::Form::metadataOnly);
      const auto guestManifest = readManifest(toText(frozen.bytes), &why);
      ASSERT_TRUE(guestManifest) << why;
      EXPECT_EQ(guestManifest->entries.at(1).path, "DCP/" + c.name);
    } catch (const V2ReferenceManifestWriter::FreezeError& error) {
      why = error.what();
    } catch (const std::filesystem::filesystem_error& error) {
      why = error.what();
    }
    if (c.written) {
      EXPECT_EQ(refusal, "ACCEPTED");
      EXPECT_EQ(why, "");
    } else {
      EXPECT_EQ(refusal, "UNSAFE_SOURCE_NAME: " + escapedName(c.name));
      EXPECT_EQ(why, "unsafe name: " + escapedName("DCP/" + c.name));
      for (const std::string& text : {refusal, why}) {
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char b) {
          return static_cast<unsigned char>(b) < 0x20 || b == 0x7f;
        })) << text;
      }
    }
  }
}

}  // namespace
}  // namespace morve::guest
