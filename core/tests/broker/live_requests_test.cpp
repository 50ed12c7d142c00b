// The client's requests while a write is live, on a core whose session
// stands at its effect anchor: the native stage read and the cancel, whose
// token is published into a real control folder.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/test_files.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/broker/broker_core.h"
#include "core/broker/native_effect_proof.h"
#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/tests/broker/staged_lifetime.h"
#include "core/tests/broker/ledger_test_support.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::fileText;
using core_test::brokerErrorOf;
using core_test::StagedLifetime;
using ledger_test::digestOf;

// The user and audit session go into the OPERATION_BOUND row, the session and the peer alike, and
// the process id into the last two. They have to agree for the fixture's own peer to be accepted,
// so change them here and not at a single use.
constexpr std::uint32_t kUser = 501;
constexpr std::uint32_t kAuditSession = 100007;
constexpr std::int32_t kClientPID = 4242;


// A carrier registry with no carrier in it: the process lookup throws, while the progress read
// gives one fixed answer. Tests install it when what matters is that a registry is present.
class SilentRegistry : public V2BrokerCarrierRegistryPort {
 public:
  std::int32_t registeredPeerPID(const V2CarrierOperationBinding&, std::string_view) const override {
    throw V2BrokerError(V2BrokerErrorCode::replay);
  }
  std::optional<V2GuestVisualProgress> visualProgress(const Uuid&, const Uuid&, std::uint64_t) const override {
    // The total of 9 equals the payloadBytes that the progress test puts into its inspection; keep
    // the two in step.
    return V2GuestVisualProgress{.stage = "COPYING", .completedBytes = 5, .totalBytes = 9};
  }
};

// A core whose session for operation 3f2504e0-4f89-11d3-9a0c-0305e82c3301
// stands at its effect anchor, with an eligible coordinator whose source
// share names a control folder of this process's user.
class LiveRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = folder_.path() / "control";
    // The mode is set by a separate chmod because the umask takes part in the mode of a newly
    // created folder. The cancel accepts 0700 and refuses wider modes.
    fs::create_directory(control_);
    ::chmod(control_.c_str(), 0700);
    // The operation is fixed, not random, because the cancel tests compare the token's text, which
    // is built from this id.
    chain_.operation = *Uuid::parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    chain_.binding.operationUUID = chain_.operation;
    chain_.binding.manifestDigest = digestOf('c');

    // The journal lives in a folder of its own, so a test can delete folder_ between cases without
    // losing the ledger's files.
    auto ledger = std::make_shared<V2BrokerLedger>(ledgerFolder_.path(), static_cast<std::uint32_t>(::geteuid()));
    ledger_ = ledger;
    core_ = V2BrokerCore::create(ledger, V2BrokerTrustClass::productionSigned,
                                 {.brokerUID = static_cast<std::uint32_t>(::geteuid()),
                                  .targetRoots = {nullptr, nullptr, nullptr},
                                  .providerRetiring = {}, .ownerInvalidated = {}, .nativeFailure = {}});
    // Core state is set up on the state queue, the same place the requests run; the tests reach it
    // through onQueue() for the same reason.
    core_->stateQueue()->sync([&] { bind(); });
  }

  // Writes the journal first and then builds the session, effect anchor, coordinator and lifetime
  // from its last row, so that they agree on one position. It must run on the state queue. A test
  // may call it again for a new operation, after detaching the old lifetime and replacing chain_.
  void bind() {
    chain_.append(*ledger_, "OPERATION_BOUND", {.ownerUID = kUser, .ownerAuditSession = kAuditSession});
    chain_.append(*ledger_, "PREFLIGHT_ACCEPTED");
    chain_.append(*ledger_, "HUMAN_READY_PENDING");
    chain_.append(*ledger_, "HUMAN_READY_CONFIRMED");
    // This is the fifth row, which is why the tests below expect sequence 5 and five rows for the
    // operation.
    chain_.append(*ledger_, "DESTRUCTIVE_INTENT_DURABLE", {.authorizationFormDigest = digestOf('e')});
    V2BrokerCore::Session session{.binding = chain_.binding,
                                  .connectionID = connection_,
                                  .peerIdentity = std::string(V2BrokerConstants::appID),
                                  .trustClass = V2BrokerTrustClass::productionSigned,
                                  .requestingUID = kUser,
                                  .requestingAuditSessionID = kAuditSession,
                                  .requestingPID = kClientPID,
                                  .sessionID = sessionID_,
                                  .phase = V2BrokerPhase::destructiveIntentDurable,
                                  .sequence = static_cast<std::uint64_t>(chain_.sequence),
                                  .journalDigest = chain_.previous,
                                  .effectAnchor = nullptr};
    // The anchor is made from the session's own journal position and stored in the session before
    // the session is copied into the core; set later, it would be missing from the active copy.
    session.effectAnchor = core_->makeEffectAnchor(chain_.binding, sessionID_, connection_, digestOf('e'),
                                                   session.journalDigest, session.sequence);
    core_test::stateOf(*core_).active = session;
    V2SourceShareContract source = core_test::shareContractFor(chain_.binding);
    // Device and inode are recorded while the folder is untouched. They are what tells it from
    // another folder put at the same path later.
    struct stat status {};
    ::stat(control_.c_str(), &status);
    source.controlPath = control_.string();
    source.controlDevice = status.st_dev;
    source.controlInode = status.st_ino;
    // The share names the user this process runs as, who owns the control folder, and not kUser,
    // who stands only for the client.
    source.requestingUID = static_cast<std::uint32_t>(::geteuid());
    // The coordinator starts at sequence 4, the row before the destructive intent, and is then
    // brought forward to the anchor's sequence 5.
    auto coordinator = std::make_shared<V2PhysicalOperationCoordinator>(
        chain_.binding, source, sessionID_, peer(), chain_.digests.at(3), 4, Uuid::random(), true,
        [](const V2SourceShareContract&) {});
    coordinator->markHumanReadyPending();
    coordinator->updateJournal(session.effectAnchor->ledgerDigest(), session.effectAnchor->sequence());
    // Eligibility is given against the anchor, so the journal position is moved to that anchor
    // first.
    coordinator->markEligible(*session.effectAnchor);
    core_test::stateOf(*core_).coordinator = coordinator;
    // The lifetime shares the session's anchor. Tests steer the core by setting its stage, flags
    // and report, without writing journal rows.
    lifetime_ = std::make_shared<StagedLifetime>(session.effectAnchor);
    core_->installLiveLifetime(lifetime_, *session.effectAnchor);
  }

  // Only the connection can vary here; program, user, audit session and process stay those of the
  // session. A refusal of such a peer is therefore due to its connection alone.
  V2ValidatedPeer peer(Uuid connection) const {
    return V2ValidatedPeer::signedPeer(connection, std::string(V2BrokerConstants::appID), kUser, kAuditSession,
                                       kClientPID);
  }
  V2ValidatedPeer peer() const { return peer(connection_); }

  // Runs the work on the core's state queue, waits for it and hands back its result. Do not call
  // it from work already on the queue.
  template <typename Work>
  auto onQueue(Work&& work) {
    return core_->stateQueue()->sync(std::forward<Work>(work));
  }

  // Empty when the cancel was accepted. The error is caught inside the queued work and comes back
  // as a plain value.
  std::optional<V2BrokerErrorCode> cancelError() {
    return onQueue([&] { return brokerErrorOf([&] { core_->requestCancellation(peer(), chain_.operation, sessionID_); }); });
  }

  // Lists whatever is in the control folder, so a temporary file left behind by a failed or
  // finished cancel shows up beside the token.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(control_)) names.push_back(entry.path().filename().string());
    return names;
  }

  testing::TemporaryFolder folder_{"morve-live-requests"};
  testing::TemporaryFolder ledgerFolder_{"morve-live-requests-ledger"};
  fs::path control_;
  std::shared_ptr<V2BrokerLedger> ledger_;
  std::shared_ptr<V2BrokerCore> core_;
  ledger_test::Chain chain_;
  // One connection and one session per test; a request carrying any other random id must not match
  // them.
  const Uuid connection_ = Uuid::random();
  const Uuid sessionID_ = Uuid::random();
  std::shared_ptr<StagedLifetime> lifetime_;
};

TEST_F(LiveRequestsTest, StageReadNamesSevenStagesAndCallsTheRestInProgress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"targetRevalidated", "IN_PROGRESS"},       {"carrierActive", "IN_PROGRESS"},
      {"writerReleased", "WRITER_RELEASED"},      {"cancelledWriterReleased", "CANCELLED_WRITER_RELEASED"},
      {"freshTargetObserved", "FRESH_VERIFY_TARGET_OBSERVED"}, {"verifierActive", "IN_PROGRESS"},
      {"verifierReleased", "VERIFIER_RELEASED"},  {"sourceAfterStable", "IN_PROGRESS"},
      {"fdClosed", "IN_PROGRESS"},                {"daReleased", "DA_RELEASED"},
      {"hostReturned", "HOST_RETURNED"},          {"recoveryRequired", "RECOVERY_REQUIRED"},
  };
  for (const auto& [stage, word] : cases) {
    // Only the lifetime's stage changes from case to case. The journal does not move, so each
    // answer carries the same sequence.
    lifetime_->stage = stage;
    const V2BrokerResult result = onQueue([&] { return core_->readNativeStage(peer(), chain_.operation, sessionID_); });
    EXPECT_TRUE(result.accepted()) << stage;
    EXPECT_EQ(result.reason(), "OBSERVATION_ONLY");
    EXPECT_EQ(result.phase(), "NATIVE_STAGE_" + word) << stage;
    EXPECT_EQ(result.sequence(), 5u);
  }
  // A known session id is not enough: the connection and the operation must match as well, and
  // either one being wrong gives the same error.
  const auto refused = [&](const V2ValidatedPeer& who, const Uuid& operation) {
    return onQueue([&] { return brokerErrorOf([&] { core_->readNativeStage(who, operation, sessionID_); }); });
  };
  EXPECT_EQ(refused(peer(Uuid::random()), chain_.operation), V2BrokerErrorCode::untrustedPeer);
  EXPECT_EQ(refused(peer(), Uuid::random()), V2BrokerErrorCode::untrustedPeer);
}

TEST_F(LiveRequestsTest, ProgressComesFromTheRegistryWhileOneIsInstalled) {
  // No qualified manifest: the progress read is refused.
  EXPECT_EQ(onQueue([&] {
              return brokerErrorOf([&] { core_->readGuestVisualProgress(peer(), chain_.operation, sessionID_); });
            }),
            V2BrokerErrorCode::untrustedPeer);
  V2FrozenManifestInspection inspection;
  inspection.operation = chain_.operation;
  inspection.digest = chain_.binding.manifestDigest;
  inspection.payloadBytes = 9;
  onQueue([&] {
    core_test::stateOf(*core_).qualifiedManifest = std::make_shared<V2BrokerQualifiedFrozenManifest>(
        inspection, V2NativeSourceVolumeAnchor{}, sessionID_, Uuid::random(), digestOf('1'), 3, true);
  });
  // With a manifest but no registry there is no progress to report, which is an empty answer and
  // not an error.
  EXPECT_EQ(onQueue([&] { return core_->readGuestVisualProgress(peer(), chain_.operation, sessionID_); }), std::nullopt);
  const auto registry = std::make_shared<SilentRegistry>();
  // The registry is installed last, so the three reads show the order of the checks: refused
  // without a manifest, empty without a registry, then the registry's answer.
  onQueue([&] { core_->installCarrierRegistry(registry); });
  const std::optional<V2GuestVisualProgress> progress =
      onQueue([&] { return core_->readGuestVisualProgress(peer(), chain_.operation, sessionID_); });
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->stage, "COPYING");
}

TEST_F(LiveRequestsTest, CancelPublishesItsTokenOnceAndAnswersAgain) {
  // The stage is not writerReleased, so the cancel must not restart the observer; the restart
  // count below stays 0.
  lifetime_->stage = "verifierActive";
  const V2BrokerResult result = onQueue([&] { return core_->requestCancellation(peer(), chain_.operation, sessionID_); });
  EXPECT_TRUE(result.accepted());
  EXPECT_EQ(result.reason(), "CANCEL_REQUEST_BOUND");
  EXPECT_EQ(result.phase(), "CANCEL_REQUESTED");
  const fs::path token = control_ / "CANCEL";
  // The first line is the operation id, the second ALPHA_ with the first 12 hex digits of that id,
  // hyphens left out.
  EXPECT_EQ(fileText(token), "3f2504e0-4f89-11d3-9a0c-0305e82c3301\nALPHA_3f2504e04f89\n");
  struct stat status {};
  ASSERT_EQ(::stat(token.c_str(), &status), 0);
  // 36 characters of id, 18 of label and two line ends make 56.
  EXPECT_EQ(status.st_size, 56);
  // The token may be read by others, although the folder around it is closed to them.
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(leftovers(), std::vector<std::string>{"CANCEL"});
  // The stage at the time of the request is kept, so later stage changes do not alter where the
  // cancel came in.
  EXPECT_EQ(onQueue([&] { return core_test::stateOf(*core_).cancelRequestedAtStage; }), "verifierActive");
  EXPECT_EQ(lifetime_->restarts, 0);

  // Asked again (a client that lost the first answer): answered, token kept.
  const struct timespec before = status.st_mtim;
  EXPECT_EQ(cancelError(), std::nullopt);
  ASSERT_EQ(::stat(token.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_nsec, before.tv_nsec);
  EXPECT_EQ(ledger_->rows(chain_.operation).size(), 5u) << "a cancel request writes no row";
}

TEST_F(LiveRequestsTest, CancelNeverReplacesATokenAlreadyThere) {
  // The file is in place before the first cancel, so this is not a repeated request: the core has
  // not recorded one and must not take the file for its own.
  std::ofstream(control_ / "CANCEL") << "someone else's";
  EXPECT_EQ(cancelError(), V2BrokerErrorCode::journalIO);
  EXPECT_EQ(fileText(control_ / "CANCEL"), "someone else's");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"CANCEL"});
  // A failed publication must not count as a cancel, or the core would act on a request whose
  // token is not there.
  EXPECT_FALSE(onQueue([&] { return core_test::stateOf(*core_).cancelRequested; }));
}

TEST_F(LiveRequestsTest, ATokenThatCannotBeWrittenIsJournalIOWithItsStepAndErrno) {
  lifetime_->stage = "verifierActive";
  std::optional<V2BrokerError> failure;
  {
    // Eight bytes are fewer than the token's 56, so the write cannot complete. The inner block
    // ends the limit before the later checks and the second cancel, which needs to write the whole
    // token.
    const testing::ScopedFileSizeLimit limit(8);
    ASSERT_TRUE(limit.applied());
    // The error is caught by hand here because cancelError() returns only the code and the detail
    // is needed too.
    onQueue([&] {
      try {
        core_->requestCancellation(peer(), chain_.operation, sessionID_);
      } catch (const V2BrokerError& error) {
        failure = error;
      }
    });
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), V2BrokerErrorCode::journalIO);
  EXPECT_EQ(failure->detail(), "cancel token: write CANCEL: EFBIG (File too large)");
  // An incomplete file under either name would be harmful: a partial token could be read as a
  // cancel, and a stale temporary would stay in the folder.
  EXPECT_TRUE(leftovers().empty()) << "neither the token nor its temporary";
  EXPECT_FALSE(onQueue([&] { return core_test::stateOf(*core_).cancelRequested; }));

  // Asked again once the disk has room, the cancel takes effect.
  EXPECT_EQ(cancelError(), std::nullopt);
  EXPECT_EQ(fileText(control_ / "CANCEL"), "3f2504e0-4f89-11d3-9a0c-0305e82c3301\nALPHA_3f2504e04f89\n");
}

TEST_F(LiveRequestsTest, CancelRefusesAControlFolderItCannotTrust) {
  struct Case {
    std::string label;
    std::function<void()> spoil;
  };
  // The first two cases change only the mode, the last two only what the path leads to. Even 0701,
  // which lets others pass through without listing, is too wide.
  const std::vector<Case> cases = {
      {"group may read", [&] { ::chmod(control_.c_str(), 0750); }},
      {"others may enter", [&] { ::chmod(control_.c_str(), 0701); }},
      {"replaced by another folder",
       [&] {
         // The new folder has the same path, owner and mode as the old one; it differs in its
         // inode, so the path alone would not reveal the swap.
         fs::rename(control_, folder_.path() / "moved");
         fs::create_directory(control_);
         ::chmod(control_.c_str(), 0700);
       }},
      {"replaced by a link to the old folder",
       [&] {
         // Following the link leads to the very folder that was recorded, with its device and
         // inode, so the refusal depends on noticing the link itself.
         fs::rename(control_, folder_.path() / "moved");
         fs::create_directory_symlink(folder_.path() / "moved", control_);
       }},
  };
  for (const Case& c : cases) {
    // Clears the moved folder or link of the case before. folder_ itself goes too, which is why
    // both levels are created again.
    fs::remove_all(folder_.path());
    fs::create_directories(control_);
    ::chmod(control_.c_str(), 0700);
    // The old lifetime is detached before bind() installs another. The ledger keeps the rows of
    // earlier cases, so each case takes a new operation whose chain starts afresh.
    core_->stateQueue()->sync([&] {
      core_->detachLiveLifetime();
      chain_ = ledger_test::Chain{.operation = Uuid::random(), .binding = chain_.binding};
      chain_.binding.operationUUID = chain_.operation;
      bind();
    });
    c.spoil();
    EXPECT_EQ(cancelError(), V2BrokerErrorCode::bindingDrift) << c.label;
    // In the link case this path resolves into the moved folder, so it also shows that nothing was
    // written through the link.
    EXPECT_FALSE(fs::exists(control_ / "CANCEL")) << c.label;
  }
}

TEST_F(LiveRequestsTest, CancelFollowsTheStage) {
  // The refused stages come first, before any cancel has been accepted; daReleased is the latest
  // of these stages at which a cancel is still taken.
  const std::vector<std::pair<std::string, std::optional<V2BrokerErrorCode>>> cases = {
      {"hostReturned", V2BrokerErrorCode::outOfOrder},
      {"recoveryRequired", V2BrokerErrorCode::outOfOrder},
      {"daReleased", std::nullopt},
  };
  for (const auto& [stage, error] : cases) {
    lifetime_->stage = stage;
    EXPECT_EQ(cancelError(), error) << stage;
  }
  // A foreign connection gets outOfOrder from the cancel, while the stage read answers the same
  // mismatch with untrustedPeer.
  EXPECT_EQ(onQueue([&] {
              return brokerErrorOf([&] { core_->requestCancellation(peer(Uuid::random()), chain_.operation, sessionID_); });
            }),
            V2BrokerErrorCode::outOfOrder)
      << "another connection";
}

TEST_F(LiveRequestsTest, CancelAtWriterReleasedRestartsTheObserverWhileCarriersAreServed) {
  const auto registry = std::make_shared<SilentRegistry>();
  // The registry is what makes the core count as serving carriers; the restart is checked under
  // that condition.
  onQueue([&] { core_->installCarrierRegistry(registry); });
  lifetime_->stage = "writerReleased";
  EXPECT_EQ(cancelError(), std::nullopt);
  // Exactly one restart for one accepted cancel at this stage.
  EXPECT_EQ(lifetime_->restarts, 1);
}

TEST_F(LiveRequestsTest, AfterRunChallengeExpectsTheReleaseRowOfTheWriterOrTheVerifier) {
  V2FrozenManifestInspection inspection;
  inspection.operation = chain_.operation;
  inspection.digest = chain_.binding.manifestDigest;
  onQueue([&] {
    core_test::stateOf(*core_).qualifiedManifest = std::make_shared<V2BrokerQualifiedFrozenManifest>(
        inspection, V2NativeSourceVolumeAnchor{}, sessionID_, Uuid::random(), digestOf('1'), 3, true);
    // The proof is tied to the lifetime's anchor, the same one it is committed against on the next
    // line.
    V2NativeEffectProof proof(V2BrokerNativeEffect::writerReleased, digestOf('a'), "cancelled-clean:writer",
                              lifetime_->anchor());
    core_->commitNativeEffect(*lifetime_->anchor(), proof);
  });
  const auto open = [&] {
    return onQueue([&] {
      return brokerErrorOf([&] { core_->prepareSourceAfterProducer(peer(), chain_.operation, sessionID_); });
    });
  };
  // The journal ends in the writer's release; the expected row follows the
  // cancelled writer, not the stage.
  lifetime_->stage = "verifierReleased";
  // At this stage, with no cancelled writer, the verifier's release is the row expected last, and
  // the journal ends in the writer's.
  EXPECT_EQ(open(), V2BrokerErrorCode::journalMismatch);
  lifetime_->stage = "cancelledWriterReleased";
  EXPECT_EQ(open(), V2BrokerErrorCode::journalMismatch) << "a stage alone does not make a cancelled writer";
  // The flag alone turns the refusal into an acceptance: stage and journal are the same as in the
  // call before.
  lifetime_->cancelled = true;
  EXPECT_EQ(open(), std::nullopt);
  // Opening is not repeatable: the challenge stays until something consumes it, and a second
  // request is refused meanwhile.
  EXPECT_EQ(open(), V2BrokerErrorCode::outOfOrder) << "a challenge is open";
  EXPECT_EQ(onQueue([&] { return core_test::stateOf(*core_).sourceChallenge->purpose; }), "SOURCE_AFTER");
}

// A write whose captured target went to an append dispatcher: the source
// producer's after-run challenges follow the dispatcher's report and the
// core's append flags, never the lifetime's stage.
class AppendSourceChallengeTest : public LiveRequestsTest {
 protected:
  void SetUp() override {
    LiveRequestsTest::SetUp();
    V2FrozenManifestInspection inspection;
    inspection.operation = chain_.operation;
    inspection.digest = chain_.binding.manifestDigest;
    // The stage stays daClaimed throughout these tests; what opens or refuses a challenge is set
    // through the report and the state instead.
    lifetime_->stage = "daClaimed";
    // A report that lets the after-run challenge open: the consumers are closed and the final read
    // is accepted, although the result still says RUNNING. The operation is compared in its
    // lower-case text form.
    lifetime_->appendReport = V2AppendSourceReport{.operationId = chain_.operation.lowercase(),
                                                   .consumersClosed = true,
                                                   .finalReadAccepted = true,
                                                   .finalResult = "RUNNING",
                                                   .hostReturnAccepted = false};
    onQueue([&] {
      // The last argument is true here; the test of a source not vouched for builds the same
      // manifest with false.
      core_test::stateOf(*core_).qualifiedManifest = std::make_shared<V2BrokerQualifiedFrozenManifest>(
          inspection, V2NativeSourceVolumeAnchor{}, sessionID_, Uuid::random(), digestOf('1'), 3, true);
      core_test::stateOf(*core_).appendSourceObservationOperation = chain_.operation;
    });
  }

  // Asks for one of the two source challenges and returns the error, or nothing when it opened. An
  // opened challenge stays in the core and blocks the next one until closeChallenge().
  std::optional<V2BrokerErrorCode> open(bool hostReturn, const V2ValidatedPeer& who) {
    return onQueue([&] {
      return brokerErrorOf([&] {
        if (hostReturn) {
          core_->prepareHostReturnSourceProducer(who, chain_.operation, sessionID_);
        } else {
          core_->prepareSourceAfterProducer(who, chain_.operation, sessionID_);
        }
      });
    });
  }
  std::optional<V2BrokerErrorCode> open(bool hostReturn) { return open(hostReturn, peer()); }

  void closeChallenge() {
    onQueue([&] { core_test::stateOf(*core_).sourceChallenge.reset(); });
  }
};

TEST_F(AppendSourceChallengeTest, TheAfterRunChallengeOpensOnceTheDispatchersRunHasEnded) {
  struct Case {
    const char* name;
    std::function<void(V2AppendSourceReport&, V2BrokerCore::State&)> change;
    std::optional<V2BrokerErrorCode> expected;
  };
  // The run counts as ended when the consumers are closed and there is either an accepted final
  // read or a final result other than RUNNING. Wrong timing gives outOfOrder; a wrong operation or
  // manifest gives untrustedPeer.
  const std::vector<Case> cases = {
      {"a final read accepted", [](V2AppendSourceReport&, V2BrokerCore::State&) {}, std::nullopt},
      {"a final result without an accepted final read",
       [](V2AppendSourceReport& r, V2BrokerCore::State&) {
         // With no accepted final read, FAILED takes its place as the sign that the run is over.
         // Left at RUNNING, the same report is refused two cases further on.
         r.finalReadAccepted = false;
         r.finalResult = "FAILED";
       },
       std::nullopt},
      {"a consumer still open",
       [](V2AppendSourceReport& r, V2BrokerCore::State&) { r.consumersClosed = false; },
       V2BrokerErrorCode::outOfOrder},
      {"still running, no final read",
       [](V2AppendSourceReport& r, V2BrokerCore::State&) { r.finalReadAccepted = false; },
       V2BrokerErrorCode::outOfOrder},
      {"after-run evidence already accepted",
       [](V2AppendSourceReport&, V2BrokerCore::State& s) { s.appendSourceAfterComplete = true; },
       V2BrokerErrorCode::outOfOrder},
      {"another operation observed",
       [](V2AppendSourceReport&, V2BrokerCore::State& s) { s.appendSourceObservationOperation = Uuid::random(); },
       V2BrokerErrorCode::untrustedPeer},
      {"no operation observed",
       [](V2AppendSourceReport&, V2BrokerCore::State& s) { s.appendSourceObservationOperation.reset(); },
       V2BrokerErrorCode::untrustedPeer},
      {"a dispatcher of another operation",
       [](V2AppendSourceReport& r, V2BrokerCore::State&) { r.operationId = Uuid::random().lowercase(); },
       V2BrokerErrorCode::untrustedPeer},
      {"a source not vouched for by the producer",
       [&](V2AppendSourceReport&, V2BrokerCore::State& s) {
         s.qualifiedManifest = std::make_shared<V2BrokerQualifiedFrozenManifest>(
             s.qualifiedManifest->inspection(), V2NativeSourceVolumeAnchor{}, sessionID_, Uuid::random(),
             digestOf('1'), 3, false);
       },
       V2BrokerErrorCode::untrustedPeer},
  };
  // The accepted report and manifest are kept aside, because the cases change both.
  const V2AppendSourceReport ready = *lifetime_->appendReport;
  const auto manifest = onQueue([&] { return core_test::stateOf(*core_).qualifiedManifest; });
  for (const Case& c : cases) {
    V2AppendSourceReport report = ready;
    onQueue([&] {
      V2BrokerCore::State& state = core_test::stateOf(*core_);
      // State left by the case before is put back first, including a challenge it may have opened,
      // and only then is the case's change applied.
      state.sourceChallenge.reset();
      state.appendSourceAfterComplete = false;
      state.appendSourceObservationOperation = chain_.operation;
      state.qualifiedManifest = manifest;
      c.change(report, state);
    });
    // The change was made to a copy, so the lifetime sees the report only once it is complete.
    lifetime_->appendReport = report;
    EXPECT_EQ(open(false), c.expected) << c.name;
    if (!c.expected) {
      const V2BrokerCore::SourceChallenge challenge = onQueue([&] { return *core_test::stateOf(*core_).sourceChallenge; });
      EXPECT_EQ(challenge.purpose, "SOURCE_AFTER") << c.name;
      EXPECT_EQ(challenge.journalSequence, 5u) << c.name;
    } else {
      // A refusal must not leave a challenge behind, which would block the next valid request.
      EXPECT_FALSE(onQueue([&] { return core_test::stateOf(*core_).sourceChallenge.has_value(); })) << c.name;
    }
  }
}

TEST_F(AppendSourceChallengeTest, TheAfterRunChallengeChecksThePeerTheChallengeAndTheJournal) {
  EXPECT_EQ(open(false, peer(Uuid::random())), V2BrokerErrorCode::untrustedPeer) << "another connection";
  // The connection is right and only the program differs, so matching the connection is not
  // sufficient.
  EXPECT_EQ(open(false, V2ValidatedPeer::signedPeer(connection_, "com.example.Other", kUser, kAuditSession,
                                                    kClientPID)),
            V2BrokerErrorCode::untrustedPeer)
      << "another program";
  EXPECT_EQ(open(false), std::nullopt);
  EXPECT_EQ(open(false), V2BrokerErrorCode::untrustedPeer) << "a challenge is open";
  // Without this the open challenge would refuse the next call before the journal is looked at.
  closeChallenge();
  // A row the session does not know of: the journal moved on.
  onQueue([&] { chain_.append(*ledger_, "NATIVE_EFFECT_DA_OPENED"); });
  EXPECT_EQ(open(false), V2BrokerErrorCode::journalMismatch);
}

// The host-return opening takes the place of the after-run observation
// nobody consumes in append mode, but only once it is granted: a refused
// opening leaves the observation where it was.
TEST_F(AppendSourceChallengeTest, TheHostReturnChallengeDropsTheAfterRunObservationOnlyWhenItOpens) {
  // Stands for the evidence of an after-run already accepted; the test only follows whether it is
  // still stored.
  const V2BrokerSourceAfterObservation afterRun{.operation = chain_.operation,
                                                .sourceAnchorDigest = digestOf('5'),
                                                .manifestDigest = chain_.binding.manifestDigest,
                                                .sourceShareDigest = digestOf('3'),
                                                .journalSequence = 5,
                                                .observationDigest = digestOf('a'),
                                                .excludedContentChurnPathHex = {}};
  onQueue([&] {
    V2BrokerCore::State& state = core_test::stateOf(*core_);
    state.appendSourceAfterComplete = true;
    state.sourceAfterProducerPID = 777;
    state.delegatedSourceAfterEvidence = afterRun;
  });
  const auto stored = [&] { return onQueue([&] { return core_test::stateOf(*core_).delegatedSourceAfterEvidence.has_value(); }); };

  EXPECT_EQ(open(true), V2BrokerErrorCode::outOfOrder) << "the owners are not closed yet";
  // The conditions are met one at a time, so each refusal has its own cause: owners not closed,
  // host return not accepted, then evidence already complete.
  onQueue([&] { core_test::stateOf(*core_).appendOwnersClosed = true; });
  EXPECT_EQ(open(true), V2BrokerErrorCode::outOfOrder) << "the host return is not accepted yet";
  lifetime_->appendReport->hostReturnAccepted = true;
  onQueue([&] { core_test::stateOf(*core_).appendHostSourceComplete = true; });
  EXPECT_EQ(open(true), V2BrokerErrorCode::outOfOrder) << "host-return evidence already accepted";
  onQueue([&] { core_test::stateOf(*core_).appendHostSourceComplete = false; });
  // None of the three refusals has touched the stored observation.
  EXPECT_TRUE(stored());

  // The other conditions now hold, so only the extra row, unknown to the session, stands in the
  // way.
  onQueue([&] { chain_.append(*ledger_, "NATIVE_EFFECT_DA_OPENED"); });
  EXPECT_EQ(open(true), V2BrokerErrorCode::journalMismatch);
  EXPECT_TRUE(stored()) << "a refused opening consumes nothing";
  // Brings the session up to the chain's last row. Sequence and digest are moved together, since
  // they describe one position.
  onQueue([&] {
    V2BrokerCore::Session& session = *core_test::stateOf(*core_).active;
    session.sequence = static_cast<std::uint64_t>(chain_.sequence);
    session.journalDigest = chain_.previous;
  });
  EXPECT_EQ(open(true), std::nullopt);
  // The observation is dropped in the same step that opens the challenge, whose purpose tells it
  // from an after-run one.
  EXPECT_FALSE(stored());
  EXPECT_EQ(onQueue([&] { return core_test::stateOf(*core_).sourceChallenge->purpose; }), "SOURCE_HOST_RETURN");
}

TEST_F(LiveRequestsTest, ProducerContextSaysWhichLinkOfTheChainIsMissing) {
  // Each field matches the session, so the refusal comes from the manifest that the fixture never
  // installs and not from the binding.
  const V2CarrierOperationBinding binding{.operationUUID = chain_.operation,
                                          .brokerSessionUUID = sessionID_,
                                          .targetDigest = chain_.binding.targetTokenDigest,
                                          .targetGeneration = chain_.binding.targetGeneration,
                                          .profileDigest = chain_.binding.profileDigest,
                                          .manifestDigest = chain_.binding.manifestDigest};
  // The capture must exist before the call, or the log lines checked below would be lost.
  const LogCapture capture;
  EXPECT_EQ(onQueue([&] { return brokerErrorOf([&] { core_->producerContext(binding); }); }),
            V2BrokerErrorCode::bindingDrift);
  // With no manifest the line says manifest=false and also revoked=true: an absent manifest is
  // reported as revoked.
  EXPECT_TRUE(core_test::logged(capture, "active=true anchor=true coordinator=true eligible=true manifest=false "
                                         "revoked=true binding=true seq_match=true digest_match=true delegated=false"));
  EXPECT_FALSE(core_test::logged(capture, "PRODUCER_BINDING_CHECKS")) << "no manifest to compare";
  EXPECT_TRUE(core_test::logged(capture, "V2BrokerCore_producerContext_1"));
}

}  // namespace
}  // namespace morve
