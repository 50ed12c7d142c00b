// The daemon's batch provider on the real road: the installed daemon, image
// files as USB sticks, Marnock as a session user with one runtime client per
// target and the real carriers. Each batch is admitted from the canonical
// batch document the clients register with, its targets are captured and
// activated in the batch's order, stopped where a client cancels, and every
// target's return is observed by the provider's one-second monitor, which
// writes the slot's durable cleanup receipt into the slot's "returns" folder.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/morv_road.h"
#include "platform/canonical_json.h"
#include "platform/testing/privileged.h"
#include "platform/testing/test_limit.h"

namespace morve::e2e {
namespace {

constexpr std::uint64_t kTargetBytes = 2ULL << 30;
constexpr std::uint64_t kPictureBytes = 6ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 20;
// Two targets show the order; every guest boot costs seconds of the suite.
constexpr int kSerialTargets = 2;

class BatchProviderEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
    root_ = std::make_unique<InstalledRoot>(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
    daemon_ = std::make_unique<RunningDaemon>(*root_);
    source_ = generateDcp(root_->sharedFolder("source") / "MORVE_E2E_SMPTE", "Morve batch provider", kPictureBytes,
                          kSoundBytes);
  }

  void TearDown() override {
    if (HasFailure() && daemon_) std::cout << "daemon log:\n" << daemon_->log();
  }

  MarnockRun run(const ImageSticks& sticks, const std::string& mode, const fs::path& work,
                 const std::function<void(const MarnockLine&)>& onLine = {}, bool freshLogin = false,
                 const std::vector<std::string>& settings = {}) {
    MarnockJob job{.source = source_,
                   .targets = sticks.names(),
                   .mode = mode,
                   .work = work,
                   .freshLogin = freshLogin,
                   .settings = settings};
    MarnockRun result = runMarnock(*root_, job, onLine);
    if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << result.output();
    return result;
  }

  // The cleanup receipts the daemon persisted for `slot`.
  std::vector<Json> receipts(int slot) const {
    std::vector<Json> found;
    const fs::path folder = root_->path() / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker" /
                            ("slot" + std::to_string(slot)) / "returns";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path());
      found.push_back(Json::parse(in));
    }
    return found;
  }

  // Slot `slot` has exactly one durable receipt of `result`, written after
  // every owner of its target let go and the target was back on the host.
  void expectReceipt(int slot, const std::string& result, const std::string& reason = {}) {
    const std::vector<Json> found = receipts(slot);
    ASSERT_EQ(found.size(), 1u) << "slot " << slot;
    const Json& receipt = found.front();
    EXPECT_EQ(receipt.value("schema", ""), "s4_native_cleanup_receipt_v1");
    EXPECT_EQ(receipt.value("result", ""), result) << receipt.dump();
    if (!reason.empty()) {
      EXPECT_EQ(receipt.value("terminalReason", ""), reason) << receipt.dump();
    }
    for (const char* flag : {"masterClosed", "writerBorrowerClosed", "verifierBorrowerClosed", "vmStopped",
                             "exlockReleased", "daClaimReleased", "serviceJobOwnershipReleased", "hostReturnComplete",
                             "durable"}) {
      EXPECT_EQ(receipt.value(flag, false), true) << flag << " of slot " << slot << ": " << receipt.dump();
    }
    EXPECT_EQ(receipt["context"].value("slot", -1), slot);
    EXPECT_EQ(receipt.value("providerEpoch", "").size(), 36u);
  }

  // Nothing holds any stick any more.
  static void expectReleased(const ImageSticks& sticks) {
    for (std::size_t n = 0; n < sticks.size(); ++n) {
      EXPECT_EQ(sticks.holdersAfter(n), std::vector<std::string>{})
          << "target " << n + 1 << " still held";
    }
  }

  // The job folder of `slot` in Marnock's work folder.
  static fs::path jobFolder(const fs::path& work, int slot) {
    for (const auto& entry : fs::directory_iterator(work)) {
      if (entry.path().filename().string().starts_with("operation-")) {
        return entry.path() / ("job" + std::to_string(slot));
      }
    }
    return {};
  }

  // What a user's cancel of one target leaves for its runtime client.
  static void cancelTarget(const fs::path& work, int slot) {
    const fs::path job = jobFolder(work, slot);
    std::ifstream in(job / "S4_CONFIG.json");
    const Json configuration = Json::parse(in);
    const fs::path request = job / "CLIENT_CANCEL_REQUEST";
    std::ofstream(request) << "CANCEL " << configuration.value("operation_uuid", "") << "\n";
    ::chmod(request.c_str(), 0644);
  }

  // Another login session, after the first has ended: a Parallel batch onto
  // `sticks` runs and writes every one of them, and gives them all back.
  void expectTheNextSessionRuns(const ImageSticks& sticks, const std::string& folder) {
    const MarnockRun next = run(sticks, "Parallel", root_->userFolder(folder), {}, true);
    ASSERT_EQ(next.status, 0) << next.output();
    for (std::size_t n = 0; n < sticks.size(); ++n) {
      EXPECT_EQ(checkTarget(sticks.image(n), source_), "") << "target " << n + 1;
    }
    expectReleased(sticks);
    EXPECT_TRUE(daemon_->running());
  }

  static std::string reportLine(const MarnockRun& run, std::size_t n) {
    const std::string start = "  target " + std::to_string(n) + " (";
    for (const MarnockLine& line : run.lines) {
      if (line.text.starts_with(start)) return line.text;
    }
    return {};
  }

  // A Parallel batch onto two sticks during which the second stick is pulled
  // out as soon as Marnock says `event` of its target. The first target is
  // written, verified and returned whatever happens to the second, and the
  // second ends with a class of its own, never as a failure of the batch.
  // False when the moment never came.
  bool runPullingTheSecondStick(ImageSticks& sticks, const std::string& folder, const std::string& event) {
    std::atomic<bool> pulled = false;
    const std::string trigger = "MORV target 2 (" + sticks.names()[1] + "): " + event;
    const MarnockRun result = run(
        sticks, "Parallel", root_->userFolder(folder),
        [&](const MarnockLine& line) {
          if (pulled || line.text != trigger) return;
          sticks.pull(1);
          pulled = true;
        },
        true);
    EXPECT_TRUE(pulled) << "Marnock never said \"" << trigger << "\":\n" << result.output();
    if (!pulled) return false;
    EXPECT_NE(reportLine(result, 1).find(": success"), std::string::npos) << result.output() << result.clientLogs;
    EXPECT_EQ(checkTarget(sticks.image(0), source_), "");
    const std::string second = reportLine(result, 2);
    const bool ownClass = second.find(": failed [TARGET_IO_FAILURE]") != std::string::npos ||
                          second.find(": failed [TARGET_CARRIER_FAILURE]") != std::string::npos ||
                          second.find(": failed [TARGET_HOST_RETURN_FAILURE]") != std::string::npos;
    EXPECT_TRUE(ownClass) << result.output() << result.clientLogs;
    expectReceipt(0, "success");
    expectReleased(sticks);
    return true;
  }

  std::unique_ptr<InstalledRoot> root_;
  std::unique_ptr<RunningDaemon> daemon_;
  fs::path source_;
};

TEST_F(BatchProviderEndToEnd, ASerialBatchRunsInSlotOrderAndEveryTargetReturnsWithItsReceipt) {
  const ImageSticks sticks(*root_, kSerialTargets, kTargetBytes);
  const MarnockRun result = run(sticks, "Serial", root_->userFolder("serial"));
  ASSERT_EQ(result.status, 0) << result.output() << result.clientLogs;
  // The provider's own record of the order: nothing runs before every target
  // is captured, and each slot is let run only once the slot before it has
  // returned.
  const std::string log = daemon_->log();
  const auto at = [&](const std::string& phase, const std::string& detail) {
    const std::size_t found = log.find("phase=" + phase + " ");
    for (std::size_t from = found; from != std::string::npos; from = log.find("phase=" + phase + " ", from + 1)) {
      const std::size_t end = log.find('\n', from);
      if (log.substr(from, end - from).find(detail) != std::string::npos) return from;
    }
    return std::string::npos;
  };
  const std::size_t allCaptured = at("S4B_MASTER_CAPTURED", "all_captured=true");
  ASSERT_NE(allCaptured, std::string::npos) << log;
  EXPECT_LT(allCaptured, at("S4B_JOB_ACTIVE", "slot=0 "));
  for (int slot = 1; slot < kSerialTargets; ++slot) {
    const std::size_t returned = at("S4B_CANONICAL_RETURN_BARRIER", "slot=" + std::to_string(slot - 1) + " ");
    const std::size_t active = at("S4B_JOB_ACTIVE", "slot=" + std::to_string(slot) + " ");
    ASSERT_NE(returned, std::string::npos) << log;
    ASSERT_NE(active, std::string::npos) << log;
    EXPECT_LT(returned, active) << "slot " << slot << " ran before slot " << slot - 1 << " returned";
  }
  for (int slot = 0; slot < kSerialTargets; ++slot) {
    EXPECT_NE(reportLine(result, slot + 1).find(": success"), std::string::npos) << result.output();
    EXPECT_EQ(checkTarget(sticks.image(slot), source_), "") << "target " << slot + 1;
    expectReceipt(slot, "success");
  }
  for (int slot = kSerialTargets; slot < 4; ++slot) EXPECT_TRUE(receipts(slot).empty()) << slot;
  expectReleased(sticks);
}

TEST_F(BatchProviderEndToEnd, AParallelTargetCancelledByItsClientStopsAloneWhileTheOtherFinishes) {
  const ImageSticks sticks(*root_, 2, kTargetBytes);
  const fs::path work = root_->userFolder("parallel-cancel");
  std::atomic<bool> asked = false;
  const MarnockRun result = run(sticks, "Parallel", work, [&](const MarnockLine& line) {
    if (!asked && line.text == "MORV target 2 (" + sticks.names()[1] + "): copying the DCP onto the drive") {
      cancelTarget(work, 1);
      asked = true;
    }
  });
  ASSERT_TRUE(asked) << "the second target never began copying:\n" << result.output();
  EXPECT_NE(reportLine(result, 1).find(": success"), std::string::npos) << result.output() << result.clientLogs;
  EXPECT_EQ(checkTarget(sticks.image(0), source_), "");
  EXPECT_NE(reportLine(result, 2).find("cancelled"), std::string::npos) << result.output() << result.clientLogs;
  expectReceipt(0, "success");
  expectReceipt(1, "cancelled", "TARGET_CANCEL");
  expectReleased(sticks);
  EXPECT_TRUE(daemon_->running());
}

TEST_F(BatchProviderEndToEnd, ASerialBatchCancelledAsAWholeReturnsEveryTargetCancelled) {
  const ImageSticks sticks(*root_, 2, kTargetBytes);
  const fs::path work = root_->userFolder("serial-cancel");
  std::atomic<bool> asked = false;
  const MarnockRun result = run(sticks, "Serial", work, [&](const MarnockLine& line) {
    if (!asked && line.text == "MORV target 1 (" + sticks.names()[0] + "): copying the DCP onto the drive") {
      // The whole batch: the batch folder's stop request, then the running
      // target's own cancel.
      const fs::path stop = jobFolder(work, 0).parent_path() / "cancel.req";
      std::ofstream(stop) << "CANCEL\n";
      ::chmod(stop.c_str(), 0644);
      cancelTarget(work, 0);
      asked = true;
    }
  });
  ASSERT_TRUE(asked) << "the first target never began copying:\n" << result.output();
  EXPECT_NE(result.status, 0) << result.output();
  for (int slot = 0; slot < 2; ++slot) {
    EXPECT_EQ(reportLine(result, slot + 1).find(": success"), std::string::npos) << result.output();
    expectReceipt(slot, "cancelled", "BATCH_CANCEL");
  }
  expectReleased(sticks);
  EXPECT_TRUE(daemon_->running());
}

// The source's largest file (the picture track) as the target names it.
std::string largestFile(const fs::path& source) {
  fs::path largest;
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (entry.is_regular_file() && entry.file_size() > bytes) {
      bytes = entry.file_size();
      largest = entry.path();
    }
  }
  return (source.filename() / fs::relative(largest, source)).string();
}

// One byte of the second target changes between its writer and its
// verifier. The batch runs in a login session that ends with it; the next
// batch, from another login session, is not locked out by what the first
// left behind.
TEST_F(BatchProviderEndToEnd, AByteChangedBeforeTheVerifierFailsThatTargetAloneAndTheNextSessionRuns) {
  const ImageSticks sticks(*root_, 2, kTargetBytes);
  const fs::path work = root_->userFolder("changed-byte");
  // The second target's client is held while its writer finishes, so that
  // its verifier starts only once the byte has changed.
  std::atomic<pid_t> held = 0;
  std::string faultError;
  std::thread fault;
  const MarnockRun result = run(
      sticks, "Parallel", work,
      [&](const MarnockLine& line) {
        if (held != 0 || line.text != "MORV target 2 (" + sticks.names()[1] + "): copying the DCP onto the drive") return;
        const std::optional<pid_t> client = runtimeClientOf(work, 1);
        if (!client || ::kill(*client, SIGSTOP) != 0) return;
        held = *client;
        fault = std::thread([&, client = *client] {
          try {
            // The broker publishes the writer's digests once it has sealed
            // the writer, whose machine has ended by then.
            const fs::path digests = jobFolder(work, 1) / "control" / "WRITER_DIGESTS.json";
            const auto limit =
                std::chrono::steady_clock::now() + morve::testing::withinTestLimit(std::chrono::seconds(600));
            while (!fs::exists(digests) && std::chrono::steady_clock::now() < limit) {
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            if (!fs::exists(digests)) throw std::runtime_error("the writer's digests were never published");
            sticks.changeFileByte(1, largestFile(source_));
          } catch (const std::exception& error) {
            faultError = error.what();
          }
          ::kill(client, SIGCONT);
        });
      },
      true);
  if (fault.joinable()) fault.join();
  ASSERT_NE(held, 0) << "the second target never began copying:\n" << result.output();
  ASSERT_EQ(faultError, "");
  EXPECT_NE(reportLine(result, 1).find(": success"), std::string::npos) << result.output();
  EXPECT_EQ(checkTarget(sticks.image(0), source_), "");
  const std::string second = reportLine(result, 2);
  EXPECT_NE(second.find(": failed [TARGET_VERIFY_MISMATCH]"), std::string::npos) << result.output();
  EXPECT_NE(second.find("not verified"), std::string::npos) << second;
  expectReceipt(0, "success");
  expectReceipt(1, "failed", "TARGET_VERIFY_MISMATCH");
  expectReleased(sticks);

  expectTheNextSessionRuns(sticks, "next-session");
}

// The second target's guest machine dies while its writer copies: that
// target fails with its carrier's class, the first is written and kept,
// both sticks are given back, and a batch from another login session runs
// afterwards.
TEST_F(BatchProviderEndToEnd, AGuestMachineKilledMidCopyFailsItsTargetAloneAndTheNextSessionRuns) {
  const ImageSticks sticks(*root_, 2, kTargetBytes);
  const fs::path work = root_->userFolder("machine-killed");
  std::atomic<bool> killed = false;
  const MarnockRun result = run(
      sticks, "Parallel", work,
      [&](const MarnockLine& line) {
        if (killed || line.text != "MORV target 2 (" + sticks.names()[1] + "): copying the DCP onto the drive") return;
        const std::optional<pid_t> client = runtimeClientOf(work, 1);
        if (!client) return;
        for (const pid_t machine : descendantsOf(*client, "qemu-system")) {
          killed = ::kill(machine, SIGKILL) == 0 || killed;
        }
      },
      true);
  ASSERT_TRUE(killed) << "no guest machine of the second target was found while it copied:\n" << result.output();
  EXPECT_NE(reportLine(result, 1).find(": success"), std::string::npos) << result.output();
  EXPECT_EQ(checkTarget(sticks.image(0), source_), "");
  const std::string second = reportLine(result, 2);
  EXPECT_NE(second.find(": failed [TARGET_CARRIER_FAILURE]"), std::string::npos) << result.output();
  expectReceipt(0, "success");
  expectReceipt(1, "failed", "TARGET_CARRIER_FAILURE");
  expectReleased(sticks);

  expectTheNextSessionRuns(sticks, "after-machine-killed");
}

// Whether `pid` is still a live process (not a zombie) whose command name
// begins with `command`.
bool stillRunning(pid_t pid, const std::string& command) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) return false;
  return line.substr(open + 1, close - open - 1).starts_with(command) && line[close + 2] != 'Z';
}

// The second target's writer carrier is killed while it copies (the
// process, not its guest machine): its machine goes with it, that target
// fails with its carrier's class, the first is written and kept, both
// sticks are given back, and a batch from another login session runs
// afterwards.
TEST_F(BatchProviderEndToEnd, AWriterCarrierKilledMidCopyFailsItsTargetAloneAndTheNextSessionRuns) {
  const ImageSticks sticks(*root_, 2, kTargetBytes);
  const fs::path work = root_->userFolder("carrier-killed");
  std::vector<pid_t> machines;
  std::atomic<bool> killed = false;
  const MarnockRun result = run(
      sticks, "Parallel", work,
      [&](const MarnockLine& line) {
        if (killed || line.text != "MORV target 2 (" + sticks.names()[1] + "): copying the DCP onto the drive") return;
        const std::optional<pid_t> client = runtimeClientOf(work, 1);
        if (!client) return;
        for (const pid_t carrier : descendantsOf(*client, "Falvane")) {
          const std::vector<pid_t> its = descendantsOf(carrier, "qemu-system");
          if (::kill(carrier, SIGKILL) != 0) continue;
          killed = true;
          machines.insert(machines.end(), its.begin(), its.end());
        }
      },
      true);
  ASSERT_TRUE(killed) << "no writer carrier of the second target was found while it copied:\n" << result.output();
  EXPECT_FALSE(machines.empty()) << "the killed carrier had no guest machine";
  // A machine its carrier's death left running would go on writing the
  // stick; none is left behind the test either way.
  for (const pid_t machine : machines) {
    EXPECT_FALSE(stillRunning(machine, "qemu-system")) << "the killed carrier's machine " << machine << " runs on";
    if (stillRunning(machine, "qemu-system")) ::kill(machine, SIGKILL);
  }
  EXPECT_NE(reportLine(result, 1).find(": success"), std::string::npos) << result.output() << result.clientLogs;
  EXPECT_EQ(checkTarget(sticks.image(0), source_), "");
  EXPECT_NE(reportLine(result, 2).find(": failed [TARGET_CARRIER_FAILURE]"), std::string::npos)
      << result.output() << result.clientLogs;
  expectReceipt(0, "success");
  expectReceipt(1, "failed", "TARGET_CARRIER_FAILURE");
  expectReleased(sticks);

  expectTheNextSessionRuns(sticks, "after-carrier-killed");
}

// The second target's guest machine freezes while its writer copies (its
// QEMU stopped) and prints nothing more, not even its heartbeat. The user's
// bound on a silent guest, shortened for the run, goes from Marnock to the
// runtime clients and from them to the carriers; once the frozen guest's
// silence passes it, its carrier says so, stops and reaps the machine and
// closes the target. That target fails with its carrier's class, the first
// is written, verified and returned, both sticks are given back, and a batch
// from another login session runs afterwards. The wait is for the outcome,
// however long the emulated guests take.
TEST_F(BatchProviderEndToEnd, AStalledGuestFailsItsTargetAloneOnceItsCarrierStopsItAndTheNextSessionRuns) {
  const ImageSticks sticks(*root_, 2, kTargetBytes);
  const fs::path work = root_->userFolder("guest-stalled");
  std::vector<pid_t> frozen;
  // The bound leaves room for a guest that boots slowly under emulation on
  // a busy machine, where a console may stay quiet for tens of seconds.
  const MarnockRun result = run(
      sticks, "Parallel", work,
      [&](const MarnockLine& line) {
        if (!frozen.empty() || line.text != "MORV target 2 (" + sticks.names()[1] + "): copying the DCP onto the drive") return;
        const std::optional<pid_t> client = runtimeClientOf(work, 1);
        if (!client) return;
        for (const pid_t machine : descendantsOf(*client, "qemu-system")) {
          if (::kill(machine, SIGSTOP) == 0) frozen.push_back(machine);
        }
      },
      true, {"MORVE_GUEST_SILENCE_SECONDS=120"});
  // A machine the carrier failed to stop is not left frozen behind the test.
  for (const pid_t machine : frozen) {
    std::ifstream command("/proc/" + std::to_string(machine) + "/comm");
    std::string name;
    if (std::getline(command, name) && name.starts_with("qemu-system")) ::kill(machine, SIGKILL);
  }
  ASSERT_FALSE(frozen.empty()) << "no guest machine of the second target was found while it copied:\n"
                               << result.output();
  EXPECT_NE(reportLine(result, 1).find(": success"), std::string::npos) << result.output() << result.clientLogs;
  EXPECT_EQ(checkTarget(sticks.image(0), source_), "");
  EXPECT_NE(reportLine(result, 2).find(": failed [TARGET_CARRIER_FAILURE]"), std::string::npos)
      << result.output() << result.clientLogs;
  // The carriers write to their client's log: the frozen guest was said
  // quiet before it was stopped as silent at the user's bound.
  std::ifstream clientLog(jobFolder(work, 1) / "client.log");
  const std::string logs{std::istreambuf_iterator<char>(clientLog), std::istreambuf_iterator<char>()};
  const std::size_t quiet = logs.find("V2_CARRIER_GUEST_QUIET role=write ");
  const std::size_t silent = logs.find("V2_CARRIER_GUEST_SILENT role=write ");
  EXPECT_NE(quiet, std::string::npos) << logs;
  ASSERT_NE(silent, std::string::npos) << logs;
  EXPECT_LT(quiet, silent);
  EXPECT_NE(logs.find(" bound=120\n", silent), std::string::npos) << logs;
  EXPECT_NE(logs.find("V2_CARRIER_VM_STOP role=write code=82"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("V2_CARRIER_VM_NOT_REAPED"), std::string::npos) << logs;
  expectReceipt(0, "success");
  expectReceipt(1, "failed", "TARGET_CARRIER_FAILURE");
  expectReleased(sticks);

  expectTheNextSessionRuns(sticks, "after-guest-stalled");
}

// The second target's runtime client is killed while its writer copies
// (its carriers go with it): that target fails as the lost client's, the
// first is written, verified and returned, both sticks are given back, and
// a batch from another login session runs afterwards.
TEST_F(BatchProviderEndToEnd, AKilledRuntimeClientFailsItsTargetAloneAndTheNextSessionRuns) {
  const ImageSticks sticks(*root_, 2, kTargetBytes);
  const fs::path work = root_->userFolder("client-killed");
  std::atomic<bool> killed = false;
  const MarnockRun result = run(
      sticks, "Parallel", work,
      [&](const MarnockLine& line) {
        if (killed || line.text != "MORV target 2 (" + sticks.names()[1] + "): copying the DCP onto the drive") return;
        const std::optional<pid_t> client = runtimeClientOf(work, 1);
        killed = client && ::kill(*client, SIGKILL) == 0;
      },
      true);
  ASSERT_TRUE(killed) << "the second target's client was not found while it copied:\n" << result.output();
  EXPECT_NE(reportLine(result, 1).find(": success"), std::string::npos) << result.output() << result.clientLogs;
  EXPECT_EQ(checkTarget(sticks.image(0), source_), "");
  EXPECT_NE(reportLine(result, 2).find(": failed [TARGET_CLIENT_LOST]"), std::string::npos) << result.output();
  expectReceipt(0, "success");
  // The broker hears of the lost client and of its carrier ending at about
  // the same time; either stops that target alone.
  expectReceipt(1, "failed");
  const std::vector<Json> second = receipts(1);
  if (!second.empty()) {
    const std::string reason = second.front().value("terminalReason", "");
    EXPECT_TRUE(reason == "TARGET_CLIENT_LOST" || reason == "TARGET_CARRIER_FAILURE") << second.front().dump();
  }
  expectReleased(sticks);

  expectTheNextSessionRuns(sticks, "after-client-killed");
}

// The second target's stick is pulled out while its verifier reads it back:
// that target fails with its own class, the first is written, verified and
// returned, nothing holds either stick, and a batch from another login
// session runs afterwards.
TEST_F(BatchProviderEndToEnd, AStickPulledDuringItsVerifierFailsItsTargetAloneAndTheNextSessionRuns) {
  ImageSticks sticks(*root_, 2, kTargetBytes);
  if (!runPullingTheSecondStick(sticks, "pulled-verifying", "reading the DCP back from the drive")) return;

  const ImageSticks again(*root_, 2, kTargetBytes);
  expectTheNextSessionRuns(again, "after-pulled-verifying");
}

// The second target's stick is pulled out once it is captured, before its
// writer starts: that target fails with its own class (nothing of it was
// written, so nothing of the batch is shared), the first is written,
// verified and returned, nothing holds either stick, and a batch from
// another login session runs afterwards.
TEST_F(BatchProviderEndToEnd, AStickPulledBeforeItsWriterFailsItsTargetAloneAndTheNextSessionRuns) {
  ImageSticks sticks(*root_, 2, kTargetBytes);
  if (!runPullingTheSecondStick(sticks, "pulled-captured", "held for this batch; nothing written yet")) return;
  EXPECT_EQ(daemon_->log().find("captured-resource/return proof failure"), std::string::npos) << daemon_->log();

  const ImageSticks again(*root_, 2, kTargetBytes);
  expectTheNextSessionRuns(again, "after-pulled-captured");
}

// The second target's stick is pulled out and plugged in again while it is
// returned to the host (after its writer and verifier passed): it comes back
// as another device, so its return cannot be proven. That target fails with
// its host return's class, the first is written, verified and returned,
// nothing holds either stick, and a batch from another login session runs
// onto both, the plugged-in one included.
TEST_F(BatchProviderEndToEnd, AStickRepluggedWhileItReturnsFailsItsTargetAloneAsItsHostReturnAndTheNextSessionRuns) {
  ImageSticks sticks(*root_, 2, kTargetBytes);
  const fs::path work = root_->userFolder("replugged-returning");
  std::atomic<bool> replugged = false;
  std::string replugError;
  const MarnockRun result = run(
      sticks, "Parallel", work,
      [&](const MarnockLine& line) {
        if (replugged || line.text != "MORV target 2 (" + sticks.names()[1] + "): giving the drive back to this computer (this takes about a minute)") return;
        try {
          sticks.replug(1);
        } catch (const std::exception& error) {
          replugError = error.what();
        }
        replugged = true;
      },
      true);
  ASSERT_TRUE(replugged) << "the second target was never returned to the host:\n" << result.output();
  ASSERT_EQ(replugError, "");
  EXPECT_NE(reportLine(result, 1).find(": success"), std::string::npos) << result.output() << result.clientLogs;
  EXPECT_EQ(checkTarget(sticks.image(0), source_), "");
  EXPECT_NE(reportLine(result, 2).find(": failed [TARGET_HOST_RETURN_FAILURE]"), std::string::npos)
      << result.output() << result.clientLogs;
  expectReceipt(0, "success");
  // The failed target's receipt says its return was not completed.
  const std::vector<Json> second = receipts(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.front().value("result", ""), "failed") << second.front().dump();
  EXPECT_EQ(second.front().value("terminalReason", ""), "HOST_RETURN_FAILED") << second.front().dump();
  EXPECT_EQ(second.front().value("hostReturnComplete", true), false) << second.front().dump();
  expectReleased(sticks);

  expectTheNextSessionRuns(sticks, "after-replugged-returning");
}

// The daemon is killed, as in a crash, while the first target copies, and
// started again on the same state. Neither target's operation got a
// terminal: the restarted daemon's read-back of each, asked from the
// batch's login session, says it has none yet (outOfOrder) and not that its
// journal is broken (journalMismatch). Nothing holds either stick, and a
// batch from another login session runs on the restarted daemon.
TEST_F(BatchProviderEndToEnd, ADaemonKilledMidCopyAndRestartedHasNoTerminalYetAndTheNextSessionRuns) {
  const ImageSticks sticks(*root_, 2, kTargetBytes);
  const fs::path work = root_->userFolder("daemon-killed");
  std::atomic<bool> killed = false;
  std::string ending;
  const MarnockRun result = run(sticks, "Parallel", work, [&](const MarnockLine& line) {
    if (killed || line.text != "MORV target 1 (" + sticks.names()[0] + "): copying the DCP onto the drive") return;
    ending = daemon_->kill();
    killed = true;
  });
  ASSERT_TRUE(killed) << "the first target never began copying:\n" << result.output();
  EXPECT_EQ(ending, "signal SIGKILL");
  EXPECT_NE(result.status, 0) << result.output();
  for (std::size_t n = 1; n <= sticks.size(); ++n) {
    EXPECT_EQ(reportLine(result, n).find(": success"), std::string::npos) << result.output();
  }
  const std::string killedLog = daemon_->log();
  daemon_ = std::make_unique<RunningDaemon>(*root_, "quenlow-restarted.log");

  for (int slot = 0; slot < 2; ++slot) {
    const ClientRun readBack =
        runRuntimeClient(*root_, {"--signed-read-terminal", (jobFolder(work, slot) / "S4_CONFIG.json").string()});
    EXPECT_NE(readBack.status, 0) << readBack.output;
    EXPECT_NE(readBack.output.find("V2_SIGNED_TERMINAL_READBACK_REJECT outOfOrder"), std::string::npos)
        << "slot " << slot << ":\n" << readBack.output;
    EXPECT_EQ(readBack.output.find("journalMismatch"), std::string::npos) << readBack.output;
  }
  expectReleased(sticks);

  expectTheNextSessionRuns(sticks, "after-daemon-killed");
  if (HasFailure()) std::cout << "the killed daemon's log:\n" << killedLog;
}

class FullStateDiskEndToEnd : public BatchProviderEndToEnd {
 protected:
  void SetUp() override {
    BatchProviderEndToEnd::SetUp();
    if (!daemon_) return;
    daemon_->stop();
    daemon_.reset();
    disk_ = std::make_unique<SmallStateDisk>(root_->path() /
                                             "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker");
    daemon_ = std::make_unique<RunningDaemon>(*root_);
  }

  void TearDown() override {
    BatchProviderEndToEnd::TearDown();
    if (daemon_) daemon_->stop();
    disk_.reset();
  }

  std::unique_ptr<SmallStateDisk> disk_;
};

// The state disk fills up while the target is copied: the broker can no
// longer write its journal. The target ends as the journal's failure (not as
// a lost channel), its stick is given back, and the daemon runs on.
TEST_F(FullStateDiskEndToEnd, AFullStateDiskEndsTheBatchAsTheJournalsFailure) {
  const ImageSticks sticks(*root_, 1, kTargetBytes);
  const fs::path work = root_->userFolder("state-disk-full");
  std::atomic<bool> filled = false;
  const MarnockRun result = run(sticks, "Serial", work, [&](const MarnockLine& line) {
    if (filled || line.text != "MORV target 1 (" + sticks.names()[0] + "): copying the DCP onto the drive") return;
    disk_->fill();
    filled = true;
  });
  ASSERT_TRUE(filled) << "the target never began copying:\n" << result.output();
  EXPECT_NE(result.status, 0) << result.output();
  const std::string line = reportLine(result, 1);
  EXPECT_NE(line.find(": failed [JOURNAL_IO_FAILURE]"), std::string::npos) << result.output() << result.clientLogs;
  EXPECT_EQ(line.find("NATIVE_CHANNEL_LOST"), std::string::npos) << line;
  expectReleased(sticks);
  EXPECT_TRUE(daemon_->running());
}

// The same in a Parallel batch: the journal is the batch's, so both targets
// end as its failure (neither as a lost channel) and both sticks are given
// back. Once the disk has room again, a batch from another login session
// runs on the same daemon.
TEST_F(FullStateDiskEndToEnd, AFullStateDiskEndsAParallelBatchAsTheJournalsFailureAndTheNextSessionRuns) {
  const ImageSticks sticks(*root_, 2, kTargetBytes);
  const fs::path work = root_->userFolder("state-disk-full-parallel");
  std::atomic<bool> filled = false;
  const MarnockRun result = run(
      sticks, "Parallel", work,
      [&](const MarnockLine& line) {
        if (filled || line.text != "MORV target 1 (" + sticks.names()[0] + "): copying the DCP onto the drive") return;
        disk_->fill();
        filled = true;
      },
      true);
  ASSERT_TRUE(filled) << "the first target never began copying:\n" << result.output();
  EXPECT_NE(result.status, 0) << result.output();
  for (std::size_t n = 1; n <= sticks.size(); ++n) {
    const std::string line = reportLine(result, n);
    EXPECT_NE(line.find(": failed [JOURNAL_IO_FAILURE]"), std::string::npos)
        << "target " << n << ":\n" << result.output() << result.clientLogs;
    EXPECT_EQ(line.find("NATIVE_CHANNEL_LOST"), std::string::npos) << line;
  }
  expectReleased(sticks);
  ASSERT_TRUE(daemon_->running());

  disk_->free();
  expectTheNextSessionRuns(sticks, "after-state-disk-full");
}

}  // namespace
}  // namespace morve::e2e
