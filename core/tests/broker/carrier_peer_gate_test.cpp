/*
 * Runs one table of peers through the carrier gate and compares the outcome with the refusal
 * expected for the row. A gate holds the owner's facts and the operation binding. check() gets the
 * connecting carrier, the binding it asks for and whether one is already registered; it returns on
 * admission and throws V2CarrierPeerGateError otherwise. Rows that break two rules at once fix
 * which refusal wins: an invalid identity before a session mismatch, and a wrong binding before a
 * replay.
 */
#include "core/broker/carrier_peer_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morve {
namespace {

using Code = V2CarrierPeerGateErrorCode;

V2CarrierOperationBinding operationBinding() {
  // The parse results are dereferenced directly, so the literals must be valid UUIDs. Each digest
  // has a letter of its own, which would expose two fields being mixed up.
  return V2CarrierOperationBinding{
      .operationUUID = *Uuid::parse("6f1c2a9e-4b7d-4c3e-9a51-2d8e7f6a5b4c"),
      .brokerSessionUUID = *Uuid::parse("0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b"),
      .targetDigest = std::string(64, 'a'),
      .targetGeneration = std::string(64, 'b'),
      .profileDigest = std::string(64, 'c'),
      .manifestDigest = std::string(64, 'd'),
  };
}

// Owner and carrier are two processes of one user in one audit session: uid and session agree, the
// pids differ.
const V2CarrierPeerFacts kUser{.uid = 501, .auditSession = 100007, .pid = 812, .admittedRole = std::nullopt};
const V2CarrierPeerFacts kCarrier{.uid = 501, .auditSession = 100007, .pid = 933, .admittedRole = "write"};

TEST(CarrierPeerGateTest, AdmitsOnlyTheOwnersSessionForItsBindingOnce) {
  struct Case {
    std::string label;
    V2CarrierPeerFacts user;
    V2CarrierPeerFacts carrier;
    V2CarrierOperationBinding requested;
    bool alreadyRegistered;
    // Empty means the gate must admit the carrier.
    std::optional<Code> refusal;
  };
  const V2CarrierOperationBinding same = operationBinding();
  V2CarrierOperationBinding otherManifest = same;
  otherManifest.manifestDigest[0] = 'e';
  V2CarrierOperationBinding upperTarget = same;
  // The same hex value in another letter case still counts as another binding, so digests are
  // compared as text.
  upperTarget.targetDigest[5] = 'A';
  V2CarrierOperationBinding otherSession = same;
  otherSession.brokerSessionUUID = *Uuid::parse("0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6c");
  // Takes the facts by value, so a row changes its own copy and the shared constants stay as they
  // are.
  const auto with = [](V2CarrierPeerFacts facts, auto change) {
    change(facts);
    return facts;
  };
  // A root carrier has uid 0 against the owner's 501, yet the answer is rootOrInvalidUser and not
  // wrongUserSession. Where both sides hold session 4294967295 or uid 0 they match each other, so
  // only the validity check can refuse them. The role rows are admitted: this gate does not judge
  // the role.
  const std::vector<Case> cases = {
      {"same user and session", kUser, kCarrier, same, false, std::nullopt},
      {"carrier pid 2", kUser, with(kCarrier, [](auto& f) { f.pid = 2; }), same, false, std::nullopt},
      {"verifier role where a writer is expected", kUser, with(kCarrier, [](auto& f) { f.admittedRole = "verify"; }),
       same, false, std::nullopt},
      {"no role", kUser, with(kCarrier, [](auto& f) { f.admittedRole.reset(); }), same, false, std::nullopt},
      {"carrier pid 1", kUser, with(kCarrier, [](auto& f) { f.pid = 1; }), same, false, Code::rootOrInvalidUser},
      {"carrier pid 0", kUser, with(kCarrier, [](auto& f) { f.pid = 0; }), same, false, Code::rootOrInvalidUser},
      {"carrier pid -5", kUser, with(kCarrier, [](auto& f) { f.pid = -5; }), same, false, Code::rootOrInvalidUser},
      {"root carrier, not another user", kUser, with(kCarrier, [](auto& f) { f.uid = 0; }), same, false,
       Code::rootOrInvalidUser},
      {"owner without audit session", with(kUser, [](auto& f) { f.auditSession = 0; }), kCarrier, same, false,
       Code::rootOrInvalidUser},
      {"owner in no session (4294967295)", with(kUser, [](auto& f) { f.auditSession = 4294967295u; }),
       with(kCarrier, [](auto& f) { f.auditSession = 4294967295u; }), same, false, Code::rootOrInvalidUser},
      {"carrier in no session (4294967295)", kUser, with(kCarrier, [](auto& f) { f.auditSession = 4294967295u; }),
       same, false, Code::rootOrInvalidUser},
      {"root owner", with(kUser, [](auto& f) { f.uid = 0; }), with(kCarrier, [](auto& f) { f.uid = 0; }), same, false,
       Code::rootOrInvalidUser},
      {"owner pid 1", with(kUser, [](auto& f) { f.pid = 1; }), kCarrier, same, false, Code::rootOrInvalidUser},
      {"another audit session", kUser, with(kCarrier, [](auto& f) { f.auditSession = 100008; }), same, false,
       Code::wrongUserSession},
      {"another user", kUser, with(kCarrier, [](auto& f) { f.uid = 502; }), same, false, Code::wrongUserSession},
      {"another manifest digest", kUser, kCarrier, otherManifest, false, Code::wrongOperation},
      {"target digest in another letter case", kUser, kCarrier, upperTarget, false, Code::wrongOperation},
      {"another broker session", kUser, kCarrier, otherSession, false, Code::wrongOperation},
      {"already registered", kUser, kCarrier, same, true, Code::replay},
      {"another binding while registered", kUser, kCarrier, otherManifest, true, Code::wrongOperation},
  };
  for (const Case& c : cases) {
    // The gate is rebuilt per row and learns of an earlier registration by argument, so one row
    // cannot influence the next.
    const V2CarrierPeerGate gate{.requestingUser = c.user, .binding = same};
    try {
      gate.check(c.carrier, c.requested, c.alreadyRegistered);
      EXPECT_FALSE(c.refusal) << c.label << ": admitted";
    } catch (const V2CarrierPeerGateError& error) {
      // Guards the dereference below: an unexpected refusal ends the test here and prints its
      // text.
      ASSERT_TRUE(c.refusal) << c.label << ": refused with " << error.what();
      EXPECT_EQ(error.code(), *c.refusal) << c.label;
      EXPECT_STREQ(error.what(), name(*c.refusal)) << c.label;
    }
  }
}

}  // namespace
}  // namespace morve
