// Authorized open of a target disk. No program of the system opens a disk
// with its own privileges: a user-session program runs the system's
// authorized-open tool (morve-authopen, checked against the code manifest
// and started from that very checked file, with an empty environment), hands
// it the user's 32-byte authorization form, and receives the descriptor
// through the relay program's isolated receive. On the broker's side the
// user session's descriptor is accepted against the operation's binding, and
// the user's form is imported only when it already grants the exact rights
// of the disk and its partitions.
//
// Device paths are "/dev/" and a kernel disk name: a whole disk "/dev/sdb",
// a partition "/dev/sdb1". A disk's node is both its raw and its block
// device, so the rights list names each path once. Nodes are looked up below
// the system root (MORVE_SYSROOT), where the tool opens them too. The
// descriptor the tool opens holds the exclusive lock (flock LOCK_EX) of its
// open file description; a second open of the disk while it is held is
// refused as busy (EBUSY in the tool's reply).
//
// Nothing here throws. Out arguments are cleared on entry (descriptors to
// -1, handles to null); descriptors handed out are close-on-exec. Each tool
// run is one child process that is always reaped: the reply is awaited for
// up to 30 s, then the tool up to 30 s more, then SIGTERM, 200 ms, SIGKILL.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/native/target_observation.h"
#include "core/native/retained_descriptor.h"

// ---------------------------------------------------------------------------
// Records

inline constexpr std::size_t V2_PHASEB_AUTHORIZATION_FORM_BYTES = 32;

// The user's authorization in its external form, as minted by the broker's
// authorization service; written unchanged to the tool's standard input.
struct AuthorizationExternalForm {
  uint8_t bytes[V2_PHASEB_AUTHORIZATION_FORM_BYTES];
};

// Result codes of the opens, probes and acceptances.
inline constexpr int32_t V2_PHASEB_AUTHOPEN_OK = 0;
// Invalid arguments or device path.
inline constexpr int32_t V2_PHASEB_AUTHOPEN_INVALID = 91;
// The tool could not be started (socket pair, spawn, its code identity), or
// the accepted descriptor could not be duplicated.
inline constexpr int32_t V2_PHASEB_AUTHOPEN_START_FAILED = 92;
// The exchange with the tool failed: no complete reply, no descriptor, a
// non-zero reply byte or a tool that did not exit with status 0.
inline constexpr int32_t V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED = 93;
// The descriptor or device is not the bound disk (type, device number,
// access mode, block size or size), or the broker refused it.
inline constexpr int32_t V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK = 94;
// The exclusive-lock probe was not refused as busy.
inline constexpr int32_t V2_PHASEB_AUTHOPEN_NOT_BUSY = 95;

// Result codes of the rights import.
inline constexpr int32_t V2_PHASEB_RIGHTS_OK = 0;
// Invalid arguments or observation, too many partitions, a right that does
// not fit.
inline constexpr int32_t V2_PHASEB_RIGHTS_INVALID = -1;
// The form is not one the authorization service knows (never made,
// destroyed, expired) or the service could not be asked.
inline constexpr int32_t V2_PHASEB_RIGHTS_FORM_REFUSED = -2;
// The form does not already grant every right.
inline constexpr int32_t V2_PHASEB_RIGHTS_NOT_HELD = -3;

// The open flags given to the tool, in decimal after "-o": the host's
// O_RDWR | O_NONBLOCK for the read-write open, O_RDONLY | O_NONBLOCK for the
// read-only open and for the lock probe. The tool locks every descriptor it
// opens, so the lock needs no flag of its own.
inline constexpr int32_t V2_PHASEB_AUTHOPEN_FLAGS_READ_WRITE = 2050;
inline constexpr int32_t V2_PHASEB_AUTHOPEN_FLAGS_READ_ONLY = 2048;
inline constexpr int32_t V2_PHASEB_AUTHOPEN_FLAGS_LOCK_PROBE = 2048;

inline constexpr uint32_t V2_PHASEB_AUTHOPEN_REPLY_TIMEOUT_MS = 30000;
inline constexpr uint32_t V2_PHASEB_AUTHOPEN_BLOCK_BYTES = 512;

// The exact rights of one disk: "sys.openfile.readonly./dev/<disk>", then
// "sys.openfile.readonly./dev/<partition>" for each partition in the order
// given, then "sys.openfile.readwrite./dev/<disk>". Each right is
// zero-terminated in its 128-byte slot.
inline constexpr std::size_t V2_PHASEB_RIGHT_BYTES = 128;
inline constexpr std::size_t V2_PHASEB_MAX_RIGHTS_PARTITIONS = 15;
inline constexpr std::size_t V2_PHASEB_MAX_EXACT_RIGHTS = V2_PHASEB_MAX_RIGHTS_PARTITIONS + 2;

struct v2_phaseb_exact_rights {
  size_t count;
  char names[V2_PHASEB_MAX_EXACT_RIGHTS][V2_PHASEB_RIGHT_BYTES];
};

// An imported authorization: a form the service confirmed for the exact
// rights of one disk. Opaque, kept in a process-wide list and looked up by
// identity.
struct v2_phaseb_authorization;

// ---------------------------------------------------------------------------
// User session

// 1 when `raw_path` is "/dev/" and a whole-disk name and `second_path` is
// the same path or that of one of its partitions ("/dev/sdb" and "/dev/sdb"
// or "/dev/sdb2"); else 0.
int32_t v2_phaseb_same_disk_family(const char* raw_path, const char* second_path);

// Opens the whole disk `path` through the tool, read-write or (`read_only`
// 1) read-only, and checks that the descriptor is the expected disk. 91 for
// a missing out place, form or path, a path that is not a whole disk's, a
// `read_only` other than 0 or 1, a block size other than 512 or an expected
// size or device number of 0; 94 unless the node at `path` is a block device
// numbered `expected_rdev`; 92 or 93 from the tool run (93 unless the tool
// replied 0, 0 with exactly one descriptor and exit status 0); 94 unless the
// descriptor and the node are that device, the descriptor's access mode is
// the one asked for, its logical blocks are 512 bytes and its size is
// exactly `expected_bytes`. 0 with the descriptor in `*out_fd`. Writes an
// "H6_AUTHOPEN_REPLY" line for every tool run and an
// "H6_AUTHOPEN_IDENTITY_FAIL" line for a descriptor that is not the disk.
int32_t v2_phaseb_session_open(const AuthorizationExternalForm* form, const char* path, int32_t read_only,
                               uint64_t expected_rdev, uint64_t expected_bytes, uint32_t block_size,
                               int32_t* out_fd);

// Proves that the open descriptor `fd` of the whole disk `raw_path` holds
// the disk exclusively: 0 when the tool's open of `second_path` (the disk or
// one of its partitions) is refused as busy (exit status 1, reply 0, 16, no
// descriptor). 94 for a missing form, a negative descriptor, an expected
// device number of 0, paths not of one disk, or a node or descriptor that is
// not the block device `expected_rdev`; 95 otherwise (a descriptor that came
// back is closed at once).
int32_t v2_phaseb_session_exlock_probe(const AuthorizationExternalForm* form, const char* raw_path,
                                       const char* second_path, int32_t fd, uint64_t expected_rdev);

// ---------------------------------------------------------------------------
// Broker

// Registers the user session's read-write descriptor `fd` of `raw_path` as
// the operation's retained live descriptor (alpha_live_fd_accept). 94 for a
// missing out place, a path that is not a whole disk's, a negative
// descriptor, no binding, a node that is not the binding's block device, or
// a refused registration. Writes an "H7_MASTER_ACCEPT" line. The caller
// keeps and closes `fd`.
int32_t v2_phaseb_accept_session_writable(int32_t fd, const char* raw_path, const alpha_fd_binding* binding,
                                          alpha_live_fd** out);

// Checks a read-only descriptor of the binding's disk and returns a
// close-on-exec duplicate; the caller keeps its own. 91 for malformed
// arguments or an invalid binding; 94 unless node and descriptor are the
// binding's block device, the descriptor is read-only and its block size and
// size are the binding's; 92 when the duplicate fails.
int32_t v2_phaseb_accept_session_readonly(int32_t fd, const char* raw_path, const alpha_fd_binding* binding,
                                          int32_t* out_fd);

// Opens `raw_path` read-write through the tool in this process and registers
// the result as the retained live descriptor. 91 malformed arguments; 92 or
// 93 from the tool; 94 when the node is not the binding's block device or
// the registration is refused. The tool's descriptor is closed in every case.
int32_t v2_phaseb_authopen_retained(const AuthorizationExternalForm* form, const char* raw_path,
                                    const alpha_fd_binding* binding, alpha_live_fd** out);

// The lock probe for a retained live descriptor: 94 for missing arguments,
// paths not of one disk, a node that is not the binding's block device or a
// retained descriptor that does not revalidate; then as the session probe.
int32_t v2_phaseb_authopen_exlock_probe(const AuthorizationExternalForm* form, const char* raw_path,
                                        const char* second_path, alpha_live_fd* handle,
                                        const alpha_fd_binding* binding);

// A fresh read-only open through the tool with the read-only acceptance's
// checks. 91 for malformed arguments or an invalid binding; 94 for a node
// that is not the binding's device; 92 or 93 from the tool; 94 when the
// descriptor fails the checks (it is closed). 0 with the descriptor.
int32_t v2_phaseb_authopen_fresh_readonly(const AuthorizationExternalForm* form, const char* raw_path,
                                          const alpha_fd_binding* binding, int32_t* out_fd);

// Builds the exact rights of the whole disk `whole_disk` ("sdb") and its
// `partition_count` partitions ("sdb1"...). -1 for a name that is not a
// whole-disk name, more than 15 partitions, a missing array or name, a
// partition name that is not one of this disk's (as "sdba1" is not of
// "sdb") or repeats an earlier one. The out list is cleared first.
int32_t v2_phaseb_build_exact_rights(const char* whole_disk, const char* const* partitions, size_t partition_count,
                                     v2_phaseb_exact_rights* out);

// Imports `form` for the exact rights of the disk: the authorization service
// must confirm that the form already grants every one of them. -1 for a
// missing out place or form or an invalid rights list (before the service is
// asked); -2 for a form the service does not know or that expired, or a
// service that cannot be asked; -3 when a right is not granted. 0 with a new
// authorization in `*out`, which the caller releases.
int32_t v2_phaseb_import_granted_authorization(const AuthorizationExternalForm* form, const char* whole_disk,
                                               const char* const* partitions, size_t partition_count,
                                               v2_phaseb_authorization** out);

// The same for the disk and partitions of a valid observation (it compares
// as 0 with itself) with at most 15 partitions; -1 otherwise.
int32_t v2_phaseb_import_granted_for_observation(const AuthorizationExternalForm* form,
                                                 const v2_phaseb_target_observation* observation,
                                                 v2_phaseb_authorization** out);

// Frees the authorization and destroys its rights: the service forgets the
// form, so it opens nothing any more. Sets `*authorization` to null. A null
// address or null authorization does nothing; one unknown to this process is
// not touched (the pointer is cleared all the same).
void v2_phaseb_release_authorization(v2_phaseb_authorization** authorization);

// Frees the authorization but keeps its rights: the form stays valid for
// whoever holds it (the user's session, a later import). Sets
// `*authorization` to null; a null address or authorization does nothing.
void v2_phaseb_free_authorization(v2_phaseb_authorization** authorization);
