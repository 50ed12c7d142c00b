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
// "kernel" and "initrd" name the inspection guest. Only the scope and the
// member the scope names the source by ("bsd" or "source") are refused here
// when missing or of another type; every other member reads as absent when
// it is missing or of another type, and the reader refuses it where it is
// used, with that step's own code: a serial, generation or capacity that
// does not match the disk is drift, a socket path that is none is outside
// the socket's scope, and a borrower naming no identity or generation
// matches a configuration that names none. "allowHumanInteraction" allows
// only as the boolean true. Members of no meaning to the record (the
// reader's own inspection defaults) are ignored here.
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
  std::optional<std::string> serialDigest;
  // Nothing: missing, or no unsigned 64-bit integer.
  std::optional<std::uint64_t> capacity;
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
  // The reader's socket, and the identity and generation a borrower names
  // (the generation is the disk's too).
  std::optional<std::string> borrowSocket;
  std::optional<std::string> stableIdentity;
  std::optional<std::string> generation;
  std::optional<std::string> kernel;
  std::optional<std::string> initrd;

  bool operator==(const SourceReaderConfiguration&) const = default;

  // The scope's text on the wire.
  std::string_view scope() const;

  Json toJson() const;
  std::string encode() const { return toJson().dump(); }
  // Throws MalformedDocument for a value that is no object, a "scope"
  // other than the two (its member "scope"), or the scope's "bsd" or
  // "source" missing or no text.
  static SourceReaderConfiguration read(const Json& document);
};

}  // namespace morve
