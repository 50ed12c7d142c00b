/*
 * Lends one target descriptor to an append phase's consumer process over its socket, then reads
 * what that process sends back. sendBorrower turns the binding into a record, has a lease made for
 * the peer's uid and pid, and sends the descriptor under that lease. collectBoundedTranscript
 * first lets awaitReady take the ready byte, then gathers bytes in observedTranscript_ until the
 * peer closes its end. Nothing here records that a send took place, so the order of sending first
 * and collecting second is the caller's to keep. Each wait is a poll for what is left until an
 * uptime deadline.
 */
#include "core/append/append_consumer_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "core/append/append_durable.h"
#include "core/model/broker_error.h"
#include "platform/clock.h"

namespace morve {

namespace {

constexpr std::size_t kReceiveBufferBytes = 65'536;
constexpr std::uint8_t kReady = 'R';

// The one lease of a send, destroyed after the attempt whatever it gave.
struct LeaseHolder {
  v2_user_fd_lease* lease = nullptr;
  LeaseHolder() = default;
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  ~LeaseHolder() { v2_user_fd_lease_destroy(&lease); }
};

enum class Readiness { readable, interrupted, timedOut, failed };

// The remaining time is clamped to 1 to 120,000 ms: 5,000 stays 5,000, 300,000 becomes 120,000 and
// 0 becomes 1. The callers take timedOut as final and do not wait again, so a limit above 120,000
// ms does not lengthen a single wait. A hang-up or socket error also makes poll return above zero
// and so counts as readable; the receive that follows tells them apart.
Readiness waitReadable(int fd, std::uint64_t timeoutMilliseconds) {
  pollfd readiness{.fd = fd, .events = POLLIN, .revents = 0};
  const int timeout = static_cast<int>(std::min<std::uint64_t>(timeoutMilliseconds, 120'000));
  const int ready = ::poll(&readiness, 1, std::max(timeout, 1));
  if (ready > 0) return Readiness::readable;
  if (ready == 0) return Readiness::timedOut;
  return errno == EINTR ? Readiness::interrupted : Readiness::failed;
}

// `code`, keeping the errno of the call that failed for the log.
AppendTransportError transportError(AppendTransportErrorCode code, const char* step) {
  AppendTransportError error(code);
  error.setDetail(std::string(step) + " errno=" + std::to_string(errno));
  return error;
}

}  // namespace

const char* name(AppendTransportErrorCode code) {
  switch (code) {
    case AppendTransportErrorCode::acceptTimeout: return "acceptTimeout";
    case AppendTransportErrorCode::ackTimeout: return "ackTimeout";
    case AppendTransportErrorCode::noProgress: return "noProgress";
    case AppendTransportErrorCode::receiveError: return "receiveError";
    case AppendTransportErrorCode::transcriptLimit: return "transcriptLimit";
    case AppendTransportErrorCode::deadline: return "deadline";
  }
  return "receiveError";
}

// Any other number gives false, also one outside 0 to 5, so the range has to be checked
// separately, as appendConsumerFdBinding does first.
bool appendPhaseReadsOnly(int phase) { return phase == 0 || phase == 2 || phase == 4; }

v2_user_carrier_fd_binding appendConsumerFdBinding(const AppendDispatchBinding& binding, std::string_view nonce,
                                                   std::uint64_t rdev, int phase) {
  if (phase < 0 || phase > 5) throw AppendDispatchError(AppendDispatchErrorCode::binding);
  const bool readsOnly = appendPhaseReadsOnly(phase);
  v2_user_carrier_fd_binding record{};
  record.role = readsOnly ? V2_USER_FD_ROLE_VERIFIER : V2_USER_FD_ROLE_BORROWER;
  appendPut(binding.operationId, record.operation_uuid);
  appendPut(binding.targetIdentity, record.target_digest);
  appendPut(binding.generation, record.generation_digest);
  appendPut(binding.profileDigest, record.profile_digest);
  appendPut(binding.sourceDigest, record.manifest_digest);
  appendPut(nonce, record.nonce);
  record.expected_rdev = rdev;
  record.expected_bytes = binding.capacity;
  record.logical_sector_bytes = binding.logicalSector;
  record.access = readsOnly ? V2_USER_FD_ACCESS_READ_ONLY : V2_USER_FD_ACCESS_READ_WRITE;
  return record;
}

// The phase kept here only answers phase(); the record that is lent is built from the phase
// argument of sendBorrower.
AppendPhysicalConsumerSession::AppendPhysicalConsumerSession(Consumer consumer, std::string nonce, std::uint64_t rdev,
                                                             int phase, bool physical, AppendTranscriptLimits limits)
    : fd_(std::move(consumer.fd)),
      pid_(consumer.pid),
      uid_(consumer.uid),
      peerStartTicks_(consumer.peerStartTicks),
      nonce_(std::move(nonce)),
      rdev_(rdev),
      phase_(phase),
      physical_(physical),
      limits_(limits) {}

void AppendPhysicalConsumerSession::sendBorrower(int target, const AppendDispatchBinding& binding, int phase) {
  const v2_user_carrier_fd_binding record = appendConsumerFdBinding(binding, nonce_, rdev_, phase);
  LeaseHolder holder;
  const int32_t created =
      peerStartTicks_ ? v2_user_fd_lease_create_pinned(&record, uid_, pid_, *peerStartTicks_, &holder.lease)
                      : v2_user_fd_lease_create(&record, uid_, pid_, &holder.lease);
  if (created != V2_USER_FD_LEASE_CREATED) {
    throw V2BrokerError::withDetail(V2BrokerErrorCode::untrustedPeer, "lease refused rc=" + std::to_string(created));
  }
  const int32_t sent =
      v2_user_fd_send_once(holder.lease, fd_.get(), target, physical_ ? V2_USER_FD_DEVICE : V2_USER_FD_REGULAR_FILE);
  if (sent != V2_USER_FD_SENT) {
    throw V2BrokerError::withDetail(V2BrokerErrorCode::bindingDrift, "send refused rc=" + std::to_string(sent));
  }
}

// An interrupted wait or receive is retried against the same deadline: a
// signal is no answer from the consumer.
void AppendPhysicalConsumerSession::awaitReady() {
  // Fixed once, so interruptions do not extend it: with 30,000 ms allowed, a signal after 10,000
  // ms leaves 20,000.
  const std::uint64_t deadline = uptimeMilliseconds() + limits_.ackMilliseconds;
  for (;;) {
    const std::uint64_t now = uptimeMilliseconds();
    if (now >= deadline) throw AppendTransportError(AppendTransportErrorCode::ackTimeout);
    const Readiness readiness = waitReadable(fd_.get(), deadline - now);
    if (readiness == Readiness::interrupted) continue;
    if (readiness != Readiness::readable) throw AppendTransportError(AppendTransportErrorCode::ackTimeout);
    std::uint8_t byte = 0;
    // Only one byte is taken, so transcript bytes that arrive right behind "R" stay in the socket
    // for the collection. MSG_DONTWAIT keeps a false readiness from blocking past the deadline.
    const ssize_t received = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT);
    if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Covers a peer that closed early (0), a real receive error and a byte other than "R".
    if (received != 1 || byte != kReady) throw AppendTransportError(AppendTransportErrorCode::ackTimeout);
    return;
  }
}

Bytes AppendPhysicalConsumerSession::collectBoundedTranscript(const std::function<void(ByteView)>& onBytes) {
  awaitReady();
  observedTranscript_.clear();
  Bytes buffer(kReceiveBufferBytes);
  // Starts after the ready byte, so the time spent in awaitReady does not count against the
  // overall limit.
  const std::uint64_t overallDeadline = uptimeMilliseconds() + limits_.overallMilliseconds;
  std::uint64_t idleDeadline = uptimeMilliseconds() + limits_.idleMilliseconds;
  for (;;) {
    const std::uint64_t now = uptimeMilliseconds();
    if (now >= overallDeadline) throw AppendTransportError(AppendTransportErrorCode::deadline);
    // The nearer deadline bounds the wait. With 50,000 ms left overall and 120,000 ms of idle
    // time, the wait is 50,000 ms and its timeout is reported as deadline, not noProgress.
    const std::uint64_t until = std::min(overallDeadline, idleDeadline);
    if (until <= now) throw AppendTransportError(AppendTransportErrorCode::noProgress);
    const Readiness readiness = waitReadable(fd_.get(), until - now);
    if (readiness == Readiness::interrupted) continue;
    if (readiness == Readiness::timedOut && uptimeMilliseconds() >= overallDeadline) {
      // The wait ended at the overall deadline, not for want of data.
      throw AppendTransportError(AppendTransportErrorCode::deadline);
    }
    if (readiness == Readiness::failed) throw transportError(AppendTransportErrorCode::noProgress, "poll");
    if (readiness != Readiness::readable) throw AppendTransportError(AppendTransportErrorCode::noProgress);
    const ssize_t received = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (received == 0) return observedTranscript_;
    if (received < 0) throw transportError(AppendTransportErrorCode::receiveError, "recv");
    const std::size_t count = static_cast<std::size_t>(received);
    // Tested before the insert, so the chunk that would pass the cap is neither kept nor given to
    // onBytes; a transcript of exactly the cap is accepted.
    if (observedTranscript_.size() + count > limits_.transcriptBytes) {
      throw AppendTransportError(AppendTransportErrorCode::transcriptLimit);
    }
    observedTranscript_.insert(observedTranscript_.end(), buffer.begin(), buffer.begin() + received);
    // The view points into the receive buffer, which the next receive overwrites, so a callback
    // that needs the bytes later must copy them.
    if (onBytes) onBytes(ByteView(buffer.data(), count));
    idleDeadline = uptimeMilliseconds() + limits_.idleMilliseconds;
  }
}

void AppendPhysicalConsumerSession::close() { fd_.reset(); }

}  // namespace morve
