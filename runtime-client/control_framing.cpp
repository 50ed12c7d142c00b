#include "runtime-client/control_framing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/process.h"
#include "platform/process_identity.h"

namespace {

enum Phase : std::int64_t { kBegun = 1, kSocketOption = 2, kHeader = 3, kBody = 4, kComplete = 5 };
enum Syscall : std::int64_t { kStartClock = 1, kOption = 2, kDeadlinePassed = 3, kPoll = 4, kSend = 5, kReceive = 6 };
enum class Direction { send, receive };

// Most descriptors a stray control message is read with, so that every one
// of them can be closed rather than left to the kernel's truncation.
constexpr std::size_t kStrayDescriptors = 16;

std::int64_t now_ms() {
  struct timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::int64_t* begin(std::int64_t* record, std::uint64_t slots, std::int32_t timeout, std::uint64_t requested) {
  if (record == nullptr || slots < kControlTransportSlots) return nullptr;
  for (std::size_t i = 0; i < kControlTransportSlots; ++i) record[i] = 0;
  record[kTransportVersion] = 1;
  record[kTransportPhaseCode] = kBegun;
  record[kTransportExpectedBodyBytes] = static_cast<std::int64_t>(requested);
  record[kTransportTimeoutMilliseconds] = timeout;
  return record;
}

void set(std::int64_t* record, std::size_t slot, std::int64_t value) {
  if (record != nullptr) record[slot] = value;
}

void add(std::int64_t* record, std::size_t slot) {
  if (record != nullptr) ++record[slot];
}

std::int32_t finish(std::int64_t* record, std::int32_t result, std::int64_t start) {
  if (record == nullptr) return result;
  record[kTransportResultCode] = result;
  if (result == kControlTransferred) record[kTransportPhaseCode] = kComplete;
  if (start >= 0) {
    const std::int64_t now = now_ms();
    if (now >= start) record[kTransportElapsedMilliseconds] = now - start;
  }
  return result;
}

void closeAttachedDescriptors(msghdr& message) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      if (fd >= 0) close(fd);
    }
  }
}

// One non-blocking receive. Returns the byte count, 0 at end of stream, -1
// with errno, or -2 when descriptors came along (closed here).
ssize_t receiveSome(int descriptor, std::uint8_t* into, std::size_t length) {
  iovec vector{into, length};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kStrayDescriptors)];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t got = recvmsg(descriptor, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got < 0) return got;
  if (message.msg_controllen > 0 || (message.msg_flags & MSG_CTRUNC) != 0) {
    closeAttachedDescriptors(message);
    return -2;
  }
  return got;
}

std::int32_t transfer(int descriptor, std::uint8_t* buffer, std::uint64_t length, Direction direction,
                      std::int64_t deadline, std::int64_t* record, Phase phase) {
  set(record, kTransportPhaseCode, phase);
  std::uint64_t done = 0;
  while (done < length) {
    const std::int64_t now = now_ms();
    if (now < 0) {
      set(record, kTransportOsError, errno);
      return kControlSystemError;
    }
    const std::int64_t remaining = deadline - now;
    if (remaining <= 0) {
      set(record, kTransportSyscallCode, kDeadlinePassed);
      return kControlDeadline;
    }
    pollfd wait{descriptor, static_cast<short>(direction == Direction::send ? POLLOUT : POLLIN), 0};
    const int ready = poll(&wait, 1, static_cast<int>(remaining < INT_MAX ? remaining : INT_MAX));
    const int waitError = errno;
    add(record, kTransportPollCalls);
    set(record, kTransportSyscallCode, kPoll);
    set(record, kTransportPollResult, ready);
    set(record, kTransportPollRevents, ready > 0 ? wait.revents : 0);
    if (ready < 0) {
      if (waitError == EINTR) {
        add(record, kTransportRetryCount);
        continue;
      }
      set(record, kTransportOsError, waitError);
      return kControlSystemError;
    }
    if (ready == 0) return kControlDeadline;
    if ((wait.revents & POLLNVAL) != 0) return kControlSystemError;

    ssize_t moved = 0;
    if (direction == Direction::send) {
      moved = ::send(descriptor, buffer + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      set(record, kTransportSyscallCode, kSend);
    } else {
      moved = receiveSome(descriptor, buffer + done, length - done);
      set(record, kTransportSyscallCode, kReceive);
    }
    const int ioError = errno;
    set(record, kTransportLastIOResult, moved);
    if (moved == 0) return done > 0 ? kControlClosedMidway : kControlClosedAtStart;
    if (moved == -2) return kControlInvalid;
    if (moved < 0) {
      if (ioError == EINTR || ioError == EAGAIN || ioError == EWOULDBLOCK) {
        add(record, kTransportRetryCount);
        continue;
      }
      set(record, kTransportOsError, ioError);
      return kControlSystemError;
    }
    done += static_cast<std::uint64_t>(moved);
    set(record, phase == kHeader ? kTransportHeaderBytes : kTransportBodyBytes, static_cast<std::int64_t>(done));
  }
  return kControlTransferred;
}

}  // namespace

extern "C" {

std::int32_t s4_control_send_diagnostic(std::int32_t descriptor, const std::uint8_t* body, std::uint64_t length,
                                        std::int32_t timeoutMilliseconds, std::int64_t* record,
                                        std::uint64_t recordSlots) {
  std::int64_t* const trace = begin(record, recordSlots, timeoutMilliseconds, length);
  if (body == nullptr || !morve::ControlFrame::bodyLengthAllowed(length) || timeoutMilliseconds <= 0) {
    return finish(trace, kControlInvalid, -1);
  }
  // Linux has no per-socket broken-pipe switch (every send below passes
  // MSG_NOSIGNAL instead); this step proves the descriptor is a socket, so
  // that a closed or foreign descriptor fails here as the option would.
  set(trace, kTransportPhaseCode, kSocketOption);
  set(trace, kTransportSyscallCode, kOption);
  int type = 0;
  socklen_t typeLength = sizeof(type);
  if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0) {
    set(trace, kTransportOsError, errno);
    return finish(trace, kControlSystemError, -1);
  }
  set(trace, kTransportSyscallCode, kStartClock);
  const std::int64_t start = now_ms();
  if (start < 0) {
    set(trace, kTransportOsError, errno);
    return finish(trace, kControlSystemError, -1);
  }
  const std::int64_t deadline = start + timeoutMilliseconds;
  morve::ControlFrame::Header header = morve::ControlFrame::header(static_cast<std::uint32_t>(length));
  std::int32_t result = transfer(descriptor, header.data(), header.size(), Direction::send, deadline, trace, kHeader);
  if (result == kControlTransferred) {
    result = transfer(descriptor, const_cast<std::uint8_t*>(body), length, Direction::send, deadline, trace, kBody);
  }
  return finish(trace, result, start);
}

std::int32_t s4_control_receive_diagnostic(std::int32_t descriptor, std::uint8_t* buffer, std::uint64_t capacity,
                                           std::uint64_t* receivedLength, std::int32_t timeoutMilliseconds,
                                           std::int64_t* record, std::uint64_t recordSlots) {
  std::int64_t* const trace = begin(record, recordSlots, timeoutMilliseconds, 0);
  if (buffer == nullptr || receivedLength == nullptr || capacity < 1 || timeoutMilliseconds <= 0) {
    return finish(trace, kControlInvalid, -1);
  }
  *receivedLength = 0;
  set(trace, kTransportSyscallCode, kStartClock);
  const std::int64_t start = now_ms();
  if (start < 0) {
    set(trace, kTransportOsError, errno);
    return finish(trace, kControlSystemError, -1);
  }
  const std::int64_t deadline = start + timeoutMilliseconds;
  morve::ControlFrame::Header header{};
  std::int32_t result = transfer(descriptor, header.data(), header.size(), Direction::receive, deadline, trace, kHeader);
  if (result != kControlTransferred) return finish(trace, result, start);
  const std::uint64_t announced = morve::ControlFrame::announcedLength(header);
  set(trace, kTransportExpectedBodyBytes, static_cast<std::int64_t>(announced));
  if (!morve::ControlFrame::bodyLengthAllowed(announced) || announced > capacity) {
    return finish(trace, kControlInvalid, start);
  }
  result = transfer(descriptor, buffer, announced, Direction::receive, deadline, trace, kBody);
  if (result == kControlClosedAtStart) result = kControlClosedMidway;
  if (result == kControlTransferred) *receivedLength = announced;
  return finish(trace, result, start);
}

std::int32_t s4_control_send(std::int32_t descriptor, const std::uint8_t* body, std::uint64_t length,
                             std::int32_t timeoutMilliseconds) {
  return s4_control_send_diagnostic(descriptor, body, length, timeoutMilliseconds, nullptr, 0);
}

std::int32_t s4_control_receive(std::int32_t descriptor, std::uint8_t* buffer, std::uint64_t capacity,
                                std::uint64_t* receivedLength, std::int32_t timeoutMilliseconds) {
  return s4_control_receive_diagnostic(descriptor, buffer, capacity, receivedLength, timeoutMilliseconds, nullptr, 0);
}

std::int32_t v2_user_carrier_audit_session(std::uint32_t* session) {
  if (session == nullptr) return 0;
  *session = 0;
  try {
    const std::optional<std::uint32_t> own = morve::auditSession(getpid());
    if (!own || *own == 0 || *own == 0xFFFFFFFFu) return 0;
    *session = *own;
    return 1;
  } catch (...) {
    return 0;
  }
}

std::int32_t v2_user_carrier_identity_matches(uid_t uid, gid_t gid, std::uint32_t auditSession) {
  if (uid == 0 || auditSession == 0) return 0;
  const uid_t realUid = getuid();
  const uid_t effectiveUid = geteuid();
  if (realUid == 0 || effectiveUid == 0 || realUid != uid || effectiveUid != uid) return 0;
  if (getgid() != gid || getegid() != gid) return 0;
  std::uint32_t ownSession = 0;
  return v2_user_carrier_audit_session(&ownSession) == 1 && ownSession == auditSession ? 1 : 0;
}

std::int32_t v2_user_carrier_spawn(const char* path, char* const argv[], uid_t uid, gid_t gid,
                                   std::uint32_t auditSession, pid_t* childPid) {
  if (childPid == nullptr) return 1;
  *childPid = -1;
  if (path == nullptr || argv == nullptr || path[0] != '/' || auditSession == 0 || uid == 0 || argv[0] == nullptr) {
    return 1;
  }
  if (v2_user_carrier_identity_matches(uid, gid, auditSession) != 1) return 1;

  morve::SpawnRequest request{.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"},
                              .descriptors = {{0, 0}, {1, 1}, {2, 2}}};
  for (char* const* argument = argv; *argument != nullptr; ++argument) request.arguments.emplace_back(*argument);
  pid_t child = -1;
  try {
    child = morve::ChildProcess::spawn(path, request).release();
  } catch (const std::exception&) {
    // This interface answers with its result code alone; nothing may
    // cross it as an exception.
    return 2;
  }
  if (child <= 1) return 2;
  *childPid = child;
  return 0;
}

}  // extern "C"
