// The batch slot's conversation: a real socket pair stands for the control
// socket (the test plays the coordinator), a scripted connection for the
// broker.
#include "runtime-client/client_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/broker_error.h"
#include "core/scope/endpoint_scope.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/syscall_fault.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"
#include "runtime-client/tests/scripted_broker.h"
#include "runtime-client/tests/test_support.h"

namespace morve {
namespace {

using testing::BrokerScript;
using testing::replyBytes;
using testing::replyWith;
using testing::ScriptedBroker;
using testing::expectBrokerError;
namespace control = S4ClientControl;

// Its first use is both as `operation_uuid` and as the `operationId` in the job's key; the serial
// cancel is bound while the two agree, so a test breaks the match by changing one of them.
const std::string kOperation = "5f0e4c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
// The same digest goes into the endpoint scope in SetUp and into the configuration. The
// serial-cancel test swaps the scope's copy for sixty-four 'b' characters to break that match.
const std::string kDigest(64, 'a');
// accepted() puts this epoch into its replies by default. The first accepted reply pins it, so a
// later reply with another epoch is refused while these keep passing.
const std::string kEpoch = "0b7c2f6e-41a8-4d55-9e0f-3a2b1c4d5e6f";
// A well-formed UUID, because the primary failure record repeats it as `eventId`; a barrier that
// finds no stage entry writes INVALID_UUID in that place.
const std::string kStageEvent = "9d8c7b6a-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Reads one frame as the coordinator would; nothing when none comes soon.
std::optional<std::string> readFrame(int fd, int waitMilliseconds = 2000) {
  // The poll turns a silent socket into an empty result instead of a blocked test. The limit
  // covers the arrival of the first byte; after that MSG_WAITALL waits for the whole header and
  // body without a limit of its own.
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, waitMilliseconds) != 1) return std::nullopt;
  std::uint8_t header[4];
  // A peer that has closed its end also makes the socket readable. The read then gives fewer than
  // four bytes, so the end of the stream reads as "no frame" as well.
  if (recv(fd, header, 4, MSG_WAITALL) != 4) return std::nullopt;
  // The length is big-endian: header bytes 00 00 10 00 give 4096. Each of the upper bytes is
  // widened to an unsigned 32-bit value first, since shifting a promoted int by 24 could reach its
  // sign bit.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | header[3];
  std::string body(length, '\0');
  if (recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return std::nullopt;
  return body;
}

// A missing frame gives a null Json here, so a test that expects silence calls readFrame with a
// short wait instead. Some tests call this just to take an expected message off the socket before
// they look at the next one.
Json readMessage(int fd) {
  const std::optional<std::string> frame = readFrame(fd);
  if (!frame) return Json();
  return Json::parse(*frame);
}

// The tests mostly write the coordinator's frame before they call the code that reads it, so the
// frame waits in the socket's buffer and no second thread is needed. The function returns void
// because ASSERT_EQ needs that.
void writeFrame(int fd, std::string_view body) {
  // Each cast keeps the low eight bits of its shift, which mirrors the decoding in readFrame: a
  // body of 10 bytes gets the header 00 00 00 0A.
  std::string frame = {static_cast<char>(body.size() >> 24), static_cast<char>(body.size() >> 16),
                       static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  frame += body;
  ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
}

// The target's serial and size repeat those of the entry at index 1 in batchText. With the default
// slot of 1 this makes the context and the batch describe the same drive.
Json jobContext(int slot = 1) {
  return Json{{"slot", slot},
              {"key", {{"batchId", "batch-7"}, {"jobId", "job-1"}, {"attemptId", "a-1"}, {"operationId", kOperation}}},
              {"target", {{"serial", "ALPHA_0123456789ab"}, {"bytes", 1000}}},
              {"masterHandleId", "m-1"},
              {"freezeDigest", kDigest},
              {"mode", "morv"}};
}

// The batch travels in the configuration as base64 of its JSON. `execution` is what makes the same
// command or failure count for the whole batch ("Serial") or for one target ("Parallel").
std::string batchText(std::string_view execution, int targets = 2) {
  Json list = Json::array();
  for (int i = 0; i < targets; ++i) {
    // The entry at index 1 is the job's own target. Its `extra` member is missing from the job
    // context, so even the plain matching case shows that the batch may hold more members than the
    // context.
    list.push_back({{"serial", i == 1 ? "ALPHA_0123456789ab" : "ALPHA_ffffffffffff"}, {"bytes", 1000}, {"extra", i}});
  }
  const std::string json = Json{{"execution", execution}, {"batchId", "batch-7"}, {"targets", list}}.dump();
  return base64Encode(asBytes(json));
}

// A complete configuration whose parts agree with each other and with the scope from SetUp. A test
// that wants a refusal erases or changes one member and leaves the rest valid, so that the refusal
// can have one cause.
Json configuration(std::string_view execution = "Serial") {
  return Json{{"s4_job_context", jobContext()},
              {"canonical_batch", batchText(execution)},
              {"operation_uuid", kOperation},
              {"s4_batch_digest", kDigest}};
}

// Members in `extra` are merged last and replace one of the same name. The epoch is present by
// default because replies are checked against the pinned one.
Json accepted(Json extra = Json::object()) {
  Json reply{{"accepted", true}, {"epoch", kEpoch}};
  reply.update(extra);
  return reply;
}

// The control functions and the endpoint scope keep their state for the whole process:
// registration, pinned epoch, cancel flag, trace. Both are reset before and after each test, so
// that no test starts with what another left behind.
class ClientControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control::resetForTesting();
    S4EndpointScope::reset();
    S4EndpointScope::configure(Json{{"s4_slot", 1}, {"s4_batch_digest", kDigest}});
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours_.reset(fds[0]);
    coordinator_.reset(fds[1]);
    // Only the number is handed over; `ours_` stays the owner and closes it. A reset detaches the
    // descriptor without closing it, which is why tests can reset midway and set the same one
    // again.
    control::setControlDescriptor(ours_.get());
  }
  void TearDown() override {
    control::resetForTesting();
    S4EndpointScope::reset();
  }

  // Registers the job, as the physical run does first.
  void registerJob() {
    // The answer must be queued before the call, since the scripted broker replies at once from
    // its queue. Registering keeps the job context and pins the epoch, and it takes index 0 in
    // `controlRequests`, so a test's own requests start at 1.
    script_->controlAnswers.push_back(replyWith(accepted()));
    control::bridge("register", configuration(), kOperation, "session-1", broker_);
  }

  // Must stay declared before `broker_`, whose initializer reads it: members are initialised in
  // the order of their declaration. The test keeps its own pointer to queue answers and read the
  // recorded requests.
  std::shared_ptr<BrokerScript> script_ = std::make_shared<BrokerScript>();
  ScriptedBroker broker_{script_};
  UniqueFd ours_;
  UniqueFd coordinator_;
};

// ---------------------------------------------------------------------------
// Messages and callbacks

TEST_F(ClientControlTest, CallbackBeforeRegistrationSendsNothing) {
  // With no job kept yet the callback returns quietly instead of failing. This differs from a
  // registered job whose key has no operation, where the same call throws.
  control::callback("stage", std::string("WRITER_RELEASED"));
  EXPECT_EQ(readFrame(coordinator_.get(), 100), std::nullopt);
}

// One callback has progress and no reason, the other a reason and no progress. An absent value is
// left out of the message altogether, not sent as null, which the `contains` checks tell apart.
TEST_F(ClientControlTest, CallbacksCarryTheJobAndFreshEvents) {
  registerJob();
  control::callback("progress", std::nullopt, Json{{"phase", "COPY"}, {"bytes", 10}});
  control::callback("fatal", std::string("TARGET_IO_FAILURE"));
  const Json first = readMessage(coordinator_.get());
  const Json second = readMessage(coordinator_.get());
  EXPECT_EQ(first["event"], "NATIVE_CALLBACK");
  EXPECT_EQ(first["operation"], kOperation);
  EXPECT_EQ(first["slot"], 1);
  EXPECT_EQ(first["batchDigest"], kDigest);
  // The reason and the progress belong inside `callback`; the outer message holds just the event
  // and the identity of the operation, slot and batch.
  EXPECT_FALSE(first.contains("reason"));
  EXPECT_FALSE(first.contains("progress"));
  const Json& callback = first["callback"];
  EXPECT_EQ(callback["context"], jobContext());
  EXPECT_EQ(callback["providerEpoch"], kEpoch);
  EXPECT_EQ(callback["kind"], "progress");
  EXPECT_EQ(callback["progress"], (Json{{"phase", "COPY"}, {"bytes", 10}}));
  EXPECT_FALSE(callback.contains("reason"));
  EXPECT_EQ(second["callback"]["reason"], "TARGET_IO_FAILURE");
  EXPECT_FALSE(second["callback"].contains("progress"));
  const std::string firstId = callback["eventId"];
  const std::string secondId = second["callback"]["eventId"];
  EXPECT_NE(firstId, secondId);
  EXPECT_TRUE(Uuid::parse(firstId).has_value());
  // Parsing and printing again must give the same text, so the id is in the lowercase form as well
  // as being a valid UUID.
  EXPECT_EQ(firstId, Uuid::parse(firstId)->lowercase());
  // Less-or-equal, because two callbacks sent right after each other may read the same clock
  // value.
  EXPECT_LE(callback["issuedAt"].get<double>(), second["callback"]["issuedAt"].get<double>());
  EXPECT_FALSE(first.contains("transportTiming"));
}

// The registration accepts a context without an `operationId`, although the call and
// `operation_uuid` both name the operation. The callback reads it from the kept context alone, so
// the error appears there and before any byte is written.
TEST_F(ClientControlTest, CallbackWithoutAnOperationFailsWithoutSending) {
  Json context = jobContext();
  context["key"].erase("operationId");
  Json config = configuration();
  config["s4_job_context"] = context;
  script_->controlAnswers.push_back(replyWith(accepted()));
  control::bridge("register", config, kOperation, "s", broker_);
  expectBrokerError([] { control::callback("stage", std::string("X")); }, V2BrokerErrorCode::invalidRequest);
  EXPECT_EQ(readFrame(coordinator_.get(), 100), std::nullopt);
}

// The job is registered first, so the silence comes from append mode and not from a missing
// registration, which would look the same on the socket.
TEST_F(ClientControlTest, AppendModeDropsCallbacks) {
  registerJob();
  control::setAppendMode(true);
  control::callback("stage", std::string("X"));
  EXPECT_EQ(readFrame(coordinator_.get(), 100), std::nullopt);
}

// `send` works without a registered job and adds `transportTiming` itself to a stage receipt. The
// callback test checks the other side: an ordinary callback goes out without it.
TEST_F(ClientControlTest, StageMessagesGainTheirTransportTiming) {
  control::send(Json{{"event", "NATIVE_STAGE_RECEIPT"}, {"operation", kOperation}, {"stage", {{"eventId", "e-1"}}}});
  const Json message = readMessage(coordinator_.get());
  const Json& timing = message["transportTiming"];
  EXPECT_EQ(timing["schema"], "s4_stage_transport_v1");
  // One time is taken when the send is asked for and the other once its lock is held, so they may
  // be equal but not reversed.
  EXPECT_LE(timing["sendRequestedAt"].get<double>(), timing["sendLockAcquiredAt"].get<double>());
  const Json snapshot = control::diagnosticTrace().snapshot();
  // Each send leaves a row in the trace: code 0 when the message went out, code 4 when it was
  // refused for its size, as the next test shows.
  EXPECT_EQ(snapshot["rows"].back()["event"], "CONTROL_SEND");
  EXPECT_EQ(snapshot["rows"].back()["code"], 0);
}

// The empty shell {"x":""} takes 8 bytes, so 4089 filler characters make a message of 4097 bytes,
// one above the frame limit. The size is checked before the write, so not even a header reaches
// the coordinator.
TEST_F(ClientControlTest, OversizedMessageIsRefusedAndNothingIsWritten) {
  const std::string filler(4097 - std::string(R"({"x":""})").size(), 'z');
  expectBrokerError([&] { control::send(Json{{"x", filler}}); }, V2BrokerErrorCode::productionUnavailable);
  EXPECT_EQ(readFrame(coordinator_.get(), 100), std::nullopt);
  const Json snapshot = control::diagnosticTrace().snapshot();
  EXPECT_EQ(snapshot["rows"].back()["code"], 4);
}

// Four senders with a hundred messages of about 3 KB each move some 1.2 MB. That is why the reader
// runs beside them: a socket buffer that nobody empties would stop the senders.
TEST_F(ClientControlTest, SendsFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 100;
  std::vector<Json> received;
  // `received` belongs to this thread until the join below, so it needs no lock.
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kMessages; ++i) {
      const std::optional<std::string> frame = readFrame(coordinator_.get(), 5000);
      // A frame that does not come within five seconds ends the reader, and the count below then
      // fails; without this a lost message would hang the test.
      if (!frame) return;
      received.push_back(Json::parse(*frame));
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t] {
      for (int i = 0; i < kMessages; ++i) {
        control::send(Json{{"sender", t}, {"index", i}, {"pad", std::string(3000, static_cast<char>('a' + t))}});
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  reader.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads * kMessages));
  // Holds the next index expected from each sender. Order is required within one sender only;
  // messages of different senders may arrive in any mix.
  std::vector<int> next(kThreads, 0);
  for (const Json& message : received) {
    const int sender = message["sender"];
    EXPECT_EQ(message["index"], next[sender]++) << "each sender's messages arrive whole and in order";
    EXPECT_EQ(message["pad"], std::string(3000, static_cast<char>('a' + sender)));
  }
}

// `receive` gives back the body without its four header bytes and does not parse it, so the
// authorization's raw bytes can use the same path as the command words.
TEST_F(ClientControlTest, ReceiveReturnsTheFrameBytes) {
  writeFrame(coordinator_.get(), "0123456789");
  const Bytes frame = control::receive();
  EXPECT_EQ(std::string(frame.begin(), frame.end()), "0123456789");
}

TEST_F(ClientControlTest, ReceiveFromAStalledPeerIsProductionUnavailable) {
  // The first receive consumes this header and refuses its length of 0. That leaves the socket
  // empty, so the second receive meets a real time limit.
  writeFrame(coordinator_.get(), "");  // announces nothing: refused
  expectBrokerError([] { control::receive(200); }, V2BrokerErrorCode::productionUnavailable);
  // Caught by hand because the detail text is checked too, beyond the code that expectBrokerError
  // compares.
  try {
    control::receive(200);
    ADD_FAILURE() << "a stalled peer gave a frame";
  } catch (const V2BrokerError& error) {
    EXPECT_EQ(error.code(), V2BrokerErrorCode::productionUnavailable);
    EXPECT_EQ(error.detail(), "control receive: time limit passed (result 1)") << "the cause is kept";
  }
  // The trace keeps the first failure: code 4 from the empty frame, not code 1 from the time limit
  // that passed after it.
  EXPECT_EQ(control::diagnosticTrace().snapshot()["firstTransportFailure"]["transport"]["resultCode"], 4);
}

// A socket pair would not do here: its peer credentials are fixed when this process creates it.
// The child therefore drops its ids first and connects by itself, so the accepted socket shows the
// other user.
TEST(ClientControlPeerTest, RefusesAControlPeerOfAnotherUser) {
  if (geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to start a peer as another user";
  control::resetForTesting();
  const UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "morve-control-peer-" + std::to_string(getpid());
  // Leaving the first path byte zero puts the name in Linux's abstract namespace. There is no file
  // to remove afterwards and no file permission that could keep the unprivileged child from
  // connecting.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // In the abstract namespace every byte counted here is part of the name. The length stops at the
  // name's end so that the unused zeros of `sun_path` are not included.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The group ids go first; once the user ids are dropped the process may no longer change its
    // groups.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) _exit(2);
    // This read has no data to wait for. It keeps the child and its end of the connection alive
    // while the parent tries to send and receive.
    char byte;
    (void)read(fd, &byte, 1);
    _exit(0);
  }
  const UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  control::setControlDescriptor(accepted.get());
  expectBrokerError([] { control::send(Json{{"event", "PREPARED"}}); }, V2BrokerErrorCode::productionUnavailable);
  expectBrokerError([] { control::receive(100); }, V2BrokerErrorCode::productionUnavailable);
  // Ends the child's blocked read with an end of stream, so that the waitpid below returns.
  shutdown(accepted.get(), SHUT_RDWR);
  int status = 0;
  waitpid(child, &status, 0);
  control::resetForTesting();
}

// ---------------------------------------------------------------------------
// Diagnostics

TEST_F(ClientControlTest, DiagnosticsNeedRowsAndAreNotSavedInAppendMode) {
  ::testing::internal::CaptureStderr();
  // No message has been sent yet, so the trace has no rows and nothing is printed, not even a line
  // about the unbound folder.
  control::persistDiagnostics();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  control::resetForTesting();
  // The reset also forgot the descriptor, so it has to be set again before the send that gives the
  // trace its row.
  control::setControlDescriptor(ours_.get());
  control::send(Json{{"event", "X"}});
  // Append mode is switched on after the row exists; the silence that follows is therefore due to
  // the mode and not to an empty trace.
  control::setAppendMode(true);
  ::testing::internal::CaptureStderr();
  control::persistDiagnostics();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ClientControlTest, SavesDiagnosticsOnlyIntoAPrivateFolderOnce) {
  morve::testing::TemporaryFolder folder;
  const Json snapshot{{"schema", "s4_control_trace_v1"}, {"rows", Json::array({1})}};
  const std::filesystem::path file = folder.path() / "NATIVE_CONTROL_DIAGNOSTICS.json";

  // The result is the line to report, or nothing when the save worked. No bound folder and a
  // folder that does not exist are told apart by the word at the end.
  EXPECT_EQ(control::saveDiagnostics(snapshot, std::nullopt), "S4_DIAGNOSTICS_SAVE_FAILED UNBOUND_DIRECTORY");
  EXPECT_EQ(control::saveDiagnostics(snapshot, folder.path() / "missing"), "S4_DIAGNOSTICS_SAVE_FAILED DIRECTORY");

  // A folder that its group may write to is refused before any file is made in it. The permissions
  // are then set back to the owner's alone for the save that must work.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::group_write, std::filesystem::perm_options::add);
  EXPECT_EQ(control::saveDiagnostics(snapshot, folder.path()), "S4_DIAGNOSTICS_SAVE_FAILED OWNERSHIP");
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);

  EXPECT_EQ(control::saveDiagnostics(snapshot, folder.path()), std::nullopt);
  struct stat status{};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The saved file can be read and written by its owner and by nobody else.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::ifstream saved(file);
  EXPECT_EQ(Json::parse(saved), snapshot);

  // The file is moved into place by a rename that does not replace an existing name, where a plain
  // rename would. A second snapshot is thus lost with an EEXIST line, and the first one stays.
  EXPECT_EQ(control::saveDiagnostics(Json{{"other", 1}}, folder.path()),
            "S4_DIAGNOSTICS_SAVE_FAILED CREATE rename into NATIVE_CONTROL_DIAGNOSTICS.json: EEXIST (File exists)");
  std::ifstream kept(file);
  EXPECT_EQ(Json::parse(kept), snapshot) << "an existing file is left untouched";
}

// Each case breaks one step of the save, and the line must name that step, the call and the errno.
// The third rule is that a failed save removes its own temporary file.
TEST_F(ClientControlTest, AFailedSaveNamesItsStepAndErrnoAndLeavesNothingBehind) {
  const Json snapshot{{"schema", "s4_control_trace_v1"}, {"rows", Json::array({1})}};
  struct Case {
    std::string label;
    std::function<std::optional<std::string>(const std::filesystem::path&)> save;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"disk full while writing",
       [&](const std::filesystem::path& folder) {
         // A file size limit of 8 bytes makes a write fail partway, as a full disk would, which is
         // why the expected error is EFBIG. The limit ends with this scope, before the folder is
         // looked at.
         const morve::testing::ScopedFileSizeLimit limit(8);
         EXPECT_TRUE(limit.applied());
         return control::saveDiagnostics(snapshot, folder);
       },
       "S4_DIAGNOSTICS_SAVE_FAILED WRITE write NATIVE_CONTROL_DIAGNOSTICS.json: EFBIG (File too large)"},
      {"flush refused",
       [&](const std::filesystem::path& folder) {
         // The helper's own result says whether the failing call could be set up, so the line
         // comes out through this variable.
         std::optional<std::string> line;
         EXPECT_TRUE(morve::testing::runWithFailingCall(SYS_fsync, EIO,
                                                        [&] { line = control::saveDiagnostics(snapshot, folder); }));
         return line;
       },
       "S4_DIAGNOSTICS_SAVE_FAILED FLUSH fsync NATIVE_CONTROL_DIAGNOSTICS.json: EIO (Input/output error)"},
  };
  for (const Case& c : cases) {
    morve::testing::TemporaryFolder folder;
    EXPECT_EQ(c.save(folder.path()), c.expected) << c.label;
    // An empty folder rules out both the final file and a temporary under any name.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << c.label << ": no file and no temporary";
  }
}

TEST_F(ClientControlTest, AnOversizedSnapshotReportsItsSize) {
  morve::testing::TemporaryFolder folder;
  // With 8 bytes for the empty shell, 65,529 filler characters make 65,537 bytes, one too many.
  // One character fewer gives 65,536, which is still saved. The second save can use the same
  // folder because the refused one left no file there.
  const std::string filler(65'536 - std::string(R"({"x":""})").size() + 1, 'q');
  EXPECT_EQ(control::saveDiagnostics(Json{{"x", filler}}, folder.path()), "S4_DIAGNOSTICS_SAVE_FAILED SIZE bytes=65537");
  const std::string fits(filler.size() - 1, 'q');
  EXPECT_EQ(control::saveDiagnostics(Json{{"x", fits}}, folder.path()), std::nullopt);
}

// ---------------------------------------------------------------------------
// Broker requests

TEST_F(ClientControlTest, RequestCarriesTheJobAndPinsTheEpoch) {
  Json config = configuration();
  // Without a batch the registration still has its `canonicalBatch` member, as an empty text.
  config.erase("canonical_batch");
  script_->controlAnswers.push_back(replyWith(accepted()));
  // The second reply is accepted but names another epoch. The call fails, the pinned epoch stays,
  // and the third call succeeds because its reply has the first epoch again.
  script_->controlAnswers.push_back(replyWith(Json{{"accepted", true}, {"epoch", "other-epoch"}}));
  script_->controlAnswers.push_back(replyWith(accepted()));
  control::bridge("register", config, kOperation, "session-1", broker_);
  EXPECT_EQ(control::nativeEpoch(), kEpoch);
  EXPECT_EQ(control::context(), jobContext());
  expectBrokerError([&] { control::bridge("status", config, kOperation, "session-1", broker_); },
                    V2BrokerErrorCode::productionUnavailable);
  EXPECT_EQ(control::nativeEpoch(), kEpoch);
  control::bridge("status", config, kOperation, "session-1", broker_, std::string("TARGET_IO_FAILURE"));

  const std::vector<Json>& sent = script_->controlRequests;
  ASSERT_EQ(sent.size(), 3u);
  // Compared as a whole object, which also shows that the registration sends no `providerEpoch`:
  // there is none to send until the first reply has pinned it.
  EXPECT_EQ(sent[0], (Json{{"action", "register"}, {"context", jobContext()}, {"session", "session-1"}, {"canonicalBatch", ""}}));
  EXPECT_EQ(sent[1]["providerEpoch"], kEpoch);
  EXPECT_EQ(sent[2]["providerEpoch"], kEpoch) << "the first epoch stays pinned";
  EXPECT_EQ(sent[2]["reason"], "TARGET_IO_FAILURE");
}

// A context that is not an object is refused before the broker is asked, so the request list stays
// empty.
TEST_F(ClientControlTest, RequestWithoutAJobContextSendsNothing) {
  Json config = configuration();
  config["s4_job_context"] = "not an object";
  expectBrokerError([&] { control::bridge("register", config, kOperation, "s", broker_); },
                    V2BrokerErrorCode::invalidRequest);
  EXPECT_TRUE(script_->controlRequests.empty());
}

TEST_F(ClientControlTest, ReplySizeBoundIsEightKibibytes) {
  for (const std::size_t size : {std::size_t{8192}, std::size_t{8193}}) {
    SCOPED_TRACE(size);
    control::resetForTesting();
    // The reset drops the epoch pinned in the round before as well as the descriptor, so both
    // sizes are tried from the same state.
    control::setControlDescriptor(ours_.get());
    const std::string head = R"({"accepted":true,"epoch":")" + kEpoch + R"(","pad":")";
    // The 2 taken off are the closing quote and brace. The pad fills the rest, so the reply has
    // exactly 8192 bytes, which passes, or 8193, which is refused.
    const std::string text = head + std::string(size - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(text.size(), size);
    script_->controlAnswers.push_back(replyBytes(text));
    if (size == 8192) {
      EXPECT_NO_THROW(control::bridge("status", configuration(), kOperation, "s", broker_));
    } else {
      expectBrokerError([&] { control::bridge("status", configuration(), kOperation, "s", broker_); },
                        V2BrokerErrorCode::productionUnavailable);
    }
  }
}

TEST_F(ClientControlTest, ATimedOutRequestIsTracedWithCodeOne) {
  // Nothing is queued in the script, so the call ends without a reply, at its time limit. The
  // caller sees the general error, and the trace row keeps the more exact code 1.
  expectBrokerError([&] { control::bridge("status", configuration(), kOperation, "s", broker_); },
                    V2BrokerErrorCode::productionUnavailable);
  const Json rows = control::diagnosticTrace().snapshot()["rows"];
  EXPECT_EQ(rows.back()["event"], "BROKER_REPLY");
  EXPECT_EQ(rows.back()["code"], 1);
}

// A reason the client knows is passed on; an unknown or missing one becomes "unclassified". The
// report needs `accepted` to be the boolean false: a reply without it, or with the text "false",
// fails with the same error but is not announced.
TEST_F(ClientControlTest, RefusedRegistrationIsReported) {
  struct Case {
    Json reply;
    std::optional<std::string> reported;
  };
  const std::vector<Case> cases = {
      {Json{{"accepted", false}, {"reason", "resources"}}, "resources"},
      {Json{{"accepted", false}, {"reason", "somethingElse"}}, "unclassified"},
      {Json{{"accepted", false}}, "unclassified"},
      {Json{{"reason", "resources"}}, std::nullopt},
      {Json{{"accepted", "false"}, {"reason", "resources"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    script_->controlAnswers.push_back(replyWith(c.reply));
    ::testing::internal::CaptureStderr();
    expectBrokerError([&] { control::bridge("register", configuration(), kOperation, "s", broker_); },
                      V2BrokerErrorCode::productionUnavailable);
    const std::string error = ::testing::internal::GetCapturedStderr();
    if (c.reported) {
      EXPECT_EQ(error, "NATIVE_ADMISSION_REJECTED " + *c.reported + "\n");
      const Json message = readMessage(coordinator_.get());
      EXPECT_EQ(message, (Json{{"event", "NATIVE_ADMISSION_REJECTED"}, {"operation", kOperation}, {"slot", 1},
                               {"batchDigest", kDigest}, {"reasonCode", *c.reported}}));
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(readFrame(coordinator_.get(), 50), std::nullopt);
    }
  }
  // Only a registration's refusal is reported.
  script_->controlAnswers.push_back(replyWith(Json{{"accepted", false}, {"reason", "resources"}}));
  ::testing::internal::CaptureStderr();
  // The same refusal of a "status" request raises the same error, yet prints nothing and sends the
  // coordinator nothing.
  expectBrokerError([&] { control::bridge("status", configuration(), kOperation, "s", broker_); },
                    V2BrokerErrorCode::productionUnavailable);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(readFrame(coordinator_.get(), 50), std::nullopt);
}

// Two kinds of exception leave this call. Text that is not JSON passes the parser's own exception
// on, while valid JSON that is not an object is a broker error, so a caller that catches only
// V2BrokerError misses the first.
TEST_F(ClientControlTest, ReplyThatIsNotJsonPassesTheParserError) {
  script_->controlAnswers.push_back(replyBytes("{not json"));
  EXPECT_THROW(control::bridge("status", configuration(), kOperation, "s", broker_), Json::parse_error);
  script_->controlAnswers.push_back(replyBytes("[1]"));
  expectBrokerError([&] { control::bridge("status", configuration(), kOperation, "s", broker_); },
                    V2BrokerErrorCode::productionUnavailable);
}

// ---------------------------------------------------------------------------
// Failure return

struct FailureCase {
  // The first fields set up what the client finds: its cancel flag, the two stop files, the
  // batch's execution and the cause. The later ones are what the coordinator and the broker must
  // then be told.
  const char* name;
  bool flag;
  bool batchStopFile;
  bool targetStopFile;
  std::string execution;
  std::optional<std::string> reason;
  std::string kind;
  // Goes to the coordinator and can differ from `brokerReason`: a serial TARGET_IO_FAILURE is
  // announced as CLIENT_FAILURE_AFTER_CAPTURE and aborted with no reason at all.
  std::string callbackReason;
  std::string action;
  std::optional<std::string> brokerReason;
  // The broker had already failed the whole batch for `reason`.
  bool brokerFailedBatch = false;
};

// A cancel wins over a failure, and the batch's stop file over the target's. The bare flag cancels
// the batch in a serial run and the target in a parallel one. A target failure aborts just its
// target in a parallel run, unless the broker has already failed the batch. JOURNAL_IO_FAILURE
// keeps its name, and if the batch has already failed for it, the client asks for the status
// instead of an abort.
TEST_F(ClientControlTest, FailureReturnClassifiesTheEnd) {
  const std::vector<FailureCase> cases = {
      {"serial flag, no files", true, false, false, "Serial", std::nullopt, "cancel", "BATCH_CANCEL", "cancel", {}},
      {"serial flag, target file", true, false, true, "Serial", std::nullopt, "cancel", "TARGET_CANCEL", "cancelTarget", {}},
      {"batch file wins", false, true, true, "Serial", std::nullopt, "cancel", "BATCH_CANCEL", "cancel", {}},
      {"parallel flag", true, false, false, "Parallel", std::nullopt, "cancel", "TARGET_CANCEL", "cancelTarget", {}},
      {"parallel target failure", false, false, false, "Parallel", "TARGET_VERIFY_MISMATCH", "fatal",
       "TARGET_VERIFY_MISMATCH", "abortTarget", "TARGET_VERIFY_MISMATCH"},
      {"parallel carrier failure", false, false, false, "Parallel", "TARGET_CARRIER_FAILURE", "fatal",
       "TARGET_CARRIER_FAILURE", "abortTarget", "TARGET_CARRIER_FAILURE"},
      {"parallel host return failure", false, false, false, "Parallel", "TARGET_HOST_RETURN_FAILURE", "fatal",
       "TARGET_HOST_RETURN_FAILURE", "abortTarget", "TARGET_HOST_RETURN_FAILURE"},
      {"serial target failure", false, false, false, "Serial", "TARGET_IO_FAILURE", "fatal",
       "CLIENT_FAILURE_AFTER_CAPTURE", "abort", {}},
      {"parallel other failure", false, false, false, "Parallel", "SOMETHING", "fatal",
       "CLIENT_FAILURE_AFTER_CAPTURE", "abort", {}},
      {"state disk, the batch already failed", false, false, false, "Parallel", "JOURNAL_IO_FAILURE", "fatal",
       "JOURNAL_IO_FAILURE", "status", {}, true},
      {"state disk, seen by the client", false, false, false, "Serial", "JOURNAL_IO_FAILURE", "fatal",
       "JOURNAL_IO_FAILURE", "abort", {}},
      {"a target class the batch failed for", false, false, false, "Parallel", "TARGET_IO_FAILURE", "fatal",
       "CLIENT_FAILURE_AFTER_CAPTURE", "abort", {}, true},
      {"a cancel wins over the state disk", true, false, false, "Parallel", "JOURNAL_IO_FAILURE", "cancel",
       "TARGET_CANCEL", "cancelTarget", {}, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    morve::testing::TemporaryFolder folder;
    // The batch's stop file lies in the operation's folder and the target's in the job folder
    // below it. Both are found from the configuration path on the command line.
    const std::filesystem::path job = folder.path() / ("operation-" + kOperation) / "job1";
    std::filesystem::create_directories(job);
    if (c.batchStopFile) std::ofstream(job.parent_path() / "cancel.req") << "x";
    if (c.targetStopFile) std::ofstream(job / "TARGET_CANCEL_REQUEST.json") << "{}";
    control::resetForTesting();
    control::setControlDescriptor(ours_.get());
    control::setCommandLine({"Corvath", "--s4-job", (job / "S4_CONFIG.json").string()});
    // Cleared before registering, so that in every case the registration is request 0 and the
    // failure's own action is request 1.
    script_->controlRequests.clear();
    registerJob();
    control::setCancelled(c.flag);
    const Json receipt{{"result", "cancelled"}, {"target", "t"}};
    // One answer for the action and two for the statuses. The first status has a text as its
    // receipt, which does not count; the wait goes on until the receipt is an object.
    script_->controlAnswers.push_back(replyWith(accepted()));
    script_->controlAnswers.push_back(replyWith(accepted(Json{{"receipt", "not yet"}})));
    script_->controlAnswers.push_back(replyWith(accepted(Json{{"receipt", receipt}})));

    std::optional<control::FailureCause> cause;
    if (c.reason) cause = control::FailureCause{*c.reason, c.brokerFailedBatch};
    control::failureReturn(configuration(c.execution), kOperation, "s", broker_, cause);

    // The callback is read first because it leaves before the broker is asked; the receipt follows
    // on the same socket once the broker has one.
    const Json callback = readMessage(coordinator_.get());
    EXPECT_EQ(callback["callback"]["kind"], c.kind);
    EXPECT_EQ(callback["callback"]["reason"], c.callbackReason);
    // Registration, action and two statuses make four. Where the action is itself "status", three
    // of them follow each other.
    ASSERT_EQ(script_->controlRequests.size(), 4u);
    const Json& request = script_->controlRequests[1];
    EXPECT_EQ(request["action"], c.action);
    if (c.brokerReason) {
      EXPECT_EQ(request["reason"], *c.brokerReason);
    } else {
      EXPECT_FALSE(request.contains("reason"));
    }
    EXPECT_EQ(script_->controlRequests[2]["action"], "status");
    EXPECT_EQ(script_->controlRequests[3]["action"], "status");
    const Json forwarded = readMessage(coordinator_.get());
    EXPECT_EQ(forwarded["event"], "NATIVE_RETURN_RECEIPT");
    EXPECT_EQ(forwarded["receipt"], receipt);
    EXPECT_EQ(forwarded["slot"], 1);
  }
}

// The true cause the client found (the source changed while it was read)
// goes with its "fatal" callback as a code beside the failure's class; the
// first one noted holds, and a cancel carries none.
TEST_F(ClientControlTest, AFailureCarriesTheCauseTheClientFound) {
  // Both rounds note the same causes; only the cancel flag differs. No command line is set here,
  // so no stop file plays a part, and the flag of a serial batch gives BATCH_CANCEL.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "failed");
    control::resetForTesting();
    control::setControlDescriptor(ours_.get());
    registerJob();
    EXPECT_FALSE(control::failureCause());
    control::noteFailureCause("SOURCE_DRIFT");
    control::noteFailureCause("SOMETHING_LATER");
    EXPECT_EQ(control::failureCause(), "SOURCE_DRIFT");
    control::setCancelled(cancel);
    const Json receipt{{"result", "failed"}, {"target", "t"}};
    script_->controlAnswers.push_back(replyWith(accepted()));
    script_->controlAnswers.push_back(replyWith(accepted(Json{{"receipt", receipt}})));
    control::failureReturn(configuration(), kOperation, "s", broker_);
    const Json callback = readMessage(coordinator_.get())["callback"];
    EXPECT_EQ(callback["kind"], cancel ? "cancel" : "fatal");
    // The cause does not replace the reason: the failure's class stays
    // CLIENT_FAILURE_AFTER_CAPTURE, and the cause stands beside it.
    EXPECT_EQ(callback["reason"], cancel ? "BATCH_CANCEL" : "CLIENT_FAILURE_AFTER_CAPTURE");
    if (cancel) {
      EXPECT_FALSE(callback.contains("cause")) << callback;
    } else {
      EXPECT_EQ(callback["cause"], "SOURCE_DRIFT") << callback;
    }
    EXPECT_EQ(readMessage(coordinator_.get())["receipt"], receipt);
  }
  // The cause belongs to the kept state and must go with it, or the next job in this process would
  // report it as its own.
  control::resetForTesting();
  EXPECT_FALSE(control::failureCause());
}

TEST_F(ClientControlTest, AReceiptTooLargeForOneFrameEndsTheReturn) {
  registerJob();
  script_->controlAnswers.push_back(replyWith(accepted()));
  // A receipt of about 5000 bytes lies between the two limits: the broker's reply passes its bound
  // of 8192 bytes, but the message to the coordinator is over 4096. The error thus comes from
  // forwarding the receipt, after the wait has ended.
  script_->controlAnswers.push_back(replyWith(accepted(Json{{"receipt", {{"pad", std::string(5000, 'r')}}}})));
  control::callback("x");
  readMessage(coordinator_.get());
  expectBrokerError([&] { control::failureReturn(configuration(), kOperation, "s", broker_); },
                    V2BrokerErrorCode::productionUnavailable);
}

// A slot whose return observer failed (its receipt could not be written)
// never gets a receipt: the wait ends at the first status that says so,
// not at its limit.
TEST_F(ClientControlTest, AReceiptTheBrokerCannotWriteEndsTheWaitAtOnce) {
  registerJob();
  control::callback("x");
  readMessage(coordinator_.get());
  // Forgets the registration, so that the count of three below is the action, the first status and
  // the status that says no receipt will come.
  script_->controlRequests.clear();
  script_->controlAnswers.push_back(replyWith(accepted()));  // the failure's bridge action
  script_->controlAnswers.push_back(replyWith(accepted()));  // not yet
  script_->controlAnswers.push_back(replyWith(accepted(
      Json{{"nativeFailureScope", "target"}, {"nativeFailureReason", "TARGET_RETURN_OBSERVER_FAILURE"}})));
  // Takes over once the queued answers are used up, so one request too many fails the test at
  // once.
  script_->answer = [](const Json&) {
    ADD_FAILURE() << "asked again after the broker said no receipt will come";
    return replyWith(accepted());
  };
  expectBrokerError([&] { control::failureReturn(configuration(), kOperation, "s", broker_); },
                    V2BrokerErrorCode::productionUnavailable);
  EXPECT_EQ(script_->controlRequests.size(), 3u);
  readMessage(coordinator_.get());  // the fatal callback

  // Another slot's failure reason alone says nothing about this receipt.
  script_->controlRequests.clear();
  // Removes the handler that fails the test; the second half needs a further status after one that
  // reports a failure.
  script_->answer = nullptr;
  const Json receipt{{"result", "failed"}};
  script_->controlAnswers.push_back(replyWith(accepted()));
  script_->controlAnswers.push_back(
      replyWith(accepted(Json{{"nativeFailureScope", "shared"}, {"nativeFailureReason", "TARGET_IO_FAILURE"}})));
  script_->controlAnswers.push_back(replyWith(accepted(Json{{"receipt", receipt}})));
  control::failureReturn(configuration(), kOperation, "s", broker_);
  readMessage(coordinator_.get());  // the fatal callback
  EXPECT_EQ(readMessage(coordinator_.get())["receipt"], receipt);
}

// ---------------------------------------------------------------------------
// Authorization

TEST_F(ClientControlTest, AuthorizationTakesExactlyThirtyTwoBytes) {
  struct Case {
    std::string frame;
    std::optional<V2BrokerErrorCode> error;
  };
  // The bytes 1 to 32 are all different, so a byte lost, moved or repeated on the way shows in the
  // comparison with the lease.
  std::string good(32, '\0');
  for (std::size_t i = 0; i < good.size(); ++i) good[i] = static_cast<char>(i + 1);
  const std::vector<Case> cases = {
      {std::string(31, 'x'), V2BrokerErrorCode::invalidRequest},
      {std::string(33, 'x'), V2BrokerErrorCode::invalidRequest},
      {std::string(32, '\0'), V2BrokerErrorCode::untrustedPeer},
      {good, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame.size());
    // The answer is written before the question: batchAuthorization sends PREPARED and then reads
    // this frame from the buffer.
    writeFrame(coordinator_.get(), c.frame);
    if (c.error) {
      expectBrokerError([] { control::batchAuthorization(configuration()); }, *c.error);
    } else {
      const AuthorizationLease lease = control::batchAuthorization(configuration());
      EXPECT_EQ(std::string(lease.externalForm().begin(), lease.externalForm().end()), good);
    }
    // PREPARED goes out in the refused cases too, since the frame is judged only after the
    // announcement. Reading it here also leaves the socket empty for the next case.
    EXPECT_EQ(readMessage(coordinator_.get()),
              (Json{{"event", "PREPARED"}, {"operation", kOperation}, {"slot", 1}, {"batchDigest", kDigest}}));
  }
}

TEST_F(ClientControlTest, AuthorizationRefusesAConfigurationWithoutItsIdentity) {
  Json config = configuration();
  // The identity is checked before anything is announced, so unlike a bad frame this refusal
  // leaves the coordinator without a PREPARED message.
  config.erase("s4_batch_digest");
  expectBrokerError([&] { control::batchAuthorization(config); }, V2BrokerErrorCode::invalidRequest);
  EXPECT_EQ(readFrame(coordinator_.get(), 50), std::nullopt);
}

TEST_F(ClientControlTest, AuthorizationBindsTheEvidenceFolder) {
  morve::testing::TemporaryFolder folder;
  const std::filesystem::path job = folder.path() / ("operation-" + kOperation) / "job1";
  std::filesystem::create_directories(job);
  std::filesystem::create_directories(folder.path() / "source");
  // The job folder exists but this file does not: binding needs the path and its folder, not the
  // file's content.
  const std::string config = (job / "S4_CONFIG.json").string();
  struct Case {
    const char* name;
    std::string path;
    Json sources;
    bool bound;
  };
  const std::string base = (folder.path() / "source").string();
  // The folder is bound when the configuration path is absolute and the sources are known by
  // absolute paths, either as explicit roots or as names below a base. An empty list of roots
  // falls back to the base and its names.
  const std::vector<Case> cases = {
      {"names below an absolute base", config, Json{{"selected_root_paths", Json::array()}, {"source_base", base},
                                                     {"selected_names", {"A", "B"}}}, true},
      {"relative base", config, Json{{"source_base", "source"}, {"selected_names", {"A"}}}, false},
      {"explicit roots", config, Json{{"selected_root_paths", {base}}}, true},
      {"relative configuration path", "job1/S4_CONFIG.json", Json{{"selected_root_paths", {base}}}, false},
  };
  std::string form(32, '\7');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control::resetForTesting();
    control::setControlDescriptor(ours_.get());
    control::setCommandLine({"Corvath", "--s4-job", c.path});
    Json configured = configuration();
    configured.update(c.sources);
    writeFrame(coordinator_.get(), form);
    // The lease is not needed here; binding the folder is a side effect of the call. Sources or a
    // path that cannot be bound leave the folder unset but do not make the authorization fail.
    control::batchAuthorization(configured);
    readMessage(coordinator_.get());
    EXPECT_EQ(control::diagnosticDirectory().has_value(), c.bound);
    // The bound folder is the resolved path, so the expected one is resolved as well in case the
    // temporary folder is reached through a symbolic link.
    if (c.bound) EXPECT_EQ(*control::diagnosticDirectory(), std::filesystem::canonical(job));
  }
}

// ---------------------------------------------------------------------------
// Activation wait

TEST_F(ClientControlTest, InspectionsAreAnsweredUntilActivation) {
  registerJob();
  script_->answer = [](const Json&) { return replyWith(accepted(Json{{"state", "captured"}})); };
  // All three words wait in the buffer and are taken in order: each INSPECT asks the broker for
  // its status and sends it on, and ACTIVATE ends the wait with true.
  writeFrame(coordinator_.get(), "INSPECT");
  writeFrame(coordinator_.get(), "INSPECT");
  writeFrame(coordinator_.get(), "ACTIVATE");
  const Json captured{{"journalDigest", kDigest}, {"sequence", 4}};
  EXPECT_TRUE(control::waitActivation(captured, kOperation, configuration(), "s", broker_));
  const Json announcement = readMessage(coordinator_.get());
  EXPECT_EQ(announcement["event"], "CAPTURED");
  // The members of `captured` are merged into the announcement, next to the pinned epoch and the
  // context kept at registration.
  EXPECT_EQ(announcement["journalDigest"], kDigest);
  EXPECT_EQ(announcement["sequence"], 4);
  EXPECT_EQ(announcement["nativeEpoch"], kEpoch);
  EXPECT_EQ(announcement["nativeContext"], jobContext());
  for (int i = 0; i < 2; ++i) {
    const Json status = readMessage(coordinator_.get());
    EXPECT_EQ(status["event"], "NATIVE_WAITING_STATUS");
    EXPECT_EQ(status["status"]["state"], "captured");
  }
  // ACTIVATE itself gets no reply on the socket.
  EXPECT_EQ(readFrame(coordinator_.get(), 50), std::nullopt);
}

TEST_F(ClientControlTest, OnlyExactWordsCount) {
  registerJob();
  // A trailing newline or another case is enough for a refusal. START_VERIFIER is a real command,
  // but one that the writer barrier waits for, so it is out of order here.
  for (const std::string word : {"ACTIVATE\n", "activate", "START_VERIFIER"}) {
    SCOPED_TRACE(word);
    writeFrame(coordinator_.get(), word);
    expectBrokerError([&] { control::waitActivation(Json::object(), kOperation, configuration(), "s", broker_); },
                      V2BrokerErrorCode::outOfOrder);
    // Each call announces CAPTURED before it reads the word; taking that message off keeps the
    // rounds apart.
    readMessage(coordinator_.get());
  }
}

TEST_F(ClientControlTest, ReleaseWaitsForTheReturnReceipt) {
  registerJob();
  const Json receipt{{"result", "success"}};
  // The answers are for the release, a status without a receipt and a status with one. The call
  // returns false after the third: the slot has ended and must not go on to its run.
  script_->controlAnswers.push_back(replyWith(accepted()));
  script_->controlAnswers.push_back(replyWith(accepted()));
  script_->controlAnswers.push_back(replyWith(accepted(Json{{"receipt", receipt}})));
  writeFrame(coordinator_.get(), "RELEASE_CAPTURE");
  EXPECT_FALSE(control::waitActivation(Json::object(), kOperation, configuration(), "s", broker_));
  std::vector<std::string> actions;
  for (const Json& request : script_->controlRequests) actions.push_back(request["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"register", "release", "status", "status"}));
  readMessage(coordinator_.get());  // CAPTURED
  EXPECT_EQ(readMessage(coordinator_.get())["event"], "NATIVE_RETURN_RECEIPT");
}

TEST_F(ClientControlTest, ParallelTargetCancelEndsTheSlotWithItsReturn) {
  registerJob();
  script_->answer = [](const Json& request) {
    // The receipt comes with the first status, so the wait for the return takes one round.
    if (request["action"] == "status") return replyWith(accepted(Json{{"receipt", {{"result", "cancelled"}}}}));
    return replyWith(accepted());
  };
  writeFrame(coordinator_.get(), "CANCEL_TARGET");
  EXPECT_FALSE(control::waitActivation(Json::object(), kOperation, configuration("Parallel"), "s", broker_));
  EXPECT_TRUE(control::cancelled());
  // Index 0 is the registration. In a parallel batch the cancel concerns this target alone, so it
  // becomes "cancelTarget" and leaves the cancel flag set.
  EXPECT_EQ(script_->controlRequests[1]["action"], "cancelTarget");
}

TEST_F(ClientControlTest, UnboundSerialCancelIsOutOfOrderUnlessAlreadyCancelled) {
  registerJob();
  Json config = configuration("Serial");
  // A mode other than "morv" breaks the binding to the job, and the context no longer equals the
  // registered one. A serial cancel that is not bound is refused and must leave the flag unset.
  config["s4_job_context"]["mode"] = "captureOnly";
  writeFrame(coordinator_.get(), "CANCEL_TARGET");
  expectBrokerError([&] { control::waitActivation(Json::object(), kOperation, config, "s", broker_); },
                    V2BrokerErrorCode::outOfOrder);
  EXPECT_FALSE(control::cancelled());
  readMessage(coordinator_.get());

  // With the flag already set the same word and configuration are accepted: the slot is being
  // cancelled anyway, so it ends with its return receipt.
  control::setCancelled(true);
  script_->answer = [](const Json& request) {
    if (request["action"] == "status") return replyWith(accepted(Json{{"receipt", {{"result", "cancelled"}}}}));
    return replyWith(accepted());
  };
  writeFrame(coordinator_.get(), "CANCEL_TARGET");
  EXPECT_FALSE(control::waitActivation(Json::object(), kOperation, config, "s", broker_));
}

// ---------------------------------------------------------------------------
// Barriers

TEST_F(ClientControlTest, WriterBarrierSendsTheStageAndPassesOnItsWord) {
  registerJob();
  const Json stage{{"eventId", "stage-w"}, {"issuedAt", 12.5}, {"more", "kept"}};
  // The barrier asks for "writerProof", takes the entry named after it from `nativeStages`, sends
  // that to the coordinator and then waits for its word. The word for the writer is
  // START_VERIFIER, for the verifier RELEASE_MORV.
  script_->controlAnswers.push_back(replyWith(accepted(Json{{"nativeStages", {{"writer", stage}}}})));
  writeFrame(coordinator_.get(), "START_VERIFIER");
  control::nativeBarrier("writer", configuration(), kOperation, "s", broker_);
  EXPECT_EQ(script_->controlRequests.back()["action"], "writerProof");
  const Json receipt = readMessage(coordinator_.get());
  EXPECT_EQ(receipt["event"], "NATIVE_STAGE_RECEIPT");
  Json sentStage = receipt["stage"];
  // The stage arrives unchanged, with the member `more` that the client does not use; the timing
  // is added beside the stage and not inside it.
  EXPECT_EQ(sentStage, stage);
  EXPECT_EQ(receipt["transportTiming"]["schema"], "s4_stage_transport_v1");
  const Json timings = control::diagnosticTrace().snapshot()["stageTimings"];
  EXPECT_NE(timings.dump().find("issuedAt"), std::string::npos);
}

TEST_F(ClientControlTest, BarrierFailuresNameTheirLocationOnce) {
  registerJob();
  script_->controlAnswers.push_back(replyWith(accepted(Json{{"nativeStages", {{"writer", {{"eventId", kStageEvent}}}}}})));
  // RELEASE_MORV is the verify barrier's word. At the writer barrier it fails after the stage was
  // sent, so the record can name that stage's event.
  writeFrame(coordinator_.get(), "RELEASE_MORV");
  ::testing::internal::CaptureStderr();
  expectBrokerError([&] { control::nativeBarrier("writer", configuration(), kOperation, "s", broker_); },
                    V2BrokerErrorCode::outOfOrder);
  const std::string first = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.starts_with("S4_PRIMARY_NATIVE_FAILURE ")) << first;
  const Json record = Json::parse(first.substr(std::string("S4_PRIMARY_NATIVE_FAILURE ").size()));
  EXPECT_EQ(record["location"], "WRITER_COMMAND_VALIDATE");
  EXPECT_EQ(record["errorCode"], "outOfOrder");
  EXPECT_EQ(record["eventId"], kStageEvent);

  script_->controlAnswers.push_back(replyWith(accepted(Json{{"nativeStages", {{"writer", {{"eventId", kStageEvent}}}}}})));
  ::testing::internal::CaptureStderr();
  // This fails for another cause, since the reply holds a writer stage and no verify stage. The
  // first failure has already been recorded, so the error is still thrown but no second line is
  // printed and the trace keeps the first location.
  expectBrokerError([&] { control::nativeBarrier("verify", configuration(), kOperation, "s", broker_); },
                    V2BrokerErrorCode::productionUnavailable);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "only the first failure is reported";
  EXPECT_EQ(control::diagnosticTrace().snapshot()["primaryNativeFailure"]["location"], "WRITER_COMMAND_VALIDATE");
}

TEST_F(ClientControlTest, VerifyBarrierWithoutItsStageIsAStageLookupFailure) {
  registerJob();
  script_->controlAnswers.push_back(replyWith(accepted(Json{{"nativeStages", {{"writer", {{"eventId", kStageEvent}}}}}})));
  ::testing::internal::CaptureStderr();
  expectBrokerError([&] { control::nativeBarrier("verify", configuration(), kOperation, "s", broker_); },
                    V2BrokerErrorCode::productionUnavailable);
  const std::string line = ::testing::internal::GetCapturedStderr();
  // The line is a label, one space and the JSON record, so the record starts after the first
  // space.
  const Json record = Json::parse(line.substr(line.find(' ') + 1));
  EXPECT_EQ(record["location"], "VERIFY_STAGE_LOOKUP");
  EXPECT_EQ(record["errorCode"], "productionUnavailable");
  // The writer stage in the same reply has a valid event id, but the record does not borrow it for
  // the verify barrier.
  EXPECT_EQ(record["eventId"], "INVALID_UUID") << "no stage entry, so no event to name";
}

TEST_F(ClientControlTest, AStageThatIsTextIsStillSentWithoutPins) {
  registerJob();
  // A stage that is a plain text has no members to take an event id or a time from. It is passed
  // on as it is, and the barrier still waits for its word.
  script_->controlAnswers.push_back(replyWith(accepted(Json{{"nativeStages", {{"verify", "opaque"}}}})));
  writeFrame(coordinator_.get(), "RELEASE_MORV");
  control::nativeBarrier("verify", configuration(), kOperation, "s", broker_);
  EXPECT_EQ(readMessage(coordinator_.get())["stage"], "opaque");
}

TEST_F(ClientControlTest, SuccessReturnWaitsForASuccessReceipt) {
  registerJob();
  // A receipt with another result than "success" does not end this wait and is not forwarded: the
  // first message the coordinator reads is the second receipt.
  script_->controlAnswers.push_back(replyWith(accepted(Json{{"receipt", {{"result", "failed"}}}})));
  script_->controlAnswers.push_back(replyWith(accepted(Json{{"receipt", {{"result", "success"}}}})));
  control::nativeSuccessReturn(configuration(), kOperation, "s", broker_);
  const Json forwarded = readMessage(coordinator_.get());
  EXPECT_EQ(forwarded["receipt"]["result"], "success");
}

// ---------------------------------------------------------------------------
// Serial cancel binding

TEST_F(ClientControlTest, SerialCancelIsBoundOnlyToThisSlotsJob) {
  registerJob();
  // Decoded so that a case can edit it. The function takes the batch as an argument of its own, so
  // these edits need not be encoded back into the configuration.
  const Json batch = Json::parse(toText(*base64DecodeStrict(batchText("Serial"))));
  struct Case {
    const char* name;
    std::function<void(Json& config, Json& batch)> change;
    bool bound;
  };
  // Each case after the first two breaks one condition. The comparison of the target runs one way:
  // every member in the job's target must be in the batch's entry with the same value, while the
  // batch's entry may have more. Two targets pass; one, or two plus three empty ones, do not.
  const std::vector<Case> cases = {
      {"matching job", [](Json&, Json&) {}, true},
      {"extra member only in the batch's target", [](Json&, Json& b) { b["targets"][1]["more"] = 1; }, true},
      {"five targets", [](Json&, Json& b) { for (int i = 0; i < 3; ++i) b["targets"].push_back(Json::object()); }, false},
      {"one target", [](Json&, Json& b) { b["targets"].erase(1); }, false},
      {"not the kept context", [](Json& c, Json&) { c["s4_job_context"]["masterHandleId"] = "m-2"; }, false},
      {"mode not morv", [](Json& c, Json&) { c["s4_job_context"]["mode"] = "captureOnly"; }, false},
      {"another operation", [](Json& c, Json&) { c["operation_uuid"] = "x"; }, false},
      {"another batch", [](Json&, Json& b) { b["batchId"] = "batch-8"; }, false},
      {"target member missing in the batch", [](Json&, Json& b) { b["targets"][1].erase("bytes"); }, false},
      {"target member differs", [](Json&, Json& b) { b["targets"][1]["bytes"] = 1001; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = configuration();
    Json changed = batch;
    c.change(config, changed);
    EXPECT_EQ(control::serialCancelCommandBound(config, changed), c.bound);
  }
}

TEST_F(ClientControlTest, SerialCancelNeedsTheSlotAndDigestOfTheScope) {
  registerJob();
  const Json batch = Json::parse(toText(*base64DecodeStrict(batchText("Serial"))));
  // The job is for slot 1 and the scope now says 2; the next change restores the slot and alters
  // the digest. Each one alone is enough to refuse.
  S4EndpointScope::configure(Json{{"s4_slot", 2}, {"s4_batch_digest", kDigest}});
  EXPECT_FALSE(control::serialCancelCommandBound(configuration(), batch));
  S4EndpointScope::configure(Json{{"s4_slot", 1}, {"s4_batch_digest", std::string(64, 'b')}});
  EXPECT_FALSE(control::serialCancelCommandBound(configuration(), batch));
  Json empty = configuration();
  // An empty target has no member that could differ from the batch's entry, so comparing members
  // one by one would find nothing wrong. It must still not count as bound.
  empty["s4_job_context"]["target"] = Json::object();
  // The scope is put right again first, so that the refusal below is due to the empty target.
  S4EndpointScope::configure(Json{{"s4_slot", 1}, {"s4_batch_digest", kDigest}});
  EXPECT_FALSE(control::serialCancelCommandBound(empty, batch));
}

// ---------------------------------------------------------------------------
// The control socket against a coordinator in a process of its own

// What the peer process does with its end before it goes.
enum class PeerAct { oneByte, fullFrame, emptyFrame, oversizedFrame, tornFrame, stall, descriptor };

// Runs in the forked child and does not return: every path ends in _exit, which keeps the child
// from going on with the test program or flushing output it inherited.
void actAsPeer(int fd, PeerAct act) {
  // The announced length and the bytes that follow are set apart on purpose: frame(8, 3) announces
  // eight bytes and delivers three.
  const auto frame = [](std::uint32_t length, std::size_t bodyBytes) {
    std::string bytes = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)};
    return bytes + std::string(bodyBytes, 'b');
  };
  std::string bytes;
  switch (act) {
    case PeerAct::oneByte: bytes = frame(1, 1); break;
    case PeerAct::fullFrame: bytes = frame(4096, 4096); break;
    case PeerAct::emptyFrame: bytes = frame(0, 0); break;
    case PeerAct::oversizedFrame: bytes = frame(4097, 4097); break;
    case PeerAct::tornFrame: bytes = frame(8, 3); break;
    case PeerAct::stall: bytes = frame(8, 0); break;
    case PeerAct::descriptor:
      bytes = frame(2, 2);
      // The descriptor has to travel with the bytes, so this case sends them itself and exits
      // before the common write below.
      _exit(testing::sendWithDescriptor(fd, bytes, 0) ? 0 : 1);
  }
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(1);
  // Sleeping keeps the socket open after the header. Without it the receiver would see the end of
  // the stream instead of its own deadline.
  if (act == PeerAct::stall) ::sleep(5);
  _exit(0);
}

TEST(ClientControlChannelTest, FramesFromACoordinatorProcess) {
  struct Case {
    const char* name;
    PeerAct act;
    std::optional<std::size_t> received;  // nothing: the receive fails
    // The code in the trace tells the failures apart, though all raise the same error: 1 for the
    // deadline, 3 for a stream that ends inside a frame, 4 for a frame that is refused.
    std::int64_t resultCode;
  };
  const std::vector<Case> cases = {
      {"one byte", PeerAct::oneByte, 1, 0},
      {"4096 bytes", PeerAct::fullFrame, 4096, 0},
      {"announces 0 bytes", PeerAct::emptyFrame, std::nullopt, 4},
      {"announces 4097 bytes", PeerAct::oversizedFrame, std::nullopt, 4},
      {"torn in the body", PeerAct::tornFrame, std::nullopt, 3},
      {"stalls past the deadline", PeerAct::stall, std::nullopt, 1},
      {"sends a descriptor", PeerAct::descriptor, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control::resetForTesting();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd ours(fds[0]);
    UniqueFd theirs(fds[1]);
    const pid_t peer = fork();
    if (peer == 0) actAsPeer(theirs.get(), c.act);
    // The parent's copy must go, or the stream would stay open after the child's exit and the torn
    // frame would end at the deadline with code 1 instead of 3.
    theirs.reset();
    control::setControlDescriptor(ours.get());
    if (c.received) {
      EXPECT_EQ(control::receive(2000).size(), *c.received);
    } else {
      // Half a second is well inside the stalled peer's five, so the deadline is what ends the
      // receive.
      expectBrokerError([] { control::receive(500); }, V2BrokerErrorCode::productionUnavailable);
      const Json failure = control::diagnosticTrace().snapshot()["firstTransportFailure"];
      EXPECT_EQ(failure["transport"]["resultCode"], c.resultCode);
      EXPECT_EQ(failure["direction"], "receive");
      EXPECT_EQ(failure["classification"], "TRANSPORT_FAILURE_NOT_AUTOMATIC_MORV_OUTCOME");
    }
    ours.reset();
    // Saves waiting for the stalled peer's sleep. For a child that has already exited the signal
    // changes nothing, since its process id stays taken until the waitpid below.
    kill(peer, SIGKILL);
    int status = 0;
    waitpid(peer, &status, 0);
  }
  control::resetForTesting();
}

TEST(ClientControlChannelTest, AMessageOfExactlyTheFrameLimitGoesOut) {
  control::resetForTesting();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  control::setControlDescriptor(ours.get());
  // With the 8 bytes of the empty shell this makes 4096 exactly. The limit includes that size and
  // counts the body without its four header bytes; the refusal at 4097 is tested above.
  const std::string filler(4096 - std::string(R"({"x":""})").size(), 'z');
  control::send(Json{{"x", filler}});
  const std::optional<std::string> frame = readFrame(theirs.get());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), 4096u);
  control::resetForTesting();
}

}  // namespace
}  // namespace morve
