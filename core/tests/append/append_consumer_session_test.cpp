// The broker's end of an append phase consumer's socket, against a forked
// child that plays the phase's carrier as an unprivileged user: it receives
// the record and the lent file, answers "R" (or does not), streams a
// transcript, stalls or sends too much. Limits are shortened by the session's
// configuration; no test depends on how long anything takes.
#include "core/append/append_consumer_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/model/broker_error.h"
#include "core/native/descriptor_frame.h"
#include "core/native/testing/descriptor_peer.h"
#include "core/tests/append/append_test_support.h"
#include "platform/clock.h"
#include "platform/process_identity.h"
#include "platform/uuid.h"

namespace morve {
namespace {

using append_test::bindingFor;
using testing::ForkedPeer;
using testing::peerUser;
using testing::PeerListener;
using testing::Pipe;
using testing::SocketPair;
using testing::TemporaryFile;

constexpr std::uint64_t kFileBytes = 1 << 20;
// How long a peer waits for what the test will surely send; a safety limit
// only.
constexpr std::uint64_t kPeerPatienceMs = 600'000;

std::optional<AppendDispatchErrorCode> dispatchErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const AppendDispatchError& error) {
    return error.code();
  }
  return std::nullopt;
}

std::optional<AppendTransportErrorCode> transportErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const AppendTransportError& error) {
    return error.code();
  }
  return std::nullopt;
}

std::optional<V2BrokerErrorCode> brokerErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const V2BrokerError& error) {
    return error.code();
  }
  return std::nullopt;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The record as the phase's carrier builds it from its own arguments.
v2_user_carrier_fd_binding carrierRecord(const AppendDispatchBinding& binding, const std::string& nonce,
                                         std::uint64_t rdev, int phase) {
  const bool verify = phase == 0 || phase == 2 || phase == 4;
  v2_user_carrier_fd_binding record{};
  record.role = verify ? V2_USER_FD_ROLE_VERIFIER : V2_USER_FD_ROLE_BORROWER;
  testing::setText(record.operation_uuid, binding.operationId);
  testing::setText(record.target_digest, binding.targetIdentity);
  testing::setText(record.generation_digest, binding.generation);
  testing::setText(record.profile_digest, binding.profileDigest);
  testing::setText(record.manifest_digest, binding.sourceDigest);
  testing::setText(record.nonce, nonce);
  record.expected_rdev = rdev;
  record.expected_bytes = binding.capacity;
  record.logical_sector_bytes = binding.logicalSector;
  record.access = verify ? V2_USER_FD_ACCESS_READ_ONLY : V2_USER_FD_ACCESS_READ_WRITE;
  return record;
}

bool sendText(int socket, const std::string& bytes) {
  return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Blocks until the test closes the write end of `gate`.
void waitFor(const Pipe& gate) {
  char byte;
  while (::read(gate.read.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

// What the playing carrier reports by its exit status.
constexpr int kPeerDone = 0;
constexpr int kPeerNoUser = 20;
constexpr int kPeerNoConnection = 21;
constexpr int kPeerNoFrame = 22;
constexpr int kPeerOtherRecord = 23;
constexpr int kPeerOtherFile = 24;
constexpr int kPeerSendFailed = 25;
constexpr int kPeerGotFrame = 26;

class AppendConsumerSessionTest : public ::testing::Test {
 protected:
  // The carrier of `phase`: takes the record and the file, checks both, and
  // then runs `script` on its connection.
  void startCarrier(int phase, const std::function<int(int)>& script) {
    const v2_user_carrier_fd_binding expected = carrierRecord(binding_, nonce_, 0, phase);
    const ino_t inode = testing::inodeOf(lentReadWrite_.get());
    peer_ = std::make_unique<ForkedPeer>([this, expected, inode, script] {
      gate_.write.reset();
      if (!testing::becomePeerUser()) return kPeerNoUser;
      const UniqueFd connection = listener_.connect();
      if (!connection) return kPeerNoConnection;
      v2_user_carrier_fd_binding received{};
      const FrameReceipt frame =
          receiveFrame(connection.get(), std::span(reinterpret_cast<std::uint8_t*>(&received), sizeof received),
                       uptimeMilliseconds() + kPeerPatienceMs);
      if (frame.result != H4_RELAY_OK || frame.descriptorCount != 1) return kPeerNoFrame;
      if (!v2_user_carrier_fd_binding_matches(&received, &expected)) return kPeerOtherRecord;
      if (testing::inodeOf(frame.descriptor.get()) != inode) return kPeerOtherFile;
      return script(connection.get());
    });
  }

  // A carrier that must be sent nothing: done when the session closes the
  // connection with no frame on it.
  void startRefusedCarrier() {
    peer_ = std::make_unique<ForkedPeer>([this] {
      if (!testing::becomePeerUser()) return kPeerNoUser;
      const UniqueFd connection = listener_.connect();
      if (!connection) return kPeerNoConnection;
      v2_user_carrier_fd_binding received{};
      const FrameReceipt frame =
          receiveFrame(connection.get(), std::span(reinterpret_cast<std::uint8_t*>(&received), sizeof received),
                       uptimeMilliseconds() + kPeerPatienceMs);
      return frame.result == H4_RELAY_PEER_CLOSED ? kPeerDone : kPeerGotFrame;
    });
  }

  std::unique_ptr<AppendPhysicalConsumerSession> acceptSession(int phase, AppendTranscriptLimits limits) {
    UniqueFd connection = listener_.accept();
    EXPECT_TRUE(connection.valid());
    AppendPhysicalConsumerSession::Consumer consumer{.fd = std::move(connection),
                                                     .pid = peer_->pid(),
                                                     .uid = peerUser(),
                                                     .peerStartTicks = processStartTicks(peer_->pid())};
    return std::make_unique<AppendPhysicalConsumerSession>(std::move(consumer), nonce_, 0, phase, false, limits);
  }

  // The session of `phase`, its target lent as that phase's carrier takes it.
  std::unique_ptr<AppendPhysicalConsumerSession> lendTo(int phase, AppendTranscriptLimits limits = {}) {
    std::unique_ptr<AppendPhysicalConsumerSession> session = acceptSession(phase, limits);
    const int target = appendPhaseReadsOnly(phase) ? lentReadOnly_.get() : lentReadWrite_.get();
    session->sendBorrower(target, binding_, phase);
    return session;
  }

  int peerResult() {
    gate_.write.reset();
    return peer_->wait();
  }

  PeerListener listener_;
  TemporaryFile file_{kFileBytes};
  UniqueFd lentReadWrite_ = file_.open(O_RDWR);
  UniqueFd lentReadOnly_ = file_.open(O_RDONLY);
  AppendDispatchBinding binding_ = bindingFor(kFileBytes);
  std::string nonce_ = Uuid::random().lowercase();
  // Held closed by the test for as long as a stalling peer must stall.
  Pipe gate_;
  std::unique_ptr<ForkedPeer> peer_;
};

TEST(AppendConsumerFdBindingTest, FillsTheRecordThePhasesCarrierExpects) {
  const AppendDispatchBinding binding = bindingFor(kFileBytes);
  const std::string nonce = Uuid::random().lowercase();
  for (const int phase : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(phase);
    const v2_user_carrier_fd_binding record = appendConsumerFdBinding(binding, nonce, 0x0801, phase);
    const v2_user_carrier_fd_binding carrier = carrierRecord(binding, nonce, 0x0801, phase);
    EXPECT_TRUE(v2_user_carrier_fd_binding_valid(&record));
    EXPECT_EQ(std::memcmp(&record, &carrier, sizeof record), 0);
  }
  const v2_user_carrier_fd_binding writer = appendConsumerFdBinding(binding, nonce, 0x0801, 3);
  EXPECT_EQ(writer.role, V2_USER_FD_ROLE_BORROWER);
  EXPECT_EQ(writer.access, V2_USER_FD_ACCESS_READ_WRITE);
  const v2_user_carrier_fd_binding reader = appendConsumerFdBinding(binding, nonce, 0x0801, 4);
  EXPECT_EQ(reader.role, V2_USER_FD_ROLE_VERIFIER);
  EXPECT_EQ(reader.access, V2_USER_FD_ACCESS_READ_ONLY);
  const auto* bytes = reinterpret_cast<const char*>(&reader);
  EXPECT_EQ(std::string(bytes + 171), binding.profileDigest);
  EXPECT_EQ(std::string(bytes + 236), binding.sourceDigest);
  EXPECT_EQ(reader.expected_rdev, 0x0801u);
  EXPECT_EQ(reader.expected_bytes, kFileBytes);
  EXPECT_EQ(reader.logical_sector_bytes, 512u);
}

TEST(AppendConsumerFdBindingTest, RefusesTextsThatDoNotFitAndUnknownPhases) {
  const std::string nonce = Uuid::random().lowercase();
  AppendDispatchBinding longOperation = bindingFor(kFileBytes);
  longOperation.operationId += "0";
  AppendDispatchBinding emptyDigest = bindingFor(kFileBytes);
  emptyDigest.sourceDigest.clear();
  struct Case {
    const char* name;
    AppendDispatchBinding binding;
    std::string nonce;
    int phase;
  };
  for (const Case& refused : {Case{"operation id of 37 characters", longOperation, nonce, 1},
                              Case{"empty source digest", emptyDigest, nonce, 1},
                              Case{"empty nonce", bindingFor(kFileBytes), "", 2},
                              Case{"phase 6", bindingFor(kFileBytes), nonce, 6},
                              Case{"phase -1", bindingFor(kFileBytes), nonce, -1}}) {
    SCOPED_TRACE(refused.name);
    EXPECT_EQ(dispatchErrorOf([&] { appendConsumerFdBinding(refused.binding, refused.nonce, 0, refused.phase); }),
              AppendDispatchErrorCode::binding);
  }
}

TEST_F(AppendConsumerSessionTest, LendsTheTargetAndCollectsTheTranscriptUntilTheCarrierCloses) {
  const std::vector<std::string> pieces = {"NATIVE_APPEND_EVENT BEGIN\n", std::string(70'000, 'x') + "\n",
                                           "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=write\n"};
  for (const int phase : {1, 2}) {
    SCOPED_TRACE(phase);
    startCarrier(phase, [&pieces](int socket) {
      if (!sendText(socket, "R")) return kPeerSendFailed;
      for (const std::string& piece : pieces) {
        if (!sendText(socket, piece)) return kPeerSendFailed;
      }
      return kPeerDone;
    });
    std::unique_ptr<AppendPhysicalConsumerSession> session = lendTo(phase);
    std::string chunks;
    const Bytes transcript =
        session->collectBoundedTranscript([&chunks](ByteView chunk) { chunks.append(chunk.begin(), chunk.end()); });
    const std::string sent = pieces[0] + pieces[1] + pieces[2];
    EXPECT_EQ(text(transcript), sent);
    EXPECT_EQ(chunks, sent);
    EXPECT_EQ(text(session->observedTranscript()), sent);
    EXPECT_EQ(peerResult(), kPeerDone);
    session->close();
  }
}

TEST_F(AppendConsumerSessionTest, CarrierThatAcknowledgesAndClosesGivesAnEmptyTranscript) {
  startCarrier(0, [](int socket) { return sendText(socket, "R") ? kPeerDone : kPeerSendFailed; });
  std::unique_ptr<AppendPhysicalConsumerSession> session = lendTo(0);
  EXPECT_TRUE(session->collectBoundedTranscript().empty());
  EXPECT_EQ(peerResult(), kPeerDone);
}

TEST_F(AppendConsumerSessionTest, AnythingButTheReadyByteIsAnAckTimeout) {
  struct Case {
    const char* name;
    std::function<int(int)> script;
  };
  const Pipe& gate = gate_;
  const std::vector<Case> cases = {
      {"another byte first", [](int socket) { return sendText(socket, "XR") ? kPeerDone : kPeerSendFailed; }},
      {"closes at once", [](int) { return kPeerDone; }},
      {"stays silent",
       [&gate](int) {
         waitFor(gate);
         return kPeerDone;
       }},
  };
  for (const Case& ackless : cases) {
    SCOPED_TRACE(ackless.name);
    gate_ = Pipe();
    startCarrier(1, ackless.script);
    std::unique_ptr<AppendPhysicalConsumerSession> session = lendTo(1, {.ackMilliseconds = 50});
    EXPECT_EQ(transportErrorOf([&] { session->collectBoundedTranscript(); }), AppendTransportErrorCode::ackTimeout);
    EXPECT_TRUE(session->observedTranscript().empty());
    session->close();
    EXPECT_EQ(peerResult(), kPeerDone);
  }
}

TEST_F(AppendConsumerSessionTest, TranscriptAtTheCapIsWholeAndOneByteMoreIsTranscriptLimit) {
  constexpr std::size_t kCap = 1000;
  for (const std::size_t sentBytes : {kCap, kCap + 1}) {
    SCOPED_TRACE(sentBytes);
    const std::string sent = std::string(sentBytes - 1, 'a') + "\n";
    startCarrier(3, [&sent](int socket) {
      if (!sendText(socket, "R")) return kPeerSendFailed;
      for (std::size_t at = 0; at < sent.size(); at += 100) {
        if (!sendText(socket, sent.substr(at, 100))) return kPeerDone;  // the broker may stop reading
      }
      return kPeerDone;
    });
    std::unique_ptr<AppendPhysicalConsumerSession> session = lendTo(3, {.transcriptBytes = kCap});
    if (sentBytes == kCap) {
      EXPECT_EQ(text(session->collectBoundedTranscript()), sent);
    } else {
      EXPECT_EQ(transportErrorOf([&] { session->collectBoundedTranscript(); }),
                AppendTransportErrorCode::transcriptLimit);
      const std::string observed = text(session->observedTranscript());
      EXPECT_LE(observed.size(), kCap);
      EXPECT_TRUE(sent.starts_with(observed));
    }
    session->close();
    EXPECT_EQ(peerResult(), kPeerDone);
  }
}

TEST_F(AppendConsumerSessionTest, CarrierSilentForTheIdleLimitIsNoProgress) {
  const Pipe& gate = gate_;
  startCarrier(2, [&gate](int socket) {
    if (!sendText(socket, "RNATIVE_APPEND_EVENT BEGIN\n")) return kPeerSendFailed;
    waitFor(gate);
    return kPeerDone;
  });
  std::unique_ptr<AppendPhysicalConsumerSession> session = lendTo(2, {.idleMilliseconds = 100});
  EXPECT_EQ(transportErrorOf([&] { session->collectBoundedTranscript(); }), AppendTransportErrorCode::noProgress);
  EXPECT_EQ(text(session->observedTranscript()), "NATIVE_APPEND_EVENT BEGIN\n");
  session->close();
  EXPECT_EQ(peerResult(), kPeerDone);
}

TEST_F(AppendConsumerSessionTest, CarrierStillSendingAtTheOverallDeadlineIsDeadline) {
  startCarrier(1, [](int socket) {
    if (!sendText(socket, "R")) return kPeerSendFailed;
    while (sendText(socket, "tick\n")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return kPeerDone;
  });
  std::unique_ptr<AppendPhysicalConsumerSession> session =
      lendTo(1, {.idleMilliseconds = 600'000, .overallMilliseconds = 200});
  EXPECT_EQ(transportErrorOf([&] { session->collectBoundedTranscript(); }), AppendTransportErrorCode::deadline);
  session->close();
  EXPECT_EQ(peerResult(), kPeerDone);
}

// ---------------------------------------------------------------------------
// Signals

std::atomic<int> signalsHandled{0};
void countSignal(int) { signalsHandled.fetch_add(1); }

// Whether thread `tid` of this process is inside poll(2) or ppoll(2) now.
bool blockedInPoll(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(syscall >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Interrupts the thread `tid` three times while it waits in poll, each time
// after it went back to waiting. False when it stopped waiting instead.
bool interruptWaits(pthread_t thread, pid_t tid, const std::atomic<bool>& finished) {
  for (int round = 0; round < 3; ++round) {
    while (!blockedInPoll(tid)) {
      if (finished) return false;
      std::this_thread::yield();
    }
    const int before = signalsHandled.load();
    ::pthread_kill(thread, SIGUSR1);
    while (signalsHandled.load() == before) std::this_thread::yield();
  }
  return true;
}

TEST_F(AppendConsumerSessionTest, SignalsInterruptingTheWaitsDoNotEndTheCollection) {
  if (!std::ifstream("/proc/thread-self/syscall")) GTEST_SKIP() << "cannot see which call a thread waits in";
  struct sigaction handler {};
  handler.sa_handler = countSignal;
  sigemptyset(&handler.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);

  Pipe ready;
  Pipe rest;
  startCarrier(1, [&ready, &rest](int socket) {
    ready.write.reset();
    rest.write.reset();
    waitFor(ready);
    if (!sendText(socket, "Rfirst\n")) return kPeerSendFailed;
    waitFor(rest);
    return sendText(socket, "last\n") ? kPeerDone : kPeerSendFailed;
  });
  std::unique_ptr<AppendPhysicalConsumerSession> session = lendTo(1);

  std::atomic<pid_t> collectorTid{0};
  std::atomic<bool> firstChunk{false};
  std::atomic<bool> finished{false};
  Bytes transcript;
  std::optional<AppendTransportErrorCode> failure;
  std::thread collector([&] {
    collectorTid = static_cast<pid_t>(::gettid());
    failure = transportErrorOf([&] {
      transcript = session->collectBoundedTranscript([&](ByteView) { firstChunk = true; });
    });
    finished = true;
  });
  while (collectorTid == 0) std::this_thread::yield();

  EXPECT_TRUE(interruptWaits(collector.native_handle(), collectorTid, finished)) << "while waiting for the ready byte";
  ready.write.reset();
  while (!firstChunk && !finished) std::this_thread::yield();
  EXPECT_TRUE(interruptWaits(collector.native_handle(), collectorTid, finished)) << "while waiting for the transcript";
  rest.write.reset();
  collector.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(text(transcript), "first\nlast\n");
  EXPECT_EQ(peerResult(), kPeerDone);
}

// ---------------------------------------------------------------------------
// Refused lending

TEST_F(AppendConsumerSessionTest, DescriptorOrPeerOtherThanTheRecordSaysIsBindingDrift) {
  const TemporaryFile otherSize(kFileBytes + 512);
  const UniqueFd otherSizeFile = otherSize.open(O_RDWR);
  struct Case {
    const char* name;
    int phase;
    int target;
    bool physical;
    uid_t uid;
  };
  const std::vector<Case> cases = {
      {"read-only descriptor to a writing phase", 1, lentReadOnly_.get(), false, peerUser()},
      {"read-write descriptor to a reading phase", 2, lentReadWrite_.get(), false, peerUser()},
      {"a regular file where the device is due", 3, lentReadWrite_.get(), true, peerUser()},
      {"a file of another size", 5, otherSizeFile.get(), false, peerUser()},
      {"a peer of another user", 1, lentReadWrite_.get(), false, peerUser() + 1},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.name);
    startRefusedCarrier();
    UniqueFd connection = listener_.accept();
    ASSERT_TRUE(connection.valid());
    AppendPhysicalConsumerSession session(
        {.fd = std::move(connection), .pid = peer_->pid(), .uid = refused.uid, .peerStartTicks = std::nullopt},
        nonce_, 0, refused.phase, refused.physical);
    EXPECT_EQ(brokerErrorOf([&] { session.sendBorrower(refused.target, binding_, refused.phase); }),
              V2BrokerErrorCode::bindingDrift);
    EXPECT_NE(::fcntl(refused.target, F_GETFD), -1) << "the caller keeps its descriptor";
    session.close();
    EXPECT_EQ(peerResult(), kPeerDone);
  }
}

TEST_F(AppendConsumerSessionTest, LeaseRefusedForRootOrAnImpossibleProcessIsUntrustedPeer) {
  struct Case {
    const char* name;
    pid_t pid;
    uid_t uid;
  };
  for (const Case& refused : {Case{"root", ::getpid(), 0}, Case{"pid 1", 1, peerUser()}}) {
    SCOPED_TRACE(refused.name);
    SocketPair pair;
    AppendPhysicalConsumerSession session(
        {.fd = std::move(pair.first), .pid = refused.pid, .uid = refused.uid, .peerStartTicks = std::nullopt},
        nonce_, 0, 1, false);
    EXPECT_EQ(brokerErrorOf([&] { session.sendBorrower(lentReadWrite_.get(), binding_, 1); }),
              V2BrokerErrorCode::untrustedPeer);
    char byte;
    EXPECT_EQ(::recv(pair.second.get(), &byte, 1, MSG_DONTWAIT), -1) << "nothing was sent";
  }
}

TEST_F(AppendConsumerSessionTest, CloseClosesTheConnectionOnce) {
  SocketPair pair;
  const int number = pair.first.get();
  AppendPhysicalConsumerSession session(
      {.fd = std::move(pair.first), .pid = ::getpid(), .uid = peerUser(), .peerStartTicks = std::nullopt}, nonce_, 0, 1,
      false);
  session.close();
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);
  // Another file under the closed number, which a second close must leave.
  UniqueFd reused(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (reused.get() != number) {
    ASSERT_EQ(::dup3(reused.get(), number, O_CLOEXEC), number);
    reused.reset(number);
  }
  session.close();
  EXPECT_NE(::fcntl(reused.get(), F_GETFD), -1);
}

}  // namespace
}  // namespace morve
