/*
 * Checks the slot and digest that S4EndpointScope keeps behind static calls, and the mode and
 * count table of S4QualificationPolicy. The scope is set in two ways: configure takes slot and
 * digest together from JSON, while fromArguments takes the slot from command-line options and
 * leaves the digest alone. The table tests install a known earlier scope before each row, so that
 * a refused call can be shown to have changed nothing.
 */
#include "core/scope/endpoint_scope.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace morve {
namespace {

// Exactly 64 lowercase hex characters. The table below steps to either side of that length:
// substr(1) leaves 63 and an added "0" makes 65, and both are refused.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The letter e is itself a hex digit, so this is an acceptable digest too, yet it differs from
// kDigest and shows which scope is in force.
const std::string kEarlierDigest(64, 'e');

class EndpointScopeTest : public ::testing::Test {
 protected:
  // The scope is static and outlives a test, so it is reset on both sides; otherwise the test of
  // the starting values would depend on which test ran before it.
  void SetUp() override { S4EndpointScope::reset(); }
  void TearDown() override { S4EndpointScope::reset(); }

  // A known scope that a refused call must leave in place.
  static void configureEarlierScope() {
    // Slot 1 is not the reset value 0, so a refused call that cleared the scope would be noticed
    // as well as one that overwrote it.
    S4EndpointScope::configure(Json{{"s4_slot", 1}, {"s4_batch_digest", kEarlierDigest}});
  }
};

TEST_F(EndpointScopeTest, StartsAtSlotZeroWithoutDigest) {
  EXPECT_EQ(S4EndpointScope::slot(), 0);
  EXPECT_EQ(S4EndpointScope::batchDigest(), "");
  EXPECT_EQ(S4EndpointScope::suffix(), ".Slot0");
}

TEST_F(EndpointScopeTest, ConfiguresOnlyFromAnIntegerSlotAndLowercaseDigest) {
  const Json noSlot = Json{{"s4_batch_digest", kDigest}};
  const Json noDigest = Json{{"s4_slot", 2}};
  // The slot's JSON type counts as well as its value: 3.0 is refused although it equals 3, and
  // true is not taken as 1. The "unsigned slot" row gets its 3 from parsed text instead of a C++
  // int and must still pass.
  const struct {
    std::string label;
    Json configuration;
    std::optional<int> slot;  // nothing when refused
  } cases[] = {
      {"slot 0", {{"s4_slot", 0}, {"s4_batch_digest", kDigest}}, 0},
      {"slot 1", {{"s4_slot", 1}, {"s4_batch_digest", kDigest}}, 1},
      {"slot 2", {{"s4_slot", 2}, {"s4_batch_digest", kDigest}}, 2},
      {"slot 3", {{"s4_slot", 3}, {"s4_batch_digest", kDigest}}, 3},
      {"unsigned slot", Json::parse(R"({"s4_slot":3,"s4_batch_digest":")" + kDigest + "\"}"), 3},
      {"extra members", {{"s4_slot", 2}, {"s4_batch_digest", kDigest}, {"other", true}}, 2},
      {"slot 4", {{"s4_slot", 4}, {"s4_batch_digest", kDigest}}, std::nullopt},
      {"slot -1", {{"s4_slot", -1}, {"s4_batch_digest", kDigest}}, std::nullopt},
      {"slot 3.7", {{"s4_slot", 3.7}, {"s4_batch_digest", kDigest}}, std::nullopt},
      {"slot 3.0", {{"s4_slot", 3.0}, {"s4_batch_digest", kDigest}}, std::nullopt},
      {"slot huge", {{"s4_slot", UINT64_MAX}, {"s4_batch_digest", kDigest}}, std::nullopt},
      {"slot text", {{"s4_slot", "1"}, {"s4_batch_digest", kDigest}}, std::nullopt},
      {"slot true", {{"s4_slot", true}, {"s4_batch_digest", kDigest}}, std::nullopt},
      {"slot null", {{"s4_slot", nullptr}, {"s4_batch_digest", kDigest}}, std::nullopt},
      {"slot missing", noSlot, std::nullopt},
      {"digest uppercase",
       {{"s4_slot", 2},
        {"s4_batch_digest", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"}},
       std::nullopt},
      {"digest 63", {{"s4_slot", 2}, {"s4_batch_digest", kDigest.substr(1)}}, std::nullopt},
      {"digest 65", {{"s4_slot", 2}, {"s4_batch_digest", kDigest + "0"}}, std::nullopt},
      {"digest number", {{"s4_slot", 2}, {"s4_batch_digest", 12345}}, std::nullopt},
      {"digest missing", noDigest, std::nullopt},
      {"not an object", Json::array({2, kDigest}), std::nullopt},
      {"null", Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this, a row would inherit the scope of the last accepted one: "slot 4" would find
    // slot 2 from "extra members" instead of slot 1.
    configureEarlierScope();
    if (c.slot) {
      EXPECT_NO_THROW(S4EndpointScope::configure(c.configuration)) << c.label;
      EXPECT_EQ(S4EndpointScope::slot(), *c.slot) << c.label;
      EXPECT_EQ(S4EndpointScope::batchDigest(), kDigest) << c.label;
      EXPECT_EQ(S4EndpointScope::suffix(), ".Slot" + std::to_string(*c.slot)) << c.label;
      continue;
    }
    // Caught by hand because the code and text of the error are compared too. ADD_FAILURE neither
    // throws nor returns, so the checks after the block run even when a bad configuration was
    // accepted.
    try {
      S4EndpointScope::configure(c.configuration);
      ADD_FAILURE() << c.label << " was accepted";
    } catch (const S4EndpointScope::ScopeError& error) {
      EXPECT_EQ(error.code(), S4EndpointScope::ScopeErrorCode::invalid) << c.label;
      EXPECT_STREQ(error.what(), "invalid") << c.label;
    }
    // Configuring is all or nothing. In the "digest 63" row the slot 2 is valid by itself; had it
    // been kept despite the bad digest, this would read 2 instead of 1.
    EXPECT_EQ(S4EndpointScope::slot(), 1) << c.label;
    EXPECT_EQ(S4EndpointScope::batchDigest(), kEarlierDigest) << c.label;
  }
}

TEST_F(EndpointScopeTest, SetsOnlyTheSlotFromTheCommandLine) {
  // The value must be a whole decimal number with at most one sign: "+2" gives 2 and "-0" gives 0,
  // while a leading blank, a ".0" tail or an empty text is refused. 18446744073709551617 is 2^64 +
  // 1, which would wrap to the valid slot 1 if overflow went unnoticed. A missing option is an
  // error, not slot 0.
  const struct {
    std::map<std::string, std::string> options;
    std::optional<int> slot;
  } cases[] = {
      {{{"--s4-slot", "0"}}, 0},
      {{{"--s4-slot", "2"}, {"--other", "x"}}, 2},
      {{{"--s4-slot", "3"}}, 3},
      {{{"--s4-slot", "4"}}, std::nullopt},
      {{{"--s4-slot", "-1"}}, std::nullopt},
      {{{"--s4-slot", "+2"}}, 2},
      {{{"--s4-slot", "-0"}}, 0},
      {{{"--s4-slot", "+-2"}}, std::nullopt},
      {{{"--s4-slot", " 2"}}, std::nullopt},
      {{{"--s4-slot", "2.0"}}, std::nullopt},
      {{{"--s4-slot", "x"}}, std::nullopt},
      {{{"--s4-slot", ""}}, std::nullopt},
      {{{"--s4-slot", "18446744073709551617"}}, std::nullopt},
      {{{"s4-slot", "2"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    configureEarlierScope();
    // An empty map has no first element to read, so that row needs a fixed label.
    const std::string label = c.options.empty() ? "no options" : c.options.begin()->second;
    if (c.slot) {
      EXPECT_NO_THROW(S4EndpointScope::fromArguments(c.options)) << label;
      EXPECT_EQ(S4EndpointScope::slot(), *c.slot) << label;
    } else {
      EXPECT_THROW(S4EndpointScope::fromArguments(c.options), S4EndpointScope::ScopeError) << label;
      EXPECT_EQ(S4EndpointScope::slot(), 1) << label;
    }
    // Checked after success and refusal alike, since the command line must not touch the digest in
    // either case.
    EXPECT_EQ(S4EndpointScope::batchDigest(), kEarlierDigest) << label;
  }
}

TEST(QualificationPolicyTest, PermitsSerialFromOneAndParallelFromTwoTargets) {
  EXPECT_EQ(S4QualificationPolicy::maximumTargets, 4);
  EXPECT_EQ(S4QualificationPolicy::targetCount, 4);
  // Both modes end at four targets and differ at one, which Serial permits and Parallel does not.
  // The mode must match exactly: "serial" and "Serial " are refused with a count of 1 that
  // "Serial" accepts.
  const struct {
    std::string mode;
    int count;
    bool permitted;
  } cases[] = {
      {"Serial", 0, false},   {"Serial", 1, true},    {"Serial", 2, true},
      {"Serial", 3, true},    {"Serial", 4, true},    {"Serial", 5, false},
      {"Serial", -1, false},  {"Parallel", 0, false}, {"Parallel", 1, false},
      {"Parallel", 2, true},  {"Parallel", 3, true},  {"Parallel", 4, true},
      {"Parallel", 5, false}, {"serial", 1, false},   {"parallel", 2, false},
      {"Serial ", 1, false},  {"", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S4QualificationPolicy::permits(c.mode, c.count), c.permitted)
        << c.mode << " " << c.count;
  }
}

}  // namespace
}  // namespace morve
