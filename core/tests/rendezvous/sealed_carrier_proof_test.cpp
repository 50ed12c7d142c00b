/*
 * Checks how V2SealedCarrierProof derives its producer digest from a broker context, the peer's
 * facts and a role. The helpers keep every input fixed except the role and the detailed evidence
 * digest. One test rebuilds the hashed bytes by hand, and the other compares digests across roles
 * and evidence.
 */
#include "core/broker/sealed_carrier_proof.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/crypto.h"

namespace morve {
namespace {

std::string digestOf(char c) { return std::string(64, c); }

V2BrokerProducerContext sampleContext() {
  V2FrozenManifestInspection inspection;
  inspection.inspectionDigest = digestOf('6');
  V2NativeSourceVolumeAnchor anchor;
  anchor.authorityDigest = digestOf('7');
  V2BrokerProducerContext context;
  context.binding = {*Uuid::parse("6F1C2A34-5B6D-4E7F-8A9B-0C1D2E3F4A5B"),
                     *Uuid::parse("0C2B4E1A-7D3F-4A9B-8E21-5F6A7B8C9D0E"),
                     digestOf('a'), digestOf('b'), digestOf('c'), digestOf('d')};
  context.sourceShareDigest = digestOf('3');
  context.coordinatorNonce = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  context.journalDigest = digestOf('e');
  context.journalSequence = 12;
  // The random UUID differs on each call, yet two "write" proofs must have equal digests, so it
  // must not be among the digested texts.
  context.qualifiedManifest = std::make_shared<V2BrokerQualifiedFrozenManifest>(
      inspection, anchor, Uuid::random(), context.coordinatorNonce, digestOf('e'), 9, true);
  return context;
}

const Uuid kNonce = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

V2SealedCarrierProof proofWithRole(std::string role, std::string detailed = "") {
  return V2SealedCarrierProof(sampleContext(), 4242, 501, 100007, kNonce, digestOf('1'),
                              std::move(role), digestOf('2'), std::move(detailed));
}

TEST(SealedCarrierProof, DigestsTheTwentyOneTextsJoinedByZeroBytes) {
  const V2SealedCarrierProof proof = proofWithRole("write");
  // The UUIDs are parsed from uppercase but digested in lowercase, and numbers appear as decimal
  // text. Twenty texts are spelled out; the final zero byte separates the twentieth from the
  // twenty-first, the detailed evidence digest, which is empty for this proof. The zero bytes are
  // added as characters because a string literal would stop at them.
  const std::string expected =
      std::string("MORVE_V2_SEALED_CARRIER_V001") + '\0' + "write" + '\0' +
      "6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b" + '\0' + "0c2b4e1a-7d3f-4a9b-8e21-5f6a7b8c9d0e" +
      '\0' + digestOf('a') + '\0' + digestOf('b') + '\0' + digestOf('c') + '\0' + digestOf('d') +
      '\0' + digestOf('3') + '\0' + digestOf('6') + '\0' + digestOf('7') + '\0' +
      "11111111-2222-4333-8444-555555555555" + '\0' + digestOf('e') + '\0' + "12" + '\0' +
      "4242" + '\0' + "501" + '\0' + "100007" + '\0' + "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee" +
      '\0' + digestOf('1') + '\0' + digestOf('2') + '\0';
  EXPECT_EQ(proof.producerDigestTexts().size(), 21u);
  EXPECT_EQ(proof.producerDigest(), sha256Hex(expected));
  EXPECT_EQ(proof.operation(), sampleContext().binding.operationUUID);
  EXPECT_EQ(proof.pid(), 4242);
  EXPECT_EQ(proof.nonce(), kNonce);
  EXPECT_EQ(proof.role(), "write");
  EXPECT_TRUE(proof.detailedEvidenceDigest().empty());
}

TEST(SealedCarrierProof, EveryRoleAndEveryEvidenceDigestHasItsOwnProducerDigest) {
  const std::string write = proofWithRole("write").producerDigest();
  EXPECT_EQ(proofWithRole("write").producerDigest(), write);
  EXPECT_NE(proofWithRole("cancelled-write-after-complete").producerDigest(), write);
  EXPECT_NE(proofWithRole("cancelled-write").producerDigest(), write);
  // The role is held at "verify" here, so the two inequalities below depend on the evidence digest
  // alone, including its absence.
  const std::string verify = proofWithRole("verify", digestOf('9')).producerDigest();
  EXPECT_NE(proofWithRole("verify", digestOf('8')).producerDigest(), verify);
  EXPECT_NE(proofWithRole("verify").producerDigest(), verify);
}

}  // namespace
}  // namespace morve
