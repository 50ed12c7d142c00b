/*
 * Feeds manifest documents to V2MetadataCopyAccess::decode and checks whether it hands out the
 * copy access block, gives nothing or refuses with a code. A small valid document is built and
 * digested, then edited one member at a time. Most edits are digested again, so that the changed
 * member is judged and not a stale digest. Further tests cover the size limit, broken JSON and the
 * canonical text that the digest is taken over.
 */
#include "core/protocol/metadata_copy_access.h"

#include <gtest/gtest.h>

#include "core/source/frozen_manifest.h"
#include "platform/crypto.h"

namespace morve {
namespace {

using Code = V2MetadataCopyAccessErrorCode;
// The text must be a valid UUID, as the result is dereferenced unchecked. It contains letters,
// without which the upper-case case would change nothing.
const Uuid kOperation = *Uuid::parse("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");

// The digest cannot cover itself, so its member is removed first, from a copy that leaves the
// caller's document alone. The hashed text is the domain followed directly by the canonical form.
std::string digestOf(Json document) {
  document.erase("manifest_sha256");
  std::string hashed = V2FrozenManifestInspection::metadataDomain();
  hashed += V2MetadataCopyAccess::canonical(document);
  return sha256Hex(std::string_view(hashed));
}

Json readyDocument() {
  Json document = {{"operation_uuid", kOperation.lowercase()},
                   {"schema_version", 4},
                   {"state", "METADATA_READY"},
                   {"included", {{"file_count", 1}, {"entries", Json::array()}}},
                   {"generator", {{"source_access", {{"mode", "share"}, {"tag", "morve_payload"}}}}}};
  // Sealed last: an edit after this makes the digest stale until it is computed again.
  document["manifest_sha256"] = digestOf(document);
  return document;
}

// The outcome of decode: the block, nothing, or the error code.
struct Outcome {
  // At most one of the two is set. Both empty means that decode accepted the document but found no
  // access in it.
  std::optional<Json> block;
  std::optional<Code> error;
};

// Catches decode's own error type alone. A JSON syntax error passes through, which is why the
// broken text further down is given to decode directly.
Outcome decoded(const std::string& text, const std::string& digest) {
  try {
    return {V2MetadataCopyAccess::decode(asBytes(text), kOperation, digest), std::nullopt};
  } catch (const V2MetadataCopyAccessError& error) {
    return {std::nullopt, error.code()};
  }
}

TEST(MetadataCopyAccess, HandsOutTheCopyAccessBlockOfItsOwnReadyDocument) {
  const Json document = readyDocument();
  const std::string digest = document["manifest_sha256"];
  const Outcome good = decoded(document.dump(), digest);
  ASSERT_TRUE(good.block);
  EXPECT_EQ(*good.block, (Json{{"mode", "share"}, {"tag", "morve_payload"}}));

  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    bool keepDigest;  // false: the digest is recomputed after the edit
    std::optional<Code> error;
    bool block;
  };
  const std::vector<Case> cases = {
      {"upper-case operation", [](Json& d) { d["operation_uuid"] = kOperation.uppercase(); }, false,
       Code::invalidDocument, false},
      {"another digest", [](Json& d) { d["manifest_sha256"] = std::string(64, 'a'); }, true,
       Code::invalidDocument, false},
      {"schema 3 yields nothing", [](Json& d) { d["schema_version"] = 3; }, false, std::nullopt,
       false},
      {"schema 3 of another operation",
       [](Json& d) {
         // Schema 3 alone would yield nothing, yet this is an error: the operation is checked
         // before the schema can end the reading.
         d["schema_version"] = 3;
         d["operation_uuid"] = Uuid::random().lowercase();
       },
       false, Code::invalidDocument, false},
      {"frozen state", [](Json& d) { d["state"] = "FROZEN"; }, false, Code::notReady, false},
      {"a member changed after digesting", [](Json& d) { d["included"]["file_count"] = 2; }, true,
       Code::digestMismatch, false},
      {"a fraction", [](Json& d) { d["included"]["ratio"] = 0.5; }, false, Code::unsupportedNumber,
       false},
      {"a negative integer", [](Json& d) { d["included"]["offset"] = -1; }, false,
       Code::unsupportedNumber, false},
      {"2^53", [](Json& d) { d["included"]["big"] = 9007199254740992ull; }, false,
       Code::unsupportedNumber, false},
      {"no generator", [](Json& d) { d.erase("generator"); }, false, std::nullopt, false},
      {"source access that is no object",
       [](Json& d) { d["generator"]["source_access"] = "share"; }, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Json edited = readyDocument();
    c.edit(edited);
    std::string expected = digest;
    if (c.keepDigest) {
      // The document still claims the digest the caller expects, but its content has changed, so
      // hashing it again gives a mismatch.
      expected = edited["manifest_sha256"];
    } else if (c.error != Code::unsupportedNumber) {
      edited["manifest_sha256"] = expected = digestOf(edited);
    }
    // Here the document claims one digest and the caller expects another. That is an invalid
    // document, not a mismatch of its content.
    if (c.keepDigest && c.name == std::string("another digest")) expected = digest;
    const Outcome got = decoded(edited.dump(), expected);
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.block.has_value(), c.block) << c.name;
  }
}

TEST(MetadataCopyAccess, RefusesEmptyAndOversizedDocumentsAndNonJson) {
  const std::string digest(64, 'a');
  EXPECT_EQ(decoded("", digest).error, Code::invalidDocument);
  EXPECT_EQ(decoded(std::string(V2MetadataCopyAccess::maxDocumentBytes + 1, ' '), digest).error,
            Code::invalidDocument);
  EXPECT_EQ(decoded("[1]", digest).error, Code::invalidDocument);
  // Broken JSON raises the parser's error, while "[1]" above parses and is refused for not being
  // an object.
  EXPECT_THROW(V2MetadataCopyAccess::decode(asBytes(std::string("{\"a\":")), kOperation, digest),
               CanonicalJsonError);
  // Exactly 16 MiB is read (and then judged on its content).
  std::string padded = "{\"pad\":\"" +
                       std::string(V2MetadataCopyAccess::maxDocumentBytes - 10, 'x') + "\"}";
  // The opening {"pad":" takes 8 bytes and the closing "} takes 2, hence the 10 taken off the
  // filler.
  ASSERT_EQ(padded.size(), V2MetadataCopyAccess::maxDocumentBytes);
  EXPECT_EQ(decoded(padded, digest).error, Code::invalidDocument);
}

TEST(MetadataCopyAccess, CanonicalTextIsTheFrozenManifestsForm) {
  const Json value = {{"B", true},
                      {"a", false},
                      {"ab", nullptr},
                      {"\xc3\xa9t\xc3\xa9", 1},
                      {"s", "tab\there / \xc3\xa9 \"q\" \\"},
                      {"n", {0, 9007199254740991ull}}};
  const std::string text = V2MetadataCopyAccess::canonical(value);
  EXPECT_EQ(text,
            "{\"B\":true,\"a\":false,\"ab\":null,\"n\":[0,9007199254740991],"
            "\"s\":\"tab\\u0009here / \xc3\xa9 \\\"q\\\" \\\\\",\"\xc3\xa9t\xc3\xa9\":1}");
  EXPECT_EQ(text, canonicalJson(value, CanonicalForm::frozenManifest));
  // Binary data has no JSON text, so it is refused.
  EXPECT_THROW(V2MetadataCopyAccess::canonical(Json::binary({1, 2})), V2MetadataCopyAccessError);
}

}  // namespace
}  // namespace morve
