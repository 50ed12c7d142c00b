// The replay proof of a live success, from the journal alone: proven again
// by a process that never wrote the journal, and refused for every forgery
// of the closing rows that still chains, so that the ledger takes the file
// and only the replay can tell.
#include "core/broker/terminal_replay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/broker_error.h"
#include "core/broker/ledger.h"
#include "core/broker/live_gate_set.h"
#include "core/tests/broker/live_gate_test_support.h"
#include "platform/testing/fresh_process.h"

namespace morve {
namespace {

using namespace live_gate_test;
using testing::FreshRun;
using testing::reportToFirstRun;
using testing::runTestProgramAgain;
using Expected = V2LiveTerminalReplayProof::Expected;

// The first run sets this variable for the child and the child looks for it, so its presence alone
// decides which of the two roles the program plays.
constexpr const char* kReplayFolderVariable = "MORVE_LIVE_REPLAY_TEST_FOLDER";
// The first descriptor after standard input, output and error, so the report stays apart from what
// the test framework prints.
constexpr int kReplayReportFd = 3;

// What one replay of the live operation's journal came to, as a line.
std::string replayReport(const std::filesystem::path& folder) {
  // Each outcome has its own first word: "proof" for a journal that replays, "refused" for one the
  // replay turns down, "ledger" for one that could not even be read as a chain. A test that
  // expects "refused" therefore also shows that the ledger accepted the file.
  try {
    V2BrokerLedger ledger(folder, static_cast<std::uint32_t>(::getuid()));
    const V2LiveTerminalReplayProof proof =
        V2LiveTerminalReplayProof::validate(ledger.rows(kOperation), expectedReplay());
    return "proof " + std::to_string(proof.sequence) + " " + proof.digest + "\n";
  } catch (const V2LiveTerminalReplayError& error) {
    return std::string("refused ") + error.what() + "\n";
  } catch (const V2BrokerError& error) {
    return std::string("ledger ") + error.what() + "\n";
  }
}

// Started again with the folder variable set, this test program is the
// broker of a later run: it knows the operation's binding, finds its
// journal in the folder, replays it, reports on descriptor 3 and exits
// before any test runs.
class ReplayInFreshProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* folder = std::getenv(kReplayFolderVariable);
    // In an ordinary run the variable is absent, and the tests go on as usual.
    if (folder == nullptr) return;
    reportToFirstRun(kReplayReportFd, replayReport(folder), 0);
  }
};

// The variable exists only for the side effect of its initializer: the environment is registered
// during static initialization, before the tests are started. GoogleTest takes ownership of the
// pointer, so it must not be deleted here.
[[maybe_unused]] const auto* const kReplayEnvironment =
    ::testing::AddGlobalTestEnvironment(new ReplayInFreshProcess);

std::string replayInFreshProcess(const std::filesystem::path& folder) {
  const FreshRun run = runTestProgramAgain(
      {std::string(kReplayFolderVariable) + "=" + folder.string()}, kReplayReportFd);
  // A child that dies or exits with another status yields "exit N", which can equal neither a
  // proof line nor a refusal, so a crash fails the comparison and shows its status.
  return run.exitStatus == 0 ? run.report : "exit " + std::to_string(run.exitStatus);
}

// Each test gets its own folder holding the journal of one complete live success. Tests then alter
// either the file, to go through the ledger, or a copy of the rows in memory, to reach the replay
// directly.
class TerminalReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gates = writeLiveSuccess(ledger, chain);
    journal = ledger_test::readText(journalPath());
  }

  std::filesystem::path journalPath() const {
    return folder.path() / V2BrokerLedger::name(kOperation);
  }

  // Opens a second ledger over the folder, so the rows are those of the file as it stands now,
  // forged or not, and not anything the writing ledger may still hold.
  std::vector<Json> rows() {
    V2BrokerLedger reader(folder.path(), static_cast<std::uint32_t>(::getuid()));
    return reader.rows(kOperation);
  }

  // Must match the format of replayReport to the byte, newline included. For the untouched journal
  // it is "proof 11 " followed by the digest of the last row.
  std::string provenLine() const {
    return "proof " + std::to_string(chain.sequence) + " " + chain.digests.back() + "\n";
  }

  // The folder is declared before the ledger because members are constructed in this order and the
  // ledger needs the path. Destruction runs the other way, so the ledger goes before its folder.
  testing::TemporaryFolder folder;
  V2BrokerLedger ledger{folder.path(), static_cast<std::uint32_t>(::getuid())};
  ledger_test::Chain chain;
  std::shared_ptr<V2BrokerLiveGateSet> gates;
  // The journal as the run left it.
  std::string journal;
};

TEST_F(TerminalReplayTest, AFreshProcessProvesTheLiveSuccessFromTheJournalAlone) {
  // The later cases rely on this length: rows 8 to 11 are the host return, the gates, the
  // candidate and the terminal.
  ASSERT_EQ(chain.sequence, 11);
  EXPECT_EQ(replayInFreshProcess(folder.path()), provenLine());
  // Replaying writes nothing and comes to the same proof again.
  EXPECT_EQ(replayInFreshProcess(folder.path()), provenLine());
  // Compares the whole text, so even a rewrite that left the rows equal but changed the bytes
  // would be noticed.
  EXPECT_EQ(ledger_test::readText(journalPath()), journal);
}

TEST_F(TerminalReplayTest, AFreshProcessRefusesForgedClosingRowsThatTheLedgerAccepts) {
  // In the closing rows index 0 is the gates row, 1 the candidate and 2 the terminal. The changes
  // keep the form of a value, such as one digest for another, so a refusal has to come from
  // comparing the content.
  const struct {
    const char* what;
    std::function<void(std::vector<Json>&)> change;
  } forgeries[] = {
      {"gate receipt evidence",
       [](std::vector<Json>& rows) {
         (*closingRows(rows)[0])["live_gate_receipts"][4]["evidence_digest"] = digestOf('0');
       }},
      {"gate receipt producer",
       [](std::vector<Json>& rows) {
         (*closingRows(rows)[0])["live_gate_receipts"][12]["producer_digest"] = digestOf('0');
       }},
      {"set digest on every closing row",
       [](std::vector<Json>& rows) {
         // The three rows still agree with one another here, so comparing them is not enough: the
         // digest has to be recomputed from the receipts to find the change.
         for (Json* row : closingRows(rows)) (*row)["gate_set_digest"] = digestOf('0');
       }},
      {"schema digest",
       [](std::vector<Json>& rows) {
         (*closingRows(rows)[0])["gate_schema_sha256"] = digestOf('0');
       }},
      {"terminal finalization gate",
       [](std::vector<Json>& rows) {
         (*closingRows(rows)[2])["journal_finalization_gate"] = "PASS";
       }},
      {"terminal physical authority",
       [](std::vector<Json>& rows) { (*closingRows(rows)[2])["physical_authority"] = true; }},
      {"terminal target",
       [](std::vector<Json>& rows) {
         (*closingRows(rows)[2])["target_token_digest"] = digestOf('0');
       }},
      {"terminal row removed", [](std::vector<Json>& rows) { rows.pop_back(); }},
  };
  for (const auto& forgery : forgeries) {
    // Starts again from the journal as the run left it. Without this the forgeries would pile up,
    // and a later case could be refused for an earlier change.
    ledger_test::writeText(journalPath(), journal);
    forgeJournal(journalPath(), forgery.change);
    EXPECT_EQ(replayInFreshProcess(folder.path()), "refused mismatch\n") << forgery.what;
  }
  // The forger's rewrite itself changes nothing that the replay sees.
  ledger_test::writeText(journalPath(), journal);
  // The control for the cases above: a forger that changes no row gives back the same bytes and
  // the same proof, so the refusals come from the changes and not from the rewriting.
  forgeJournal(journalPath(), [](std::vector<Json>&) {});
  EXPECT_EQ(ledger_test::readText(journalPath()), journal);
  EXPECT_EQ(replayInFreshProcess(folder.path()), provenLine());
}

TEST_F(TerminalReplayTest, RefusesARowBetweenTheHostReturnAndTheGatesEvenWhenItChains) {
  forgeJournal(journalPath(), [](std::vector<Json>& rows) {
    // Copies the host return row, the fourth from the end, by value, because inserting into the
    // vector may move its elements. With 11 rows it is index 7, and the copy goes in at index 8,
    // just before the gates.
    Json extra = rows[rows.size() - 4];
    rows.insert(rows.end() - 3, extra);
    // Renumbers the rows from 1 to 12, so that neither a gap nor a repeated number gives the extra
    // row away.
    for (std::size_t index = 0; index < rows.size(); ++index) rows[index]["sequence"] = index + 1;
  });
  // Read outside the expectation on purpose: if the ledger refused the file, the exception would
  // fail the test instead of passing for a refusal by the replay.
  const std::vector<Json> forged = rows();
  EXPECT_THROW(V2LiveTerminalReplayProof::validate(forged, expectedReplay()),
               V2LiveTerminalReplayError);
}

// Writes the set digest recomputed from the gates row into the three
// closing rows, so that a case changes only what it names.
void reseal(std::vector<Json>& rows, const Expected& expected) {
  // These are pointers into the rows, so no row may be added or removed while they are in use.
  const std::vector<Json*> closing = closingRows(rows);
  const Json& gatesRow = *closing[0];
  std::vector<V2BrokerLiveGateSet::Receipt> receipts;
  // Reads the receipts as they now stand, in their present order. A receipt whose field has the
  // wrong type makes get throw, which is why the case with an ordinal as text does not reseal.
  for (const Json& receipt : gatesRow.at("live_gate_receipts")) {
    receipts.push_back({receipt.at("name").get<std::string>(),
                        receipt.at("producer_role").get<std::string>(),
                        receipt.at("producer_digest").get<std::string>(),
                        receipt.at("evidence_digest").get<std::string>(),
                        receipt.at("ordinal").get<std::int64_t>()});
  }
  // The session and the digest of the row before come from the gates row, the rest from the
  // expected binding. A case that changes the binding must do so before it reseals.
  const std::string digest = V2BrokerLiveGateSet::digestOf(
      {.operation = expected.binding.operationUUID.lowercase(),
       .brokerSession = gatesRow.at("session_uuid").get<std::string>(),
       .targetDigest = expected.binding.targetTokenDigest,
       .generation = expected.binding.targetGeneration,
       .profileDigest = expected.binding.profileDigest,
       .manifestDigest = expected.binding.manifestDigest,
       .sourceShareDigest = expected.binding.sourceShareDigest,
       .hostJournalDigest = gatesRow.at("previous").get<std::string>()},
      receipts);
  for (Json* row : closing) (*row)["gate_set_digest"] = digest;
}

// A change may touch the rows, the expectation or both, which lets a case tell a wrong journal
// from a wrong question. The rows are changed in memory only and are not chained again.
struct RowCase {
  const char* what;
  std::function<void(std::vector<Json>&, Expected&)> change;
};

Json& gatesRow(std::vector<Json>& rows) { return *closingRows(rows)[0]; }
Json& candidateRow(std::vector<Json>& rows) { return *closingRows(rows)[1]; }
// The index counts from 0 while ordinals count from 1, so index 2 is the receipt with ordinal 3.
// The reference points into the rows, and assigning through it changes them.
Json& receiptAt(std::vector<Json>& rows, std::size_t index) {
  return gatesRow(rows)["live_gate_receipts"][index];
}

TEST_F(TerminalReplayTest, ProvesWhatTheIssuerAndTheLedgerWrote) {
  const RowCase cases[] = {
      {"as written", [](std::vector<Json>&, Expected&) {}},
      {"with the session expected",
       [](std::vector<Json>&, Expected& expected) {
         expected.session = kBrokerSession.lowercase();
       }},
      {"a producer digest of 128 bytes",
       [](std::vector<Json>& rows, Expected& expected) {
         // The longest producer digest accepted; the refusals below try 129 bytes and none.
         receiptAt(rows, 1)["producer_digest"] = std::string(128, 'p');
         // The producer digest is part of the set digest, so without resealing the case would be
         // refused for the set digest and say nothing about the length.
         reseal(rows, expected);
       }},
      {"a volume label on every row and expected",
       [](std::vector<Json>& rows, Expected& expected) {
         // The label has to be expected and stand on the closing rows alike. It is not among the
         // inputs of the set digest, so no reseal is needed.
         expected.binding.volumeLabelHex = "4d4f525645";
         expected.binding.volumeLabelCapacityEvidenceSHA256 = digestOf('7');
         for (Json* row : closingRows(rows)) {
           (*row)["volume_label_hex"] = expected.binding.volumeLabelHex;
           (*row)["volume_label_capacity_evidence_sha256"] = digestOf('7');
         }
       }},
  };
  for (const RowCase& accepted : cases) {
    // Fresh rows and a fresh expectation for each case, so that no change carries over to the
    // next.
    std::vector<Json> changed = rows();
    Expected expected = expectedReplay();
    accepted.change(changed, expected);
    const V2LiveTerminalReplayProof proof = V2LiveTerminalReplayProof::validate(changed, expected);
    EXPECT_EQ(proof.sequence, 11u) << accepted.what;
    // The digest is still the one the run wrote, although some cases changed the terminal row: the
    // proof takes the stored digest and does not hash the row again.
    EXPECT_EQ(proof.digest, chain.digests.back()) << accepted.what;
  }
}

// Each case makes one departure from a journal that would otherwise be proven. These rows never
// pass through the ledger, so the replay itself has to check the order, the links and the sequence
// numbers of the closing rows, and the type and spelling of their values.
TEST_F(TerminalReplayTest, RefusesEveryDepartureFromACompleteLiveSuccess) {
  const RowCase cases[] = {
      {"three rows",
       [](std::vector<Json>& rows, Expected&) { rows.erase(rows.begin(), rows.end() - 3); }},
      {"stopped at the candidate", [](std::vector<Json>& rows, Expected&) { rows.pop_back(); }},
      {"a row after the terminal",
       [](std::vector<Json>& rows, Expected&) { rows.push_back(rows[rows.size() - 4]); }},
      {"receipts swapped",
       [](std::vector<Json>& rows, Expected& expected) {
         // The receipts move together with their ordinals and the set digest is made to fit, so
         // what remains to refuse is the order.
         std::swap(receiptAt(rows, 2), receiptAt(rows, 3));
         reseal(rows, expected);
       }},
      {"ordinal as text",
       [](std::vector<Json>& rows, Expected&) { receiptAt(rows, 2)["ordinal"] = "3"; }},
      {"a receipt missing",
       [](std::vector<Json>& rows, Expected&) { gatesRow(rows)["live_gate_receipts"].erase(12); }},
      {"a producer digest of 129 bytes",
       [](std::vector<Json>& rows, Expected& expected) {
         receiptAt(rows, 1)["producer_digest"] = std::string(129, 'p');
         reseal(rows, expected);
       }},
      {"an empty producer digest",
       [](std::vector<Json>& rows, Expected& expected) {
         receiptAt(rows, 1)["producer_digest"] = "";
         reseal(rows, expected);
       }},
      {"an evidence digest in upper case",
       [](std::vector<Json>& rows, Expected& expected) {
         // The right length and valid hexadecimal digits: what is refused is the upper case.
         receiptAt(rows, 1)["evidence_digest"] = std::string(64, 'A');
         reseal(rows, expected);
       }},
      {"the session in upper case on every row",
       [](std::vector<Json>& rows, Expected&) {
         for (Json* row : closingRows(rows)) (*row)["session_uuid"] = kBrokerSession.uppercase();
       }},
      {"another session expected",
       [](std::vector<Json>&, Expected& expected) {
         expected.session = Uuid::random().lowercase();
       }},
      {"the session expected in upper case",
       [](std::vector<Json>&, Expected& expected) {
         // The same UUID in another spelling. Sessions are compared as text, and the lowercase
         // form is the one that is accepted.
         expected.session = kBrokerSession.uppercase();
       }},
      {"the set digest in upper case on every row",
       [](std::vector<Json>& rows, Expected&) {
         // The three rows are changed alike, so they still agree and differ from the recomputed
         // digest only in the case of the letters.
         for (Json* row : closingRows(rows)) {
           std::string digest = (*row)["gate_set_digest"];
           for (char& c : digest) c = static_cast<char>(std::toupper(c));
           (*row)["gate_set_digest"] = digest;
         }
       }},
      {"physical authority on the candidate",
       [](std::vector<Json>& rows, Expected&) { candidateRow(rows)["physical_authority"] = true; }},
      {"production complete on the candidate",
       [](std::vector<Json>& rows, Expected&) {
         candidateRow(rows)["production_complete"] = true;
       }},
      {"no source identity digest, even expected empty",
       [](std::vector<Json>& rows, Expected& expected) {
         // With the field gone and the expectation empty, a reader that took a missing value for
         // an empty one would find them equal. The field has to be there.
         for (Json* row : closingRows(rows)) row->erase("source_identity_digest");
         expected.binding.sourceIdentityDigest.clear();
       }},
      {"a volume label that is not text",
       [](std::vector<Json>& rows, Expected&) { gatesRow(rows)["volume_label_hex"] = 0; }},
      {"a volume label not expected",
       [](std::vector<Json>& rows, Expected&) { candidateRow(rows)["volume_label_hex"] = "41"; }},
      {"another profile version expected",
       [](std::vector<Json>&, Expected& expected) { expected.binding.profileVersion = 2; }},
      {"another journal anchor expected",
       [](std::vector<Json>&, Expected& expected) { expected.binding.sourceJournalAnchor = digestOf('0'); }},
      {"a host return that is not one",
       [](std::vector<Json>& rows, Expected&) {
         // The fourth row from the end is the one the gates follow, and it has to be a host return
         // in kind as well as in position.
         rows[rows.size() - 4]["effect_kind"] = "DA_RELEASED";
       }},
      {"a host return that claims readiness",
       [](std::vector<Json>& rows, Expected&) { rows[rows.size() - 4]["ready"] = true; }},
      {"candidate not after the gates",
       [](std::vector<Json>& rows, Expected&) { candidateRow(rows)["previous"] = digestOf('0'); }},
      {"candidate sequence skipped",
       [](std::vector<Json>& rows, Expected&) { candidateRow(rows)["sequence"] = 11; }},
  };
  for (const RowCase& refused : cases) {
    std::vector<Json> changed = rows();
    Expected expected = expectedReplay();
    refused.change(changed, expected);
    // The exact type matters: an error from the JSON library for a missing or mistyped field would
    // fail the case, so the replay has to turn such faults into its own refusal.
    EXPECT_THROW(V2LiveTerminalReplayProof::validate(changed, expected), V2LiveTerminalReplayError)
        << refused.what;
  }
}

}  // namespace
}  // namespace morve
