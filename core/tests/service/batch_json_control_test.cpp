// The batch control's registration of slots into one admitted batch, the
// checks every later action of a member passes, and each action's effect on
// the provider's tables, over slot cores whose sessions are bound as the
// request gate binds them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/model/pinned_digests.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/service/json_control_routing.h"
#include "core/service/s4b_provider.h"
#include "core/tests/service/provider_slots.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"

namespace morve {
namespace {

using provider_test::clientPeer;
using provider_test::ProviderSlots;

// The result has 64 characters only while the index is a single digit: digest('a', 2) is 63
// letters and "2", but index 10 would give 65.
std::string digest(char c, int index) { return std::string(63, c) + std::to_string(index); }

const std::string kBatchId = "6f1d1a4e-0000-4000-8000-000000000001";
const std::string kManifest = std::string(64, 'm');
const std::string kLabelHex = "4d4f5256";

// A plain canonical batch of `count` targets, written as a coordinator would.
std::string batchDocument(int count, const std::string& execution = "Serial", bool reversed = false) {
  Json targets = Json::array();
  for (int index = 0; index < count; ++index) {
    // With count 3 and reversed set, the positions take targets 2, 1 and 0. A target keeps its own
    // digests and capacity, so only the order, and with it the text and its hash, changes.
    const int at = reversed ? count - 1 - index : index;
    targets.push_back(Json{{"stableDigest", digest('a', at)},
                           {"generation", digest('b', at)},
                           {"serialSHA256", digest('c', at)},
                           {"capacity", 1048576 * (at + 1)},
                           {"logicalSector", 512},
                           {"external", true},
                           {"systemOrSource", false}});
  }
  // The canonical form matters because the hash of this exact text is used as the freeze digest
  // and the journal anchor; the same arguments must give the same bytes.
  return canonicalJson(Json{{"batchId", kBatchId},
                            {"execution", execution},
                            {"operation", "MORV"},
                            {"filesystem", "EXT3"},
                            {"sourceDigest", kManifest},
                            {"volumeLabelPolicy", "UTF8-hex:" + kLabelHex},
                            {"targets", targets}},
                       CanonicalForm::platformWriter);
}

// One slot's member: its client, its bound session and its job context.
struct Member {
  int slot = 0;
  V2ValidatedPeer peer = clientPeer();
  Uuid session = Uuid::random();
  // Has to agree in two places: the operationUUID of the bound session and the operationId in the
  // context's key.
  Uuid operation = Uuid::random();
  // The document text itself, from which both the hashes and the base64 field of a request are
  // made.
  std::string batch;
  Json context;
};

// member() plants a live session on a slot's core and builds the matching job context, request()
// turns a member into a document, and ask() has the routing answer it on that core's queue. act()
// joins the last two for requests that need no change. A test alters the member, the document or
// the sending peer to break one agreement at a time.
class BatchJsonControlTest : public ::testing::Test {
 protected:
  // Binds a session of `member.peer` on the member's slot, as the request
  // gate leaves it, and fills in its job context for `batch`.
  Member member(int slot, const std::string& batch, const std::string& mode = "morv",
                V2ValidatedPeer peer = clientPeer()) {
    Member m;
    m.slot = slot;
    m.peer = std::move(peer);
    m.batch = batch;
    V2BrokerBinding binding;
    binding.operationUUID = m.operation;
    // The digests depend on the slot number alone, so they match the entry at that position of an
    // unreversed batchDocument.
    binding.targetTokenDigest = digest('a', slot);
    binding.targetGeneration = digest('b', slot);
    binding.profileDigest = std::string(kProfile7FeatureDigest);
    binding.manifestDigest = kManifest;
    binding.sourceJournalAnchor = sha256Hex(batch);
    binding.sourceIdentityDigest = std::string(64, 'i');
    binding.volumeLabelHex = kLabelHex;
    // The active session is replaced on the core's own queue. A second member() for the same slot
    // therefore drops the earlier session, and a Member kept from before no longer matches the
    // core.
    slots_.core(slot)->stateQueue()->sync([&] {
      core_test::stateOf(*slots_.core(slot)).active =
          V2BrokerCore::Session{.binding = binding,
                                .connectionID = m.peer.connectionID(),
                                .peerIdentity = m.peer.signingIdentity(),
                                .trustClass = V2BrokerTrustClass::productionSigned,
                                .requestingUID = m.peer.effectiveUID(),
                                .requestingAuditSessionID = m.peer.auditSessionID(),
                                .requestingPID = m.peer.processID(),
                                .sessionID = m.session,
                                .phase = V2BrokerPhase::destructiveIntentDurable};
      return 0;
    });
    // The context repeats what the binding and the batch document say of the slot. Slot 1, for
    // example, gets capacity 1048576 * 2 = 2097152 in both the context and the document.
    m.context = Json{{"slot", slot},
                     {"key",
                      {{"batchId", kBatchId},
                       {"jobId", Uuid::random().lowercase()},
                       {"attemptId", Uuid::random().lowercase()},
                       {"operationId", m.operation.lowercase()}}},
                     {"target",
                      {{"stableDigest", digest('a', slot)},
                       {"generation", digest('b', slot)},
                       {"capacity", 1048576 * (slot + 1)},
                       {"logicalSector", 512},
                       {"external", true},
                       {"systemOrSource", false},
                       {"transport", "USB"},
                       {"kind", "physical"}}},
                     {"masterHandleId", "master-" + std::to_string(slot)},
                     {"freezeDigest", sha256Hex(batch)},
                     {"mode", mode}};
    return m;
  }

  Json request(const Member& m, const std::string& action) {
    Json document{{"action", action},
                  {"context", m.context},
                  {"session", m.session.lowercase()},
                  {"canonicalBatch", base64Encode(asBytes(m.batch))}};
    // With no epoch pinned the field is left out altogether, which is a different request from one
    // that names a wrong epoch.
    if (!pinnedEpoch_.empty()) document["providerEpoch"] = pinnedEpoch_;
    return document;
  }

  // Passing `as` changes only who sends the request; the session on the core stays bound to the
  // member's own peer.
  Json ask(const Member& m, const Json& document, const V2ValidatedPeer* as = nullptr) {
    const std::string text = document.dump();
    const Bytes bytes(text.begin(), text.end());
    const std::shared_ptr<V2BrokerCore>& core = slots_.core(m.slot);
    const Bytes reply = core->stateQueue()->sync(
        [&] { return S4JsonControlRouting::answer(core, as != nullptr ? *as : m.peer, bytes); });
    return Json::parse(std::string(reply.begin(), reply.end()));
  }
  Json act(const Member& m, const std::string& action) { return ask(m, request(m, action)); }

  static void expectRefused(const Json& reply, const std::string& reason) {
    EXPECT_EQ(reply["accepted"], false) << reply.dump();
    // The default turns a missing reason into a plain mismatch with the reply printed, instead of
    // an exception.
    EXPECT_EQ(reply.value("reason", ""), reason) << reply.dump();
  }

  static Bytes asBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

  ProviderSlots slots_;
  // While this is empty, requests carry no providerEpoch; once set, it goes into every later
  // request of the test.
  std::string pinnedEpoch_;
};

TEST_F(BatchJsonControlTest, TheFirstRegisterAdmitsTheBatchAndEveryMemberJoinsIt) {
  const std::string batch = batchDocument(3);
  const Member first = member(0, batch);
  const Json reply = act(first, "register");
  ASSERT_EQ(reply["accepted"], true) << reply.dump();
  EXPECT_EQ(reply["epoch"], S4BProvider::epoch());
  EXPECT_EQ(reply["context"], first.context);
  EXPECT_EQ(reply["phase"], "NO_LIVE_OWNER");
  EXPECT_EQ(reply["receiptAvailable"], false);
  // A Parallel batch reports its reservation here, as the last test shows; a Serial one has none.
  EXPECT_FALSE(reply.contains("parallelReservation"));
  ASSERT_TRUE(ProviderSlots::state().admittedGate);
  // One slot has registered, yet the gate already has three members: it is built from the targets
  // of the document, not from the registrations.
  EXPECT_EQ(ProviderSlots::state().gate().members().size(), 3u);
  EXPECT_EQ(ProviderSlots::state().gate().members()[1].readerSerial, digest('c', 1));

  // Slot 2 joins while slot 1 is still missing, so members need not register in slot order.
  const Member second = member(2, batch);
  EXPECT_EQ(act(second, "register")["accepted"], true);
  EXPECT_EQ(ProviderSlots::state().registrations.size(), 2u);
  // "status" of a member answers the same kind of reply and changes nothing.
  const Json status = act(second, "status");
  EXPECT_EQ(status["accepted"], true);
  EXPECT_EQ(status["context"], second.context);

  // Even the identical document cannot register a slot twice.
  expectRefused(act(first, "register"), "invalidRequest");
}

TEST_F(BatchJsonControlTest, ALaterMemberMustFitTheAdmittedBatchAndItsMates) {
  const std::string batch = batchDocument(3);
  const Member first = member(0, batch);
  ASSERT_EQ(act(first, "register")["accepted"], true);

  struct Case {
    const char* what;
    std::function<void(Member&)> change;
    std::string reason;
  };
  // Each row breaks one agreement with the admitted batch, with slot 0's registration or with the
  // slot's own binding. The reason tells the kinds apart: a well-formed request that does not fit
  // is bindingDrift, a malformed one is invalidRequest.
  const Case cases[] = {
      {"the same job id", [&](Member& m) { m.context["key"]["jobId"] = first.context["key"]["jobId"]; },
       "bindingDrift"},
      {"the same master handle", [&](Member& m) { m.context["masterHandleId"] = "master-0"; }, "bindingDrift"},
      {"another batch id", [](Member& m) { m.context["key"]["batchId"] = Uuid::random().lowercase(); },
       "bindingDrift"},
      {"another mode", [](Member& m) { m.context["mode"] = "captureOnly"; }, "bindingDrift"},
      {"another user", [](Member& m) { m.peer = clientPeer(502); }, "bindingDrift"},
      {"another audit session", [](Member& m) { m.peer = clientPeer(501, 42); }, "bindingDrift"},
      {"the targets in another order",
       [](Member& m) {
         // The freeze digest is computed again so that it agrees with the new text. In a reversed
         // batch of three, slot 1 is still target 1, so its own entry fits and only the order of
         // its neighbours differs.
         m.batch = batchDocument(3, "Serial", true);
         m.context["freezeDigest"] = sha256Hex(m.batch);
       },
       "bindingDrift"},
      {"a target its binding does not name", [](Member& m) { m.context["target"]["generation"] = digest('z', 1); },
       "bindingDrift"},
      {"a canonical batch that is no text", [](Member&) {}, "invalidRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Member m = member(1, batchDocument(3));
    c.change(m);
    // The session is bound for the member's client and batch as changed.
    const Json context = m.context;
    // Binding again gives the core a session that agrees with the changed peer, batch and mode.
    // Without it the request could be refused for not matching its own session, and the row would
    // not test the batch comparison.
    Member bound = member(1, m.batch, context["mode"], m.peer);
    // The changed context replaces the fresh one, but the second member() drew a new operation, so
    // its ID has to be written into the context's key afterwards.
    bound.context = context;
    bound.context["key"]["operationId"] = bound.operation.lowercase();
    Json document = request(bound, "register");
    // The row's change works on a Member, whose batch is always text, so the wrong type is put
    // into the finished document. `what` is a char pointer; building a string compares the
    // content, not the address.
    if (std::string(c.what) == "a canonical batch that is no text") document["canonicalBatch"] = 7;
    expectRefused(ask(bound, document), c.reason);
    // A refusal must leave no registration behind, or the next row and the fitting register at the
    // end would be refused as a repeat.
    EXPECT_FALSE(ProviderSlots::state().registrations.contains(1));
  }
  // A document that differs from the admitted batch is refused even as the
  // first register of its slot; the fitting one is accepted.
  const Member fits = member(1, batch);
  EXPECT_EQ(act(fits, "register")["accepted"], true);
}

TEST_F(BatchJsonControlTest, LaterActionsComeOnlyFromTheRegisteringClientAndSession) {
  const std::string batch = batchDocument(2);
  const Member owner = member(1, batch);
  ASSERT_EQ(act(owner, "register")["accepted"], true);

  // The copy keeps the peer and context of the owner and differs in the session ID alone; the core
  // still holds the owner's session.
  Member otherSession = owner;
  otherSession.session = Uuid::random();
  expectRefused(act(otherSession, "status"), "untrustedPeer");
  // Same user, audit session and process ID as the owner, so the refusal shows that a second
  // connection of the same process does not inherit the registration.
  const V2ValidatedPeer secondConnection = clientPeer(501, 100007, *owner.peer.processID());
  expectRefused(ask(owner, request(owner, "status"), &secondConnection), "untrustedPeer");
  Member changedContext = owner;
  changedContext.context["masterHandleId"] = "master-9";
  expectRefused(act(changedContext, "status"), "untrustedPeer");
  // Once the checks pass, an unknown action is the request's fault.
  expectRefused(act(owner, "launch"), "invalidRequest");
  // In a Serial batch the provider epoch is not read.
  pinnedEpoch_ = Uuid::random().lowercase();
  EXPECT_EQ(act(owner, "status")["accepted"], true);
}

TEST_F(BatchJsonControlTest, SerialTargetStopsAndProofsFollowTheBatchsState) {
  const std::string batch = batchDocument(2);
  const Member first = member(0, batch);
  const Member second = member(1, batch);
  ASSERT_EQ(act(first, "register")["accepted"], true);
  ASSERT_EQ(act(second, "register")["accepted"], true);

  // Nothing captured: slot 1 is neither running, stopped nor next due.
  expectRefused(act(second, "cancelTarget"), "outOfOrder");
  // A Serial batch never takes a target abort.
  ProviderSlots::state().nativeFailures[1] = S4NativeFailure{"target", "TARGET_IO_FAILURE"};
  Json abort = request(second, "abortTarget");
  abort["reason"] = "TARGET_IO_FAILURE";
  expectRefused(ask(second, abort), "outOfOrder");
  // No stage receipt is issued while the writer has not finished.
  expectRefused(act(first, "writerProof"), "outOfOrder");
  EXPECT_TRUE(ProviderSlots::state().nativeStages.empty());
  // A receipt already issued is never issued again.
  S4NativeStageReceipt issued;
  issued.kind = "writer";
  // The writer still has not finished, yet the answer changes from outOfOrder to replay: an issued
  // receipt is looked for before the slot's progress is judged.
  ProviderSlots::state().nativeStages[0]["writer"] = issued;
  expectRefused(act(first, "writerProof"), "replay");
}

TEST_F(BatchJsonControlTest, ARefusalOfTheRegisteredClientCarriesItsSlotsDiagnostics) {
  const std::string batch = batchDocument(2);
  const Member owner = member(1, batch);
  ASSERT_EQ(act(owner, "register")["accepted"], true);
  // Nothing captured: slot 1 cannot be cancelled alone yet.
  const Json refused = act(owner, "cancelTarget");
  EXPECT_EQ(refused["reason"], "outOfOrder");
  // The diagnostics come with the refusal itself, so the client needs no second request to learn
  // its slot's state.
  ASSERT_TRUE(refused.contains("nativeDiagnostics")) << refused.dump();
  EXPECT_EQ(refused["nativeDiagnostics"]["schema"], "s4_broker_diagnostics_v1");
  EXPECT_EQ(refused["nativeDiagnostics"]["operationId"], owner.operation.lowercase());
  // The same refusal for another session of the client carries none.
  Member stranger = owner;
  // Only the session ID differs, which is enough to lose both the registered client's reason and
  // the diagnostics.
  stranger.session = Uuid::random();
  const Json other = act(stranger, "cancelTarget");
  EXPECT_EQ(other["reason"], "untrustedPeer");
  EXPECT_FALSE(other.contains("nativeDiagnostics"));
}

TEST_F(BatchJsonControlTest, CancelAndAbortStopTheWholeBatchAndAMorvReleaseCancelsItsTarget) {
  const std::string batch = batchDocument(2);
  const Member first = member(0, batch);
  const Member second = member(1, batch);
  ASSERT_EQ(act(first, "register")["accepted"], true);
  ASSERT_EQ(act(second, "register")["accepted"], true);

  // A release before any cleanup cancels the member's own target; with
  // nothing captured in a Serial batch that stops the batch.
  const Json released = act(second, "release");
  // Comparing the whole object shows that a release answers with these two fields alone, without
  // the context or phase that a status carries.
  EXPECT_EQ(released, (Json{{"accepted", true}, {"epoch", S4BProvider::epoch()}}));
  EXPECT_TRUE(ProviderSlots::state().gate().revoked());

  // The gate is already revoked by the release, but a batch cancel is still accepted and its reply
  // names the recorded failure.
  const Json cancelled = act(first, "cancel");
  ASSERT_EQ(cancelled["accepted"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["nativeFailureScope"], "shared");
  EXPECT_EQ(cancelled["nativeFailureReason"], "BATCH_CANCEL");
  // The later abort renames the failure from BATCH_CANCEL. Neither slot has a receipt, so both
  // take the new reason, though only slot 1's member asked.
  const Json aborted = act(second, "abort");
  EXPECT_EQ(aborted["nativeFailureReason"], "CLIENT_FAILURE_AFTER_CAPTURE");
  for (int slot : {0, 1}) {
    EXPECT_EQ(ProviderSlots::state().nativeFailures[slot].reason, "CLIENT_FAILURE_AFTER_CAPTURE") << slot;
  }
  // A stopped slot is issued no stage receipt.
  EXPECT_EQ(act(first, "writerProof")["reason"], "outOfOrder");
}

TEST_F(BatchJsonControlTest, CaptureOnlyMembersMayOnlyReleaseAndAskStatus) {
  const std::string batch = batchDocument(2);
  const Member member0 = member(0, batch, "captureOnly");
  ASSERT_EQ(act(member0, "register")["accepted"], true);
  // The same actions reach further checks for a "morv" member; here the mode alone already rules
  // them out.
  for (const char* action : {"cancelTarget", "abortTarget", "cancel", "abort", "writerProof", "verifyProof"}) {
    SCOPED_TRACE(action);
    expectRefused(act(member0, action), "outOfOrder");
  }
  EXPECT_EQ(act(member0, "status")["accepted"], true);
  // Nothing captured: no release witness can be made, and nothing changes.
  expectRefused(act(member0, "release"), "outOfOrder");
  EXPECT_TRUE(ProviderSlots::state().observers.empty());
  // Once the slot's return is under way, a release only acknowledges.
  ProviderSlots::state().receipts[0] = S4CleanupReceipt{};
  const Json acknowledged = act(member0, "release");
  EXPECT_EQ(acknowledged, (Json{{"accepted", true}, {"epoch", S4BProvider::epoch()}}));
}

TEST_F(BatchJsonControlTest, ParallelMembersNameTheCurrentEpochAndAbortOnlyTheirRecordedFailure) {
  // The batch as the first register would have admitted it.
  const std::string batch = batchDocument(2, "Parallel");
  const Member m = member(1, batch);
  // The gate is planted by hand, so its serial digests, capacities and sector size must repeat
  // what batchDocument writes: 1048576 for slot 0 and 2097152 for slot 1.
  ProviderSlots::state().admittedGate = std::make_shared<S4SerialActivationGate>(
      std::vector<S4SerialActivationGate::Member>{{digest('c', 0), 1048576, 512}, {digest('c', 1), 2097152, 512}},
      BatchExecutionPolicy::parallel);
  // The registration takes context, peer and session from the same Member, so later requests pass
  // the ownership checks and the refusals below come from the epoch or the failure record.
  ProviderSlots::state().registrations.insert_or_assign(
      1, S4Registration{.context = S4JobContext::fromJson(m.context), .peer = m.peer, .session = m.session});

  // Leaving the epoch out is refused in the same way as naming a wrong one, which the next request
  // does.
  expectRefused(act(m, "status"), "bindingDrift");
  pinnedEpoch_ = Uuid::random().lowercase();
  expectRefused(act(m, "status"), "bindingDrift");
  // Stays pinned for the rest of the test, so the aborts below are not refused over the epoch.
  pinnedEpoch_ = S4BProvider::epoch();
  const Json status = act(m, "status");
  ASSERT_EQ(status["accepted"], true) << status.dump();
  EXPECT_EQ(status["parallelReservation"]["maxActiveVMs"], 2);

  Json abort = request(m, "abortTarget");
  abort["reason"] = "TARGET_IO_FAILURE";
  // No failure is recorded for slot 1 yet, so the client's reason has nothing to agree with.
  expectRefused(ask(m, abort), "bindingDrift");
  // The reason now matches but the scope is the batch's, so a target abort still does not fit.
  ProviderSlots::state().nativeFailures[1] = S4NativeFailure{"shared", "TARGET_IO_FAILURE"};
  expectRefused(ask(m, abort), "bindingDrift");
  // Here the scope is right and the reason differs: an abort has to agree with the record in both.
  ProviderSlots::state().nativeFailures[1] = S4NativeFailure{"target", "TARGET_VERIFY_MISMATCH"};
  expectRefused(ask(m, abort), "bindingDrift");
}

}  // namespace
}  // namespace morve
