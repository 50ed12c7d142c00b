// Descriptors between processes over local stream sockets: who is on the
// other end of a socket, the isolated receive that lets the checked relay
// program Riskal read a descriptor-carrying socket in its own process, and
// the one-shot lease that sends one descriptor with its 368-byte binding to
// one expected peer, exactly once.
//
// Nothing here throws. Every descriptor handed out is close-on-exec. Leases
// are opaque handles kept in a process-wide list and looked up by identity,
// so a freed or foreign pointer is refused and never used; a lease answers
// only the process that created it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/native/descriptor_frame.h"

// ---------------------------------------------------------------------------
// Peer of a socket

// The process on the other end of the connected local socket `socket`, as
// the kernel recorded it at connect time (SO_PEERCRED), with that process's
// audit session. 0 when the pid is above 1 and the process is in an audit
// session; -1 otherwise, for a missing out place or a failed read. The outs
// are written as far as they were read; a process in no session gets the
// session 4294967295.
int32_t append_socket_peer(int32_t socket, int32_t* out_pid, uint32_t* out_euid, uint32_t* out_asid);

// ---------------------------------------------------------------------------
// Isolated receive

// The relay program's identifier in the code manifest, and its file name
// beside a starter that lies in no bundle.
inline constexpr const char* H4_RELAY_IDENTIFIER = "Riskal";
// The longest relay path the starter accepts.
inline constexpr std::size_t H4_RELAY_MAX_PATH_BYTES = 1023;
inline constexpr uint32_t H4_RELAY_MAX_TIMEOUT_MS = 120000;

// Receives one frame of exactly `body_length` bytes (1 to 4096) with at most
// one descriptor from `socket` within `timeout_ms` (1 to 120000), without
// reading the socket in this process: once data is waiting, the relay
// program (in the "Library/Helpers" folder of this program's bundle
// Contents, or "Riskal" beside this program) is checked against the
// installed code manifest and that very checked file is started with the
// socket as its descriptor 3; the frame comes back over a fresh socket pair.
// Results: 0 the body is filled and `*out_fd` holds the descriptor when one
// came (`*out_count` 0 or 1); 1 time-out (the relay is never started when
// nothing arrived); 2 the peer closed early; 3 bad arguments or a protocol
// violation; 4 a system error, a relay missing or refused by the code check,
// or a relay ended by a signal; otherwise the relay's own exit status. On
// every result but 0 the body is left untouched, `*out_fd` is -1 and
// `*out_count` 0, and no descriptor stays open. Blocks for at most the
// time-out plus one second; the relay never outlives the call.
int32_t h4_receive_isolated(int32_t socket, void* body, size_t body_length, uint32_t timeout_ms, int32_t* out_fd,
                            size_t* out_count);

// ---------------------------------------------------------------------------
// One-shot descriptor lease

inline constexpr std::size_t V2_USER_FD_UUID_BYTES = 37;
inline constexpr std::size_t V2_USER_FD_DIGEST_BYTES = 65;

inline constexpr uint32_t V2_USER_FD_ROLE_BORROWER = 1;  // a writer or other borrower
inline constexpr uint32_t V2_USER_FD_ROLE_VERIFIER = 2;

inline constexpr uint32_t V2_USER_FD_ACCESS_READ_WRITE = 1;
inline constexpr uint32_t V2_USER_FD_ACCESS_READ_ONLY = 2;

// The record sent as the whole body of the frame that carries a lent
// descriptor: 368 bytes in the host's byte order, text fields zero-terminated
// and zero-filled to their width. Valid when `role` is 1 or 2; the UUID and
// the nonce are exactly 36 characters; the four digests exactly 64 lowercase
// hexadecimal characters; `expected_bytes` and `logical_sector_bytes` are not
// 0; and `access` is 1 or 2 for a borrower and 2 for a verifier, which only
// reads and is never lent a writable descriptor.
struct v2_user_carrier_fd_binding {
  uint32_t role;
  char operation_uuid[V2_USER_FD_UUID_BYTES];
  char target_digest[V2_USER_FD_DIGEST_BYTES];
  char generation_digest[V2_USER_FD_DIGEST_BYTES];
  char profile_digest[V2_USER_FD_DIGEST_BYTES];
  char manifest_digest[V2_USER_FD_DIGEST_BYTES];
  // A one-use UUID chosen for this hand-off.
  char nonce[V2_USER_FD_UUID_BYTES];
  uint8_t padding[6];
  // The device number a disk descriptor must have.
  uint64_t expected_rdev;
  // The size a regular-file descriptor must have.
  uint64_t expected_bytes;
  uint32_t logical_sector_bytes;
  uint32_t access;
};

static_assert(sizeof(v2_user_carrier_fd_binding) == 368);
static_assert(offsetof(v2_user_carrier_fd_binding, nonce) == 301);
static_assert(offsetof(v2_user_carrier_fd_binding, expected_rdev) == 344);
static_assert(offsetof(v2_user_carrier_fd_binding, access) == 364);

bool v2_user_carrier_fd_binding_valid(const v2_user_carrier_fd_binding* binding);

// Whether a received record is the expected one: every field but the
// padding equal, each text compared up to its zero byte (over the whole
// field when it has none), so the bytes after a text's zero byte do not
// count. False when either is missing.
bool v2_user_carrier_fd_binding_matches(const v2_user_carrier_fd_binding* received,
                                        const v2_user_carrier_fd_binding* expected);

// v2_user_fd_lease_create
inline constexpr int32_t V2_USER_FD_LEASE_CREATED = 0;
inline constexpr int32_t V2_USER_FD_LEASE_INVALID = 1;
inline constexpr int32_t V2_USER_FD_LEASE_NO_MEMORY = 3;

// v2_user_fd_send_once
inline constexpr int32_t V2_USER_FD_SENT = 0;
inline constexpr int32_t V2_USER_FD_PEER_REFUSED = 2;
inline constexpr int32_t V2_USER_FD_SHORT_SEND = 3;
inline constexpr int32_t V2_USER_FD_LEASE_UNUSABLE = 4;
inline constexpr int32_t V2_USER_FD_DESCRIPTOR_MISMATCH = 5;

// v2_user_fd_receive_once
inline constexpr int32_t V2_USER_FD_ACCEPTED = 0;
inline constexpr int32_t V2_USER_FD_RECEIVE_INVALID = 1;
inline constexpr int32_t V2_USER_FD_NOT_ACCEPTED = 3;

// What the lent descriptor must be, for the `character` argument of send and
// receive: the disk's device node (a block device on this system, with the
// binding's device number) or a regular file of the binding's size.
inline constexpr int32_t V2_USER_FD_REGULAR_FILE = 0;
inline constexpr int32_t V2_USER_FD_DEVICE = 1;

// One binding, for one expected peer, sent at most once.
struct v2_user_fd_lease;

// Creates a lease of `binding` for the peer process `expected_pid` (above 1)
// running as `expected_uid` (not root). The peer is pinned now, by its start
// time and a process descriptor, so that a process that later gets the same
// pid is never taken for it. 0 and a new lease; 1 for a missing out place,
// an invalid binding (a verifier binding that asks for a writable descriptor
// among them), uid 0, pid 1 or below, or no such process; 3 no memory.
int32_t v2_user_fd_lease_create(const v2_user_carrier_fd_binding* binding, uint32_t expected_uid, int32_t expected_pid,
                                v2_user_fd_lease** out);

// As above for a peer pinned earlier, when it connected: also 1 unless the
// process now at `expected_pid` started at `expected_start_ticks` (clock
// ticks since boot, field 22 of /proc/<pid>/stat), that is unless it is still
// the process that connected.
int32_t v2_user_fd_lease_create_pinned(const v2_user_carrier_fd_binding* binding, uint32_t expected_uid,
                                       int32_t expected_pid, uint64_t expected_start_ticks, v2_user_fd_lease** out);

// Sends the binding and a duplicate of `fd` on the connected `socket` in one
// message, once. The lease is used up by the first attempt that gets past
// the lease check, whatever happens after. 0 sent; 2 the socket's peer is
// not the expected user or not the pinned process (another pid, or the
// pinned process has exited); 3 the send failed or was short; 4 no lease, an
// unknown or freed lease, a lease of another process, or a lease already
// used; 5 `fd` does not match the binding (see `character`, and the access
// mode: read-only for access 2, read-write for access 1). The caller keeps
// `fd`.
int32_t v2_user_fd_send_once(v2_user_fd_lease* lease, int32_t socket, int32_t fd, int32_t character);

// Receives a lent descriptor on `socket` through the isolated receive (30 s)
// and accepts it only when the record that came matches `expected` (see
// v2_user_carrier_fd_binding_matches) and so does the descriptor
// (`character` as for the send). 0 and the descriptor in `*out_fd`; 1 for
// a missing out place, an invalid expected binding or a `character` other
// than 0 or 1; 3 for anything else, with errno ETIMEDOUT after a time-out,
// ECONNRESET after the peer closed early and EBADMSG otherwise. `*out_fd`
// is -1 unless 0.
int32_t v2_user_fd_receive_once(int32_t socket, const v2_user_carrier_fd_binding* expected, int32_t character,
                                int32_t* out_fd);

// Zeroes and frees the lease and sets `*lease` to null. A null address, a
// null lease or one unknown to this process does nothing.
void v2_user_fd_lease_destroy(v2_user_fd_lease** lease);

// ---------------------------------------------------------------------------
// Relay location

namespace morve {

// Where the isolated receive looks for the relay program when the running
// program's file is `executablePath`: "Library/Helpers/Riskal" in the
// Contents folder of the innermost bundle holding it, else "Riskal" in the
// same folder. Nothing for a path without a folder or a result longer than
// H4_RELAY_MAX_PATH_BYTES.
std::optional<std::string> relayProgramPath(std::string_view executablePath);

}  // namespace morve
