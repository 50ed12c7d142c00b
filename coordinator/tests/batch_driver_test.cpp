// The coordinator's driver with real client processes on real socket pairs
// and the real Lunket: each scripted client speaks its slot's side of
// descriptor 3 the way the runtime client does (events, words, native
// messages), and the driver carries the batch through Lunket to its report.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "coordinator/batch_driver.h"
#include "core/protocol/machine_batch.h"
#include "coordinator/interrupts.h"
#include "core/tests/bridge/bridge_fixture.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/write_all.h"

namespace morve::coordinator {
namespace {

using namespace bridge_testing;

std::vector<std::string> childEnvironment() {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

// The driver's lines, kept, and each handed to the test's hook as the
// driver prints it.
class HookedLines : public std::streambuf {
 public:
  std::function<void(const std::string&)> onLine;
  std::string str() const { return text_; }
  void str(const std::string& text) {
    text_ = text;
    line_.clear();
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return c;
    text_.push_back(static_cast<char>(c));
    if (c != '\n') {
      line_.push_back(static_cast<char>(c));
      return c;
    }
    if (onLine) onLine(line_);
    line_.clear();
    return c;
  }

 private:
  std::string text_;
  std::string line_;
};

class BatchDriverTest : public ::testing::Test {
 protected:
  // Plans a batch, writes each client's configuration, starts the scripted
  // clients and runs the driver to its report.
  BatchReport run(int jobs, const std::string& policy, std::map<int, std::string> scripts = {}) {
    const BatchSpec spec = batch_testing::batch(jobs, policy);
    const std::vector<S4JobContext> contexts = contextsFor(spec);
    std::vector<std::string> names;
    for (int n = 0; n < jobs; ++n) names.push_back("sd" + std::string(1, static_cast<char>('b' + n)));
    if (interruptBeforeTheDriver_) {
      watchInterrupts();
      ::raise(SIGINT);
    }
    BatchDriver driver(library_, spec, contexts, names,
                       [this]() -> std::optional<AuthorizationForm> {
                         ++authorizations_;
                         AuthorizationForm form{};
                         form.fill(0x5a);
                         return form;
                       },
                       reportWriterSetup(contexts), folder_.path(), lines_);
    if (cancellable_) {
      watchInterrupts();
      driver.cancelOnInterrupt(CancelRequests{
          .batch =
              [this] {
                ++batchStops_;
                publishFile(folder_.path() / "cancel.req", asBytes(std::string("CANCEL\n")), IfExists::replace);
              },
          .target =
              [this](int slot) {
                cancelledSlots_.push_back(slot);
                publishFile(folder_.path() / ("job-" + std::to_string(slot) + ".json.cancel"),
                            asBytes(std::string("CANCEL\n")), IfExists::replace);
              }});
    }
    if (interruptBeforeTheDriver_) driver.answerEveryInterruptSinceTheWatchBegan();
    if (commands_ >= 0) driver.takeCommands(commands_);
    if (onEvent_) driver.reportEvents(onEvent_);
    for (int n = 0; n < jobs; ++n) {
      const std::filesystem::path configuration = folder_.path() / ("job-" + std::to_string(n) + ".json");
      Json document{{"s4_job_context", contexts[static_cast<std::size_t>(n)].toJson()},
                    {"test_script", scripts.contains(n) ? scripts[n] : "succeed"}};
      const std::string text = document.dump();
      publishFile(configuration, asBytes(text), IfExists::replace);
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      UniqueFd mine(pair[0]);
      UniqueFd theirs(pair[1]);
      ChildProcess client = ChildProcess::spawn(
          MORVE_TEST_SCRIPTED_CLIENT,
          {.arguments = {MORVE_TEST_SCRIPTED_CLIENT, "--s4-job", configuration.string()},
           .environment = childEnvironment(),
           .descriptors = {{2, 2}, {3, theirs.get()}}});
      driver.addClient(n, std::move(client), std::move(mine));
    }
    return driver.run(std::chrono::seconds(20));
  }

  std::string printed() const { return lineBuffer_.str(); }

  // The report writer told of a real source folder and each job's sealed
  // manifest, as Marnock tells it.
  ReportWriterSetup reportWriterSetup(const std::vector<S4JobContext>& contexts) {
    const std::filesystem::path source = folder_.path() / "source";
    std::filesystem::create_directories(source);
    ReportWriterSetup setup{.program = reportWriter_, .jobs = {}};
    for (std::size_t n = 0; n < contexts.size(); ++n) {
      std::string operation = contexts[n].key.operationId;
      std::transform(operation.begin(), operation.end(), operation.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const std::filesystem::path manifest = folder_.path() / ("manifest-" + std::to_string(n) + ".json");
      publishFile(manifest,
                  asBytes(Json{{"operation_uuid", operation}, {"included", {{"total_payload_bytes", 8192}}}}.dump()),
                  IfExists::replace);
      setup.jobs.push_back({.operationId = contexts[n].key.operationId,
                            .source = source.string(),
                            .manifest = manifest.string(),
                            .payloadBytes = 8192,
                            .targetModel = "Stick " + std::to_string(n),
                            .targetCapacity = 8'000'000'000ULL,
                            .targetName = "sd" + std::string(1, static_cast<char>('b' + n)),
                            .mediaRegistryID = 100 + n,
                            .usbRegistryID = 200 + n,
                            .filesystem = "ext3"});
    }
    return setup;
  }

  Json diagnosticOf(const S4JobContext& context) const {
    std::string operation = context.key.operationId;
    std::transform(operation.begin(), operation.end(), operation.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::ifstream file(folder_.path() / "diagnostics" / ("morv-" + operation + ".json"));
    return Json::parse(file);
  }

  LunketLibrary library_{MORVE_TEST_LUNKET};
  testing::TemporaryFolder folder_;
  HookedLines lineBuffer_;
  std::ostream lines_{&lineBuffer_};
  int authorizations_ = 0;
  bool cancellable_ = false;
  bool interruptBeforeTheDriver_ = false;
  int batchStops_ = 0;
  std::vector<int> cancelledSlots_;
  int commands_ = -1;
  std::function<void(const Json&)> onEvent_;
  std::string reportWriter_ = MORVE_TEST_PELLORY;
};

struct Shape {
  int jobs;
  const char* policy;
};

class BatchDriverRun : public BatchDriverTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(BatchDriverRun, WritesVerifiesAndReturnsEveryTarget) {
  const BatchReport report = run(GetParam().jobs, GetParam().policy);
  EXPECT_EQ(report.batchState, "complete") << printed();
  EXPECT_TRUE(report.allSucceeded()) << printed();
  ASSERT_EQ(report.targets.size(), static_cast<std::size_t>(GetParam().jobs));
  for (const TargetReport& target : report.targets) {
    EXPECT_EQ(target.result, "success") << target.name;
    EXPECT_EQ(target.verifier, "verified") << target.name;
    EXPECT_EQ(target.bytes, 8192u) << target.name;
    EXPECT_EQ(target.clientExit, "exit status 0") << target.name;
    for (const char* stage : {"formatting the drive", "copying the DCP onto the drive", "copied 50% (0.0 of 0.0 MiB", "copied 100% (0.0 of 0.0 MiB",
                              "reading the DCP back from the drive", "finished (success): written, verified and given back to this computer"}) {
      // A progress line may go on with its rate, on a machine slow enough.
      const std::string end = std::string_view(stage).ends_with("MiB") ? "" : "\n";
      EXPECT_NE(printed().find("(" + target.name + "): " + stage + end), std::string::npos) << stage << "\n" << printed();
    }
  }
  EXPECT_EQ(authorizations_, 1) << "one authorization serves the whole batch";
  std::size_t reports = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "reports")) {
    reports += entry.path().string().ends_with("_MORV_Report.txt");
  }
  EXPECT_EQ(reports, static_cast<std::size_t>(GetParam().jobs)) << "one text report per target";
}

INSTANTIATE_TEST_SUITE_P(Shapes, BatchDriverRun,
                         ::testing::Values(Shape{1, "Serial"}, Shape{3, "Serial"}, Shape{2, "Parallel"},
                                           Shape{4, "Parallel"}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.policy) + std::to_string(info.param.jobs);
                         });

TEST_F(BatchDriverTest, AParallelTargetThatFailsEndsAloneWithItsReason) {
  const BatchReport report = run(3, "Parallel", {{1, "failAtCopy"}});
  EXPECT_FALSE(report.allSucceeded());
  EXPECT_EQ(report.targets[0].result, "success") << printed();
  EXPECT_EQ(report.targets[1].result, "failed") << printed();
  EXPECT_EQ(report.targets[1].reason, "TARGET_IO_FAILURE");
  EXPECT_EQ(report.targets[1].verifier, "not verified");
  // What the writer really copied, not the last sample of any phase.
  EXPECT_EQ(report.targets[1].copiedBytes, 4096u);
  EXPECT_EQ(report.targets[1].verifiedBytes, 0u);
  EXPECT_EQ(report.targets[1].bytes, 4096u);
  EXPECT_EQ(report.targets[2].result, "success") << printed();
  // The failed target's report is accepted too (its diagnostic stands for it).
  EXPECT_EQ(printed().find("report refused"), std::string::npos) << printed();
  EXPECT_NE(printed().find("(sdc): report written: " + (folder_.path() / "diagnostics").string()), std::string::npos) << printed();
}

// The report writer keeps each target's diagnostic and a success's text
// report; the batch engine accepts the files it wrote, and the diagnostic
// holds only the stages the batch saw.
TEST_F(BatchDriverTest, TheReportWriterWritesEveryTargetsReportAndTheEngineAcceptsIt) {
  const BatchSpec spec = batch_testing::batch(2, "Parallel");
  const std::vector<S4JobContext> contexts = contextsFor(spec);
  const BatchReport report = run(2, "Parallel", {{1, "failAtCopy"}});
  EXPECT_EQ(report.targets[0].result, "success") << printed();
  EXPECT_EQ(report.targets[1].result, "failed") << printed();
  EXPECT_EQ(printed().find("report refused"), std::string::npos) << printed();
  EXPECT_EQ(printed().find("report not written"), std::string::npos) << printed();
  EXPECT_NE(printed().find("(sdb): report written: " + (folder_.path() / "reports").string()), std::string::npos) << printed();
  EXPECT_NE(printed().find("(sdc): report written: " + (folder_.path() / "diagnostics").string()), std::string::npos) << printed();
  EXPECT_NE(printed().find("(sdc): text report written: " + (folder_.path() / "reports").string()), std::string::npos)
      << printed();
  EXPECT_EQ(printed().find("(sdb): text report written: "), std::string::npos) << printed();

  const Json succeeded = diagnosticOf(contexts[0]);
  EXPECT_EQ(succeeded["schema"], "morve_single_media_diagnostic_v1");
  EXPECT_EQ(succeeded["final_result"], "SUCCESS");
  EXPECT_EQ(succeeded["report_saved"], true);
  EXPECT_EQ(succeeded["target_bsd_locator"], "sdb");
  for (const char* key : {"format_result", "copy_result", "verify_result"}) EXPECT_EQ(succeeded[key], "PASS") << key;
  const Json failed = diagnosticOf(contexts[1]);
  EXPECT_EQ(failed["final_result"], "FAILED");
  EXPECT_EQ(failed["format_result"], "PASS");
  // The stage the failure came in is recorded as failed; the read-back
  // it never reached, not at all.
  EXPECT_EQ(failed["copy_result"], "FAIL") << failed.dump(2);
  EXPECT_FALSE(failed.contains("verify_result")) << failed.dump(2);
  // A text report for each target, the failed one's saying what its drive
  // holds after its format.
  EXPECT_EQ(failed["report_saved"], true);
  EXPECT_EQ(failed["drive_holds"], "reportHoldsUnfinished");
  std::size_t reports = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "reports")) {
    reports += entry.path().string().ends_with("_MORV_Report.txt");
  }
  EXPECT_EQ(reports, 2U) << "a text report for each target";
}

// The report writer stamps each stage as the client passes it: a copy held
// for a while is timed as long in the diagnostic and the text report, never
// as the instant between the commands of a finished operation.
TEST_F(BatchDriverTest, TheReportTimesEachStageAsTheClientPassesIt) {
  const std::vector<S4JobContext> contexts = contextsFor(batch_testing::batch(1, "Serial"));
  constexpr double kHeldSeconds = 1.5;
  std::atomic<bool> ended = false;
  std::thread releaser([&] {
    // The copy's start is in the diagnostic before the client goes on, so
    // the copy lasts at least the time held after it was seen.
    const auto copyStarted = [&] {
      try {
        return diagnosticOf(contexts[0]).contains("copy_started_at");
      } catch (const std::exception&) {
        return false;
      }
    };
    while (!ended && !copyStarted()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double seen = uptimeSeconds();
    while (uptimeSeconds() < seen + kHeldSeconds) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    publishFile(folder_.path() / "job-0.json.go", asBytes(std::string("GO\n")), IfExists::replace);
  });
  const BatchReport report = run(1, "Serial", {{0, "holdAtCopy"}});
  ended = true;
  releaser.join();
  ASSERT_EQ(report.targets.size(), 1u);
  EXPECT_EQ(report.targets[0].result, "success") << printed();

  const Json diagnostic = diagnosticOf(contexts[0]);
  ASSERT_TRUE(diagnostic.contains("copy_seconds")) << diagnostic.dump(2);
  EXPECT_GE(diagnostic["copy_seconds"].get<double>(), kHeldSeconds) << diagnostic.dump(2);
  EXPECT_GE(diagnostic["total_seconds"].get<double>(), diagnostic["copy_seconds"].get<double>());
  for (const char* stage : {"format_seconds", "verify_seconds"}) EXPECT_TRUE(diagnostic.contains(stage)) << stage;
  // The text report's rows in their order, title first: the total time
  // is the fourth row, the copy time the fourteenth (the test's report
  // writer has no string tables, so the row names are not to be read).
  std::vector<std::string> cells;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "reports")) {
    std::ifstream file(entry.path());
    for (std::string row; std::getline(file, row);) {
      if (const auto tab = row.find('\t'); tab != std::string::npos) cells.push_back(row.substr(tab + 1));
    }
  }
  ASSERT_GE(cells.size(), 14u);
  EXPECT_NE(cells[3], "00:00:00") << "total time";
  EXPECT_NE(cells[13], "00:00:00") << "copy time";
}

// A report writer that refuses every operation at once, or answers its
// commands with anything but its replies, never stops the batch nor its
// loop: every client returns its target and ends, the coordinator says why
// there is no report, and without its report no target is told written.
TEST_F(BatchDriverTest, AReportWriterThatFailsNeverStopsTheBatchNorPassesForAReport) {
  for (const char* writer : {"/bin/false", "/bin/cat"}) {
    SCOPED_TRACE(writer);
    lineBuffer_.str("");
    reportWriter_ = writer;
    const BatchReport report = run(2, "Parallel");
    ASSERT_EQ(report.targets.size(), 2u) << printed();
    for (const TargetReport& target : report.targets) {
      EXPECT_EQ(target.clientExit, "exit status 0") << target.name << "\n" << printed();
      EXPECT_NE(printed().find("(" + target.name + "): finished ("), std::string::npos) << printed();
      EXPECT_NE(printed().find("(" + target.name + "): report not written: "), std::string::npos) << printed();
      EXPECT_NE(target.result, "success") << target.name;
    }
  }
}

// A target whose verifier passed and whose return then failed: everything
// was copied and read back, and the report says it failed after that.
TEST_F(BatchDriverTest, ATargetThatFailsAfterItsVerifierIsNotReportedAsPlainlyVerified) {
  const BatchReport report = run(2, "Parallel", {{1, "failReturning"}});
  ASSERT_EQ(report.targets.size(), 2u);
  EXPECT_EQ(report.targets[0].result, "success") << printed();
  const TargetReport& failed = report.targets[1];
  EXPECT_EQ(failed.result, "failed") << printed();
  EXPECT_EQ(failed.reason, "TARGET_HOST_RETURN_FAILURE");
  EXPECT_EQ(failed.copiedBytes, 8192u);
  EXPECT_EQ(failed.verifiedBytes, 8192u) << "the accepted proof, not the verifier's first sample";
  EXPECT_EQ(failed.verifier, "verified before it failed");
}

// A runtime client serves its own target alone: when it is killed, that
// target fails with the lost client's class and a Parallel batch's other
// targets are written and returned. A target stopped before its client went
// keeps its own reason.
TEST_F(BatchDriverTest, AKilledClientFailsItsOwnTargetAlone) {
  const struct {
    const char* what;
    int jobs;
    const char* policy;
    std::map<int, std::string> scripts;
    std::vector<std::pair<std::string, std::string>> expected;  // result, reason per target
    const char* verifier;  // of the faulted target
    // What the faulted target's drive is said to hold once its client is
    // gone without a return receipt (as when the daemon is lost); nothing
    // for a drive whose read-back passed.
    const char* holds;
  } cases[] = {
      {"killed while copying", 2, "Parallel", {{1, "killedAtCopy"}},
       {{"success", ""}, {"failed", "TARGET_CLIENT_LOST"}}, "not verified",
       "MORV target 2 (sdc): the drive holds an unfinished copy of the DCP (at least "},
      {"killed while returning its target", 2, "Parallel", {{1, "killedReturning"}},
       {{"success", ""}, {"failed", "TARGET_CLIENT_LOST"}}, "verified before it failed", nullptr},
      {"killed in a Serial batch", 1, "Serial", {{0, "killedAtCopy"}}, {{"failed", "TARGET_CLIENT_LOST"}},
       "not verified", "MORV target 1 (sdb): the drive holds an unfinished copy of the DCP (at least "},
      {"the broker's state disk failed first", 1, "Serial", {{0, "journalFailureAtCopy"}},
       {{"failed", "JOURNAL_IO_FAILURE"}}, "not verified",
       "MORV target 1 (sdb): the drive holds an unfinished copy of the DCP (at least "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lineBuffer_.str("");
    // Every case plans the same operations, and the report writer refuses
    // to start one whose diagnostic is already there.
    std::filesystem::remove_all(folder_.path() / "diagnostics");
    const BatchReport report = run(c.jobs, c.policy, c.scripts);
    ASSERT_EQ(report.targets.size(), c.expected.size()) << printed();
    for (std::size_t n = 0; n < c.expected.size(); ++n) {
      EXPECT_EQ(report.targets[n].result, c.expected[n].first) << n << "\n" << printed();
      EXPECT_EQ(report.targets[n].reason, c.expected[n].second) << n << "\n" << printed();
    }
    const int faulted = c.scripts.begin()->first;
    EXPECT_EQ(report.targets[static_cast<std::size_t>(faulted)].verifier, c.verifier) << printed();
    if (c.holds != nullptr) {
      EXPECT_NE(printed().find(c.holds), std::string::npos) << printed();
    } else {
      EXPECT_EQ(printed().find("the drive holds"), std::string::npos) << printed();
    }
    if (std::string(c.policy) == "Parallel") {
      EXPECT_EQ(report.targets[0].verifier, "verified");
      EXPECT_EQ(report.targets[0].clientExit, "exit status 0");
    }
  }
}

TEST_F(BatchDriverTest, AClientThatEndsBeforeItsCaptureStopsTheBatchBeforeAnyWrite) {
  const BatchReport report = run(2, "Serial", {{1, "endBeforeCapture"}});
  EXPECT_FALSE(report.allSucceeded());
  EXPECT_EQ(printed().find(": writing"), std::string::npos) << printed();
  EXPECT_NE(printed().find("stopped before writing"), std::string::npos) << printed();
  for (const TargetReport& target : report.targets) EXPECT_NE(target.result, "success");
}

// The user's interrupt while targets are written: each running target is
// cancelled through its own client and the batch ends with every target
// cancelled; a "Parallel" batch is not stopped as a whole, a "Serial" one
// is, and its waiting target is given back unwritten (skipped).
TEST_F(BatchDriverTest, AnInterruptCancelsEveryRunningTargetThroughItsClient) {
  cancellable_ = true;
  const BatchReport parallel = run(2, "Parallel", {{0, "interruptAtCopy"}, {1, "cancelAtCopy"}});
  EXPECT_NE(printed().find("MORV batch: interrupted; cancelling the batch"), std::string::npos) << printed();
  EXPECT_EQ(cancelledSlots_, (std::vector<int>{0, 1}));
  EXPECT_EQ(batchStops_, 0);
  EXPECT_EQ(printed().find("report refused"), std::string::npos) << printed();
  for (const TargetReport& target : parallel.targets) {
    EXPECT_EQ(target.result, "cancelled") << target.name << "\n" << printed();
    EXPECT_EQ(target.clientExit, "exit status 0") << target.name;
    // Said once, though both the batch and the client announce it.
    const std::string cancelling = "(" + target.name + "): cancelling\n";
    const std::size_t first = printed().find(cancelling);
    EXPECT_NE(first, std::string::npos) << printed();
    EXPECT_EQ(printed().find(cancelling, first + 1), std::string::npos) << printed();
    // The drive's return is timed from the cancel on, not counted as copying.
    EXPECT_TRUE(target.stages.of(MorvStageTimes::Stage::givingBack).has_value()) << target.name;
  }
  // Each record holds the cancel as the client acknowledged it, after its
  // format and within its copy.
  for (const S4JobContext& context : contextsFor(batch_testing::batch(2, "Parallel"))) {
    const Json record = diagnosticOf(context);
    EXPECT_EQ(record["final_result"], "CANCELLED") << record.dump(2);
    EXPECT_EQ(record["format_result"], "PASS");
    EXPECT_TRUE(record.contains("copy_started_at"));
    EXPECT_FALSE(record.contains("copy_result")) << "the copy was not completed";
    EXPECT_TRUE(record.contains("cancel_requested_at"));
    EXPECT_TRUE(record.contains("worker_acknowledged_at"));
  }
}

TEST_F(BatchDriverTest, AnInterruptStopsASerialBatchAsAWhole) {
  cancellable_ = true;
  const BatchReport serial = run(2, "Serial", {{0, "interruptAtCopy"}});
  EXPECT_EQ(batchStops_, 1);
  EXPECT_EQ(cancelledSlots_, (std::vector<int>{0})) << "only the running target has a writer to stop";
  ASSERT_EQ(serial.targets.size(), 2u);
  EXPECT_EQ(serial.targets[0].result, "cancelled") << printed();
  EXPECT_EQ(serial.targets[1].result, "skipped") << printed();
  EXPECT_NE(printed().find("(sdc): given back unwritten"), std::string::npos) << printed();
  for (const TargetReport& target : serial.targets) EXPECT_EQ(target.verifier, "not verified") << target.name;
}

// An interrupt that came while the batch was being prepared, before its
// driver was made, is the user's cancel all the same: nothing is written.
TEST_F(BatchDriverTest, AnInterruptBeforeTheDriverWasMadeCancelsTheBatch) {
  cancellable_ = true;
  interruptBeforeTheDriver_ = true;
  const BatchReport report = run(2, "Parallel");
  EXPECT_NE(printed().find("MORV batch: stopped before writing: interrupted"), std::string::npos) << printed();
  ASSERT_EQ(report.targets.size(), 2u);
  for (const TargetReport& target : report.targets) {
    EXPECT_NE(target.result, "success") << target.name << "\n" << printed();
    EXPECT_EQ(target.verifier, "not verified") << target.name;
  }
}

// The machine mode's commands: a target's cancel reaches that target's
// client alone while the other completes; a batch cancel reaches every
// running target, as the first interrupt does, and so does the end of the
// commands (the runner gone), so no batch runs on unobserved; an input that
// cannot be read cancels it too, told as what it is rather than as an end.
TEST_F(BatchDriverTest, TheRunnersCommandsCancelOneTargetOrTheBatch) {
  enum class Commands { sent, ended, unreadable };
  const struct {
    const char* why;
    std::map<int, std::string> scripts;
    bool wholeBatch;
    Commands commands;
    std::vector<int> cancelled;
    std::vector<std::string> results;
    const char* said;
  } cases[] = {{"one target", {{1, "cancelAtCopy"}}, false, Commands::sent, {1}, {"success", "cancelled"}, ""},
               {"the batch", {{0, "cancelAtCopy"}, {1, "cancelAtCopy"}}, true, Commands::sent, {0, 1},
                {"cancelled", "cancelled"}, ""},
               {"the end of the commands", {{0, "cancelAtCopy"}, {1, "cancelAtCopy"}}, true, Commands::ended, {0, 1},
                {"cancelled", "cancelled"}, "MORV batch: the commands ended\n"},
               {"unreadable commands", {{0, "cancelAtCopy"}, {1, "cancelAtCopy"}}, true, Commands::unreadable, {0, 1},
                {"cancelled", "cancelled"}, "MORV batch: the commands cannot be read: EBADF (Bad file descriptor)\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    cancellable_ = true;
    cancelledSlots_.clear();
    // The cancel requests of the case before are not this one's.
    for (const char* request : {"job-0.json.cancel", "job-1.json.cancel", "cancel.req"}) {
      std::filesystem::remove(folder_.path() / request);
    }
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    commands_ = pipe[0];
    std::set<int> copying;
    bool sent = false;
    std::vector<Json> finished;
    onEvent_ = [&](const Json& line) {
      if (MachineBatch::eventName(line) == MachineBatch::event::finished) finished.push_back(line);
      if (MachineBatch::eventName(line) != MachineBatch::event::stage || line.at("stage") != "COPYING") return;
      copying.insert(line.at("slot").get<int>());
      // Sent once every target it concerns is being written.
      const bool ready = c.wholeBatch ? copying.size() == 2 : copying.contains(1);
      if (!ready || sent) return;
      sent = true;
      if (c.commands == Commands::ended) {
        ::close(pipe[1]);
        pipe[1] = -1;
        return;
      }
      if (c.commands == Commands::unreadable) {
        // The driver's descriptor now leads where nothing can be read.
        const UniqueFd writeOnly(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::dup3(writeOnly.get(), pipe[0], O_CLOEXEC), pipe[0]);
        return;
      }
      const MachineBatch::Command command =
          c.wholeBatch ? MachineBatch::Command{.kind = MachineBatch::CommandKind::cancel}
                       : MachineBatch::Command{.kind = MachineBatch::CommandKind::cancelTarget,
                                               .operationId = line.at("operationId").get<std::string>()};
      const std::string text = command.toJson().dump() + "\n";
      ASSERT_EQ(::write(pipe[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    const BatchReport report = run(2, "Parallel", c.scripts);
    ::close(pipe[0]);
    if (pipe[1] >= 0) ::close(pipe[1]);
    commands_ = -1;
    EXPECT_EQ(cancelledSlots_, c.cancelled) << printed();
    ASSERT_EQ(report.targets.size(), 2u);
    for (std::size_t n = 0; n < 2; ++n) EXPECT_EQ(report.targets[n].result, c.results[n]) << printed();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished.front().at("targets").at(1).at("result"), c.results[1]);
    EXPECT_NE(printed().find(c.said), std::string::npos) << printed();
  }
}

// A command line is a few words: a runaway line is dropped whole however
// long it goes on, and what ends it is no command, not even a command's
// words; the command on the line after it is read as before.
TEST_F(BatchDriverTest, ARunawayCommandLineIsDroppedWholeAndTheNextCommandIsRead) {
  // The runaway line is 255 of the driver's 4 KiB reads long: a reader that
  // empties its buffer each time it runs past 64 KiB without a line feed
  // (every 17 reads) would stop exactly before the line's tail and take the
  // tail for a line. The pipe holds all of it, and the command after it,
  // before the driver reads any.
  constexpr std::size_t kRunaway = 255 * 4096;
  constexpr int kPipeBytes = 1 << 20;
  cancellable_ = true;
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(pipe[1], F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
  commands_ = pipe[0];
  std::map<int, std::string> operations;
  bool sent = false;
  onEvent_ = [&](const Json& line) {
    if (MachineBatch::eventName(line) != MachineBatch::event::stage) return;
    const int slot = line.at("slot").get<int>();
    if (slot == 1 && line.at("stage") == "CANCELLING") {
      // Every line before the second target's cancel has been read: the
      // first target, which a command read from the runaway line's tail
      // would have cancelled, may finish now.
      publishFile(folder_.path() / "job-0.json.go", asBytes(std::string("\n")), IfExists::replace);
    }
    if (line.at("stage") != "COPYING") return;
    operations[slot] = line.at("operationId").get<std::string>();
    if (operations.size() != 2 || sent) return;
    sent = true;
    const auto cancelOf = [&](int target) {
      return MachineBatch::Command{.kind = MachineBatch::CommandKind::cancelTarget, .operationId = operations[target]}
          .toJson()
          .dump();
    };
    const std::string text = std::string(kRunaway, 'x') + cancelOf(0) + "\n" + cancelOf(1) + "\n";
    ASSERT_LE(text.size(), static_cast<std::size_t>(kPipeBytes));
    ASSERT_TRUE(writeAll(pipe[1], text));
  };
  const BatchReport report = run(2, "Parallel", {{0, "holdAtCopy"}, {1, "cancelAtCopy"}});
  ::close(pipe[0]);
  ::close(pipe[1]);
  commands_ = -1;
  EXPECT_TRUE(sent) << printed();
  EXPECT_EQ(cancelledSlots_, std::vector<int>{1}) << printed();
  ASSERT_EQ(report.targets.size(), 2u);
  EXPECT_EQ(report.targets[0].result, "success") << printed();
  EXPECT_EQ(report.targets[1].result, "cancelled") << printed();
}

// A drive's return takes about a minute in which its client tells nothing:
// the target says so while it lasts, in words and as its machine event, and
// its client gives the drive back only once it did.
TEST_F(BatchDriverTest, ADrivesReturnIsSaidWhileItLasts) {
  std::vector<Json> waits;
  onEvent_ = [&](const Json& line) {
    if (MachineBatch::eventName(line) != MachineBatch::event::waiting) return;
    EXPECT_TRUE(MachineBatch::readEvent(line.dump()).has_value()) << line.dump();
    waits.push_back(line);
    publishFile(folder_.path() / "job-0.json.returned", asBytes(std::string("\n")), IfExists::replace);
  };
  const BatchReport report = run(1, "Serial", {{0, "holdReturning"}});
  ASSERT_EQ(report.targets.size(), 1u);
  EXPECT_EQ(report.targets[0].result, "success") << printed();
  ASSERT_FALSE(waits.empty()) << printed();
  const Json& wait = waits.front();
  EXPECT_EQ(wait.at("slot"), 0);
  EXPECT_EQ(wait.at("wait"), "HOST_RETURN");
  // Said after eight quiet seconds, within the ten every wait promises.
  EXPECT_GE(wait.at("waitedSeconds").get<std::uint64_t>(), 8u) << "said before eight quiet seconds";
  EXPECT_EQ(wait.at("limitSeconds"), 180);
  const std::string said = "MORV target 1 (sdb): giving the drive back to this computer (about a minute; " +
                           std::to_string(wait.at("waitedSeconds").get<std::uint64_t>()) + " s so far, at most 180 s)";
  const std::string lines = printed();
  const std::size_t returning = lines.find("giving the drive back to this computer (this takes about a minute)");
  ASSERT_NE(returning, std::string::npos) << lines;
  EXPECT_NE(lines.find(said, returning), std::string::npos) << lines;
  EXPECT_LT(lines.find(said), lines.find("finished (success)")) << lines;
}

// A cancel lasts as long as its writer takes to stop and its drive to come
// back, in which the client tells nothing: the target says it is still
// cancelling, and for how long, until the cancel's end comes; the report
// then says the batch was cancelled, not that it failed.
TEST_F(BatchDriverTest, ACancelIsSaidWhileItLastsAndEndsAsACancel) {
  cancellable_ = true;
  bool said = false;
  lineBuffer_.onLine = [&](const std::string& line) {
    if (said || !line.starts_with("MORV target 1 (sdb): still cancelling: ")) return;
    said = true;
    publishFile(folder_.path() / "job-0.json.cancel-ends", asBytes(std::string("\n")), IfExists::replace);
  };
  const BatchReport report = run(1, "Serial", {{0, "interruptAtCopyAndHoldCancel"}});
  lineBuffer_.onLine = nullptr;
  ASSERT_TRUE(said) << printed();
  const std::string lines = printed();
  const std::size_t cancelling = lines.find("MORV target 1 (sdb): cancelling\n");
  const std::size_t still = lines.find("MORV target 1 (sdb): still cancelling: the writer stops, then the drive goes "
                                       "back to this computer (about a minute) (");
  const std::size_t cancelled = lines.find("MORV target 1 (sdb): cancelled: ");
  ASSERT_NE(cancelling, std::string::npos) << lines;
  ASSERT_NE(still, std::string::npos) << lines;
  ASSERT_NE(cancelled, std::string::npos) << lines;
  EXPECT_LT(cancelling, still) << lines;
  EXPECT_LT(still, cancelled) << lines;
  EXPECT_NE(lines.find(" s so far)\n", still), std::string::npos) << lines;
  ASSERT_EQ(report.targets.size(), 1u);
  EXPECT_EQ(report.targets[0].result, "cancelled") << lines;
  EXPECT_TRUE(report.cancelledByUser);
  EXPECT_TRUE(report.cancelled());
  EXPECT_NE(lines.find("MORV CANCELLED: 1 of 1 drive was not written to the end"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("MORV FAILED"), std::string::npos) << lines;
}

}  // namespace
}  // namespace morve::coordinator

namespace morve::coordinator {
namespace {

// A batch the user cancelled ends as cancelled only when no target failed on
// its own; one that every target passed in spite of the cancel passed.
TEST(BatchReportVerdict, IsACancelOnlyWhenTheUserCancelledAndNothingFailedOnItsOwn) {
  const struct {
    const char* what;
    bool cancelledByUser;
    std::vector<std::string> results;
    bool cancelled;
  } cases[] = {
      {"a cancelled target and a skipped one", true, {"cancelled", "skipped"}, true},
      {"a cancelled target beside a verified one", true, {"success", "cancelled"}, true},
      {"a target that failed beside a cancelled one", true, {"failed", "cancelled"}, false},
      {"every target passed before the cancel took", true, {"success", "success"}, false},
      {"no cancel by the user", false, {"cancelled", "skipped"}, false},
  };
  for (const auto& c : cases) {
    BatchReport report{.batchState = "cancelled", .targets = {}, .cancelledByUser = c.cancelledByUser};
    for (const std::string& result : c.results) report.targets.push_back({.result = result});
    EXPECT_EQ(report.cancelled(), c.cancelled) << c.what;
  }
}

// The batch's report says each target's end in words after its code, and
// names a client's exit only where it tells more than the end does.
TEST(BatchReportText, SaysEachEndInWordsAfterItsCode) {
  BatchReport report{.batchState = "cancelled", .targets = {}};
  report.targets.push_back({.slot = 0, .name = "sdb", .result = "cancelled", .reason = "BATCH_CANCEL",
                            .copiedBytes = 4096, .totalBytes = 8192, .clientExit = "exit status 3"});
  report.targets.push_back({.slot = 1, .name = "sdc", .result = "failed", .reason = "TARGET_IO_FAILURE",
                            .copiedBytes = 4096, .totalBytes = 8192, .clientExit = "exit status 1"});
  report.targets.push_back({.slot = 2, .name = "sdd", .result = "failed", .reason = "SOMETHING_NEW",
                            .totalBytes = 8192, .clientExit = "exit status 0"});
  std::ostringstream out;
  printReport(report, out);
  const std::string text = out.str();
  EXPECT_NE(text.find("  target 1 (sdb): cancelled [BATCH_CANCEL]: the batch was cancelled, copied 4096 of 8192"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("exit status 3"), std::string::npos) << "a cancelled run's own status\n" << text;
  EXPECT_NE(text.find("  target 2 (sdc): failed [TARGET_IO_FAILURE]: the drive could not be read or written, "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("; its runtime client ended with exit status 1 (its client.log says why)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  target 3 (sdd): failed [SOMETHING_NEW], copied 0 of 8192"), std::string::npos) << text;
  // For a person the verdict in words ends it; the machine form's log keeps
  // the verdict's code after it.
  EXPECT_TRUE(text.ends_with("MORV FAILED: 3 of 3 drives did not pass (above)\n")) << text;
  std::ostringstream machine;
  printReport(report, machine, true);
  EXPECT_TRUE(machine.str().ends_with("MORV FAILED: 3 of 3 drives did not pass (above)\nMORV_FAIL\n")) << machine.str();
}

// The batch engine's refusals in words for a person: what it did not take
// and why; a step or reason without words is named as it is.
TEST(BatchReportText, TellsTheEnginesRefusalsInWords) {
  EXPECT_EQ(engineRefusalWords("cleanupReceived", "hostReturn"),
            "the batch did not take the drive's return receipt: the drive's return to the computer was not complete");
  EXPECT_EQ(engineRefusalWords("report", "evidence"), "the batch did not take the drive's report: its proofs did not "
                                                      "hold up");
  EXPECT_EQ(engineRefusalWords("somethingNew", "WHY"), "the batch did not take the step somethingNew (WHY)");
  EXPECT_EQ(engineRefusalWords("receipt", ""), "the batch did not take the drive's return receipt");
}

// A failure whose true cause the client found says that cause, not its
// class: the source changed while it was read, with the drive, its
// operation and what the drive holds; a cause without words leaves the
// class's.
TEST(BatchReportText, SaysAFailuresTrueCauseWithTheDriveAndItsOperation) {
  const std::string operation = "3f1e0c2a-6a55-4b59-9a0e-1f2d3c4b5a69";
  BatchReport report{.batchState = "failed", .targets = {}};
  report.targets.push_back({.slot = 0, .name = "sdb", .result = "failed", .reason = "CLIENT_FAILURE_AFTER_CAPTURE",
                            .cause = "SOURCE_DRIFT", .operationId = operation, .copiedBytes = 8192,
                            .verifiedBytes = 8192, .totalBytes = 8192, .verifier = "verified before it failed"});
  report.targets.push_back({.slot = 1, .name = "sdc", .result = "failed", .reason = "CLIENT_FAILURE_AFTER_CAPTURE",
                            .cause = "SOMETHING_NEW", .operationId = operation, .totalBytes = 8192});
  std::ostringstream out;
  printReport(report, out);
  const std::string text = out.str();
  const std::string words = causeWords("SOURCE_DRIFT", "sdb", operation);
  EXPECT_EQ(words, "the source changed while it was read: the drive sdb holds a copy of the DCP taken while it "
                   "changed (operation " + operation + ") and must be written again");
  EXPECT_NE(text.find("  target 1 (sdb): failed [SOURCE_DRIFT]: " + words + ", copied 8192 of 8192 bytes, read back "
                      "8192 bytes, verified before it failed"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("[CLIENT_FAILURE_AFTER_CAPTURE]: the program that ran this drive's job failed after it took "
                      "the drive, copied 8192"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  target 2 (sdc): failed [CLIENT_FAILURE_AFTER_CAPTURE]: the program that ran"),
            std::string::npos)
      << text;
  EXPECT_EQ(causeWords("", "sdb", operation), "");
  // The machine form carries the cause and the operation beside the class.
  const Json finished = finishedEvent(report);
  const Json& target = finished.at("targets").at(0);
  EXPECT_EQ(target.at("reason"), "CLIENT_FAILURE_AFTER_CAPTURE");
  EXPECT_EQ(target.at("cause"), "SOURCE_DRIFT");
  EXPECT_EQ(target.at("operationId"), operation);
}

}  // namespace
}  // namespace morve::coordinator
