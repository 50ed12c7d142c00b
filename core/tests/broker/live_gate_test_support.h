// One live success, end to end: the operation's fixed binding, the carrier
// runs and source observation the gate set is issued from, the journal of
// the whole run with its closing rows, a forger's rewrite of that journal
// with valid digests. Everything but the journal position is fixed, so a
// fresh process rebuilds the same expectations from the constants alone.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/broker/ledger.h"
#include "core/broker/live_gate_set.h"
#include "core/broker/terminal_replay.h"
#include "core/model/pinned_digests.h"
#include "core/tests/broker/ledger_test_support.h"

namespace morve::live_gate_test {

using ledger_test::digestOf;

inline const Uuid kOperation = *Uuid::parse("5d2e8f14-6a3b-4c7d-9e01-2f3a4b5c6d7e");
inline const Uuid kBrokerSession = *Uuid::parse("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
inline const Uuid kCoordinatorNonce = *Uuid::parse("0f1e2d3c-4b5a-4968-8776-655443322110");

// The operation's binding as the client sent it; its "/"-free digests keep
// the fixture simple, the ledger's own tests cover the escaping.
inline V2BrokerBinding liveBinding() {
  return V2BrokerBinding{
      .operationUUID = kOperation,
      .targetTokenDigest = digestOf('a'),
      .targetGeneration = digestOf('b'),
      .profileID = std::string(kProfileExt2SingleMediaID),
      .profileVersion = 1,
      .profileDigest = std::string(kProfileExt2SingleMediaDigest),
      .manifestDigest = digestOf('c'),
      .sourceJournalAnchor = digestOf('d'),
      .sourceIdentityDigest = digestOf('1'),
      .payloadPolicyDigest = std::string(kPinnedPolicyDigest),
      .sourceShareDigest = digestOf('3'),
      .volumeLabelHex = "",
      .volumeLabelCapacityEvidenceSHA256 = "",
  };
}

inline V2CarrierOperationBinding carrierBinding() {
  const V2BrokerBinding binding = liveBinding();
  return {binding.operationUUID,    kBrokerSession,        binding.targetTokenDigest,
          binding.targetGeneration, binding.profileDigest, binding.manifestDigest};
}

inline V2FrozenManifestInspection frozenInspection() {
  V2FrozenManifestInspection inspection;
  inspection.operation = kOperation;
  inspection.digest = liveBinding().manifestDigest;
  inspection.inspectionDigest = digestOf('6');
  return inspection;
}

inline V2NativeSourceVolumeAnchor sourceAnchor() {
  V2NativeSourceVolumeAnchor anchor;
  anchor.operation = kOperation;
  anchor.digest = digestOf('5');
  anchor.authorityDigest = digestOf('7');
  return anchor;
}

inline std::shared_ptr<V2BrokerQualifiedFrozenManifest> qualifiedManifest(
    V2FrozenManifestInspection inspection = frozenInspection(),
    V2NativeSourceVolumeAnchor anchor = sourceAnchor()) {
  return std::make_shared<V2BrokerQualifiedFrozenManifest>(
      std::move(inspection), std::move(anchor), kBrokerSession, kCoordinatorNonce,
      liveBinding().sourceJournalAnchor, 5, false);
}

// The core's producer context with the journal at `journalDigest`.
inline V2BrokerProducerContext producerContext(std::string journalDigest,
                                               std::uint64_t journalSequence) {
  V2BrokerProducerContext context;
  context.binding = carrierBinding();
  context.brokerBinding = liveBinding();
  context.sourceShareDigest = liveBinding().sourceShareDigest;
  context.coordinatorNonce = kCoordinatorNonce;
  context.journalDigest = std::move(journalDigest);
  context.journalSequence = journalSequence;
  context.qualifiedManifest = qualifiedManifest();
  return context;
}

// One carrier run as the registry seals it.
struct CarrierRun {
  V2BrokerProducerContext context;
  std::int32_t pid = 0;
  Uuid nonce;
  std::string role;
  std::string transcriptDigest;
  std::string frameDigest;
  std::string detailedEvidenceDigest;

  V2SealedCarrierProof seal() const {
    return V2SealedCarrierProof(context, pid, 501, 100007, nonce, transcriptDigest, role,
                                frameDigest, detailedEvidenceDigest);
  }
};

// Everything a gate set is issued from.
struct LiveRun {
  V2BrokerProducerContext context;
  CarrierRun writer;
  CarrierRun verifier;
  V2BrokerSourceAfterObservation sourceAfter;
  std::string hostTopologyDigest;
  std::string hostSourceDigest;
  std::string daReleaseDigest;

  std::shared_ptr<V2BrokerLiveGateSet> issue() const {
    return V2BrokerLiveGateSet::issue(context, writer.seal(), verifier.seal(), sourceAfter,
                                      hostTopologyDigest, hostSourceDigest, daReleaseDigest);
  }
};

// A run whose journal stood at `hostReturnDigest` (the host-return row)
// after releasing the claim in the row `daReleaseDigest`. The carriers'
// contexts were issued earlier in the journal.
inline LiveRun liveRun(std::string hostReturnDigest = digestOf('8'),
                       std::string daReleaseDigest = digestOf('9')) {
  const V2BrokerProducerContext carrierContext = producerContext(digestOf('4'), 8);
  return LiveRun{
      .context = producerContext(std::move(hostReturnDigest), 12),
      .writer = {carrierContext, 4100, *Uuid::parse("11111111-1111-4111-8111-111111111111"),
                 "write", digestOf('e'), digestOf('f'), ""},
      .verifier = {carrierContext, 4200, *Uuid::parse("22222222-2222-4222-8222-222222222222"),
                   "verify", digestOf('0'), digestOf('0'), digestOf('2')},
      .sourceAfter = {.operation = kOperation,
                      .sourceAnchorDigest = digestOf('5'),
                      .manifestDigest = liveBinding().manifestDigest,
                      .sourceShareDigest = liveBinding().sourceShareDigest,
                      .journalSequence = 11,
                      .observationDigest = digestOf('b'),
                      .excludedContentChurnPathHex = {}},
      .hostTopologyDigest = liveBinding().targetGeneration,
      .hostSourceDigest = digestOf('d'),
      .daReleaseDigest = std::move(daReleaseDigest),
  };
}

// What the broker core expects of the operation's journal.
inline V2LiveTerminalReplayProof::Expected expectedReplay(
    const std::optional<Uuid>& session = std::nullopt) {
  return V2LiveTerminalReplayProof::Expected::fromBinding(liveBinding(), session);
}

inline ledger_test::Session brokerSession() {
  return ledger_test::Session{.id = kBrokerSession, .formDigest = digestOf('e')};
}

// Writes the three closing rows of `gates` as the live-success finalizer
// does.
inline void appendClosingRows(V2BrokerLedger& ledger, ledger_test::Chain& chain,
                              const V2BrokerLiveGateSet& gates) {
  const ledger_test::Session session = brokerSession();
  V2LedgerAppend row{.authorizationFormDigest = session.formDigest,
                     .sessionID = gates.brokerSession(),
                     .liveGateSetDigest = gates.digest(),
                     .liveGateReceipts = gates.journalReceipts()};
  chain.append(ledger, "LIVE_13_GATES_DURABLE", row);
  row.liveGateReceipts.reset();
  chain.append(ledger, "LIVE_SUCCESS_CANDIDATE_DURABLE", row);
  row.liveTerminal = true;
  chain.append(ledger, "LIVE_SUCCESS_TERMINAL", row);
}

// The whole journal of a live success: binding, preflight, readiness,
// coordinator, destructive intent, the claim's release and the host
// return; then the gate set issued at that position and the closing rows.
// Returns the set.
inline std::shared_ptr<V2BrokerLiveGateSet> writeLiveSuccess(V2BrokerLedger& ledger,
                                                             ledger_test::Chain& chain) {
  chain.operation = kOperation;
  chain.binding = liveBinding();
  const ledger_test::Session session = brokerSession();
  V2SourceShareContract share;
  share.operationUUID = kOperation;
  share.manifestDigest = chain.binding.manifestDigest;
  share.sourceIdentityDigest = chain.binding.sourceIdentityDigest;
  share.payloadPolicyDigest = chain.binding.payloadPolicyDigest;
  share.storedDigest = chain.binding.sourceShareDigest;

  chain.append(ledger, "OPERATION_BOUND", {.ownerUID = 501, .ownerAuditSession = 100007});
  chain.append(ledger, "PREFLIGHT_ACCEPTED");
  chain.append(ledger, "HUMAN_READY_PENDING");
  chain.append(ledger, "HUMAN_READY_CONFIRMED");
  chain.append(ledger, "COORDINATOR_BOUND",
               {.sourceShare = share, .coordinatorNonce = kCoordinatorNonce});
  chain.append(ledger, "DESTRUCTIVE_INTENT_DURABLE",
               {.authorizationFormDigest = session.formDigest});
  const std::string daRelease =
      chain.append(ledger, "NATIVE_EFFECT_DA_RELEASED",
                   ledger_test::nativeEffectRow(session, V2BrokerNativeEffect::daReleased));
  const std::string hostReturn =
      chain.append(ledger, "NATIVE_EFFECT_HOST_RETURN_OBSERVED_DURABLE",
                   ledger_test::nativeEffectRow(session, V2BrokerNativeEffect::hostReturnObserved));

  std::shared_ptr<V2BrokerLiveGateSet> gates = liveRun(hostReturn, daRelease).issue();
  appendClosingRows(ledger, chain, *gates);
  return gates;
}

// Rewrites the journal at `path` after `change` has edited its rows, every
// row re-digested and re-chained, as someone able to write the file would:
// the ledger then verifies the result like any journal it wrote itself.
inline void forgeJournal(const std::filesystem::path& path,
                         const std::function<void(std::vector<Json>&)>& change) {
  std::vector<Json> rows;
  for (const std::string& line : ledger_test::linesOf(ledger_test::readText(path))) {
    rows.push_back(Json::parse(line));
  }
  change(rows);
  std::vector<std::string> lines;
  std::string previous = ledger_test::kZeroDigest;
  for (Json& row : rows) {
    row["previous"] = previous;
    lines.push_back(ledger_test::forgedLine(row));
    previous = Json::parse(lines.back()).at("digest").get<std::string>();
  }
  ledger_test::writeText(path, ledger_test::joinLines(lines));
}

// The three closing rows, the gates row first.
inline std::vector<Json*> closingRows(std::vector<Json>& rows) {
  const std::size_t count = rows.size();
  return {&rows[count - 3], &rows[count - 2], &rows[count - 1]};
}

}  // namespace morve::live_gate_test
