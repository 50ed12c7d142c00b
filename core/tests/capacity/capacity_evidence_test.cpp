/*
 * Checks the capacity evidence record: which values it takes from its inputs, and how its digest
 * is computed from them. The tests build records through one chain of helpers, where a fixed
 * binding and a fixed assessment go into the evidence constructor, so a test varies only the
 * profile digest or the assessment. The expected values repeat the helpers' literals, so a change
 * to a helper must be matched in the tests.
 */
#include "core/capacity/capacity_evidence.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/model/pinned_digests.h"
#include "platform/crypto.h"

namespace morve {
namespace {

using Evidence = V2BrokerCapacityEvidence;

// The parse result is dereferenced unchecked, so pass only literals that are well-formed UUIDs.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// Each made-up digest repeats its own digit, so two swapped fields show up as a mismatch instead
// of comparing equal. Digits 4 and 5, the journal anchor and the source identity, do not appear
// among the expected digest texts.
V2BrokerBinding bindingFor(std::string_view profileDigest) {
  V2BrokerBinding binding;
  binding.operationUUID = uuid("0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0");
  binding.targetTokenDigest = std::string(64, '1');
  binding.targetGeneration = std::string(64, '2');
  // The ID and version stay the same whichever profile digest is passed in; only the digest tells
  // the profiles apart here.
  binding.profileID = "PROFILE_7_FEATURE";
  binding.profileVersion = 1;
  binding.profileDigest = std::string(profileDigest);
  binding.manifestDigest = std::string(64, '3');
  binding.sourceJournalAnchor = std::string(64, '4');
  binding.sourceIdentityDigest = std::string(64, '5');
  binding.payloadPolicyDigest = std::string(kPinnedPolicyDigest);
  binding.sourceShareDigest = std::string(64, '6');
  return binding;
}

// Aggregate initialisation goes by position, so reordering the assessment's fields would change
// these values' meaning. The numbers leave a wide margin: 12,952,166 projected plus 1,208,532
// reserve is 14,160,698 blocks, against a budget of 120,853,163.
V2BrokerCapacityAssessment admitting() {
  return {"A_CLEAR_MARGIN", "ADMIT_NORMAL", 122'096'128, 120'853'163, 12'952'166, 1'208'532, 7,
          false, 6, 1};
}

Evidence evidenceFor(std::string_view profileDigest,
                     const V2BrokerCapacityAssessment& assessment = admitting()) {
  return Evidence(bindingFor(profileDigest), uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"),
                  uuid("12345678-9abc-4def-8123-456789abcdef"), 500'107'862'016, 53'000'026'200, 6,
                  assessment, 512, 42, std::string(64, '7'));
}

TEST(CapacityEvidence, CopiesBindingArgumentsAndAssessment) {
  const Evidence evidence = evidenceFor(kProfile7FeatureDigest);
  const V2BrokerBinding binding = bindingFor(kProfile7FeatureDigest);
  EXPECT_EQ(evidence.operation(), binding.operationUUID);
  // The helper passes this UUID in upper case, so equality here also shows that the case of the
  // input does not matter.
  EXPECT_EQ(evidence.session(), uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
  EXPECT_EQ(evidence.coordinatorNonce(), uuid("12345678-9abc-4def-8123-456789abcdef"));
  EXPECT_EQ(evidence.targetToken(), binding.targetTokenDigest);
  EXPECT_EQ(evidence.targetGeneration(), binding.targetGeneration);
  EXPECT_EQ(evidence.exactBytes(), 500'107'862'016u);
  EXPECT_EQ(evidence.logicalSector(), 512u);
  EXPECT_EQ(evidence.profileDigest(), binding.profileDigest);
  EXPECT_EQ(evidence.manifestDigest(), binding.manifestDigest);
  EXPECT_EQ(evidence.manifestPayloadBytes(), 53'000'026'200u);
  EXPECT_EQ(evidence.manifestFileCount(), 6);
  EXPECT_EQ(evidence.sourceShareDigest(), binding.sourceShareDigest);
  EXPECT_EQ(evidence.formatterDigest(), Evidence::pinnedFormatterDigest);
  EXPECT_EQ(evidence.allocationModelDigest(), Evidence::pinnedAllocationModelDigest);
  EXPECT_EQ(evidence.copyPathDigest(), Evidence::pinnedCopyPathDigest);
  EXPECT_EQ(evidence.headroomPolicyVersion(), "V2_90_PERCENT_WARNING_CANDIDATE");
  EXPECT_EQ(evidence.journalSequence(), 42u);
  EXPECT_EQ(evidence.journalDigest(), std::string(64, '7'));
  EXPECT_EQ(evidence.decision(), "ADMIT_NORMAL");
  EXPECT_EQ(evidence.riskTier(), "A_CLEAR_MARGIN");
  EXPECT_EQ(evidence.formatterBudgetBlocks(), 120'853'163u);
  EXPECT_EQ(evidence.projectedBlocks(), 12'952'166u);
  EXPECT_EQ(evidence.transientReserveBlocks(), 1'208'532u);
  EXPECT_FALSE(evidence.headroomWarning());
  EXPECT_EQ(evidence.workloadContract(), "PINNED_DCP_SINGLE_PASS_V1");
  EXPECT_TRUE(evidence.admits());
}

TEST(CapacityEvidence, DigestCoversTheTwentyEightTextsInOrder) {
  const Evidence e = evidenceFor(kProfile7FeatureDigest);
  // Order matters as much as content, because the digest is taken over the joined sequence. UUIDs
  // appear in lower case, and numbers as plain decimals without separators. The producer nonce is
  // read back from the record, since no argument supplies it.
  const std::vector<std::string> expected = {
      "MORVE_V2_CAPACITY_EVIDENCE_V01",
      "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",
      "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
      "12345678-9abc-4def-8123-456789abcdef",
      std::string(64, '1'),
      std::string(64, '2'),
      "500107862016",
      "512",
      std::string(kProfile7FeatureDigest),
      std::string(64, '3'),
      "53000026200",
      "6",
      std::string(64, '6'),
      std::string(Evidence::pinnedFormatterDigest),
      std::string(Evidence::pinnedAllocationModelDigest),
      std::string(Evidence::pinnedCopyPathDigest),
      "V2_90_PERCENT_WARNING_CANDIDATE",
      std::string(Evidence::ext3CertificateDigest),
      "42",
      std::string(64, '7'),
      e.producerNonce().lowercase(),
      "PINNED_DCP_SINGLE_PASS_V1",
      "A_CLEAR_MARGIN",
      "120853163",
      "12952166",
      "1208532",
      "false",
      "ADMIT_NORMAL",
  };
  EXPECT_EQ(e.digestTexts(), expected);
  std::string joined;
  // One NUL byte goes between neighbours, none before the first or after the last: 27 for 28
  // texts. It is built as a one-character string because a "\0" literal would convert to an empty
  // string and drop the separator.
  for (const std::string& text : expected) joined += (joined.empty() ? "" : std::string(1, '\0')) + text;
  EXPECT_EQ(e.evidenceDigest(), sha256Hex(joined));
  EXPECT_TRUE(isLowerHexDigest(e.evidenceDigest()));
}

TEST(CapacityEvidence, IdenticalArgumentsStillGiveDistinctRecords) {
  const Evidence first = evidenceFor(kProfile7FeatureDigest);
  const Evidence second = evidenceFor(kProfile7FeatureDigest);
  // The nonce differs per record and is itself one of the digested texts, so the digests differ
  // too.
  EXPECT_NE(first.producerNonce(), second.producerNonce());
  EXPECT_NE(first.evidenceDigest(), second.evidenceDigest());
}

TEST(CapacityEvidence, HeadroomWarningEntersTheDigestAsText) {
  V2BrokerCapacityAssessment warned = admitting();
  warned.headroomWarning = true;
  // Index 26 counts from zero: the second to last text, just before the decision.
  EXPECT_EQ(evidenceFor(kProfile7FeatureDigest, warned).digestTexts().at(26), "true");
}

TEST(CapacityEvidence, BothProfilesCarryTheSameCertificate) {
  const Evidence ext2 = evidenceFor(kProfileExt2SingleMediaDigest);
  const Evidence ext3 = evidenceFor(kProfile7FeatureDigest);
  EXPECT_EQ(ext2.certificateDigest(), ext3.certificateDigest());
  EXPECT_EQ(ext2.profileDigest(), kProfileExt2SingleMediaDigest);
}

TEST(CapacityEvidence, BlockingAssessmentStillMakesACompleteRecord) {
  // The projection of 600,000 blocks exceeds the budget of 505,283 even before the reserve is
  // added.
  const V2BrokerCapacityAssessment insufficient = {
      "C_INSUFFICIENT", "BLOCK_INSUFFICIENT", 523'776, 505'283, 600'000, 16'384, 3, true, 2, 1};
  const Evidence evidence = evidenceFor(kProfile7FeatureDigest, insufficient);
  EXPECT_EQ(evidence.decision(), "BLOCK_INSUFFICIENT");
  EXPECT_EQ(evidence.riskTier(), "C_INSUFFICIENT");
  EXPECT_TRUE(evidence.headroomWarning());
  EXPECT_FALSE(evidence.admits());
  EXPECT_TRUE(isLowerHexDigest(evidence.evidenceDigest()));
}

TEST(CapacityEvidence, PinnedValuesAreDistinctDigests) {
  const std::set<std::string_view> digests = {Evidence::ext3CertificateDigest,
                                              Evidence::pinnedFormatterDigest,
                                              Evidence::pinnedAllocationModelDigest,
                                              Evidence::pinnedCopyPathDigest};
  // A set drops duplicates, so a size of four proves that the values differ.
  EXPECT_EQ(digests.size(), 4u);
  for (const std::string_view digest : digests) EXPECT_TRUE(isLowerHexDigest(digest)) << digest;
  // The two certificate names share one value, which is why only one of them is in the set.
  EXPECT_EQ(Evidence::ext2CertificateDigest, Evidence::ext3CertificateDigest);
  EXPECT_EQ(Evidence::evidenceDomain.size(), 30u);
}

}  // namespace
}  // namespace morve
