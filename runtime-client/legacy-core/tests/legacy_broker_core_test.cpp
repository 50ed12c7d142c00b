// The runtime client's own build of the broker core over a real ledger and
// a real source share: BIND and the coordinator's binding, the failure
// terminal, the orphan's rows (written, adopted or refused), the live-gate
// rows its journal writer refuses, and every operation it never performs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/pinned_digests.h"
#include "core/tests/source/source_tree.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/signed_program.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/xpc.h"
#include "platform/unique_fd.h"
#include "core/protocol/broker_interfaces.h"
#include "runtime-client/legacy-core/legacy_broker_core.h"
#include "runtime-client/legacy-core/legacy_service.h"
#include "runtime-client/legacy-core/legacy_xpc_connection.h"

namespace morve::legacy {

// Hands out the core's two session slots by reference, so a case can place an orphan without
// invalidate(), which would close its journal at once. It has to stand outside the unnamed
// namespace: the core's friend declaration names the struct in morve::legacy, and one of the same
// name further in would be another type without access.
struct LegacyBrokerCoreTestAccess {
  static std::optional<V2BrokerCore::Session>& orphaned(V2BrokerCore& core) { return core.orphaned_; }
  static std::optional<V2BrokerCore::Session>& active(V2BrokerCore& core) { return core.active_; }
};

namespace {

namespace fs = std::filesystem;
using Code = V2BrokerErrorCode;
using morve::testing::SourceTree;

// As long as a SHA-256 digest in hex. Different characters keep the fields of a binding apart, so
// two that were swapped would show.
std::string hex(char c) { return std::string(64, c); }

// The code a call throws, or nullopt when it returns. Only V2BrokerError is caught; any other
// exception, V2SourceShareError among them, goes on to the test and fails it.
template <typename Call>
std::optional<Code> errorOf(Call&& call) {
  try {
    call();
  } catch (const V2BrokerError& error) {
    return error.code();
  }
  return std::nullopt;
}

// Gives each case a source folder, the share made from it, a binding that agrees with that share,
// and a core over a ledger of its own. The helpers below walk the session forward one step at a
// time and read sequence and digest from the core, so a case only names how far it wants to go and
// then changes one thing.
class LegacyCore : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVE_REQUIRE_SOURCE_TREE(tree_);
    tree_.makeFolder("source/DCP1");
    // The folder has to exist before this, because the share records what is found there; the
    // binding below in turn copies the share's digests.
    share_ = V2SourceShareContract::make(tree_.request({"DCP1"}));
    binding_ = V2BrokerBinding{.operationUUID = tree_.operation,
                               .targetTokenDigest = hex('7'),
                               .targetGeneration = hex('8'),
                               .profileID = "PROFILE_EXT2_SINGLE_MEDIA",
                               .profileVersion = 3,
                               .profileDigest = hex('9'),
                               .manifestDigest = share_.manifestDigest,
                               .sourceJournalAnchor = hex('d'),
                               .sourceIdentityDigest = share_.sourceIdentityDigest,
                               .payloadPolicyDigest = share_.payloadPolicyDigest,
                               .sourceShareDigest = share_.digest(),
                               .volumeLabelHex = "",
                               .volumeLabelCapacityEvidenceSHA256 = ""};
    // A journal folder of its own each time, so a case can start afresh.
    folder_ = std::make_unique<testing::TemporaryFolder>("legacy-core-ledger");
    // The ledger insists on an owner for its folder. The service entry names root; here it is the
    // user running the tests, so these cases need no root.
    ledger_ = std::make_shared<V2BrokerLedger>(folder_->path(), static_cast<std::uint32_t>(::geteuid()));
    core_ = V2BrokerCore::create(ledger_, V2BrokerTrustClass::productionSigned);
  }

  // Each call makes a new peer of the same connection, which is what ties it to the session:
  // invalidate(connection_) must find what an earlier peer() bound. An empty `audit` is a peer
  // without an audit session, and without `uid` it is the user the share was made for.
  V2ValidatedPeer peer(std::optional<std::uint32_t> audit = 100007,
                       V2BrokerTrustClass trust = V2BrokerTrustClass::productionSigned,
                       std::optional<std::uint32_t> uid = std::nullopt) const {
    return V2ValidatedPeer(connection_, trust, "com.brindlemoss.qel-dcp-morve.roro.Runtime",
                           uid.value_or(share_.requestingUID), audit, 4242);
  }
  // The form of BIND the core accepts: sequence 1, no session yet, and the source's journal anchor
  // in place of a broker digest. The refusal table of the BIND test changes these facts one at a
  // time.
  V2BrokerMessage bindMessage() const {
    return {.protocolVersion = V2BrokerConstants::protocolVersion,
            .binding = binding_,
            .sessionID = std::nullopt,
            .sequence = 1,
            .phase = "BIND",
            .journalState = "SOURCE_FROZEN",
            .journalDigest = binding_.sourceJournalAnchor};
  }
  // The next phase message of the active session.
  V2BrokerResult next(std::string_view phase, std::string_view state) {
    // Needs an active session. After BIND at sequence 1 the next message goes out as 2, quoting
    // the session's current digest. `session` refers to the core's own state, which handle() moves
    // on, so the message takes its values before the call.
    const V2BrokerCore::Session& session = *core_->active();
    return core_->handle({.protocolVersion = V2BrokerConstants::protocolVersion,
                          .binding = binding_,
                          .sessionID = session.sessionID,
                          .sequence = session.sequence + 1,
                          .phase = std::string(phase),
                          .journalState = std::string(state),
                          .journalDigest = session.journalDigest},
                         peer());
  }
  V2BrokerResult bindCoordinator() {
    const V2BrokerCore::Session& session = *core_->active();
    return core_->bindCoordinator(peer(), binding_, session.sessionID, session.journalDigest, share_,
                                  session.sequence + 1);
  }
  // BIND, PREFLIGHT_ACCEPTED and, with `coordinator`, COORDINATOR_BOUND.
  void toPreflight(bool coordinator) {
    // An ASSERT needs a void function and leaves only this helper when it fails. Afterwards the
    // session stands at sequence 2, or at 3 with the coordinator.
    ASSERT_TRUE(core_->handle(bindMessage(), peer()).accepted());
    ASSERT_TRUE(next("PREFLIGHT_ACCEPTED", "OPERATION_BOUND").accepted());
    if (coordinator) {
      ASSERT_TRUE(bindCoordinator().accepted());
    }
  }
  // On to "DESTRUCTIVE_INTENT_DURABLE" with the effect anchor.
  std::shared_ptr<V2BrokerEffectAnchor> toDestructiveIntent() {
    // The coordinator takes sequence 3, the two human-ready steps 4 and 5, and the anchor is asked
    // for at 6. hex('e') serves as the authorization form's digest.
    toPreflight(true);
    next("HUMAN_READY_PENDING", "COORDINATOR_BOUND");
    next("HUMAN_READY_CONFIRMED", "HUMAN_READY_PENDING");
    const V2BrokerCore::Session& session = *core_->active();
    return core_->issueEffectAnchor(peer(), binding_, session.sessionID, session.journalDigest, hex('e'),
                                    session.sequence + 1);
  }
  // The journal's rows, read by the daemon's ledger over the same folder.
  std::vector<std::string> phases() const {
    // This build's ledger cannot read a whole journal, hence the daemon's. Its rows come from the
    // folder, so a case checks what was written and not what the core remembers, and also that the
    // other build can read it.
    morve::V2BrokerLedger reader(folder_->path(), static_cast<std::uint32_t>(::geteuid()));
    std::vector<std::string> names;
    for (const Json& row : reader.rows(binding_.operationUUID)) names.push_back(row.at("phase").get<std::string>());
    return names;
  }

  SourceTree tree_;
  std::unique_ptr<testing::TemporaryFolder> folder_;
  V2SourceShareContract share_;
  V2BrokerBinding binding_;
  // One per test object and kept when SetUp() runs again, so peer() and invalidate() speak of the
  // same connection throughout a case.
  Uuid connection_ = Uuid::random();
  std::shared_ptr<V2BrokerLedger> ledger_;
  std::shared_ptr<V2BrokerCore> core_;
};

TEST_F(LegacyCore, ANewCoreHoldsNothing) {
  EXPECT_FALSE(core_->active() || core_->orphaned() || core_->coordinator());
  EXPECT_TRUE(core_->terminalizedOperations().empty());
  EXPECT_EQ(core_->stateQueue()->label(), "com.brindlemoss.qel-dcp-morve.roro.Runtime.broker.state");
}

TEST_F(LegacyCore, BindOpensTheJournalOrRefusesBeforeWritingAnything) {
  const V2BrokerResult bound = core_->handle(bindMessage(), peer());
  EXPECT_TRUE(bound.accepted());
  // The result repeats the phase of the message, while the row it wrote is called
  // "OPERATION_BOUND"; that row name is the journal state the next message has to quote.
  EXPECT_EQ(bound.phase(), "BIND");
  EXPECT_EQ(bound.reason(), "CONTROL_PLANE_ONLY");
  EXPECT_EQ(bound.sequence(), 1u);
  const Json first = ledger_->last(binding_.operationUUID);
  EXPECT_EQ(first.at("phase"), "OPERATION_BOUND");
  // The first row follows no other, so it links to zeros and not to the source anchor the message
  // carried.
  EXPECT_EQ(first.at("previous"), std::string(64, '0'));

  // Each entry spoils one fact of an otherwise good BIND. A wrong place in the order (sequence,
  // session, state or anchor) is a replay, a missing fact of the peer or the binding is
  // bindingDrift, and trust, protocol and phase have codes of their own.
  const struct {
    const char* what;
    std::function<void(V2BrokerMessage&, std::optional<std::uint32_t>& audit, V2BrokerTrustClass& trust)> change;
    Code code;
  } refused[] = {
      {"sequence 2", [](V2BrokerMessage& m, auto&, auto&) { m.sequence = 2; }, Code::replay},
      {"a session identifier", [](V2BrokerMessage& m, auto&, auto&) { m.sessionID = Uuid::random(); }, Code::replay},
      {"another journal state", [](V2BrokerMessage& m, auto&, auto&) { m.journalState = "OPERATION_BOUND"; }, Code::replay},
      {"another anchor", [](V2BrokerMessage& m, auto&, auto&) { m.journalDigest = hex('0'); }, Code::replay},
      {"no audit session", [](V2BrokerMessage&, auto& audit, auto&) { audit = std::nullopt; }, Code::bindingDrift},
      {"audit session 0", [](V2BrokerMessage&, auto& audit, auto&) { audit = 0; }, Code::bindingDrift},
      {"no share digest", [](V2BrokerMessage& m, auto&, auto&) { m.binding.sourceShareDigest = ""; }, Code::bindingDrift},
      {"a development peer", [](V2BrokerMessage&, auto&, auto& trust) { trust = V2BrokerTrustClass::developmentTest; },
       Code::untrustedPeer},
      {"protocol 2", [](V2BrokerMessage& m, auto&, auto&) { m.protocolVersion = 2; }, Code::wrongProtocol},
      {"no such phase", [](V2BrokerMessage& m, auto&, auto&) { m.phase = "LAUNCH"; }, Code::invalidRequest},
  };
  for (const auto& c : refused) {
    // A core without a session, over a ledger without the journal.
    const testing::TemporaryFolder other("legacy-core-other");
    auto ledger = std::make_shared<V2BrokerLedger>(other.path(), static_cast<std::uint32_t>(::geteuid()));
    auto core = V2BrokerCore::create(ledger, V2BrokerTrustClass::productionSigned);
    V2BrokerMessage message = bindMessage();
    std::optional<std::uint32_t> audit = 100007;
    V2BrokerTrustClass trust = V2BrokerTrustClass::productionSigned;
    c.change(message, audit, trust);
    // The peer is built from the changed values here, so connection and user stay those of a good
    // BIND and only the spoiled fact can be the cause.
    EXPECT_EQ(errorOf([&] { core->handle(message, peer(audit, trust)); }), c.code) << c.what;
    EXPECT_FALSE(core->active()) << c.what;
    // A refused BIND must not leave a journal behind, or a correct one for the same operation
    // would be turned away as a replay, as the check after the loop shows.
    EXPECT_FALSE(ledger->exists(binding_.operationUUID)) << c.what;
  }
  // The journal exists already: a second BIND of the operation is a replay.
  const auto again = V2BrokerCore::create(ledger_, V2BrokerTrustClass::productionSigned);
  // This core has never seen the operation, so the refusal can only come from the journal in the
  // folder.
  EXPECT_EQ(errorOf([&] { again->handle(bindMessage(), peer()); }), Code::replay);
}

TEST_F(LegacyCore, ALabelledBindNamesItsLabelInTheReason) {
  // Profile and label fields are changed together, before the message is made, since bindMessage()
  // copies the binding as it stands.
  binding_.profileID = std::string(kProfile7FeatureID);
  binding_.profileDigest = std::string(kProfile7FeatureDigest);
  binding_.volumeLabelHex = "43494e454d41";
  binding_.volumeLabelCapacityEvidenceSHA256 = std::string(kVolumeLabelCapacityEvidenceDigest);
  // The label's hex and its evidence digest follow the fixed prefix, joined by a colon, so the
  // reply alone shows which label was bound.
  EXPECT_EQ(core_->handle(bindMessage(), peer()).reason(),
            "CONTROL_PLANE_ONLY_LABEL_BOUND=43494e454d41:" + std::string(kVolumeLabelCapacityEvidenceDigest));
}

TEST_F(LegacyCore, TheCoordinatorBindsOverTheReobservedShareOrNotAtAll) {
  EXPECT_EQ(errorOf([&] { bindCoordinator(); }), Code::productionUnavailable);
  toPreflight(false);
  // The selected folder was replaced after the share was made.
  const fs::path root = fs::path(tree_.base()) / "DCP1";
  // Path and name stay the same and only the folder behind them is another one. The share's stored
  // facts cannot show that; it takes a new look at the tree.
  fs::rename(root, fs::path(tree_.base()) / "DCP1-old");
  fs::create_directory(root);
  // Caught by hand because the drift arrives as a V2SourceShareError, which errorOf() would let
  // through.
  try {
    bindCoordinator();
    ADD_FAILURE() << "bound over a drifted source";
  } catch (const V2SourceShareError& error) {
    EXPECT_EQ(error.code(), V2SourceShareErrorCode::sourceDrift);
  }
  EXPECT_FALSE(core_->coordinator());
  // The refused binding wrote no row, so sequence 3 is still free and the same step can be sent
  // again once the source is back.
  EXPECT_EQ(phases(), (std::vector<std::string>{"OPERATION_BOUND", "PREFLIGHT_ACCEPTED"}));
  fs::remove(root);
  // Puts the original folder back, not a copy of it, so that its identity is again the one the
  // share was made with.
  fs::rename(fs::path(tree_.base()) / "DCP1-old", root);

  const V2BrokerResult bound = bindCoordinator();
  EXPECT_TRUE(bound.accepted());
  EXPECT_EQ(bound.reason(), "SOURCE_SHARE_JOURNAL_BOUND_NO_AUTHORITY");
  EXPECT_EQ(bound.phase(), "COORDINATOR_BOUND");
  EXPECT_EQ(bound.sequence(), 3u);
  EXPECT_EQ(phases(), (std::vector<std::string>{"OPERATION_BOUND", "PREFLIGHT_ACCEPTED", "COORDINATOR_BOUND"}));
  EXPECT_EQ(core_->coordinatorSnapshot()->sourceShareDigest, share_.digest());
  // The first binding moved the session to sequence 3 and phase "COORDINATOR_BOUND". This one goes
  // out as 4 with the right digest, and it is the phase that no longer fits.
  EXPECT_EQ(errorOf([&] { bindCoordinator(); }), Code::outOfOrder);
}

TEST_F(LegacyCore, ALostConnectionClosesTheJournalWithTheRowsOfItsPhase) {
  const std::shared_ptr<V2BrokerEffectAnchor> anchor = toDestructiveIntent();
  ASSERT_TRUE(anchor);
  EXPECT_NO_THROW(anchor->requireCurrent());
  // The core lets go of its coordinator during invalidate(). This copy keeps the object alive, so
  // the case can see that it was revoked and not merely dropped.
  const std::shared_ptr<V2PhysicalOperationCoordinator> coordinator = core_->coordinator();
  // Copied now because the session is gone after the invalidation. The reason row takes n + 1 and
  // the terminal row n + 2.
  const std::uint64_t n = core_->active()->sequence;
  // A connection that owns no session must change nothing; only the owner's loss, below, makes an
  // orphan.
  core_->invalidate(Uuid::random());
  EXPECT_TRUE(core_->active());
  core_->invalidate(connection_);
  EXPECT_FALSE(core_->active() || core_->orphaned() || core_->coordinator());
  EXPECT_TRUE(anchor->revoked());
  EXPECT_EQ(coordinator->state(), V2PhysicalOperationCoordinator::State::revoked);
  EXPECT_TRUE(core_->terminalizedOperations().contains(binding_.operationUUID));
  const Json last = ledger_->last(binding_.operationUUID);
  EXPECT_EQ(last.at("phase"), "RECOVERY_REQUIRED_TERMINAL");
  EXPECT_EQ(last.at("sequence"), n + 2);
  const std::vector<std::string> rows = phases();
  // The pair is named by how far the operation had come: past the destructive intent it asks for
  // recovery, before it the operation counts as aborted, as in the next case.
  EXPECT_EQ(rows[rows.size() - 2], "RECOVERY_REQUIRED_CLIENT_DISCONNECT");
}

TEST_F(LegacyCore, AnOrphanBeforeTheDestructiveIntentIsAborted) {
  toPreflight(true);
  // The session stands at sequence 3 here, so the reason row is 4 and the terminal row 5.
  core_->invalidate(connection_);
  EXPECT_EQ(phases(), (std::vector<std::string>{"OPERATION_BOUND", "PREFLIGHT_ACCEPTED", "COORDINATOR_BOUND",
                                                "ABORTED_CLIENT_DISCONNECT", "ABORTED_CLIENT_DISCONNECT_TERMINAL"}));
  EXPECT_FALSE(core_->orphaned());
}

TEST_F(LegacyCore, TheOrphanFinishAdoptsRowsAlreadyWrittenAndRefusesAForeignTail) {
  const std::vector<std::string> opened{"OPERATION_BOUND", "PREFLIGHT_ACCEPTED"};
  // Finishing an orphan takes two rows, and an earlier attempt may have written some of them. With
  // the orphan at sequence 2, row 3 may be the reason, which is then kept and followed by the
  // terminal at 4, or already the terminal, after which nothing is added. A row 3 of another name
  // shows that the journal went on without this orphan, so the finish refuses and writes nothing.
  const struct {
    const char* what;
    std::vector<std::string> written;  // rows already in the journal after the orphan's own
    std::vector<std::string> expected; // the journal afterwards
    std::optional<Code> error;
  } cases[] = {
      {"nothing yet", {}, {"ABORTED_CLIENT_DISCONNECT", "ABORTED_CLIENT_DISCONNECT_TERMINAL"}, std::nullopt},
      {"the reason row", {"ABORTED_CLIENT_DISCONNECT"},
       {"ABORTED_CLIENT_DISCONNECT", "ABORTED_CLIENT_DISCONNECT_TERMINAL"}, std::nullopt},
      {"the terminal row at n + 1", {"ABORTED_CLIENT_DISCONNECT_TERMINAL"}, {"ABORTED_CLIENT_DISCONNECT_TERMINAL"},
       std::nullopt},
      {"both rows", {"ABORTED_CLIENT_DISCONNECT", "ABORTED_CLIENT_DISCONNECT_TERMINAL"},
       {"ABORTED_CLIENT_DISCONNECT", "ABORTED_CLIENT_DISCONNECT_TERMINAL"}, std::nullopt},
      {"another row", {"HUMAN_READY_PENDING"}, {"HUMAN_READY_PENDING"}, Code::journalMismatch},
  };
  for (const auto& c : cases) {
    // Run again for each entry, giving a new folder, ledger and core, since an operation's journal
    // can be opened only once. The entry with the foreign row must stay last: the BIND after the
    // loop needs the orphan it leaves.
    SetUp();
    toPreflight(false);
    // A copy, because the core's active slot is emptied below while this session goes on as the
    // orphan.
    V2BrokerCore::Session session = *core_->active();
    std::string previous = session.journalDigest;
    for (std::size_t i = 0; i < c.written.size(); ++i) {
      // Written past the core and chained by the digest each append returns. With the session at 2
      // the rows become 3 and 4; `create` is false because BIND has already opened the journal.
      previous = ledger_->append(binding_.operationUUID, c.written[i], binding_, previous,
                                 static_cast<std::int64_t>(session.sequence + 1 + i), false);
    }
    // Moves the session by hand into the state of an orphan whose journal is not closed yet.
    // invalidate() would do the finishing itself and leave nothing to observe.
    LegacyBrokerCoreTestAccess::active(*core_).reset();
    LegacyBrokerCoreTestAccess::orphaned(*core_) = session;
    EXPECT_EQ(errorOf([&] { core_->finishOrphanedAfterCleanup(); }), c.error) << c.what;
    std::vector<std::string> expected = opened;
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(phases(), expected) << c.what;
    // Both outcomes hold together: after success the orphan is gone and its operation counts as
    // closed; after a refusal the orphan stays and the operation is not marked.
    EXPECT_EQ(core_->orphaned().has_value(), c.error.has_value()) << c.what;
    EXPECT_EQ(core_->terminalizedOperations().contains(binding_.operationUUID), !c.error) << c.what;
  }
  // A remaining orphan keeps any new BIND out.
  EXPECT_EQ(errorOf([&] { core_->handle(bindMessage(), peer()); }), Code::replay);
}

TEST_F(LegacyCore, TheOrphanFinishWithoutAnOrphanOrWithNoRoomLeft) {
  // Having no orphan is no error: the call just returns.
  EXPECT_EQ(errorOf([&] { core_->finishOrphanedAfterCleanup(); }), std::nullopt);
  toPreflight(false);
  V2BrokerCore::Session session = *core_->active();
  // This is 2^63 - 2. The ledger's sequences are signed 64-bit numbers, so n + 1 = 2^63 - 1 would
  // still fit but the terminal row's n + 2 would not. The finish has to notice this before adding,
  // and it keeps the orphan.
  session.sequence = 9223372036854775806ULL;
  LegacyBrokerCoreTestAccess::active(*core_).reset();
  LegacyBrokerCoreTestAccess::orphaned(*core_) = session;
  EXPECT_EQ(errorOf([&] { core_->finishOrphanedAfterCleanup(); }), Code::outOfOrder);
  EXPECT_TRUE(core_->orphaned());
}

TEST_F(LegacyCore, TheFailureTerminalClosesTheOwnSessionOnce) {
  toPreflight(true);
  const V2BrokerCore::Session session = *core_->active();
  // Neither this refusal nor the next may disturb the session: the good call further down uses the
  // same session and digest and must still succeed.
  EXPECT_EQ(errorOf([&] { core_->terminalizeFailure(peer(), binding_.operationUUID, Uuid::random(), session.journalDigest); }),
            Code::replay);
  EXPECT_EQ(errorOf([&] {
              core_->terminalizeFailure(peer(100007, V2BrokerTrustClass::developmentTest), binding_.operationUUID,
                                        session.sessionID, session.journalDigest);
            }),
            Code::untrustedPeer);
  // A failure reported by the client is closed with the terminal alone, at n + 1; with the session
  // at 3 that is 4. There is no reason row as for a lost connection, and the terminal asks for
  // recovery even before the destructive intent.
  const V2BrokerResult closed =
      core_->terminalizeFailure(peer(), binding_.operationUUID, session.sessionID, session.journalDigest);
  EXPECT_TRUE(closed.accepted());
  EXPECT_EQ(closed.reason(), "FAILED_TERMINAL_DURABLE");
  EXPECT_EQ(closed.phase(), "RECOVERY_REQUIRED_TERMINAL");
  // The session ends with its terminal, so the result names none.
  EXPECT_FALSE(closed.sessionID());
  EXPECT_EQ(closed.sequence(), session.sequence + 1);
  EXPECT_FALSE(core_->active() || core_->coordinator());
  // The same call again is answered and not thrown: not accepted, with sequence 0 and no digest,
  // as there is no session left to report on. A client that missed the first reply can so learn
  // that the operation is closed.
  const V2BrokerResult again =
      core_->terminalizeFailure(peer(), binding_.operationUUID, session.sessionID, session.journalDigest);
  EXPECT_FALSE(again.accepted());
  EXPECT_EQ(again.reason(), "ALREADY_TERMINAL");
  EXPECT_EQ(again.phase(), "RECOVERY_REQUIRED");
  EXPECT_EQ(again.sequence(), 0u);
  EXPECT_EQ(again.journalDigest(), "");
  EXPECT_EQ(phases().back(), "RECOVERY_REQUIRED_TERMINAL");
}

TEST_F(LegacyCore, TheFailureTerminalRefusesAJournalThatMovedOn) {
  toPreflight(false);
  const V2BrokerCore::Session session = *core_->active();
  // Adds row 3 behind the core's back. The session and the digest passed below still agree with
  // each other, so only a look at the ledger's last row can show that the journal has moved on.
  ledger_->append(binding_.operationUUID, "HUMAN_READY_PENDING", binding_, session.journalDigest,
                  static_cast<std::int64_t>(session.sequence + 1), false);
  EXPECT_EQ(errorOf([&] {
              core_->terminalizeFailure(peer(), binding_.operationUUID, session.sessionID, session.journalDigest);
            }),
            Code::journalMismatch);
  EXPECT_EQ(phases().back(), "HUMAN_READY_PENDING");
  // No terminal was written, so the session must not be given up either.
  EXPECT_TRUE(core_->active());
}

TEST_F(LegacyCore, EveryOperationThisBuildNeverPerformsRefuses) {
  // Coordinator and effect anchor are in place first, so that the refusals cannot be put down to a
  // session that had not come far enough.
  toDestructiveIntent();
  const V2BrokerCore::Session session = *core_->active();
  const std::vector<std::string> before = phases();
  const V2ValidatedPeer caller = peer();
  // Really open for reading and writing, so an unusable descriptor cannot be the cause of a
  // refusal.
  const UniqueFd descriptor(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // Session, digest and sequence are right in each entry that takes them. The verifier descriptor
  // alone answers outOfOrder, where the rest say productionUnavailable.
  const struct {
    const char* what;
    std::function<void()> call;
    Code code;
  } refusals[] = {
      {"bound advance", [&] { core_->advanceBoundOperation(caller, binding_, session.sessionID, session.journalDigest, session.sequence + 1); },
       Code::productionUnavailable},
      {"batch advance", [&] { core_->s4Advance(caller, binding_, session.sessionID, session.journalDigest, session.sequence + 1); },
       Code::productionUnavailable},
      {"captured master",
       [&] { core_->s4AcceptCapturedMaster(caller, binding_, session.sessionID, session.journalDigest, session.sequence + 1, descriptor.get()); },
       Code::productionUnavailable},
      {"verifier descriptor",
       [&] { core_->submitSessionVerifierFD(caller, binding_, session.sessionID, session.journalDigest, session.sequence + 1, descriptor.get()); },
       Code::outOfOrder},
      {"carrier source plan", [&] { core_->carrierSourceRuntimePlan(binding_.operationUUID, session.sessionID); },
       Code::productionUnavailable},
  };
  for (const auto& c : refusals) EXPECT_EQ(errorOf(c.call), c.code) << c.what;

  // The writable descriptor is tried outside the table because it also leaves a log line. The
  // capture starts just before the call, so the count below covers this refusal alone.
  const LogCapture capture;
  EXPECT_EQ(errorOf([&] {
              core_->submitSessionWritableFD(caller, binding_, session.sessionID, session.journalDigest,
                                             session.sequence + 1, descriptor.get());
            }),
            Code::productionUnavailable);
  const std::vector<std::string> messages = capture.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& line) {
                            return line.find("phase=REJECT") != std::string::npos &&
                                   line.find("site=V2BrokerCore_submitSessionWritableFD_2") != std::string::npos;
                          }),
            1);
  // F_GETFD fails on a closed descriptor, so this shows that the core left it open; `descriptor`
  // closes it when the case ends.
  EXPECT_NE(::fcntl(descriptor.get(), F_GETFD), -1);

  // After six refusals the journal has no new row, and the session can go on from the same
  // sequence and digest.
  EXPECT_EQ(phases(), before);
  EXPECT_EQ(core_->active()->sequence, session.sequence);
  EXPECT_EQ(core_->active()->journalDigest, session.journalDigest);
}

TEST_F(LegacyCore, ItsJournalWriterRefusesEveryLiveGateRow) {
  toPreflight(false);
  const V2BrokerCore::Session session = *core_->active();
  // One optional field is set in each entry and the others keep their defaults. Its presence is
  // enough: an empty object as evidence, or as the single receipt, is refused as well.
  const struct {
    const char* what;
    V2LedgerAppend row;
  } refused[] = {
      {"gate set digest", {.liveGateSetDigest = hex('9')}},
      {"gate receipts", {.liveGateReceipts = std::vector<Json>{Json::object()}}},
      {"live terminal", {.liveTerminal = true}},
      {"test producer evidence", {.testProducerEvidence = Json::object()}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(errorOf([&] {
                // Digest and sequence are those of the true next row, so the chain gives no cause
                // for a refusal.
                ledger_->append(binding_.operationUUID, "LIVE_SUCCESS_TERMINAL", binding_, session.journalDigest,
                                static_cast<std::int64_t>(session.sequence + 1), false, c.row);
              }),
              Code::productionUnavailable)
        << c.what;
  }
  // The refusal comes before the write, so the journal ends where the phase messages left it.
  EXPECT_EQ(phases(), (std::vector<std::string>{"OPERATION_BOUND", "PREFLIGHT_ACCEPTED"}));
}

// A state step as the runtime client sends it, decoded as the service does.
V2AlphaBrokerRequest stepRequest(const V2BrokerBinding& binding, std::optional<Uuid> session, std::uint64_t sequence,
                                 std::string phase, std::string journalState, std::string journalDigest) {
  // Both UUIDs travel as lowercase text. A missing session stays absent and does not become an
  // empty string, which is what BIND needs; the sequence goes into a signed field.
  return V2AlphaBrokerRequest{.version = V2BrokerConstants::protocolVersion,
                                     .operationUUID = binding.operationUUID.lowercase(),
                                     .targetTokenDigest = binding.targetTokenDigest,
                                     .targetGeneration = binding.targetGeneration,
                                     .profileID = binding.profileID,
                                     .profileVersion = binding.profileVersion,
                                     .profileDigest = binding.profileDigest,
                                     .manifestDigest = binding.manifestDigest,
                                     .sourceJournalAnchor = binding.sourceJournalAnchor,
                                     .sourceIdentityDigest = binding.sourceIdentityDigest,
                                     .payloadPolicyDigest = binding.payloadPolicyDigest,
                                     .sourceShareDigest = binding.sourceShareDigest,
                                     .volumeLabelHex = binding.volumeLabelHex,
                                     .volumeLabelCapacityEvidenceSHA256 = binding.volumeLabelCapacityEvidenceSHA256,
                                     .sessionID = session ? std::optional(session->lowercase()) : std::nullopt,
                                     .sequence = static_cast<std::int64_t>(sequence),
                                     .phase = std::move(phase),
                                     .journalState = std::move(journalState),
                                     .journalDigest = std::move(journalDigest)};
}

XpcRecord stepRecord(const V2BrokerBinding& binding, std::optional<Uuid> session, std::uint64_t sequence,
                     std::string phase, std::string journalState, std::string journalDigest) {
  const V2AlphaBrokerRequest request = stepRequest(binding, session, sequence, std::move(phase),
                                                   std::move(journalState), std::move(journalDigest));
  const XpcRecordSchema& schema = V2AlphaBrokerRequest::schema();
  // Encoded and decoded against the request's schema, so the connection is handed a record that
  // has been through the wire format and not one put together by hand.
  return decodeXpcRecord(schema, encodeXpcRecord(schema, request.record()));
}

TEST_F(LegacyCore, TheClientsServiceMethodsAnswerTheirFixedRefusalsWithoutLookingAtTheRequest) {
  toPreflight(true);
  const V2BrokerCore::Session session = *core_->active();
  const V2BrokerXPCConnection connection(core_, peer());
  namespace methods = V2AlphaBrokerXPC;
  const auto challenge = [](const char* reason) { return V2AlphaSourceChallengeReply::rejection(reason).record(); };
  const auto refusal = [](const char* reason) { return V2AlphaBrokerReply::rejection(reason).record(); };
  // One entry for each method with a fixed answer. Two of them are no refusals: the bridge gives
  // an empty document and the progress reads "WAITING". The three source methods use the challenge
  // reply's type, the other refusals the broker's.
  const struct {
    std::string_view method;
    Json reply;
  } fixed[] = {
      {methods::s4BridgeControl, Json{{"document", Json::binary({})}}},
      {methods::prepareSourceProducer, challenge("LIVE_SOURCE_PRODUCER_DISABLED")},
      {methods::prepareSourceAfter, challenge("LIVE_SOURCE_AFTER_DISABLED")},
      {methods::prepareHostReturnSource, challenge("LIVE_HOST_RETURN_SOURCE_DISABLED")},
      {methods::readNativeStage, refusal("LIVE_NATIVE_STAGE_DISABLED")},
      {methods::readGuestVisualProgress, V2AlphaVisualProgressReply{"WAITING", 0, 0}.record()},
      {methods::requestCancellation, refusal("LIVE_CANCEL_DISABLED")},
      {methods::observeCapacity, refusal("LIVE_CAPACITY_PRODUCER_DISABLED")},
      {methods::installOperationMarker, refusal("LIVE_EFFECTS_DISABLED")},
      {methods::submitAuthorization, refusal("LIVE_EFFECTS_DISABLED")},
      {methods::readDurableTerminal, refusal("LIVE_EFFECTS_DISABLED")},
  };
  // Any request at all, a well-formed step of the live session included.
  const XpcRecord live = stepRecord(binding_, session.sessionID, session.sequence + 1, "HUMAN_READY_PENDING",
                                    "COORDINATOR_BOUND", session.journalDigest);
  // Asked once with an empty record and once with a good next step. Equal replies show that the
  // record has no say in them.
  for (const auto& c : fixed) {
    EXPECT_EQ(connection.answer(c.method, XpcRecord(), -1), c.reply) << c.method;
    EXPECT_EQ(connection.answer(c.method, live, -1), c.reply) << c.method;
  }
  EXPECT_EQ(V2SourceProducerXPCConnection().submitSourceEvidence(XpcRecord()), refusal("LIVE_SOURCE_PRODUCER_DISABLED"));
  // The good step would have taken the session from 3 to 4 if one of these methods had passed it
  // on to the core.
  EXPECT_EQ(core_->active()->sequence, session.sequence);
  EXPECT_EQ(phases().back(), "COORDINATOR_BOUND");
}

TEST_F(LegacyCore, TheClientsServiceStepsReachItsCoreAndARefusedDescriptorEndsTheSession) {
  const V2BrokerXPCConnection connection(core_, peer());
  // The reply goes through its own schema as well, so the fields read below are those a client
  // would get after decoding.
  const V2AlphaBrokerReply bound = V2AlphaBrokerReply::fromRecord(
      decodeXpcRecord(V2AlphaBrokerReply::schema(),
                      encodeXpcRecord(V2AlphaBrokerReply::schema(),
                                      connection.answer(V2AlphaBrokerXPC::submit,
                                                        stepRecord(binding_, std::nullopt, 1, "BIND", "SOURCE_FROZEN",
                                                                   binding_.sourceJournalAnchor),
                                                        -1))));
  EXPECT_TRUE(bound.accepted);
  EXPECT_EQ(bound.phase, "BIND");
  const V2BrokerCore::Session session = *core_->active();
  // The record claims a journal state the session, just bound, has not reached. That does not
  // matter here: the connection checks only the record's shape, and the core refuses the advance
  // without reading its state.
  const XpcRecord advance = stepRecord(binding_, session.sessionID, session.sequence + 1, "ADVANCE_BOUND_OPERATION",
                                       "DESTRUCTIVE_INTENT_DURABLE", session.journalDigest);
  EXPECT_EQ(connection.answer(V2AlphaBrokerXPC::requestBoundAdvance, advance, -1),
            V2AlphaBrokerReply::rejection("productionUnavailable").record());
  // A refused advance leaves the session open, unlike the refused descriptor that follows.
  EXPECT_TRUE(core_->active());
  const UniqueFd descriptor(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const XpcRecord writable = stepRecord(binding_, session.sessionID, session.sequence + 1, "SUBMIT_SESSION_WRITABLE_FD",
                                        "DA_UNMOUNTED", session.journalDigest);
  EXPECT_EQ(connection.answer(V2AlphaBrokerXPC::submitSessionWritableFD, writable, descriptor.get()),
            V2AlphaBrokerReply::rejection("productionUnavailable").record());
  // The connection invalidated its own peer before answering: the session became an orphan, and
  // its rows 2 and 3 closed the journal at once.
  EXPECT_FALSE(core_->active() || core_->orphaned());
  EXPECT_EQ(phases(), (std::vector<std::string>{"OPERATION_BOUND", "ABORTED_CLIENT_DISCONNECT",
                                                "ABORTED_CLIENT_DISCONNECT_TERMINAL"}));
  // The descriptor was only read, so it is still the test's to close.
  EXPECT_NE(::fcntl(descriptor.get(), F_GETFD), -1);
}

// This build's ".XPC" listener: the daemon's admission, every request
// answered on the core's queue over a real socket, and a lost connection
// that closes its session's journal.
TEST_F(LegacyCore, ItsListenerAdmitsAsTheDaemonsAnswersOnTheCoresQueueAndClosesALostSession) {
  // The requirement describes this test program, so the test can stand in for the runtime client
  // at admission.
  const V2BrokerXPCListener listener(core_, [] { return testing::thisProgramsRequirement("legacy_core_tests"); });
  const testing::TemporaryFolder run("legacy-core-run");
  XpcListenerConfiguration configuration = listener.configuration({run.string(), "Legacy.XPC"});
  // Admission looks at the process as well as at the IDs in the peer, hence the test's own process
  // is pinned.
  const PinnedProcess self = PinnedProcess::pin(::getpid());
  // Process and program stay the same, so user and audit session alone decide the three checks
  // below: root is refused, so is a peer without a session, and user 1000 in session 7 is let in.
  const auto peerOf = [](uid_t uid, std::optional<std::uint32_t> session) {
    return XpcPeer{.connectionID = Uuid::random(), .pid = ::getpid(), .effectiveUid = uid, .auditSession = session};
  };
  EXPECT_FALSE(configuration.acceptance(peerOf(0, 7), self).accepted) << "root";
  EXPECT_FALSE(configuration.acceptance(peerOf(1000, std::nullopt), self).accepted) << "no audit session";
  EXPECT_TRUE(configuration.acceptance(peerOf(1000, 7), self).accepted) << "the expected program";

  // Over a socket, this test (root, perhaps without a session) is let in.
  configuration.acceptance = [](const XpcPeer&, const PinnedProcess&) { return XpcAcceptance::accept(); };
  // Only the admission was replaced; the handlers are still the listener's own.
  const std::unique_ptr<XpcListener> server = XpcListener::start(configuration);
  XpcConnection client = XpcConnection::connect(server->address(), V2AlphaBrokerXPC::interface(),
                                                XpcServerOwnerCheck{::geteuid()});
  const std::vector<int> none;
  // Only keeps a lost reply from hanging the suite; a reply takes far less.
  constexpr auto kReplyBound = std::chrono::hours(1);
  // Three bytes go in and none come back: the answer is fixed, not an echo of the document.
  const XpcReplyMessage bridge = client.call(
      V2AlphaBrokerXPC::s4BridgeControl, Json{{std::string(V2AlphaBrokerXPC::documentKey), Json::binary({1, 2, 3})}},
      none, kReplyBound);
  EXPECT_TRUE(bridge.record.bytes(V2AlphaBrokerXPC::documentKey).empty());
  // The core itself refuses a BIND from root.
  const XpcReplyMessage bind = client.call(
      V2AlphaBrokerXPC::submit,
      stepRequest(binding_, std::nullopt, 1, "BIND", "SOURCE_FROZEN", binding_.sourceJournalAnchor).record(), none,
      kReplyBound);
  // The core's refusal crosses the socket as an ordinary reply with a reason, and the connection
  // stays usable.
  const V2AlphaBrokerReply refused = V2AlphaBrokerReply::fromRecord(bind.record);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.reason, "bindingDrift");
  // Read on the state queue because the listener's handlers work there and the core has no lock;
  // reading it straight from the test's thread would be a race.
  EXPECT_FALSE(core_->stateQueue()->sync([&] { return core_->active().has_value(); }));

  // The connection of a session at PREFLIGHT_ACCEPTED ends.
  core_->stateQueue()->sync([&] {
    // Bound by direct calls under connection_, since a BIND through the socket is refused for a
    // test run by root. The closing handler is then called by hand with that same ID.
    toPreflight(true);
    return 0;
  });
  // An ID that owns no session must leave the open one alone.
  configuration.connectionClosed(XpcPeer{.connectionID = Uuid::random()});
  EXPECT_TRUE(core_->stateQueue()->sync([&] { return core_->active().has_value(); })) << "another connection";
  configuration.connectionClosed(XpcPeer{.connectionID = connection_});
  // The queue is serial, so this read also waits for work put there before it, and the closed
  // journal is complete when phases() reads it.
  EXPECT_FALSE(core_->stateQueue()->sync([&] { return core_->active() || core_->orphaned() || core_->coordinator(); }));
  EXPECT_EQ(phases(), (std::vector<std::string>{"OPERATION_BOUND", "PREFLIGHT_ACCEPTED", "COORDINATOR_BOUND",
                                                "ABORTED_CLIENT_DISCONNECT", "ABORTED_CLIENT_DISCONNECT_TERMINAL"}));

  // The ".SourceXPC" listener: its one method, the same admission, and a
  // lost source producer changes nothing.
  const XpcListenerConfiguration source =
      V2SourceProducerXPCListener(core_, [] { return testing::thisProgramsRequirement("legacy_core_tests"); })
          .configuration({run.string(), "Legacy.SourceXPC"});
  EXPECT_EQ(source.handlers.size(), 1u);
  EXPECT_TRUE(source.handlers.contains(std::string(V2AlphaSourceProducerXPC::submitSourceEvidence)));
  EXPECT_FALSE(source.acceptance(peerOf(0, 7), self).accepted) << "root";
  EXPECT_TRUE(source.acceptance(peerOf(1000, 7), self).accepted);
  // Without a closing handler, losing the producer's connection has no way to reach the core's
  // session.
  EXPECT_FALSE(source.connectionClosed);
  // A copy, so that letting this test in does not alter the admission checked above.
  XpcListenerConfiguration sourceOverSocket = source;
  sourceOverSocket.acceptance = [](const XpcPeer&, const PinnedProcess&) { return XpcAcceptance::accept(); };
  const std::unique_ptr<XpcListener> sourceServer = XpcListener::start(sourceOverSocket);
  XpcConnection producer = XpcConnection::connect(sourceServer->address(), V2AlphaSourceProducerXPC::interface(),
                                                  XpcServerOwnerCheck{::geteuid()});
  // The session named here is made up and the core holds none; the reply is the same fixed
  // refusal, but the record still has to pass the method's schema on its way.
  V2AlphaSourceEvidenceRequest evidence;
  evidence.operationUUID = binding_.operationUUID.lowercase();
  evidence.brokerSession = Uuid::random().lowercase();
  const XpcReplyMessage answered =
      producer.call(V2AlphaSourceProducerXPC::submitSourceEvidence, evidence.record(), none, kReplyBound);
  EXPECT_EQ(V2AlphaBrokerReply::fromRecord(answered.record).reason, "LIVE_SOURCE_PRODUCER_DISABLED");
}

// The single-slot entry, below a temporary system root: its own signature
// first, then root's ledger in a closed state folder and the ".XPC" service
// alone.
TEST(LegacyServiceEntry, ChecksItsOwnSignatureFirstThenServesTheXpcServiceAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the broker's ledger belongs to root";
  const testing::TemporarySystemRoot root;
  root.makeFolders("/var/lib");
  root.makeFolders("/run");
  // Asked only after the temporary root is in place, so that the path lies below it. start() makes
  // just this last folder, which is why its parents were made first.
  const fs::path stateRoot = brokerStateRoot();
  const auto requirement = [] { return testing::thisProgramsRequirement("legacy_core_tests"); };
  // A signature check reports failure only by throwing; the function in `checked` below returns
  // and so counts as passed.
  const V2BrokerServiceEntrypoint::Options refused{
      .validateOwnSignature = [] { throw V2BrokerError(Code::untrustedPeer); }, .runtimeClient = requirement};
  EXPECT_EQ(errorOf([&] { V2BrokerServiceEntrypoint::start(refused); }), Code::untrustedPeer);
  EXPECT_FALSE(fs::exists(stateRoot)) << "nothing made before the signature holds";

  const V2BrokerServiceEntrypoint::Options checked{.validateOwnSignature = [] {}, .runtimeClient = requirement};
  // Each pass drops its core and listener at the end. The second one therefore shows that a
  // restart takes over the folder and can open the service again.
  for (const char* pass : {"a new state folder", "the existing one"}) {
    const V2BrokerServiceEntrypoint::Serving serving = V2BrokerServiceEntrypoint::start(checked);
    EXPECT_EQ(fs::status(stateRoot).permissions(), fs::perms::owner_all) << pass;
    EXPECT_EQ(serving.core->requiredTrust(), V2BrokerTrustClass::productionSigned);
    EXPECT_EQ(serving.listener->address(), systemServiceAddress(V2BrokerConstants::machService()));
    std::vector<std::string> services;
    // Lists the services really present in the run folder, so a source producer's service opened
    // alongside would show up as a second name.
    for (const auto& entry : fs::directory_iterator(serviceRunDirectory())) services.push_back(entry.path().filename());
    EXPECT_EQ(services, std::vector<std::string>{V2BrokerConstants::machService()}) << pass;
  }
  // A state folder the ledger cannot trust.
  fs::permissions(stateRoot, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // mkdir() reports EEXIST for the folder and start() goes on, so it is the ledger that turns away
  // a folder of mode 0750.
  EXPECT_EQ(errorOf([&] { V2BrokerServiceEntrypoint::start(checked); }), Code::journalIO) << "open to its group";
  fs::remove_all(stateRoot);
  testing::TemporarySystemRoot::writeFile(stateRoot, "not a folder\n");
  // mkdir() says EEXIST for a plain file too, so this case ends in the ledger's check as well.
  EXPECT_EQ(errorOf([&] { V2BrokerServiceEntrypoint::start(checked); }), Code::journalIO) << "a file";
}

TEST(LegacyReply, ALiveSuccessIsNeverReportedCompleteOrReady) {
  const V2BrokerResult success = V2BrokerResult::durableLiveTerminal(9, hex('a'));
  // Shows first that the plain conversion does set the flag; without this the checks below would
  // pass even if replyFromResult() cleared nothing.
  ASSERT_TRUE(V2AlphaBrokerReply::fromResult(success).productionComplete);
  const V2AlphaBrokerReply reply = replyFromResult(success);
  // Only the two claims of completion are withheld: the result stays accepted and keeps its phase.
  EXPECT_TRUE(reply.accepted);
  EXPECT_EQ(reply.phase, "LIVE_SUCCESS_TERMINAL");
  EXPECT_FALSE(reply.productionComplete);
  EXPECT_FALSE(reply.ready);
}

}  // namespace
}  // namespace morve::legacy
