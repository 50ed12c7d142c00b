/*
 * Issues gate sets from a fixed live run and checks what they hold, how they are sealed and which
 * inputs they refuse. A run keeps plain values and seals its two carrier proofs anew on each
 * issue, so a test can edit a copy of the run and simply issue again. One test rebuilds the hashed
 * bytes by hand, and the next alters one part at a time to show that the seal covers it. The
 * refusals start from the same run, so they mean something only while the unedited run is
 * accepted.
 */
#include "core/broker/live_gate_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/model/broker_error.h"
#include "core/model/broker_result.h"
#include "core/tests/broker/live_gate_test_support.h"
#include "platform/crypto.h"

namespace morve {
namespace {

using namespace live_gate_test;
using Receipt = V2BrokerLiveGateSet::Receipt;

TEST(LiveGateSetTest, IssuesThirteenReceiptsInSchemaOrderFromTheirSources) {
  const LiveRun run = liveRun();
  const auto gates = run.issue();
  const std::string nonce = kCoordinatorNonce.lowercase();
  // The proof sealed here is separate from the one issue() makes, so the comparison holds only if
  // the producer digest depends on the run alone.
  const std::string writer = run.writer.seal().producerDigest();
  const std::string verifier = run.verifier.seal().producerDigest();
  const std::string authority = sourceAnchor().authorityDigest;
  // The producer digest follows the role: the coordinator nonce for BROKER and HOST_OBSERVER, the
  // anchor's authority digest for SOURCE_GUARD, the sealed proof's own digest for WRITER and
  // VERIFIER. Evidence can differ within a role: copy_success takes the writer's frame digest, the
  // other WRITER gates its transcript digest.
  const std::vector<Receipt> expected = {
      {"target_identity_valid", "BROKER", nonce, run.hostTopologyDigest, 1},
      {"source_manifest_stable", "SOURCE_GUARD", authority, digestOf('6'), 2},
      {"guest_operation_success", "WRITER", writer, run.writer.transcriptDigest, 3},
      {"copy_success", "WRITER", writer, run.writer.frameDigest, 4},
      {"source_destination_inventory_match", "VERIFIER", verifier, digestOf('2'), 5},
      {"physical_destination_sha", "VERIFIER", verifier, digestOf('2'), 6},
      {"filesystem_e2fsck", "VERIFIER", verifier, digestOf('2'), 7},
      {"source_after_consistency", "SOURCE_GUARD", authority, run.hostSourceDigest, 8},
      {"guest_clean_unmount", "WRITER", writer, run.writer.transcriptDigest, 9},
      {"source_share_unmount", "WRITER", writer, run.writer.transcriptDigest, 10},
      {"vm_termination", "BROKER", nonce, run.hostTopologyDigest, 11},
      {"fd_da_release", "BROKER", nonce, run.daReleaseDigest, 12},
      {"host_return_observed", "HOST_OBSERVER", nonce, run.context.journalDigest, 13},
  };
  EXPECT_EQ(gates->receipts(), expected);
  EXPECT_EQ(gates->operation(), kOperation);
  EXPECT_EQ(gates->brokerSession(), kBrokerSession);
  EXPECT_EQ(gates->targetDigest(), liveBinding().targetTokenDigest);
  EXPECT_EQ(gates->generation(), liveBinding().targetGeneration);
  EXPECT_EQ(gates->profileDigest(), liveBinding().profileDigest);
  EXPECT_EQ(gates->manifestDigest(), liveBinding().manifestDigest);
  EXPECT_EQ(gates->sourceShareDigest(), liveBinding().sourceShareDigest);
  EXPECT_EQ(gates->hostJournalDigest(), run.context.journalDigest);
  EXPECT_TRUE(isLowerHexDigest(gates->digest()));
  EXPECT_FALSE(gates->consumed());
  // Issuing does not set the mark; a caller does, once it has used the set.
  gates->setConsumed(true);
  EXPECT_TRUE(gates->consumed());
}

TEST(LiveGateSetTest, WritesEachReceiptInItsJournalForm) {
  const auto gates = liveRun().issue();
  const std::vector<Json> forms = gates->journalReceipts();
  ASSERT_EQ(forms.size(), 13u);
  // Index 12 holds ordinal 13. The keys come out in alphabetical order, not in the order of the
  // Receipt fields, and the ordinal is a number, not a string. digestOf('8') is the journal digest
  // liveRun() uses when it is given none.
  EXPECT_EQ(canonicalJson(forms[12], CanonicalForm::escapedSlash),
            "{\"evidence_digest\":\"" + digestOf('8') + "\",\"name\":\"host_return_observed\"," +
                "\"ordinal\":13,\"producer_digest\":\"" + kCoordinatorNonce.lowercase() +
                "\",\"producer_role\":\"HOST_OBSERVER\"}");
}

TEST(LiveGateSetTest, SealsTheDigestOverItsFieldsJoinedByZeroBytes) {
  const LiveRun run = liveRun();
  const auto gates = run.issue();
  // The domain opens the input with no zero byte ahead of it; the fields that follow each bring
  // their own.
  std::string input = std::string(V2BrokerLiveGateSet::gateSetDomain);
  // The order is part of the seal: operation, session, target, generation, profile, manifest,
  // source share, host journal, schema.
  for (const std::string& field :
       {kOperation.lowercase(), kBrokerSession.lowercase(), digestOf('a'), digestOf('b'),
        std::string(kProfileExt2SingleMediaDigest), digestOf('c'), digestOf('3'), digestOf('8'),
        std::string(V2CompleteGateSchema::sourceSHA256)}) {
    input += '\0' + field;
  }
  for (const Receipt& receipt : gates->receipts()) {
    // The ordinal is hashed as decimal text and comes last within its receipt, so the whole input
    // ends in the characters 13.
    input += '\0' + receipt.name + '\0' + receipt.role + '\0' + receipt.producerDigest + '\0' +
             receipt.evidenceDigest + '\0' + std::to_string(receipt.ordinal);
  }
  EXPECT_EQ(gates->digest(), sha256Hex(input));
  // 10 bound fields and 65 receipt fields: 74 separators.
  EXPECT_EQ(std::count(input.begin(), input.end(), '\0'), 74);
}

TEST(LiveGateSetTest, TheSameInputsSealTheSameDigestAndAnyChangeAnother) {
  const LiveRun run = liveRun();
  const auto gates = run.issue();
  // Two sets issued from one run are separate objects; equal digests mean that no random value or
  // clock reading enters the seal.
  EXPECT_EQ(run.issue()->digest(), gates->digest());

  LiveRun laterJournal = run;
  // This digest reaches the seal twice, as the bound host journal digest and as the evidence of
  // host_return_observed.
  laterJournal.context.journalDigest = digestOf('1');
  EXPECT_NE(laterJournal.issue()->digest(), gates->digest());

  // schemaDigest is not named here and keeps its default. The assertion below holds only if that
  // default is the schema digest the set was sealed with.
  const V2BrokerLiveGateSet::DigestBinding bound{
      .operation = kOperation.lowercase(),
      .brokerSession = kBrokerSession.lowercase(),
      .targetDigest = gates->targetDigest(),
      .generation = gates->generation(),
      .profileDigest = gates->profileDigest(),
      .manifestDigest = gates->manifestDigest(),
      .sourceShareDigest = gates->sourceShareDigest(),
      .hostJournalDigest = gates->hostJournalDigest(),
  };
  ASSERT_EQ(V2BrokerLiveGateSet::digestOf(bound, gates->receipts()), gates->digest());
  using Bound = V2BrokerLiveGateSet::DigestBinding;
  // Each round changes one field of a fresh copy, so a field left out of the hash would show up as
  // an unchanged digest.
  for (std::string Bound::*field :
       {&Bound::operation, &Bound::brokerSession, &Bound::targetDigest, &Bound::generation,
        &Bound::profileDigest, &Bound::manifestDigest, &Bound::sourceShareDigest,
        &Bound::hostJournalDigest, &Bound::schemaDigest}) {
    Bound changed = bound;
    changed.*field = digestOf('0');
    EXPECT_NE(V2BrokerLiveGateSet::digestOf(changed, gates->receipts()), gates->digest());
  }
  for (std::string Receipt::*field :
       {&Receipt::name, &Receipt::role, &Receipt::producerDigest, &Receipt::evidenceDigest}) {
    std::vector<Receipt> changed = gates->receipts();
    // Index 6 is the filesystem_e2fsck receipt, ordinal 7; the receipts around it stay as issued.
    changed[6].*field += "x";
    EXPECT_NE(V2BrokerLiveGateSet::digestOf(bound, changed), gates->digest());
  }
  std::vector<Receipt> renumbered = gates->receipts();
  // The receipt keeps its place in the list and only its number goes from 7 to 8, which shows that
  // the stored ordinal is hashed and not the position.
  renumbered[6].ordinal = 8;
  EXPECT_NE(V2BrokerLiveGateSet::digestOf(bound, renumbered), gates->digest());
}

TEST(LiveGateSetTest, RefusesEvidenceThatDoesNotBelongToTheOperation) {
  const Uuid otherOperation = *Uuid::parse("99999999-9999-4999-8999-999999999999");
  // Each case spoils one part of an otherwise acceptable run. Together they pin the rules of
  // issue(): both carriers belong to the context's operation, session, profile and share, run as
  // two processes with two nonces in their own roles, and evidence digests are 64 lower-case hex
  // characters, hence the lengths 63 and 65.
  const struct {
    const char* what;
    std::function<void(LiveRun&)> change;
  } cases[] = {
      {"revoked manifest",
       [](LiveRun& run) {
         // qualifiedManifest() builds a new manifest on each call, so revoking this one leaves the
         // other cases' manifests alone.
         auto manifest = qualifiedManifest();
         manifest->revoke();
         run.context.qualifiedManifest = manifest;
       }},
      {"no manifest", [](LiveRun& run) { run.context.qualifiedManifest = nullptr; }},
      {"writer of another operation",
       [&](LiveRun& run) { run.writer.context.binding.operationUUID = otherOperation; }},
      {"verifier of another operation",
       [&](LiveRun& run) { run.verifier.context.binding.operationUUID = otherOperation; }},
      {"writer role verify", [](LiveRun& run) { run.writer.role = "verify"; }},
      {"verifier role cancelled", [](LiveRun& run) { run.verifier.role = "cancelled-verify"; }},
      {"same process", [](LiveRun& run) { run.verifier.pid = run.writer.pid; }},
      {"same nonce", [](LiveRun& run) { run.verifier.nonce = run.writer.nonce; }},
      {"writer bound to another session",
       [](LiveRun& run) { run.writer.context.binding.brokerSessionUUID = Uuid::random(); }},
      {"verifier bound to another profile",
       [](LiveRun& run) { run.verifier.context.binding.profileDigest = digestOf('0'); }},
      {"writer of another share",
       [](LiveRun& run) { run.writer.context.sourceShareDigest = digestOf('0'); }},
      {"writer with detailed evidence",
       [](LiveRun& run) { run.writer.detailedEvidenceDigest = digestOf('2'); }},
      {"verifier detail of 63",
       [](LiveRun& run) { run.verifier.detailedEvidenceDigest = std::string(63, '2'); }},
      {"verifier detail of 65",
       [](LiveRun& run) { run.verifier.detailedEvidenceDigest = std::string(65, '2'); }},
      {"verifier detail in upper case",
       [](LiveRun& run) { run.verifier.detailedEvidenceDigest = std::string(64, 'A'); }},
      {"source after of another operation",
       [&](LiveRun& run) { run.sourceAfter.operation = otherOperation; }},
      {"source after of another share",
       [](LiveRun& run) { run.sourceAfter.sourceShareDigest = digestOf('0'); }},
      {"source after of another anchor",
       [](LiveRun& run) { run.sourceAfter.sourceAnchorDigest = digestOf('0'); }},
      {"source after of another manifest",
       [](LiveRun& run) { run.sourceAfter.manifestDigest = digestOf('0'); }},
      {"host source digest of 63",
       [](LiveRun& run) { run.hostSourceDigest = std::string(63, 'd'); }},
      {"inspection of another operation",
       [&](LiveRun& run) {
         // The inspection is held inside the manifest, so the manifest is rebuilt around the
         // edited copy while the context's binding still names the real operation.
         V2FrozenManifestInspection inspection = frozenInspection();
         inspection.operation = otherOperation;
         run.context.qualifiedManifest = qualifiedManifest(inspection);
       }},
      {"inspection of another manifest",
       [](LiveRun& run) {
         V2FrozenManifestInspection inspection = frozenInspection();
         inspection.digest = digestOf('0');
         run.context.qualifiedManifest = qualifiedManifest(inspection);
       }},
      {"journal digest of 65", [](LiveRun& run) { run.context.journalDigest += "8"; }},
      {"empty host topology digest", [](LiveRun& run) { run.hostTopologyDigest.clear(); }},
      {"release digest in upper case",
       [](LiveRun& run) { run.daReleaseDigest = std::string(64, 'F'); }},
      {"writer transcript of 63",
       [](LiveRun& run) { run.writer.transcriptDigest = std::string(63, 'e'); }},
      {"writer frame of 65", [](LiveRun& run) { run.writer.frameDigest = std::string(65, 'f'); }},
      {"frozen inspection digest empty",
       [](LiveRun& run) {
         V2FrozenManifestInspection inspection = frozenInspection();
         // This digest becomes the evidence of source_manifest_stable, so an empty one would leave
         // that receipt with nothing behind it.
         inspection.inspectionDigest.clear();
         run.context.qualifiedManifest = qualifiedManifest(inspection);
       }},
      {"empty source authority",
       [](LiveRun& run) {
         V2NativeSourceVolumeAnchor anchor = sourceAnchor();
         // The authority digest is the producer digest of both SOURCE_GUARD receipts.
         anchor.authorityDigest.clear();
         run.context.qualifiedManifest = qualifiedManifest(frozenInspection(), anchor);
       }},
      {"source authority longer than a replay takes",
       [](LiveRun& run) {
         V2NativeSourceVolumeAnchor anchor = sourceAnchor();
         // One character more than the longest authority accepted, 128, which the next test
         // covers.
         anchor.authorityDigest = std::string(129, '7');
         run.context.qualifiedManifest = qualifiedManifest(frozenInspection(), anchor);
       }},
      {"source authority with a zero byte",
       [](LiveRun& run) {
         V2NativeSourceVolumeAnchor anchor = sourceAnchor();
         anchor.authorityDigest = digestOf('7') + '\0' + digestOf('7');
         run.context.qualifiedManifest = qualifiedManifest(frozenInspection(), anchor);
       }},
  };
  // The unedited run must be accepted, or the refusals below could come from the fixture instead
  // of the change.
  ASSERT_NE(liveRun().issue(), nullptr);
  for (const auto& refused : cases) {
    // A new run for each case keeps one change from leaking into the next.
    LiveRun run = liveRun();
    refused.change(run);
    EXPECT_EQ(ledger_test::errorOf([&] { run.issue(); }), V2BrokerErrorCode::bindingDrift)
        << refused.what;
  }
}

TEST(LiveGateSetTest, AcceptsAProducerDigestOfTheLongestLengthAReplayTakes) {
  LiveRun run = liveRun();
  V2NativeSourceVolumeAnchor anchor = sourceAnchor();
  // The authority digest may be longer than the 64 characters of an evidence digest: 128 passes
  // unchanged into the receipt, here that of source_manifest_stable at index 1, and 129 is refused
  // above.
  anchor.authorityDigest = std::string(128, '7');
  run.context.qualifiedManifest = qualifiedManifest(frozenInspection(), anchor);
  EXPECT_EQ(run.issue()->receipts()[1].producerDigest, anchor.authorityDigest);
}

TEST(LiveGateSetTest, TheLiveTerminalAnswerReportsTheJournalNotTheSet) {
  const auto gates = liveRun().issue();
  // The journal digest passed in differs from the set's own host journal digest, digestOf('8'), so
  // the answer shows which of the two it reports. The sequence is likewise the one passed in, not
  // the set's 13 receipts.
  const V2BrokerResult result = V2BrokerResult::liveTerminal(*gates, 14, digestOf('4'));
  EXPECT_TRUE(result.accepted());
  EXPECT_EQ(result.reason(), "LIVE_14_GATES_DURABLE_AND_REPLAYED");
  EXPECT_EQ(result.phase(), "LIVE_SUCCESS_TERMINAL");
  EXPECT_EQ(result.sessionID(), std::nullopt);
  EXPECT_EQ(result.sequence(), 14u);
  EXPECT_EQ(result.journalDigest(), digestOf('4'));
  EXPECT_EQ(result.trustClass(), V2BrokerTrustClass::productionSigned);
  // The answer is complete and ready without claiming physical authority; the three flags are
  // separate.
  EXPECT_FALSE(result.physicalAuthority());
  EXPECT_TRUE(result.productionComplete());
  EXPECT_TRUE(result.ready());
}

}  // namespace
}  // namespace morve
