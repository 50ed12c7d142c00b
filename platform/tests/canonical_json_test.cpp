/*
 * Checks the two directions of JSON handling against fixed texts: parseJsonStrict and
 * parseJsonStrictOrThrow turn text into a Json value, and canonicalJson turns a value back into
 * the exact bytes of a chosen form. Most cases go through the local parse helper first, so a
 * writer or integer test also depends on the strict reader. The integer readers are tested on
 * parsed values, the decimal readers on plain text, and both at the edges of their ranges. The
 * tests share no state and may run in any order.
 */
#include "platform/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morve {
namespace {

// A refused text is recorded as a failure but does not stop the test; the caller goes on with a
// null value.
Json parse(std::string_view text) {
  auto parsed = parseJsonStrict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

struct FormVector {
  const char* input;
  CanonicalForm form;
  const char* expected;
};

TEST(CanonicalJson, WritesFixedVectorsInEachForm) {
  const FormVector vectors[] = {
      {R"({"b":1,"a":[true,null,"x"]})", CanonicalForm::frozenManifest, R"({"a":[true,null,"x"],"b":1})"},
      {R"({"a":1,"B":2,"aa":3,"é":4})", CanonicalForm::frozenManifest, R"({"B":2,"a":1,"aa":3,"é":4})"},
      {R"({"p":"a/b"})", CanonicalForm::targetToken, R"({"p":"a/b"})"},
      {R"({"p":"a/b"})", CanonicalForm::escapedSlash, R"({"p":"a\/b"})"},
      {R"({"p":"a/b"})", CanonicalForm::frozenManifest, R"({"p":"a/b"})"},
      {R"(["q\"b\\t\tn\n\u007f"])", CanonicalForm::frozenManifest, R"(["q\"b\\t\u0009n\u000a)" "\x7f" R"("])"},
      {R"(["t\tn\n\u0001"])", CanonicalForm::escapedSlash, R"(["t\tn\n\u0001"])"},
      {R"(["t\tn\n\u0001"])", CanonicalForm::targetToken, R"(["t\u0009n\u000a\u0001"])"},
      {R"(["é"])", CanonicalForm::targetToken, "[\"\xc3\xa9\"]"},
      {R"({})", CanonicalForm::targetToken, R"({})"},
      {R"([])", CanonicalForm::escapedSlash, R"([])"},
      {R"([0,9007199254740991])", CanonicalForm::frozenManifest, R"([0,9007199254740991])"},
      {R"([-5,18446744073709551615])", CanonicalForm::escapedSlash, R"([-5,18446744073709551615])"},
      {R"( { "x" : { "z" : false , "y" : [ ] } } )", CanonicalForm::targetToken, R"({"x":{"y":[],"z":false}})"},
      {R"({"p":"a/b\t","t":12.5,"n":[-3,0.1,1e300]})", CanonicalForm::platformWriter,
       R"({"n":[-3,0.1,1e+300],"p":"a\/b\t","t":12.5})"},
  };
  for (const auto& vector : vectors) {
    EXPECT_EQ(canonicalJson(parse(vector.input), vector.form), vector.expected) << vector.input;
  }
}

TEST(CanonicalJson, RefusesValuesWithoutCanonicalForm) {
  // 9007199254740992 is 2^53, one more than the largest integer the vectors above accept for
  // frozenManifest. 1.0 and 1e3 have whole values but are read as floating-point numbers, and that
  // alone rules them out. A single fraction deep inside refuses the whole document.
  const std::pair<const char*, CanonicalForm> refused[] = {
      {"9007199254740992", CanonicalForm::frozenManifest},
      {"-1", CanonicalForm::frozenManifest},
      {"0.5", CanonicalForm::frozenManifest},
      {"1.0", CanonicalForm::frozenManifest},
      {"1e3", CanonicalForm::targetToken},
      {R"({"a":[1,{"b":2.5}]})", CanonicalForm::escapedSlash},
  };
  for (const auto& [text, form] : refused) {
    EXPECT_THROW(canonicalJson(parse(text), form), CanonicalJsonError) << text;
  }
  // These values are built directly because no strict JSON text yields them: the reader refuses
  // the byte 0xff, and JSON has no notation for binary data, NaN or infinity. Even platformWriter,
  // which takes fractions, refuses the last two.
  EXPECT_THROW(canonicalJson(Json(std::string("\xff")), CanonicalForm::targetToken), CanonicalJsonError);
  EXPECT_THROW(canonicalJson(Json::binary({1, 2}), CanonicalForm::targetToken), CanonicalJsonError);
  EXPECT_THROW(canonicalJson(Json(NAN), CanonicalForm::platformWriter), CanonicalJsonError);
  EXPECT_THROW(canonicalJson(Json(INFINITY), CanonicalForm::platformWriter), CanonicalJsonError);
}

TEST(CanonicalJson, ErrorTextIsCaseName) {
  try {
    canonicalJson(Json(0.5), CanonicalForm::frozenManifest);
    FAIL();
  } catch (const CanonicalJsonError& error) {
    // The text is compared exactly, so adding the offending value or a position to the message
    // would break this test.
    EXPECT_STREQ(error.what(), "invalidJSON");
  }
}

TEST(StrictJsonParse, RefusesDuplicateKeysAtAnyDepthAndMalformedText) {
  // Repeating a key is refused even when both values are equal, as in the next case.
  EXPECT_FALSE(parseJsonStrict(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(parseJsonStrict(R"({"x":[{"a":1,"a":1}]})").has_value());
  EXPECT_FALSE(parseJsonStrict(R"({"a":1)").has_value());
  EXPECT_FALSE(parseJsonStrict("").has_value());
  // The same key may occur again in a nested object or in a sibling, so the set of keys seen has
  // to belong to one object, not to the document.
  EXPECT_TRUE(parseJsonStrict(R"({"a":{"a":1},"b":{"a":2}})").has_value());
  EXPECT_TRUE(parseJsonStrict(R"([{"a":1},{"a":1}])").has_value());
}

TEST(StrictJsonParse, BuildsTheSameDocumentAsTheLibrary) {
  const char* text = R"({"a":[1,-2,3.5,"x",null,true,{"b":{"c":[]}},[[]]],"d":{},"e":18446744073709551615})";
  const auto parsed = parseJsonStrict(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, Json::parse(text));
  // Json compares numbers by value across its integer and floating-point types, so the equality
  // above would not notice a wrong number type. These two lines do.
  EXPECT_TRUE(parsed->at("a").at(1).is_number_integer());
  EXPECT_TRUE(parsed->at("e").is_number_unsigned());
  // A bare scalar is a whole document, but a second value after it is not tolerated.
  EXPECT_EQ(parseJsonStrict("7"), Json(7));
  EXPECT_FALSE(parseJsonStrict("1 2").has_value());
  EXPECT_FALSE(parseJsonStrict("\"\xff\"").has_value());
}

TEST(StrictJsonParse, ReadsLargeManifestShapedDocuments) {
  // The last entry has index 99999, so finding that size at the back shows that the entries kept
  // their order as well as their number.
  std::string text = "{\"entries\":[";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) text += ",";
    text += "{\"path\":\"f" + std::to_string(i) + "\",\"size\":" + std::to_string(i) + "}";
  }
  text += "]}";
  const auto parsed = parseJsonStrict(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->at("entries").size(), 100000u);
  EXPECT_EQ(parsed->at("entries").back().at("size"), 99999);
}

TEST(StrictJsonParse, RefusesAnyRawNulByte) {
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal. As plain C strings these texts would end at
  // their first NUL, and "{\"a\":1}\0garbage" would look like a valid document.
  const std::string texts[] = {
      "{\"a\":1}\0garbage"s, "{\"a\":1}\0"s, "\0{\"a\":1}"s, "{\"a\":\"x\0y\"}"s, "[1,\0 2]"s, "\0"s,
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(parseJsonStrict(text).has_value()) << testing::PrintToString(text);
    // A NUL counts as a syntax error, so this variant throws instead of returning nullopt as it
    // does for a duplicate key.
    EXPECT_THROW(parseJsonStrictOrThrow(text), Json::parse_error) << testing::PrintToString(text);
  }
  // The escaped form is an ordinary character.
  EXPECT_EQ(parseJsonStrict(R"(["\u0000"])"), Json::array({std::string(1, '\0')}));
}

// Depth counts containers: nestedArrays(2) gives "[[]]".
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// nestedObjects(2) gives {"k":{"k":0}}; the innermost 0 adds no level.
std::string nestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t level = 0; level < depth; ++level) text += "{\"k\":";
  return text + "0" + std::string(depth, '}');
}

TEST(StrictJsonParse, AcceptsNestingUpToTheLimitAndRefusesDeeper) {
  for (const auto& build : {nestedArrays, nestedObjects}) {
    const std::optional<Json> deepest = parseJsonStrict(build(kMaxJsonDepth));
    ASSERT_TRUE(deepest.has_value());
    // Every writer and copy of a document at the limit works.
    const Json copy = *deepest;
    EXPECT_EQ(copy, *deepest);
    // The built text has no blanks, slashes or unsorted keys, so both writers must return it byte
    // for byte.
    EXPECT_EQ(canonicalJson(copy, CanonicalForm::escapedSlash), build(kMaxJsonDepth));
    EXPECT_EQ(copy.dump(), build(kMaxJsonDepth));
    EXPECT_FALSE(parseJsonStrict(build(kMaxJsonDepth + 1)).has_value());
    // Text that is well formed but too deep gives nullopt here, not an exception.
    EXPECT_EQ(parseJsonStrictOrThrow(build(kMaxJsonDepth + 1)), std::nullopt);
  }
  // A 200 KB document of nested arrays once overflowed the stack.
  EXPECT_FALSE(parseJsonStrict(nestedArrays(100000)).has_value());
  // This text is never closed, so it would be refused in any case; what matters is that the reader
  // gives up on depth while descending and the process survives.
  EXPECT_FALSE(parseJsonStrict(std::string(200000, '[')).has_value());
}

TEST(StrictJsonParse, OrThrowPassesTheReadersSyntaxErrorOnAndRefusesTheRest) {
  // Callers can tell two kinds of refusal apart: broken syntax throws the library's parse_error,
  // while a duplicate key comes back as nullopt.
  for (const char* text : {"", "{\"a\":", "{\"a\":1} x", "[1,]", "\"\xff\""}) {
    EXPECT_THROW(parseJsonStrictOrThrow(text), Json::parse_error) << text;
  }
  EXPECT_EQ(parseJsonStrictOrThrow(R"({"a":1,"a":1})"), std::nullopt);
  EXPECT_EQ(parseJsonStrictOrThrow(R"({"a":[1]})"), Json::parse(R"({"a":[1]})"));
}

TEST(StrictIntegers, RefuseFractionsNegativesBooleansTextAndOverflow) {
  EXPECT_EQ(readStrictUnsigned(parse("3")), 3u);
  EXPECT_EQ(readStrictUnsigned(parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(readStrictUnsigned(parse("9007199254740992"), kMaxJsonSafeInteger), std::nullopt);
  // "3.0" and "1e2" are refused although their values are whole, because the type of the parsed
  // number decides.
  for (const char* text : {"3.7", "3.0", "-1", "true", "\"3\"", "null", "[3]", "1e2"}) {
    EXPECT_EQ(readStrictUnsigned(parse(text)), std::nullopt) << text;
  }
  EXPECT_EQ(readStrictSigned(parse("-4"), -10, 10), -4);
  EXPECT_EQ(readStrictSigned(parse("11"), -10, 10), std::nullopt);
  EXPECT_EQ(readStrictSigned(parse("-11"), -10, 10), std::nullopt);
  // Converted blindly to a signed type, this number would become -1 and pass the widest bounds, so
  // it has to be refused before any conversion.
  EXPECT_EQ(readStrictSigned(parse("18446744073709551615"), INT64_MIN, INT64_MAX), std::nullopt);
  EXPECT_EQ(readStrictSigned(parse("2.0"), -10, 10), std::nullopt);
}

// A non-negative number is held as unsigned: the minimum must still bind it.
TEST(StrictIntegers, SignedReadingHoldsBothBoundsForNonNegativeNumbers) {
  struct Case {
    const char* text;
    std::int64_t minimum;
    std::int64_t maximum;
    std::optional<std::int64_t> expected;
  };
  // Comparing in unsigned arithmetic would go wrong at negative bounds. A maximum of -1 would turn
  // into a huge number and let "1" through in [-10, -1], and a minimum of -5 would shut out "0" in
  // [-5, 5].
  const Case cases[] = {
      {"0", 1, 1000000, std::nullopt},
      {"3", 4, 4, std::nullopt},
      {"4", 4, 4, 4},
      {"5", 4, 4, std::nullopt},
      {"0", 0, 0, 0},
      {"0", -5, 5, 0},
      {"9223372036854775807", INT64_MAX, INT64_MAX, INT64_MAX},
      {"9223372036854775806", INT64_MAX, INT64_MAX, std::nullopt},
      {"1", -10, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readStrictSigned(parse(c.text), c.minimum, c.maximum), c.expected)
        << c.text << " in [" << c.minimum << ", " << c.maximum << "]";
  }
}

TEST(StrictIntegers, DecimalTextIsDigitsOnly) {
  // Leading zeros are allowed and do not mean octal. The limit is exact: 2^64 - 1 is read, 2^64 is
  // not, and a smaller maximum can be passed as the second argument.
  EXPECT_EQ(parseStrictDecimal("2"), 2u);
  EXPECT_EQ(parseStrictDecimal("0042"), 42u);
  EXPECT_EQ(parseStrictDecimal("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseStrictDecimal("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parseStrictDecimal("4", 3), std::nullopt);
  for (const char* text : {"", "x", "-1", "+1", " 1", "1 ", "1.0", "1e2", "0x1"}) {
    EXPECT_EQ(parseStrictDecimal(text), std::nullopt) << text;
  }
}

TEST(StrictIntegers, SignedDecimalTakesOneOptionalSign) {
  // The bounds used below are 0 and 3, so "-3" and "4" are well formed but out of range, while the
  // later entries fail on their form.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2", 2}, {"+2", 2}, {"-0", 0}, {"03", 3}, {"-3", std::nullopt}, {"4", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"++2", std::nullopt}, {"+-2", std::nullopt},
      {" 2", std::nullopt}, {"2 ", std::nullopt}, {"2.0", std::nullopt}, {"0x2", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseSignedDecimal(text, 0, 3), expected) << text;
  // The magnitude of INT64_MIN is one more than INT64_MAX, so a reader that builds the positive
  // number first and negates it afterwards would overflow on this text.
  EXPECT_EQ(parseSignedDecimal("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
  EXPECT_EQ(parseSignedDecimal("9223372036854775807", INT64_MIN, INT64_MAX), INT64_MAX);
  EXPECT_EQ(parseSignedDecimal("9223372036854775808", INT64_MIN, INT64_MAX), std::nullopt);
  EXPECT_EQ(parseSignedDecimal("-9223372036854775809", INT64_MIN, INT64_MAX), std::nullopt);
}

TEST(Utf8, ValidatesScalarsStrictly) {
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac"));
  // In order: a byte that never occurs in UTF-8, a lead byte without its follower, an overlong
  // "/", the surrogate U+D800, U+110000 just past the last code point, and a three-byte sequence
  // cut short.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace morve
