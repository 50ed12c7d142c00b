#include "platform/crypto.h"
#include "platform/uuid.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <set>

namespace morve {
namespace {

TEST(Sha256, MatchesKnownVectors) {
  EXPECT_EQ(sha256Hex(std::string_view{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string_view{"abc"}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, StreamingEqualsOneShot) {
  const std::string text(100000, 'x');
  Sha256 hasher;
  for (std::size_t i = 0; i < text.size(); i += 777) {
    hasher.update(std::string_view(text).substr(i, 777));
  }
  EXPECT_EQ(hasher.finishHex(), sha256Hex(text));
}

TEST(Sha256, PeekGivesTheDigestSoFarAndLetsTheHashGoOn) {
  Sha256 hasher;
  hasher.update(std::string_view("abc"));
  EXPECT_EQ(lowerHex(hasher.peek()), sha256Hex(std::string_view("abc")));
  hasher.update(std::string_view("def"));
  EXPECT_EQ(lowerHex(hasher.peek()), sha256Hex(std::string_view("abcdef")));
  EXPECT_EQ(hasher.finishHex(), sha256Hex(std::string_view("abcdef")));
}

TEST(Sha256, DomainDigestHashesDomainZeroAndPayload) {
  std::string joined = "domain";
  joined.push_back('\0');
  joined += "payload";
  EXPECT_EQ(domainSha256Hex("domain", "payload"), sha256Hex(joined));
}

TEST(Hex, IsLowercaseAndDigestCheckRefusesOtherForms) {
  const Bytes bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(lowerHex(bytes), "00abff");
  EXPECT_EQ(lowerHex(Bytes{}), "");
  const std::string good(64, 'a');
  EXPECT_TRUE(isLowerHexDigest(good));
  EXPECT_FALSE(isLowerHexDigest(std::string(63, 'a')));
  EXPECT_FALSE(isLowerHexDigest(std::string(65, 'a')));
  EXPECT_FALSE(isLowerHexDigest(std::string(64, 'A')));
  EXPECT_FALSE(isLowerHexDigest(std::string(64, 'g')));
}

TEST(Hex, DecodingUndoesLowerHexAndRefusesEveryOtherText) {
  const Bytes all = [] {
    Bytes bytes;
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
  }();
  EXPECT_EQ(decodeLowerHex(lowerHex(all)), all);
  EXPECT_EQ(decodeLowerHex(""), Bytes{});
  for (const char* refused : {"0A", "abc", "0g", " 0", "00 ", "0x00", "0-"}) {
    EXPECT_EQ(decodeLowerHex(refused), std::nullopt) << refused;
  }
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constantTimeEqual(asBytes("abc"), asBytes("abc")));
  EXPECT_FALSE(constantTimeEqual(asBytes("abc"), asBytes("abd")));
  EXPECT_FALSE(constantTimeEqual(asBytes("abc"), asBytes("abcd")));
}

TEST(UuidTest, RandomIsVersion4AndRoundTripsInBothCases) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid uuid = Uuid::random();
    const std::string lower = uuid.lowercase();
    ASSERT_EQ(lower.size(), 36u);
    EXPECT_EQ(lower[14], '4');
    EXPECT_NE(std::string("89ab").find(lower[19]), std::string::npos);
    EXPECT_EQ(Uuid::parse(lower), uuid);
    EXPECT_EQ(Uuid::parse(uuid.uppercase()), uuid);
    seen.insert(lower);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, ParseRefusesMalformedText) {
  for (const char* text : {"", "123e4567-e89b-12d3-a456-42661417400", "123e4567e89b-12d3-a456-4266141740000",
                           "123e4567-e89b-12d3-a456-42661417400g", "{23e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
  const auto parsed = Uuid::parse("123E4567-E89B-12D3-A456-426614174000");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->lowercase(), "123e4567-e89b-12d3-a456-426614174000");
}

TEST(Clock, UptimeIsMonotonicAndUtcIsIso8601) {
  const auto first = uptimeNanoseconds();
  EXPECT_LE(first, uptimeNanoseconds());
  EXPECT_EQ(iso8601Utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601Utc(1798138266), "2026-12-24T18:51:06Z");
  struct timespec when {1798138266, 123456789};
  EXPECT_EQ(iso8601UtcMilliseconds(when), "2026-12-24T18:51:06.123Z");
  EXPECT_EQ(iso8601UtcNow().size(), 20u);
}

}  // namespace
}  // namespace morve
