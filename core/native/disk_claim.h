// The broker's ownership of one whole target disk: a handle bound to the
// exact disk unmounts every filesystem of it, claims it so that the system
// neither mounts it nor hands it to anyone else, keeps the machine from idle
// sleep while the claim holds, and gives the claim back only in a stated
// order: after the carrier's exit was observed and the retained descriptor's
// closing was proved.
//
// On Linux the claim is the broker's own exclusive open (O_EXCL) of the
// whole disk's device node: while it is held the kernel refuses every mount
// of the disk or of its partitions and every other exclusive open, with
// EBUSY. Unmounting unmounts every mount of the disk and its partitions found
// by device number in the mount table; a disk with stacked block devices on
// it (device mapper, md, LVM: "holders" in sysfs) or active swap is refused,
// since those cannot be taken off the disk safely here. Giving the claim back
// closes the exclusive open and asks the kernel to read the partition table
// again, so that partitions written meanwhile appear. A disk that vanished is
// seen by its disk sequence number (sysfs "diskseq"), which the kernel
// changes on every attachment and medium change: a check runs on the handle's
// queue while the handle lives, and every identity check reads it again.
//
// Handles are opaque, kept in one process-wide list and looked up by identity
// on every call, so a freed or foreign pointer is refused and never read; a
// handle of another process (a forked child's inherited pointer) is unknown
// there. Out handles are set to null on entry; the release functions take
// the address of the handle and set it to null once it is freed. A handle is
// used by one thread at a time; its callbacks (the vanish check, the unmount
// and claim requests) run on its own serial queue and the operations wait on
// them for at most the request limit. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/native/exit_watch.h"
#include "core/native/target_observation.h"
#include "core/native/retained_descriptor.h"

// ---------------------------------------------------------------------------
// Result codes

inline constexpr int32_t V2_PHASEB_DA_OK = 0;
// Invalid argument or binding; missing handle.
inline constexpr int32_t V2_PHASEB_DA_INVALID = 101;
// Resource failure: memory, the mount table, the swap list, sysfs, the
// power assertion.
inline constexpr int32_t V2_PHASEB_DA_RESOURCE = 102;
// Identity: the disk is not (or no longer) the bound one, or the handle is in
// the wrong state for unmounting.
inline constexpr int32_t V2_PHASEB_DA_IDENTITY = 103;
// Refused or busy: a filesystem of the disk is still mounted, a stacked
// device or swap is on it, an unmount or the claim was refused, the disk is
// claimed by someone else or still claimed by us.
inline constexpr int32_t V2_PHASEB_DA_BUSY = 104;
// An unmount or claim request did not complete within the request limit.
inline constexpr int32_t V2_PHASEB_DA_TIMEOUT = 105;
// The disk changed or vanished after the step; from a release: the disk
// vanished while the handle was open (the handle is freed all the same).
inline constexpr int32_t V2_PHASEB_DA_VANISHED = 106;
// Wrong process, wrong state, broken claim continuity, or a missing exit
// observation or closing proof.
inline constexpr int32_t V2_PHASEB_DA_REFUSED = 107;

// The longest wait for one unmount or claim request.
inline constexpr uint32_t V2_PHASEB_DA_REQUEST_LIMIT_MS = 30000;

// Label of each handle's callback queue.
inline constexpr const char* V2_PHASEB_DA_QUEUE_LABEL = "com.brindlemoss.qel-dcp-morve.roro.Runtime.da";
// Why another program may not have the disk. The kernel's refusal carries no
// text (EBUSY), so this is what the system says where it reports one.
inline constexpr const char* V2_PHASEB_DA_DISSENTER_TEXT = "V2 Alpha broker owns this exact delivery target";
// The reason of the idle-sleep inhibitor held while a target is claimed.
inline constexpr const char* V2_PHASEB_DA_POWER_ASSERTION_NAME = "V2 Alpha retained target ownership";

// ---------------------------------------------------------------------------
// Binding

inline constexpr std::size_t V2_PHASEB_DA_UUID_BYTES = 37;
inline constexpr std::size_t V2_PHASEB_DA_DIGEST_BYTES = 65;
inline constexpr std::size_t V2_PHASEB_DA_NAME_BYTES = 32;
inline constexpr uint32_t V2_PHASEB_DA_LOGICAL_SECTOR_BYTES = 512;

// The operation, target and attachment generation that own the disk, and
// the disk itself. Valid when `operation_uuid` holds exactly 36 characters,
// both digests exactly 64 lowercase hexadecimal characters, `whole_disk` a
// whole-disk name ("sdb"; no partition, no "/dev/"), each followed by its
// terminating zero; `expected_media_registry_id` (the observation's media
// registry ID) and `exact_bytes` non-zero; `logical_sector_bytes` 512.
struct v2_phaseb_da_binding {
  char operation_uuid[V2_PHASEB_DA_UUID_BYTES];
  char target_digest[V2_PHASEB_DA_DIGEST_BYTES];
  char generation_digest[V2_PHASEB_DA_DIGEST_BYTES];
  char whole_disk[V2_PHASEB_DA_NAME_BYTES];
  uint64_t expected_media_registry_id;
  uint64_t exact_bytes;
  uint32_t logical_sector_bytes;
};

bool v2_phaseb_da_binding_valid(const v2_phaseb_da_binding* binding);

// Where a handle looks. Every null path means the system's: the observation
// roots "/sys", "/dev" and the boot ID file, "/proc/self/mountinfo",
// "/proc/swaps", and "/run/systemd/system" (present when systemd booted the
// machine, so that logind is expected). A `request_limit_ms` of 0 means
// V2_PHASEB_DA_REQUEST_LIMIT_MS. Tests point these at a fixture tree.
struct v2_phaseb_da_options {
  v2_phaseb_roots roots;
  const char* mountinfo_path;
  const char* swaps_path;
  const char* systemd_run_path;
  uint32_t request_limit_ms;
};

// ---------------------------------------------------------------------------
// Handles

struct v2_phaseb_da_handle;

// Opens a handle on the disk of `binding`: 101 for a missing out place or an
// invalid binding; 102 when memory or the queue fails; 103 unless the disk
// observes as the bound one (media registry ID, size, 512-byte sectors, a
// whole writable external USB disk). On 0 the handle is open, neither
// unmounted nor claimed.
int32_t v2_phaseb_da_open(const v2_phaseb_da_binding* binding, v2_phaseb_da_handle** out);
// The same with explicit places; null `options` means the system's.
int32_t v2_phaseb_da_open_at(const v2_phaseb_da_options* options, const v2_phaseb_da_binding* binding,
                             v2_phaseb_da_handle** out);

// 0 when the handle is known and its disk is still the bound one, else 103.
int32_t v2_phaseb_da_revalidate(v2_phaseb_da_handle* handle);

// 107 unless the handle is known, claimed, not failed, and `binding` equals
// the handle's binding in every field; then 0 when the disk is still the
// bound one, else 103.
int32_t v2_phaseb_da_claim_continuity(v2_phaseb_da_handle* handle, const v2_phaseb_da_binding* binding);

// Unmounts every filesystem of the disk and its partitions. 103 when the
// handle is unknown, the disk is not the bound one, or the handle is already
// unmounted, claimed or failed; 104 when a stacked device or active swap is
// on the disk, an unmount is refused (busy) or a filesystem stays mounted;
// 102 when the mount table, the swap list or sysfs cannot be read; 105 when
// the request outlasts the limit (the handle is failed from then on); 106
// when the disk is no longer the bound one afterwards. On 0 the handle is
// unmounted.
int32_t v2_phaseb_da_unmount(v2_phaseb_da_handle* handle);

// Whether anything of the whole disk `name` is mounted or used as swap: 0
// none; 101 for a name that is not a whole-disk name; 102 when the mount
// table or the swap list cannot be read; 104 when the disk or one of its
// partitions is mounted (matched by device number, and by the source text
// "/dev/" + name, alone or followed by a partition number) or is swap.
int32_t v2_phaseb_da_probe_unmounted(const char* name);
int32_t v2_phaseb_da_probe_unmounted_at(const v2_phaseb_da_options* options, const char* name);

// Claims the disk. 104 when the handle is unknown, not unmounted, already
// claimed or failed, or when the kernel refuses the exclusive open (mounted,
// or claimed by another); 105 when the request outlasts the limit (failed
// from then on; a claim that completes later is given back when the handle
// is released); 106 when the opened node is not the bound disk or the disk
// is no longer the bound one afterwards (nothing stays claimed); 102 when
// the idle-sleep inhibitor is refused (the claim is given back). On 0 the
// handle is claimed and, where a sleep manager runs, idle sleep held off.
int32_t v2_phaseb_da_claim(v2_phaseb_da_handle* handle);

// Frees a handle that holds no claim. 101 for a missing address or an
// unknown handle; 104 while the handle is claimed (a claim is given back only
// against the proofs below). A failed handle (a request outlasted its limit)
// is freed too, and any claim a late request took is given back. On 0 or 106
// (the disk vanished while the handle was open) the handle is freed and
// `*handle` set to null.
int32_t v2_phaseb_da_release(v2_phaseb_da_handle** handle);

// Gives back the claim of a read-only probe and frees the handle. 101 for a
// missing address or an unknown handle; 107 when the handle is failed or not
// claimed; otherwise as v2_phaseb_da_release.
int32_t v2_phaseb_da_release_readonly_probe(v2_phaseb_da_handle** handle);

// Gives back the claim once the carrier that used the disk is known to have
// ended and the retained descriptor's closing was proved, then frees the
// handle, the carrier record and the proof. 101 for any missing argument or
// an unknown handle; 107 unless the handle is claimed and not failed, its
// operation, target and generation are those of `carrier_binding` and
// `fd_binding`, the carrier's exit was observed and the proof matches
// `fd_binding` (nothing is given back then); 107 also when the carrier record
// cannot be released afterwards (the claim is given back and the handle
// freed; the proof is kept). Else 0, or 106 when the disk vanished while the
// handle was open.
int32_t v2_phaseb_da_release_after_proofs(v2_phaseb_da_handle** handle, v2_spawned_carrier** carrier,
                                          const v2_carrier_binding* carrier_binding,
                                          alpha_fd_closed_proof** proof, const alpha_fd_binding* fd_binding);
// The same for a carrier the broker did not start.
int32_t v2_phaseb_da_release_after_remote_proofs(v2_phaseb_da_handle** handle, v2_remote_carrier** carrier,
                                                 const v2_carrier_binding* carrier_binding,
                                                 alpha_fd_closed_proof** proof,
                                                 const alpha_fd_binding* fd_binding);

// Gives back the claim (when held) before any carrier had the disk, against
// the retained descriptor's closing proof, then frees the handle and the
// proof. 101 for any missing argument or an unknown handle; 107 when the
// handle is failed, names another operation, target or generation than
// `fd_binding`, or the proof does not match it. Else 0 or 106 as above.
int32_t v2_phaseb_da_release_before_carrier(v2_phaseb_da_handle** handle, alpha_fd_closed_proof** proof,
                                            const alpha_fd_binding* fd_binding);
