/*
 * Checks the canonical text form, path folding, digest layouts and profile table of the reference
 * manifest. Text passes through body, which drops a final line feed and checks the size, and then
 * through parseCanonical, which takes a single byte layout; refusals are compared by the error's
 * text. The digest tests assemble the expected bytes by hand from a two-entry document and compare
 * their SHA-256 with what seal writes. seal has to run before digests, counts or totals are read,
 * because smallDocument leaves them out.
 */
#include "core/source/reference_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.h"

namespace morve {
namespace {

using Code = V2FrozenManifestErrorCode;
using Inspection = V2FrozenManifestInspection;
using Manifest = V2ReferenceManifest;

// Returns the error's text so that acceptance and each refusal can be compared as strings. An
// exception of another type is not caught here and fails the test.
template <typename Action>
std::string refusalOf(Action&& action) {
  try {
    action();
  } catch (const V2FrozenManifestError& error) {
    return error.what();
  }
  return "ACCEPTED";
}

// Both steps run inside one action, so a refusal by body looks the same as one by parseCanonical.
// Text without a final line feed passes through body whole, which is why most texts below omit it.
std::string parseRefusal(std::string_view text) {
  return refusalOf([&] { Manifest::parseCanonical(Manifest::body(asBytes(text))); });
}

TEST(ReferenceManifestFormTest, DropsExactlyOneFinalLineFeed) {
  EXPECT_EQ(Manifest::body(asBytes("{}\n")), "{}");
  EXPECT_EQ(Manifest::body(asBytes("{\"a\":1}")), "{\"a\":1}");
  EXPECT_EQ(parseRefusal("{}\n"), "ACCEPTED");
  // Only one line feed is dropped: the second one, or the carriage return in the next case, stays
  // in the text and makes it non-canonical.
  EXPECT_EQ(parseRefusal("{}\n\n"), "binding");
  EXPECT_EQ(parseRefusal("{}\r\n"), "binding");
}

TEST(ReferenceManifestFormTest, RefusesFilesOutsideTheSizeLimits) {
  // Two bytes are too few, while "{}\n" with three passes in the test above. The upper limit
  // counts the final line feed too.
  EXPECT_EQ(refusalOf([] { Manifest::body(asBytes("{}")); }), "invalidJSON");
  // This filler of spaces is no JSON, yet body takes it: the size check is separate from parsing.
  Bytes largest(Inspection::maxManifestBytes, ' ');
  largest.back() = '\n';
  EXPECT_EQ(Manifest::body(largest).size(), Inspection::maxManifestBytes - 1);
  largest.push_back('\n');
  EXPECT_EQ(refusalOf([&] { Manifest::body(largest); }), "invalidJSON");
}

TEST(ReferenceManifestFormTest, RefusesEveryLayoutButTheCanonicalOne) {
  EXPECT_EQ(parseRefusal(R"({"included":{},"kind":"a/b\u001f\u000aé"})"), "ACCEPTED");
  const std::vector<std::string> sameObjectOtherwiseWritten = {
      R"({"kind":"a/b\u001f\u000aé","included":{}})",       // members out of byte order
      R"({"included": {},"kind":"a/b\u001f\u000aé"})",      // space after a colon
      R"({"included":{},"kind":"a\/b\u001f\u000aé"})",      // escaped slash
      R"({"included":{},"kind":"a/b\u001f\né"})",           // short line feed escape
      R"({"included":{},"kind":"a/b\u001F\u000aé"})",       // upper-case escape digits
      R"({"included":{},"kind":"a/b\u001f\u000a\u00e9"})",  // non-ASCII as an escape
      "\xEF\xBB\xBF{\"included\":{},\"kind\":\"a/b\\u001f\\u000a\xC3\xA9\"}",  // byte-order mark
  };
  for (const std::string& text : sameObjectOtherwiseWritten) {
    EXPECT_EQ(parseRefusal(text), "binding") << text;
  }
  // A repeated member, a top level that is not an object and a truncated text give the same code
  // as a wrong layout, not "invalidJSON".
  EXPECT_EQ(parseRefusal(R"({"a":1,"a":1})"), "binding");
  EXPECT_EQ(parseRefusal(R"([{"a":1}])"), "binding");
  EXPECT_EQ(parseRefusal(R"("text")"), "binding");
  EXPECT_EQ(parseRefusal(R"({"a":)"), "binding");
}

TEST(ReferenceManifestFormTest, AcceptsOnlyWholeNumbersUpToTwoToTheFiftyThreeMinusOne) {
  EXPECT_EQ(parseRefusal(R"({"a":9007199254740991})"), "ACCEPTED");
  EXPECT_EQ(parseRefusal(R"({"a":0})"), "ACCEPTED");
  // These are well-formed JSON, and 1.0 and 1e0 even equal a whole number, but the written form or
  // the range is refused. They give "invalidJSON", whereas the leading zero in 01 is no JSON
  // number at all and gives "binding".
  for (const char* text :
       {R"({"a":9007199254740992})", R"({"a":1.0})", R"({"a":1e0})", R"({"a":-1})"}) {
    EXPECT_EQ(parseRefusal(text), "invalidJSON") << text;
  }
  // "-0" parses as the integer zero, whose canonical text is "0".
  EXPECT_NE(parseRefusal(R"({"a":-0})"), "ACCEPTED");
  EXPECT_EQ(parseRefusal(R"({"a":01})"), "binding");
}

TEST(ReferenceManifestFoldingTest, FoldsCaseDiacriticsAndCompositionPerComponent) {
  struct Vector {
    std::string a;
    std::string b;
    bool same;
  };
  // Folding may change the length: "Straße" and "STRASSE" meet only if ß becomes "ss". The false
  // rows guard against folding too much, so that separators, component borders and distinct
  // letters survive.
  const std::vector<Vector> vectors = {
      {"dcp_a/Reel1.mxf", "dcp_a/reel1.mxf", true},
      {"DCP_A/REEL1.MXF", "dcp_a/reel1.mxf", true},
      {"dcp_a/caf\u00e9.xml", "dcp_a/cafe\u0301.xml", true},  // composed and decomposed
      {"dcp_a/caf\u00e9.xml", "dcp_a/cafe.xml", true},        // accent dropped
      {"dcp_a/CAF\u00c9.xml", "dcp_a/cafe.xml", true},        // both at once
      {"dcp_a/\u00c5ngstr\u00f6m", "dcp_a/angstrom", true},
      {"dcp_a/\u212bngstr\u00f6m", "dcp_a/angstrom", true},  // Angstrom sign
      {"dcp_a/Stra\u00dfe", "dcp_a/STRASSE", true},
      {"dcp_a/reel1.mxf", "dcp_a/reel2.mxf", false},
      {"dcp_a/reel1.mxf", "dcp_ab/reel1.mxf", false},
      {"dcp_a/b/c", "dcp_a/b_c", false},
      {"dcp_a/\u00f8", "dcp_a/o", false},  // a letter, not a diacritic
  };
  for (const Vector& vector : vectors) {
    EXPECT_EQ(Manifest::foldedPath(vector.a) == Manifest::foldedPath(vector.b), vector.same)
        << vector.a << " / " << vector.b;
  }
  // Pins the folded text itself, where the loop compares only pairs. Leading, doubled and trailing
  // slashes vanish because empty components are dropped.
  EXPECT_EQ(Manifest::foldedPath("/dcp_a//Reel1.MXF/"), "dcp_a/reel1.mxf");
}

// The entry digests are the sole digests present; the directory has none, and its 4096 bytes show
// whether directory sizes leak into the payload total.
Json smallDocument(std::uint64_t schema) {
  return {{"schema_version", schema},
          {"delivery_profile", {{"id", "org.qel.dcp-morve.direct.mbr-ext3"}}},
          {"included",
           {{"entries",
             {{{"type", "directory"}, {"path", "DCP"}, {"size_bytes", 4096}, {"sha256", nullptr}},
              {{"type", "regular_file"},
               {"path", "DCP/a"},
               {"size_bytes", 3},
               {"sha256", sha256Hex("abc")}}}}}}};
}

Bytes be(std::uint64_t value, std::size_t width) { return Inspection::number(value, width); }

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

TEST(ReferenceManifestDigestTest, ContentDigestHashesTheFixedByteLayout) {
  const std::string profile = "org.qel.dcp-morve.direct.mbr-ext3";
  // The layout is domain, profile length and text, entry count, then per entry a type letter, path
  // length, path, size and 32 digest bytes. The record for "DCP/a" thus takes 1 + 4 + 5 + 8 + 32 =
  // 50 bytes. Length prefixes keep neighbouring texts from running into each other.
  Bytes expected;
  append(expected, asBytes(Inspection::contentDomain()));
  append(expected, be(profile.size(), 4));
  append(expected, asBytes(profile));
  append(expected, be(2, 8));
  expected.push_back('D');
  append(expected, be(3, 4));
  append(expected, asBytes("DCP"));
  append(expected, be(4096, 8));
  // Zero bytes hold the place of the missing directory digest, so both record types have the same
  // shape.
  append(expected, Bytes(32, 0));
  expected.push_back('F');
  append(expected, be(5, 4));
  append(expected, asBytes("DCP/a"));
  append(expected, be(3, 8));
  append(expected, sha256(asBytes("abc")));

  Json document = smallDocument(2);
  Manifest::seal(document);
  const Json& included = document["included"];
  EXPECT_EQ(included["content_sha256"], sha256Hex(expected));
  EXPECT_EQ(included["file_count"], 1);
  EXPECT_EQ(included["directory_count"], 1);
  // The total is 3 and not 4099: a directory's size enters the digest but not the payload total.
  EXPECT_EQ(included["total_payload_bytes"], 3);

  // Metadata-only: its own domain and no file digest.
  Json metadata = smallDocument(4);
  metadata["included"]["entries"][1]["sha256"] = nullptr;
  Manifest::seal(metadata);
  // Reuses the middle of the first layout by cutting off its domain and the last 32 bytes, which
  // are the file digest. This works only while the file is the last entry, and because the schema
  // number is not among the hashed bytes.
  Bytes expectedMetadata(expected.begin() + Inspection::contentDomain().size(),
                         expected.end() - 32);
  expectedMetadata.insert(expectedMetadata.begin(), Inspection::metadataContentDomain().begin(),
                          Inspection::metadataContentDomain().end());
  append(expectedMetadata, Bytes(32, 0));
  EXPECT_EQ(metadata["included"]["content_sha256"], sha256Hex(expectedMetadata));
}

TEST(ReferenceManifestDigestTest, ManifestDigestCoversEveryMemberButItselfUnderTheSchemaDomain) {
  Json document = smallDocument(3);
  Manifest::seal(document);
  // seal stores the digest inside the document it describes, so that member must go before the
  // bytes are hashed again.
  Json unsealed = document;
  unsealed.erase("manifest_sha256");
  EXPECT_EQ(document["manifest_sha256"],
            sha256Hex(Inspection::v3Domain() + Inspection::canonical(unsealed)));
  EXPECT_EQ(Manifest::manifestDigest(document, 3), document["manifest_sha256"]);

  // The document still says schema 3; only the argument changes, and the digest follows it.
  EXPECT_NE(Manifest::manifestDigest(document, 2), Manifest::manifestDigest(document, 3));
  EXPECT_NE(Manifest::manifestDigest(document, 4), Manifest::manifestDigest(document, 3));
  Json extended = document;
  extended["x_note"] = "any member counts";
  EXPECT_NE(Manifest::manifestDigest(extended, 3), document["manifest_sha256"]);

  const Bytes file = Manifest::render(document);
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(Manifest::parseCanonical(Manifest::body(file)), document);
}

TEST(ReferenceManifestDigestTest, SealRefusesEntriesItCannotSum) {
  Json document = smallDocument(2);
  // The length is right but the digits are upper-case, and that alone is refused.
  document["included"]["entries"][1]["sha256"] = std::string(64, 'A');
  EXPECT_EQ(refusalOf([&] { Manifest::seal(document); }), "inventory");
  // Starts from a fresh document, since the bad digest left from the first edit could otherwise be
  // what is refused.
  document = smallDocument(2);
  document["included"]["entries"][1]["size_bytes"] = -1;
  EXPECT_EQ(refusalOf([&] { Manifest::seal(document); }), "invalidJSON");
}

TEST(ReferenceManifestProfilesTest, PairsEachDeliveryProfileWithItsBindingProfile) {
  const auto& profiles = Manifest::deliveryProfiles();
  // Stops the test here on a wrong count, before the fixed indexes below could read past the end.
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].id, "org.qel.dcp-morve.direct.mbr-ext3");
  EXPECT_EQ(profiles[0].version, "research-policy-bound-2");
  EXPECT_EQ(profiles[0].canonicalDigest, Inspection::pinnedEXT3DeliveryProfile());
  EXPECT_EQ(profiles[0].bindingProfileDigest, Inspection::pinnedEXT3AlphaProfile());
  EXPECT_EQ(profiles[1].id, "org.qel.dcp-morve.direct.mbr-ext2-single-media");
  EXPECT_EQ(profiles[1].version, "alpha-single-media-ext2-1");
  EXPECT_EQ(profiles[1].canonicalDigest, Inspection::pinnedEXT2DeliveryProfile());
  EXPECT_EQ(profiles[1].bindingProfileDigest, Inspection::pinnedEXT2AlphaProfile());
  EXPECT_EQ(Manifest::stateFor(4), "METADATA_READY");
  EXPECT_EQ(Manifest::stateFor(3), "FROZEN");
  EXPECT_FALSE(Manifest::knownSchema(1));
  EXPECT_FALSE(Manifest::knownSchema(5));
}

}  // namespace
}  // namespace morve
