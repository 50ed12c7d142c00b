// Proof that a process has ended, for the broker, which may let a target go
// only once whoever used it is certainly gone: exit watches on a peer process
// that a reused process ID cannot fool, remote carrier records (a carrier the
// broker did not start, bound to one operation and watched), and spawned
// carrier records (a carrier the broker starts itself and reaps).
//
// Every handle is opaque, kept in a process-wide list of its family and looked
// up by identity on every call, so a freed or foreign pointer is refused and
// never used. A handle answers only the process that made it: after a fork
// the child's calls on its parent's handles are refused. Creating functions
// set their out handle to null on entry; freeing functions take the address
// of the handle and set it to null. Nothing here blocks or throws.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Carrier binding

inline constexpr std::size_t V2_CARRIER_UUID_BYTES = 37;
inline constexpr std::size_t V2_CARRIER_DIGEST_BYTES = 65;

// The operation, target and attachment generation a carrier process serves.
// Valid when `operation_uuid` holds exactly 36 characters and both digests
// exactly 64 lowercase hexadecimal characters, each followed by its
// terminating zero.
struct v2_carrier_binding {
  char operation_uuid[V2_CARRIER_UUID_BYTES];
  char target_digest[V2_CARRIER_DIGEST_BYTES];
  char generation_digest[V2_CARRIER_DIGEST_BYTES];
};

bool v2_carrier_binding_valid(const v2_carrier_binding* binding);

// True when both are valid and name the same operation, target and
// generation.
bool v2_carrier_binding_equal(const v2_carrier_binding* a, const v2_carrier_binding* b);

// ---------------------------------------------------------------------------
// Process exit watches

inline constexpr int32_t V2_EXIT_WATCH_CREATED = 0;
inline constexpr int32_t V2_EXIT_WATCH_ALIVE = 0;
inline constexpr int32_t V2_EXIT_WATCH_EXITED = 1;
inline constexpr int32_t V2_EXIT_WATCH_ERROR = 2;

// A watch on one peer process, pinned to the process's start time and held
// through a process descriptor, so that a later process with the same ID is
// never taken for it.
struct v2_peer_exit_watch;

// Watches `peer_pid` (above 1). 0 and a new watch, or 2: no out place, a
// process ID of 1 or below, no such process, or a process whose start time
// changed while the watch was being set up (the ID was reused).
int32_t v2_peer_exit_watch_create(int32_t peer_pid, v2_peer_exit_watch** out);

// As above, and also 2 unless the process now at `peer_pid` started at
// `start_ticks` (clock ticks since boot, field 22 of /proc/<pid>/stat): for a
// caller that pinned its peer earlier (at accept) and must watch that process
// and no other.
int32_t v2_peer_exit_watch_create_pinned(int32_t peer_pid, uint64_t start_ticks, v2_peer_exit_watch** out);

// 0 while the process runs, 1 once its exit was seen (and on every later
// poll, without asking the kernel again), 2 for an unknown watch, a watch of
// another process, or a failing kernel query. Never blocks.
int32_t v2_peer_exit_watch_poll(v2_peer_exit_watch* watch);

// Frees the watch, whatever state it is in, and sets `*watch` to null. A null
// address, a null watch or an unknown one does nothing, so a second call is
// harmless.
void v2_peer_exit_watch_destroy(v2_peer_exit_watch** watch);

// ---------------------------------------------------------------------------
// Remote carrier records

inline constexpr int32_t V2_REMOTE_CARRIER_CREATED = 0;
inline constexpr int32_t V2_REMOTE_CARRIER_RUNNING = 0;
inline constexpr int32_t V2_REMOTE_CARRIER_EXITED = 1;
inline constexpr int32_t V2_REMOTE_CARRIER_INVALID = 2;
inline constexpr int32_t V2_REMOTE_CARRIER_RELEASED = 1;
inline constexpr int32_t V2_REMOTE_CARRIER_REFUSED = 2;

// A carrier process the broker did not start, bound to one operation and
// watched for its exit.
struct v2_remote_carrier;

// Watches `peer_pid` for the operation named by `binding` and writes the
// "H8_REMOTE_OWNER" diagnostic line. 0 and a new record, or 2: no out place,
// an invalid binding, a process ID of 1 or below, or a failed watch.
int32_t v2_remote_carrier_create(int32_t peer_pid, const v2_carrier_binding* binding,
                                 v2_remote_carrier** out);

// 0 while the carrier runs, 1 once its exit was observed, 2 for an invalid
// binding, an unknown record, a record of another process, a binding that
// differs in any field, or a failing watch.
int32_t v2_remote_carrier_poll(v2_remote_carrier* record, const v2_carrier_binding* binding);

// Ends the carrier with SIGKILL through the record's own process
// descriptor, so that no process that took over its pid can be hit; for a
// carrier that stopped answering a cleanup that would otherwise wait for it
// for ever. A record whose watch broke pins the carrier again by its pid and
// start time: a carrier that is gone then counts as exited. 0 when the
// signal was sent (its exit shows on a later poll), 1 when its exit was
// observed already, 2 for an invalid binding, an unknown or foreign record,
// another binding, or a carrier that cannot be looked at.
int32_t v2_remote_carrier_terminate(v2_remote_carrier* record, const v2_carrier_binding* binding);
// A new close-on-exec descriptor, the caller's to close, that becomes
// readable once the carrier has exited and stays readable from then: for a
// caller that acts on the exit as it happens instead of polling for it. The
// exit itself is still taken from the poll, which looks at the same process
// the same way, so whatever made the descriptor readable the poll sees too.
// 0 and the descriptor in `*out_fd`, or 2 (and -1) for a missing out place,
// an invalid binding, an unknown or foreign record, another binding, a
// broken watch or no descriptor left.
int32_t v2_remote_carrier_exit_descriptor(v2_remote_carrier* record, const v2_carrier_binding* binding,
                                          int32_t* out_fd);
// True exactly when the poll gives 1.
bool v2_remote_carrier_exit_observed(v2_remote_carrier* record, const v2_carrier_binding* binding);

// Frees the record once its carrier's exit was observed: 1 and `*record` set
// to null. A carrier still running, a missing, unknown or foreign record or
// another binding: 2 and the record stays as it was. A record whose watch
// broke (the kernel can no longer say whether the carrier runs) is freed all
// the same so that nothing leaks, but the answer is 2: its exit was never
// observed.
int32_t v2_remote_carrier_release(v2_remote_carrier** record, const v2_carrier_binding* binding);

// ---------------------------------------------------------------------------
// Spawned carrier records

inline constexpr int32_t V2_CARRIER_STARTED = 1;
inline constexpr int32_t V2_CARRIER_INVALID = 4;
inline constexpr int32_t V2_CARRIER_REFUSED = 5;

inline constexpr int32_t V2_CARRIER_EXITED_ZERO = 0;
inline constexpr int32_t V2_CARRIER_RUNNING = 1;
inline constexpr int32_t V2_CARRIER_EXITED_OTHERWISE = 2;
inline constexpr int32_t V2_CARRIER_WAIT_ERROR = 3;
inline constexpr int32_t V2_CARRIER_UNKNOWN = 6;

inline constexpr int32_t V2_CARRIER_RELEASED = 0;

// A carrier process the broker started and reaps itself.
struct v2_spawned_carrier;

// Starts the program at the absolute `path` with `argv` (null-terminated, at
// least one entry) for the operation named by `binding`. The child gets
// /dev/null as standard input, output and error and no other descriptor of
// this process. 1 and a new record; 4 for a missing out place or path, a
// relative path, an empty argument vector or an invalid binding; 5 when this
// process runs as root (a carrier never runs with root rights) or the start
// failed.
int32_t v2_carrier_spawn_child(const char* path, const char* const* argv, const v2_carrier_binding* binding,
                               v2_spawned_carrier** out);

// As above, and the child also gets `fd` as descriptor `child_fd` (3 or above
// and not `fd` itself; else 4, as is a negative `fd`). A child that holds a
// descriptor is killed if this process dies, so that no disk stays open
// behind a dead broker.
int32_t v2_carrier_spawn_child_with_fd(const char* path, const char* const* argv,
                                       const v2_carrier_binding* binding, int32_t fd, int32_t child_fd,
                                       v2_spawned_carrier** out);

// 0 exited with status 0; 1 running; 2 exited otherwise (non-zero status or
// a signal); 3 the child could not be waited for; 4 a missing record or an
// invalid binding; 6 an unknown record, a record of another process or
// another binding. Once the child was reaped the stored result is given
// again. Never blocks.
int32_t v2_carrier_poll(v2_spawned_carrier* record, const v2_carrier_binding* binding);

// True when the poll gives 0.
bool v2_carrier_exit_confirmed(v2_spawned_carrier* record, const v2_carrier_binding* binding);

// True when the poll gives 0 or 2: the child was reaped.
bool v2_carrier_exit_observed(v2_spawned_carrier* record, const v2_carrier_binding* binding);

// Frees a record whose child has ended (polled as 0, 2 or 3) and sets
// `*record` to null: 0. 4 for a missing address or record; 6 for an unknown
// record, one of another process, or a child not yet seen to end.
int32_t v2_carrier_release(v2_spawned_carrier** record);
