// One disk of the runner's "media" answer, the disks the user may pick as
// a source or a target: "wholeDisk" (the Linux kernel name of the whole
// disk, "sdb"), "model", "vendor" and "serialTail" (the drive's label,
// empty when unknown), "bytes", "volume" (absent when none),
// "currentFormat", "needsExtProbe", the physical identity
// ("serialSHA256", "mediaRegistryID", "usbRegistryID", "exactBytes",
// "logicalSectorBytes") and the same identity with the disk's model
// under "identity", where the application's source listing reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/canonical_json.h"

namespace morve::RunnerMessages {

// A disk's physical identity as the entry tells it.
struct MediaIdentity {
  std::string serialSHA256;
  std::optional<std::uint64_t> mediaRegistryID;
  std::optional<std::uint64_t> usbRegistryID;
  std::optional<std::uint64_t> exactBytes;
  std::optional<std::uint64_t> logicalSectorBytes;
  bool operator==(const MediaIdentity&) const = default;
};

struct MediaEntry {
  std::string wholeDisk;
  std::string model;
  std::string vendor;
  std::string serialTail;
  std::uint64_t bytes = 0;
  std::optional<std::string> volume;
  std::string currentFormat;
  bool needsExtProbe = false;
  // The identity beside the other members.
  MediaIdentity identity;
  // The identity's own model ("identity"."model").
  std::string identityModel;
  // An identity given apart under "physicalID", which a listing other
  // than the runner's may hold; the runner writes none.
  std::optional<MediaIdentity> physicalID;

  // The identity the disk is shown by: "physicalID" when given, else the
  // entry's own.
  const MediaIdentity& shownIdentity() const { return physicalID ? *physicalID : identity; }

  // An identity number the entry does not know is left out, not written
  // as 0.
  Json toJson() const;
  // The entry as the application takes it: nothing for a value that is no
  // object or has no text "wholeDisk"; a member out of its form counts as
  // missing (a text empty, a flag false, "bytes" 0), and so does a
  // "physicalID" that is no object.
  static std::optional<MediaEntry> readLenient(const Json& value);
  bool operator==(const MediaEntry&) const = default;
};

// The "media" list of a runner's reply, each entry read leniently and one
// that does not read (no text "wholeDisk") left out; nothing when the
// reply holds no "media" or one that is no list of objects, which lists
// nothing rather than no disk.
std::optional<std::vector<MediaEntry>> readMediaList(const Json& reply);
// The entries as the runner lists them.
Json toJson(const std::vector<MediaEntry>& media);
// Takes the "media" list out of a reply, so that it lists nothing.
void dropMediaList(Json& reply);

}  // namespace morve::RunnerMessages
