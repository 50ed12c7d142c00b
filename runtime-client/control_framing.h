// The runtime client's native layer: one length-prefixed control message at
// a time across the batch slot's control socket, with a sixteen-slot
// transport record that says how far a transfer got and why it stopped; the
// start of a carrier child as the same ordinary user in the same login
// session; and the caller's audit session.
//
// Frame: core/protocol/control_frame.h, shared with the coordinator. Plain
// functions with fixed result codes; nothing here throws, prints or keeps
// state. A failed transfer leaves the stream at an unknown position, so the
// caller ends the conversation on any result but 0.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/protocol/control_frame.h"

extern "C" {

// Body bytes of one frame, at most.
inline constexpr std::uint64_t kControlFrameMaxBody = morve::ControlFrame::maxBodyBytes;
// Slots of a transport record.
inline constexpr std::size_t kControlTransportSlots = 16;

// Result codes of the transfer functions.
enum S4ControlResult : std::int32_t {
  kControlTransferred = 0,
  kControlDeadline = 1,       // no time left before a wait, or the wait ended unready
  kControlClosedAtStart = 2,  // the peer closed before the first byte of the current part
  kControlClosedMidway = 3,   // closed inside a part, or after the header on receive
  kControlInvalid = 4,        // bad argument or length; a header announcing an unacceptable length
  kControlSystemError = 5,    // socket option, clock, wait or transfer failed
};

// Slot indexes of the transport record.
enum S4ControlTransportSlot : std::size_t {
  kTransportVersion,
  kTransportResultCode,
  kTransportPhaseCode,
  kTransportSyscallCode,
  kTransportOsError,
  kTransportPollResult,
  kTransportPollRevents,
  kTransportHeaderBytes,
  kTransportBodyBytes,
  kTransportExpectedBodyBytes,
  kTransportPollCalls,
  kTransportRetryCount,
  kTransportLastIOResult,
  kTransportElapsedMilliseconds,
  kTransportTimeoutMilliseconds,
  kTransportReserved,
};

// Sends one frame of `length` body bytes within `timeoutMilliseconds` on
// the monotonic clock (header and body share the deadline). `record` may be
// null; with fewer than 16 slots it is not written.
std::int32_t s4_control_send_diagnostic(std::int32_t descriptor, const std::uint8_t* body, std::uint64_t length,
                                        std::int32_t timeoutMilliseconds, std::int64_t* record,
                                        std::uint64_t recordSlots);

// Receives one frame into `buffer`; `*receivedLength` is 0 from the moment
// the arguments pass and the body length on success. A frame that arrives
// with descriptors attached is refused (4) and the descriptors are closed:
// the control channel carries bytes only.
std::int32_t s4_control_receive_diagnostic(std::int32_t descriptor, std::uint8_t* buffer, std::uint64_t capacity,
                                           std::uint64_t* receivedLength, std::int32_t timeoutMilliseconds,
                                           std::int64_t* record, std::uint64_t recordSlots);

std::int32_t s4_control_send(std::int32_t descriptor, const std::uint8_t* body, std::uint64_t length,
                             std::int32_t timeoutMilliseconds);
std::int32_t s4_control_receive(std::int32_t descriptor, std::uint8_t* buffer, std::uint64_t capacity,
                                std::uint64_t* receivedLength, std::int32_t timeoutMilliseconds);

// Starts the program at the absolute `path` as a child that inherits only
// descriptors 0 to 2 and the environment "PATH=/usr/bin:/bin:/usr/sbin:/sbin"
// and "LC_ALL=C". 1 (and nothing started) unless the caller runs, really and
// effectively, as the non-root `uid` and group `gid` in audit session
// `auditSession`; 2 when the start fails. 0 with `*childPid` above 1; the
// caller reaps the child. `*childPid` is -1 on every other result.
// 1 when the caller runs, really and effectively, as the non-root `uid` and
// group `gid` in audit session `auditSession` (not 0); 0 otherwise.
std::int32_t v2_user_carrier_identity_matches(uid_t uid, gid_t gid, std::uint32_t auditSession);

std::int32_t v2_user_carrier_spawn(const char* path, char* const argv[], uid_t uid, gid_t gid,
                                   std::uint32_t auditSession, pid_t* childPid);

// 1 and the caller's audit session (/proc/self/sessionid) when it has one; 0
// when it has none (0 or 4294967295) or it cannot be read.
std::int32_t v2_user_carrier_audit_session(std::uint32_t* session);

}  // extern "C"
