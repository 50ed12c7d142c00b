/*
 * Checks the codec between JSON wire records and typed records: the strict base64 under it,
 * decoding and encoding against a schema, and the checks on schemas themselves. Most decoding
 * tests share one schema and one small valid wire record, then change a single thing, so that a
 * refusal can be traced to that change. Refusals are expected as XpcError, in the tables with the
 * code malformedRecord.
 */
#include "platform/xpc_record.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace morve {
namespace {

TEST(Base64Test, RoundTripsEveryLengthOfTail) {
  // Lengths 0 to 6 meet each remainder modulo 3: "f" leaves one byte and ends in "==", "fo" leaves
  // two and ends in "=", "foo" needs no padding. The last case yields "/" and holds a zero byte,
  // so its length is given explicitly.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
    EXPECT_EQ(base64DecodeStrict(encoded), toBytes(plain)) << encoded;
  }
}

TEST(Base64Test, RefusesEveryTextButTheCanonicalOne) {
  // Some of these would decode in a lenient reader. "Zh==" carries the same byte as "Zg==" but has
  // a nonzero bit left over after it, and "Zm9=" does the same to "Zm8=". Refusing them leaves one
  // text for each byte string.
  for (const std::string_view text : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Zm8", "Zm9v\n", "Zm 9v", "Zm9v====",
                                      "=Zg=", "Zg==Zg==", "Zm-_"}) {
    EXPECT_FALSE(base64DecodeStrict(text).has_value()) << text;
  }
}

XpcRecordSchema sampleSchema() {
  return XpcRecordSchema{{
      xpcText("operationUUID", 36),
      xpcInteger("journalSequence", 1, 1000),
      xpcBytes("manifestBytes", 8),
      xpcTextList("selectedNames", 2, 5),
      xpcText("sessionID", 36).optional(),
      xpcBoolean("ready").defaulted(false),
      xpcInteger("attempts", 0, 9).defaulted(3),
      xpcRecord("anchor", XpcRecordSchema{{xpcText("digest", 4)}}).optional(),
      xpcRecordList("roots", 2, XpcRecordSchema{{xpcText("path", 8), xpcBytes("tag", 2).optional()}}).optional(),
  }};
}

// Holds just the four fields that are neither optional nor defaulted. The name list already sits
// on its limits, with two entries and five letters in "DCP_A", so one more of either must be
// refused.
Json sampleWire() {
  return Json::parse(R"({"operationUUID":"op","journalSequence":7,"manifestBytes":{"$data":"AAEC"},
                         "selectedNames":["DCP_A","B"]})");
}

TEST(XpcRecordTest, DecodesWithDefaultsFilledAndOptionalKeysAbsent) {
  const XpcRecord record = decodeXpcRecord(sampleSchema(), sampleWire());
  EXPECT_EQ(record.text("operationUUID"), "op");
  EXPECT_EQ(record.integer("journalSequence"), 7);
  EXPECT_EQ(record.bytes("manifestBytes"), (Bytes{0, 1, 2}));
  EXPECT_EQ(record.textList("selectedNames"), (std::vector<std::string>{"DCP_A", "B"}));
  EXPECT_FALSE(record.has("sessionID"));
  EXPECT_EQ(record.optionalText("sessionID"), std::nullopt);
  // Neither "ready" nor "attempts" is on the wire; false and 3 come from the schema's defaults. An
  // absent optional field has no such value, which is why has() is false for "sessionID".
  EXPECT_FALSE(record.boolean("ready"));
  EXPECT_EQ(record.integer("attempts"), 3);
  // Reading a key as something it is not is the reader's mistake.
  EXPECT_THROW(record.text("journalSequence"), XpcError);
  // For an absent optional key text() throws, while optionalText() above answers nullopt.
  EXPECT_THROW(record.text("sessionID"), XpcError);
}

TEST(XpcRecordTest, NestedRecordsAndListsDecode) {
  Json wire = sampleWire();
  wire["anchor"] = {{"digest", "abcd"}};
  // The first root omits its optional tag; the second carries "AAE=", the two bytes 0 and 1, which
  // is exactly the tag's limit.
  wire["roots"] = Json::parse(R"([{"path":"/a"},{"path":"/b","tag":{"$data":"AAE="}}])");
  wire["sessionID"] = "s";
  const XpcRecord record = decodeXpcRecord(sampleSchema(), wire);
  EXPECT_EQ(record.record("anchor").text("digest"), "abcd");
  const std::vector<XpcRecord> roots = record.recordList("roots");
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[1].text("path"), "/b");
  EXPECT_EQ(roots[1].bytes("tag"), (Bytes{0, 1}));
  EXPECT_EQ(record.optionalText("sessionID"), "s");
}

TEST(XpcRecordTest, RefusesRecordsOutsideTheirSchema) {
  struct Case {
    const char* label;
    const char* pointer;  // where the change goes
    Json value;           // a discarded value removes the key
  };
  // Null cannot mark a removal, since a null value is itself one of the cases; a discarded value
  // is distinct from it.
  const Json removed = Json::value_t::discarded;
  // Limits are crossed by the smallest step: 37 letters against 36, 1001 against 1000, and
  // "AAECAwQFBgcI", which is nine bytes, against 8. The number 7.0 is refused although it equals
  // 7, because the wire form of an integer has no fraction.
  const std::vector<Case> cases = {
      {"unknown key", "/extra", 1},
      {"missing key", "/operationUUID", removed},
      {"text as number", "/operationUUID", 5},
      {"text too long", "/operationUUID", std::string(37, 'a')},
      {"text with U+0000", "/operationUUID", std::string("a\0b", 3)},
      {"integer as boolean", "/journalSequence", true},
      {"integer as text", "/journalSequence", "7"},
      {"integer with a fraction", "/journalSequence", 7.0},
      {"integer below minimum", "/journalSequence", 0},
      {"integer above maximum", "/journalSequence", 1001},
      {"boolean as integer", "/ready", 1},
      {"optional key as null", "/sessionID", nullptr},
      {"bytes as plain text", "/manifestBytes", "AAEC"},
      {"bytes not strict base64", "/manifestBytes", {{"$data", "AAE"}}},
      {"bytes with URL alphabet", "/manifestBytes", {{"$data", "-_8="}}},
      {"bytes with another key", "/manifestBytes", {{"$data", "AAEC"}, {"kind", "x"}}},
      {"bytes too long", "/manifestBytes", {{"$data", "AAECAwQFBgcI"}}},
      {"list too long", "/selectedNames", {"a", "b", "c"}},
      {"list entry not text", "/selectedNames", {"a", 1}},
      {"list entry too long", "/selectedNames", {"abcdef"}},
      {"list as text", "/selectedNames", "a"},
      {"nested unknown key", "/anchor", {{"digest", "ab"}, {"more", 1}}},
      {"nested missing key", "/roots", Json::array({Json::object()})},
  };
  for (const Case& variant : cases) {
    Json wire = sampleWire();
    const Json::json_pointer pointer(variant.pointer);
    if (variant.value.is_discarded()) {
      // erase takes a key, not a pointer, so only the last token is passed. That removes top-level
      // keys only, which is enough for the one removal in the table.
      wire.erase(pointer.back());
    } else {
      // Assigning through the pointer also creates a key that is not there yet, such as "/extra"
      // or "/anchor".
      wire[pointer] = variant.value;
    }
    try {
      decodeXpcRecord(sampleSchema(), wire);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << variant.label << ": accepted";
    } catch (const XpcError& error) {
      EXPECT_EQ(error.code(), XpcErrorCode::malformedRecord) << variant.label;
    }
  }
  EXPECT_THROW(decodeXpcRecord(sampleSchema(), Json::array()), XpcError);
}

TEST(XpcRecordTest, TextMapsDecodeWithinTheirBoundsOnly) {
  // At most two entries, keys up to 4 and values up to 6 letters. "bcde" and "/yyyyy" sit on those
  // limits; "abcde" and "/xxxxxx" below go one past them.
  const XpcRecordSchema schema{{xpcTextMap("roots", 2, 4, 6)}};
  const XpcRecord record = decodeXpcRecord(schema, Json{{"roots", {{"a", "/x"}, {"bcde", "/yyyyy"}}}});
  EXPECT_EQ(record.textMap("roots"), (std::map<std::string, std::string>{{"a", "/x"}, {"bcde", "/yyyyy"}}));
  EXPECT_EQ(decodeXpcRecord(schema, Json{{"roots", Json::object()}}).textMap("roots").size(), 0u);
  struct Case {
    const char* label;
    Json roots;
  };
  const std::vector<Case> refused = {
      {"a list", Json::array({"a"})},
      {"a text", "a"},
      {"too many entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"an empty key", {{"", "/x"}}},
      {"a key too long", {{"abcde", "/x"}}},
      {"a value too long", {{"a", "/xxxxxx"}}},
      {"a value that is no text", {{"a", 1}}},
      {"a value holding U+0000", {{"a", std::string("/\0x", 3)}}},
      {"a nested map", {{"a", {{"b", "c"}}}}},
  };
  for (const Case& variant : refused) {
    try {
      decodeXpcRecord(schema, Json{{"roots", variant.roots}});
      ADD_FAILURE() << variant.label << ": accepted";
    } catch (const XpcError& error) {
      EXPECT_EQ(error.code(), XpcErrorCode::malformedRecord) << variant.label;
    }
  }
  // The encoder applies the same bounds: the key "abcdef" has six letters against 4.
  EXPECT_THROW(encodeXpcRecord(schema, Json{{"roots", {{"abcdef", "/x"}}}}), XpcError);
}

TEST(XpcRecordTest, EncodingRoundTripsAndRefusesWhatTheOtherSideWould) {
  Json record = {{"operationUUID", "op"},
                 {"journalSequence", 12},
                 {"manifestBytes", Json::binary({9, 8})},
                 {"selectedNames", {"A"}},
                 {"ready", true}};
  const Json wire = encodeXpcRecord(sampleSchema(), record);
  // Before encoding, bytes are a JSON binary value; on the wire they become an object with the
  // single key "$data". The bytes 9 and 8 give "CQg=".
  EXPECT_EQ(wire["manifestBytes"], (Json{{"$data", "CQg="}}));
  const XpcRecord decoded = decodeXpcRecord(sampleSchema(), wire);
  EXPECT_EQ(decoded.bytes("manifestBytes"), (Bytes{9, 8}));
  EXPECT_TRUE(decoded.boolean("ready"));

  record["operationUUID"] = std::string(40, 'x');
  EXPECT_THROW(encodeXpcRecord(sampleSchema(), record), XpcError);
  // Put back to a valid value first, so that the next refusal can come only from manifestBytes.
  record["operationUUID"] = "op";
  record["manifestBytes"] = {{"$data", "CQg="}};  // the wire form is not a decoded record
  EXPECT_THROW(encodeXpcRecord(sampleSchema(), record), XpcError);
}

TEST(XpcRecordTest, RefusesUnusableSchemas) {
  // A repeated key, an empty key, a minimum of 5 above a maximum of 4, and a repeated key inside a
  // nested record, which is found only if the check descends into nested schemas.
  const std::vector<XpcRecordSchema> unusable = {
      {{xpcText("a", 4), xpcBoolean("a")}},
      {{xpcText("", 4)}},
      {{xpcInteger("n", 5, 4)}},
      {{xpcRecord("r", {{xpcText("x", 1), xpcText("x", 1)}})}},
  };
  for (const XpcRecordSchema& schema : unusable) {
    EXPECT_THROW(requireValidSchema(schema), XpcError);
  }
  // A default is checked against its field as soon as it is given, before any schema is built.
  // True is no integer, so it is refused here just as it is on the wire.
  EXPECT_THROW(xpcText("t", 2).defaulted("too long"), XpcError);
  EXPECT_THROW(xpcInteger("n", 0, 3).defaulted(true), XpcError);
  EXPECT_NO_THROW(requireValidSchema(sampleSchema()));
}

TEST(XpcErrorTest, NamesRoundTrip) {
  for (const XpcErrorCode code : {XpcErrorCode::peerRefused, XpcErrorCode::replyDropped, XpcErrorCode::ioFailure}) {
    EXPECT_EQ(xpcErrorCodeFromName(name(code)), code);
  }
  EXPECT_EQ(xpcErrorCodeFromName("PeerRefused"), std::nullopt);
}

}  // namespace
}  // namespace morve
