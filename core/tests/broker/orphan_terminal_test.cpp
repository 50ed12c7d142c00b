// The journal of an operation whose client went away is closed durably,
// once, from whatever an earlier attempt left; and a client can close its own
// operation as failed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/broker_core.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/rendezvous/rendezvous_registry.h"
#include "core/model/broker_error.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/tests/broker/live_gate_test_support.h"
#include "core/tests/broker/ledger_test_support.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

using core_test::brokerErrorOf;
using ledger_test::Chain;
using ledger_test::digestOf;
using Code = V2BrokerErrorCode;
using Session = V2BrokerCore::Session;

// The carrier registry as the terminals see it.
class Retirement : public V2BrokerCarrierRetirement {
 public:
  bool carriersGone = true;
  std::optional<Code> teardownFails;
  int teardowns = 0;

  bool canTeardown(const Uuid&) const override { return carriersGone; }
  void teardownAfterObservedExit(const Uuid&) override {
    ++teardowns;
    if (teardownFails) throw V2BrokerError(*teardownFails);
  }
};

const std::vector<std::string> kBound = {"OPERATION_BOUND", "PREFLIGHT_ACCEPTED",
                                         "HUMAN_READY_PENDING", "HUMAN_READY_CONFIRMED"};

class OrphanTerminalTest : public ::testing::Test {
 protected:
  template <typename Work>
  auto onQueue(Work&& work) {
    return core_->stateQueue()->sync(std::forward<Work>(work));
  }

  void make(V2BrokerTrustClass trust) {
    core_ = V2BrokerCore::create(ledger_, trust);
    onQueue([&] { core_->installCarrierRetirement(retirement_); });
  }

  // Binds the journal up to `rows` and makes the session at its last row
  // the orphan.
  void orphanAt(const std::vector<std::string>& rows, V2BrokerPhase phase) {
    chain_.binding.operationUUID = chain_.operation;
    for (const std::string& row : rows) {
      if (row == "OPERATION_BOUND") {
        chain_.append(*ledger_, row, {.ownerUID = 501, .ownerAuditSession = 100007});
      } else if (row == "DESTRUCTIVE_INTENT_DURABLE") {
        chain_.append(*ledger_, row, {.authorizationFormDigest = digestOf('e')});
      } else {
        chain_.append(*ledger_, row);
      }
    }
    orphanAtTail(phase);
  }

  void orphanAtTail(V2BrokerPhase phase) {
    onQueue([&] {
      core_test::stateOf(*core_).orphaned =
          core_test::clientSessionAt(chain_, Uuid::random(), sessionID_, core_->requiredTrust(), phase);
      core_test::stateOf(*core_).cancelRequested = true;
      core_test::stateOf(*core_).cancelRequestedAtStage = "carrierActive";
    });
  }

  std::optional<Code> finish() {
    return brokerErrorOf([&] { onQueue([&] { core_->finishOrphanedAfterCleanup(); }); });
  }

  std::vector<Json> rows() {
    return onQueue([&] { return ledger_->rows(chain_.operation); });
  }

  std::vector<std::string> phases() {
    std::vector<std::string> result;
    for (const Json& row : rows()) result.push_back(row.at("phase").get<std::string>());
    return result;
  }

  bool released() {
    return onQueue([&] {
      return !core_test::stateOf(*core_).orphaned && core_->terminalizedOperations().contains(chain_.operation);
    });
  }

  testing::TemporaryFolder folder_;
  std::shared_ptr<V2BrokerLedger> ledger_ =
      std::make_shared<V2BrokerLedger>(folder_.path(), static_cast<std::uint32_t>(::geteuid()));
  std::shared_ptr<Retirement> retirement_ = std::make_shared<Retirement>();
  std::shared_ptr<V2BrokerCore> core_;
  Chain chain_;
  Uuid sessionID_ = Uuid::random();
};

std::vector<std::string> plus(std::vector<std::string> rows, const std::vector<std::string>& more) {
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

TEST_F(OrphanTerminalTest, WithoutAnOrphanNothingIsReadOrWritten) {
  make(V2BrokerTrustClass::productionSigned);
  retirement_->carriersGone = false;
  EXPECT_FALSE(finish());
  EXPECT_FALSE(onQueue([&] { return ledger_->exists(chain_.operation); }));
}

TEST_F(OrphanTerminalTest, AnAbortedOperationGainsTheAbortPairAndIsReleased) {
  make(V2BrokerTrustClass::developmentTest);
  orphanAt(kBound, V2BrokerPhase::humanReadyConfirmed);
  EXPECT_FALSE(finish());
  EXPECT_EQ(phases(), plus(kBound, {"ABORTED_CLIENT_DISCONNECT", "ABORTED_CLIENT_DISCONNECT_TERMINAL"}));
  const std::vector<Json> written = rows();
  for (std::size_t index = 4; index < 6; ++index) {
    const Json& row = written[index];
    EXPECT_EQ(row.at("sequence"), index + 1);
    EXPECT_EQ(row.at("previous"), written[index - 1].at("digest"));
    EXPECT_FALSE(row.contains("session_uuid"));
    EXPECT_FALSE(row.contains("producer_class"));
    EXPECT_EQ(row.at("physical_authority"), false);
    EXPECT_EQ(row.at("production_complete"), false);
    EXPECT_EQ(row.at("ready"), false);
  }
  EXPECT_TRUE(released());
  onQueue([&] {
    EXPECT_FALSE(core_test::stateOf(*core_).cancelRequested);
    EXPECT_FALSE(core_test::stateOf(*core_).cancelRequestedAtStage);
  });
  EXPECT_EQ(retirement_->teardowns, 0) << "development trust has no carriers";
}

TEST_F(OrphanTerminalTest, ARunningCarrierHoldsTheTerminalBackUntilItExits) {
  make(V2BrokerTrustClass::productionSigned);
  orphanAt(plus(kBound, {"DESTRUCTIVE_INTENT_DURABLE"}), V2BrokerPhase::destructiveIntentDurable);
  retirement_->carriersGone = false;
  EXPECT_EQ(finish(), Code::productionUnavailable);
  EXPECT_EQ(rows().size(), 5u);
  retirement_->carriersGone = true;
  EXPECT_FALSE(finish());
  EXPECT_EQ(phases(), plus(kBound, {"DESTRUCTIVE_INTENT_DURABLE", "RECOVERY_REQUIRED_CLIENT_DISCONNECT",
                                    "RECOVERY_REQUIRED_TERMINAL"}));
  EXPECT_EQ(retirement_->teardowns, 1);
  EXPECT_TRUE(released());
}

TEST_F(OrphanTerminalTest, WithoutARegistryTheProductionTerminalWaits) {
  make(V2BrokerTrustClass::productionSigned);
  orphanAt(kBound, V2BrokerPhase::humanReadyConfirmed);
  retirement_.reset();
  EXPECT_EQ(finish(), Code::productionUnavailable);
  EXPECT_EQ(rows().size(), 4u);
}

// What an earlier attempt left after the session's last known row, and what
// a new attempt adds.
TEST_F(OrphanTerminalTest, AdoptsWhatAnEarlierAttemptMadeDurableAndWritesNoRowTwice) {
  struct Case {
    const char* name;
    std::vector<std::string> left;
    // Whether the orphan was advanced to the last row left.
    bool orphanAdvanced;
    std::optional<Code> error;
    std::vector<std::string> added;
  };
  const std::string first = "ABORTED_CLIENT_DISCONNECT";
  const std::string terminal = "ABORTED_CLIENT_DISCONNECT_TERMINAL";
  const std::vector<Case> cases = {
      {"first row durable", {first}, false, std::nullopt, {terminal}},
      {"first row durable and recorded", {first}, true, std::nullopt, {terminal}},
      {"terminal one row on", {terminal}, false, std::nullopt, {}},
      {"terminal two rows on", {first, terminal}, false, std::nullopt, {}},
      {"terminal durable and recorded", {first, terminal}, true, std::nullopt, {}},
      {"terminal three rows on", {first, "PREFLIGHT_ACCEPTED", terminal}, false,
       Code::journalMismatch, {}},
      {"a foreign row", {"PREFLIGHT_ACCEPTED"}, false, Code::journalMismatch, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain_ = Chain{};
    make(V2BrokerTrustClass::developmentTest);
    orphanAt(kBound, V2BrokerPhase::humanReadyPending);
    for (const std::string& row : c.left) chain_.append(*ledger_, row);
    if (c.orphanAdvanced) orphanAtTail(V2BrokerPhase::humanReadyPending);
    const std::vector<std::string> before = phases();
    EXPECT_EQ(finish(), c.error);
    EXPECT_EQ(phases(), plus(before, c.added));
    EXPECT_EQ(released(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(finish(), c.error) << "every later attempt fails the same way";
    }
  }
}

TEST_F(OrphanTerminalTest, AFailedTeardownIsRepeatedWithoutAnotherRow) {
  make(V2BrokerTrustClass::productionSigned);
  orphanAt(kBound, V2BrokerPhase::humanReadyConfirmed);
  retirement_->teardownFails = Code::productionUnavailable;
  EXPECT_EQ(finish(), Code::productionUnavailable);
  const std::vector<std::string> closed =
      plus(kBound, {"ABORTED_CLIENT_DISCONNECT", "ABORTED_CLIENT_DISCONNECT_TERMINAL"});
  EXPECT_EQ(phases(), closed);
  EXPECT_FALSE(released());
  retirement_->teardownFails.reset();
  EXPECT_FALSE(finish());
  EXPECT_EQ(phases(), closed);
  EXPECT_EQ(retirement_->teardowns, 2);
  EXPECT_TRUE(released());
}

// A live run whose session knew the journal up to the host-return row.
class OrphanLiveRunTest : public OrphanTerminalTest {
 protected:
  void SetUp() override {
    make(V2BrokerTrustClass::productionSigned);
    sessionID_ = live_gate_test::kBrokerSession;
    chain_.operation = live_gate_test::kOperation;
    chain_.binding = live_gate_test::liveBinding();
    const ledger_test::Session session = live_gate_test::brokerSession();
    V2SourceShareContract share;
    share.operationUUID = chain_.operation;
    share.manifestDigest = chain_.binding.manifestDigest;
    share.sourceIdentityDigest = chain_.binding.sourceIdentityDigest;
    share.payloadPolicyDigest = chain_.binding.payloadPolicyDigest;
    share.storedDigest = chain_.binding.sourceShareDigest;
    chain_.append(*ledger_, "OPERATION_BOUND", {.ownerUID = 501, .ownerAuditSession = 100007});
    chain_.append(*ledger_, "PREFLIGHT_ACCEPTED");
    chain_.append(*ledger_, "HUMAN_READY_PENDING");
    chain_.append(*ledger_, "HUMAN_READY_CONFIRMED");
    chain_.append(*ledger_, "COORDINATOR_BOUND",
                  {.sourceShare = share, .coordinatorNonce = live_gate_test::kCoordinatorNonce});
    chain_.append(*ledger_, "DESTRUCTIVE_INTENT_DURABLE",
                  {.authorizationFormDigest = session.formDigest});
    const std::string daRelease =
        chain_.append(*ledger_, "NATIVE_EFFECT_DA_RELEASED",
                      ledger_test::nativeEffectRow(session, V2BrokerNativeEffect::daReleased));
    const std::string hostReturn = chain_.append(
        *ledger_, "NATIVE_EFFECT_HOST_RETURN_OBSERVED_DURABLE",
        ledger_test::nativeEffectRow(session, V2BrokerNativeEffect::hostReturnObserved));
    gates_ = live_gate_test::liveRun(hostReturn, daRelease).issue();
    orphanAtTail(V2BrokerPhase::destructiveIntentDurable);
  }

  // The first `count` of the three live rows, as the success finalizer
  // writes them; `change` may spoil one.
  void appendLiveRows(std::size_t count, const std::function<void(std::size_t, V2LedgerAppend&)>& change = {}) {
    static const char* const names[] = {"LIVE_13_GATES_DURABLE", "LIVE_SUCCESS_CANDIDATE_DURABLE",
                                        "LIVE_SUCCESS_TERMINAL"};
    for (std::size_t index = 0; index < count; ++index) {
      V2LedgerAppend row{.authorizationFormDigest = digestOf('e'),
                         .sessionID = gates_->brokerSession(),
                         .liveGateSetDigest = gates_->digest()};
      if (index == 0) row.liveGateReceipts = gates_->journalReceipts();
      row.liveTerminal = index == 2;
      if (change) change(index, row);
      chain_.append(*ledger_, names[index], row);
    }
  }

  std::shared_ptr<V2BrokerLiveGateSet> gates_;
};

TEST_F(OrphanLiveRunTest, ACompleteLiveSuccessIsAcceptedWithoutAnotherRow) {
  appendLiveRows(3);
  const std::vector<std::string> before = phases();
  EXPECT_FALSE(finish());
  EXPECT_EQ(phases(), before);
  EXPECT_TRUE(released());
  EXPECT_EQ(retirement_->teardowns, 1);
  onQueue([&] { EXPECT_TRUE(core_test::stateOf(*core_).cancelRequested) << "the cancel flags are kept"; });
}

TEST_F(OrphanLiveRunTest, AnUnfinishedLiveRunIsFollowedByTheRecoveryPair) {
  appendLiveRows(2);
  const std::vector<std::string> before = phases();
  EXPECT_FALSE(finish());
  EXPECT_EQ(phases(), plus(before, {"RECOVERY_REQUIRED_CLIENT_DISCONNECT", "RECOVERY_REQUIRED_TERMINAL"}));
  EXPECT_TRUE(released());
}

TEST_F(OrphanLiveRunTest, ALiveRunOfAnotherSessionIsNeverAcceptedOrExtended) {
  appendLiveRows(2, [](std::size_t index, V2LedgerAppend& row) {
    if (index == 1) row.sessionID = Uuid::random();
  });
  EXPECT_EQ(finish(), Code::journalMismatch);
  EXPECT_EQ(finish(), Code::journalMismatch);
  EXPECT_FALSE(released());
}

// A client that closes its own operation as failed.
class FailureTerminalTest : public OrphanTerminalTest {
 protected:
  void SetUp() override {
    make(V2BrokerTrustClass::productionSigned);
    chain_.binding.operationUUID = chain_.operation;
    for (const std::string& row : kBound) {
      if (row == "OPERATION_BOUND") {
        chain_.append(*ledger_, row, {.ownerUID = 501, .ownerAuditSession = 100007});
      } else {
        chain_.append(*ledger_, row);
      }
    }
    onQueue([&] {
      core_test::stateOf(*core_).active = Session{.binding = chain_.binding,
                                      .connectionID = peer_.connectionID(),
                                      .peerIdentity = peer_.signingIdentity(),
                                      .trustClass = V2BrokerTrustClass::productionSigned,
                                      .requestingUID = peer_.effectiveUID(),
                                      .requestingAuditSessionID = peer_.auditSessionID(),
                                      .requestingPID = peer_.processID(),
                                      .sessionID = sessionID_,
                                      .phase = V2BrokerPhase::humanReadyConfirmed,
                                      .sequence = static_cast<std::uint64_t>(chain_.sequence),
                                      .journalDigest = chain_.previous,
                                      .effectAnchor = nullptr};
    });
  }

  V2BrokerResult terminalize(const V2ValidatedPeer& peer, std::string digest) {
    return onQueue([&] {
      return core_->terminalizeFailure(peer, chain_.operation, sessionID_, digest);
    });
  }

  V2ValidatedPeer peer_{Uuid::random(), V2BrokerTrustClass::productionSigned,
                        "com.brindlemoss.qel-dcp-morve.roro.Runtime", 501, 100007, 4242};
};

TEST_F(FailureTerminalTest, WritesOneTerminalRowAndThenAnswersAlreadyTerminal) {
  const V2BrokerResult result = terminalize(peer_, chain_.previous);
  EXPECT_TRUE(result.accepted());
  EXPECT_EQ(result.reason(), "FAILED_TERMINAL_DURABLE");
  EXPECT_EQ(result.phase(), "RECOVERY_REQUIRED_TERMINAL");
  const std::vector<Json> written = rows();
  ASSERT_EQ(written.size(), 5u);
  EXPECT_EQ(written[4].at("phase"), "RECOVERY_REQUIRED_TERMINAL");
  EXPECT_EQ(written[4].at("previous"), chain_.previous);
  EXPECT_EQ(written[4].at("production_complete"), false);
  EXPECT_FALSE(written[4].contains("session_uuid"));
  EXPECT_EQ(result.sequence(), 5u);
  EXPECT_EQ(result.journalDigest(), written[4].at("digest"));
  EXPECT_EQ(retirement_->teardowns, 1);
  onQueue([&] {
    EXPECT_FALSE(core_test::stateOf(*core_).active);
    EXPECT_TRUE(core_->terminalizedOperations().contains(chain_.operation));
  });

  const V2BrokerResult again = terminalize(peer_, chain_.previous);
  EXPECT_FALSE(again.accepted());
  EXPECT_EQ(again.reason(), "ALREADY_TERMINAL");
  EXPECT_EQ(again.sequence(), 0u);
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(FailureTerminalTest, RefusesEveryoneButTheSessionsOwnClientAtItsOwnRow) {
  const V2ValidatedPeer development(peer_.connectionID(), V2BrokerTrustClass::developmentTest,
                                    peer_.signingIdentity(), 501, 100007, 4242);
  const V2ValidatedPeer otherProcess(peer_.connectionID(), V2BrokerTrustClass::productionSigned,
                                     peer_.signingIdentity(), 501, 100007, 4243);
  const V2ValidatedPeer otherConnection(Uuid::random(), V2BrokerTrustClass::productionSigned,
                                        peer_.signingIdentity(), 501, 100007, 4242);
  EXPECT_EQ(brokerErrorOf([&] { terminalize(development, chain_.previous); }), Code::untrustedPeer);
  EXPECT_EQ(brokerErrorOf([&] { terminalize(otherProcess, chain_.previous); }), Code::replay);
  EXPECT_EQ(brokerErrorOf([&] { terminalize(otherConnection, chain_.previous); }), Code::replay);
  EXPECT_EQ(brokerErrorOf([&] { terminalize(peer_, digestOf('0')); }), Code::replay);
  retirement_->carriersGone = false;
  EXPECT_EQ(brokerErrorOf([&] { terminalize(peer_, chain_.previous); }), Code::productionUnavailable);
  retirement_->carriersGone = true;
  EXPECT_EQ(rows().size(), 4u) << "no refusal writes";

  // A journal that moved on past the session's last known row.
  const std::string known = chain_.previous;
  chain_.append(*ledger_, "PREFLIGHT_ACCEPTED");
  EXPECT_EQ(brokerErrorOf([&] { terminalize(peer_, known); }), Code::journalMismatch);
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(FailureTerminalTest, AVerifierDescriptorFromTheClientIsAlwaysRefused) {
  const UniqueFd descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (const std::int32_t fd : {descriptor.get(), -1}) {
    EXPECT_EQ(brokerErrorOf([&] {
                onQueue([&] {
                  core_->submitSessionVerifierFD(peer_, chain_.binding, sessionID_, chain_.previous,
                                                 static_cast<std::uint64_t>(chain_.sequence) + 1, fd);
                });
              }),
              Code::outOfOrder);
  }
  EXPECT_EQ(rows().size(), 4u);
}

// The slot's own rendezvous registry is what the terminals retire carriers
// through once it is installed; with no carrier registered the orphan's
// journal closes and the operation is retired there.
TEST_F(OrphanTerminalTest, TheSlotsRendezvousRegistryRetiresTheOrphansCarriers) {
  core_ = V2BrokerCore::create(ledger_, V2BrokerTrustClass::productionSigned);
  const auto registry = std::make_shared<V2CarrierRendezvousRegistry>(core_);
  onQueue([&] { core_->installCarrierRegistry(registry); });
  orphanAt(kBound, V2BrokerPhase::humanReadyConfirmed);
  EXPECT_FALSE(finish());
  EXPECT_EQ(phases().back(), "ABORTED_CLIENT_DISCONNECT_TERMINAL");
  EXPECT_TRUE(released());
  onQueue([&] { EXPECT_TRUE(registry->canTeardown(chain_.operation)); });
}

}  // namespace
}  // namespace morve
