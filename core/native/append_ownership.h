// The broker's ownership of one append attempt's target. An append runs as
// six phases, each in a carrier that borrows the target's descriptor for that
// phase only. The record owns the master descriptor (for a captured physical
// target also the retained live descriptor and the disk's claim), lends one
// close-on-exec descriptor per phase to a running carrier, admits the phases
// strictly in order, lets a cancel or a failure divert the attempt into its
// cleanup phase, and, when closed, closes and gives back everything in a
// fixed order and fills a close receipt.
//
// The phases that only read (inspector, verifier, final read) are lent a
// read-only reopen of the master, never a writable copy: a reader that tries
// to write gets EBADF. The others are lent a duplicate of the read-write
// master.
//
// Records are opaque, kept in one process-wide list under one mutex and
// looked up by identity on every call, so a freed or foreign pointer is
// refused (2) and never read; a record answers only the process that made it
// (a forked child's calls are refused). Every call must present the attempt's
// key unchanged. Out arguments are cleared on entry (descriptors to -1,
// records to null, snapshot and receipt zeroed); ap_close takes the address
// of the record and sets it to null once the record is freed. Nothing here
// throws or logs.
//
// Lock order: the append mutex is held for the whole of every call, and the
// retained live descriptors, the disk claims and the remote carrier records
// are called while it is held; none of them ever calls back in here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/native/disk_claim.h"
#include "core/native/exit_watch.h"
#include "core/native/retained_descriptor.h"

// Declared again for the one include order in which disk_claim.h is still
// being read when this header is reached (through native.h).
struct v2_phaseb_da_handle;
struct v2_phaseb_da_binding;

// ---------------------------------------------------------------------------
// Phases, by number

inline constexpr int32_t AP_PHASE_INSPECTOR = 0;
inline constexpr int32_t AP_PHASE_WRITER = 1;
inline constexpr int32_t AP_PHASE_VERIFIER = 2;
inline constexpr int32_t AP_PHASE_COMMIT = 3;
inline constexpr int32_t AP_PHASE_FINAL_READ = 4;
inline constexpr int32_t AP_PHASE_CLEANUP = 5;

// True for the phases that are lent a read-only descriptor.
bool ap_phase_reads_only(int32_t phase);

// ---------------------------------------------------------------------------
// Result codes (every operation)

inline constexpr int32_t AP_OK = 0;
// Invalid argument (acceptance and capture only; capture also when this
// process does not run as root).
inline constexpr int32_t AP_INVALID = 1;
// Unknown record, another process, another key, invalid arguments of a later
// operation, bindings that do not match the key (capture), or a master that
// lost its identity at a borrow (the attempt is then failed).
inline constexpr int32_t AP_REFUSED = 2;
// State conflict: a borrow outstanding, not the next phase, a failed attempt
// (phases 0 to 4), a carrier not running or not yet seen to exit, or the live
// descriptor would not give its descriptor.
inline constexpr int32_t AP_CONFLICT = 3;
// A record or descriptor could not be made; at capture, the live descriptor
// or the claim did not revalidate.
inline constexpr int32_t AP_NO_RESOURCE = 4;
// A close or a release failed. See each operation for what stays held.
inline constexpr int32_t AP_RELEASE_FAILED = 5;
// A cancel while COMMIT is lent: recorded, but the commit runs on.
inline constexpr int32_t AP_COMMIT_RUNS_ON = 6;

// ---------------------------------------------------------------------------
// Key

inline constexpr std::size_t AP_UUID_BYTES = 37;
inline constexpr std::size_t AP_DIGEST_BYTES = 65;

// One append attempt. Valid when the target's `operation_uuid` and `attempt`
// are canonical lowercase UUIDs (36 characters, "-" at 8, 13, 18 and 23,
// lowercase hexadecimal elsewhere) and every digest is exactly 64 lowercase
// hexadecimal characters, each text followed by its terminating zero. Every
// call compares the key it is given with the record's over its whole width.
struct ap_key {
  v2_carrier_binding target;
  char attempt[AP_UUID_BYTES];
  char source[AP_DIGEST_BYTES];
  char profile[AP_DIGEST_BYTES];
};

bool ap_key_valid(const ap_key* key);

// ---------------------------------------------------------------------------
// Snapshot and close receipt

// What ap_snapshot reports; all zero when it fails.
struct ap_state_snapshot {
  int32_t owned;           // 1 owned file, 0 captured target
  int32_t next_phase;      // the phase the next borrow of 0 to 4 must be
  int32_t borrowed_phase;  // the outstanding borrow's phase, -1 when none
  int32_t failed;          // only CLEANUP may still be borrowed
  int32_t cancelled;
  int32_t identity_valid;  // the master check passes now
  int32_t retired_phases;
  uint64_t size;           // the owned file's size, or the target's exact bytes
};

// What ap_close reports; all zero unless it returns 0.
struct ap_close_receipt {
  ap_key key;
  uint64_t closed_at;  // wall clock, whole seconds since 1970
  int32_t owned;
  int32_t retired_phases;
  int32_t cancelled;
  int32_t failed;
  int32_t consumers_closed;  // always 1
  int32_t master_closed;     // always 1
  int32_t da_released;       // 1 captured target, 0 owned file
  int32_t exlock_released;   // 1 captured target, 0 owned file
  int32_t target_vanished;   // 1 when the captured target's disk vanished while claimed
};

// ---------------------------------------------------------------------------
// Records

struct ap_record;

// Takes an owned regular file for an attempt. The record keeps its own
// close-on-exec duplicate (numbered 3 or above) as the master and remembers
// the file's device, inode and size, which every later master check
// requires unchanged; the caller keeps `fd`. 1 for a missing out place, an
// invalid key, or a descriptor that is not a regular file open read-write; 4
// when the record or the duplicate cannot be made.
int32_t ap_accept_owned(int32_t fd, const ap_key* key, ap_record** out);

// Takes a captured physical target: the retained live descriptor `*live` and
// the claim `*claim`, both of this process, bound by `fd_binding` and
// `claim_binding`. 1 when this process does not run as root, for a missing
// argument or handle, or an invalid key or binding; 2 unless both bindings name the key's operation, target and
// generation and agree on the exact bytes and the sector size; 4 when the
// live descriptor does not revalidate, the claim's continuity does not hold,
// or the record cannot be made. On 0 the record owns both handles and
// `*live` and `*claim` are set to null; on any other result the caller keeps
// them.
int32_t ap_take_captured(alpha_live_fd** live, v2_phaseb_da_handle** claim, const alpha_fd_binding* fd_binding,
                         const v2_phaseb_da_binding* claim_binding, const ap_key* key, ap_record** out);

// Lends the target to the running carrier `carrier` (bound to the key's
// target) for `phase`. 2 for an invalid key, an unknown or foreign record,
// another key, or no out place or carrier; 3 while a borrow is outstanding;
// 2 and the attempt failed when the master no longer passes its check; 3
// unless the phase is admitted (0 to 4: the next phase, attempt not failed;
// 5: attempt failed and cleanup not lent before) and the carrier runs. From
// here the borrow is outstanding whatever follows, until ap_finish: 3 when a
// captured target's live descriptor refuses its descriptor, 4 when the lent
// descriptor cannot be made. On 0 `*out_fd` is the lent descriptor (read-only
// for phases 0, 2 and 4): send it, then hand it back to ap_sender_closed,
// which closes it; do not close it yourself.
int32_t ap_borrow(ap_record* record, const ap_key* key, int32_t phase, v2_remote_carrier* carrier,
                  int32_t* out_fd);

// Closes the broker's copy of the lent descriptor `fd` after it was sent. 2
// for an invalid key, an unknown or foreign record, another key, no borrow
// outstanding, or a descriptor that is not the lent one. 0, or 5 when close
// reported an error: the descriptor is closed all the same, but the attempt
// is broken (its master no longer trusted) and failed.
int32_t ap_sender_closed(ap_record* record, const ap_key* key, int32_t fd);

// Retires `phase` once its carrier `carrier` has exited; `success` is 1 when
// the phase succeeded, 0 when it failed (the attempt is then failed). 2 for
// an invalid key, an unknown or foreign record, another key, no carrier or
// another flag; 3 unless the phase is the one lent, the carrier the one it
// was lent to, the lent descriptor closed through ap_sender_closed and the
// carrier's exit observed. The previous phase's carrier record is released
// here and this carrier's kept until the next finish or the close (the
// caller must not release either itself). 0; or 5 when the previous carrier record could not be released (gone, or its
// watch broke): the phase is retired all the same, the carrier record given
// up, and the attempt broken and failed, so that it can still be closed. After phases 0 to 2 a cancel requested meanwhile fails the
// attempt.
int32_t ap_finish(ap_record* record, const ap_key* key, int32_t phase, v2_remote_carrier* carrier,
                  int32_t success);

// Requests a cancel. 2 for an invalid key, an unknown or foreign record or
// another key. 6 while COMMIT is lent: the commit runs on and FINAL_READ is
// still admitted after it. Otherwise 0: before COMMIT has finished the
// attempt is failed at once (only CLEANUP remains); after it nothing else
// changes.
int32_t ap_cancel(ap_record* record, const ap_key* key);

// Fills `*out` (zeroed on entry), running the master check for
// `identity_valid`. 2 for an invalid key, an unknown or foreign record,
// another key or no out place.
int32_t ap_snapshot(ap_record* record, const ap_key* key, ap_state_snapshot* out);

// Closes the attempt. 2 for a missing address, an invalid key, an unknown or
// foreign record, another key or no receipt place; 3 while a borrow is
// outstanding (nothing is released). Then, in this order: the master is
// closed; for a captured target the live descriptor is closed against a
// proof (after the last carrier's exit, or before any hand-off when no
// carrier ever had it) and the claim is given back against that proof,
// which also releases the last carrier record; for an owned file the last
// carrier record is released.
//
// 0: everything was released, the receipt is filled, the record freed and
// `*record` set to null; a disk that vanished while claimed (a pulled
// stick) is released so too, with `target_vanished` set. 5 with `*record`
// kept: the proof was refused (a copy of the descriptor is still open
// somewhere, or the close failed) or the claim was not given back; nothing
// after that step was done, and a later call continues from there. 5 with
// `*record` set to null: everything was released, but not cleanly (the
// attempt was broken, the master's close failed, a carrier record could not
// be released); the receipt stays zero.
int32_t ap_close(ap_record** record, const ap_key* key, ap_close_receipt* out);
