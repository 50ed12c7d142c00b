// The configuration file Marnock gives the source reader Hathel, defined
// once for both: one JSON object, compact with sorted keys (as nlohmann
// writes an object). A USB whole disk captured read-only:
//
//   {"allowHumanInteraction":b,"borrowSocket":…,"bsd":<whole disk>,
//    "capacity":n,"generation":<64 hex>,"scope":"PHYSICAL_READ_ONLY",
//    "serial":<64 hex>,"stableIdentity":…[,"initrd":…][,"kernel":…]}
//
// or an image file the user owns:
//
//   {"borrowSocket":…,"generation":…,"scope":"OWNED_FILE","source":<file>,
//    "stableIdentity":…[,"initrd":…][,"kernel":…]}
//
// "kernel" and "initrd" name the inspection guest. A missing
// "allowHumanInteraction" reads as false. Members of no meaning to the
// record (the reader's own inspection defaults) are ignored here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/canonical_json.h"

namespace morve {

// "PHYSICAL_READ_ONLY": the disk by its kernel name, proven by its
// identity's digests and exact size.
struct SourceReaderPhysicalDisk {
  std::string wholeDisk;
  std::string serialDigest;
  std::uint64_t capacity = 0;
  bool allowHumanInteraction = false;
  bool operator==(const SourceReaderPhysicalDisk&) const = default;
};

// "OWNED_FILE".
struct SourceReaderOwnedImage {
  std::string path;
  bool operator==(const SourceReaderOwnedImage&) const = default;
};

struct SourceReaderConfiguration {
  using PhysicalDisk = SourceReaderPhysicalDisk;
  using OwnedImage = SourceReaderOwnedImage;

  std::variant<PhysicalDisk, OwnedImage> source;
  // The reader's socket, and the identity and generation a borrower names.
  std::string borrowSocket;
  std::string stableIdentity;
  std::string generation;
  std::optional<std::string> kernel;
  std::optional<std::string> initrd;

  bool operator==(const SourceReaderConfiguration&) const = default;

  // The scope's text on the wire.
  std::string_view scope() const;

  Json toJson() const;
  std::string encode() const { return toJson().dump(); }
  // The strict reading: throws MalformedDocument for a value that is no
  // object, a "scope" other than the two (its member "scope"), a member the
  // scope requires missing, or any member of another type.
  static SourceReaderConfiguration read(const Json& document);
};

}  // namespace morve
