/*
 * Pins the building blocks of a frozen manifest: error names, hash domains, pinned digests,
 * limits, canonical JSON, integer reading, path rules and byte encodings. The tests need no files
 * or fixture; most run a table of inputs through a static function and compare exact results.
 * Refusals arrive as V2FrozenManifestError exceptions, and the tests check their code, so a
 * different kind of refusal fails as well.
 */
#include "core/source/frozen_manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morve {
namespace {

using Inspection = V2FrozenManifestInspection;

// Takes a plain function pointer, so only lambdas without captures fit. If nothing is thrown, the
// test is marked as failed and sourceDrift is returned merely to have a value; the callers here
// expect invalidJSON, so the two cannot be confused. Exceptions of other types pass through.
V2FrozenManifestErrorCode refusalOf(void (*action)()) {
  try {
    action();
  } catch (const V2FrozenManifestError& error) {
    return error.code();
  }
  ADD_FAILURE() << "expected a V2FrozenManifestError";
  return V2FrozenManifestErrorCode::sourceDrift;
}

TEST(FrozenManifestErrorTest, NamesEveryCaseInDeclarationOrder) {
  EXPECT_STREQ(name(V2FrozenManifestErrorCode::invalidJSON), "invalidJSON");
  EXPECT_STREQ(name(V2FrozenManifestErrorCode::unsupportedSchema), "unsupportedSchema");
  EXPECT_STREQ(name(V2FrozenManifestErrorCode::binding), "binding");
  EXPECT_STREQ(name(V2FrozenManifestErrorCode::policy), "policy");
  EXPECT_STREQ(name(V2FrozenManifestErrorCode::inventory), "inventory");
  EXPECT_STREQ(name(V2FrozenManifestErrorCode::sourceDrift), "sourceDrift");
  // With six names, a last value of 5 fits numbering from 0 without gaps. A case inserted before
  // sourceDrift would break this line.
  EXPECT_EQ(static_cast<int>(V2FrozenManifestErrorCode::sourceDrift), 5);
  EXPECT_STREQ(V2FrozenManifestError(V2FrozenManifestErrorCode::sourceDrift).what(), "sourceDrift");
}

TEST(FrozenManifestStaticsTest, DomainsHaveFixedLengthsAndEndInOneZeroByte) {
  // The sizes include the closing zero byte, so a size of 30 means 29 characters and the zero.
  const std::vector<std::pair<std::string, std::size_t>> domains = {
      {Inspection::v2Domain(), 30},      {Inspection::v3Domain(), 45},
      {Inspection::metadataDomain(), 32}, {Inspection::contentDomain(), 27},
      {Inspection::metadataContentDomain(), 30},
  };
  for (const auto& [domain, size] : domains) {
    EXPECT_EQ(domain.size(), size) << domain.c_str();
    EXPECT_EQ(domain.back(), '\0') << domain.c_str();
    // The first zero byte must also be the last byte, so none is hidden inside the domain. The
    // message uses c_str() to print the text without that zero.
    EXPECT_EQ(domain.find('\0'), size - 1) << domain.c_str();
  }
}

TEST(FrozenManifestStaticsTest, PinnedDigestsAreDistinctDigestTexts) {
  const std::vector<std::string> pinned = {
      Inspection::pinnedPolicy(), Inspection::pinnedEXT3AlphaProfile(),
      Inspection::pinnedEXT3DeliveryProfile(), Inspection::pinnedEXT2AlphaProfile(),
      Inspection::pinnedEXT2DeliveryProfile(),
  };
  for (std::size_t i = 0; i < pinned.size(); ++i) {
    EXPECT_TRUE(Inspection::validSHA(pinned[i])) << pinned[i];
    // Starting at i + 1 compares each pair once: five digests make ten pairs.
    for (std::size_t j = i + 1; j < pinned.size(); ++j) EXPECT_NE(pinned[i], pinned[j]);
  }
  EXPECT_EQ(Inspection::maxManifestBytes, 16'777'216u);
  EXPECT_EQ(Inspection::maxEntries, 100'000u);
  // This is 2^53 - 1, the top of the range in which a double holds every integer exactly.
  EXPECT_EQ(Inspection::maxInteger, 9'007'199'254'740'991u);
}

TEST(FrozenManifestCanonicalTest, WritesSortedCompactDocuments) {
  // Keys are ordered by their bytes, not by alphabet: B (0x42) comes before a (0x61), a before the
  // longer aa, and é (0xc3 0xa9) after z (0x7a).
  const struct {
    std::string input;
    std::string canonical;
  } cases[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"a":1,"B":2,"aa":3,"é":4})", R"({"B":2,"a":1,"aa":3,"é":4})"},
      {R"({"é":1,"z":2})", R"({"z":2,"é":1})"},
      {R"( { "x" : [ ] , "y" : { } } )", R"({"x":[],"y":{}})"},
      {"9007199254740991", "9007199254740991"},
      {"0", "0"},
      {"false", "false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Inspection::canonical(Json::parse(c.input)), c.canonical) << c.input;
  }
}

TEST(FrozenManifestCanonicalTest, QuotesOnlyQuoteBackslashAndControlCharacters) {
  // The literal is split after \x7f because a hex escape swallows the hex digits that follow it,
  // and the f would become part of the number.
  const std::string text = "a\tb\"c\\d/e\x7f" "f\ng\x01";
  const std::string expected = "\"a\\u0009b\\\"c\\\\d/e\x7f" "f\\u000ag\\u0001\"";
  EXPECT_EQ(Inspection::quote(text), expected);
  EXPECT_EQ(Inspection::canonical(Json(text)), expected);
  EXPECT_EQ(Inspection::quote("é"), "\"é\"");
}

TEST(FrozenManifestCanonicalTest, RefusesValuesWithoutCanonicalForm) {
  // The first value is one above the allowed maximum. 1.0 and 1e2 are whole in value but parse as
  // floating point, which is enough to refuse them. The nested -3 shows that inner values are
  // checked too.
  const std::vector<std::string> refused = {
      "9007199254740992", "-1", "0.5", "1.0", "1e2",
      R"({"a":[1,2,{"b":-3}]})", R"([18446744073709551615])",
  };
  for (const std::string& input : refused) {
    try {
      Inspection::canonical(Json::parse(input));
      ADD_FAILURE() << input << " was written";
    } catch (const V2FrozenManifestError& error) {
      EXPECT_EQ(error.code(), V2FrozenManifestErrorCode::invalidJSON) << input;
    }
  }
  // The byte 0xff never occurs in valid UTF-8, and a binary value has no JSON text. The parser
  // could not produce either one, so both are built directly.
  EXPECT_EQ(refusalOf([] { Inspection::canonical(Json("\xff")); }),
            V2FrozenManifestErrorCode::invalidJSON);
  EXPECT_EQ(refusalOf([] { Inspection::canonical(Json::binary({1, 2})); }),
            V2FrozenManifestErrorCode::invalidJSON);
}

TEST(FrozenManifestUnsignedTest, ReadsOnlyIntegersInRange) {
  // Booleans must not pass as 0 or 1, and 1.0 must not pass as 1.
  const struct {
    std::optional<Json> value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {Json::parse("0"), 0},
      {Json::parse("42"), 42},
      {Json::parse("9007199254740991"), 9'007'199'254'740'991u},
      {Json::parse("9007199254740992"), std::nullopt},
      {Json::parse("-1"), std::nullopt},
      {Json::parse("3.7"), std::nullopt},
      {Json::parse("1.0"), std::nullopt},
      {Json::parse("true"), std::nullopt},
      {Json::parse("false"), std::nullopt},
      {Json::parse("\"1\""), std::nullopt},
      {Json::parse("null"), std::nullopt},
      {Json::parse("[1]"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an absent value, which is refused like one of the wrong type.
    const Json* value = c.value ? &*c.value : nullptr;
    const std::string label = c.value ? c.value->dump() : "absent";
    if (c.expected) {
      EXPECT_EQ(Inspection::unsignedInteger(value), *c.expected) << label;
      continue;
    }
    try {
      Inspection::unsignedInteger(value);
      ADD_FAILURE() << label << " was read";
    } catch (const V2FrozenManifestError& error) {
      EXPECT_EQ(error.code(), V2FrozenManifestErrorCode::invalidJSON) << label;
    }
  }
}

TEST(FrozenManifestCleanPathTest, AcceptsAndRefusesByTheRelativePathRule) {
  const std::string component255(255, 'c');
  // 15 components of 255 bytes and 15 slashes: exactly 4095 bytes.
  std::string path4095 = component255;
  // Each round adds 256 bytes, so the length goes from 255 to 255 + 14 * 256 = 3839. The next line
  // adds a slash and 4095 - 3839 - 1 = 255 more characters, which makes 4095.
  for (int i = 0; i < 14; ++i) path4095 += "/" + component255;
  path4095 += "/" + std::string(4095 - path4095.size() - 1, 'd');
  ASSERT_EQ(path4095.size(), 4095u);
  const std::string path4096 = path4095 + "e";

  // Only the exact components "." and ".." are refused, so "..." and ".b" pass. The row with a
  // zero byte gives its length explicitly; without it the string would end at "a", which is a
  // clean path.
  const struct {
    std::string path;
    bool clean;
  } cases[] = {
      {"a/.b", true},
      {"dcp_0001/CPL.xml", true},
      {"é/ü.mxf", true},
      {"a/b c/~d$", true},
      {"...", true},
      {path4095, true},
      {component255, true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"/", false},
      {"./a", false},
      {"a/.", false},
      {"a/../b", false},
      {"..", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a/\xff", false},
      {path4096, false},
      {std::string(256, 'c'), false},
      {"a/" + std::string(256, 'c'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Inspection::cleanPath(c.path), c.clean) << c.path.substr(0, 40);
  }
}

TEST(FrozenManifestValidSHATest, AcceptsOnlyLowercaseSixtyFourHexCharacters) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(Inspection::validSHA(digest));
  EXPECT_TRUE(Inspection::validSHA(Inspection::sha(std::string_view("x"))));
  EXPECT_FALSE(Inspection::validSHA(std::string(63, 'a')));
  EXPECT_FALSE(Inspection::validSHA(std::string(65, 'a')));
  // This text and the next have the full 64 characters, so it is the last character that gets them
  // refused and not the length.
  EXPECT_FALSE(Inspection::validSHA(std::string(63, 'a') + "A"));
  EXPECT_FALSE(Inspection::validSHA(std::string(63, 'a') + "g"));
  EXPECT_FALSE(Inspection::validSHA(""));
}

TEST(FrozenManifestNumberTest, WritesFixedWidthBigEndian) {
  const std::uint64_t value = 0x0102030405060708u;
  // Eight different bytes make a wrong order visible. A width of 4 keeps the low bytes 5 to 8, a
  // width of 10 puts two zeros in front, and a width of 0 gives nothing.
  const struct {
    std::uint64_t value;
    std::size_t width;
    Bytes expected;
  } cases[] = {
      {1, 4, {0, 0, 0, 1}},
      {value, 4, {5, 6, 7, 8}},
      {value, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {value, 10, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {value, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Inspection::number(c.value, c.width), c.expected) << c.width;
  }
}

TEST(FrozenManifestDigestTest, HexAndShaOfEmptyBytes) {
  EXPECT_EQ(Inspection::hex(Bytes{}), "");
  // Each byte gives two digits, so 0x00 and 0x0f keep their leading zeros.
  EXPECT_EQ(Inspection::hex(Bytes{0x00, 0x0f, 0xab}), "000fab");
  EXPECT_EQ(Inspection::sha(Bytes{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The text and byte overloads must agree, so a caller may use either one.
  EXPECT_EQ(Inspection::sha(std::string_view("")), Inspection::sha(Bytes{}));
}

}  // namespace
}  // namespace morve
