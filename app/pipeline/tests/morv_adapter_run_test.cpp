// One target's run through a test runtime client (a script written by each
// test), its result lines, the line reader, the cancel marker and the
// serial queue's run bridge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "app/pipeline/morv_adapter_run.h"
#include "app/system/roro_error.h"
#include "core/protocol/cancel_request.h"
#include "core/protocol/client_result_line.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

// Checks how a client's output becomes an outcome, from single lines up to the terminal the serial
// queue receives. The lower tests feed the line parser and the line reader directly. The middle
// ones run a real shell script in the client's place, so pipes, exit status and the cancel marker
// file are exercised for real. The last ones check that an unproven bundle starts nothing and that
// the bridge maps each kind of adapter error onto the right terminal. The scripts and the tests
// must use the same operation ID, because lines of another operation are ignored.
const Uuid kOperation = *Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
const std::string kOp = "operation=0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

TEST(ClientResultLine, ActsOnlyOnWellFormedLinesOfItsOperation) {
  struct Case {
    std::string line;
    RoroMorvClientLineEffects effects;
  };
  // Each builder sets one effect and leaves the others at their defaults. The whole structure is
  // compared, so an unexpected extra effect fails too.
  const auto stage = [](RoroMorvStage s) { RoroMorvClientLineEffects e; e.stage = s; return e; };
  const auto progress = [](RoroMorvStage s, std::uint64_t done, std::uint64_t total) {
    RoroMorvClientLineEffects e;
    RoroMorvProgress sample;
    sample.stage = s;
    sample.completedBytes = done;
    sample.totalBytes = total;
    e.progress = sample;
    return e;
  };
  RoroMorvClientLineEffects passed, cancelled, rejected;
  passed.passed = true;
  cancelled.cancelled = true;
  rejected.cancelRejected = true;
  // Empty braces mean the line is ignored. Doubled spaces and odd extra words are tolerated, but a
  // missing, repeated, uppercase or tab-separated operation is not. Progress needs a total above
  // zero that is not exceeded, so 5 of 10 counts while 0 of 0 and 11 of 10 do not, and a
  // FORMATTING line carries no progress.
  const std::vector<Case> cases = {
      {"RORO_MORV_STAGE=COPYING " + kOp, stage(RoroMorvStage::copying)},
      {"RORO_MORV_STAGE=HOST_RETURNING  " + kOp, stage(RoroMorvStage::hostReturning)},
      {"RORO_MORV_STAGE=COPYING", {}},
      {"RORO_MORV_STAGE=COPYING operation=0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", {}},
      {"RORO_MORV_STAGE=COPYING " + kOp + " " + kOp, {}},
      {"RORO_MORV_STAGE=COPYING\t" + kOp, {}},
      {"RORO_MORV_PROGRESS=VERIFYING completed_bytes=5 total_bytes=10 " + kOp, progress(RoroMorvStage::verifying, 5, 10)},
      {"RORO_MORV_PROGRESS=COPYING completed_bytes=0 total_bytes=0 " + kOp, {}},
      {"RORO_MORV_PROGRESS=COPYING completed_bytes=11 total_bytes=10 " + kOp, {}},
      {"RORO_MORV_PROGRESS=FORMATTING completed_bytes=1 total_bytes=10 " + kOp, {}},
      {"RORO_MORV_CANCEL_REJECTED=1 =x y= " + kOp, rejected},
      {"RORO_MORV_STAGE==COPYING " + kOp, {}},
      {"v2_first_physical_alpha_durable_terminal=PASS complete=true ready=true " + kOp, passed},
      {"v2_first_physical_alpha_durable_terminal=PASS complete=true ready=false " + kOp, {}},
      {"v2_first_physical_alpha_durable_terminal=CANCELLED complete=false ready=false " + kOp, cancelled},
  };
  for (const Case& c : cases) EXPECT_EQ(parseClientResultLine(c.line, kOperation), c.effects) << c.line;
}

TEST(ClientLineReader, DropsOverlongAndInvalidLinesWhole) {
  std::vector<std::string> lines;
  RoroMorvLineReader reader([&](const std::string& line) { lines.push_back(line); });
  // Longer than the reader accepts, and at 4096 bytes a chunk it is spread over at least 18 calls,
  // so the reader must remember that it is dropping a line.
  const std::string longLine(70000, 'x');
  // The second line is not valid UTF-8, and the last one has no line end.
  const std::string text = "first\r\n\xff\xfe\n" + longLine + "\nafter\nlast";
  // In small chunks, so that no chunk holds a whole overlong line.
  for (std::size_t at = 0; at < text.size(); at += 4096) {
    const std::string chunk = text.substr(at, 4096);
    reader.feed(ByteView(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
  }
  // Delivers the unterminated "last", which no newline will ever complete.
  reader.finish();
  // Only the newline splits lines, so the carriage return stays. The dropped lines leave their
  // neighbours whole.
  EXPECT_EQ(lines, (std::vector<std::string>{"first\r", "after", "last"}));
}

class RuntimeClientTest : public ::testing::Test {
 protected:
  // The test client: a script run with "--first-physical-alpha CONFIG".
  std::filesystem::path client(const std::string& body) {
    // Each call overwrites the same file, so one test can run many scripts in turn. The script
    // exits with 9 unless it gets the expected option, and takes $dir from the configuration path.
    const auto path = folder_.path() / "Corvath";
    // The stream is closed at the end of the statement; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(path) << "#!/bin/sh\nop=0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\n"
                        << "[ \"$1\" = --first-physical-alpha ] || exit 9\ndir=$(dirname \"$2\")\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // No test creates this file; the scripts use only its folder.
  std::filesystem::path config() const { return folder_.path() / std::string(kSignedConfigName); }

  // The error the run ended with: "pass" or how it failed.
  std::string outcome(const std::string& body, std::vector<std::string>* events = nullptr) {
    RoroMorvRunCallbacks callbacks;
    // The table test passes no event list, hence the null check in each callback.
    callbacks.onStage = [&](RoroMorvStage stage) { if (events) events->push_back("stage " + std::string(rawValue(stage))); };
    callbacks.onProgress = [&](const RoroMorvProgress& p) {
      if (events) events->push_back("progress " + std::to_string(p.completedBytes) + "/" + std::to_string(p.totalBytes));
    };
    callbacks.onCancelRejected = [&] { if (events) events->push_back("cancel rejected"); };
    try {
      RoroMorvAdapter::runSignedAlpha(client(body), config(), kOperation, callbacks);
      return "pass";
    } catch (const RoroMorvError& error) {
      // The two cancellations stay apart because they mean different things to the bridge: one
      // happened before any effect on the disk, the other was reported by the client's own
      // terminal.
      switch (error.kind()) {
        case RoroMorvError::Kind::cancelled: return "cancelled";
        case RoroMorvError::Kind::morvCancelled: return "morvCancelled";
        case RoroMorvError::Kind::rejected: return "rejected " + error.key();
      }
    }
    // Reached only for a kind the switch does not list.
    return "?";
  }

  testing::TemporaryFolder folder_{"morve-runtime-client"};
};

TEST_F(RuntimeClientTest, FollowsTheClientToADurablePass) {
  std::vector<std::string> events;
  // The pass is printed without a newline, so it counts only if the end of output also ends the
  // line. The noise goes to standard error and must change nothing.
  EXPECT_EQ(outcome("echo \"RORO_MORV_STAGE=FORMATTING operation=$op\"\n"
                    "echo \"RORO_MORV_STAGE=COPYING operation=$op\"\n"
                    "echo \"RORO_MORV_PROGRESS=COPYING completed_bytes=512 total_bytes=1024 operation=$op\"\n"
                    "echo \"RORO_MORV_CANCEL_REJECTED=1 operation=$op\"\n"
                    "echo noise >&2\n"
                    "printf 'v2_first_physical_alpha_durable_terminal=PASS complete=true ready=true operation=%s' $op",
                    &events),
            "pass");
  // Events arrive in the order printed. The terminal line decides the result and raises no event
  // of its own.
  EXPECT_EQ(events, (std::vector<std::string>{"stage Formatting", "stage Copying", "progress 512/1024", "cancel rejected"}));
}

TEST_F(RuntimeClientTest, DecidesTheOutcomeFromTheExitStatusAndTheTerminal) {
  const std::string pass = "echo \"v2_first_physical_alpha_durable_terminal=PASS complete=true ready=true operation=$op\"\n";
  const std::string cancelledTerminal =
      "echo \"v2_first_physical_alpha_durable_terminal=CANCELLED complete=false ready=false operation=$op\"\n";
  // Counts only on standard error together with exit status 2; the table tries each half without
  // the other.
  const std::string mark = std::string(ClientResultLine::kAuthorizationCancelled);
  struct Case {
    const char* name;
    std::string body;
    const char* outcome;
  };
  // A pass needs exit status 0 and a complete, ready terminal of this operation. With both
  // terminals present the cancellation wins, and "pass then failure" shows that a printed pass
  // does not outweigh exit status 1. The overlong line is dropped without harming the pass that
  // follows it.
  const std::vector<Case> cases = {
      {"pass not ready",
       "echo \"v2_first_physical_alpha_durable_terminal=PASS complete=true ready=false operation=$op\"", "rejected runtimeIncomplete"},
      {"both terminals", pass + cancelledTerminal, "morvCancelled"},
      {"authorization cancelled", "echo " + mark + " >&2; exit 2", "cancelled"},
      {"exit 2 without the mark", "echo other >&2; exit 2", "rejected runtimeIncomplete"},
      {"the mark on standard output", "echo " + mark + "; exit 2", "rejected runtimeIncomplete"},
      {"pass then failure", pass + "exit 1", "rejected runtimeIncomplete"},
      {"overlong line before the pass", "head -c 70000 /dev/zero | tr '\\0' x; echo\n" + pass, "pass"},
      {"another operation's pass",
       "echo \"v2_first_physical_alpha_durable_terminal=PASS complete=true ready=true operation=00000000-0000-4000-8000-000000000000\"",
       "rejected runtimeIncomplete"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.body), c.outcome) << c.name;
}

TEST_F(RuntimeClientTest, ARunningClientSeesTheCancelMarker) {
  std::promise<void> copying;
  RoroMorvRunCallbacks callbacks;
  // A promise can be set only once, so the script must print this stage a single time.
  callbacks.onStage = [&](RoroMorvStage stage) { if (stage == RoroMorvStage::copying) copying.set_value(); };
  // The script waits for the marker and checks that one line is exactly "CANCEL" and the
  // operation. A wrong content exits with 5, which would not come back as a cancellation.
  const auto program = client(
      "echo \"RORO_MORV_STAGE=COPYING operation=$op\"\n"
      "while [ ! -e \"$dir/CLIENT_CANCEL_REQUEST\" ]; do sleep 0.01; done\n"
      "grep -qx \"CANCEL $op\" \"$dir/CLIENT_CANCEL_REQUEST\" || exit 5\n"
      "echo \"v2_first_physical_alpha_durable_terminal=CANCELLED complete=false ready=false operation=$op\"");
  // The run blocks until the client ends, so it needs its own thread while this one places the
  // marker.
  auto run = std::async(std::launch::async, [&] { RoroMorvAdapter::runSignedAlpha(program, config(), kOperation, callbacks); });
  // Waits until the client reports copying, which ensures the marker appears during the run and
  // not before it.
  copying.get_future().get();
  RoroMorvCancellation cancellation(kOperation, folder_.path());
  EXPECT_TRUE(cancellation.request());
  // The marker already exists, so the second request creates nothing and says so.
  EXPECT_FALSE(cancellation.request());
  try {
    run.get();
    ADD_FAILURE() << "the run passed";
  } catch (const RoroMorvError& error) {
    EXPECT_EQ(error.kind(), RoroMorvError::Kind::morvCancelled);
  }
}

TEST_F(RuntimeClientTest, AMarkerFromElsewhereCountsAsRequested) {
  // A marker with foreign content stands in the folder before the first request.
  std::ofstream(folder_.path() / CancelRequest::jobFileName) << "other";
  RoroMorvCancellation cancellation(kOperation, folder_.path());
  EXPECT_FALSE(cancellation.request());
  std::stringstream content;
  content << std::ifstream(folder_.path() / CancelRequest::jobFileName).rdbuf();
  // The request must leave the existing file as it was, not replace it with its own text.
  EXPECT_EQ(content.str(), "other");
}

V2TargetIdentityV2 diskIdentity() {
  return V2TargetIdentityV2::make({.wholeDisk = "sdb", .usbModel = "Stick", .serialSHA256 = std::string(64, 'a'),
                                   .vendorID = 1, .productID = 2, .usbLocationID = 3, .usbRegistryID = 4,
                                   .mediaRegistryID = 5, .rawRdev = 0x810, .blockRdev = 0x810, .exactBytes = 1ULL << 30,
                                   .logicalSectorBytes = 512, .physicalSectorBytes = 512, .whole = true,
                                   .external = true, .removable = true, .writable = true, .nonvirtual = true, .children = {}});
}

// The arguments set only the work folder and the bundle; the operation is always kOperation, which
// the bridge test relies on.
RoroMorvProposal proposalIn(const std::filesystem::path& work, const std::filesystem::path& app) {
  return {kOperation, RoroMorvFilesystem::ext3, work, work / "PREPARED_CONFIG.json", std::string(64, 'b'), app,
          diskIdentity(), false};
}

TEST_F(RuntimeClientTest, AnUnprovenRuntimeBundleStartsNoClient) {
  const auto app = folder_.path() / "MorveRuntime.app";
  std::filesystem::create_directories(app / "Contents/MacOS");
  const auto ran = folder_.path() / "ran";
  // The client would leave the file "ran" if it were ever started, so the file's absence is the
  // proof. The bundle holds nothing besides this script.
  std::ofstream(app / "Contents/MacOS/Corvath") << "#!/bin/sh\ntouch " << ran.string() << "\n";
  ::chmod((app / "Contents/MacOS/Corvath").c_str(), 0755);
  // The completion may come from another thread, so the test waits on a future for it.
  std::promise<std::exception_ptr> done;
  RoroMorvAdapter::runApproved(proposalIn(folder_.path(), app), {}, [&](std::exception_ptr outcome) { done.set_value(outcome); });
  const std::exception_ptr outcome = done.get_future().get();
  EXPECT_TRUE(outcome);
  EXPECT_FALSE(std::filesystem::exists(ran));
  // The refusal reaches the queue as a failure with hostReturned false.
  EXPECT_EQ(RoroSerialMorvAdapterBridge::terminalOf(outcome), RoroSerialTerminal::failed(false));
}

TEST(SerialAdapterBridge, MapsTheAdapterOutcomeOntoATerminal) {
  // A null pointer means the run ended without an error, the one case that maps to success.
  EXPECT_EQ(RoroSerialMorvAdapterBridge::terminalOf(nullptr), RoroSerialTerminal::success(true, true, true));
  EXPECT_EQ(RoroSerialMorvAdapterBridge::terminalOf(std::make_exception_ptr(RoroMorvError::morvCancelled())),
            RoroSerialTerminal::cancelled(true));
  EXPECT_EQ(RoroSerialMorvAdapterBridge::terminalOf(std::make_exception_ptr(RoroMorvError::cancelled())),
            RoroSerialTerminal::authorizationCancelledBeforeEffect());
  EXPECT_EQ(RoroSerialMorvAdapterBridge::terminalOf(std::make_exception_ptr(RoroMorvError::rejected("prepFailed", ""))),
            RoroSerialTerminal::failed(false));
  // An exception from outside the adapter's own family is still a plain failure and does not
  // escape.
  EXPECT_EQ(RoroSerialMorvAdapterBridge::terminalOf(std::make_exception_ptr(std::runtime_error("x"))),
            RoroSerialTerminal::failed(false));

  const RoroMorvProposal proposal = proposalIn("/tmp/w", "/tmp/app");
  bool adapterCalled = false;
  std::optional<RoroSerialTerminal> terminal;
  // The random operation differs from the proposal's, so the bridge must answer by itself and
  // leave the adapter alone.
  RoroSerialMorvAdapterBridge::runApproved(
      {Uuid::random(), "token", proposal}, [&](RoroSerialTerminal t) { terminal = t; },
      [&](const auto&, auto, auto) { adapterCalled = true; });
  EXPECT_EQ(terminal, RoroSerialTerminal::failed(false)) << "answered before it returns";
  EXPECT_FALSE(adapterCalled);
  // Now the operations agree, so the adapter runs and its error decides the terminal. The variable
  // still holds the earlier failure, so the cancelled value can only come from this call.
  RoroSerialMorvAdapterBridge::runApproved(
      {kOperation, "token", proposal}, [&](RoroSerialTerminal t) { terminal = t; },
      [&](const auto&, auto, auto completion) { completion(std::make_exception_ptr(RoroMorvError::morvCancelled())); });
  EXPECT_EQ(terminal, RoroSerialTerminal::cancelled(true));
}

}  // namespace
}  // namespace morve::app
