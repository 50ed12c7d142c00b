/*
 * Checks when an effect anchor counts as current and when a proof of a native effect may be used
 * under it. An anchor hands the question to its issuer, which it holds weakly, and answers replay
 * by itself once it is revoked or the issuer is gone. A proof is tied to one anchor object and to
 * the process that made it, and can be spent once. The tests use a recording issuer in place of
 * the core, so they can see whether it was asked and about which anchor.
 */
#include "core/model/effect_anchor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "core/model/broker_error.h"
#include "core/broker/native_effect_proof.h"

namespace morve {
namespace {

const std::string kFormDigest(64, 'f');
const std::string kIntentDigest(64, 'd');

V2BrokerBinding operationBinding() {
  V2BrokerBinding binding;
  binding.operationUUID = *Uuid::parse("0c2b4e1a-7d3f-4a9b-8e21-5f6a7b8c9d0e");
  binding.targetTokenDigest = std::string(64, 'a');
  binding.targetGeneration = std::string(64, 'b');
  binding.profileID = "PROFILE_7_FEATURE";
  binding.profileVersion = 1;
  binding.profileDigest = std::string(64, 'c');
  binding.manifestDigest = std::string(64, 'e');
  return binding;
}

// Stands in for the issuing core: counts how often it is asked and answers
// with a fixed verdict.
class RecordingIssuer : public V2BrokerEffectAnchorIssuer {
 public:
  // The interface makes this method const, so what it records is mutable. The address is kept only
  // for comparison and does not keep the anchor alive.
  void requireCurrent(const V2BrokerEffectAnchor& anchor) const override {
    ++calls;
    asked = &anchor;
    if (refusal) throw *refusal;
  }

  mutable int calls = 0;
  mutable const V2BrokerEffectAnchor* asked = nullptr;
  std::optional<V2BrokerError> refusal;
};

// Session and connection are random, so two anchors from here differ even with the same issuer. A
// null issuer is accepted and gives an anchor that is not current.
std::shared_ptr<V2BrokerEffectAnchor> anchorIssuedBy(
    const std::shared_ptr<const V2BrokerEffectAnchorIssuer>& issuer) {
  return V2BrokerEffectAnchor::issue(operationBinding(), Uuid::random(), Uuid::random(),
                                     kFormDigest, kIntentDigest, 7, issuer);
}

// If nothing is thrown, the failure is recorded and invalidRequest returned. No caller expects
// that code, so the caller's own comparison fails too.
V2BrokerErrorCode refusalOf(const V2BrokerEffectAnchor& anchor) {
  try {
    anchor.requireCurrent();
  } catch (const V2BrokerError& error) {
    return error.code();
  }
  ADD_FAILURE() << "the anchor was taken as current";
  return V2BrokerErrorCode::invalidRequest;
}

TEST(EffectAnchorTest, LiveIssuerJudgesThisVeryAnchor) {
  const auto issuer = std::make_shared<RecordingIssuer>();
  const auto anchor = anchorIssuedBy(issuer);
  EXPECT_NO_THROW(anchor->requireCurrent());
  EXPECT_EQ(issuer->calls, 1);
  // Compares addresses: the issuer must be shown the anchor itself, not an equal copy.
  EXPECT_EQ(issuer->asked, anchor.get());
}

TEST(EffectAnchorTest, PassesTheIssuersRefusalOnUnchanged) {
  const auto issuer = std::make_shared<RecordingIssuer>();
  issuer->refusal = V2BrokerError(V2BrokerErrorCode::journalMismatch);
  // The anchor is a temporary that lives until the whole expression ends, which is long enough for
  // refusalOf() to use it.
  EXPECT_EQ(refusalOf(*anchorIssuedBy(issuer)), V2BrokerErrorCode::journalMismatch);
}

TEST(EffectAnchorTest, AnchorWhoseIssuerIsGoneIsNotCurrent) {
  auto issuer = std::make_shared<RecordingIssuer>();
  const auto anchor = anchorIssuedBy(issuer);
  issuer.reset();
  EXPECT_EQ(refusalOf(*anchor), V2BrokerErrorCode::replay);
}

TEST(EffectAnchorTest, AnchorWithoutIssuerIsNotCurrent) {
  EXPECT_EQ(refusalOf(*anchorIssuedBy(nullptr)), V2BrokerErrorCode::replay);
}

TEST(EffectAnchorTest, RevokedAnchorIsRefusedWithoutAskingTheIssuer) {
  const auto issuer = std::make_shared<RecordingIssuer>();
  const auto anchor = anchorIssuedBy(issuer);
  anchor->revoke();
  EXPECT_EQ(refusalOf(*anchor), V2BrokerErrorCode::replay);
  // Moving a revoked anchor on to a new digest and sequence 8 does not bring it back. The count of
  // zero below shows that neither attempt reached the issuer.
  anchor->advanceTo(std::string(64, '9'), 8);
  EXPECT_EQ(refusalOf(*anchor), V2BrokerErrorCode::replay);
  EXPECT_EQ(issuer->calls, 0);
}

TEST(EffectAnchorTest, DoesNotKeepItsIssuerAlive) {
  auto issuer = std::make_shared<RecordingIssuer>();
  const std::weak_ptr<RecordingIssuer> watch = issuer;
  const auto anchor = anchorIssuedBy(issuer);
  issuer.reset();
  EXPECT_TRUE(watch.expired());
}

class NativeEffectProofTest : public ::testing::Test {
 protected:
  // Must stay declared before anchor, whose initialiser passes it on. It also keeps the issuer
  // alive, without which the anchor would refuse.
  std::shared_ptr<RecordingIssuer> issuer = std::make_shared<RecordingIssuer>();
  std::shared_ptr<V2BrokerEffectAnchor> anchor = anchorIssuedBy(issuer);

  V2BrokerErrorCode refusalUnder(const V2NativeEffectProof& proof,
                                 const V2BrokerEffectAnchor& under) {
    try {
      proof.requireUsableUnder(under);
    } catch (const V2BrokerError& error) {
      return error.code();
    }
    ADD_FAILURE() << "the proof was taken as usable";
    return V2BrokerErrorCode::invalidRequest;
  }
};

TEST_F(NativeEffectProofTest, RecordsTheEffectAndTheProcessThatMadeIt) {
  const V2NativeEffectProof proof(V2BrokerNativeEffect::daOpened, std::string(64, '1'),
                                  "detail", anchor);
  EXPECT_EQ(proof.kind(), V2BrokerNativeEffect::daOpened);
  EXPECT_EQ(proof.resultDigest(), std::string(64, '1'));
  EXPECT_EQ(proof.resultDetail(), "detail");
  EXPECT_EQ(proof.issuerPID(), ::getpid());
  EXPECT_FALSE(proof.spent());
}

TEST_F(NativeEffectProofTest, IsUsableOnce) {
  V2NativeEffectProof proof(V2BrokerNativeEffect::daUnmounted, std::string(64, '2'), "", anchor);
  // The check alone does not spend the proof; markSpent() does, and it throws replay when called a
  // second time.
  EXPECT_NO_THROW(proof.requireUsableUnder(*anchor));
  proof.markSpent();
  EXPECT_TRUE(proof.spent());
  EXPECT_EQ(refusalUnder(proof, *anchor), V2BrokerErrorCode::replay);
  try {
    proof.markSpent();
    ADD_FAILURE() << "a spent proof was spent again";
  } catch (const V2BrokerError& error) {
    EXPECT_EQ(error.code(), V2BrokerErrorCode::replay);
  }
}

TEST_F(NativeEffectProofTest, IsRefusedUnderAnAnchorEqualInEveryFieldButAnotherObject) {
  // The twin shares the binding, both IDs, the digests, the sequence and a willing issuer, so
  // object identity is the one thing left to refuse it on.
  const auto twin = V2BrokerEffectAnchor::issue(anchor->binding(), anchor->sessionID(),
                                                anchor->connectionID(), kFormDigest,
                                                kIntentDigest, anchor->sequence(), issuer);
  const V2NativeEffectProof proof(V2BrokerNativeEffect::daClaimed, std::string(64, '3'), "",
                                  anchor);
  EXPECT_FALSE(proof.madeUnder(*twin));
  EXPECT_EQ(refusalUnder(proof, *twin), V2BrokerErrorCode::replay);
}

TEST_F(NativeEffectProofTest, DoesNotKeepItsAnchorAlive) {
  auto shortLived = anchorIssuedBy(issuer);
  const std::weak_ptr<V2BrokerEffectAnchor> watch = shortLived;
  const V2NativeEffectProof proof(V2BrokerNativeEffect::fdAcquired, std::string(64, '4'), "",
                                  shortLived);
  shortLived.reset();
  EXPECT_TRUE(watch.expired());
  // With its own anchor gone, the proof must not fall back to matching some other live one.
  EXPECT_FALSE(proof.madeUnder(*anchor));
}

TEST_F(NativeEffectProofTest, IsRefusedInAnotherProcess) {
  const V2NativeEffectProof proof(V2BrokerNativeEffect::carrierStarted, std::string(64, '5'), "",
                                  anchor);
  // The child gets a copy of the proof and the anchor at the same addresses, so the anchor still
  // matches and only the process ID differs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Starts at 1 so that a check that throws nothing is reported as accepted. The child leaves
    // through _exit, which skips the exit handlers and buffered output inherited from the test
    // program.
    int status = 1;
    try {
      proof.requireUsableUnder(*anchor);
    } catch (const V2BrokerError& error) {
      status = error.code() == V2BrokerErrorCode::replay ? 0 : 2;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted in the child, 2: wrong error";
  EXPECT_NO_THROW(proof.requireUsableUnder(*anchor));
}

}  // namespace
}  // namespace morve
