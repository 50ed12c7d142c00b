// The durable end state read back from the journal alone: a later broker
// (a fresh process with a new ledger and a new core) answers a live cancel,
// a safe abort and a live success exactly as written, and refuses every
// journal that was cut, reordered or re-chained into another shape.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/broker_constants.h"
#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/tests/broker/ledger_test_support.h"
#include "core/tests/broker/live_gate_test_support.h"
#include "platform/testing/fresh_process.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

using ledger_test::Chain;
using ledger_test::digestOf;
using testing::FreshRun;

constexpr const char* kFolderVariable = "MORVE_DURABLE_TERMINAL_TEST_FOLDER";
// Set to "live" when the journal is the live success's, with its own binding.
constexpr const char* kBindingVariable = "MORVE_DURABLE_TERMINAL_TEST_BINDING";
// The later run writes its line to this descriptor and the first run collects it there, so both
// sides have to take the number from here.
constexpr int kReportFd = 3;
// bound() writes this uid and the audit session below into the journal, and owner() presents the
// same pair by default. A query that differs in either one is refused as untrustedPeer.
constexpr std::uint32_t kUser = 501;
constexpr std::uint32_t kAuditSession = 100007;

// The later run calls this again for itself, so it has to give the same binding, operationUUID
// included, in both processes. Otherwise the query would name another operation than the journal
// does.
V2BrokerBinding terminalBinding() { return ledger_test::sourceBoundBinding(); }

// Each call draws a new random UUID and is still answered, so ownership does not hang on a peer
// showing the UUID of an earlier query.
V2ValidatedPeer owner(std::uint32_t uid = kUser, std::uint32_t auditSession = kAuditSession) {
  return V2ValidatedPeer::signedPeer(Uuid::random(), std::string(V2BrokerConstants::appID), uid, auditSession, 4242);
}

// The answer of a core over the journals in `folder`, as one line.
std::string answerLine(const std::filesystem::path& folder, const V2ValidatedPeer& peer,
                       const V2BrokerBinding& binding = terminalBinding()) {
  // A ledger and a core of their own for each call keep whatever the fixture's ledger_ holds in
  // memory out of the answer.
  auto ledger = std::make_shared<V2BrokerLedger>(folder, static_cast<std::uint32_t>(::geteuid()));
  auto core = V2BrokerCore::create(ledger, V2BrokerTrustClass::productionSigned);
  // The query runs on the core's state queue, and a refusal is caught inside the queued block, so
  // it leaves as text and not as an exception.
  return core->stateQueue()->sync([&]() -> std::string {
    try {
      const V2BrokerResult result = core->readDurableTerminal(peer, binding);
      // A flag adds its word only when it is set, so comparing the whole line also proves the
      // flags that are off. The line expected for a cancelled run ends after the digest, which
      // means not complete, not ready and no session.
      return result.reason() + " " + result.phase() + " " + std::to_string(result.sequence()) + " " +
             result.journalDigest() + (result.productionComplete() ? " complete" : "") +
             (result.ready() ? " ready" : "") + (result.sessionID() ? " session" : "") + "\n";
    } catch (const V2BrokerError& error) {
      return std::string("refused ") + error.what() + "\n";
    }
  });
}

// Started again with the folder variable set, this program is the broker of
// a later run: it answers the owner's query and exits before any test runs.
class AnswerInFreshProcess : public ::testing::Environment {
 public:
  // Without the folder variable this is the first run, and returning here lets the tests go on as
  // usual. Any binding value but "live", or none at all, selects the terminal binding.
  void SetUp() override {
    const char* folder = std::getenv(kFolderVariable);
    if (folder == nullptr) return;
    const char* which = std::getenv(kBindingVariable);
    const bool live = which != nullptr && std::string_view(which) == "live";
    testing::reportToFirstRun(kReportFd,
                              answerLine(folder, owner(), live ? live_gate_test::liveBinding() : terminalBinding()), 0);
  }
};

// The initialiser registers the environment while statics are set up, before the tests run.
// googletest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kFreshEnvironment = ::testing::AddGlobalTestEnvironment(new AnswerInFreshProcess);

std::string answerInFreshProcess(const std::filesystem::path& folder, std::string_view binding = "terminal") {
  const FreshRun run = testing::runTestProgramAgain(
      {std::string(kFolderVariable) + "=" + folder.string(), std::string(kBindingVariable) + "=" + std::string(binding)},
      kReportFd);
  // A failed later run yields text such as "exit 1". No expected line has that form, so the
  // comparison fails and shows the status.
  return run.exitStatus == 0 ? run.report : "exit " + std::to_string(run.exitStatus);
}

class DurableTerminalTest : public ::testing::Test {
 protected:
  // The journal's file name comes from chain_.operation and the query carries the binding, so the
  // two must name the same operation.
  DurableTerminalTest() {
    chain_.binding = terminalBinding();
    chain_.operation = chain_.binding.operationUUID;
  }

  void append(std::string_view phase, const V2LedgerAppend& optional = {}) { chain_.append(*ledger_, phase, optional); }

  void bound() { append("OPERATION_BOUND", {.ownerUID = kUser, .ownerAuditSession = kAuditSession}); }

  void coordinatorBound() {
    V2SourceShareContract contract = ledger_test::shareContractFor(chain_);
    append("COORDINATOR_BOUND", {.sourceShare = contract, .coordinatorNonce = Uuid::random()});
  }

  // A run cancelled while the writer ran, its writer stopped cleanly.
  void writeCancelledRun(std::string writerDetail = "cancelled-clean:writer stopped") {
    ledger_test::writeCancelledJournal(*ledger_, chain_, session_, std::move(writerDetail));
  }

  void effect(V2BrokerNativeEffect kind, std::string detail = "native_result=0") {
    append(std::string("NATIVE_EFFECT_") + std::string(text(kind)),
           ledger_test::nativeEffectRow(session_, kind, std::move(detail)));
  }

  std::string answer(const V2ValidatedPeer& peer = owner()) { return answerLine(folder_.path(), peer); }

  // Builds the expected answer from the last row appended through chain_, so call it after the
  // final append. It holds no flag words and therefore fits only answers without flags.
  std::string line(std::string_view reason, std::string_view phase) const {
    return std::string(reason) + " " + std::string(phase) + " " + std::to_string(chain_.sequence) + " " +
           chain_.digests.back() + "\n";
  }

  std::filesystem::path journalPath() const { return folder_.path() / V2BrokerLedger::name(chain_.operation); }

  // Declared before ledger_, whose initialiser reads the folder's path. Destruction runs the other
  // way round, so the fixture lets go of its ledger before the folder goes.
  testing::TemporaryFolder folder_{"morve-durable-terminal"};
  std::shared_ptr<V2BrokerLedger> ledger_ =
      std::make_shared<V2BrokerLedger>(folder_.path(), static_cast<std::uint32_t>(::geteuid()));
  Chain chain_;
  ledger_test::Session session_;
};

TEST_F(DurableTerminalTest, AFreshProcessAnswersTheCancelledRunFromTheJournalAlone) {
  writeCancelledRun();
  const std::string expected = line("DURABLE_CANCELLED_REPLAYED", "LIVE_CANCELLED_TERMINAL");
  EXPECT_EQ(answerInFreshProcess(folder_.path()), expected);
  EXPECT_EQ(answerInFreshProcess(folder_.path()), expected) << "the same journal, the same answer";
}

// A cancel that came after the writer had finished its copy and before any
// verifier: the writer is retained, then released as cancelled, and no
// verifier row follows. Its owner reads the cancel terminal like any other.
TEST_F(DurableTerminalTest, ACancelAfterTheWritersCompleteCopyIsACancelTerminal) {
  bound();
  append("PREFLIGHT_ACCEPTED");
  coordinatorBound();
  append("HUMAN_READY_PENDING");
  append("HUMAN_READY_CONFIRMED");
  append("DESTRUCTIVE_INTENT_DURABLE", {.authorizationFormDigest = session_.formDigest});
  effect(V2BrokerNativeEffect::writerAuthorityRetained);
  effect(V2BrokerNativeEffect::writerReleased, "cancelled-after-writer-complete:no-verifier:" + std::string(64, 'a'));
  effect(V2BrokerNativeEffect::sourceAfterStable);
  effect(V2BrokerNativeEffect::daReleased);
  effect(V2BrokerNativeEffect::hostReturnObserved);
  append("CANCEL_REQUESTED_DURABLE", ledger_test::cancelRow(session_));
  append("CANCEL_SAFE_STOP_DURABLE", ledger_test::cancelRow(session_));
  append("LIVE_CANCELLED_TERMINAL", ledger_test::cancelRow(session_));
  EXPECT_EQ(answerInFreshProcess(folder_.path()), line("DURABLE_CANCELLED_REPLAYED", "LIVE_CANCELLED_TERMINAL"));
}

TEST_F(DurableTerminalTest, AFreshProcessAnswersTheLiveSuccessWithTheTerminalRow) {
  live_gate_test::writeLiveSuccess(*ledger_, chain_);
  // The later run must be told "live", or it would ask with the terminal binding. Of the answers
  // in these tests this is the one with flag words, and it still carries no "session".
  EXPECT_EQ(answerInFreshProcess(folder_.path(), "live"),
            "DURABLE_LIVE_TERMINAL_REPLAYED LIVE_SUCCESS_TERMINAL " + std::to_string(chain_.sequence) + " " +
                chain_.digests.back() + " complete ready\n");
}

TEST_F(DurableTerminalTest, SafeAbortsEndAnyLeadingPartOfTheBindingRoad) {
  struct Case {
    std::vector<std::string> body;
    bool answered;
  };
  // A body counts as a leading part only if no row is skipped and it stops before the
  // confirmation. The fourth case lacks PREFLIGHT_ACCEPTED, and the fifth goes one row too far
  // with HUMAN_READY_CONFIRMED. Both are written to the ledger without complaint and refused only
  // when read.
  const std::vector<Case> cases = {
      {{"OPERATION_BOUND"}, true},
      {{"OPERATION_BOUND", "PREFLIGHT_ACCEPTED"}, true},
      {{"OPERATION_BOUND", "PREFLIGHT_ACCEPTED", "COORDINATOR_BOUND", "HUMAN_READY_PENDING"}, true},
      {{"OPERATION_BOUND", "COORDINATOR_BOUND"}, false},
      {{"OPERATION_BOUND", "PREFLIGHT_ACCEPTED", "COORDINATOR_BOUND", "HUMAN_READY_PENDING", "HUMAN_READY_CONFIRMED"},
       false},
  };
  for (const Case& c : cases) {
    // A new operation gives each case a journal of its own in the shared folder. The binding's
    // operationUUID has to follow, since the default one names another operation.
    chain_ = Chain{.operation = Uuid::random(), .binding = terminalBinding()};
    chain_.binding.operationUUID = chain_.operation;
    for (const std::string& phase : c.body) {
      if (phase == "OPERATION_BOUND") {
        bound();
      } else if (phase == "COORDINATOR_BOUND") {
        coordinatorBound();
      } else {
        append(phase);
      }
    }
    append("ABORTED_CLIENT_DISCONNECT");
    append("ABORTED_CLIENT_DISCONNECT_TERMINAL");
    auto core = V2BrokerCore::create(ledger_, V2BrokerTrustClass::productionSigned);
    const std::string got = core->stateQueue()->sync([&]() -> std::string {
      try {
        const V2BrokerResult result = core->readDurableTerminal(owner(), chain_.binding);
        return result.reason() + " " + std::to_string(result.sequence());
      } catch (const V2BrokerError& error) {
        return std::string("refused ") + error.what();
      }
    });
    // The abort and its terminal add two rows, and the answer carries the sequence of the last
    // one: a body of one row gives 3, a body of four gives 6.
    const std::string expected = c.answered ? "DURABLE_SAFE_ABORT_REPLAYED " + std::to_string(c.body.size() + 2)
                                            : "refused journalMismatch";
    EXPECT_EQ(got, expected) << c.body.size() << " rows before the abort";
  }
}

TEST_F(DurableTerminalTest, RefusesJournalsCutReorderedOrRechained) {
  writeCancelledRun();
  const std::string journal = ledger_test::readText(journalPath());
  const std::vector<std::string> lines = ledger_test::linesOf(journal);
  // Re-chains `rows` from the first one on, as a forger who knows the
  // encoding would, so that the ledger takes the file.
  const auto rechained = [](std::vector<Json> rows) {
    // Takes the rows by value, so the caller's list stays as it was. Each row gets the digest of
    // the row before it and a sequence counted from 1, which keeps inserted or swapped rows
    // gapless.
    std::string previous = ledger_test::kZeroDigest;
    std::vector<std::string> out;
    for (std::size_t index = 0; index < rows.size(); ++index) {
      rows[index]["previous"] = previous;
      rows[index]["sequence"] = index + 1;
      out.push_back(ledger_test::forgedLine(rows[index]));
      // The digest is read back from the forged line, because the new "previous" and "sequence"
      // have changed it. Using the digest parsed from the old journal would break the chain at the
      // next row.
      previous = Json::parse(out.back())["digest"].get<std::string>();
    }
    return ledger_test::joinLines(out);
  };
  std::vector<Json> rows;
  for (const std::string& text : lines) rows.push_back(Json::parse(text));

  // The expected error tells how far a journal got. outOfOrder means the chain holds but has no
  // terminal, journalIO that the ledger does not take the file, and journalMismatch that the chain
  // holds while its rows do not form an admitted run. The re-chained cases must reach the last of
  // these, or they would test only the digests.
  struct Case {
    std::string label;
    std::function<std::string()> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Whole rows cut off the end leave a chain that holds: an operation
      // that has no terminal (yet), as after a crash of the daemon.
      {"cut after the safe stop", [&] { return ledger_test::joinLines({lines.begin(), lines.end() - 1}); },
       "refused outOfOrder\n"},
      // A torn last row, as a crash while it was written leaves it: the
      // ledger settles it away, and what stays has no terminal.
      {"cut inside the terminal row",
       [&] { return ledger_test::joinLines({lines.begin(), lines.end() - 1}) + lines.back().substr(0, 40); },
       "refused outOfOrder\n"},
      {"two rows swapped without re-chaining",
       [&] {
         // The indexes in these cases count from 0 and rest on the row order of
         // writeCancelledJournal. If that helper gains or loses a row, they have to move with it.
         std::vector<std::string> swapped = lines;
         std::swap(swapped[7], swapped[8]);
         return ledger_test::joinLines(swapped);
       },
       "refused journalIO\n"},
      {"source-after and release swapped, re-chained",
       [&] {
         std::vector<Json> swapped = rows;
         std::swap(swapped[7], swapped[8]);
         return rechained(swapped);
       },
       "refused journalMismatch\n"},
      {"a row between host return and cancel, re-chained",
       [&] {
         std::vector<Json> longer = rows;
         // Inserts a second copy of row 9 right behind the first. Every row is genuine in itself,
         // so only the shape of the run can give it away.
         longer.insert(longer.begin() + 10, rows[9]);
         return rechained(longer);
       },
       "refused journalMismatch\n"},
      {"an empty cancel detail, re-chained",
       [&] {
         std::vector<Json> changed = rows;
         changed.back()["cancel_detail"] = "";
         return rechained(changed);
       },
       "refused journalMismatch\n"},
      {"another producer class, re-chained",
       [&] {
         std::vector<Json> changed = rows;
         changed[11]["producer_class"] = "SIGNED_BROKER_NATIVE_EFFECT";
         return rechained(changed);
       },
       "refused journalMismatch\n"},
      {"a row claiming authority, re-chained",
       [&] {
         std::vector<Json> changed = rows;
         changed[3]["ready"] = true;
         return rechained(changed);
       },
       "refused journalMismatch\n"},
      {"a row without \"ready\", re-chained",
       [&] {
         std::vector<Json> changed = rows;
         // A missing "ready" must not be read as false: the row has to state it.
         changed[4].erase("ready");
         return rechained(changed);
       },
       "refused journalMismatch\n"},
      {"a writer stopped unclean without a verifier row, re-chained",
       [&] {
         std::vector<Json> changed = rows;
         // The new detail lacks the "cancelled-clean:" start that writeCancelledRun() passes by
         // default, and no verifier row follows to account for such a writer.
         changed[6]["native_result_detail"] = "writer exited";
         return rechained(changed);
       },
       "refused journalMismatch\n"},
      {"the journal as written", [&] { return journal; },
       line("DURABLE_CANCELLED_REPLAYED", "LIVE_CANCELLED_TERMINAL")},
  };
  for (const Case& c : cases) {
    // Each case overwrites the whole file, so none builds on the one before. The untouched journal
    // comes last and is answered again, which shows the refusals came from the contents alone.
    ledger_test::writeText(journalPath(), c.make());
    EXPECT_EQ(answerInFreshProcess(folder_.path()), c.expected) << c.label;
  }
}

TEST_F(DurableTerminalTest, OnlyTheOwnerMayAsk) {
  writeCancelledRun();
  // Each query departs from the owner in one respect or is no signed peer at all. The owner asks
  // last and is answered, so the refused queries have not used up or locked the journal.
  const std::string refused = "refused untrustedPeer\n";
  EXPECT_EQ(answer(owner(kUser + 1)), refused);
  EXPECT_EQ(answer(owner(kUser, kAuditSession + 1)), refused);
  EXPECT_EQ(answer(owner(0)), refused) << "root never asks";
  EXPECT_EQ(answer(V2ValidatedPeer::developmentFixture()), refused);
  EXPECT_EQ(answer(V2ValidatedPeer::signedPeer(Uuid::random(), "Tessmoor", kUser, kAuditSession, 4242)), refused);
  EXPECT_EQ(answer(), line("DURABLE_CANCELLED_REPLAYED", "LIVE_CANCELLED_TERMINAL"));
}

// A run without its end is told from a broken journal, and a run that ended
// needing recovery is read back as such.
TEST_F(DurableTerminalTest, AnUnendedRunIsNotYetATerminalAndARecoveryRequiredEndIsReadBack) {
  // The ledger exists but no row has been appended, so there is no file to read for this
  // operation.
  EXPECT_EQ(answer(), "refused journalIO\n") << "no journal";
  bound();
  append("PREFLIGHT_ACCEPTED");
  EXPECT_EQ(answer(), "refused outOfOrder\n");
  append("ABORTED_CLIENT_DISCONNECT");
  EXPECT_EQ(answer(), "refused outOfOrder\n") << "an abort not yet ended";
  append("RECOVERY_REQUIRED_TERMINAL");
  EXPECT_EQ(answer(), line("DURABLE_RECOVERY_REQUIRED_REPLAYED", "RECOVERY_REQUIRED_TERMINAL"));
  EXPECT_EQ(answerInFreshProcess(folder_.path()), line("DURABLE_RECOVERY_REQUIRED_REPLAYED", "RECOVERY_REQUIRED_TERMINAL"))
      << "a later broker reads it back the same";
  EXPECT_EQ(answer(owner(kUser + 1)), "refused untrustedPeer\n");

  // The same terminal row of another binding fails its shape.
  const std::string journal = ledger_test::readText(journalPath());
  std::vector<Json> rows;
  for (const std::string& text : ledger_test::linesOf(journal)) rows.push_back(Json::parse(text));
  // Only the last row is changed. The chain is then rebuilt with valid digests, so the refusal
  // comes from the binding the row names. The sequences stay as they are because no row moves.
  rows.back()["manifest_digest"] = digestOf('7');
  std::string previous = ledger_test::kZeroDigest;
  std::vector<std::string> out;
  for (Json& row : rows) {
    row["previous"] = previous;
    out.push_back(ledger_test::forgedLine(row));
    previous = Json::parse(out.back())["digest"].get<std::string>();
  }
  ledger_test::writeText(journalPath(), ledger_test::joinLines(out));
  EXPECT_EQ(answer(), "refused journalMismatch\n");
}

}  // namespace
}  // namespace morve
