// The request the append runner Tarrow leaves the read inspector Sabrette
// in a file, defined once for both: one JSON object, compact with sorted
// keys (as nlohmann writes an object).
//
//   {"bsd":<whole disk>,"cancelPath":<file>,"capacity":n,"control":<folder>,
//    "generation":<64 hex>,"initrd":<file>,"kernel":<file>,"serial":<64 hex>,
//    "source":<DCP folder>,"token":<guest disk identifier>}
//
// "cancelPath", "serial" and "generation" may be left out, and one that is
// no text reads as left out: without a cancel file the inspection cannot
// be cancelled, and without a digest it matches no drive (the inspection
// refuses it as another drive, not as a malformed request). Members of no
// meaning here are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/canonical_json.h"

namespace morve {

struct AppendInspectionRequest {
  // The whole disk's kernel name ("sdb").
  std::string wholeDisk;
  // The target's disk identifier in the guest.
  std::string token;
  std::optional<std::string> serial;
  std::optional<std::string> generation;
  std::uint64_t capacity = 0;
  std::string kernel;
  std::string initrd;
  std::string source;
  std::string control;
  std::optional<std::string> cancelPath;

  bool operator==(const AppendInspectionRequest&) const = default;

  std::string encode() const;
  // The strict reading of the required members: throws MalformedDocument
  // for a text that is no JSON object (duplicate members included), for a
  // required member missing and for one of another type (a capacity not an
  // unsigned 64-bit integer).
  static AppendInspectionRequest read(std::string_view document);
  // As read, of a document already parsed.
  static AppendInspectionRequest readParsed(const Json& document);
};

}  // namespace morve
