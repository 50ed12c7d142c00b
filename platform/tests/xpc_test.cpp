/*
 * Starts an XPC listener on a Unix socket in a temporary folder and drives it in three ways:
 * through XpcConnection in this process, through raw sockets that write frames by hand, and
 * through child processes. The children are this same test program, started with a filter that
 * picks one disabled test; they take their orders from environment variables and report on
 * descriptor 3. Handlers run on another thread than the test, so what they record goes under the
 * fixture's mutex, and semaphores or a promise tell the test when to look. A fixture begins
 * without a listener: a test sets any options first, then calls startListener, then connects.
 */
#include "platform/xpc.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/signed_program.h"
#include "platform/xpc_wire.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough never to be reached by a passing test, so waits cannot flake.
constexpr auto kGenerous = 20s;
constexpr std::string_view kService = "Test.Slot0.SourceXPC";
// The uid customarily given to "nobody" on Linux. The tests need only a user that is not root; the
// kernel asks for no account entry when a process switches to it.
constexpr uid_t kNobody = 65534;

// Sets both byte caps to 4096 unless the caller lowers or raises the request's. Descriptor limits
// stay at the type's own defaults, under which "echo" refuses even one descriptor; a method that
// carries some has its limits set afterwards.
XpcMethod method(std::string name, XpcRecordSchema request, XpcRecordSchema reply, std::size_t maxRequestBytes = 4096) {
  return XpcMethod{.name = std::move(name),
                   .request = std::move(request),
                   .reply = std::move(reply),
                   .maxRequestBytes = maxRequestBytes,
                   .maxReplyBytes = 4096};
}

// The service every test here talks to; the peer program uses it too.
std::shared_ptr<const XpcInterface> testInterface() {
  const XpcRecordSchema empty{};
  const XpcRecordSchema maybeText{{xpcText("text", 64).optional()}};
  // Built apart from the list because its descriptor limits are set after construction: one each
  // way.
  XpcMethod pipe = method("pipe", {{xpcText("message", 64)}}, {{xpcBoolean("closeOnExec")}});
  pipe.maxRequestDescriptors = 1;
  pipe.maxReplyDescriptors = 1;
  // "small" allows 4000 letters in its schema but only 128 bytes in its frame, so an overlong
  // request meets the frame cap and not the schema. "echo" can answer with up to 256 letters,
  // enough for its longest text of 64 repeated three times.
  return std::make_shared<const XpcInterface>(
      "TestSourceProducerXPC",
      std::vector<XpcMethod>{
          method("echo",
                 {{xpcText("text", 64), xpcInteger("repeat", 0, 3).defaulted(1), xpcBytes("blob", 8).optional()}},
                 {{xpcText("text", 256), xpcInteger("blobSize", 0, 8)}}),
          method("small", {{xpcText("text", 4000)}}, empty, 128),
          std::move(pipe),
          method("later", empty, maybeText),
          method("hold", empty, maybeText),
          method("drop", empty, maybeText),
          method("twice", empty, maybeText),
          method("fail", empty, maybeText),
          method("stop", empty, maybeText),
      });
}

// ------------------------------------------------------- raw frames

std::string frameOf(std::string_view body) {
  // A frame is a four-byte length, most significant byte first, followed by the body. The length
  // counts the body alone: 2000 bytes give the header 00 00 07 D0. Tests cut or swap the parts of
  // the result to make frames that a client would not send.
  std::string frame(4, '\0');
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int index = 0; index < 4; ++index) frame[index] = static_cast<char>((length >> (24 - 8 * index)) & 0xFF);
  return frame + std::string(body);
}

UniqueFd rawConnect(const std::string& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zeros from the initialization still
  // end the path.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  // A listener that never answers must not hang the test. After 20 seconds recv fails, readFully
  // returns false and rawReadFrame gives nullopt, the same result as at the end of the stream.
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

// Takes any bytes, so a test may send part of a frame. MSG_NOSIGNAL turns a closed peer into a
// failed assertion instead of a SIGPIPE that would end the whole program.
void rawSend(int socket, std::string_view bytes) {
  ASSERT_EQ(::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A whole frame with descriptors, as a client would write it, but unchecked.
void rawSendFrame(int socket, std::string_view body, std::vector<int> descriptors) {
  xpc_wire::writeFrame(socket, body, descriptors, std::nullopt);
}

// A stream socket may hand over fewer bytes than asked for, so this goes on until the buffer is
// full. The end of the stream, an error or the receive timeout gives false, even when some bytes
// had already come; a size of 0 gives true without reading.
bool readFully(int socket, char* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t count = ::recv(socket, out + filled, size - filled, 0);
    if (count <= 0) return false;
    filled += static_cast<std::size_t>(count);
  }
  return true;
}

// The next frame's JSON; nothing at the end of the stream.
std::optional<Json> rawReadFrame(int socket) {
  unsigned char header[4];
  if (!readFully(socket, reinterpret_cast<char*>(header), 4)) return std::nullopt;
  // The inverse of frameOf: 00 00 07 D0 gives 7 * 256 + 208 = 2000. The bytes are unsigned, since
  // a signed char of 0x80 or more would be widened with ones and spoil the sum.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | header[3];
  std::string body(length, '\0');
  if (!readFully(socket, body.data(), length)) return std::nullopt;
  return Json::parse(body);
}

// Builds the error answer a test expects. The id is left out when the listener refused a frame
// before it could read one, and the two forms do not compare equal.
Json errorFrame(std::string_view code, std::optional<std::uint64_t> id) {
  Json frame = {{"error", {{"code", code}}}};
  if (id) frame["id"] = *id;
  return frame;
}

// The frame without the listener's reason, which is free text.
Json withoutReason(Json frame) {
  if (frame.contains("error")) frame["error"].erase("reason");
  return frame;
}

// Passes only when the step throws an XpcError with the expected code. A step that succeeds is
// recorded as a failure without ending the test, so loops over cases go on; an exception of
// another type is not caught here.
template <typename Step>
void expectXpcError(XpcErrorCode expected, Step&& step, std::string_view label = "") {
  try {
    step();
    ADD_FAILURE() << label << ": succeeded, expected " << name(expected);
  } catch (const XpcError& error) {
    EXPECT_EQ(error.code(), expected) << label << ": " << error.what();
  }
}

// Gives the read end first, then the write end. Both are close-on-exec, so a child started later
// does not keep a stray write end open; such a copy would keep readAll from ever seeing the end of
// the pipe.
std::array<UniqueFd, 2> makePipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Blocks until every write end of the pipe is closed, so callers drop their own before calling. An
// error ends the text just as the end of the stream does.
std::string readAll(int fd) {
  std::string text;
  char chunk[256];
  for (;;) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(count));
  }
}

// The file of a library this process has mapped whose name contains `name`.
fs::path mappedLibrary(std::string_view name) {
  // In a line of this file the path comes last and holds the first slash, as the addresses,
  // permissions, offset and device before it have none. Searching from that slash therefore looks
  // at the path alone. The first match wins, and no match gives an empty path.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t path = line.find('/');
    if (path != std::string::npos && line.find(name, path) != std::string::npos) return line.substr(path);
  }
  return {};
}

bool isCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Only this test's own user, in or out of a session: relaxed, but explicit.
XpcPeerRules thisUserOnly() {
  // Root and a missing audit session are both let through, so the tests run the same for root and
  // for an ordinary user. What remains is one rule: the peer's effective uid must be that of this
  // process.
  return XpcPeerRules{.refuseRootEffectiveUser = false, .requireAuditSession = false,
                      .requiredEffectiveUid = ::geteuid(), .code = std::nullopt};
}

// ------------------------------------------------------- the peer program

// What a peer process started by runPeer should do, passed in its environment.
struct PeerOptions {
  std::optional<uid_t> uid;       // drop to this user (needs root)
  std::optional<uid_t> loginUid;  // first open an audit session (needs root)
  // A loader variable to start the peer with ("LD_PRELOAD=libc.so.6").
  std::optional<std::string> loaderVariable;
};

// Opens an audit session when asked, then drops to the user asked for.
void becomeAskedPeer() {
  // The login uid goes first because writing it takes a privilege that is lost with the change of
  // user below. With neither variable set the process stays as it was started.
  if (const char* login = std::getenv("MORVE_XPC_PEER_LOGIN_UID")) {
    std::ofstream file("/proc/self/loginuid");
    file << login;
    // The stream buffers what it is given, so a refusal by the kernel shows only after the flush.
    // The message "loginuid" matters: it reaches the test as "setup-failed loginuid", which the
    // tests look for in order to skip.
    file.flush();
    if (!file) throw std::runtime_error("loginuid");
  }
  if (const char* uidText = std::getenv("MORVE_XPC_PEER_UID")) {
    const auto uid = static_cast<uid_t>(std::stoul(uidText));
    // Groups, then gid, then uid: once the uid is no longer root the kernel refuses the other two.
    // Setting the real, effective and saved ids together leaves no root id to return to.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      throw std::runtime_error("setuid");
    }
  }
}

// Not a test: the body of the peer process that runPeer starts from this
// very test program. It connects to the service, calls "echo" and writes
// the outcome on descriptor 3.
TEST(XpcPeerProgram, DISABLED_Run) {
  // The DISABLED_ prefix keeps this out of ordinary runs. The variable is a second gate, for a run
  // that asks for disabled tests as well: without it there is no service to connect to.
  const char* runDirectory = std::getenv("MORVE_XPC_PEER_RUN_DIRECTORY");
  if (runDirectory == nullptr) GTEST_SKIP() << "runs only as the peer process of other tests";
  std::string outcome;
  try {
    // Comes before the connection, since Linux records a Unix socket peer's credentials at
    // connect; a later change of user would not show in them.
    becomeAskedPeer();
    const auto serverUid = static_cast<uid_t>(std::stoul(std::getenv("MORVE_XPC_PEER_SERVER_UID")));
    XpcConnection connection = XpcConnection::connect(XpcServiceAddress{runDirectory, std::string(kService)},
                                                      testInterface(), XpcServerOwnerCheck{serverUid});
    // The outcome is one line that starts with "reply", "error" or "setup-failed". XpcError is
    // caught ahead of std::exception, so a refusal arrives as its code's name, as in "error
    // peerRefused", and is not taken for a failed setup.
    outcome = "reply " + connection.call("echo", {{"text", "peer"}}, {}, kGenerous).record.text("text");
  } catch (const XpcError& error) {
    outcome = std::string("error ") + name(error.code());
  } catch (const std::exception& error) {
    outcome = std::string("setup-failed ") + error.what();
  }
  ASSERT_EQ(::write(3, outcome.data(), outcome.size()), static_cast<ssize_t>(outcome.size()));
}

// An option that is not set adds no variable, and becomeAskedPeer then leaves that property alone.
// A peer with empty options thus keeps the user and the audit session of the test itself.
std::vector<std::string> peerEnvironment(const PeerOptions& options) {
  std::vector<std::string> environment = minimalEnvironment();
  if (options.uid) environment.push_back("MORVE_XPC_PEER_UID=" + std::to_string(*options.uid));
  if (options.loginUid) environment.push_back("MORVE_XPC_PEER_LOGIN_UID=" + std::to_string(*options.loginUid));
  return environment;
}

// Starts one peer, waits for it to end and returns the outcome it wrote. The text is empty when
// the peer ended without writing one, which matches none of the expected outcomes.
std::string runPeer(const XpcServiceAddress& address, const PeerOptions& options) {
  auto [readEnd, writeEnd] = makePipe();
  std::vector<std::string> environment = peerEnvironment(options);
  environment.push_back("MORVE_XPC_PEER_RUN_DIRECTORY=" + address.runDirectory);
  environment.push_back("MORVE_XPC_PEER_SERVER_UID=" + std::to_string(::geteuid()));
  std::vector<std::string> arguments{"platform_tests", "--gtest_filter=XpcPeerProgram.DISABLED_Run",
                                     "--gtest_also_run_disabled_tests"};
  std::string program = currentExecutablePath();
  // With a loader variable the arguments become env, the variable, the program's path and then the
  // earlier list. The word "platform_tests" then no longer stands in the place of the program's
  // name but arrives as a plain argument in front of the two flags.
  if (options.loaderVariable) {
    // The spawn removes loader variables; env puts one back for the exec.
    arguments.insert(arguments.begin(), {"env", *options.loaderVariable, program});
    program = "/usr/bin/env";
  }
  ChildProcess child = ChildProcess::spawn(
      program, {.arguments = arguments, .environment = environment, .descriptors = {{3, writeEnd.get()}}});
  // Leaves the child with the only write end; otherwise readAll below would never return. The pipe
  // can be read after the child has ended because an outcome is far shorter than what a pipe
  // holds.
  writeEnd.reset();
  const std::optional<ExitStatus> status =
      child.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kGenerous));
  EXPECT_TRUE(status.has_value()) << "the peer process did not end";
  return readAll(readEnd.get());
}

// Not a test: the body of a flooding process that runFlood starts from this
// very test program. It becomes the user asked for, then keeps
// MORVE_XPC_FLOOD_CONNECTIONS connections open to MORVE_XPC_FLOOD_SOCKET,
// each holding the first half of a request frame, and opens a new one for
// every one the listener closes. It writes "flooding" on descriptor 3 once it
// has opened that many, and stops when its standard input ends.
TEST(XpcFloodProgram, DISABLED_Run) {
  const char* socketPath = std::getenv("MORVE_XPC_FLOOD_SOCKET");
  if (socketPath == nullptr) GTEST_SKIP() << "runs only as the flooding process of other tests";
  becomeAskedPeer();
  const std::size_t wanted = std::stoul(std::getenv("MORVE_XPC_FLOOD_CONNECTIONS"));
  const std::string frame = frameOf(R"({"id":1,"method":"echo","record":{"text":"flood"}})");
  // The header promises the whole body and only part of it follows, so an admitted connection
  // leaves the listener waiting in the middle of a frame.
  const std::string half = frame.substr(0, frame.size() / 2);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string(socketPath).copy(address.sun_path, sizeof address.sun_path - 1);
  std::vector<UniqueFd> open;
  // Counts the connections ever opened, not those open now. A listener that closes them as fast as
  // they come would otherwise keep the count below the goal, and the announcement would never be
  // made.
  std::size_t opened = 0;
  bool announced = false;
  for (;;) {
    while (open.size() < wanted) {
      // Non-blocking, so that a full backlog makes connect fail at once. The loop below is then
      // left for the poll, where the closed connections and the order to stop are noticed too.
      UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
      (void)::send(socket.get(), half.data(), half.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      open.push_back(std::move(socket));
      ++opened;
    }
    if (!announced && opened >= wanted) {
      ASSERT_EQ(::write(3, "flooding", 8), 8);
      announced = true;
    }
    // Entry 0 is the standard input and connection i is entry i + 1; the loop after the poll
    // relies on that shift.
    std::vector<pollfd> watched{{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0}};
    for (const UniqueFd& socket : open) watched.push_back({.fd = socket.get(), .events = POLLIN, .revents = 0});
    // While the backlog is full, connecting again a moment later.
    ::poll(watched.data(), watched.size(), open.size() < wanted ? 10 : -1);
    // poll reports a hangup even though only POLLIN was asked for, so this is set when Flood::stop
    // closes the other end of the pipe, without a byte being written.
    if (watched[0].revents != 0) return;
    std::vector<UniqueFd> still;
    for (std::size_t index = 0; index < open.size(); ++index) {
      // A connection on which anything happened, be it an answer or the end of the stream, is not
      // carried over. Only silent ones are kept.
      if (watched[index + 1].revents == 0) still.push_back(std::move(open[index]));
    }
    // After the swap the dropped connections are in the old vector, and its end closes their
    // sockets. The top of the loop then opens as many new ones.
    open.swap(still);
  }
}

// A flooding process; it stops when the object goes.
class Flood {
 public:
  // Returns as soon as the child is started, not when it floods; a test has to read announcement()
  // before it counts on the load. Of the two pipes, one brings the announcement here, and the
  // other becomes the child's standard input, whose closing is the order to stop.
  Flood(const std::string& socketPath, const PeerOptions& options, std::size_t connections) {
    auto [announceRead, announceWrite] = makePipe();
    auto [controlRead, controlWrite] = makePipe();
    std::vector<std::string> environment = peerEnvironment(options);
    environment.push_back("MORVE_XPC_FLOOD_SOCKET=" + socketPath);
    environment.push_back("MORVE_XPC_FLOOD_CONNECTIONS=" + std::to_string(connections));
    process_.emplace(ChildProcess::spawn(
        currentExecutablePath(),
        {.arguments = {"platform_tests", "--gtest_filter=XpcFloodProgram.DISABLED_Run",
                       "--gtest_also_run_disabled_tests"},
         .environment = environment,
         .descriptors = {{0, controlRead.get()}, {3, announceWrite.get()}}}));
    // Without this reset a child that ended early would leave announcement() blocked on a write
    // end held here, and not give it "".
    announceWrite.reset();
    announcement_ = std::move(announceRead);
    control_ = std::move(controlWrite);
  }
  ~Flood() { stop(); }

  // What it said once flooding, or "" when it ended first.
  std::string announcement() const {
    char text[16];
    // Blocks until the child writes or ends. The eight bytes of "flooding" are written in one go,
    // so one read takes them all.
    const ssize_t count = ::read(announcement_.get(), text, sizeof text);
    return count > 0 ? std::string(text, static_cast<std::size_t>(count)) : std::string();
  }

  void stop() {
    // Makes a second call harmless, which the destructor needs when a test has already stopped the
    // flood.
    if (!process_) return;
    // Has to come before the wait: the child ends only when it sees this pipe closed.
    control_.reset();
    EXPECT_TRUE(process_->waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kGenerous)).has_value());
    process_.reset();
  }

 private:
  std::optional<ChildProcess> process_;
  UniqueFd announcement_;
  UniqueFd control_;
};

// ------------------------------------------------------- the fixture

class XpcServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/morve-xpc-XXXXXX";
    // mkdtemp replaces the X letters in place, so it needs a writable string; the final name is
    // taken from the pattern afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    // Reachable by peers that run as another user.
    fs::permissions(base_, fs::perms(0755));
    // The run directory is only named here, not created. The listener makes it on starting, and
    // the tests that need an odd one make it themselves beforehand.
    address_ = XpcServiceAddress{(base_ / "run").string(), std::string(kService)};
  }

  void TearDown() override {
    // The listener goes before the folder that holds its socket, and while the fixture's members,
    // which its callbacks use, are still alive.
    listener_.reset();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // The policy and the limits are read at this moment, so a change to frameWithin_ counts only
  // when made before the call. The old listener would be destroyed only after the new one has
  // started, and a second one on the same address is refused; tests that start several in turn
  // reset listener_ in between.
  void startListener(XpcAcceptancePolicy policy = xpcPeerRulesPolicy(thisUserOnly()),
                     std::size_t maxOutstandingRequests = 16) {
    listener_ = XpcListener::start(XpcListenerConfiguration{
        .address = address_,
        .interface = testInterface(),
        .handlers = handlers(),
        .acceptance = std::move(policy),
        .connectionClosed =
            [this](const XpcPeer& peer) {
              // The pid is stored before the semaphore is signalled, so a test that has waited on
              // closed_ finds it in closedPeers_.
              std::lock_guard lock(mutex_);
              closedPeers_.push_back(peer.pid);
              closed_.signal();
            },
        .frameWithin = frameWithin_,
        .maxOutstandingRequests = maxOutstandingRequests,
    });
  }

  // Checks the server's owner but cannot tell whether the listener accepts this client. A refusal
  // shows at the first call, which is why the policy tests connect without complaint and expect
  // peerRefused from call.
  XpcConnection connectClient() {
    return XpcConnection::connect(address_, testInterface(), XpcServerOwnerCheck{::geteuid()});
  }

  // One handler for each method of testInterface. A handler owes one answer through its XpcReply,
  // which it may use at once, pass to another queue, store for the test or drop; the tests check
  // what the client sees in each case.
  std::map<std::string, XpcHandler> handlers() {
    return {
        {"echo",
         [this](XpcRequest request, XpcReply reply) {
           {
             // The facts are stored before the reply is sent, so a client whose call has returned
             // can rely on finding them. The inner block gives the lock back before the text is
             // built.
             std::lock_guard lock(mutex_);
             peers_.push_back(*request.peer);
             onQueue_ = SerialQueue::current() != nullptr;
           }
           std::string text;
           // The schema keeps repeat between 0 and 3 and fills in 1 when it is absent: "ab" with 3
           // gives "ababab", and 0 gives an empty text.
           for (std::int64_t time = 0; time < request.record.integer("repeat"); ++time) {
             text += request.record.text("text");
           }
           const std::int64_t blobSize =
               request.record.has("blob") ? static_cast<std::int64_t>(request.record.bytes("blob").size()) : 0;
           reply.send({{"text", text}, {"blobSize", blobSize}});
         }},
        {"small", [](XpcRequest, XpcReply reply) { reply.send(Json::object()); }},
        {"pipe",
         [](XpcRequest request, XpcReply reply) {
           // The request keeps ownership of the descriptor and closes it when it goes. The
           // client's readAll depends on that to reach the end of its pipe.
           const int received = request.descriptors.at(0).get();
           const std::string message = request.record.text("message");
           EXPECT_EQ(::write(received, message.data(), message.size()), static_cast<ssize_t>(message.size()));
           // Only the read end travels back. The write end closes with the handler, so the client
           // reads "back" and then the end of the stream.
           auto [readEnd, writeEnd] = makePipe();
           EXPECT_EQ(::write(writeEnd.get(), "back", 4), 4);
           std::vector<UniqueFd> descriptors;
           descriptors.push_back(std::move(readEnd));
           reply.send({{"closeOnExec", isCloseOnExec(received)}}, std::move(descriptors));
         }},
        {"later",
         [this](XpcRequest, XpcReply reply) {
           // As the broker does: the slot's queue answers, some time later.
           slotQueue_->asyncAfter(20ms, [reply]() mutable { reply.send({{"text", "from the slot"}}); });
         }},
        {"hold",
         [this](XpcRequest, XpcReply reply) {
           // The reply is kept because dropping it would be an answer too: the client would get
           // replyDropped, as with "drop". The lock is held through the signal, and a test has to
           // wait on holding_ without holding the mutex, or this handler could never get here.
           std::lock_guard lock(mutex_);
           held_.push_back(std::move(reply));
           ++holdCount_;
           holding_.signal();
         }},
        {"drop", [](XpcRequest, XpcReply) {}},
        {"twice",
         [this](XpcRequest, XpcReply reply) {
           // Copies share one answer: after the original has sent, the copy's send throws
           // replyAlreadySent. The result goes out through a promise, because the client only ever
           // sees the first reply. A promise can be set just once, so a test may call "twice" only
           // once.
           const XpcReply copy = reply;
           reply.send({{"text", "first"}});
           try {
             XpcReply(copy).send({{"text", "second"}});
             secondReply_.set_value("sent");
           } catch (const XpcError& error) {
             secondReply_.set_value(name(error.code()));
           }
         }},
        {"fail", [](XpcRequest, XpcReply) { throw std::runtime_error("the slot is gone"); }},
        {"stop",
         [this](XpcRequest, XpcReply reply) {
           reply.send({{"text", "stopping"}});
           // Stops the listener from inside one of its handlers, so stop cannot wait for this
           // handler to return. The reply was sent beforehand, and the client still receives it.
           listener_->stop();
         }},
    };
  }

  fs::path base_;
  XpcServiceAddress address_;
  std::chrono::milliseconds frameWithin_{30'000};
  // Declared ahead of the mutex and the semaphores, so plain destruction of the members would end
  // those first while the listener could still call back. TearDown resets it before that can
  // happen.
  std::unique_ptr<XpcListener> listener_;
  std::shared_ptr<SerialQueue> slotQueue_ = SerialQueue::create("test.slot");

  std::mutex mutex_;
  std::vector<XpcPeer> peers_;
  bool onQueue_ = false;
  std::vector<XpcReply> held_;  // every reply held, so none is dropped
  int holdCount_ = 0;
  // Signalled once for each held request, so a test waits as many times as it expects requests to
  // arrive.
  Semaphore holding_;
  std::promise<std::string> secondReply_;
  std::vector<pid_t> closedPeers_;
  Semaphore closed_;
};

// ------------------------------------------------------- tests

TEST_F(XpcServiceTest, RoundTripCarriesRecordsAndPeerFacts) {
  startListener();
  struct stat folder {};
  ASSERT_EQ(::stat(address_.runDirectory.c_str(), &folder), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so 0755 means that none
  // of them is set and that only the owner may write.
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(folder.st_uid, ::geteuid());

  XpcConnection connection = connectClient();
  const XpcReplyMessage first = connection.call("echo", {{"text", "ab"}, {"repeat", 3}}, {}, kGenerous);
  EXPECT_EQ(first.record.text("text"), "ababab");
  const XpcReplyMessage second =
      connection.call("echo", {{"text", "c"}, {"blob", Json::binary({1, 2, 3})}}, {}, kGenerous);
  EXPECT_EQ(second.record.text("text"), "c") << "the default repeat is 1";
  EXPECT_EQ(second.record.integer("blobSize"), 3);

  std::lock_guard lock(mutex_);
  ASSERT_EQ(peers_.size(), 2u);
  EXPECT_EQ(peers_[0].pid, ::getpid());
  EXPECT_EQ(peers_[0].effectiveUid, ::geteuid());
  EXPECT_EQ(peers_[0].realUid, ::getuid());
  EXPECT_EQ(peers_[0].auditSession, auditSession(::getpid()));
  // The identity belongs to the connection and not to the request: two calls on one connection
  // share it, and the next test sees two connections of the same process get different ones.
  EXPECT_EQ(peers_[0].connectionID, peers_[1].connectionID) << "one connection, one identity";
  EXPECT_TRUE(onQueue_) << "handlers run on the connection's serial queue";
}

TEST_F(XpcServiceTest, EveryConnectionHasItsOwnIdentityAndEndIsReported) {
  startListener();
  for (int round = 0; round < 2; ++round) {
    XpcConnection connection = connectClient();
    // The call makes sure that the listener has admitted the peer and that the handler has
    // recorded it, before the connection ends.
    connection.call("echo", {{"text", "x"}}, {}, kGenerous);
    connection.invalidate();
    EXPECT_FALSE(connection.valid());
    // Waiting in each round, and not once at the end, ties every reported end to the connection
    // just closed.
    ASSERT_TRUE(closed_.waitFor(kGenerous));
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(peers_.size(), 2u);
  EXPECT_NE(peers_[0].connectionID, peers_[1].connectionID);
  EXPECT_EQ(closedPeers_, (std::vector<pid_t>{::getpid(), ::getpid()}));
}

TEST_F(XpcServiceTest, HandlerMayAnswerFromAnotherQueue) {
  startListener();
  XpcConnection connection = connectClient();
  EXPECT_EQ(connection.call("later", Json::object(), {}, kGenerous).record.text("text"), "from the slot");
}

TEST_F(XpcServiceTest, RefusesAFrameOverItsMethodsCapBeforeReadingItsBody) {
  startListener();
  // A client never sends such a frame: it is refused before it leaves.
  XpcConnection connection = connectClient();
  // 200 letters are well inside the schema's 4000 but over the 128-byte cap of the frame.
  expectXpcError(XpcErrorCode::frameTooLarge,
                 [&] { connection.call("small", {{"text", std::string(200, 'a')}}, {}, kGenerous); });
  // Nothing of the refused frame was written, so the stream still stands between two frames and
  // the next call works.
  EXPECT_TRUE(connection.valid());
  EXPECT_NO_THROW(connection.call("small", {{"text", "a"}}, {}, kGenerous));

  // Only the length and the head of a 2000-byte frame are sent; the rest
  // never comes, and the refusal does not wait for it.
  const UniqueFd raw = rawConnect(address_.socketPath());
  // Keeps the real header for 2000 bytes and replaces the body with its first part. The id and the
  // method come first in it, which lets the listener find the cap of 128, and the id 7 for its
  // answer, before the rest has come.
  std::string frame = frameOf(std::string(2000, ' ')).substr(0, 4) + R"({"id":7,"method":"small","record":{"text":")" +
                      std::string(100, 'a');
  rawSend(raw.get(), frame);
  EXPECT_EQ(withoutReason(rawReadFrame(raw.get()).value()), errorFrame("frameTooLarge", 7));
  EXPECT_EQ(rawReadFrame(raw.get()), std::nullopt) << "the listener closes the connection";

  // Larger than any method takes: refused before the method is known.
  const UniqueFd huge = rawConnect(address_.socketPath());
  // 5000 is above 4096, the largest request cap in the interface. Only the four header bytes are
  // sent, so the answer cannot carry an id.
  rawSend(huge.get(), frameOf(std::string(5000, ' ')).substr(0, 4));
  EXPECT_EQ(withoutReason(rawReadFrame(huge.get()).value()), errorFrame("frameTooLarge", std::nullopt));
}

TEST_F(XpcServiceTest, MalformedRequestsAreAnsweredWithErrorsAndTheConnectionGoesOn) {
  startListener();
  const UniqueFd raw = rawConnect(address_.socketPath());
  // The frames start with an id and a known method, so each answer can name its request, and the
  // ids follow the table's order. In the first six the record breaks the schema, as with 65
  // letters against 64 or base64 without its padding. In the last four the frame itself is wrong:
  // a repeated key, an extra key, a missing brace, or text after the end.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {R"({"id":1,"method":"echo","record":{"text":"a","extra":1}})", "malformedRecord"},
      {R"({"id":2,"method":"echo","record":{}})", "malformedRecord"},
      {R"({"id":3,"method":"echo","record":{"text":5}})", "malformedRecord"},
      {R"({"id":4,"method":"echo","record":{"text":")" + std::string(65, 'a') + R"("}})", "malformedRecord"},
      {R"({"id":5,"method":"echo","record":{"text":"a","blob":{"$data":"AQI"}}})", "malformedRecord"},
      {R"({"id":6,"method":"echo","record":{"text":"a","repeat":1.0}})", "malformedRecord"},
      {R"({"id":7,"method":"echo","record":{"text":"a"},"method":"echo"})", "malformedFrame"},
      {R"({"id":8,"method":"echo","record":{"text":"a"},"more":1})", "malformedFrame"},
      {R"({"id":9,"method":"echo","record":{"text":"a"})", "malformedFrame"},
      // A raw NUL once ended the text for the reader, hiding what followed.
      {R"({"id":10,"method":"echo","record":{"text":"a"}})" + std::string(1, '\0') + "garbage", "malformedFrame"},
  };
  for (std::size_t index = 0; index < requests.size(); ++index) {
    rawSend(raw.get(), frameOf(requests[index].first));
    EXPECT_EQ(withoutReason(rawReadFrame(raw.get()).value()), errorFrame(requests[index].second, index + 1))
        << requests[index].first;
  }
  // An eleventh request on the same socket succeeds, which shows that the listener took exactly
  // the announced length of every refused frame and did not lose its place in the stream.
  rawSend(raw.get(), frameOf(R"({"id":11,"method":"echo","record":{"text":"ok"}})"));
  EXPECT_EQ(rawReadFrame(raw.get()), Json::parse(R"({"id":11,"reply":{"blobSize":0,"text":"ok"}})"));
}

TEST_F(XpcServiceTest, RequestsThatDoNotNameAKnownMethodFirstCloseTheConnection) {
  startListener();
  // The start of a frame is matched strictly: id first, a number without a leading zero, no blank
  // before the brace. Only the unknown method gets an answer with an id, as the other frames fail
  // before one is accepted.
  const std::vector<std::pair<std::string, Json>> requests = {
      {R"({"id":1,"method":"nosuch","record":{}})", errorFrame("unknownMethod", 1)},
      {R"({"method":"echo","id":1,"record":{"text":"a"}})", errorFrame("malformedFrame", std::nullopt)},
      {R"({"id":01,"method":"echo","record":{"text":"a"}})", errorFrame("malformedFrame", std::nullopt)},
      {R"( {"id":1,"method":"echo","record":{"text":"a"}})", errorFrame("malformedFrame", std::nullopt)},
      {"", errorFrame("malformedFrame", std::nullopt)},
  };
  for (const auto& [request, expected] : requests) {
    // A new connection for each case, because the listener closes it after such a frame.
    const UniqueFd raw = rawConnect(address_.socketPath());
    rawSend(raw.get(), frameOf(request));
    const std::optional<Json> reply = rawReadFrame(raw.get());
    ASSERT_TRUE(reply.has_value()) << request;
    EXPECT_EQ(withoutReason(*reply), expected) << request;
    EXPECT_EQ(rawReadFrame(raw.get()), std::nullopt) << request;
  }
}

TEST_F(XpcServiceTest, DescriptorsTravelBothWaysAndArriveCloseOnExec) {
  startListener();
  XpcConnection connection = connectClient();
  auto [readEnd, writeEnd] = makePipe();
  // The close-on-exec flag belongs to a descriptor, not to the open file, and does not travel with
  // it. Clearing it here shows that the receiving side sets it anew.
  ASSERT_EQ(::fcntl(writeEnd.get(), F_SETFD, 0), 0) << "sent without close-on-exec";
  const int sent[] = {writeEnd.get()};
  XpcReplyMessage reply = connection.call("pipe", {{"message", "hello"}}, sent, kGenerous);
  // Sending gave the handler a descriptor of its own, so this one has to be closed as well before
  // readAll can see the end of the pipe.
  writeEnd.reset();
  EXPECT_TRUE(reply.record.boolean("closeOnExec"));
  EXPECT_EQ(readAll(readEnd.get()), "hello");
  ASSERT_EQ(reply.descriptors.size(), 1u);
  EXPECT_TRUE(isCloseOnExec(reply.descriptors[0].get()));
  EXPECT_EQ(readAll(reply.descriptors[0].get()), "back");
}

TEST_F(XpcServiceTest, RefusesMoreDescriptorsThanTheMethodAllows) {
  startListener();
  auto [readEnd, writeEnd] = makePipe();
  XpcConnection connection = connectClient();
  const int two[] = {writeEnd.get(), writeEnd.get()};
  // Here the client refuses: two descriptors exceed the one that "pipe" allows and the none that
  // "echo" allows.
  expectXpcError(XpcErrorCode::tooManyDescriptors,
                 [&] { connection.call("pipe", {{"message", "x"}}, two, kGenerous); });
  expectXpcError(XpcErrorCode::tooManyDescriptors, [&] { connection.call("echo", {{"text", "x"}}, two, kGenerous); });

  // A raw socket gets round the client's check, so that the listener's own is reached. Both
  // refusals leave the connection open for the request with id 3.
  const UniqueFd raw = rawConnect(address_.socketPath());
  rawSendFrame(raw.get(), R"({"id":1,"method":"pipe","record":{"message":"x"}})", {writeEnd.get(), writeEnd.get()});
  EXPECT_EQ(withoutReason(rawReadFrame(raw.get()).value()), errorFrame("tooManyDescriptors", 1));
  rawSendFrame(raw.get(), R"({"id":2,"method":"echo","record":{"text":"x"}})", {writeEnd.get()});
  EXPECT_EQ(withoutReason(rawReadFrame(raw.get()).value()), errorFrame("tooManyDescriptors", 2));
  // The listener kept none of them: with ours closed the pipe has no writer.
  writeEnd.reset();
  EXPECT_EQ(readAll(readEnd.get()), "");
  rawSend(raw.get(), frameOf(R"({"id":3,"method":"echo","record":{"text":"x"}})"));
  EXPECT_EQ(rawReadFrame(raw.get()).value()["reply"]["text"], "x");
}

TEST_F(XpcServiceTest, EveryRequestGetsExactlyOneReply) {
  startListener();
  XpcConnection connection = connectClient();
  expectXpcError(XpcErrorCode::replyDropped, [&] { connection.call("drop", Json::object(), {}, kGenerous); });
  {
    // Lives only in this block, so the count of one record covers the failed call and not the ones
    // after it. The client learns just handlerFailed; the text of the exception goes to the log.
    const LogCapture log;
    expectXpcError(XpcErrorCode::handlerFailed, [&] { connection.call("fail", Json::object(), {}, kGenerous); });
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, LogLevel::error);
    EXPECT_NE(log.records()[0].message.find("the slot is gone"), std::string::npos);
  }
  // Taken before the call, while the handler cannot yet have run. get() below then waits for the
  // second attempt, which may come after the client already has the first reply.
  std::future<std::string> second = secondReply_.get_future();
  EXPECT_EQ(connection.call("twice", Json::object(), {}, kGenerous).record.text("text"), "first");
  EXPECT_EQ(second.get(), "replyAlreadySent");
  EXPECT_TRUE(connection.valid()) << "handler errors leave the connection usable";
  EXPECT_EQ(connection.call("echo", {{"text", "x"}}, {}, kGenerous).record.text("text"), "x");
}

TEST_F(XpcServiceTest, ReplyOutsideItsSchemaIsRefusedAndStillOwed) {
  startListener();
  XpcConnection connection = connectClient();
  // The call blocks until the held reply is answered, so it runs on a thread of its own while this
  // one uses the reply.
  std::future<XpcReplyMessage> call =
      std::async(std::launch::async, [&] { return connection.call("hold", Json::object(), {}, kGenerous); });
  ASSERT_TRUE(holding_.waitFor(kGenerous));
  // Taken only after the wait: the handler needs the same mutex to store the reply.
  std::lock_guard lock(mutex_);
  expectXpcError(XpcErrorCode::malformedRecord, [&] { held_.back().send({{"text", 5}}); });
  expectXpcError(XpcErrorCode::tooManyDescriptors, [&] {
    std::vector<UniqueFd> descriptors;
    // A single descriptor is already too many, since "hold" keeps the default limit for its
    // replies.
    descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    held_.back().send(Json::object(), std::move(descriptors));
  });
  // Both refused sends left the reply unanswered, so a valid one can still follow and reach the
  // waiting call.
  EXPECT_FALSE(held_.back().sent());
  held_.back().send({{"text", "fine"}});
  EXPECT_EQ(call.get().record.text("text"), "fine");
}

TEST_F(XpcServiceTest, StopsReadingWhileTooManyRequestsAwaitTheirReplies) {
  // Two outstanding requests at most, against the three sent below without reading an answer.
  startListener(xpcPeerRulesPolicy(thisUserOnly()), 2);
  const UniqueFd raw = rawConnect(address_.socketPath());
  for (int id = 1; id <= 3; ++id) {
    rawSend(raw.get(), frameOf(R"({"id":)" + std::to_string(id) + R"(,"method":"hold","record":{}})"));
  }
  ASSERT_TRUE(holding_.waitFor(kGenerous));
  ASSERT_TRUE(holding_.waitFor(kGenerous));
  // That something does not happen can only be shown by waiting for a while; 200 ms keeps the test
  // short.
  EXPECT_FALSE(holding_.waitFor(200ms)) << "the third request waits until one of two is answered";
  {
    std::lock_guard lock(mutex_);
    // Index 1 is the second request, answered while the first is still open. The answer has to
    // carry the id 2, which shows that replies need not follow the order of the requests, and it
    // frees the place that the third one waits for.
    held_.at(1).send({{"text", "two"}});
  }
  EXPECT_EQ(rawReadFrame(raw.get()).value()["id"], 2);
  ASSERT_TRUE(holding_.waitFor(kGenerous));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(holdCount_, 3);
}

TEST_F(XpcServiceTest, CallPastItsDeadlineTimesOutAndInvalidatesTheConnection) {
  startListener();
  XpcConnection connection = connectClient();
  // "hold" never answers by itself, so the 200 ms always run out.
  expectXpcError(XpcErrorCode::timeout, [&] { connection.call("hold", Json::object(), {}, 200ms); });
  EXPECT_FALSE(connection.valid());
  expectXpcError(XpcErrorCode::connectionClosed, [&] { connection.call("echo", {{"text", "x"}}, {}, kGenerous); });
  // The late reply goes nowhere and harms nothing.
  ASSERT_TRUE(holding_.waitFor(kGenerous));
  std::lock_guard lock(mutex_);
  // The reply object outlives the connection it belonged to; sending through it is then without
  // effect and does not throw.
  EXPECT_NO_THROW(held_.back().send({{"text", "late"}}));
}

TEST_F(XpcServiceTest, NothingListeningIsServiceUnavailable) {
  // At this point not even the run directory exists. After stop the directory is there but the
  // socket is gone, and the client sees the same error for both.
  expectXpcError(XpcErrorCode::serviceUnavailable, [&] { connectClient(); });
  startListener();
  listener_->stop();
  EXPECT_FALSE(fs::exists(address_.socketPath())) << "stop removes the socket";
  expectXpcError(XpcErrorCode::serviceUnavailable, [&] { connectClient(); });
}

TEST_F(XpcServiceTest, HandlerMayStopItsOwnListener) {
  startListener();
  XpcConnection connection = connectClient();
  EXPECT_EQ(connection.call("stop", Json::object(), {}, kGenerous).record.text("text"), "stopping");
  // Stopping also ends connections that were already accepted, so this call fails on the old
  // connection, while a new one finds no socket.
  expectXpcError(XpcErrorCode::connectionClosed, [&] { connection.call("echo", {{"text", "x"}}, {}, kGenerous); });
  expectXpcError(XpcErrorCode::serviceUnavailable, [&] { connectClient(); });
}

TEST_F(XpcServiceTest, SecondListenerIsRefusedAndAStaleSocketReplaced) {
  startListener();
  // Moves the running listener out of the fixture, so that it lives on under its own name while a
  // second one is tried at the same address.
  const std::unique_ptr<XpcListener> first = std::move(listener_);
  expectXpcError(XpcErrorCode::serviceInUse, [&] { startListener(); });
  {
    XpcConnection stillServed = connectClient();
    EXPECT_EQ(stillServed.call("echo", {{"text", "first"}}, {}, kGenerous).record.text("text"), "first")
        << "the refused listener left the first one's socket alone";
  }
  // A socket left by a listener that died without removing it.
  const fs::path stale = address_.socketPath();
  first->stop();
  ASSERT_FALSE(fs::exists(stale));
  {
    const UniqueFd abandoned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    ASSERT_LT(stale.string().size(), sizeof name.sun_path);
    stale.string().copy(name.sun_path, sizeof name.sun_path - 1);
    // bind creates the socket file, and closing the descriptor does not remove it. As nothing ever
    // listens on it, a connection is refused, which is how a dead listener's socket looks to a
    // client.
    ASSERT_EQ(::bind(abandoned.get(), reinterpret_cast<const sockaddr*>(&name), sizeof name), 0);
  }
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(stale))) << "the dead listener's socket is left behind";
  expectXpcError(XpcErrorCode::serviceUnavailable, [&] { connectClient(); });
  startListener();
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(stale)));
  XpcConnection connection = connectClient();
  EXPECT_EQ(connection.call("echo", {{"text", "x"}}, {}, kGenerous).record.text("text"), "x");
}

TEST_F(XpcServiceTest, RunDirectoryMustBeAPrivateFolderOfTheListenersUser) {
  fs::create_directories(address_.runDirectory);
  // Set in a separate step because the umask may take the group's write bit away when the folder
  // is created.
  fs::permissions(address_.runDirectory, fs::perms(0775));
  expectXpcError(XpcErrorCode::runDirectoryUnsafe, [&] { startListener(); }, "group-writable");
  fs::remove(address_.runDirectory);
  fs::create_directory(base_ / "elsewhere");
  fs::permissions(base_ / "elsewhere", fs::perms(0755));
  // The folder behind the link has the right owner and mode, so the link itself is the only ground
  // for a refusal.
  fs::create_directory_symlink(base_ / "elsewhere", address_.runDirectory);
  expectXpcError(XpcErrorCode::runDirectoryUnsafe, [&] { startListener(); }, "symbolic link");
}

TEST_F(XpcServiceTest, AcceptancePolicyRefusesThisProcess) {
  // A policy can turn a peer away in three ways: by a rule that does not match, here a uid one
  // above the real one, by an explicit refusal, or by throwing. The client sees peerRefused in
  // each case.
  const std::vector<std::pair<std::string, XpcAcceptancePolicy>> policies = {
      {"another uid", xpcPeerRulesPolicy(XpcPeerRules{.refuseRootEffectiveUser = false,
                                                      .requireAuditSession = false,
                                                      .requiredEffectiveUid = ::geteuid() + 1,
                                                      .code = std::nullopt})},
      {"refusal", [](const XpcPeer&, const PinnedProcess&) { return XpcAcceptance::refuse("no"); }},
      {"exception", [](const XpcPeer&, const PinnedProcess&) -> XpcAcceptance { throw std::runtime_error("x"); }},
  };
  for (const auto& [label, policy] : policies) {
    startListener(policy);
    XpcConnection connection = connectClient();
    expectXpcError(XpcErrorCode::peerRefused, [&] { connection.call("echo", {{"text", "x"}}, {}, kGenerous); }, label);
    EXPECT_FALSE(connection.valid());
    // The next round uses the same address, which has to be free before another listener can start
    // there.
    listener_.reset();
  }
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(peers_.empty()) << "no handler ran for a refused peer";
  EXPECT_TRUE(closedPeers_.empty()) << "a refused connection never had a peer";
}

TEST_F(XpcServiceTest, BrokerRulesRefuseRootAndPeersWithoutSession) {
  const XpcPeerRules broker{};
  startListener(xpcPeerRulesPolicy(broker));
  XpcConnection connection = connectClient();
  // What is expected depends on who runs the tests. A missing audit session counts as 0, so only
  // an ordinary user inside a session is served.
  const bool root = ::geteuid() == 0;
  const bool inSession = auditSession(::getpid()).value_or(0) > 0;
  if (root || !inSession) {
    expectXpcError(XpcErrorCode::peerRefused, [&] { connection.call("echo", {{"text", "x"}}, {}, kGenerous); });
  } else {
    EXPECT_NO_THROW(connection.call("echo", {{"text", "x"}}, {}, kGenerous));
  }
}

TEST_F(XpcServiceTest, FrameSentByAnotherProcessOnAnAcceptedConnectionIsRefused) {
  startListener();
  const UniqueFd raw = rawConnect(address_.socketPath());
  rawSend(raw.get(), frameOf(R"({"id":1,"method":"echo","record":{"text":"mine"}})"));
  ASSERT_EQ(rawReadFrame(raw.get()).value()["reply"]["text"], "mine");
  // The accepted socket handed to another process, which then speaks on it.
  std::string octal;
  // Writes each byte as a backslash and three octal digits, so "{" becomes \173. This carries the
  // zero bytes of the header and the quotes of the body through a shell argument. The byte is
  // unsigned, as a negative number would print more digits than the buffer takes.
  for (const unsigned char byte : frameOf(R"({"id":2,"method":"echo","record":{"text":"theirs"}})")) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
    octal += escaped;
  }
  // The shell gets the very same connected socket as its descriptor 3, so only the writing process
  // differs from the one that connected.
  ChildProcess shell = ChildProcess::spawn(
      "/bin/sh", {.arguments = {"sh", "-c", "printf '" + octal + "' >&3"},
                  .environment = minimalEnvironment(),
                  .descriptors = {{3, raw.get()}}});
  ASSERT_TRUE(shell.wait().succeeded());
  EXPECT_EQ(withoutReason(rawReadFrame(raw.get()).value()), errorFrame("credentialsMismatch", std::nullopt));
  EXPECT_EQ(rawReadFrame(raw.get()), std::nullopt);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(peers_.size(), 1u) << "the other process's request never reached a handler";
}

TEST_F(XpcServiceTest, PeerProcessesAreJudgedByTheirOwnFacts) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "dropping a peer to another user needs root";
  if (auditSession(::getpid())) GTEST_SKIP() << "this test runs inside an audit session, which its peers inherit";
  struct Case {
    const char* label;
    XpcPeerRules rules;
    PeerOptions peer;
    std::string outcome;
  };
  // Needs no session, so the refusal of the root peer can come only from its user.
  const XpcPeerRules anySession{.refuseRootEffectiveUser = true, .requireAuditSession = false,
                                .requiredEffectiveUid = std::nullopt, .code = std::nullopt};
  // Each refused case fails one rule while the rest hold or are switched off. Empty options leave
  // the peer as root, like the test itself.
  const std::vector<Case> cases = {
      {"non-root peer in a session", XpcPeerRules{}, {.uid = kNobody, .loginUid = 4321}, "reply peer"},
      {"peer without a session", XpcPeerRules{}, {.uid = kNobody, .loginUid = std::nullopt}, "error peerRefused"},
      {"root peer", anySession, {}, "error peerRefused"},
      {"peer of the wrong uid", thisUserOnly(), {.uid = kNobody, .loginUid = std::nullopt}, "error peerRefused"},
      {"peer of the required uid",
       XpcPeerRules{.refuseRootEffectiveUser = true, .requireAuditSession = false, .requiredEffectiveUid = kNobody,
                    .code = std::nullopt},
       {.uid = kNobody, .loginUid = std::nullopt},
       "reply peer"},
  };
  for (const Case& variant : cases) {
    startListener(xpcPeerRulesPolicy(variant.rules));
    const std::string outcome = runPeer(address_, variant.peer);
    // The peer could not write its login uid, so nothing about the rules was tested in this case.
    if (outcome == "setup-failed loginuid") GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
    EXPECT_EQ(outcome, variant.outcome) << variant.label;
    listener_.reset();
  }
  std::lock_guard lock(mutex_);
  // Of the five peers only the two with the outcome "reply peer" reached the handler. The first of
  // them is the one with a session.
  ASSERT_EQ(peers_.size(), 2u);
  EXPECT_EQ(peers_[0].effectiveUid, kNobody);
  EXPECT_EQ(peers_[0].realUid, kNobody);
  EXPECT_GT(peers_[0].auditSession.value_or(0), 0u);
  EXPECT_NE(peers_[0].pid, ::getpid());
}

// An admitted peer that stops in the middle of a frame loses its connection
// at the frame's deadline; a connection silent between its frames keeps its
// place however long it waits.
TEST_F(XpcServiceTest, APeerStalledInTheMiddleOfAFrameIsDroppedAtTheFrameDeadline) {
  // Has to be set before startListener, which passes it on.
  frameWithin_ = 300ms;
  startListener();
  const UniqueFd idle = rawConnect(address_.socketPath());
  rawSend(idle.get(), frameOf(R"({"id":1,"method":"echo","record":{"text":"before"}})"));
  ASSERT_EQ(rawReadFrame(idle.get()).value()["reply"]["text"], "before");

  const std::string frame = frameOf(R"({"id":2,"method":"echo","record":{"text":"stalled"}})");
  // Stalls at two points: after 2 bytes, in the middle of the four-byte header, and 3 bytes before
  // the end of the body. The deadline has to cover both.
  for (const std::size_t sent : {std::size_t{2}, frame.size() - 3}) {
    const UniqueFd stalled = rawConnect(address_.socketPath());
    rawSend(stalled.get(), frame.substr(0, sent));
    // The test holds the stall for as long as the listener takes to drop it.
    const std::optional<Json> answer = rawReadFrame(stalled.get());
    ASSERT_TRUE(answer.has_value()) << sent << " bytes: no answer before the test's own safety limit";
    // Compares the code alone, as the two stalls differ in how much of the request the listener
    // has seen.
    EXPECT_EQ(withoutReason(*answer)["error"]["code"], "timeout") << sent << " bytes";
    EXPECT_EQ(rawReadFrame(stalled.get()), std::nullopt) << "the listener closes the connection";
  }

  // Silent for longer than a frame may take, yet served.
  rawSend(idle.get(), frameOf(R"({"id":3,"method":"echo","record":{"text":"after"}})"));
  // By now this connection has been silent through both stalls, about 600 ms against a frame limit
  // of 300 ms. The limit runs only while a frame is incomplete.
  EXPECT_EQ(rawReadFrame(idle.get()).value()["reply"]["text"], "after");
}

// A finished connection is closed at once: its end is reported, and its
// socket and threads are given back, without waiting for another
// connection to come.
TEST_F(XpcServiceTest, AFinishedConnectionGivesBackItsSocketAndThreadsAtOnce) {
  startListener();
  // Measured after the start, so the listener's own descriptors and threads belong to the baseline
  // and only those of the connection count as extra.
  const testing::ProcessResources idle = testing::currentResources();
  {
    XpcConnection connection = connectClient();
    connection.call("echo", {{"text", "x"}}, {}, kGenerous);
  }
  ASSERT_TRUE(closed_.waitFor(kGenerous));
  // Polls up to the limit instead of comparing once, because the end may be reported a moment
  // before the last thread or descriptor is gone.
  EXPECT_TRUE(testing::waitForResources(idle, kGenerous)) << testing::currentResources().text() << ", idle "
                                                           << idle.text();
}

// Another user floods the service, under the broker's rules and a code
// requirement, with more connections than it takes in all: admitted ones
// that each stop in the middle of a frame, or ones without a session that
// are refused and come again at once. A peer of another user, running the
// required program, is served while the flood goes on, and once it ends the
// listener's descriptors and threads are back to what they were.
TEST_F(XpcServiceTest, AnotherUsersFloodOfConnectionsLeavesALegitimatePeerServed) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "dropping peers to other users needs root";
  if (auditSession(::getpid())) GTEST_SKIP() << "this test runs inside an audit session, which its peers inherit";
  struct Case {
    const char* label;
    std::optional<uid_t> floodSession;
  };
  for (const Case& flooding : {Case{"admitted, stalled in mid-frame", 4000}, Case{"without a session", std::nullopt}}) {
    XpcPeerRules rules;
    // The flooding process and the peer are both this test program, so the code requirement admits
    // either. Only the session decides whether the flood is let in.
    rules.code = testing::thisProgramsRequirement("platform_tests");
    startListener(xpcPeerRulesPolicy(std::move(rules)));
    const testing::ProcessResources idle = testing::currentResources();
    {
      Flood flood(address_.socketPath(), {.uid = kNobody, .loginUid = flooding.floodSession}, 200);
      // Blocks until 200 connections have been opened, so the rounds below run under the load. An
      // empty text would mean that the process ended first.
      ASSERT_EQ(flood.announcement(), "flooding") << flooding.label;
      for (int round = 0; round < 3; ++round) {
        // A user other than the flood's, with a session of its own: it meets the rules that the
        // listener applies here.
        const std::string outcome = runPeer(address_, {.uid = 4321, .loginUid = 4321});
        if (outcome == "setup-failed loginuid") GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
        EXPECT_EQ(outcome, "reply peer") << flooding.label << ", round " << round;
      }
    }
    // The flood's destructor has ended its process by now, so its connections are closed and the
    // counts have to fall back to the baseline.
    EXPECT_TRUE(testing::waitForResources(idle, kGenerous))
        << flooding.label << ": " << testing::currentResources().text() << ", idle " << idle.text();
    listener_.reset();
  }
}

// A library to preload into the peer: a sanitized peer starts only with
// its sanitizer's runtime first in line, so there it is that runtime.
std::string preloadedLibrary() {
#if defined(__SANITIZE_ADDRESS__)
  return mappedLibrary("libasan.so").string();
#else
  // A bare name, which the loader looks up in its usual places. The peer uses this library anyway,
  // so the variable changes nothing but its own presence.
  return "libc.so.6";
#endif
}

TEST_F(XpcServiceTest, CodeRequirementAdmitsOnlyTheSignedProgram) {
  struct Case {
    const char* label;
    std::optional<std::string> hash;
    std::optional<std::string> loaderVariable;
    const char* outcome;
  };
  // A hash is given only where the program must not match, as 64 times the letter "a". The loader
  // cases leave it out, so the library setting alone decides; an empty LD_PRELOAD names no
  // library, and that peer is served.
  const std::vector<Case> cases{
      {"the signed program", std::nullopt, std::nullopt, "reply peer"},
      {"another program", std::string(64, 'a'), std::nullopt, "error peerRefused"},
      {"the signed program with a library preloaded", std::nullopt, "LD_PRELOAD=" + preloadedLibrary(),
       "error peerRefused"},
      {"the signed program with an audit library", std::nullopt, "LD_AUDIT=libc.so.6", "error peerRefused"},
      {"an empty preload, which loads nothing", std::nullopt, "LD_PRELOAD=", "reply peer"},
      {"the signed program with a library others may change", std::nullopt,
       "LD_LIBRARY_PATH=" + (base_ / "writable-lib").string(), "error peerRefused"},
  };
  for (const Case& variant : cases) {
    XpcPeerRules rules = thisUserOnly();
    rules.code = testing::thisProgramsRequirement("platform_tests", variant.hash);
    // The prefix has 16 characters, and cutting them off leaves the folder to fill.
    if (variant.loaderVariable && variant.loaderVariable->starts_with("LD_LIBRARY_PATH=")) {
      // A library of the program's, in a copy anyone may change.
      const fs::path folder = variant.loaderVariable->substr(16);
      fs::create_directories(folder);
      const fs::path library = mappedLibrary("libcrypto.so");
      ASSERT_FALSE(library.empty()) << "this program maps no libcrypto";
      // The copy keeps its file name, so the loader finds it in that folder, and it keeps its
      // contents too. Only the 0666 permissions set it apart from the original.
      fs::copy_file(library, folder / library.filename(), fs::copy_options::overwrite_existing);
      fs::permissions(folder / library.filename(), fs::perms(0666));
    }
    startListener(xpcPeerRulesPolicy(std::move(rules)));
    EXPECT_EQ(runPeer(address_, {.loaderVariable = variant.loaderVariable}), variant.outcome) << variant.label;
    listener_.reset();
  }
}

TEST_F(XpcServiceTest, ClientRefusesAListenerItCannotTrust) {
  startListener();
  expectXpcError(XpcErrorCode::serverUntrusted, [&] {
    // Asks for an owner one uid above the real one, so the same listener that connectClient
    // accepts is refused here.
    XpcConnection::connect(address_, testInterface(), XpcServerOwnerCheck{::geteuid() + 1});
  }, "another owner");
  // Changed while the listener runs. The listener looked at the folder when it started, so it
  // falls to the client to look again on connecting.
  fs::permissions(address_.runDirectory, fs::perms(0775));
  expectXpcError(XpcErrorCode::serverUntrusted, [&] { connectClient(); }, "group-writable folder");
}

TEST_F(XpcServiceTest, RootBrokerCheckRefusesAGroupWritableSocketFolder) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "a listener that passes the root broker check must run as root";
  const fs::path daemon = base_ / "Quenlow";
  // A text file plays the daemon; it is never run. The manifest below holds the hash of this same
  // string, so the two have to stay equal to the last byte.
  std::ofstream(daemon) << "the broker daemon";
  fs::permissions(daemon, fs::perms(0755));
  const CodeSigningKey key = CodeSigningKey::generate();
  const CodeManifest manifest{
      .teamIdentifier = "TESTTEAM",
      .programs = {{"Quenlow", sha256Hex(std::string("the broker daemon"))}},
      .bundles = {}};
  const XpcRootBrokerCheck check{
      .installedDaemon = daemon.string(),
      .manifest = VerifiedCodeManifest::verify(signCodeManifest(manifest, key),
                                               CodeVerifyingKey{CodeTrustClass::developmentTest, key.publicKey()}),
      .requirement = CodeRequirement{.identifier = "Quenlow", .teamIdentifier = "TESTTEAM"}};
  startListener();
  // This connection has to succeed first: it shows that manifest, key and owner all pass, so that
  // the later refusal can come only from the folder's new mode.
  XpcConnection trusted = XpcConnection::connect(address_, testInterface(), check);
  EXPECT_EQ(trusted.call("echo", {{"text", "x"}}, {}, kGenerous).record.text("text"), "x");
  fs::permissions(address_.runDirectory, fs::perms(0775));
  expectXpcError(XpcErrorCode::serverUntrusted, [&] { XpcConnection::connect(address_, testInterface(), check); });
}

TEST(XpcInterfaceTest, RefusesUnusableDefinitions) {
  const auto withMethods = [](std::vector<XpcMethod> methods) { return XpcInterface("Broken", std::move(methods)); };
  // The limit is not a parameter of method(), so it is set afterwards, one above what a frame may
  // carry.
  XpcMethod tooManyDescriptors = method("a", {}, {});
  tooManyDescriptors.maxRequestDescriptors = kMaxXpcFrameDescriptors + 1;
  // Each list breaks one rule and is otherwise usable. The caps lie just outside the range at both
  // ends: 0, and one byte above the largest frame.
  const std::vector<std::pair<std::string, std::vector<XpcMethod>>> cases = {
      {"repeated method", {method("a", {}, {}), method("a", {}, {})}},
      {"invalid method name", {method("a/b", {}, {})}},
      {"zero cap", {method("a", {}, {}, 0)}},
      {"cap above the largest frame", {method("a", {}, {}, kMaxXpcFrameBytes + 1)}},
      {"too many descriptors", {tooManyDescriptors}},
      {"unusable schema", {method("a", {{xpcText("k", 1), xpcText("k", 1)}}, {})}},
  };
  for (const auto& [label, methods] : cases) {
    expectXpcError(XpcErrorCode::invalidArgument, [&] { withMethods(methods); }, label);
  }
  // Dots are allowed inside a name but not at its start, and 65 letters are too many. The name
  // becomes the last part of the socket's path, as the final check shows.
  EXPECT_TRUE(isValidXpcName("Quenlow.Slot0.SourceXPC"));
  EXPECT_FALSE(isValidXpcName(".hidden"));
  EXPECT_FALSE(isValidXpcName(std::string(65, 'a')));
  EXPECT_EQ(systemServiceAddress("Quenlow.Slot1.XPC").socketPath(), serviceRunDirectory() + "/Quenlow.Slot1.XPC");
}

}  // namespace
}  // namespace morve
