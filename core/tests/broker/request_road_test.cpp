// The whole request road of one operation through a slot core, on a real
// ledger: bind, preflight, the source producer's challenge and evidence (the
// exact bytes the producer sends), coordinator binding, the read-only
// capacity observation of a loop device described as a USB stick, human
// confirmation, marker context, effect anchor and native effect rows. Before
// each step, the requests that must not pass at that point are tried and
// each must be refused with its error and no journal row.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/broker_constants.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/broker/native_effect_proof.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/target/target_token.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/tests/broker/staged_lifetime.h"
#include "core/tests/source/reference_manifest_fixture.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"

namespace morve {
namespace {

using core_test::brokerErrorOf;
using core_test::StagedLifetime;
using testing::FakeUsbDisk;
using testing::FrozenSource;
using testing::LoopDevice;

// Exactly two gibibytes, 2 * 1024 * 1024 * 1024. The main road is admitted at this size, and
// SmallTargetRoadTest is refused at half of it.
constexpr std::uint64_t kTargetBytes = 2147483648ULL;
// Shared by client, producer and carrier. A carrier that differs from it by one fails the probe
// further down.
constexpr std::uint32_t kAuditSession = 100007;
// Must differ from the producer's pid: evidence that arrives from the client's own process is
// refused.
constexpr std::int32_t kClientPID = 4242;
constexpr std::int32_t kProducerPID = 4343;


// One refused request: what it is, the error it must get.
struct Refusal {
  std::string label;
  V2BrokerErrorCode error;
  std::function<void()> request;
};

// Holds one core with a real ledger, a loop device dressed up as a USB disk and a frozen source.
// Members are destroyed in reverse order, so the core goes first, then the ledger and its folder,
// and the disk, built from the loop device, goes before the device. Tests call the core through
// onQueue() and keep a Session copy as their view of the journal.
class RequestRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root: the target is a loop device";
    MORVE_REQUIRE_FROZEN_SOURCE(source_);
    std::string whyNot;
    // The size comes from a virtual method. SetUp() runs on the finished object, so the override
    // in SmallTargetRoadTest takes effect here, which it would not in the base constructor.
    loop_ = LoopDevice::create(targetBytes(), 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << "no loop device: " << whyNot;
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
    source_.writePackages();
    source_.freeze();
    placeManifestInControlFolder();

    ledgerFolder_ = std::make_unique<testing::TemporaryFolder>("morve-road-ledger");
    ::chmod(ledgerFolder_->path().c_str(), 0700);
    ledger_ = std::make_shared<V2BrokerLedger>(ledgerFolder_->path(), static_cast<std::uint32_t>(::geteuid()));
    core_ = V2BrokerCore::create(ledger_, V2BrokerTrustClass::productionSigned,
                                 {.brokerUID = 0, .targetRoots = disk_->roots(), .providerRetiring = {}, .ownerInvalidated = {}, .nativeFailure = {}});
    // Comes last because it reads the fake disk and the source contract, which the steps above
    // have to set up first.
    binding_ = bindingFor();
  }

  virtual std::uint64_t targetBytes() const { return kTargetBytes; }

  void placeManifestInControlFolder() {
    const V2SourceShareContract& contract = source_.contract();
    const std::string path = contract.controlPath + "/REFERENCE_MANIFEST.json";
    const Bytes& bytes = source_.bytes();
    testing::TemporarySystemRoot::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                            0644);
    // The manifest must belong to the requesting user, while the test runs as root. A group of -1
    // leaves the group unchanged. A failing ASSERT leaves this helper only; SetUp() goes on.
    ASSERT_EQ(::chown(path.c_str(), contract.requestingUID, static_cast<gid_t>(-1)), 0);
  }

  V2BrokerBinding bindingFor() const {
    v2_phaseb_target_observation observation{};
    const v2_phaseb_roots roots = disk_->roots();
    // The target is observed as it is now, so the binding is fixed to this state of the disk. A
    // later change, such as the new disk sequence in the re-attach test, makes the core's own
    // observation disagree with it.
    EXPECT_EQ(v2_phaseb_observe_target_at(&roots, "sdb", &observation), 0);
    const V2TargetIdentityV2 token = V2TargetIdentityV2::fromNative(observation);
    const V2SourceShareContract& contract = source_.contract();
    return V2BrokerBinding{.operationUUID = contract.operationUUID,
                           .targetTokenDigest = token.operationToken(contract.operationUUID),
                           .targetGeneration = token.generationDigest(),
                           .profileID = "PROFILE_7_FEATURE",
                           .profileVersion = 1,
                           .profileDigest = V2FrozenManifestInspection::pinnedEXT3AlphaProfile(),
                           .manifestDigest = contract.manifestDigest,
                           .sourceJournalAnchor = std::string(64, '9'),
                           .sourceIdentityDigest = contract.sourceIdentityDigest,
                           .payloadPolicyDigest = contract.payloadPolicyDigest,
                           .sourceShareDigest = contract.digest(),
                           .volumeLabelHex = "",
                           .volumeLabelCapacityEvidenceSHA256 = ""};
  }

  // Identifier, user, audit session and pid are fixed, so two clients differ in their connection
  // only. That is how the tests make a "foreign" peer.
  V2ValidatedPeer client(const Uuid& connection) const {
    return V2ValidatedPeer::signedPeer(connection, std::string(V2BrokerConstants::appID), uid(), kAuditSession,
                                       kClientPID);
  }
  // Every call gives a new connection, but the default pid stays the same, so two producers count
  // as the same process unless a test passes another pid.
  V2ValidatedPeer producer(std::int32_t pid = kProducerPID) const {
    return V2ValidatedPeer::signedPeer(Uuid::random(), std::string(V2BrokerConstants::sourceProducerID), uid(),
                                       kAuditSession, pid);
  }
  std::uint32_t uid() const { return source_.contract().requestingUID; }

  // The evidence exactly as the source producer builds it from the source
  // it inspected and the challenge it was given.
  V2BrokerCore::SourceEvidenceRequest evidenceFor(const Uuid& nonce, const V2BrokerCore::Session& session,
                                                  std::string purpose = "SOURCE_BEFORE") const {
    // The result is tied to the nonce and to the journal position of the session passed in, so
    // that session must be the one current when the challenge was opened.
    const V2SourceShareContract& contract = source_.contract();
    // The anchor and the inspection are taken afresh on each call, so the later evidence describes
    // the source at that time and is no copy of the first.
    const V2NativeSourceVolumeAnchor anchor = V2NativeSourceVolumeAnchor::captureNative(contract);
    const V2FrozenManifestInspection inspection = source_.inspect();
    std::vector<std::string> names;
    // Lists the names in the reverse of the contract's order. The road accepts such evidence, so
    // the order does not matter, while a name left out is refused.
    for (auto it = contract.roots.rbegin(); it != contract.roots.rend(); ++it) names.push_back(it->name);
    return {.operationUUID = contract.operationUUID.lowercase(),
            .purpose = std::move(purpose),
            .brokerSession = session.sessionID.lowercase(),
            .producerNonce = nonce.lowercase(),
            .journalSequence = static_cast<std::int64_t>(session.sequence),
            .journalDigest = session.journalDigest,
            .sourceClass = contract.sourceClass,
            .sourceBase = contract.sourceBase,
            .selectedNames = names,
            .controlPath = contract.controlPath,
            .sourceIdentityDigest = anchor.digest,
            .sourceShareDigest = contract.digest(),
            .inspectionDigest = inspection.inspectionDigest,
            .manifestBytes = inspection.canonicalBytes,
            .sourceObservationBytes = contract.producerSnapshot(),
            .anchorObservationBytes = anchor.producerSnapshot()};
  }

  template <typename Work>
  auto onQueue(Work&& work) {
    // The core's state is reached on its own queue; sync() waits for the work and hands back its
    // result. The plain auto return type makes that a copy, so nothing that is returned refers to
    // state that may change later.
    return core_->stateQueue()->sync(std::forward<Work>(work));
  }

  V2BrokerCore::Session session() {
    // Only valid once an operation is bound, because the active session is dereferenced without a
    // test. The caller gets a snapshot: after each step that writes a row it must be read again,
    // or the next request names an old sequence and digest.
    return onQueue([&] { return *core_test::stateOf(*core_).active; });
  }

  std::vector<Json> rows() {
    return onQueue([&] { return ledger_->rows(binding_.operationUUID); });
  }

  // Every refusal gets its error, and the journal stays exactly as it was.
  void expectRefused(const std::vector<Refusal>& refusals) {
    for (const Refusal& refusal : refusals) {
      // Before the bind the ledger knows nothing of the operation, so exists() is asked first and
      // an empty journal stands in. The refused binds can then be checked in the same way as later
      // requests.
      const std::vector<Json> before = ledger_->exists(binding_.operationUUID) ? rows() : std::vector<Json>{};
      // The whole request runs inside one piece of queue work, which is why the request lambdas
      // call core_ directly. The exception is turned into a code there, and an empty result means
      // that the request went through.
      const std::optional<V2BrokerErrorCode> error = onQueue([&] { return brokerErrorOf(refusal.request); });
      EXPECT_EQ(error, refusal.error) << refusal.label << ": "
                                      << (error ? name(*error) : "accepted");
      const std::vector<Json> after = ledger_->exists(binding_.operationUUID) ? rows() : std::vector<Json>{};
      // Compares the full rows and not just their number, so a changed row would show as well as
      // an added one.
      EXPECT_EQ(after, before) << refusal.label << " wrote to the journal";
    }
  }

  // A message carries the next sequence, the newest row's digest and the name of that row's phase.
  // With the session at sequence 1 after the bind, the preflight message has sequence 2 and the
  // state "OPERATION_BOUND". Refusal cases take such a message and spoil one part.
  V2BrokerMessage message(std::string_view phase, const V2BrokerCore::Session& at, std::string_view journalState) {
    return V2BrokerMessage{.protocolVersion = 1,
                           .binding = binding_,
                           .sessionID = at.sessionID,
                           .sequence = at.sequence + 1,
                           .phase = std::string(phase),
                           .journalState = std::string(journalState),
                           .journalDigest = at.journalDigest};
  }

  // Binds the operation and its coordinator on the producer's evidence, as
  // the road does; returns the session at "COORDINATOR_BOUND".
  V2BrokerCore::Session boundToCoordinator(const V2ValidatedPeer& peer) {
    const V2BrokerResult bound = onQueue([&] { return core_->handle(V2BrokerMessage::opening(binding_), peer); });
    V2BrokerCore::Session at = session();
    onQueue([&] { return core_->handle(message("PREFLIGHT_ACCEPTED", at, "OPERATION_BOUND"), peer); });
    // Read again because the preflight wrote row 2. Accepting evidence writes no row, so this
    // snapshot still holds for the evidence and for bindCoordinator(), which then writes row 3.
    at = session();
    const Uuid nonce =
        onQueue([&] { return core_->prepareSourceProducer(peer, binding_, at.sessionID, at.journalDigest, at.sequence); });
    onQueue([&] { return core_->acceptSourceProducer(producer(), evidenceFor(nonce, at)); });
    onQueue([&] {
      // The contract handed over is the one the core took from the producer's evidence. It is
      // dereferenced at once, so the evidence must have been accepted by then.
      return core_->bindCoordinator(peer, binding_, at.sessionID, at.journalDigest,
                                    *core_->delegatedSourceForCoordinator(peer, binding_, at.sessionID),
                                    at.sequence + 1);
    });
    EXPECT_EQ(bound.sequence(), 1u);
    return session();
  }

  FrozenSource source_;
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<FakeUsbDisk> disk_;
  std::unique_ptr<testing::TemporaryFolder> ledgerFolder_;
  std::shared_ptr<V2BrokerLedger> ledger_;
  std::shared_ptr<V2BrokerCore> core_;
  V2BrokerBinding binding_;
};

TEST_F(RequestRoadTest, OneOperationFromBindToNativeEffects) {
  // The peer and the foreign client differ in nothing but this connection, so whenever the foreign
  // one is refused, the connection is the reason.
  const Uuid connection = Uuid::random();
  const V2ValidatedPeer peer = client(connection);
  const V2ValidatedPeer foreign = client(Uuid::random());
  V2BrokerBinding drifted = binding_;
  // Swaps the first character for one that surely differs and is still a hex digit, so the binding
  // is refused for its value and not for its form.
  drifted.targetGeneration[0] = drifted.targetGeneration[0] == 'a' ? 'b' : 'a';

  // Bind.
  const V2BrokerMessage opening = V2BrokerMessage::opening(binding_);
  V2BrokerMessage developmentBind = opening;
  expectRefused({
      {"bind from a development peer", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->handle(opening, V2ValidatedPeer::developmentFixture(connection)); }},
      {"bind of another protocol", V2BrokerErrorCode::wrongProtocol,
       [&] {
         V2BrokerMessage other = opening;
         // Everything but the version stays right. The same holds for the other cases: one thing
         // is wrong in each, so the error can be put down to it.
         other.protocolVersion = 2;
         core_->handle(other, peer);
       }},
      {"bind at sequence 2", V2BrokerErrorCode::replay,
       [&] {
         V2BrokerMessage other = opening;
         other.sequence = 2;
         core_->handle(other, peer);
       }},
      {"preflight before bind", V2BrokerErrorCode::bindingDrift,
       [&] {
         V2BrokerMessage other = opening;
         other.phase = "PREFLIGHT_ACCEPTED";
         // No session exists yet, so any UUID will do. The answer is bindingDrift because there is
         // no operation to compare with, not an error about order.
         other.sessionID = Uuid::random();
         core_->handle(other, peer);
       }},
      {"source challenge before bind", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->prepareSourceProducer(peer, binding_, Uuid::random(), std::string(64, '0'), 1); }},
  });
  // The refused attempts above left nothing behind: the same opening message is accepted now and
  // takes sequence 1.
  const V2BrokerResult bound = onQueue([&] { return core_->handle(opening, peer); });
  EXPECT_EQ(bound.phase(), "BIND");
  EXPECT_EQ(bound.reason(), "CONTROL_PLANE_ONLY");
  EXPECT_EQ(bound.sequence(), 1u);
  V2BrokerCore::Session at = session();
  // Asserted because the checks below read the last row, which must exist.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows().back()["phase"], "OPERATION_BOUND");
  EXPECT_EQ(rows().back()["requesting_uid"], uid());
  EXPECT_EQ(rows().back()["requesting_audit_session"], kAuditSession);

  // Preflight.
  expectRefused({
      {"second bind of the operation", V2BrokerErrorCode::replay, [&] { core_->handle(opening, peer); }},
      {"pending straight after bind", V2BrokerErrorCode::outOfOrder,
       [&] { core_->handle(message("HUMAN_READY_PENDING", at, "OPERATION_BOUND"), peer); }},
      {"preflight from another connection", V2BrokerErrorCode::bindingDrift,
       [&] { core_->handle(message("PREFLIGHT_ACCEPTED", at, "OPERATION_BOUND"), foreign); }},
      {"preflight of a drifted binding", V2BrokerErrorCode::bindingDrift,
       [&] {
         V2BrokerMessage other = message("PREFLIGHT_ACCEPTED", at, "OPERATION_BOUND");
         other.binding = drifted;
         core_->handle(other, peer);
       }},
      {"preflight naming another journal state", V2BrokerErrorCode::journalMismatch,
       [&] { core_->handle(message("PREFLIGHT_ACCEPTED", at, "SOURCE_FROZEN"), peer); }},
      {"preflight repeating the bind sequence", V2BrokerErrorCode::replay,
       [&] {
         V2BrokerMessage other = message("PREFLIGHT_ACCEPTED", at, "OPERATION_BOUND");
         // The bind took sequence 1, so 2 is the only one that may follow. Sending 1 again is a
         // replay, even though the rest of the message is right.
         other.sequence = 1;
         core_->handle(other, peer);
       }},
      {"coordinator before preflight", V2BrokerErrorCode::outOfOrder,
       [&] {
         // The contract is the right one here, so what is missing is the preflight row.
         core_->bindCoordinator(peer, binding_, at.sessionID, at.journalDigest, source_.contract(), at.sequence + 1);
       }},
  });
  onQueue([&] { return core_->handle(message("PREFLIGHT_ACCEPTED", at, "OPERATION_BOUND"), peer); });
  // The preflight wrote row 2. Requests below that write no row name this sequence as it stands,
  // while those that append one name it plus one.
  at = session();

  // The source producer's challenge and evidence.
  expectRefused({
      {"challenge from another connection", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->prepareSourceProducer(foreign, binding_, at.sessionID, at.journalDigest, at.sequence); }},
      {"challenge at a stale journal position", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->prepareSourceProducer(peer, binding_, at.sessionID, at.journalDigest, at.sequence - 1); }},
      {"challenge asked by the producer itself", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->prepareSourceProducer(producer(), binding_, at.sessionID, at.journalDigest, at.sequence); }},
  });
  const Uuid nonce =
      onQueue([&] { return core_->prepareSourceProducer(peer, binding_, at.sessionID, at.journalDigest, at.sequence); });
  const V2BrokerCore::SourceEvidenceRequest evidence = evidenceFor(nonce, at);
  // Gives each case its own copy of the valid evidence with one change, so the refusals do not
  // influence each other.
  const auto changed = [&](auto change) {
    V2BrokerCore::SourceEvidenceRequest request = evidence;
    change(request);
    return request;
  };
  expectRefused({
      {"second challenge while one is open", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->prepareSourceProducer(peer, binding_, at.sessionID, at.journalDigest, at.sequence); }},
      {"coordinator while the producer is at work", V2BrokerErrorCode::outOfOrder,
       [&] {
         core_->bindCoordinator(peer, binding_, at.sessionID, at.journalDigest, source_.contract(), at.sequence + 1);
       }},
      {"evidence from the client's own process", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->acceptSourceProducer(producer(kClientPID), evidence); }},
      {"evidence from pid 1", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->acceptSourceProducer(producer(1), evidence); }},
      {"evidence from the runtime client", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->acceptSourceProducer(peer, evidence); }},
      {"evidence with another nonce", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->acceptSourceProducer(producer(), changed([](auto& r) { r.producerNonce = Uuid::random().lowercase(); })); }},
      {"evidence naming the operation in upper case", V2BrokerErrorCode::untrustedPeer,
       [&] {
         // UUIDs in evidence are compared as lower-case text, so the same UUID in upper case is
         // refused.
         core_->acceptSourceProducer(producer(), changed([&](auto& r) { r.operationUUID = binding_.operationUUID.uppercase(); }));
       }},
      {"evidence for the after-run purpose", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->acceptSourceProducer(producer(), changed([](auto& r) { r.purpose = "SOURCE_AFTER"; })); }},
      {"evidence with a name left out", V2BrokerErrorCode::sourceShareMismatch,
       [&] { core_->acceptSourceProducer(producer(), changed([](auto& r) { r.selectedNames.pop_back(); })); }},
      {"evidence whose inspection digest drifted", V2BrokerErrorCode::bindingDrift,
       [&] { core_->acceptSourceProducer(producer(), changed([](auto& r) { r.inspectionDigest = std::string(64, 'f'); })); }},
  });
  // The refused evidence above did not use up the challenge: the same nonce is still accepted
  // here, and is spent from then on, as the replay case below shows.
  const V2BrokerResult qualified = onQueue([&] { return core_->acceptSourceProducer(producer(), evidence); });
  EXPECT_EQ(qualified.phase(), "SOURCE_PRODUCER_QUALIFIED");
  EXPECT_EQ(qualified.sequence(), at.sequence) << "accepting evidence writes no row";
  EXPECT_EQ(rows().size(), 2u);

  // Coordinator binding.
  const std::optional<V2SourceShareContract> delegated =
      onQueue([&] { return core_->delegatedSourceForCoordinator(peer, binding_, at.sessionID); });
  // Asserted because the requests below dereference it.
  ASSERT_TRUE(delegated);
  expectRefused({
      {"evidence replayed after it was taken", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->acceptSourceProducer(producer(), evidence); }},
      {"coordinator of another session", V2BrokerErrorCode::replay,
       [&] { core_->bindCoordinator(peer, binding_, Uuid::random(), at.journalDigest, *delegated, at.sequence + 1); }},
      {"coordinator repeating the sequence", V2BrokerErrorCode::replay,
       [&] { core_->bindCoordinator(peer, binding_, at.sessionID, at.journalDigest, *delegated, at.sequence); }},
      {"coordinator from another connection", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->bindCoordinator(foreign, binding_, at.sessionID, at.journalDigest, *delegated, at.sequence + 1); }},
      {"coordinator of a drifted binding", V2BrokerErrorCode::sourceShareMismatch,
       [&] { core_->bindCoordinator(peer, drifted, at.sessionID, at.journalDigest, *delegated, at.sequence + 1); }},
      {"coordinator at a stale digest", V2BrokerErrorCode::journalMismatch,
       [&] {
         core_->bindCoordinator(peer, binding_, at.sessionID, std::string(64, '0'), *delegated, at.sequence + 1);
       }},
      {"capacity before the coordinator", V2BrokerErrorCode::capacitySessionMismatch,
       [&] { core_->observeCapacityReadOnly(peer, binding_, at.sessionID, at.journalDigest, at.sequence, "sdb"); }},
  });
  // Every refusal above left the session usable, so the same call with nothing spoiled now goes
  // through and appends row 3.
  const V2BrokerResult coordinatorBound = onQueue([&] {
    return core_->bindCoordinator(peer, binding_, at.sessionID, at.journalDigest, *delegated, at.sequence + 1);
  });
  EXPECT_EQ(coordinatorBound.reason(), "SOURCE_SHARE_JOURNAL_BOUND_NO_AUTHORITY");
  EXPECT_EQ(coordinatorBound.sequence(), at.sequence + 1);
  const Json coordinatorRow = rows().back();
  EXPECT_EQ(coordinatorRow["phase"], "COORDINATOR_BOUND");
  // The snapshot is still the one from before the binding, so its digest is the digest of row 2.
  // The new row must name it as its predecessor, which is what links the journal together.
  EXPECT_EQ(coordinatorRow["previous"], at.journalDigest);
  EXPECT_EQ(coordinatorRow["source_share_contract_digest"], binding_.sourceShareDigest);
  EXPECT_EQ(coordinatorRow["payload_read_only"], true);
  // The mark shows that the manifest came in through the producer's evidence. It is read directly
  // from the core's state, since no request returns it.
  EXPECT_TRUE(onQueue([&] { return core_test::stateOf(*core_).qualifiedManifest->delegatedSourceProducer(); }));
  at = session();

  // Capacity, read-only: no row.
  expectRefused({
      {"capacity of a partition", V2BrokerErrorCode::capacitySessionMismatch,
       [&] { core_->observeCapacityReadOnly(peer, binding_, at.sessionID, at.journalDigest, at.sequence, "sdb1"); }},
      {"capacity of a device path", V2BrokerErrorCode::capacitySessionMismatch,
       [&] { core_->observeCapacityReadOnly(peer, binding_, at.sessionID, at.journalDigest, at.sequence, "/dev/sdb"); }},
      {"capacity of another disk", V2BrokerErrorCode::capacityNativeObservationUnavailable,
       [&] { core_->observeCapacityReadOnly(peer, binding_, at.sessionID, at.journalDigest, at.sequence, "sdc"); }},
      {"capacity from another connection", V2BrokerErrorCode::capacitySessionMismatch,
       [&] { core_->observeCapacityReadOnly(foreign, binding_, at.sessionID, at.journalDigest, at.sequence, "sdb"); }},
      {"second coordinator", V2BrokerErrorCode::outOfOrder,
       [&] { core_->bindCoordinator(peer, binding_, at.sessionID, at.journalDigest, *delegated, at.sequence + 1); }},
      {"challenge after the coordinator", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->prepareSourceProducer(peer, binding_, at.sessionID, at.journalDigest, at.sequence); }},
      {"pending naming the preflight row", V2BrokerErrorCode::journalMismatch,
       [&] { core_->handle(message("HUMAN_READY_PENDING", at, "PREFLIGHT_ACCEPTED"), peer); }},
  });
  // Names the current sequence and not the next one, because the observation writes no row. It is
  // granted once per session: the refusals above do not use it up, but a second call after this
  // one is refused.
  const V2BrokerResult capacity = onQueue([&] {
    return core_->observeCapacityReadOnly(peer, binding_, at.sessionID, at.journalDigest, at.sequence, "sdb");
  });
  EXPECT_TRUE(capacity.accepted()) << capacity.reason();
  EXPECT_EQ(capacity.phase(), "CAPACITY_READ_ONLY_OBSERVED");
  // Only the verdict before the colon is compared; the text after it is left open.
  EXPECT_TRUE(capacity.reason().starts_with("ADMIT_NORMAL:")) << capacity.reason();
  EXPECT_EQ(rows().size(), 3u);

  // Human confirmation.
  expectRefused({
      {"second capacity observation", V2BrokerErrorCode::capacitySessionMismatch,
       [&] { core_->observeCapacityReadOnly(peer, binding_, at.sessionID, at.journalDigest, at.sequence, "sdb"); }},
      {"confirmation before pending", V2BrokerErrorCode::outOfOrder,
       [&] { core_->handle(message("HUMAN_READY_CONFIRMED", at, "COORDINATOR_BOUND"), peer); }},
      {"destructive intent as a phase message", V2BrokerErrorCode::outOfOrder,
       [&] { core_->handle(message("DESTRUCTIVE_INTENT_DURABLE", at, "COORDINATOR_BOUND"), peer); }},
      {"marker before confirmation", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->requireMarkerInstallContext(peer, binding_, at.sessionID, at.journalDigest, at.sequence + 1); }},
  });
  // The reason to wait is that the user has to confirm. This writes row 4, and the carrier probe
  // below is open only until the confirmation.
  onQueue([&] { return core_->handle(message("HUMAN_READY_PENDING", at, "COORDINATOR_BOUND"), peer); });
  at = session();

  // While the user is asked, a signed carrier of the same user and audit
  // session may probe; one of another audit session may not.
  const V2CarrierOperationBinding carrierBinding{.operationUUID = binding_.operationUUID,
                                                .brokerSessionUUID = at.sessionID,
                                                .targetDigest = binding_.targetTokenDigest,
                                                .targetGeneration = binding_.targetGeneration,
                                                .profileDigest = binding_.profileDigest,
                                                .manifestDigest = binding_.manifestDigest};
  // The user and the audit session are those of the client, but the pid is neither the client's
  // nor the producer's. The same facts are later put to the registration gate.
  const V2CarrierPeerFacts carrier{.uid = uid(), .auditSession = kAuditSession, .pid = 5151, .admittedRole = "write"};
  EXPECT_NO_THROW(onQueue([&] { core_->probeSignedCarrierPeer(carrier, carrierBinding); }));
  V2CarrierPeerFacts otherSession = carrier;
  // The user stays the same, so the audit session alone decides the refusal.
  otherSession.auditSession += 1;
  // The probe reports this refusal through V2CarrierPeerGateError, another family than
  // V2BrokerError, so expectRefused() cannot be used and the code is checked by hand.
  try {
    onQueue([&] { core_->probeSignedCarrierPeer(otherSession, carrierBinding); });
    ADD_FAILURE() << "a carrier of another audit session passed the probe";
  } catch (const V2CarrierPeerGateError& error) {
    EXPECT_EQ(error.code(), V2CarrierPeerGateErrorCode::wrongUserSession);
  }
  V2CarrierOperationBinding otherGeneration = carrierBinding;
  // One changed hex digit is enough. The carrier itself is sound, so the claim is what gets
  // refused, this time with a broker error.
  otherGeneration.targetGeneration[3] = otherGeneration.targetGeneration[3] == '0' ? '1' : '0';
  expectRefused({
      {"probe claiming another generation", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->probeSignedCarrierPeer(carrier, otherGeneration); }},
      {"registration gate before the anchor", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->carrierPeerGate(binding_.operationUUID, at.sessionID); }},
      {"producer context before the anchor", V2BrokerErrorCode::bindingDrift,
       [&] { core_->producerContext(carrierBinding); }},
  });
  // Row 5, after which phase messages are over: the next row has to come from issueEffectAnchor().
  onQueue([&] { return core_->handle(message("HUMAN_READY_CONFIRMED", at, "HUMAN_READY_PENDING"), peer); });
  at = session();

  // Marker and effect anchor.
  const std::string form(64, 'e');
  expectRefused({
      {"phase message after confirmation", V2BrokerErrorCode::outOfOrder,
       [&] { core_->handle(message("DESTRUCTIVE_INTENT_DURABLE", at, "HUMAN_READY_CONFIRMED"), peer); }},
      {"marker naming the current sequence", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->requireMarkerInstallContext(peer, binding_, at.sessionID, at.journalDigest, at.sequence); }},
      {"marker from another connection", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->requireMarkerInstallContext(foreign, binding_, at.sessionID, at.journalDigest, at.sequence + 1); }},
      {"anchor with a short form digest", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->issueEffectAnchor(peer, binding_, at.sessionID, at.journalDigest, "abc", at.sequence + 1); }},
      {"anchor with an upper-case form digest", V2BrokerErrorCode::invalidRequest,
       [&] {
         // Length and letter case are told apart: a short digest gives untrustedPeer, while 64
         // upper-case letters give invalidRequest.
         core_->issueEffectAnchor(peer, binding_, at.sessionID, at.journalDigest, std::string(64, 'E'), at.sequence + 1);
       }},
  });
  // The marker check names the next sequence but takes none. The anchor below is issued with the
  // very same sequence, digest and session.
  EXPECT_EQ(onQueue([&] {
              return brokerErrorOf([&] {
                core_->requireMarkerInstallContext(peer, binding_, at.sessionID, at.journalDigest, at.sequence + 1);
              });
            }),
            std::nullopt);
  const std::shared_ptr<V2BrokerEffectAnchor> anchor = onQueue([&] {
    // Writes the intent as row 6 before it returns, so whoever holds the anchor knows that the
    // intent is already in the journal.
    return core_->issueEffectAnchor(peer, binding_, at.sessionID, at.journalDigest, form, at.sequence + 1);
  });
  const Json intentRow = rows().back();
  EXPECT_EQ(intentRow["phase"], "DESTRUCTIVE_INTENT_DURABLE");
  EXPECT_EQ(intentRow["authorization_form_digest"], form);
  // The anchor starts at the intent row and moves along with every native effect that is committed
  // through it.
  EXPECT_EQ(intentRow["digest"], anchor->ledgerDigest());
  // Issuing the anchor is also what takes the coordinator from pending to eligible, so the two
  // cannot be had apart.
  EXPECT_EQ(onQueue([&] { return core_test::stateOf(*core_).coordinator->state(); }),
            V2PhysicalOperationCoordinator::State::effectControllerEligible);
  at = session();

  // A registering carrier's gate, its source plan and the producer context
  // its work will be sealed against.
  const V2CarrierPeerGate gate = onQueue([&] { return core_->carrierPeerGate(binding_.operationUUID, at.sessionID); });
  // The gate is a value and is used here off the queue. The same carrier and binding pass or fail
  // by the last argument alone.
  EXPECT_NO_THROW(gate.check(carrier, carrierBinding, false));
  EXPECT_THROW(gate.check(carrier, carrierBinding, true), V2CarrierPeerGateError);
  const V2BrokerCore::SourceRuntimePlan plan =
      onQueue([&] { return core_->carrierSourceRuntimePlan(binding_.operationUUID, at.sessionID); });
  EXPECT_EQ(plan.digest, binding_.sourceShareDigest);
  EXPECT_EQ(plan.control, source_.contract().controlPath);
  // Asserted before the first root is read below, which needs at least one entry.
  ASSERT_EQ(plan.roots.size(), source_.contract().roots.size());
  EXPECT_EQ(plan.roots.begin()->first, "dcp_0000");
  const V2BrokerProducerContext context = onQueue([&] { return core_->producerContext(carrierBinding); });
  // The context names the journal's newest row, which at this point is the intent row.
  EXPECT_EQ(context.journalDigest, anchor->ledgerDigest());
  EXPECT_EQ(context.sourceShareDigest, binding_.sourceShareDigest);
  expectRefused({
      {"gate for another session", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->carrierPeerGate(binding_.operationUUID, Uuid::random()); }},
      {"probe after the confirmation", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->probeSignedCarrierPeer(carrier, carrierBinding); }},
      {"producer context of another generation", V2BrokerErrorCode::bindingDrift,
       [&] {
         V2CarrierOperationBinding other = carrierBinding;
         // Borrows the generation with the flipped digit and leaves the other five fields right.
         other.targetGeneration = otherGeneration.targetGeneration;
         core_->producerContext(other);
       }},
  });

  // Native effect rows.
  V2NativeEffectProof imported(V2BrokerNativeEffect::authorizationImported, std::string(64, 'a'), "imported", anchor);
  // A proof belongs to the anchor it was made with and is spent when it is committed, which is why
  // it is not const. Offering the first one again below is refused as a replay.
  V2NativeEffectProof revalidated(V2BrokerNativeEffect::targetRevalidated, std::string(64, 'b'), "sdb", anchor);
  onQueue([&] { return core_->commitNativeEffect(*anchor, imported); });
  onQueue([&] { return core_->commitNativeEffect(*anchor, revalidated); });
  const std::vector<Json> journal = rows();
  // The rows are bind, preflight, coordinator, pending, confirmation and intent, then the two
  // effects. Counted from zero, the effects are journal[6] and journal[7], which the lines below
  // read.
  ASSERT_EQ(journal.size(), 8u);
  EXPECT_EQ(journal[6]["phase"], "NATIVE_EFFECT_AUTHORIZATION_IMPORTED");
  EXPECT_EQ(journal[7]["phase"], "NATIVE_EFFECT_TARGET_REVALIDATED");
  EXPECT_EQ(journal[7]["previous"], journal[6]["digest"]);
  // The anchor has moved on to the newest row, from the digest of row 6 to that of row 8.
  EXPECT_EQ(journal[7]["digest"], anchor->ledgerDigest());
  // Needed so that the refusals below name the true position. With an old snapshot they could fail
  // for being stale instead of for the reason in their label.
  at = session();

  expectRefused({
      {"a spent proof again", V2BrokerErrorCode::replay, [&] { core_->commitNativeEffect(*anchor, imported); }},
      {"a second anchor", V2BrokerErrorCode::untrustedPeer,
       [&] {
         // A new form digest and a correct next sequence do not help: the session has had its one
         // anchor.
         core_->issueEffectAnchor(peer, binding_, at.sessionID, at.journalDigest, std::string(64, 'd'), at.sequence + 1);
       }},
      {"the same form for another anchor", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->issueEffectAnchor(peer, binding_, at.sessionID, at.journalDigest, form, at.sequence + 1); }},
      {"bind while the operation is live", V2BrokerErrorCode::replay, [&] { core_->handle(opening, peer); }},
      {"confirmation again", V2BrokerErrorCode::outOfOrder,
       [&] { core_->handle(message("HUMAN_READY_CONFIRMED", at, "NATIVE_EFFECT_TARGET_REVALIDATED"), peer); }},
      {"capacity after the anchor", V2BrokerErrorCode::capacitySessionMismatch,
       [&] { core_->observeCapacityReadOnly(peer, binding_, at.sessionID, at.journalDigest, at.sequence, "sdb"); }},
  });
  // The carriers follow the journal: the context names the newest row.
  EXPECT_EQ(onQueue([&] { return core_->producerContext(carrierBinding); }).journalSequence, 8u);

  // The live write, as far as the core's requests see it: the verifier
  // released the target.
  auto lifetime = std::make_shared<StagedLifetime>(anchor);
  // From here on the core asks this object about the live write. The test keeps its own pointer
  // and sets the stage by hand.
  onQueue([&] { core_->installLiveLifetime(lifetime, *anchor); });
  // Builds a new proof each time, because a committed one is spent, and returns the fresh session.
  // Callers must store that in the snapshot, since each commit adds a row.
  const auto commit = [&](V2BrokerNativeEffect effect) {
    V2NativeEffectProof proof(effect, std::string(64, 'c'), "road", anchor);
    onQueue([&] { return core_->commitNativeEffect(*anchor, proof); });
    return session();
  };
  // While the writer is at work the client may read the stage, but the source cannot be inspected
  // for the after-run evidence yet.
  lifetime->stage = "carrierActive";
  expectRefused({
      {"after-run challenge while the writer runs", V2BrokerErrorCode::outOfOrder,
       [&] { core_->prepareSourceAfterProducer(peer, binding_.operationUUID, at.sessionID); }},
      {"stage read from another connection", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->readNativeStage(foreign, binding_.operationUUID, at.sessionID); }},
  });
  EXPECT_EQ(onQueue([&] { return core_->readNativeStage(peer, binding_.operationUUID, at.sessionID); }).phase(),
            "NATIVE_STAGE_IN_PROGRESS");
  // The stage and the journal row go together: the lifetime is moved on first, then the matching
  // effect is committed as row 9.
  lifetime->stage = "verifierReleased";
  at = commit(V2BrokerNativeEffect::verifierReleased);
  EXPECT_EQ(onQueue([&] { return core_->readNativeStage(peer, binding_.operationUUID, at.sessionID); }).phase(),
            "NATIVE_STAGE_VERIFIER_RELEASED");

  // The source after the run, from a fresh producer process.
  const V2BrokerCore::SourceChallengeOpening afterOpening =
      onQueue([&] { return core_->prepareSourceAfterProducer(peer, binding_.operationUUID, at.sessionID); });
  // Opening the challenge writes no row, so it must name the position the test already holds.
  EXPECT_EQ(afterOpening.sequence, at.sequence);
  EXPECT_EQ(afterOpening.journalDigest, at.journalDigest);
  // The purpose is part of the evidence. The same challenge answered with the default
  // "SOURCE_BEFORE" is refused just below, although nonce and position are right.
  const V2BrokerCore::SourceEvidenceRequest afterEvidence = evidenceFor(afterOpening.nonce, at, "SOURCE_AFTER");
  expectRefused({
      {"before-run evidence for the after-run challenge", V2BrokerErrorCode::untrustedPeer,
       [&] { core_->acceptSourceProducer(producer(), evidenceFor(afterOpening.nonce, at)); }},
      {"host-return challenge before the release", V2BrokerErrorCode::outOfOrder,
       [&] { core_->prepareHostReturnSourceProducer(peer, binding_.operationUUID, at.sessionID); }},
  });
  // Asking too early gives an empty result and not an error. It spoils nothing either, since the
  // same call succeeds once the evidence is in.
  EXPECT_EQ(onQueue([&] { return core_->consumeDelegatedSourceAfter(binding_.operationUUID, at.sessionID, at.sequence); }),
            std::nullopt)
      << "the producer is still at work";
  EXPECT_EQ(onQueue([&] { return core_->acceptSourceProducer(producer(), afterEvidence); }).phase(),
            "SOURCE_AFTER_PRODUCER_QUALIFIED");
  expectRefused({
      {"a second after-run challenge", V2BrokerErrorCode::outOfOrder,
       [&] { core_->prepareSourceAfterProducer(peer, binding_.operationUUID, at.sessionID); }},
  });
  EXPECT_TRUE(onQueue([&] { return core_->consumeDelegatedSourceAfter(binding_.operationUUID, at.sessionID, at.sequence); }));
  EXPECT_FALSE(onQueue([&] { return core_->consumeDelegatedSourceAfter(binding_.operationUUID, at.sessionID, at.sequence); }))
      << "an observation is taken once";

  // The source after the host return, from yet another process.
  lifetime->stage = "daReleased";
  // Row 10, the last one of this test. The target is released, yet the host-return challenge stays
  // closed until the observation window is complete.
  at = commit(V2BrokerNativeEffect::daReleased);
  expectRefused({
      {"host-return challenge before the window completed", V2BrokerErrorCode::outOfOrder,
       [&] { core_->prepareHostReturnSourceProducer(peer, binding_.operationUUID, at.sessionID); }},
  });
  // A minute after the release, the client's ask itself takes the sample
  // that completes the window: the observer ticks in place, not an hour on.
  int ticks = 0;
  onQueue([&] {
    core_->startPhaseObserver(
        [&] {
          ++ticks;
          // The window completes on a tick only if a sample is due, so the tick count and the
          // window tell the refused ask and the granted one apart.
          lifetime->windowComplete = lifetime->sampleDue;
        },
        std::chrono::hours(1));
  });
  expectRefused({
      {"host-return challenge with no sample due", V2BrokerErrorCode::outOfOrder,
       [&] { core_->prepareHostReturnSourceProducer(peer, binding_.operationUUID, at.sessionID); }},
  });
  // The refused ask did not tick, because no sample was due.
  EXPECT_EQ(ticks, 0);
  lifetime->sampleDue = true;
  const V2BrokerCore::SourceChallengeOpening hostOpening =
      onQueue([&] { return core_->prepareHostReturnSourceProducer(peer, binding_.operationUUID, at.sessionID); });
  // One tick, made by the request itself. The timer, set to an hour, cannot have fired, so no
  // other source of ticks is left.
  EXPECT_EQ(ticks, 1);
  // The observer's callback refers to the local tick counter and lifetime, so it must be stopped
  // before this test function ends.
  onQueue([&] { core_->stopPhaseObserver(); });
  const V2BrokerCore::SourceEvidenceRequest hostEvidence = evidenceFor(hostOpening.nonce, at, "SOURCE_HOST_RETURN");
  expectRefused({
      {"host-return evidence from the after-run producer", V2BrokerErrorCode::bindingDrift,
       [&] { core_->acceptSourceProducer(producer(), hostEvidence); }},
  });
  // The same evidence is accepted as soon as it comes from another pid. The refusal above was
  // about the process, which had already delivered the after-run evidence.
  EXPECT_EQ(onQueue([&] { return core_->acceptSourceProducer(producer(kProducerPID + 1), hostEvidence); }).phase(),
            "SOURCE_HOST_RETURN_PRODUCER_QUALIFIED");
  EXPECT_TRUE(onQueue(
      [&] { return core_->consumeDelegatedHostReturnSource(binding_.operationUUID, at.sessionID, at.sequence); }));

  // The client cancels before the target is back: the token is published
  // in the control folder once; asked again, the cancel is answered.
  const V2BrokerResult cancelled =
      onQueue([&] { return core_->requestCancellation(peer, binding_.operationUUID, at.sessionID); });
  EXPECT_EQ(cancelled.reason(), "CANCEL_REQUEST_BOUND");
  const std::string token = source_.contract().controlPath + "/CANCEL";
  struct stat status {};
  // Asserted because the size and mode below are only filled in when stat succeeds.
  ASSERT_EQ(::stat(token.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 56);
  // Anyone may read the token, while only its owner may write it.
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // Asking again is no error: the client gets the same answer, so it may repeat a cancel whose
  // reply it lost.
  EXPECT_EQ(onQueue([&] { return core_->requestCancellation(peer, binding_.operationUUID, at.sessionID); }).reason(),
            "CANCEL_REQUEST_BOUND");
  // The stage noted is the one the lifetime reported when the cancel came in.
  EXPECT_EQ(onQueue([&] { return core_test::stateOf(*core_).cancelRequestedAtStage; }), "daReleased");
  // Eight rows up to the two first effects, plus verifierReleased and daReleased. Everything else
  // since then has left the journal alone.
  EXPECT_EQ(rows().size(), 10u) << "neither reads, source evidence nor the cancel write a row";
}

TEST_F(RequestRoadTest, CapacityRefusesADriveThatWasAttachedAgain) {
  const V2ValidatedPeer peer = client(Uuid::random());
  // By now the binding holds the identity of the disk as SetUp() saw it, so the change below comes
  // after the coordinator is bound and before the capacity is observed.
  const V2BrokerCore::Session at = boundToCoordinator(peer);
  // The same stick, unplugged and plugged in again: a new disk sequence.
  FakeUsbDisk::write(disk_->diskDirectory() / "diskseq", std::to_string(FakeUsbDisk::kDiskSequence + 1) + "\n");
  const std::vector<Json> before = rows();
  // A changed identity is reported as V2TargetTokenError and not as a broker error, so
  // expectRefused() does not fit, and the unchanged journal is checked separately.
  EXPECT_THROW(onQueue([&] {
                 return core_->observeCapacityReadOnly(peer, binding_, at.sessionID, at.journalDigest, at.sequence,
                                                       "sdb");
               }),
               V2TargetTokenError);
  EXPECT_EQ(rows(), before);
  // The refusal must leave no capacity evidence in the core's state, where a later step could take
  // it for a completed observation.
  EXPECT_FALSE(onQueue([&] { return core_test::stateOf(*core_).capacityEvidence != nullptr; }));
}

// A one-gibibyte stick: too small for the supported geometry.
class SmallTargetRoadTest : public RequestRoadTest {
 protected:
  // 2147483648 / 2 = 1073741824 bytes. The rest of the fixture stays as it is, and the binding is
  // made from this smaller disk.
  std::uint64_t targetBytes() const override { return kTargetBytes / 2; }
};

TEST_F(SmallTargetRoadTest, CapacityRefusesATargetBelowTwoGibibytes) {
  const V2ValidatedPeer peer = client(Uuid::random());
  // The road up to the coordinator does not look at the size, so it succeeds here just as it does
  // with the larger disk.
  const V2BrokerCore::Session at = boundToCoordinator(peer);
  // The disk still matches its binding, so the identity check has nothing to object to and the
  // refusal names the geometry.
  EXPECT_EQ(onQueue([&] {
              return brokerErrorOf([&] {
                core_->observeCapacityReadOnly(peer, binding_, at.sessionID, at.journalDigest, at.sequence, "sdb");
              });
            }),
            V2BrokerErrorCode::capacityGeometryUnsupported);
  EXPECT_FALSE(onQueue([&] { return core_test::stateOf(*core_).capacityEvidence != nullptr; }));
}

}  // namespace
}  // namespace morve
