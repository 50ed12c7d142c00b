// Canonical bytes of JSON documents. Digests are taken over exact bytes, so
// every document the system hashes is written by this one module, in one of
// its named forms, never by a library's general-purpose dump.
//
// Common to every form: no whitespace; object keys in ascending order of
// their UTF-8 bytes; integers in plain decimal; true, false and null as
// literals; text as UTF-8 with non-ASCII characters unescaped. Numbers held
// as floating point are refused by every form, and so is text that is not
// valid UTF-8 (the platform writer alone takes finite floating point).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace morve {

using Json = nlohmann::json;

enum class CanonicalForm {
  // Target token: '"' and '\' escaped, other control characters as \u00xx,
  // "/" unescaped; any 64-bit integer.
  targetToken,
  // Journal rows and the platform writer (contracts, anchors, snapshots):
  // as targetToken, but "/" is written "\/" and \b \f \n \r \t have their
  // short escapes.
  escapedSlash,
  // Frozen manifest: only '"', '\' and U+0000-U+001F escaped, the latter
  // always as \u00xx; integers 0 to 2^53-1 only.
  frozenManifest,
  // The platform writer of ordinary documents (diagnostics and reports,
  // which are measured, never hashed): as escapedSlash, but a finite number
  // held as floating point is written as the shortest decimal that reads
  // back as the same value.
  platformWriter,
};

enum class CanonicalJsonErrorCode { invalidJSON };
inline const char* name(CanonicalJsonErrorCode) { return "invalidJSON"; }
using CanonicalJsonError = FamilyError<CanonicalJsonErrorCode>;

inline constexpr std::uint64_t kMaxJsonSafeInteger = 9'007'199'254'740'991ULL;  // 2^53 - 1

// The canonical text of `value`; throws CanonicalJsonError when any part of
// it has no canonical form.
std::string canonicalJson(const Json& value, CanonicalForm form);

// A JSON string literal, quotes included, under the form's escaping rules.
// Does not check UTF-8; canonicalJson does.
std::string quoteJsonText(std::string_view text, CanonicalForm form);

bool isValidUtf8(std::string_view text);

// Strict integer reading. A value counts only when it is a JSON integer (not
// a boolean, not text, not a number written with a fraction or exponent)
// inside the bounds; nothing is rounded or truncated.
std::optional<std::uint64_t> readStrictUnsigned(const Json& value,
                                                std::uint64_t maximum = UINT64_MAX);
std::optional<std::int64_t> readStrictSigned(const Json& value, std::int64_t minimum,
                                             std::int64_t maximum);

// Decimal text of ASCII digits only (no sign, blank, fraction or exponent),
// at most `maximum`.
std::optional<std::uint64_t> parseStrictDecimal(std::string_view text,
                                                std::uint64_t maximum = UINT64_MAX);

// A decimal integer as the standard integer reader of a command line takes
// it: one optional "+" or "-", then ASCII digits only, inside the bounds.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text, std::int64_t minimum,
                                               std::int64_t maximum);

// The deepest nesting of arrays and objects a document may have; a
// top-level array is depth 1. Every writer and every copy of a document
// recurses once per level, so the bound keeps all of them far from the
// stack's end, also under the sanitizers.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses JSON text, refusing duplicate object keys (the library alone keeps
// the last), nesting deeper than kMaxJsonDepth and any raw NUL byte (the
// library would take it for the end of the text). Returns nothing on
// malformed text.
std::optional<Json> parseJsonStrict(std::string_view text);

// As parseJsonStrict for the few readers whose callers must see the
// library's own error: text that is not JSON, a raw NUL included, throws
// Json::parse_error; a duplicate key or nesting too deep returns nothing.
std::optional<Json> parseJsonStrictOrThrow(std::string_view text);

}  // namespace morve
