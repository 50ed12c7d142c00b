// The isolated receive and the one-shot lease end to end: the native layer
// locating, checking and starting the real relay program.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/native/descriptor_passing.h"
#include "core/native/testing/descriptor_peer.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/testing/temporary_folder.h"
#include "relay/tests/relay_test_support.h"

namespace {

using morve::CodeManifest;
using morve::CodeSigningKey;
using morve::UniqueFd;
using morve::testing::ForkedPeer;
using morve::testing::InstalledCodeManifest;
using morve::testing::openDescriptorCount;
using morve::testing::PeerListener;
using morve::testing::sampleBinding;
using morve::testing::sendPiece;
using morve::testing::SocketPair;

using morve::testing::sameFile;

std::vector<std::uint8_t> pattern(std::size_t length) { return morve::testing::patternBytes(length, 11); }

// The relay beside this test program (the build folder) is checked against
// the manifest signed at build time.
class IsolatedReceiveTest : public ::testing::Test {
 protected:
  // `fd` and `count` are references, so a test can preset them to values the call must overwrite.
  // The body's size is the exact frame length asked for.
  int32_t receive(std::vector<std::uint8_t>& body, uint32_t timeout, int32_t& fd, size_t& count) {
    return h4_receive_isolated(sockets_.second.get(), body.data(), body.size(), timeout, &fd, &count);
  }

  // Constructed before the test body runs, so a manifest is in place at the first receive. Tests
  // that need a different one replace it through install().
  InstalledCodeManifest installed_;
  // Tests send on `first` and receive on `second`. Each test gets its own pair, so no bytes are
  // left over from another.
  SocketPair sockets_;
};

TEST_F(IsolatedReceiveTest, ReceivesFrameAndDescriptorThroughTheCheckedRelay) {
  const std::vector<std::uint8_t> frame = pattern(368);
  const UniqueFd lent(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // 200 and 168 bytes make up the 368 of the frame, and the descriptor travels with the second
  // piece: the receive has to join the pieces and take the descriptor even when it does not come
  // with the first byte.
  ASSERT_TRUE(sendPiece(sockets_.first.get(), frame.data(), 200));
  ASSERT_TRUE(sendPiece(sockets_.first.get(), frame.data() + 200, 168, {lent.get()}));

  std::vector<std::uint8_t> body(368);
  int32_t fd = -1;
  size_t count = 0;
  ASSERT_EQ(receive(body, 10000, fd, count), H4_RELAY_OK);
  // Takes ownership at once, so the descriptor is closed however the checks below turn out.
  const UniqueFd received(fd);
  EXPECT_EQ(body, frame);
  EXPECT_EQ(count, 1u);
  // A passed descriptor gets a number of its own in the receiver, so the files are compared and
  // not the numbers.
  EXPECT_TRUE(sameFile(received.get(), lent.get()));
  // Close-on-exec belongs to the descriptor and does not travel over a socket. The flag on `lent`
  // therefore proves nothing here; the receiving side has to set it.
  EXPECT_EQ(::fcntl(received.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(IsolatedReceiveTest, ReceivesFrameWithoutDescriptor) {
  const std::vector<std::uint8_t> frame = pattern(2);
  ASSERT_TRUE(sendPiece(sockets_.first.get(), frame.data(), frame.size()));
  std::vector<std::uint8_t> body(2);
  // 9 is neither expected result, so the -1 and 0 below must have been written by the call.
  int32_t fd = 9;
  size_t count = 9;
  EXPECT_EQ(receive(body, 10000, fd, count), H4_RELAY_OK);
  EXPECT_EQ(body, frame);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(count, 0u);
}

struct RelayFailureCase {
  // Also serves as the test's name in the suite, so it has to be unique and made of letters and
  // digits.
  const char* behaviour;
  // googletest finds this overload by argument lookup and prints the name instead of the raw bytes
  // of the struct.
  friend void PrintTo(const RelayFailureCase& shown, std::ostream* out) { *out << shown.behaviour; }
  // Returns void because the ASSERT macros inside it need that.
  std::function<void(SocketPair&)> send;
  // Short only where the time-out itself is the expected end; the other cases use 10000 so that
  // their own failure comes first.
  uint32_t timeout;
  int32_t result;
};

class IsolatedReceiveFailureTest : public IsolatedReceiveTest,
                                   public ::testing::WithParamInterface<RelayFailureCase> {};

// The relay's status is the result; the caller is left with no descriptor
// and an untouched body.
TEST_P(IsolatedReceiveFailureTest, GivesTheRelaysStatusAndNoDescriptor) {
  const RelayFailureCase& failure = GetParam();
  failure.send(sockets_);
  // Counted after the send because one case closes the sending end there. A count taken earlier
  // would be one too high at the final comparison.
  const std::size_t before = openDescriptorCount();
  // The fill shows any byte written: the 184 that did arrive in the half-frame cases must not
  // reach the caller's buffer.
  std::vector<std::uint8_t> body(368, 0xee);
  int32_t fd = 9;
  size_t count = 9;
  EXPECT_EQ(receive(body, failure.timeout, fd, count), failure.result);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(body, std::vector<std::uint8_t>(368, 0xee));
  // An equal count shows that neither a passed descriptor nor one used to run the relay stays open
  // in this process.
  EXPECT_EQ(openDescriptorCount(), before);
}

// At namespace scope so that the lambdas below can use it without a capture. Its halves are 184
// bytes each.
const std::vector<std::uint8_t> kFrame = pattern(368);

INSTANTIATE_TEST_SUITE_P(
    Cases, IsolatedReceiveFailureTest,
    ::testing::Values(
        RelayFailureCase{"HalfThenSilentTimesOut",
                         [](SocketPair& sockets) { ASSERT_TRUE(sendPiece(sockets.first.get(), kFrame.data(), 184)); },
                         300, H4_RELAY_TIMED_OUT},
        RelayFailureCase{"HalfThenClosedGives2",
                         [](SocketPair& sockets) {
                           // Closed when the lambda returns, but the message in the socket holds
                           // its own reference to the open file, so the descriptor still arrives.
                           const UniqueFd lent(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                           ASSERT_TRUE(sendPiece(sockets.first.get(), kFrame.data(), 184, {lent.get()}));
                           // The reader meets the end of the stream after 184 of 368 bytes, which
                           // has to be told apart from a silent peer that runs into the time-out.
                           sockets.first.reset();
                         },
                         10000, H4_RELAY_PEER_CLOSED},
        RelayFailureCase{"TwoDescriptorsGive3",
                         [](SocketPair& sockets) {
                           const UniqueFd lent(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                           ASSERT_TRUE(sendPiece(sockets.first.get(), kFrame.data(), 184, {lent.get()}));
                           // The bytes are complete, 184 + 184 = 368, so only the second
                           // descriptor is wrong: the limit of one holds for the whole frame, not
                           // for each message.
                           ASSERT_TRUE(sendPiece(sockets.first.get(), kFrame.data() + 184, 184, {lent.get()}));
                         },
                         10000, H4_RELAY_PROTOCOL_VIOLATION}),
    [](const auto& info) { return std::string(info.param.behaviour); });

// ---------------------------------------------------------------------------
// A receiving program and its relay in a folder of the test's making

// Copies of the receiving probe and of the relay, outside or inside a
// bundle; the relay copy can be changed or left out.
class CopiedPrograms {
 public:
  explicit CopiedPrograms(bool inBundle) {
    std::filesystem::permissions(folder_.path(), static_cast<std::filesystem::perms>(0755));
    const std::filesystem::path contents = folder_ / "Probe.app" / "Contents";
    // In a bundle the two programs lie in different folders under Contents; outside one they lie
    // side by side. The receiving layer has to find the relay in both layouts.
    probe_ = inBundle ? contents / "MacOS" / "Probe" : folder_ / "Probe";
    relay_ = inBundle ? contents / "Library" / "Helpers" / "Riskal" : folder_ / "Riskal";
    // Outside a bundle the parent is the temporary folder itself; create_directories accepts a
    // folder that exists.
    std::filesystem::create_directories(probe_.parent_path());
    std::filesystem::create_directories(relay_.parent_path());
    morve::testing::copyFile(MORVE_TEST_RECEIVE_PROBE, probe_, 0755);
    // An unchanged copy has the hash of the built relay, so the manifest covers it wherever it
    // lies.
    morve::testing::copyFile(MORVE_TEST_RELAY_PROGRAM, relay_, 0755);
  }
  // One added byte is enough to change the file's hash. The stream is closed at the end of the
  // statement, before a probe could start the relay.
  void changeRelay() const { std::ofstream(relay_, std::ios::binary | std::ios::app) << '\0'; }
  void removeRelay() const { std::filesystem::remove(relay_); }

  // Runs the probe with `socket` as its descriptor 3; its exit status.
  int runProbe(int socket, std::size_t length, uint32_t timeout) const {
    morve::SpawnRequest request;
    request.arguments = {probe_.string(), std::to_string(length), std::to_string(timeout)};
    // This is the probe's whole environment. It points the probe at the same system root this
    // process uses.
    request.environment = {"MORVE_SYSROOT=" + morve::systemRoot()};
    request.descriptors = {{.childFd = 3, .parentFd = socket}};
    morve::ChildProcess probe = morve::ChildProcess::spawn(probe_.string(), request);
    // Longer than the 10000 milliseconds the tests give the receive, so a relay that times out can
    // still report its own status.
    const std::optional<morve::ExitStatus> status = probe.waitFor(std::chrono::seconds(20));
    // -1 stands for a probe that did not end in time or was ended by a signal; it equals none of
    // the relay's statuses, which run from 0 to 4.
    return status && status->kind == morve::ExitStatus::Kind::exited ? status->value : -1;
  }

 private:
  const morve::testing::TemporaryFolder folder_{"morve-relay-copy"};
  std::filesystem::path probe_;
  std::filesystem::path relay_;
};

class CheckedRelayTest : public IsolatedReceiveTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A whole frame with a descriptor, waiting for the probe.
  void sendFrame() {
    const UniqueFd lent(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(sendPiece(sockets_.first.get(), kFrame.data(), kFrame.size(), {lent.get()}));
  }

  // A refused relay is never started: the frame is still waiting.
  bool frameStillWaiting() const {
    std::uint8_t unread[368];
    // MSG_PEEK leaves the frame in place and MSG_DONTWAIT returns at once when there is none. The
    // probe inherits this same socket, so bytes read there are missing here too.
    return ::recv(sockets_.second.get(), unread, sizeof unread, MSG_DONTWAIT | MSG_PEEK) == 368;
  }

  // googletest sets the parameter before it constructs the fixture, so GetParam() may be used in a
  // member initializer.
  CopiedPrograms copies_{GetParam()};
};

TEST_P(CheckedRelayTest, RunsTheRelayTheManifestNames) {
  sendFrame();
  EXPECT_EQ(copies_.runProbe(sockets_.second.get(), 368, 10000), H4_RELAY_OK);
  // Also shows that the check can fail: once the relay has run, the frame is gone.
  EXPECT_FALSE(frameStillWaiting());
}

TEST_P(CheckedRelayTest, RefusesAChangedRelay) {
  copies_.changeRelay();
  sendFrame();
  // A relay that was not started has no status of its own, so the refusal is reported as a system
  // error.
  EXPECT_EQ(copies_.runProbe(sockets_.second.get(), 368, 10000), H4_RELAY_SYSTEM_ERROR);
  EXPECT_TRUE(frameStillWaiting());
}

TEST_P(CheckedRelayTest, RefusesAMissingRelay) {
  copies_.removeRelay();
  sendFrame();
  EXPECT_EQ(copies_.runProbe(sockets_.second.get(), 368, 10000), H4_RELAY_SYSTEM_ERROR);
  EXPECT_TRUE(frameStillWaiting());
}

INSTANTIATE_TEST_SUITE_P(Layouts, CheckedRelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InBundle" : "BesideProgram"; });

// Installations under which the relay beside this program must not run.
struct InstallationCase {
  const char* behaviour;
  friend void PrintTo(const InstallationCase& shown, std::ostream* out) { *out << shown.behaviour; }
  // Installs a manifest in place of the one the fixture starts with. Each case spoils one thing
  // and keeps the rest valid, so the refusal can have no other cause.
  std::function<void(InstalledCodeManifest&)> install;
};

class RefusedInstallationTest : public IsolatedReceiveTest, public ::testing::WithParamInterface<InstallationCase> {};

TEST_P(RefusedInstallationTest, DoesNotStartTheRelay) {
  GetParam().install(installed_);
  const UniqueFd lent(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(sendPiece(sockets_.first.get(), kFrame.data(), kFrame.size(), {lent.get()}));
  std::vector<std::uint8_t> body(368);
  int32_t fd = 9;
  size_t count = 9;
  EXPECT_EQ(receive(body, 5000, fd, count), H4_RELAY_SYSTEM_ERROR);
  EXPECT_EQ(fd, -1);
  std::uint8_t unread[368];
  // The result alone would also fit a relay that ran and failed; the unread frame shows that it
  // never started.
  EXPECT_EQ(::recv(sockets_.second.get(), unread, sizeof unread, MSG_DONTWAIT | MSG_PEEK), 368);
}

// Hashes the built relay itself, so the cases that use it carry a true hash and must be refused
// for another reason.
std::string relayHash() {
  const UniqueFd relay(::open(MORVE_TEST_RELAY_PROGRAM, O_RDONLY | O_CLOEXEC));
  return morve::sha256OfOpenFile(relay.get());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInstallationTest,
    ::testing::Values(InstallationCase{"RelayNotInTheManifest",
                                       [](InstalledCodeManifest& installed) {
                                         const CodeSigningKey key = CodeSigningKey::generate();
                                         // The relay's true hash under another program's name: a
                                         // matching hash is not enough, the entry has to be the
                                         // relay's own.
                                         installed.install({.teamIdentifier = std::string(morve::kTeamIdentifier),
                                                            .programs = {{"Drisk", relayHash()}},
                                                            .bundles = {}},
                                                           key, key);
                                       }},
                      InstallationCase{"ManifestOfAnotherBuildOfTheRelay",
                                       [](InstalledCodeManifest& installed) {
                                         const CodeSigningKey key = CodeSigningKey::generate();
                                         // The reverse of the case above: the right name with the
                                         // hash of other content.
                                         installed.install({.teamIdentifier = std::string(morve::kTeamIdentifier),
                                                            .programs = {{"Riskal", morve::sha256Hex("another build")}},
                                                            .bundles = {}},
                                                           key, key);
                                       }},
                      InstallationCase{"ManifestOfAnotherTeam",
                                       [](InstalledCodeManifest& installed) {
                                         const CodeSigningKey key = CodeSigningKey::generate();
                                         // Name, hash and key are in order; only the team differs
                                         // from morve::kTeamIdentifier.
                                         installed.install({.teamIdentifier = "OTHERTEAM1",
                                                            .programs = {{"Riskal", relayHash()}},
                                                            .bundles = {}},
                                                           key, key);
                                       }},
                      InstallationCase{"ManifestSignedWithAnotherKey",
                                       [](InstalledCodeManifest& installed) {
                                         // Two calls generate two unrelated keys, where the cases
                                         // above pass one key twice.
                                         installed.install({.teamIdentifier = std::string(morve::kTeamIdentifier),
                                                            .programs = {{"Riskal", relayHash()}},
                                                            .bundles = {}},
                                                           CodeSigningKey::generate(), CodeSigningKey::generate());
                                       }}),
    [](const auto& info) { return std::string(info.param.behaviour); });

// ---------------------------------------------------------------------------
// One-shot lease end to end: the peer receives with v2_user_fd_receive_once.

// What the receiving peer saw, as its exit status.
enum ReceiverVerdict : int {
  // Zero means that the outcome was the expected one, also where a refusal was expected. The other
  // values tell the parent which check failed.
  kAccepted = 0,
  kCannotBecomePeerUser = 30,
  kNoConnection = 31,
  kNotAccepted = 32,
  kWrongDescriptor = 33,
  kWritable = 34,
  kOtherErrno = 35,
};

// `error` counts only when a refusal is expected, `inode` and `readOnly` only when the descriptor
// is accepted.
struct Expectation {
  int32_t result = V2_USER_FD_ACCEPTED;
  int error = 0;
  ino_t inode = 0;
  bool readOnly = false;
};

// Runs in the forked child, where a failed googletest check would not reach the parent's result,
// so the findings go back as an exit status.
int receiveLent(const PeerListener& listener, const v2_user_carrier_fd_binding& expected, const Expectation& outcome) {
  // Has to come before connect(): a Unix socket records the peer's credentials when it connects,
  // and the lease is made out to this user.
  if (!morve::testing::becomePeerUser()) return kCannotBecomePeerUser;
  const UniqueFd connection = listener.connect();
  if (!connection) return kNoConnection;
  int32_t fd = 7;
  // Cleared before the call and copied right after it, so that neither an older error nor a later
  // call can be taken for this one's.
  errno = 0;
  const int32_t result = v2_user_fd_receive_once(connection.get(), &expected, V2_USER_FD_REGULAR_FILE, &fd);
  const int error = errno;
  const UniqueFd received(fd);
  if (result != outcome.result) return kNotAccepted;
  // A refusal must also leave no descriptor behind; the errno value tells the kinds of refusal
  // apart.
  if (result != V2_USER_FD_ACCEPTED) return fd == -1 && error == outcome.error ? kAccepted : kOtherErrno;
  if (morve::testing::inodeOf(received.get()) != outcome.inode) return kWrongDescriptor;
  // Checks the access mode and then tries a real write, which has to fail.
  if (outcome.readOnly &&
      ((::fcntl(received.get(), F_GETFL) & O_ACCMODE) != O_RDONLY || ::write(received.get(), "x", 1) >= 0)) {
    return kWritable;
  }
  return kAccepted;
}

class LeaseEndToEndTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, so `lentFile_` exists before
  // `file_` opens it.
  LeaseEndToEndTest() : lentFile_(4096), file_(lentFile_.open(O_RDWR)) {}

  ino_t inode() const { return morve::testing::inodeOf(file_.get()); }

  // Starts the receiving peer and accepts its connection.
  UniqueFd startReceiver(const v2_user_carrier_fd_binding& expected, const Expectation& outcome) {
    // The child has to be running before accept(), which takes the connection it makes, and before
    // lend(), which needs its process ID.
    receiver_ =
        std::make_unique<ForkedPeer>([this, expected, outcome] { return receiveLent(listener_, expected, outcome); });
    return listener_.accept();
  }

  // Makes a new lease for each call because one lease covers one send, so a test may lend twice on
  // one connection. -1 means that no lease could be made.
  int32_t lend(const v2_user_carrier_fd_binding& binding, int socket, int fd) {
    v2_user_fd_lease* lease = nullptr;
    if (v2_user_fd_lease_create(&binding, morve::testing::peerUser(), receiver_->pid(), &lease) != 0) return -1;
    const int32_t result = v2_user_fd_send_once(lease, socket, fd, V2_USER_FD_REGULAR_FILE);
    v2_user_fd_lease_destroy(&lease);
    return result;
  }

  InstalledCodeManifest installed_;
  PeerListener listener_;
  morve::testing::TemporaryFile lentFile_;
  UniqueFd file_;
  // A pointer because the child starts only in startReceiver(). Declared last, it is destroyed
  // before the listener and the file.
  std::unique_ptr<ForkedPeer> receiver_;
};

TEST_F(LeaseEndToEndTest, PeerAcceptsTheLentDescriptor) {
  const v2_user_carrier_fd_binding binding = sampleBinding();
  const UniqueFd connection = startReceiver(binding, {.result = V2_USER_FD_ACCEPTED, .inode = inode()});
  ASSERT_TRUE(connection.valid());
  EXPECT_EQ(lend(binding, connection.get(), file_.get()), V2_USER_FD_SENT);
  EXPECT_EQ(receiver_->wait(), kAccepted);
}

// The verifier is lent a read-only reopening of the writable descriptor the
// sender holds, and can only read through it.
TEST_F(LeaseEndToEndTest, VerifierGetsOnlyAReadOnlyDescriptor) {
  const v2_user_carrier_fd_binding binding = sampleBinding(V2_USER_FD_ROLE_VERIFIER, V2_USER_FD_ACCESS_READ_ONLY);
  const UniqueFd connection =
      startReceiver(binding, {.result = V2_USER_FD_ACCEPTED, .inode = inode(), .readOnly = true});
  ASSERT_TRUE(connection.valid());
  // The receiver takes one record only, and the next lend on this connection succeeds; so the
  // refused attempt must not have sent anything.
  EXPECT_EQ(lend(binding, connection.get(), file_.get()), V2_USER_FD_DESCRIPTOR_MISMATCH)
      << "a writable descriptor is never lent to the verifier";
  // Opening through /proc gives a new open file with its own access mode. A dup() would share the
  // writable one. The inode stays the one the peer expects.
  const std::string reopened = "/proc/self/fd/" + std::to_string(file_.get());
  const UniqueFd readOnly(::open(reopened.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.valid());
  EXPECT_EQ(lend(binding, connection.get(), readOnly.get()), V2_USER_FD_SENT);
  EXPECT_EQ(receiver_->wait(), kAccepted);
}

TEST_F(LeaseEndToEndTest, PeerRefusesRecordWithAnotherNonce) {
  const v2_user_carrier_fd_binding sent = sampleBinding();
  // A copy that differs only in the nonce, so the refusal can rest on nothing else.
  v2_user_carrier_fd_binding expected = sent;
  morve::testing::setText(expected.nonce, "0b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d");
  const UniqueFd connection = startReceiver(expected, {.result = V2_USER_FD_NOT_ACCEPTED, .error = EBADMSG});
  ASSERT_TRUE(connection.valid());
  // Sending still succeeds, because the sender cannot know what the peer expects; the comparison
  // happens on the receiving side.
  EXPECT_EQ(lend(sent, connection.get(), file_.get()), V2_USER_FD_SENT);
  EXPECT_EQ(receiver_->wait(), kAccepted);
}

TEST_F(LeaseEndToEndTest, PeerReportsConnectionResetWhenTheSenderClosesEarly) {
  const v2_user_carrier_fd_binding binding = sampleBinding();
  UniqueFd connection = startReceiver(binding, {.result = V2_USER_FD_NOT_ACCEPTED, .error = ECONNRESET});
  ASSERT_TRUE(connection.valid());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&binding);
  // Half a record, with the descriptor attached, sent past the lease. The peer may already hold
  // the descriptor when the stream ends and still has to report -1.
  ASSERT_TRUE(sendPiece(connection.get(), bytes, sizeof binding / 2, {file_.get()}));
  // Closes before the wait: with the connection open, the peer would go on waiting for the other
  // half.
  connection.reset();
  EXPECT_EQ(receiver_->wait(), kAccepted);
}

}  // namespace
