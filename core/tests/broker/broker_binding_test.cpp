/*
 * Checks which bindings validate() accepts and when two bindings compare equal. Two builders give
 * a known good starting point, one without a volume label and one with it. The tables hold named
 * edits; each edit is applied to a fresh copy, so a verdict can be traced to that edit alone.
 * isAccepted() turns the outcome of validate() into a bool and checks the error code on the way.
 * The last test leaves validate() aside and looks at the equality operators instead.
 */
#include "core/model/broker_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/model/broker_error.h"
#include "core/model/pinned_digests.h"

namespace morve {
namespace {

// Two different well-formed digests of 64 lower-case hex characters, so a test can change a digest
// field without breaking its format.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
// The length is right and the digits are hex, so a refusal of this value can come from nothing but
// the upper case.
const std::string kUpperDigest(64, 'A');

// The five fields left empty are optional: the binding has no label, and therefore no capacity
// evidence either. The parsed UUID is dereferenced unchecked, so the literal has to stay
// well-formed.
V2BrokerBinding validBinding() {
  return V2BrokerBinding{
      .operationUUID = *Uuid::parse("6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b"),
      .targetTokenDigest = kDigestA,
      .targetGeneration = kDigestB,
      .profileID = "PROFILE_EXT2_SINGLE_MEDIA",
      .profileVersion = 1,
      .profileDigest = std::string(kProfileExt2SingleMediaDigest),
      .manifestDigest = kDigestA,
      .sourceJournalAnchor = kDigestB,
      .sourceIdentityDigest = "",
      .payloadPolicyDigest = "",
      .sourceShareDigest = "",
      .volumeLabelHex = "",
      .volumeLabelCapacityEvidenceSHA256 = "",
  };
}

// A binding carrying the label "DCP" and everything a label requires.
V2BrokerBinding labelledBinding() {
  V2BrokerBinding binding = validBinding();
  // ID and digest change together, because a label is accepted only with the matching pair. The
  // refusal table further down changes one of them at a time.
  binding.profileID = std::string(kProfile7FeatureID);
  binding.profileDigest = std::string(kProfile7FeatureDigest);
  // Two hex digits for each byte: 44, 43 and 50 are the ASCII codes of D, C and P.
  binding.volumeLabelHex = "444350";
  binding.volumeLabelCapacityEvidenceSHA256 = std::string(kVolumeLabelCapacityEvidenceDigest);
  return binding;
}

// Returns true when validate() does not throw. An exception of another type is not caught here, so
// it fails the running test instead of counting as a refusal.
bool isAccepted(const V2BrokerBinding& binding) {
  try {
    binding.validate();
    return true;
  } catch (const V2BrokerError& error) {
    // A refusal with a different code still returns false, but it also records a failure. The
    // EXPECT_FALSE of a caller therefore cannot hide a wrong code.
    EXPECT_EQ(error, V2BrokerError(V2BrokerErrorCode::invalidRequest)) << error.what();
    return false;
  }
}

// One table row: the label is printed when the check fails, and the change edits the copy it is
// given.
struct Variation {
  std::string label;
  std::function<void(V2BrokerBinding&)> change;
};

TEST(BrokerBindingTest, AcceptsValidBindingsWithAndWithoutLabel) {
  EXPECT_TRUE(isAccepted(validBinding()));
  EXPECT_TRUE(isAccepted(labelledBinding()));
}

TEST(BrokerBindingTest, AcceptsEveryFieldAtItsLimit) {
  // The generation limit counts bytes. 126 letters plus the two bytes c3 a9 make 128 bytes in 127
  // characters, which is just allowed.
  const Variation cases[] = {
      {"optional digests given",
       [](V2BrokerBinding& b) {
         // The empty default is covered by validBinding() itself; this row shows that the same
         // three fields also take a full digest.
         b.sourceIdentityDigest = kDigestA;
         b.payloadPolicyDigest = kDigestA;
         b.sourceShareDigest = kDigestA;
       }},
      {"generation of 128 bytes", [](V2BrokerBinding& b) { b.targetGeneration = std::string(128, 'g'); }},
      {"generation of 128 bytes with multi-byte characters",
       [](V2BrokerBinding& b) { b.targetGeneration = std::string(126, 'g') + "\xc3\xa9"; }},
      {"generation of 1 byte", [](V2BrokerBinding& b) { b.targetGeneration = "g"; }},
      {"profile id of 96 bytes", [](V2BrokerBinding& b) { b.profileID = std::string(96, 'P'); }},
      {"any profile without label", [](V2BrokerBinding& b) { b.profileID = "PROFILE_X"; }},
      {"maximum version", [](V2BrokerBinding& b) { b.profileVersion = UINT32_MAX; }},
  };
  for (const auto& c : cases) {
    // Built anew in each round, so that edits do not pile up from row to row.
    V2BrokerBinding binding = validBinding();
    c.change(binding);
    EXPECT_TRUE(isAccepted(binding)) << c.label;
  }
  // Labels need the other base binding, so these two cases stay out of the table above. 32 hex
  // digits pass here and 34 are refused below, which fixes the limit at 16 bytes.
  V2BrokerBinding longestLabel = labelledBinding();
  longestLabel.volumeLabelHex = std::string(32, '4');  // 16 bytes of "D"
  EXPECT_TRUE(isAccepted(longestLabel));
  V2BrokerBinding multiByteLabel = labelledBinding();
  multiByteLabel.volumeLabelHex = "c3a9";  // "é"
  EXPECT_TRUE(isAccepted(multiByteLabel));
}

TEST(BrokerBindingTest, RefusesEachBrokenRuleWithInvalidRequest) {
  // Each row breaks one rule of a binding that is otherwise accepted. The counterpart to the byte
  // limit is here: 127 letters plus c3 a9 are 128 characters but 129 bytes, and that is refused.
  const Variation cases[] = {
      {"target digest upper case", [](V2BrokerBinding& b) { b.targetTokenDigest = kUpperDigest; }},
      {"target digest 63", [](V2BrokerBinding& b) { b.targetTokenDigest.pop_back(); }},
      {"profile digest upper case", [](V2BrokerBinding& b) { b.profileDigest = kUpperDigest; }},
      {"manifest digest empty", [](V2BrokerBinding& b) { b.manifestDigest.clear(); }},
      {"anchor 65", [](V2BrokerBinding& b) { b.sourceJournalAnchor += "a"; }},
      {"anchor not hex", [](V2BrokerBinding& b) { b.sourceJournalAnchor = std::string(64, 'g'); }},
      {"source identity 63", [](V2BrokerBinding& b) { b.sourceIdentityDigest = kDigestA.substr(1); }},
      {"payload policy 65", [](V2BrokerBinding& b) { b.payloadPolicyDigest = kDigestA + "a"; }},
      {"share digest upper case", [](V2BrokerBinding& b) { b.sourceShareDigest = kUpperDigest; }},
      {"generation empty", [](V2BrokerBinding& b) { b.targetGeneration.clear(); }},
      {"generation 129", [](V2BrokerBinding& b) { b.targetGeneration = std::string(129, 'g'); }},
      {"generation 129 bytes in 128 characters",
       [](V2BrokerBinding& b) { b.targetGeneration = std::string(127, 'g') + "\xc3\xa9"; }},
      {"generation not UTF-8", [](V2BrokerBinding& b) { b.targetGeneration = "g\xff"; }},
      {"profile id empty", [](V2BrokerBinding& b) { b.profileID.clear(); }},
      {"profile id 97", [](V2BrokerBinding& b) { b.profileID = std::string(97, 'P'); }},
      {"profile id not UTF-8", [](V2BrokerBinding& b) { b.profileID = "P\x80"; }},
      {"version 0", [](V2BrokerBinding& b) { b.profileVersion = 0; }},
      {"evidence without label",
       [](V2BrokerBinding& b) {
         // Evidence belongs to a label. The digest is the pinned one, so what gets it refused is
         // the missing label and not its value.
         b.volumeLabelCapacityEvidenceSHA256 = std::string(kVolumeLabelCapacityEvidenceDigest);
       }},
  };
  for (const auto& c : cases) {
    V2BrokerBinding binding = validBinding();
    c.change(binding);
    EXPECT_FALSE(isAccepted(binding)) << c.label;
  }
}

TEST(BrokerBindingTest, RefusesMalformedOrUnpinnedVolumeLabels) {
  // These rows start from the labelled binding. The first ones damage the label text itself; the
  // later ones keep the label and take away the profile or evidence it depends on.
  const Variation cases[] = {
      {"34 characters", [](V2BrokerBinding& b) { b.volumeLabelHex = std::string(34, '4'); }},
      {"odd length", [](V2BrokerBinding& b) { b.volumeLabelHex = "44435"; }},
      {"upper-case digit", [](V2BrokerBinding& b) { b.volumeLabelHex = "4A"; }},
      {"not hex", [](V2BrokerBinding& b) { b.volumeLabelHex = "4g"; }},
      {"lone continuation byte", [](V2BrokerBinding& b) { b.volumeLabelHex = "4480"; }},
      {"truncated sequence", [](V2BrokerBinding& b) { b.volumeLabelHex = "44c3"; }},
      {"overlong NUL", [](V2BrokerBinding& b) { b.volumeLabelHex = "c080"; }},
      {"NUL byte", [](V2BrokerBinding& b) { b.volumeLabelHex = "440044"; }},
      {"ext2 profile",
       [](V2BrokerBinding& b) {
         // ID and digest match each other here, and validBinding() passes with this digest. The
         // refusal shows that this profile cannot carry a label at all.
         b.profileID = std::string(kProfileExt2SingleMediaID);
         b.profileDigest = std::string(kProfileExt2SingleMediaDigest);
       }},
      {"ext2 profile with ext3 digest",
       [](V2BrokerBinding& b) { b.profileID = std::string(kProfileExt2SingleMediaID); }},
      {"ext3 profile with another digest", [](V2BrokerBinding& b) { b.profileDigest = kDigestA; }},
      {"empty evidence", [](V2BrokerBinding& b) { b.volumeLabelCapacityEvidenceSHA256.clear(); }},
      {"other evidence",
       [](V2BrokerBinding& b) { b.volumeLabelCapacityEvidenceSHA256 = kDigestA; }},
  };
  for (const auto& c : cases) {
    V2BrokerBinding binding = labelledBinding();
    c.change(binding);
    EXPECT_FALSE(isAccepted(binding)) << c.label;
  }
}

TEST(BrokerBindingTest, ComparisonSeesEverySingleFieldDifference) {
  // One row for each field, plus one for byte-wise text comparison. A field added to the binding
  // needs a row here, or an equality operator that ignores it would go unnoticed.
  const Variation cases[] = {
      {"operationUUID", [](V2BrokerBinding& b) { b.operationUUID.bytes[15] ^= 1; }},
      {"targetTokenDigest", [](V2BrokerBinding& b) { b.targetTokenDigest = kDigestB; }},
      {"targetGeneration", [](V2BrokerBinding& b) { b.targetGeneration = "other"; }},
      {"profileID", [](V2BrokerBinding& b) { b.profileID = "PROFILE_X"; }},
      {"profileVersion", [](V2BrokerBinding& b) { b.profileVersion = 2; }},
      {"profileDigest", [](V2BrokerBinding& b) { b.profileDigest = kDigestB; }},
      {"manifestDigest", [](V2BrokerBinding& b) { b.manifestDigest = kDigestB; }},
      {"sourceJournalAnchor", [](V2BrokerBinding& b) { b.sourceJournalAnchor = kDigestA; }},
      {"sourceIdentityDigest", [](V2BrokerBinding& b) { b.sourceIdentityDigest = kDigestA; }},
      {"payloadPolicyDigest", [](V2BrokerBinding& b) { b.payloadPolicyDigest = kDigestA; }},
      {"sourceShareDigest", [](V2BrokerBinding& b) { b.sourceShareDigest = kDigestA; }},
      {"volumeLabelHex", [](V2BrokerBinding& b) { b.volumeLabelHex = "444351"; }},
      {"volumeLabelCapacityEvidenceSHA256",
       [](V2BrokerBinding& b) { b.volumeLabelCapacityEvidenceSHA256 = kDigestA; }},
      // Canonically equivalent, but different bytes in the journal.
      {"decomposed generation", [](V2BrokerBinding& b) { b.targetGeneration = "e\xcc\x81"; }},
  };
  V2BrokerBinding reference = labelledBinding();
  // The composed form, bytes c3 a9. The last row sets 65 cc 81, which displays as the same letter,
  // so a comparison that normalised text would wrongly call the two equal.
  reference.targetGeneration = "\xc3\xa9";
  // Two separately built bindings must be equal. Without this check, an operator that always
  // reports a difference would pass the whole table.
  EXPECT_EQ(labelledBinding(), labelledBinding());
  for (const auto& c : cases) {
    V2BrokerBinding changed = reference;
    c.change(changed);
    EXPECT_NE(changed, reference) << c.label;
  }
}

}  // namespace
}  // namespace morve
