// Observation of whole USB target disks and the disk-name rules: the
// records every other part of the native layer binds a disk by (native.h
// gathers the whole layer).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Target observation and comparison

inline constexpr int32_t V2_PHASEB_OK = 0;
inline constexpr int32_t V2_PHASEB_INVALID_INPUT = 121;
inline constexpr int32_t V2_PHASEB_OBSERVATION_FAILED = 122;
inline constexpr int32_t V2_PHASEB_DRIFT = 123;

inline constexpr std::size_t V2_PHASEB_MAX_CHILDREN = 24;
inline constexpr std::size_t V2_PHASEB_NAME_BYTES = 32;
inline constexpr std::size_t V2_PHASEB_MODEL_BYTES = 256;
inline constexpr std::size_t V2_PHASEB_DIGEST_BYTES = 65;

// One partition of an observed disk.
struct v2_phaseb_child {
  char bsd[V2_PHASEB_NAME_BYTES];
  uint64_t media_registry_id;
  uint64_t exact_bytes;
};

// The fixed-size description of one whole USB disk; the source of every
// target token. Registry IDs are derived from the kernel's disk sequence
// number and the boot ID, so a re-attached disk gets new ones.
struct v2_phaseb_target_observation {
  char whole_disk[V2_PHASEB_NAME_BYTES];
  char usb_model[V2_PHASEB_MODEL_BYTES];
  char serial_sha256[V2_PHASEB_DIGEST_BYTES];
  uint64_t media_registry_id;
  uint64_t usb_registry_id;
  uint64_t usb_location_id;
  uint64_t raw_rdev;
  uint64_t block_rdev;
  uint64_t exact_bytes;
  uint32_t logical_sector_bytes;
  uint32_t physical_sector_bytes;
  uint32_t vendor_id;
  uint32_t product_id;
  int32_t whole;
  int32_t external;
  int32_t removable;
  int32_t writable;
  int32_t nonvirtual;
  size_t child_count;
  v2_phaseb_child children[V2_PHASEB_MAX_CHILDREN];
};

// Where observation looks: the sysfs root ("/sys"), the device-node root
// ("/dev") and the file holding the boot ID
// ("/proc/sys/kernel/random/boot_id"). Tests point these at a fixture tree.
struct v2_phaseb_roots {
  const char* sysfs;
  const char* dev;
  const char* boot_id_path;
};

// Observes the whole disk `name` ("sdb") under the system roots. Returns 0
// (the record is valid), 121 (bad input; no system call made) or 122 (the
// disk could not be described or is not a whole writable external USB disk
// with 512-byte logical blocks).
int32_t v2_phaseb_observe_target(const char* name, v2_phaseb_target_observation* out);
// The same under explicit roots; a null `roots` means the system roots.
int32_t v2_phaseb_observe_target_at(const v2_phaseb_roots* roots, const char* name,
                                    v2_phaseb_target_observation* out);

// The same for a disk that is only read, the source of a preparation: a
// write-protected disk (sysfs "ro" 1) is observed too, with `writable` 0;
// everything else is as for a target.
int32_t v2_phaseb_observe_source(const char* name, v2_phaseb_target_observation* out);
int32_t v2_phaseb_observe_source_at(const v2_phaseb_roots* roots, const char* name,
                                    v2_phaseb_target_observation* out);
// v2_phaseb_compare_target for two source observations: a `writable` of 0 is
// valid, and the flag is not compared.
int32_t v2_phaseb_compare_source(const v2_phaseb_target_observation* a,
                                 const v2_phaseb_target_observation* b);

// 121 when either record is not valid, 123 when they describe different or
// changed disks, 0 when they match. `a` is the reference: its physical
// sector size decides whether that field is compared.
int32_t v2_phaseb_compare_target(const v2_phaseb_target_observation* a,
                                 const v2_phaseb_target_observation* b);

// Checks a record against separately stored bound fields; a bound physical
// sector size of 0 is not compared. 121, 123 or 0 as above.
int32_t v2_phaseb_matches_bound_fields(const v2_phaseb_target_observation* record,
                                       const char* bound_whole_disk, const char* bound_serial_sha256,
                                       uint64_t bound_media_registry_id,
                                       uint64_t bound_usb_registry_id, uint64_t bound_raw_rdev,
                                       uint64_t bound_exact_bytes,
                                       uint32_t bound_logical_sector_bytes,
                                       uint32_t bound_physical_sector_bytes);

// True when `record` passes every validity rule of an observation.
bool v2_phaseb_record_valid(const v2_phaseb_target_observation* record);

// Name rules shared with the target token: a whole-disk name is "sd" and one
// or more lowercase letters; a partition name is a whole-disk name followed
// by a decimal partition number without leading zero. At most 31 characters.
bool v2_phaseb_is_whole_disk_name(const char* name, size_t length);
bool v2_phaseb_is_partition_name(const char* name, size_t length);
