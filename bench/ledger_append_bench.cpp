// A journal row costs one write and one fsync; everything else the ledger
// does for it (reading and verifying the journal before and after, checking
// the row) should stay within the same again. The two benchmarks append the
// same rows, one through the ledger and one as a bare write and fsync, to
// journals of up to kRowsPerJournal rows in a folder under TMPDIR.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/broker/ledger.h"
#include "platform/durable_file.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

// Native effect rows of about 1,500 bytes: a full journal holds some 60 KB,
// close to its cap of 65,535 bytes.
constexpr std::int64_t kRowsPerJournal = 40;

V2BrokerBinding benchBinding() {
  return V2BrokerBinding{
      .operationUUID = Uuid::random(),
      .targetTokenDigest = std::string(64, 'a'),
      .targetGeneration = std::string(64, 'b'),
      .profileID = "PROFILE_EXT2_SINGLE_MEDIA",
      .profileVersion = 1,
      .profileDigest = std::string(64, 'c'),
      .manifestDigest = std::string(64, 'd'),
      .sourceJournalAnchor = std::string(64, 'e'),
      .sourceIdentityDigest = std::string(64, 'f'),
      .payloadPolicyDigest = std::string(64, '1'),
      .sourceShareDigest = std::string(64, '2'),
      .volumeLabelHex = "",
      .volumeLabelCapacityEvidenceSHA256 = "",
  };
}

// One operation's journal and its tail, as the broker core keeps them.
struct Journal {
  Uuid operation = Uuid::random();
  V2BrokerBinding binding = benchBinding();
  Uuid session = Uuid::random();
  std::string previous;
  std::int64_t sequence = 0;

  static Journal start(V2BrokerLedger& ledger) {
    Journal journal;
    journal.previous = ledger.append(journal.operation, "OPERATION_BOUND", journal.binding,
                                     std::string(64, '0'), 1, true);
    journal.sequence = 1;
    return journal;
  }

  void appendEffect(V2BrokerLedger& ledger) {
    const V2LedgerAppend effect{
        .authorizationFormDigest = std::string(64, '3'),
        .nativeEffect = V2BrokerNativeEffect::carrierStarted,
        .nativeResultDigest = std::string(64, '4'),
        .nativeResultDetail = "carrier pid=4242 result=0 detail=started under the writer role",
        .sessionID = session,
    };
    previous = ledger.append(operation, "NATIVE_EFFECT_CARRIER_STARTED", binding, previous,
                             sequence + 1, false, effect);
    ++sequence;
  }
};

void BM_LedgerAppendWithFsync(benchmark::State& state) {
  const testing::TemporaryFolder folder("morve-bench");
  V2BrokerLedger ledger(folder.path(), static_cast<std::uint32_t>(::geteuid()));
  Journal journal = Journal::start(ledger);
  for (auto _ : state) {
    if (journal.sequence == kRowsPerJournal) {
      state.PauseTiming();
      journal = Journal::start(ledger);
      state.ResumeTiming();
    }
    journal.appendEffect(ledger);
  }
}

// The stored lines of one full journal written by the ledger.
std::vector<std::string> fullJournalLines(const std::filesystem::path& folder) {
  V2BrokerLedger ledger(folder, static_cast<std::uint32_t>(::geteuid()));
  Journal journal = Journal::start(ledger);
  while (journal.sequence < kRowsPerJournal) journal.appendEffect(ledger);
  std::vector<std::string> lines;
  for (const Json& row : ledger.rows(journal.operation)) {
    lines.push_back(V2BrokerLedger::encode(row) + "\n");
  }
  return lines;
}

UniqueFd startBareJournal(int directoryFd, const std::string& firstLine) {
  const std::string name = Uuid::random().lowercase() + ".jsonl";
  createFileOnceAt(directoryFd, name, asBytes(firstLine));
  return openFileAt(directoryFd, name, FileAccess::append);
}

void BM_BareWriteAndFsync(benchmark::State& state) {
  const testing::TemporaryFolder folder("morve-bench");
  const std::vector<std::string> lines = fullJournalLines(folder.path());
  const UniqueFd directory = openDirectory(folder.path());
  UniqueFd file = startBareJournal(directory.get(), lines[0]);
  std::size_t next = 1;
  for (auto _ : state) {
    if (next == lines.size()) {
      state.PauseTiming();
      file = startBareJournal(directory.get(), lines[0]);
      next = 1;
      state.ResumeTiming();
    }
    const std::string& line = lines[next++];
    if (::write(file.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(file.get()) != 0) {
      state.SkipWithError("write or fsync failed");
      break;
    }
  }
}

BENCHMARK(BM_LedgerAppendWithFsync)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareWriteAndFsync)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace morve
