// What an existing ext target holds, as the writer carrier Falvane sees it
// in its read-only probe mode (a read-only virtual machine over the whole
// disk, under the user's authorization), and the direct classification of
// a disk's single Linux partition by its ext superblock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "disk-listing/media_listing.h"
#include "platform/canonical_json.h"

namespace morve::app {

inline constexpr std::size_t kProbeReplyMaxBytes = 65536;
inline constexpr std::size_t kProbeMaxEntries = 256;
inline constexpr double kProbeMetadataLifetimeSeconds = 300.0;
// The carrier bounds its own run; this bounds the wait for it, with room
// for the user to answer the authorization prompt.
inline constexpr std::chrono::seconds kProbeDeadline{900};
// Falvane below the runtime application bundle.
inline constexpr std::string_view kProbeCarrier = "Contents/Library/Helpers/Falvane";

struct RoroProductProbeMetadata {
  RoroWholeIdentity identity;
  double observedAt = 0;  // seconds since 1970
  std::string filesystem; // "EXT2" or "EXT3"
  std::uint64_t totalBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint64_t freeBytes = 0;
  std::uint64_t availableBytes = 0;
  Json entries = Json::array();

  // The same disk, and at most 300 seconds old (never from the future).
  bool isCurrent(const RoroWholeIdentity& disk, double now) const;
};

// The metadata of a reply that passes every check, taken at `now`.
std::optional<RoroProductProbeMetadata> readProbeReply(std::string_view output, const RoroWholeIdentity& identity,
                                                       double now);

struct ReadOnlyProbeRun {
  // The runtime application bundle, found without registering the broker
  // service: a probe only shows what a disk holds.
  std::string runtimeBundle;
  std::chrono::milliseconds deadline = kProbeDeadline;
};

// Runs Falvane's probe of `item`'s disk under its deadline (its error
// stream drained and dropped) when the disk is still the one listed before
// and after the run; nothing on any failure.
std::optional<RoroProductProbeMetadata> inspectReadOnly(const native::DeviceRoots& roots, const MediaItem& item,
                                                        const ReadOnlyProbeRun& run);

// The item's format, replaced by the probe's file system when the format
// needs the probe and the probe answered.
struct ReadOnlyInspection {
  MediaFormat format;
  std::optional<RoroProductProbeMetadata> metadata;
};
ReadOnlyInspection readOnlyInspection(const native::DeviceRoots& roots, const MediaItem& item,
                                      const ReadOnlyProbeRun& run);

// "EXT2", "EXT3", "EXT (その他)" for an ext superblock using other features,
// nothing for fewer than 104 bytes or no ext magic.
std::optional<std::string> classifyExtSuperblock(std::string_view superblock);

// The class of the disk's one Linux partition, read through the whole
// disk's node; nothing for another layout, the system disk or a disk that
// is no longer the listed one.
std::optional<std::string> classifyExtPartition(const native::DeviceRoots& roots, const MediaItem& item,
                                                SystemDiskMemo& systemDisks);

}  // namespace morve::app
