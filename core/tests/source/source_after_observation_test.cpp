/*
 * Tests two ways of recording that a source is unchanged after its freeze: observe reads the
 * source again, and attestedProducer takes a finished inspection with a process id, nonce and
 * session. qualify must run before either, because it fills the anchor, frozen inspection and
 * binding that they compare. The tests then alter files on disk or one of these members and check
 * the refusal's text, whose prefix shows which kind of error was thrown. Digests of accepted
 * observations are rebuilt from a joined list of their elements.
 */
#include "core/source/source_after_observation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/model/broker_error.h"
#include "core/tests/source/exclusion_fixture.h"
#include "core/tests/source/reference_manifest_fixture.h"

namespace morve {
namespace {

using testing::FrozenSource;
using testing::inspectionFailureOf;
using Anchor = V2NativeSourceVolumeAnchor;
using Inspection = V2FrozenManifestInspection;
using Monitor = V2BrokerSourceAfterMonitor;
using Observation = V2BrokerSourceAfterObservation;
namespace fs = std::filesystem;

// The helper turns the errors it knows into prefixed text; the two further types pass through it
// and get their own prefix here. The prefix keeps equal texts from different stages apart.
template <typename Action>
std::string afterFailureOf(Action&& action) {
  try {
    return inspectionFailureOf(action);
  } catch (const V2SourceAfterError& error) {
    return std::string("after:") + error.what();
  } catch (const V2BrokerError& error) {
    return std::string("broker:") + error.what();
  }
}

// Puts a NUL between elements and none at the end, so {"ab", "c"} and {"a", "bc"} give different
// bytes. The separator is appended as a character because a literal "\0" would count as an empty C
// string and add nothing.
std::string joined(const std::vector<std::string>& elements) {
  std::string text;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) text += '\0';
    text += elements[i];
  }
  return text;
}

class SourceAfterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVE_REQUIRE_FROZEN_SOURCE(source_);
    source_.writePackages();
  }

  // Freezes the source, qualifies it (anchor and frozen inspection) and
  // binds the operation.
  void qualify(const FrozenSource::Freeze& how = {}) {
    // The freeze comes first: anchor and inspection describe the source as it is then, and the
    // binding copies their digests. Any later change to a file or to one of these members is
    // therefore a disagreement.
    source_.freeze(how);
    anchor_ = Anchor::captureNative(source_.contract());
    frozen_ = source_.inspect();
    binding_ = {.operationUUID = source_.tree().operation,
                .targetTokenDigest = testing::digestOf('d'),
                .targetGeneration = "7",
                .profileDigest = Inspection::pinnedEXT3AlphaProfile(),
                .manifestDigest = frozen_.digest,
                .sourceIdentityDigest = anchor_.digest,
                .payloadPolicyDigest = Inspection::pinnedPolicy(),
                .sourceShareDigest = source_.contract().digest()};
  }

  // The default sequence differs from the 13 used by attested, so the two kinds of observation
  // cannot match through a shared number.
  Observation observe(std::uint64_t journalSequence = 12) const {
    return Monitor::observe(binding_, source_.contract(), anchor_, frozen_, journalSequence);
  }

  std::string observeRefusal(std::uint64_t journalSequence = 12) const {
    return afterFailureOf([&] { observe(journalSequence); });
  }

  Observation attested(const Inspection& after, std::int32_t pid = 4321, const Uuid& nonce = kNonce,
                       std::uint32_t session = 100002, std::uint64_t journalSequence = 13) const {
    return Monitor::attestedProducer(binding_, source_.contract(), anchor_, frozen_, after,
                                     journalSequence, pid, nonce, session);
  }

  // A fixed nonce lets the expected digest be rebuilt element by element.
  static inline const Uuid kNonce = *Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100");

  FrozenSource source_;
  Anchor anchor_;
  Inspection frozen_;
  V2BrokerBinding binding_;
};

TEST_F(SourceAfterTest, ObservesAnUnchangedSourceAndBindsTheObservation) {
  qualify();
  const Observation observation = observe();
  EXPECT_EQ(observation.operation, source_.tree().operation);
  EXPECT_EQ(observation.sourceAnchorDigest, anchor_.digest);
  EXPECT_EQ(observation.manifestDigest, frozen_.digest);
  EXPECT_EQ(observation.sourceShareDigest, source_.contract().digest());
  EXPECT_EQ(observation.journalSequence, 12u);
  EXPECT_TRUE(observation.excludedContentChurnPathHex.empty());
  // Seven elements, six separators.
  EXPECT_EQ(observation.observationDigest,
            sha256Hex(joined({"morve_v2_broker_src_after", source_.tree().operation.lowercase(),
                              anchor_.authorityDigest, source_.contract().digest(), frozen_.digest,
                              frozen_.inspectionDigest, "12"})));
  // A second reading gives an equal observation, so nothing in it depends on time or chance.
  EXPECT_EQ(observe(), observation);

  // With the last argument false the result is the same as from observe; with true the call is
  // refused although every other argument matches.
  EXPECT_EQ(Monitor::observeHostReturn(binding_, source_.contract(), anchor_, frozen_, 12, false),
            observation);
  EXPECT_EQ(afterFailureOf([&] {
              Monitor::observeHostReturn(binding_, source_.contract(), anchor_, frozen_, 12, true);
            }),
            "broker:productionUnavailable");
}

TEST_F(SourceAfterTest, RefusesPartsThatDoNotBelongTogetherBeforeReadingTheSource) {
  qualify();
  fs::remove(source_.at("DCP_A/notes.txt"));  // nothing below may read far enough to see it
  // A journal sequence of zero is refused even when all parts agree.
  EXPECT_EQ(observeRefusal(0), "after:binding");

  struct Case {
    const char* what;
    std::function<void(V2BrokerBinding&, Anchor&, Inspection&)> edit;
  };
  const std::vector<Case> cases = {
      {"anchor of another operation",
       [](auto&, Anchor& a, auto&) { a.operation = Uuid::random(); }},
      {"frozen inspection of another operation",
       [](auto&, auto&, Inspection& f) { f.operation = Uuid::random(); }},
      {"other manifest", [](auto&, auto&, Inspection& f) { f.digest = testing::digestOf('e'); }},
      {"other anchor digest", [](auto&, Anchor& a, auto&) { a.digest = testing::digestOf('e'); }},
      {"binding of another share",
       [](V2BrokerBinding& b, auto&, auto&) { b.sourceShareDigest = testing::digestOf('e'); }},
      {"frozen under another share",
       [](auto&, auto&, Inspection& f) { f.sourceShareDigest = testing::digestOf('e'); }},
      {"other profile",
       [](auto&, auto&, Inspection& f) { f.profileDigest = Inspection::pinnedEXT2AlphaProfile(); }},
      {"anchor of another share",
       [](auto&, Anchor& a, auto&) { a.sourceShareDigest = testing::digestOf('e'); }},
  };
  const V2BrokerBinding binding = binding_;
  const Anchor anchor = anchor_;
  const Inspection frozen = frozen_;
  // Restores all three parts before each edit, so every round has a single mismatch and the
  // refusal can be put down to it.
  for (const Case& c : cases) {
    binding_ = binding;
    anchor_ = anchor;
    frozen_ = frozen;
    c.edit(binding_, anchor_, frozen_);
    EXPECT_EQ(observeRefusal(), "after:binding") << c.what;
  }
  binding_ = binding;
  anchor_ = anchor;
  frozen_ = frozen;
  // With the parts restored, the same call reaches the missing file. This shows that the refusals
  // above came before the source was read.
  EXPECT_EQ(observeRefusal(), "manifest:sourceDrift");
}

TEST_F(SourceAfterTest, PassesOnTheInspectionsAndTheAnchorsOwnErrors) {
  qualify();
  std::ofstream(source_.at("DCP_A/sound.mxf"), std::ios::app) << "!";
  EXPECT_EQ(observeRefusal(), "manifest:sourceDrift");
  // The new folder has the old path but is another object on disk. It is also empty, yet the
  // refusal no longer comes from the manifest: share and anchor are checked earlier. Either of
  // them may notice first, so both texts are accepted.
  fs::rename(source_.at("DCP_A"), source_.at("moved"));
  fs::create_directory(source_.at("DCP_A"));
  const std::string refusal = observeRefusal();
  EXPECT_TRUE(refusal == "share:sourceDrift" || refusal == "anchor:sourceDrift") << refusal;
}

TEST_F(SourceAfterTest, RefusesANewInspectionThatDiffersFromTheFrozenOne) {
  qualify();
  const Inspection frozen = frozen_;
  // The files are untouched and this member is not part of the binding check, so the refusal comes
  // from comparing the new inspection with the frozen one.
  frozen_.inspectionDigest = testing::digestOf('e');
  EXPECT_EQ(observeRefusal(), "after:changed");
  // Raises one count at a time while inspectionDigest stays right, which shows that the counts are
  // compared in their own right.
  for (const auto& edit : std::vector<std::function<void(Inspection&)>>{
           [](Inspection& f) { ++f.fileCount; }, [](Inspection& f) { ++f.directoryCount; },
           [](Inspection& f) { ++f.payloadBytes; }}) {
    frozen_ = frozen;
    edit(frozen_);
    EXPECT_EQ(observeRefusal(), "after:changed");
  }
}

TEST_F(SourceAfterTest, ReportsChurnOfExcludedMetadataInTheObservation) {
  // The file must exist before its identity is read for the ledger entry, and the entry must be
  // complete before qualify freezes it. The text is 12 bytes long, the size entered below.
  testing::writeFile(source_.at("DCP_A/.DS_Store"), "finder state");
  Json excluded = testing::ledgerEntry("DCP_A/.DS_Store");
  excluded["observed_identity"] = source_.identityOf("DCP_A/.DS_Store");
  excluded["observed_size_bytes"] = 12;
  qualify({.schema = 3, .ledgerEntries = Json::array({excluded})});

  std::ofstream(source_.at("DCP_A/.DS_Store"), std::ios::app) << " moved icons";
  // A plain inspection refuses the changed file, although it is excluded; observe accepts it and
  // reports its path instead.
  EXPECT_EQ(afterFailureOf([&] { source_.inspect(); }), "manifest:sourceDrift");
  const Observation observation = observe();
  const std::string hex = testing::hexOf("DCP_A/.DS_Store");
  EXPECT_EQ(observation.excludedContentChurnPathHex, std::vector<std::string>{hex});
  // The hex path follows the sequence as an eighth element, so the digest differs from that of a
  // source without churn.
  EXPECT_EQ(observation.observationDigest,
            sha256Hex(joined({"morve_v2_broker_src_after", source_.tree().operation.lowercase(),
                              anchor_.authorityDigest, source_.contract().digest(), frozen_.digest,
                              frozen_.inspectionDigest, "12", hex})));
}

TEST_F(SourceAfterTest, BindsASignedProducersInspectionWithoutReadingTheSource) {
  qualify();
  // The inspection is taken while the folder still exists. Deleting the folder afterwards means
  // the observation can succeed only from the evidence passed in.
  const Inspection after = source_.inspect({.signedSourceProducerSnapshot = true});
  fs::remove_all(source_.at("DCP_A"));
  const Observation observation = attested(after);
  EXPECT_EQ(observation.operation, source_.tree().operation);
  EXPECT_EQ(observation.sourceAnchorDigest, anchor_.digest);
  EXPECT_EQ(observation.manifestDigest, frozen_.digest);
  EXPECT_EQ(observation.journalSequence, 13u);
  EXPECT_TRUE(observation.excludedContentChurnPathHex.empty());
  // Thirteen elements under a label of their own. Beyond those of observe they bind the target's
  // token digest and generation, the profile, and the producer's process id, nonce and session,
  // with numbers written in decimal.
  EXPECT_EQ(
      observation.observationDigest,
      sha256Hex(joined({"morve_v2_signed_src_after_producer", source_.tree().operation.lowercase(),
                        testing::digestOf('d'), "7", Inspection::pinnedEXT3AlphaProfile(),
                        frozen_.digest, anchor_.authorityDigest, source_.contract().digest(),
                        frozen_.inspectionDigest, "13", "4321", kNonce.lowercase(), "100002"})));

  const Observation otherNonce = attested(after, 4321, Uuid::random());
  EXPECT_NE(otherNonce.observationDigest, observation.observationDigest);
  // Once the digest is copied over, the two observations are equal, so the nonce shows up in the
  // digest and in no other compared field.
  Observation same = otherNonce;
  same.observationDigest = observation.observationDigest;
  EXPECT_EQ(same, observation);
}

TEST_F(SourceAfterTest, RefusesEveryDisagreementOfTheProducersEvidence) {
  qualify();
  const Inspection after = source_.inspect({.signedSourceProducerSnapshot = true});
  // The parameters are ordered by how often the cases vary them; the call inside puts them back
  // into the order attested expects.
  const auto refusal = [&](const Inspection& evidence, std::int32_t pid = 4321,
                           std::uint32_t session = 100002, std::uint64_t journal = 13) {
    return afterFailureOf([&] { attested(evidence, pid, kNonce, session, journal); });
  };
  EXPECT_EQ(refusal(after, 4321, 100002, 0), "after:changed");
  // Process id 1 is refused just like zero and negative values.
  for (const std::int32_t pid : {1, 0, -7}) EXPECT_EQ(refusal(after, pid), "after:changed") << pid;
  EXPECT_EQ(refusal(after, 4321, 0), "after:changed");

  // Flipping one bit of canonicalBytes leaves the stored digest as it was, so that case passes
  // only if the bytes themselves are compared.
  const std::vector<std::function<void(Inspection&)>> edits = {
      [](Inspection& a) { a.operation = Uuid::random(); },
      [](Inspection& a) { a.digest = testing::digestOf('e'); },
      [](Inspection& a) { a.canonicalBytes.back() ^= 1; },
      [](Inspection& a) { a.inspectionDigest = testing::digestOf('e'); },
      [](Inspection& a) { a.sourceShareDigest = testing::digestOf('e'); },
      [](Inspection& a) { a.profileDigest = Inspection::pinnedEXT2AlphaProfile(); },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    Inspection evidence = after;
    edits[i](evidence);
    EXPECT_EQ(refusal(evidence), "after:changed") << i;
  }
  // Changes the fixture's own anchor and does not restore it, so it has to stay last. The evidence
  // is intact here, and the same mismatch that observe reports as "binding" comes out as
  // "changed".
  anchor_.operation = Uuid::random();
  EXPECT_EQ(refusal(after), "after:changed");
}

}  // namespace
}  // namespace morve
