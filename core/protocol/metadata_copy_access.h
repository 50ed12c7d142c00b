// The writer carrier's check of its operation's reference manifest
// ("REFERENCE_MANIFEST.json" in the control folder) before it borrows the
// source: the document must belong to the carrier's operation, be the
// version-4 metadata plan in the ready state and hash to exactly the
// manifest digest the carrier was started with. Only then is its
// copy-access block ("generator" -> "source_access") handed out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

// Error domain "MetadataCopyAccess"; the case's number is its code.
enum class V2MetadataCopyAccessErrorCode {
  // A number that is fractional, negative or above 2^53-1.
  unsupportedNumber = 1,
  // A value the canonical writer does not take (bytes, for one).
  unsupportedValue = 2,
  // Empty or over 16 MiB, not an object, another operation, or a digest
  // other than the expected one.
  invalidDocument = 3,
  // Version 4 but not "METADATA_READY".
  notReady = 4,
  // The document does not hash to its digest.
  digestMismatch = 5,
};
const char* name(V2MetadataCopyAccessErrorCode code);
using V2MetadataCopyAccessError = FamilyError<V2MetadataCopyAccessErrorCode>;

class V2MetadataCopyAccess {
 public:
  V2MetadataCopyAccess() = delete;

  static constexpr std::size_t maxDocumentBytes = 16777216;

  // The canonical text: no whitespace, keys by their UTF-8 bytes, '"' '\'
  // and U+0000-U+001F escaped (the latter as \u00xx), integers 0 to 2^53-1.
  // The same text the frozen manifest's digest is taken over.
  static std::string canonical(const Json& value);

  // The copy-access block of a valid version-4 document; nothing for a
  // document of another version or without the block. Throws
  // V2MetadataCopyAccessError, or CanonicalJsonError for text that is not
  // JSON (duplicate keys included).
  static std::optional<Json> decode(ByteView document, const Uuid& operation,
                                    std::string_view digest);
};

}  // namespace morve
