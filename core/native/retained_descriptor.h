// The broker's retained live descriptor: the one read-write descriptor of a
// target's whole disk that the user session opened, kept bound to one
// operation, lent in a fixed order (first to the writer carrier, then, once
// the writer's exit was observed, to the verifier carrier) and finally closed
// against a closed-descriptor proof, without which the disk's claim is never
// given back.
//
// What a proof proves. A proof is issued only when no copy of the retained
// descriptor is open anywhere any more, in any process, and no copy of the
// verifier's descriptor either, not only the broker's own. Each of the two
// open file descriptions carries an advisory OFD read lock on a marker byte
// of its own; such a lock lives exactly as long as its open file description,
// whoever holds it (a carrier, a virtual machine the carrier started, a
// message in flight, the user session's forgotten copy), and /proc/locks
// lists it. So after the broker's own copy is closed, an absent marker means
// every copy is gone. While a marker remains the close is refused with 7 and
// may be asked again later; nothing is given back on a guess. The broker's own
// process is also searched (kcmp) before its copy is closed, so a duplicate it
// forgot to close is refused without closing anything. The one thing this
// cannot see is a holder of a copy that deliberately removes the marker with
// F_OFD_SETLK F_UNLCK on that byte; the system's own programs never do.
//
// The verifier never holds a writable descriptor: its "duplicate" is a
// read-only reopen of the same device node, close-on-exec, with its own
// marker.
//
// Handles and proofs are opaque, kept in process-wide lists under one mutex
// and looked up by identity on every call, so a freed or foreign pointer is
// refused and never read. Every call on a handle from another process than
// its creator is refused (a forked child sees none of its parent's handles).
// Out arguments are cleared on entry (descriptors to -1, handles to null);
// freeing functions take the address of the pointer and set it to null; every
// descriptor handed out is close-on-exec and owned by the receiver. Nothing
// here throws.
//
// Lock order: the remote carrier records are polled before this family's
// mutex is taken. The spawned carrier list's mutex may be taken while it is
// held. The append ownership mutex may be held when these functions are
// called, never taken from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/native/exit_watch.h"

// ---------------------------------------------------------------------------
// Binding

inline constexpr std::size_t ALPHA_FD_UUID_BYTES = 37;
inline constexpr std::size_t ALPHA_FD_DIGEST_BYTES = 65;
inline constexpr uint32_t ALPHA_FD_LOGICAL_SECTOR_BYTES = 512;

// The operation, target and attachment generation a retained descriptor
// serves, and the disk it must be. Valid when `operation_uuid` holds exactly
// 36 characters and both digests exactly 64 lowercase hexadecimal characters,
// each followed by its terminating zero; `expected_rdev` and `exact_bytes` are
// non-zero and `logical_sector_bytes` is 512. `expected_rdev` is the kernel's
// 32-bit encoding of the whole disk's device number (see
// alpha_fd_rdev_encode); the device node is both raw and block device.
struct alpha_fd_binding {
  char operation_uuid[ALPHA_FD_UUID_BYTES];
  char target_digest[ALPHA_FD_DIGEST_BYTES];
  char generation_digest[ALPHA_FD_DIGEST_BYTES];
  int32_t expected_rdev;
  uint64_t exact_bytes;
  uint32_t logical_sector_bytes;
};

bool alpha_fd_binding_valid(const alpha_fd_binding* binding);

// True when both are valid and equal in all six fields.
bool alpha_fd_binding_equal(const alpha_fd_binding* a, const alpha_fd_binding* b);

// True when both are valid and name the same operation, target and
// generation.
bool alpha_fd_binding_names_carrier(const alpha_fd_binding* binding, const v2_carrier_binding* carrier);

// The kernel's 32-bit encoding of a device number (new_encode_dev), which is
// exact for every major below 4096 and minor below 2^20. False, and `*out`
// left 0, for a device number it cannot hold or a missing out place: such a
// device number is never truncated into a binding.
bool alpha_fd_rdev_encode(uint64_t device, int32_t* out);

// ---------------------------------------------------------------------------
// Result codes

inline constexpr int32_t ALPHA_LIVE_FD_OK = 0;
inline constexpr int32_t ALPHA_LIVE_FD_INVALID = 1;          // missing argument or invalid binding
inline constexpr int32_t ALPHA_LIVE_FD_NOT_DEVICE = 2;       // not a block device
inline constexpr int32_t ALPHA_LIVE_FD_WRONG_DEVICE = 3;     // other device, or another binding
inline constexpr int32_t ALPHA_LIVE_FD_WRONG_GEOMETRY = 4;   // block size or byte count
inline constexpr int32_t ALPHA_LIVE_FD_NOT_READ_WRITE = 5;   // access mode
inline constexpr int32_t ALPHA_LIVE_FD_SYSTEM_FAILURE = 6;   // a failing system call or no memory
inline constexpr int32_t ALPHA_LIVE_FD_REFUSED = 7;          // unknown, foreign, wrong state, copies open

// ---------------------------------------------------------------------------
// Retained live descriptors

struct alpha_live_fd;
struct alpha_fd_closed_proof;

// Descriptor check, made by accept, revalidate and every hand-out: 6 when
// fstat fails; 2 unless it is a block device; 3 unless its device number is
// `expected_rdev`; 6 when F_GETFL fails; 5 unless it is open read-write; 6
// when BLKSSZGET or BLKGETSIZE64 fails; 4 unless the logical block size is
// `logical_sector_bytes` and the size is non-zero, a whole number of blocks
// and exactly `exact_bytes`. Otherwise 0.

// Retains a close-on-exec duplicate of `fd` for the operation of `binding`
// and marks its open file description. The caller keeps `fd` and must close
// it: while any copy of the descriptor stays open no proof is issued. 1 for a
// missing out place, an invalid binding or a negative descriptor; the check's
// code; 6 when the duplicate, its marker or the record cannot be made.
int32_t alpha_live_fd_accept(int32_t fd, const alpha_fd_binding* binding, alpha_live_fd** out);

// 1 for a missing handle or invalid binding; 7 for an unknown or foreign
// handle or one already closed; 3 when `binding` differs from the record's;
// else the descriptor check's code.
int32_t alpha_live_fd_revalidate(alpha_live_fd* handle, const alpha_fd_binding* binding);

// The writer's close-on-exec duplicate, once, and only before anything else
// was handed out. 1 for missing arguments or an invalid binding; 7 for an
// unknown or foreign handle, another binding or a record already handed; the
// check's code; 6 when the duplicate cannot be made. Writes an
// "H8_MASTER_DUP" line.
int32_t alpha_live_fd_dup_for_carrier(alpha_live_fd* handle, const alpha_fd_binding* binding, int32_t* out_fd);

// Records that the writer carrier `carrier` has ended. 7 unless: the handle
// is given, `carrier_binding` names the binding's operation, target and
// generation, the carrier's exit was observed, and the record is known, of
// this process, of this binding, handed, its writer not yet retired and no
// verifier descriptor handed. Then the check's code, and 0 with the writer
// retired.
int32_t alpha_live_fd_retire_writer(alpha_live_fd* handle, const alpha_fd_binding* binding,
                                    v2_remote_carrier* carrier, const v2_carrier_binding* carrier_binding);

// The verifier's descriptor, once, for the running carrier `carrier`, after
// the writer was retired: a read-only close-on-exec reopen of the retained
// device (never a writable copy). 1 for missing arguments, an invalid
// binding, another operation, target or generation, or a carrier not running;
// 7 unless the record is known, of this process, of this binding, handed,
// its writer retired, no verifier handed or retired yet, and `carrier` is not
// the writer's; the check's code for the retained descriptor or for the
// reopen (5 when the reopen is not read-only); 6 when the reopen or its marker
// fails.
int32_t alpha_live_fd_dup_for_verifier(alpha_live_fd* handle, const alpha_fd_binding* binding,
                                       v2_remote_carrier* carrier, const v2_carrier_binding* carrier_binding,
                                       int32_t* out_fd);

// A read-only close-on-exec reopen of the retained device for a reading
// append phase of a captured target, marked like the verifier's so that the
// closing proof sees every copy of it: 1 for missing arguments or an invalid
// binding; 7 unless the record is known, of this process, of this binding and
// its writer's copy handed; the check's code for the retained descriptor or
// the reopen; 6 when the reopen or its marker fails. May be called once per
// reading phase.
int32_t alpha_live_fd_reopen_readonly(alpha_live_fd* handle, const alpha_fd_binding* binding,
                                      int32_t* out_fd);

// Records that the verifier carrier has ended: the carrier that got the
// verifier's descriptor, or, when none was handed, any carrier but the
// writer's. 7 for any failed precondition (as for the writer, and the writer
// retired, the verifier not); 0 with the verifier retired.
int32_t alpha_live_fd_retire_verifier(alpha_live_fd* handle, const alpha_fd_binding* binding,
                                      v2_remote_carrier* carrier, const v2_carrier_binding* carrier_binding);

// Closing with a proof. The three forms differ in what must be true first:
// before hand-off, nothing was ever handed out (1 for a missing argument or
// an invalid binding); after a remote exit, the given remote carrier's exit
// was observed (7 for any missing argument or failed precondition); checked,
// the given spawned carrier was reaped (1 for a missing handle, out place or
// invalid binding, 7 for the carrier). In every form the record must be
// known, of this process and of this binding, and a verifier that got its
// descriptor must have been retired: else 7.
//
// Then the broker's own copy is closed and every copy must be gone (see the
// top of this file). 7 while another descriptor of this process shares the
// retained one, the verifier's descriptor is open anywhere, or the retained
// marker was removed (nothing closed in these cases); 7 also when, after the
// broker's copy was closed, a copy remains elsewhere: a later call with the
// same arguments then checks again, and alpha_live_fd_close still frees it. 6 when memory, /proc or `close` fails; a failed close still
// counts as closed, as it does for the kernel, and the descriptor is never
// closed again. On 0 the handle is freed, `*handle` set to null and `*out`
// holds a proof naming the binding and this process.
int32_t alpha_live_fd_close_before_handoff(alpha_live_fd** handle, const alpha_fd_binding* binding,
                                           alpha_fd_closed_proof** out);
int32_t alpha_live_fd_close_after_remote_exit(alpha_live_fd** handle, const alpha_fd_binding* binding,
                                              v2_remote_carrier* carrier,
                                              const v2_carrier_binding* carrier_binding,
                                              alpha_fd_closed_proof** out);
int32_t alpha_live_fd_close_checked(alpha_live_fd** handle, const alpha_fd_binding* binding,
                                    v2_spawned_carrier* carrier, const v2_carrier_binding* carrier_binding,
                                    alpha_fd_closed_proof** out);

// Closes and frees the record whatever state it is in (also a record whose
// disk vanished or whose carrier can no longer be observed), without a proof,
// and sets `*handle` to null: 0, or 6 when `close` reported an error (the
// record is freed all the same). An unknown or foreign handle is left alone:
// 7, pointer still cleared. A null address: 1.
int32_t alpha_live_fd_close(alpha_live_fd** handle);

// Starts a local carrier at the absolute `path` with `argv`, giving it a
// duplicate of the retained descriptor as its descriptor `child_fd`. 1 for a
// missing out place, a missing handle, path, argument vector or carrier
// binding, `child_fd` of 2 or below or above 1023 (no child gets such a
// number), an invalid binding or another operation;
// 7 unless the record is known, of this process, of this binding and not
// handed; the check's code; 6 when the duplicate fails, the start fails (the
// record stays not handed; a broker running as root never starts a carrier),
// or the broker's duplicate cannot be closed after the start (the record is
// then handed and `*out` set).
int32_t alpha_live_fd_spawn_carrier(alpha_live_fd* handle, const alpha_fd_binding* binding,
                                    const v2_carrier_binding* carrier_binding, const char* path,
                                    const char* const* argv, int32_t child_fd, v2_spawned_carrier** out);

// ---------------------------------------------------------------------------
// Closed-descriptor proofs

// True when the proof is known, was made by this process and names exactly
// `binding` (all six fields).
bool alpha_fd_closed_proof_matches(alpha_fd_closed_proof* proof, const alpha_fd_binding* binding);

// Frees a known proof and sets `*proof` to null: 0. An unknown proof is left
// alone and the pointer kept: 7. A null address: 1. A second call is harmless.
int32_t alpha_fd_closed_proof_consume(alpha_fd_closed_proof** proof);
