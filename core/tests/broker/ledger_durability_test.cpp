// The journal as it is found after the writer is gone: read by a process
// that never wrote it, damaged on purpose, cut short by a crash at every
// byte, or left with a torn row by a write that stopped part-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/broker/ledger.h"
#include "core/tests/broker/ledger_test_support.h"
#include "platform/log.h"
#include "platform/testing/fresh_process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/syscall_fault.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

using namespace ledger_test;
using testing::FreshRun;
using testing::reportToFirstRun;
using testing::runTestProgramAgain;
using Code = V2BrokerErrorCode;

// Checks what a journal file yields once its writer has stopped, been cut off or had the file
// altered: exactly the rows that were acknowledged, or a journalIO refusal. A Chain keeps the
// digests that its appends should have left on disk, and the tests rewrite the file behind the
// ledger's back and compare what is read with those digests. Reading is done by the ledger that
// wrote the rows, by a new ledger object, or by this program started again with two environment
// variables set. Scenarios that need a file size limit run in forked children, which send back a
// failure text through a pipe, empty when all went well.
constexpr const char* kReloadFolderVariable = "MORVE_LEDGER_TEST_RELOAD_FOLDER";
constexpr const char* kReloadOperationVariable = "MORVE_LEDGER_TEST_RELOAD_OPERATION";
// The reader writes on this descriptor and the first run collects from it, so both sides have to
// be given the same number.
constexpr int kReloadReportFd = 3;

// Started again with the two variables set, this test program is a reader
// that never wrote the journal: it loads it, reports the digest of each row
// (or the error) on descriptor 3 and exits before any test runs.
class ReloadInFreshProcess : public ::testing::Environment {
 public:
  // Both variables must be present for the reader role. In an ordinary run they are absent, so
  // this returns at once and the tests go ahead.
  void SetUp() override {
    const char* folder = std::getenv(kReloadFolderVariable);
    const char* operation = std::getenv(kReloadOperationVariable);
    if (folder == nullptr || operation == nullptr) return;
    std::string report;
    int status = 0;
    try {
      V2BrokerLedger ledger(folder, static_cast<std::uint32_t>(::getuid()));
      for (const std::string& digest : digestsOf(ledger.rows(*Uuid::parse(operation)))) {
        report += digest + "\n";
      }
    } catch (const std::exception& error) {
      // Assigned, not appended: a report is either a full list of digests or a single error line,
      // which lets the tests compare it as a whole.
      report = std::string("error ") + error.what() + "\n";
      status = 1;
    }
    reportToFirstRun(kReloadReportFd, report, status);
  }
};

// The initializer registers the environment before main runs, so its SetUp comes ahead of the
// first test. GoogleTest owns the object; the pointer is there only to give the registration a
// place to happen.
[[maybe_unused]] const auto* const kReloadEnvironment =
    ::testing::AddGlobalTestEnvironment(new ReloadInFreshProcess);

// Hands folder and operation over as NAME=value strings. The reader shares no memory with this
// process, so nothing the writing ledger remembers can influence the result.
FreshRun reloadInFreshProcess(const std::filesystem::path& folder, const Uuid& operation) {
  return runTestProgramAgain({std::string(kReloadFolderVariable) + "=" + folder.string(),
                              std::string(kReloadOperationVariable) + "=" + operation.lowercase()},
                             kReloadReportFd);
}

// Builds the text the reader reports on success: one digest per row, in order, each closed by a
// line feed.
std::string lines(const std::vector<std::string>& digests) {
  std::string text;
  for (const std::string& digest : digests) text += digest + "\n";
  return text;
}

// Gives each test its own folder and a ledger that writes there. Helpers take the Chain, whose
// operation decides the journal's file name.
class LedgerDurabilityTest : public ::testing::Test {
 protected:
  std::filesystem::path journalPath(const Chain& chain) const {
    return folder.path() / V2BrokerLedger::name(chain.operation);
  }

  // A new ledger object, so that nothing read before is remembered.
  std::optional<Code> loadError(const Chain& chain) {
    V2BrokerLedger reader(folder.path(), static_cast<std::uint32_t>(::getuid()));
    return errorOf([&] { reader.rows(chain.operation); });
  }

  // May be called several times in one test: each Chain is a separate operation, so the journals
  // lie side by side in the folder. After the four appends the chain is ready to append row 5.
  Chain fourRowChain() {
    Chain chain;
    chain.append(ledger, "OPERATION_BOUND");
    chain.append(ledger, "ROW_2");
    chain.append(ledger, "ROW_3");
    chain.append(ledger, "ROW_4");
    return chain;
  }

  // Must stay declared before the ledger, whose initializer uses its path; members are built in
  // declaration order and destroyed in reverse.
  TemporaryFolder folder;
  V2BrokerLedger ledger{folder.path(), static_cast<std::uint32_t>(::getuid())};
};

TEST_F(LedgerDurabilityTest, AFreshProcessVerifiesEveryRowThatWasWritten) {
  Chain chain;
  writeSuccessJournal(ledger, chain);
  const FreshRun reload = reloadInFreshProcess(folder.path(), chain.operation);
  // The report is streamed on failure because it then holds the reader's error line.
  EXPECT_EQ(reload.exitStatus, 0) << reload.report;
  EXPECT_EQ(reload.report, lines(chain.digests));
}

TEST_F(LedgerDurabilityTest, AFreshProcessRefusesADamagedJournal) {
  Chain chain = fourRowChain();
  std::string text = readText(journalPath(chain));
  // Turns "ROW_3" into "XOW_3". The row keeps its length and is still well-formed JSON, so the
  // damage does not show in the file's shape.
  text[text.find("ROW_3")] = 'X';
  writeText(journalPath(chain), text);
  const FreshRun reload = reloadInFreshProcess(folder.path(), chain.operation);
  EXPECT_EQ(reload.exitStatus, 1);
  // Rows 1 and 2 are intact, yet no digest is reported: damage in a complete row refuses the whole
  // journal instead of yielding the part before it.
  EXPECT_EQ(reload.report, "error journalIO\n");
}

// ---- Damage ---------------------------------------------------------------

// Each damaged journal is read by a new reader and by the ledger that wrote
// it, which has just verified the undamaged bytes.
TEST_F(LedgerDurabilityTest, RefusesAJournalWithAnyByteOfAnyRowChanged) {
  const Chain chain = fourRowChain();
  const std::string original = readText(journalPath(chain));
  // Stops one short of the end, because the final line feed has its own cases below. Line feeds
  // between rows are included; changing one runs two rows together.
  for (std::size_t offset = 0; offset + 1 < original.size(); ++offset) {
    std::string damaged = original;
    // Flipping the lowest bit guarantees a different byte: '1' (0x31) becomes '0' (0x30), and a
    // line feed (0x0a) becomes 0x0b.
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
    // The previous round ended in a refusal, so the good bytes go back first. Each offset then
    // tests whether a ledger that has just accepted this journal notices a change of the same
    // length.
    writeText(journalPath(chain), original);
    ASSERT_EQ(ledger.rows(chain.operation).size(), 4u);
    writeText(journalPath(chain), damaged);
    ASSERT_EQ(errorOf([&] { ledger.rows(chain.operation); }), Code::journalIO) << "byte " << offset;
    ASSERT_EQ(loadError(chain), Code::journalIO) << "byte " << offset;
  }
  // The last row's line feed damaged: that row was confirmed, so it is
  // damage, not a torn write; the journal is refused and nothing is cut.
  for (const char terminator : {'\x0b', '\x00', '*', '}', ' '}) {
    // Only the last byte is replaced, so the file keeps its full size. That is what separates this
    // from a torn write, which leaves a shorter file.
    std::string unterminated = original;
    unterminated.back() = terminator;
    writeText(journalPath(chain), unterminated);
    EXPECT_EQ(errorOf([&] { ledger.rows(chain.operation); }), Code::journalIO) << int(terminator);
    EXPECT_EQ(loadError(chain), Code::journalIO) << int(terminator);
    Chain next = chain;
    EXPECT_EQ(errorOf([&] { next.append(ledger, "ROW_5"); }), Code::journalIO) << int(terminator);
    // A ledger that took the bad ending for a tear would cut row 4 here, or write row 5 over it.
    // The file has to stay as it was, byte for byte.
    EXPECT_EQ(readText(journalPath(chain)), unterminated) << int(terminator);
  }
  // A row stopped just before its line feed was never confirmed: cut.
  writeText(journalPath(chain), original.substr(0, original.size() - 1));
  // All of row 4's JSON is present, yet three digests come back: the line feed is what completes a
  // row.
  EXPECT_EQ(digestsOf(ledger.rows(chain.operation)),
            std::vector<std::string>(chain.digests.begin(), chain.digests.begin() + 3));
}

TEST_F(LedgerDurabilityTest, RefusesRowsDroppedDuplicatedReorderedOrForged) {
  Chain chain = fourRowChain();
  chain.append(ledger, "ROW_5");
  const std::vector<std::string> rows = linesOf(readText(journalPath(chain)));
  Chain other = fourRowChain();
  const std::vector<std::string> otherRows = linesOf(readText(journalPath(other)));

  // The third row gets a new phase and, through forgedLine below, a digest that fits it. Taken
  // alone the row is consistent; the fourth row still names the old digest as its predecessor.
  Json alteredMiddle = Json::parse(rows[2]);
  alteredMiddle["phase"] = "ROW_X";
  Json foreignDigest = Json::parse(rows[4]);
  // A properly formed digest, but of the fourth row's text. The fifth row has no successor whose
  // link would expose it, so its own digest has to be checked.
  foreignDigest["digest"] = V2BrokerLedger::hash(asBytes(rows[3]));
  Json upperDigest = Json::parse(rows[4]);
  std::string upper = upperDigest["digest"];
  // Same hexadecimal value, different spelling: the digest must match as text. The cast is needed
  // because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upperDigest["digest"] = upper;

  struct DamageCase {
    std::string label;
    std::vector<std::string> lines;
  };
  // The first six cases only drop, repeat or move untouched lines, so each line's own digest still
  // holds and the order has to give them away. Swapping two rows, for instance, gives 1, 3, 2, 4,
  // 5.
  const std::vector<DamageCase> cases = {
      {"first row dropped", {rows[1], rows[2], rows[3], rows[4]}},
      {"middle row dropped", {rows[0], rows[1], rows[3], rows[4]}},
      {"middle row duplicated", {rows[0], rows[1], rows[2], rows[2], rows[3], rows[4]}},
      {"last row duplicated", {rows[0], rows[1], rows[2], rows[3], rows[4], rows[4]}},
      {"two rows swapped", {rows[0], rows[2], rows[1], rows[3], rows[4]}},
      {"last row moved first", {rows[4], rows[0], rows[1], rows[2], rows[3]}},
      {"middle row rewritten with a matching digest",
       {rows[0], rows[1], forgedLine(alteredMiddle), rows[3], rows[4]}},
      {"last row with another row's digest",
       {rows[0], rows[1], rows[2], rows[3], V2BrokerLedger::encode(foreignDigest)}},
      {"last row with its digest in upper case",
       {rows[0], rows[1], rows[2], rows[3], V2BrokerLedger::encode(upperDigest)}},
      {"a row of another journal spliced in", {rows[0], rows[1], otherRows[2], rows[3], rows[4]}},
  };
  for (const DamageCase& damage : cases) {
    // Each case starts from a journal this ledger has just accepted, so a refusal comes from the
    // case's own damage and not from the one before.
    writeText(journalPath(chain), joinLines(rows));
    ASSERT_EQ(digestsOf(ledger.rows(chain.operation)), chain.digests);
    writeText(journalPath(chain), joinLines(damage.lines));
    EXPECT_EQ(errorOf([&] { ledger.rows(chain.operation); }), Code::journalIO) << damage.label;
    EXPECT_EQ(loadError(chain), Code::journalIO) << damage.label;
  }
  // Refusals leave no lasting mark: once the right bytes are back, the same ledger reads all five
  // rows again.
  writeText(journalPath(chain), joinLines(rows));
  EXPECT_EQ(digestsOf(ledger.rows(chain.operation)), chain.digests);
}

TEST_F(LedgerDurabilityTest, ARefusedCreateVouchesForNothing) {
  Chain chain;
  chain.append(ledger, "OPERATION_BOUND");
  ASSERT_EQ(ledger.rows(chain.operation).size(), 1u);
  // Repeats the first append for an operation whose journal already exists, which is refused as
  // replay.
  EXPECT_EQ(errorOf([&] {
              ledger.append(chain.operation, "OPERATION_BOUND", chain.binding, kZeroDigest, 1,
                            true);
            }),
            Code::replay);
  // The very row the refused create would have written, now in the file twice.
  const std::string line = readText(journalPath(chain));
  writeText(journalPath(chain), line + line);
  // Had the ledger noted the refused row as written, it might take the second copy for its own. It
  // must judge the file by its contents and refuse the duplicate.
  EXPECT_EQ(errorOf([&] { ledger.rows(chain.operation); }), Code::journalIO);
}

// ---- Crashes and torn rows -------------------------------------------------

TEST_F(LedgerDurabilityTest, ACutInsideTheLastRowLeavesExactlyTheRowsBeforeIt) {
  Chain chain = fourRowChain();
  const std::string original = readText(journalPath(chain));
  // Starting at size - 2 skips the file's final line feed and finds the one that ends row 3. With
  // "a\nb\n" (size 4) the search from index 2 finds index 1, so the last row starts at 2.
  const std::size_t lastRowStart = original.rfind('\n', original.size() - 2) + 1;
  const std::vector<std::string> before(chain.digests.begin(), chain.digests.end() - 1);

  // Runs from a cut exactly at the row boundary, where row 4 is wholly absent, to one that lacks
  // just the line feed.
  for (std::size_t cut = lastRowStart; cut < original.size(); ++cut) {
    writeText(journalPath(chain), original.substr(0, cut));
    V2BrokerLedger reader(folder.path(), static_cast<std::uint32_t>(::getuid()));
    LogCapture capture;
    ASSERT_EQ(digestsOf(reader.rows(chain.operation)), before) << "cut at " << cut;
    // A cut on the boundary leaves a whole three-row journal, so nothing is logged. Any other cut
    // leaves stray bytes and is logged once.
    EXPECT_EQ(capture.messages().size(), cut == lastRowStart ? 0u : 1u) << "cut at " << cut;

    // The next row takes the torn one's place and the whole journal verifies.
    Chain next = chain;
    // Winds the copy back to the state after row 3, so that the append links to row 3's digest and
    // takes the fourth place. Left as it was, it would try to follow a row that is gone.
    next.previous = before.back();
    next.sequence = 3;
    next.digests = before;
    next.append(reader, "ROW_4B");
    const std::string repaired = readText(journalPath(chain));
    ASSERT_EQ(repaired.substr(0, lastRowStart), original.substr(0, lastRowStart));
    // Four lines show that the torn bytes were removed and did not run into the new row.
    EXPECT_EQ(linesOf(repaired).size(), 4u);
    EXPECT_EQ(digestsOf(reader.rows(chain.operation)), next.digests);
    // A cut 12 bytes into row 4, for example, must be noted as "cut 12 unacknowledged bytes after
    // row 3".
    const std::string cutNote =
        "cut " + std::to_string(cut - lastRowStart) + " unacknowledged bytes after row 3";
    const std::vector<std::string> notes = capture.messages();
    // Counted over the first read, the append and the second read together: the cut is reported
    // once, not again by each later step.
    EXPECT_EQ(std::count_if(
                  notes.begin(), notes.end(),
                  [&](const std::string& note) { return note.find(cutNote) != std::string::npos; }),
              cut == lastRowStart ? 0 : 1)
        << "cut at " << cut;
  }
}

TEST_F(LedgerDurabilityTest, AFreshProcessReadsATornJournalAsTheRowsBeforeTheTear) {
  Chain chain = fourRowChain();
  const std::string original = readText(journalPath(chain));
  // Takes away the last line feed and the 39 bytes before it, which all belong to row 4.
  writeText(journalPath(chain), original.substr(0, original.size() - 40));
  const FreshRun reload = reloadInFreshProcess(folder.path(), chain.operation);
  EXPECT_EQ(reload.exitStatus, 0) << reload.report;
  EXPECT_EQ(reload.report,
            lines(std::vector<std::string>(chain.digests.begin(), chain.digests.end() - 1)));
}

TEST_F(LedgerDurabilityTest, ATearDoesNotExcuseADamagedCompleteRow) {
  Chain chain = fourRowChain();
  std::string text = readText(journalPath(chain));
  text[text.find("ROW_2")] = 'X';
  // Two faults at once: a changed row 2 and a row 4 that lacks its last ten bytes. The tear alone
  // would be recoverable, so the refusal has to come from row 2, which is complete.
  writeText(journalPath(chain), text.substr(0, text.size() - 10));
  EXPECT_EQ(loadError(chain), Code::journalIO);
}

std::uintmax_t sizeOf(const std::filesystem::path& path) {
  return std::filesystem::file_size(path);
}

// Runs in a forked child, whose file size limit stops the next row after
// `allowedBytes` bytes, as a full disk would. Returns what went wrong, or
// nothing.
std::string failedWriteScenario(const std::filesystem::path& folder, const Chain& chain,
                                std::size_t allowedBytes) {
  const std::filesystem::path path = folder / V2BrokerLedger::name(chain.operation);
  const LogCapture quiet;
  V2BrokerLedger ledger(folder, static_cast<std::uint32_t>(::getuid()));
  // The size before the stopped write. Later sizes are measured against it to tell torn bytes from
  // acknowledged ones.
  const std::uintmax_t acknowledged = sizeOf(path);

  Chain attempt = chain;
  std::optional<Code> failed;
  {
    // The limit holds for this block only. The append refused further down therefore fails because
    // of what the ledger remembers, not because the file cannot grow.
    const testing::ScopedFileSizeLimit limit(acknowledged + allowedBytes);
    if (!limit.applied()) return "setrlimit failed";
    failed = errorOf([&] { attempt.append(ledger, "ROW_5"); });
  }
  // An append that succeeded gives an empty optional, which also differs from journalIO and is
  // reported here.
  if (failed != Code::journalIO) return "the stopped write was not journalIO";
  if (sizeOf(path) != acknowledged + allowedBytes) return "the torn bytes are not in the file";

  // Starts again from the acknowledged rows, so the next append is one that would fit the journal;
  // only the earlier failure can be the reason to refuse it.
  attempt = chain;
  if (errorOf([&] { attempt.append(ledger, "ROW_5"); }) != Code::journalIO) {
    return "an append after the failed write was taken before a reload";
  }
  if (sizeOf(path) != acknowledged + allowedBytes) return "the refused append changed the file";

  // Reading the journal back drops the torn bytes and also lifts the block on appends, as the
  // append after it shows.
  if (digestsOf(ledger.rows(chain.operation)) != chain.digests) {
    return "the reload did not give exactly the acknowledged rows";
  }
  attempt = chain;
  attempt.append(ledger, "ROW_5");
  if (digestsOf(ledger.rows(chain.operation)) != attempt.digests) {
    return "the journal does not verify after the next append";
  }
  return {};
}

TEST_F(LedgerDurabilityTest, AfterAFailedWriteRefusesAppendsUntilTheJournalIsReadBack) {
  const Chain probe = fourRowChain();
  // Rows "ROW_4" and "ROW_5" of chains like this have the same length.
  const std::size_t rowBytes = linesOf(readText(journalPath(probe))).back().size() + 1;

  // Three places to stop: before the first byte, early in the row, and after everything but the
  // line feed. With 0 bytes allowed nothing is torn, yet appends must still be refused until a
  // reload.
  for (const std::size_t allowedBytes : {std::size_t{0}, std::size_t{10}, rowBytes - 1}) {
    const Chain chain = fourRowChain();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither goes on to run the remaining tests nor runs
    // this process's destructors and exit handlers a second time.
    if (child == 0) {
      readEnd.reset();
      const std::string failure = failedWriteScenario(folder.path(), chain, allowedBytes);
      const ssize_t written = ::write(writeEnd.get(), failure.data(), failure.size());
      ::_exit(written == static_cast<ssize_t>(failure.size()) ? 0 : 1);
    }
    // As long as the parent holds a write end itself, read would never report the end of the pipe
    // and the loop below would hang.
    writeEnd.reset();
    std::string failure;
    char buffer[512];
    // The pipe is drained before waitpid, so a child with a long message cannot block on a full
    // pipe while the parent waits for it.
    for (ssize_t count; (count = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
      failure.append(buffer, static_cast<std::size_t>(count));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << allowedBytes;
    EXPECT_EQ(failure, "") << "with " << allowedBytes << " bytes allowed";
    // The parent's ledger wrote four rows and the child added the fifth. Reading must follow the
    // file, not the parent's own memory of it.
    EXPECT_EQ(ledger.rows(chain.operation).size(), 5u) << allowedBytes;
  }
}

// Runs in a forked child whose file size limit stops the first row of a
// new journal (and an authorization form's reservation) part-way, as a
// full disk or a crash would. Returns what went wrong, or nothing.
std::string failedCreateScenario(const std::filesystem::path& folder) {
  const LogCapture quiet;
  V2BrokerLedger ledger(folder, static_cast<std::uint32_t>(::getuid()));
  Chain chain;
  const std::string form(64, 'e');
  {
    // Twenty bytes is less than either a first row or a reservation needs, so both writes stop
    // part-way under the same limit.
    const testing::ScopedFileSizeLimit limit(20);
    if (!limit.applied()) return "setrlimit failed";
    if (errorOf([&] { chain.append(ledger, "OPERATION_BOUND"); }) != Code::journalIO) {
      return "the stopped first row was not journalIO";
    }
    if (errorOf([&] { ledger.reserveAuthorizationForm(form, chain.operation, Uuid::random()); }) !=
        Code::journalIO) {
      return "the stopped reservation was not journalIO";
    }
  }
  // The journal's name may appear only with a complete first row behind it; otherwise the retry
  // below would meet a file it can neither load nor create.
  if (ledger.exists(chain.operation)) return "a partial first row took the journal's name";
  if (!std::filesystem::is_empty(folder)) return "the stopped writes left files behind";
  // Keeps the operation and resets everything else, so the retry shows that this very operation
  // can still be created.
  chain = Chain{.operation = chain.operation};
  if (errorOf([&] { chain.append(ledger, "OPERATION_BOUND"); })) return "the journal could not be created after all";
  if (ledger.rows(chain.operation).size() != 1u) return "the created journal does not load";
  // The same form as in the stopped attempt: a reservation that failed must not count as spent.
  if (errorOf([&] { ledger.reserveAuthorizationForm(form, chain.operation, Uuid::random()); })) {
    return "the form could not be reserved after all";
  }
  return {};
}

// Runs `scenario` in a forked child and returns what it reported.
std::string inForkedChild(const std::function<std::string()>& scenario) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    readEnd.reset();
    const std::string failure = scenario();
    const ssize_t written = ::write(writeEnd.get(), failure.data(), failure.size());
    ::_exit(written == static_cast<ssize_t>(failure.size()) ? 0 : 1);
  }
  writeEnd.reset();
  std::string failure;
  char buffer[512];
  for (ssize_t count; (count = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
    failure.append(buffer, static_cast<std::size_t>(count));
  }
  int status = 0;
  // A child that crashed or could not send its text may have reported nothing, which would read as
  // success. The added note keeps the result from being empty in that case.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    failure += " (the child did not exit cleanly)";
  }
  return failure;
}

// Once a first row was written in place: a crash before it was whole left
// a torn or empty file under the journal's name, which from then on could
// neither be loaded (journalIO) nor created (replay).
TEST_F(LedgerDurabilityTest, AFirstRowStoppedPartWayLeavesTheJournalFreeToCreate) {
  // The fork keeps the file size limit inside the child, away from this process and the tests that
  // follow.
  EXPECT_EQ(inForkedChild([&] { return failedCreateScenario(folder.path()); }), "");
}

TEST_F(LedgerDurabilityTest, OpeningTheFolderRemovesTemporariesOfInterruptedPublishes) {
  Chain chain = fourRowChain();
  // The prefix followed by a UUID is the form of name that gets removed. The file beside it has
  // the prefix but no UUID and must survive, so the prefix alone is not enough.
  const std::string stale = ".morve-" + Uuid::random().lowercase();
  writeText(folder.path() / stale, "{\"sequence\":1,");
  writeText(folder.path() / ".morve-keep", "not a temporary's name");
  const LogCapture capture;
  // Constructing a ledger is what does the removal. The fixture's own ledger was opened before the
  // stale file existed, so a second one is needed.
  const V2BrokerLedger reopened(folder.path(), static_cast<std::uint32_t>(::getuid()));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / stale));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / ".morve-keep"));
  EXPECT_EQ(loadError(chain), std::nullopt);
}

// A failed fsync reaches the caller as journalIO (the case name, which
// callers compare) with its step and errno in the detail and the log.
TEST_F(LedgerDurabilityTest, AFailedFlushKeepsItsStepAndErrno) {
  Chain chain = fourRowChain();
  const LogCapture capture;
  std::string text;
  std::string detail;
  // The error texts are copied out and checked afterwards. If the append did not throw, they stay
  // empty and the checks below fail.
  ASSERT_TRUE(testing::runWithFailingCall(SYS_fsync, EIO, [&] {
    try {
      Chain attempt = chain;
      attempt.append(ledger, "ROW_5");
    } catch (const V2BrokerError& error) {
      text = error.what();
      detail = error.detail();
    }
  }));
  EXPECT_EQ(text, "journalIO");
  EXPECT_NE(detail.find("fsync"), std::string::npos) << detail;
  EXPECT_NE(detail.find("EIO"), std::string::npos) << detail;
  const std::vector<std::string> logged = capture.messages();
  // The log line has to carry the whole detail given to the caller, not merely mention fsync.
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                          [&](const std::string& line) { return line.find(detail) != std::string::npos; }))
      << detail;
}

// ---- Owners (root only) ----------------------------------------------------

constexpr uid_t kOtherUser = 65534;

// Reuses the durability fixture, but skips unless the effective user is root.
class LedgerOwnerTest : public LedgerDurabilityTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "changing a file's owner needs root";
  }
};

TEST_F(LedgerOwnerTest, RefusesALedgerFolderOfAnotherOwner) {
  // A group of -1 leaves the group unchanged, so the owner is the only difference.
  ASSERT_EQ(::chown(folder.path().c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
  // The refusal comes from the constructor, before any journal is touched.
  EXPECT_EQ(errorOf([&] { const V2BrokerLedger opened(folder.path(), ::getuid()); }),
            Code::journalIO);

  // A ledger kept for that owner by a process of another user would make a
  // journal the load refuses: no journal is made at all.
  V2BrokerLedger foreign(folder.path(), kOtherUser);
  Chain chain;
  EXPECT_EQ(errorOf([&] { chain.append(foreign, "OPERATION_BOUND"); }), Code::journalIO);
  EXPECT_FALSE(foreign.exists(chain.operation));
}

TEST_F(LedgerOwnerTest, RefusesAJournalOfAnotherOwner) {
  Chain chain = fourRowChain();
  ASSERT_EQ(::chown(journalPath(chain).c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
  // Root could read the file whoever owns it, so this refusal comes from the ledger's own owner
  // check. It also applies to a ledger that wrote the rows itself.
  EXPECT_EQ(errorOf([&] { ledger.rows(chain.operation); }), Code::journalIO);
  const std::string before = readText(journalPath(chain));
  EXPECT_EQ(errorOf([&] { chain.append(ledger, "ROW_5"); }), Code::journalIO);
  // The refused append must not have written anything either.
  EXPECT_EQ(readText(journalPath(chain)), before);
}

}  // namespace
}  // namespace morve
