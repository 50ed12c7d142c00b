#include "core/native/descriptor_passing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/native/native.h"
#include "core/native/testing/descriptor_peer.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/process_identity.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/unique_fd.h"

namespace {

using morve::UniqueFd;
using morve::testing::ForkedPeer;
using morve::testing::PeerListener;
using morve::testing::peerUser;
using morve::testing::sampleBinding;
using morve::testing::setText;
using morve::testing::TemporarySystemRoot;

// ---------------------------------------------------------------------------
// Binding record

struct BindingCase {
  const char* behaviour;
  friend void PrintTo(const BindingCase& shown, std::ostream* out) { *out << shown.behaviour; }
  std::function<void(v2_user_carrier_fd_binding&)> change;
};

class InvalidBindingTest : public ::testing::TestWithParam<BindingCase> {};

TEST_P(InvalidBindingTest, IsRefused) {
  v2_user_carrier_fd_binding binding = sampleBinding();
  GetParam().change(binding);
  EXPECT_FALSE(v2_user_carrier_fd_binding_valid(&binding));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidBindingTest,
    ::testing::Values(
        BindingCase{"RoleZero", [](auto& b) { b.role = 0; }}, BindingCase{"RoleThree", [](auto& b) { b.role = 3; }},
        BindingCase{"VerifierAskingReadWrite",
                    [](auto& b) {
                      b.role = V2_USER_FD_ROLE_VERIFIER;
                      b.access = V2_USER_FD_ACCESS_READ_WRITE;
                    }},
        BindingCase{"VerifierAskingOldVerifierAccess",
                    [](auto& b) {
                      b.role = V2_USER_FD_ROLE_VERIFIER;
                      b.access = 3;
                    }},
        BindingCase{"BorrowerWithAccessThree", [](auto& b) { b.access = 3; }},
        BindingCase{"AccessZero", [](auto& b) { b.access = 0; }},
        BindingCase{"ShortOperationUuid", [](auto& b) { setText(b.operation_uuid, std::string(35, 'a')); }},
        BindingCase{"UnterminatedOperationUuid", [](auto& b) { std::memset(b.operation_uuid, 'a', 37); }},
        BindingCase{"ShortNonce", [](auto& b) { setText(b.nonce, ""); }},
        BindingCase{"UppercaseTargetDigest", [](auto& b) { setText(b.target_digest, std::string(64, 'A')); }},
        BindingCase{"ShortGenerationDigest", [](auto& b) { setText(b.generation_digest, std::string(63, 'b')); }},
        BindingCase{"NonHexProfileDigest", [](auto& b) { setText(b.profile_digest, std::string(64, 'g')); }},
        BindingCase{"UnterminatedManifestDigest", [](auto& b) { std::memset(b.manifest_digest, 'd', 65); }},
        BindingCase{"ZeroExpectedBytes", [](auto& b) { b.expected_bytes = 0; }},
        BindingCase{"ZeroSectorSize", [](auto& b) { b.logical_sector_bytes = 0; }}),
    [](const auto& info) { return std::string(info.param.behaviour); });

TEST(BindingTest, AcceptsBorrowerEitherWayAndVerifierReadOnly) {
  const v2_user_carrier_fd_binding writer = sampleBinding(V2_USER_FD_ROLE_BORROWER, V2_USER_FD_ACCESS_READ_WRITE);
  const v2_user_carrier_fd_binding reader = sampleBinding(V2_USER_FD_ROLE_BORROWER, V2_USER_FD_ACCESS_READ_ONLY);
  const v2_user_carrier_fd_binding verifier = sampleBinding(V2_USER_FD_ROLE_VERIFIER, V2_USER_FD_ACCESS_READ_ONLY);
  EXPECT_TRUE(v2_user_carrier_fd_binding_valid(&writer));
  EXPECT_TRUE(v2_user_carrier_fd_binding_valid(&reader));
  EXPECT_TRUE(v2_user_carrier_fd_binding_valid(&verifier));
  EXPECT_FALSE(v2_user_carrier_fd_binding_valid(nullptr));
}

// The received and the expected copy of one text field, for the comparison
// table: each case is tried on every text field of the record.
using TextFieldOf = std::span<char> (*)(v2_user_carrier_fd_binding&);

struct TextField {
  const char* name;
  TextFieldOf of;
};

const TextField kTextFields[] = {
    {"operation", [](v2_user_carrier_fd_binding& b) { return std::span<char>(b.operation_uuid); }},
    {"target digest", [](v2_user_carrier_fd_binding& b) { return std::span<char>(b.target_digest); }},
    {"generation", [](v2_user_carrier_fd_binding& b) { return std::span<char>(b.generation_digest); }},
    {"profile digest", [](v2_user_carrier_fd_binding& b) { return std::span<char>(b.profile_digest); }},
    {"manifest digest", [](v2_user_carrier_fd_binding& b) { return std::span<char>(b.manifest_digest); }},
    {"nonce", [](v2_user_carrier_fd_binding& b) { return std::span<char>(b.nonce); }},
};

void writeShortText(std::span<char> field, std::string_view text) {
  std::fill(field.begin(), field.end(), '\0');
  std::copy(text.begin(), text.end(), field.begin());
}

struct TextMatchCase {
  const char* behaviour;
  std::function<void(std::span<char> received, std::span<char> expected)> change;
  bool matches;
};

const TextMatchCase kTextMatchCases[] = {
    {"BytesAfterTheZeroDiffer",
     [](std::span<char> received, std::span<char> expected) {
       writeShortText(received, "abc");
       writeShortText(expected, "abc");
       received[4] = 'x';
       received.back() = 'y';
     },
     true},
    {"LastCharacterBeforeTheZeroDiffers",
     [](std::span<char> received, std::span<char>) { received[received.size() - 2] ^= 1; }, false},
    {"ReceivedTextEndsEarlier", [](std::span<char> received, std::span<char>) { received[10] = '\0'; }, false},
    {"ReceivedTextHasNoZero", [](std::span<char> received, std::span<char>) { received.back() = 'e'; }, false},
    {"NeitherHasAZeroAndEveryByteAgrees",
     [](std::span<char> received, std::span<char> expected) {
       std::fill(received.begin(), received.end(), 'e');
       std::fill(expected.begin(), expected.end(), 'e');
     },
     true},
    {"NeitherHasAZeroAndTheLastByteDiffers",
     [](std::span<char> received, std::span<char> expected) {
       std::fill(received.begin(), received.end(), 'e');
       std::fill(expected.begin(), expected.end(), 'e');
       received.back() = 'f';
     },
     false},
};

TEST(BindingMatchTest, EachTextCountsUpToItsZeroByteAndNoFurther) {
  for (const TextField& field : kTextFields) {
    for (const TextMatchCase& shown : kTextMatchCases) {
      SCOPED_TRACE(std::string(field.name) + ": " + shown.behaviour);
      v2_user_carrier_fd_binding received = sampleBinding();
      v2_user_carrier_fd_binding expected = sampleBinding();
      shown.change(field.of(received), field.of(expected));
      EXPECT_EQ(v2_user_carrier_fd_binding_matches(&received, &expected), shown.matches);
    }
  }
}

TEST(BindingMatchTest, EveryOtherFieldButThePaddingCountsWhole) {
  const BindingCase refused[] = {
      {"Role", [](auto& b) { b.role = V2_USER_FD_ROLE_BORROWER; }},
      {"DeviceNumber", [](auto& b) { b.expected_rdev = 0x0801; }},
      {"ExactBytes", [](auto& b) { b.expected_bytes += 512; }},
      {"SectorSize", [](auto& b) { b.logical_sector_bytes = 4096; }},
      {"AccessWord", [](auto& b) { b.access = V2_USER_FD_ACCESS_READ_WRITE; }},
  };
  const v2_user_carrier_fd_binding expected = sampleBinding(V2_USER_FD_ROLE_VERIFIER, V2_USER_FD_ACCESS_READ_ONLY);
  for (const BindingCase& shown : refused) {
    v2_user_carrier_fd_binding received = expected;
    shown.change(received);
    EXPECT_FALSE(v2_user_carrier_fd_binding_matches(&received, &expected)) << shown.behaviour;
  }
  v2_user_carrier_fd_binding padded = expected;
  std::fill(std::begin(padded.padding), std::end(padded.padding), 0xa5);
  EXPECT_TRUE(v2_user_carrier_fd_binding_matches(&padded, &expected));
  EXPECT_FALSE(v2_user_carrier_fd_binding_matches(nullptr, &expected));
  EXPECT_FALSE(v2_user_carrier_fd_binding_matches(&expected, nullptr));
}

// ---------------------------------------------------------------------------
// Relay location

TEST(RelayLocationTest, FindsRelayInBundleHelpersOrBesideProgram) {
  const std::string runtime = "/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Helpers/MorveRuntime.app";
  EXPECT_EQ(morve::relayProgramPath(runtime + "/Contents/MacOS/Corvath"),
            runtime + "/Contents/Library/Helpers/Riskal");
  EXPECT_EQ(morve::relayProgramPath("/opt/Hathel.app/Contents/Library/Helpers/Sabrette"),
            "/opt/Hathel.app/Contents/Library/Helpers/Riskal");
  EXPECT_EQ(morve::relayProgramPath("/work/build/relay/relay_tests"), "/work/build/relay/Riskal");
  EXPECT_EQ(morve::relayProgramPath("relay_tests"), std::nullopt);
  EXPECT_EQ(morve::relayProgramPath("/" + std::string(1020, 'x') + "/program"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Isolated receive without a relay

struct IsolatedArgumentsCase {
  const char* behaviour;
  friend void PrintTo(const IsolatedArgumentsCase& shown, std::ostream* out) { *out << shown.behaviour; }
  int32_t socket;
  bool body;
  size_t length;
  uint32_t timeout;
  bool outFd;
  bool outCount;
};

class IsolatedArgumentsTest : public ::testing::TestWithParam<IsolatedArgumentsCase> {};

// A waiting socket, so that a call that got past the arguments would block
// for the whole time-out instead of returning.
TEST_P(IsolatedArgumentsTest, RefusesWithoutWaiting) {
  const IsolatedArgumentsCase& arguments = GetParam();
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd sender(ends[0]);
  const UniqueFd receiver(ends[1]);
  std::vector<std::uint8_t> body(8192);
  int32_t fd = 77;
  size_t count = 9;
  const int32_t socket = arguments.socket == 0 ? receiver.get() : arguments.socket;
  EXPECT_EQ(h4_receive_isolated(socket, arguments.body ? body.data() : nullptr, arguments.length, arguments.timeout,
                                arguments.outFd ? &fd : nullptr, arguments.outCount ? &count : nullptr),
            H4_RELAY_PROTOCOL_VIOLATION);
  if (arguments.outFd) {
    EXPECT_EQ(fd, -1);
  }
  if (arguments.outCount) {
    EXPECT_EQ(count, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IsolatedArgumentsTest,
                         ::testing::Values(IsolatedArgumentsCase{"LengthZero", 0, true, 0, 120000, true, true},
                                           IsolatedArgumentsCase{"Length4097", 0, true, 4097, 120000, true, true},
                                           IsolatedArgumentsCase{"TimeoutZero", 0, true, 368, 0, true, true},
                                           IsolatedArgumentsCase{"Timeout120001", 0, true, 368, 120001, true, true},
                                           IsolatedArgumentsCase{"NegativeSocket", -1, true, 368, 120000, true, true},
                                           IsolatedArgumentsCase{"NoBody", 0, false, 368, 120000, true, true},
                                           IsolatedArgumentsCase{"NoOutDescriptor", 0, true, 368, 120000, false, true},
                                           IsolatedArgumentsCase{"NoOutCount", 0, true, 368, 120000, true, false}),
                         [](const auto& info) { return std::string(info.param.behaviour); });

// With no code manifest installed a started relay would be refused (4); a
// time-out shows the relay was never looked for.
TEST(IsolatedReceiveTest, SilentPeerTimesOutWithoutStartingRelay) {
  const TemporarySystemRoot root;  // no code manifest, no verifying key
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd sender(ends[0]);
  const UniqueFd receiver(ends[1]);
  std::uint8_t body[368];
  int32_t fd = 5;
  size_t count = 5;
  EXPECT_EQ(h4_receive_isolated(receiver.get(), body, sizeof body, 100, &fd, &count), H4_RELAY_TIMED_OUT);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(count, 0u);
}

TEST(IsolatedReceiveTest, RelayRefusedByMissingManifestGives4AndLeavesFrameUnread) {
  const TemporarySystemRoot root;  // no code manifest, no verifying key
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd sender(ends[0]);
  const UniqueFd receiver(ends[1]);
  ASSERT_EQ(::send(sender.get(), "01234567", 8, MSG_NOSIGNAL), 8);
  std::uint8_t body[8];
  int32_t fd = 5;
  size_t count = 5;
  EXPECT_EQ(h4_receive_isolated(receiver.get(), body, sizeof body, 1000, &fd, &count), H4_RELAY_SYSTEM_ERROR);
  EXPECT_EQ(fd, -1);
  std::uint8_t unread[8];
  EXPECT_EQ(::recv(receiver.get(), unread, sizeof unread, MSG_DONTWAIT), 8);
}

// ---------------------------------------------------------------------------
// Peer of a socket

// A peer that connects, reports through its exit status, and stays until
// the test end closes the connection.
int connectAndHold(const PeerListener& listener) {
  const UniqueFd connection = listener.connect();
  if (!connection) return 10;
  char byte;
  while (::read(connection.get(), &byte, 1) > 0) {
  }
  return 0;
}

TEST(SocketPeerTest, RefusesMissingOutPlaces) {
  int32_t pid = 7;
  uint32_t uid = 7;
  uint32_t session = 7;
  EXPECT_EQ(append_socket_peer(0, nullptr, &uid, &session), -1);
  EXPECT_EQ(append_socket_peer(0, &pid, nullptr, &session), -1);
  EXPECT_EQ(append_socket_peer(0, &pid, &uid, nullptr), -1);
  EXPECT_EQ(append_socket_peer(-1, &pid, &uid, &session), -1);
}

TEST(SocketPeerTest, ReportsPeerAndRefusesItOutsideASession) {
  if (morve::auditSession(::getpid())) GTEST_SKIP() << "the tests run inside an audit session, which children inherit";
  const PeerListener listener;
  ForkedPeer peer([&] { return connectAndHold(listener); });
  const UniqueFd connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  int32_t pid = 0;
  uint32_t uid = 1;
  uint32_t session = 0;
  EXPECT_EQ(append_socket_peer(connection.get(), &pid, &uid, &session), -1);
  EXPECT_EQ(pid, peer.pid());
  EXPECT_EQ(uid, ::geteuid());
  EXPECT_EQ(session, morve::kNoAuditSession);
}

TEST(SocketPeerTest, AcceptsPeerInItsOwnSession) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "starting an audit session needs root";
  const PeerListener listener;
  ForkedPeer peer([&] { return morve::testing::becomePeerUser(true) ? connectAndHold(listener) : 11; });
  const UniqueFd connection = listener.accept();
  ASSERT_TRUE(connection.valid()) << "the peer could not start a session (exit " << peer.wait() << ")";
  const std::optional<uint32_t> expected = morve::auditSession(peer.pid());
  if (!expected) GTEST_SKIP() << "this kernel keeps no audit sessions";
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t session = 0;
  EXPECT_EQ(append_socket_peer(connection.get(), &pid, &uid, &session), 0);
  EXPECT_EQ(pid, peer.pid());
  EXPECT_EQ(uid, morve::testing::kUnprivilegedUser);
  EXPECT_EQ(session, *expected);
}

// ---------------------------------------------------------------------------
// Lease creation and handles

// Destroys a lease the test still holds.
struct LeaseOwner {
  ~LeaseOwner() { v2_user_fd_lease_destroy(&lease); }
  v2_user_fd_lease* lease = nullptr;
};

// A process ID that no process has: a child that was already reaped.
int32_t endedPid() {
  ForkedPeer ended([] { return 0; });
  const pid_t pid = ended.pid();
  ended.wait();
  return pid;
}

TEST(LeaseCreateTest, RefusesBadArguments) {
  const v2_user_carrier_fd_binding good = sampleBinding();
  v2_user_carrier_fd_binding bad = sampleBinding();
  bad.expected_bytes = 0;
  const v2_user_carrier_fd_binding writableVerifier =
      sampleBinding(V2_USER_FD_ROLE_VERIFIER, V2_USER_FD_ACCESS_READ_WRITE);
  const int32_t self = ::getpid();

  EXPECT_EQ(v2_user_fd_lease_create(&good, 1000, self, nullptr), V2_USER_FD_LEASE_INVALID);
  struct Case {
    const char* behaviour;
    const v2_user_carrier_fd_binding* binding;
    uint32_t uid;
    int32_t pid;
  };
  const Case cases[] = {{"no binding", nullptr, 1000, self},
                        {"invalid binding", &bad, 1000, self},
                        {"verifier asking for a writable descriptor", &writableVerifier, 1000, self},
                        {"root peer", &good, 0, self},
                        {"pid 1", &good, 1000, 1},
                        {"pid 0", &good, 1000, 0},
                        {"negative pid", &good, 1000, -5},
                        {"no such process", &good, 1000, endedPid()}};
  for (const Case& refused : cases) {
    LeaseOwner owner;
    owner.lease = reinterpret_cast<v2_user_fd_lease*>(&owner);
    EXPECT_EQ(v2_user_fd_lease_create(refused.binding, refused.uid, refused.pid, &owner.lease),
              V2_USER_FD_LEASE_INVALID)
        << refused.behaviour;
    EXPECT_EQ(owner.lease, nullptr) << refused.behaviour;
  }
}

TEST(LeaseCreateTest, PinnedLeaseRefusesProcessThatTookOverThePid) {
  const v2_user_carrier_fd_binding binding = sampleBinding();
  const std::uint64_t started = morve::processStartTicks(::getpid());
  LeaseOwner same;
  EXPECT_EQ(v2_user_fd_lease_create_pinned(&binding, 1000, ::getpid(), started, &same.lease), V2_USER_FD_LEASE_CREATED);
  // The process now at the pid started at another time than the peer that
  // connected: it is another process that got the pid after the peer ended.
  LeaseOwner reused;
  EXPECT_EQ(v2_user_fd_lease_create_pinned(&binding, 1000, ::getpid(), started + 1, &reused.lease),
            V2_USER_FD_LEASE_INVALID);
  EXPECT_EQ(reused.lease, nullptr);
}

TEST(LeaseHandleTest, DestroyNullsPointerAndIgnoresNullOrUnknown) {
  const v2_user_carrier_fd_binding binding = sampleBinding();
  v2_user_fd_lease* lease = nullptr;
  ASSERT_EQ(v2_user_fd_lease_create(&binding, 1000, ::getpid(), &lease), V2_USER_FD_LEASE_CREATED);
  v2_user_fd_lease* const freed = lease;
  v2_user_fd_lease_destroy(&lease);
  EXPECT_EQ(lease, nullptr);
  v2_user_fd_lease_destroy(&lease);
  v2_user_fd_lease_destroy(nullptr);
  v2_user_fd_lease* stale = freed;
  v2_user_fd_lease_destroy(&stale);
  EXPECT_EQ(stale, freed) << "an unknown lease is left alone";
}

TEST(LeaseHandleTest, SendRefusesFreedForeignAndMissingLeases) {
  const v2_user_carrier_fd_binding binding = sampleBinding();
  v2_user_fd_lease* lease = nullptr;
  ASSERT_EQ(v2_user_fd_lease_create(&binding, 1000, ::getpid(), &lease), V2_USER_FD_LEASE_CREATED);
  v2_user_fd_lease* const freed = lease;
  v2_user_fd_lease_destroy(&lease);
  alignas(16) unsigned char foreign[512] = {};

  EXPECT_EQ(v2_user_fd_send_once(freed, -1, -1, 0), V2_USER_FD_LEASE_UNUSABLE);
  EXPECT_EQ(v2_user_fd_send_once(reinterpret_cast<v2_user_fd_lease*>(foreign), -1, -1, 0), V2_USER_FD_LEASE_UNUSABLE);
  EXPECT_EQ(v2_user_fd_send_once(nullptr, -1, -1, 0), V2_USER_FD_LEASE_UNUSABLE);
}

TEST(LeaseHandleTest, ForkedChildCannotSendParentsLease) {
  const v2_user_carrier_fd_binding binding = sampleBinding();
  LeaseOwner owner;
  ASSERT_EQ(v2_user_fd_lease_create(&binding, 1000, ::getpid(), &owner.lease), V2_USER_FD_LEASE_CREATED);
  ForkedPeer child([&] { return v2_user_fd_send_once(owner.lease, -1, -1, 0); });
  EXPECT_EQ(child.wait(), V2_USER_FD_LEASE_UNUSABLE);
  // The child's attempt did not use the parent's lease up: here it gets past
  // the lease check and fails on the descriptor.
  EXPECT_EQ(v2_user_fd_send_once(owner.lease, -1, -1, 0), V2_USER_FD_DESCRIPTOR_MISMATCH);
}

// ---------------------------------------------------------------------------
// Descriptor check on the sender's side

using morve::testing::TemporaryFile;

struct DescriptorCase {
  const char* behaviour;
  friend void PrintTo(const DescriptorCase& shown, std::ostream* out) { *out << shown.behaviour; }
  uint32_t role;
  uint32_t access;
  int openFlags;
  uint64_t expectedBytes;
  int32_t character;
};

class DescriptorMismatchTest : public ::testing::TestWithParam<DescriptorCase> {};

// The descriptor is checked before the peer: with no peer at all the result
// shows which check stopped the send.
TEST_P(DescriptorMismatchTest, IsRefusedBeforeAnythingIsSent) {
  const DescriptorCase& offered = GetParam();
  const TemporaryFile file(4096);
  const UniqueFd fd = file.open(offered.openFlags);
  ASSERT_TRUE(fd.valid());
  const v2_user_carrier_fd_binding binding = sampleBinding(offered.role, offered.access, offered.expectedBytes);
  LeaseOwner owner;
  ASSERT_EQ(v2_user_fd_lease_create(&binding, 1000, ::getpid(), &owner.lease), V2_USER_FD_LEASE_CREATED);
  EXPECT_EQ(v2_user_fd_send_once(owner.lease, -1, fd.get(), offered.character), V2_USER_FD_DESCRIPTOR_MISMATCH);
  EXPECT_EQ(v2_user_fd_send_once(owner.lease, -1, fd.get(), offered.character), V2_USER_FD_LEASE_UNUSABLE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorMismatchTest,
    ::testing::Values(
        DescriptorCase{"ReadOnlyForWriter", V2_USER_FD_ROLE_BORROWER, V2_USER_FD_ACCESS_READ_WRITE, O_RDONLY, 4096, 0},
        DescriptorCase{"WriteOnlyForWriter", V2_USER_FD_ROLE_BORROWER, V2_USER_FD_ACCESS_READ_WRITE, O_WRONLY, 4096, 0},
        DescriptorCase{"ReadWriteForReader", V2_USER_FD_ROLE_BORROWER, V2_USER_FD_ACCESS_READ_ONLY, O_RDWR, 4096, 0},
        DescriptorCase{"ReadWriteForVerifier", V2_USER_FD_ROLE_VERIFIER, V2_USER_FD_ACCESS_READ_ONLY, O_RDWR, 4096, 0},
        DescriptorCase{"OtherSize", V2_USER_FD_ROLE_BORROWER, V2_USER_FD_ACCESS_READ_WRITE, O_RDWR, 4097, 0},
        DescriptorCase{"RegularFileForDevice", V2_USER_FD_ROLE_BORROWER, V2_USER_FD_ACCESS_READ_WRITE, O_RDWR, 4096, 1},
        DescriptorCase{"UnknownKindFlag", V2_USER_FD_ROLE_BORROWER, V2_USER_FD_ACCESS_READ_WRITE, O_RDWR, 4096, 7}),
    [](const auto& info) { return std::string(info.param.behaviour); });

TEST(DescriptorCheckTest, ClosedDescriptorIsRefused) {
  const v2_user_carrier_fd_binding binding = sampleBinding();
  LeaseOwner owner;
  ASSERT_EQ(v2_user_fd_lease_create(&binding, 1000, ::getpid(), &owner.lease), V2_USER_FD_LEASE_CREATED);
  EXPECT_EQ(v2_user_fd_send_once(owner.lease, -1, -1, 0), V2_USER_FD_DESCRIPTOR_MISMATCH);
}

TEST(DescriptorCheckTest, DiskNodeMustHaveTheBoundDeviceNumber) {
  std::string whyNot;
  const std::unique_ptr<morve::testing::LoopDevice> loop = morve::testing::LoopDevice::create(1 << 20, 512, whyNot);
  if (!loop) MORVE_SKIP_PRIVILEGED() << whyNot;
  const UniqueFd disk(::open(loop->path().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(disk.valid());
  v2_user_carrier_fd_binding binding = sampleBinding();
  binding.expected_rdev = loop->device();

  // Past the descriptor check, the missing peer stops it (2).
  LeaseOwner matching;
  ASSERT_EQ(v2_user_fd_lease_create(&binding, 1000, ::getpid(), &matching.lease), V2_USER_FD_LEASE_CREATED);
  EXPECT_EQ(v2_user_fd_send_once(matching.lease, -1, disk.get(), V2_USER_FD_DEVICE), V2_USER_FD_PEER_REFUSED);

  binding.expected_rdev = loop->device() + 1;
  LeaseOwner other;
  ASSERT_EQ(v2_user_fd_lease_create(&binding, 1000, ::getpid(), &other.lease), V2_USER_FD_LEASE_CREATED);
  EXPECT_EQ(v2_user_fd_send_once(other.lease, -1, disk.get(), V2_USER_FD_DEVICE), V2_USER_FD_DESCRIPTOR_MISMATCH);

  binding.expected_rdev = loop->device();
  LeaseOwner asFile;
  ASSERT_EQ(v2_user_fd_lease_create(&binding, 1000, ::getpid(), &asFile.lease), V2_USER_FD_LEASE_CREATED);
  EXPECT_EQ(v2_user_fd_send_once(asFile.lease, -1, disk.get(), V2_USER_FD_REGULAR_FILE),
            V2_USER_FD_DESCRIPTOR_MISMATCH);
}

// ---------------------------------------------------------------------------
// Send once to a real peer

// What a raw peer makes of the frame it reads, as its exit status.
enum PeerVerdict : int {
  kReceivedExpected = 0,
  kNoConnection = 20,
  kCannotBecomePeerUser = 21,
  kFrameFailed = 22,
  kOtherRecord = 23,
  kOtherFile = 24,
  kNothingCame = 25,
};

// The peer reads the frame itself (no relay): the tests here are about the
// sender, the relay has its own.
int readLentFrame(const PeerListener& listener, const v2_user_carrier_fd_binding& expected, ino_t expectedInode) {
  if (!morve::testing::becomePeerUser()) return kCannotBecomePeerUser;
  const UniqueFd connection = listener.connect();
  if (!connection) return kNoConnection;
  v2_user_carrier_fd_binding received{};
  const morve::FrameReceipt frame =
      morve::receiveFrame(connection.get(), std::span(reinterpret_cast<std::uint8_t*>(&received), sizeof received),
                          morve::uptimeMilliseconds() + 10000);
  if (frame.result == H4_RELAY_PEER_CLOSED) return kNothingCame;
  if (frame.result != H4_RELAY_OK || frame.descriptorCount != 1) return kFrameFailed;
  if (std::memcmp(&received, &expected, sizeof received) != 0) return kOtherRecord;
  if (morve::testing::inodeOf(frame.descriptor.get()) != expectedInode) return kOtherFile;
  return kReceivedExpected;
}

class SendOnceTest : public ::testing::Test {
 protected:
  SendOnceTest() : file_(4096), lent_(file_.open(O_RDWR)) {}

  ino_t lentInode() const { return morve::testing::inodeOf(lent_.get()); }

  // A peer that expects `expected`, by default the lease's binding.
  std::unique_ptr<ForkedPeer> startPeer(std::optional<v2_user_carrier_fd_binding> expectedRecord = std::nullopt) {
    const v2_user_carrier_fd_binding expected = expectedRecord.value_or(binding_);
    const ino_t inode = lentInode();
    return std::make_unique<ForkedPeer>([this, expected, inode] { return readLentFrame(listener_, expected, inode); });
  }

  PeerListener listener_;
  TemporaryFile file_;
  UniqueFd lent_;
  v2_user_carrier_fd_binding binding_ = sampleBinding();
};

TEST_F(SendOnceTest, SendsOnceToTheExpectedPeer) {
  // The record goes out with its padding zeroed, whatever the caller left there.
  std::unique_ptr<ForkedPeer> peer = startPeer(binding_);
  binding_.padding[2] = 0x5a;
  const UniqueFd connection = listener_.accept();
  ASSERT_TRUE(connection.valid());
  LeaseOwner owner;
  ASSERT_EQ(v2_user_fd_lease_create(&binding_, peerUser(), peer->pid(), &owner.lease), V2_USER_FD_LEASE_CREATED);

  morve::LogCapture log;
  EXPECT_EQ(v2_user_fd_send_once(owner.lease, connection.get(), lent_.get(), V2_USER_FD_REGULAR_FILE), V2_USER_FD_SENT);
  EXPECT_EQ(v2_user_fd_send_once(owner.lease, connection.get(), lent_.get(), V2_USER_FD_REGULAR_FILE),
            V2_USER_FD_LEASE_UNUSABLE);
  EXPECT_NE(::fcntl(lent_.get(), F_GETFD), -1) << "the caller keeps its descriptor";
  EXPECT_EQ(peer->wait(), kReceivedExpected);
  bool sendLogged = false;
  for (const std::string& line : log.messages()) sendLogged |= line.starts_with("H8_CHANNEL SENDMSG bytes=368");
  EXPECT_TRUE(sendLogged);
}

TEST_F(SendOnceTest, PeerReceivesExactlyTheBindingAndTheFile) {
  std::unique_ptr<ForkedPeer> peer = startPeer();
  const UniqueFd connection = listener_.accept();
  ASSERT_TRUE(connection.valid());
  LeaseOwner owner;
  ASSERT_EQ(v2_user_fd_lease_create_pinned(&binding_, peerUser(), peer->pid(), morve::processStartTicks(peer->pid()),
                                           &owner.lease),
            V2_USER_FD_LEASE_CREATED);
  EXPECT_EQ(v2_user_fd_send_once(owner.lease, connection.get(), lent_.get(), V2_USER_FD_REGULAR_FILE), V2_USER_FD_SENT);
  EXPECT_EQ(peer->wait(), kReceivedExpected);
}

TEST_F(SendOnceTest, RefusesPeerOfAnotherUserAndUsesTheLeaseUp) {
  std::unique_ptr<ForkedPeer> peer = startPeer();
  const UniqueFd connection = listener_.accept();
  ASSERT_TRUE(connection.valid());
  LeaseOwner owner;
  ASSERT_EQ(v2_user_fd_lease_create(&binding_, peerUser() + 1, peer->pid(), &owner.lease), V2_USER_FD_LEASE_CREATED);
  EXPECT_EQ(v2_user_fd_send_once(owner.lease, connection.get(), lent_.get(), V2_USER_FD_REGULAR_FILE),
            V2_USER_FD_PEER_REFUSED);
  EXPECT_EQ(v2_user_fd_send_once(owner.lease, connection.get(), lent_.get(), V2_USER_FD_REGULAR_FILE),
            V2_USER_FD_LEASE_UNUSABLE);
  ::shutdown(connection.get(), SHUT_RDWR);
  EXPECT_EQ(peer->wait(), kNothingCame);
}

TEST_F(SendOnceTest, RefusesPeerThatIsAnotherProcessOfTheRightUser) {
  std::unique_ptr<ForkedPeer> peer = startPeer();
  const UniqueFd connection = listener_.accept();
  ASSERT_TRUE(connection.valid());
  // Another live process of the same user, which the lease names instead.
  ForkedPeer bystander([] {
    if (!morve::testing::becomePeerUser()) return 1;
    ::pause();
    return 0;
  });
  LeaseOwner owner;
  ASSERT_EQ(v2_user_fd_lease_create(&binding_, peerUser(), bystander.pid(), &owner.lease), V2_USER_FD_LEASE_CREATED);
  EXPECT_EQ(v2_user_fd_send_once(owner.lease, connection.get(), lent_.get(), V2_USER_FD_REGULAR_FILE),
            V2_USER_FD_PEER_REFUSED);
  ::shutdown(connection.get(), SHUT_RDWR);
  EXPECT_EQ(peer->wait(), kNothingCame);
}

// The connected process hands its socket to a child and exits: the kernel
// still names it as the peer, and its pid may be anybody's by now.
TEST_F(SendOnceTest, RefusesPeerThatHasExited) {
  int control[2];
  ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
  UniqueFd exitRequest(control[1]);
  const UniqueFd exitWait(control[0]);
  ForkedPeer connected([&] {
    exitRequest.reset();
    if (!morve::testing::becomePeerUser()) return 1;
    const UniqueFd connection = listener_.connect();
    if (!connection) return 2;
    if (::fork() == 0) {
      char byte;
      while (::read(connection.get(), &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    char byte;
    return ::read(exitWait.get(), &byte, 1) >= 0 ? 0 : 3;
  });
  const UniqueFd connection = listener_.accept();
  ASSERT_TRUE(connection.valid());
  LeaseOwner owner;
  ASSERT_EQ(v2_user_fd_lease_create(&binding_, peerUser(), connected.pid(), &owner.lease), V2_USER_FD_LEASE_CREATED);
  exitRequest.reset();
  ASSERT_EQ(connected.wait(), 0);

  EXPECT_EQ(v2_user_fd_send_once(owner.lease, connection.get(), lent_.get(), V2_USER_FD_REGULAR_FILE),
            V2_USER_FD_PEER_REFUSED);
}

}  // namespace
