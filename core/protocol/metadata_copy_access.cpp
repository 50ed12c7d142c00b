/*
 * Rebuilds a manifest's canonical text from its parsed form and hashes it to prove that it is the
 * one named by the digest. decode runs the cheap checks first, then calls canonical, which lets
 * append walk the value recursively into one string. The digest is taken over that string, so a
 * change of one byte in how append writes a value makes documents that matched before fail.
 */
#include "core/protocol/metadata_copy_access.h"

#include <cstdio>

#include "core/source/frozen_manifest.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"

namespace morve {

// The last case leaves the switch and shares the final return, so the function has a result for a
// value outside the enumeration too.
const char* name(V2MetadataCopyAccessErrorCode code) {
  switch (code) {
    case V2MetadataCopyAccessErrorCode::unsupportedNumber:
      return "unsupportedNumber";
    case V2MetadataCopyAccessErrorCode::unsupportedValue:
      return "unsupportedValue";
    case V2MetadataCopyAccessErrorCode::invalidDocument:
      return "invalidDocument";
    case V2MetadataCopyAccessErrorCode::notReady:
      return "notReady";
    case V2MetadataCopyAccessErrorCode::digestMismatch:
      break;
  }
  return "digestMismatch";
}

namespace {

using Code = V2MetadataCopyAccessErrorCode;

void appendString(std::string& out, const std::string& text) {
  out.push_back('"');
  for (const char c : text) {
    // char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and pass the test
    // below 0x20. As an unsigned value it is copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Throws from any depth, with the text written so far still in `out`; canonical keeps that string
// local, so no caller gets half a document.
void append(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: {
      const auto number = readStrictUnsigned(value, kMaxJsonSafeInteger);
      if (!number) throw V2MetadataCopyAccessError(Code::unsupportedNumber);
      out += std::to_string(*number);
      return;
    }
    // A float is refused by its type and not by its value, so 1.0 fails although it is whole.
    case Json::value_t::number_float:
      throw V2MetadataCopyAccessError(Code::unsupportedNumber);
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(',');
        append(out, element);
        first = false;
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      // nlohmann's object map orders keys by std::string's <, which is the
      // order of their bytes as unsigned values only for ASCII; sort again
      // by unsigned bytes.
      std::vector<const std::string*> keys;
      for (const auto& [key, element] : value.items()) keys.push_back(&key);
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
        return std::lexicographical_compare(
            a->begin(), a->end(), b->begin(), b->end(), [](char x, char y) {
              return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
      });
      out.push_back('{');
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out.push_back(',');
        appendString(out, *key);
        out.push_back(':');
        append(out, value.at(*key));
        first = false;
      }
      out.push_back('}');
      return;
    }
    default:
      throw V2MetadataCopyAccessError(Code::unsupportedValue);
  }
}

}  // namespace

std::string V2MetadataCopyAccess::canonical(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

// The order decides the result: a document of another operation or digest throws, one of another
// version gives nothing before its state and hash are looked at, and only version 4 can fail as
// notReady or digestMismatch.
std::optional<Json> V2MetadataCopyAccess::decode(ByteView document, const Uuid& operation,
                                                 std::string_view digest) {
  if (document.empty() || document.size() > maxDocumentBytes) {
    throw V2MetadataCopyAccessError(Code::invalidDocument);
  }
  auto parsed = parseJsonStrict(toText(document));
  if (!parsed) throw CanonicalJsonError(CanonicalJsonErrorCode::invalidJSON);
  Json& root = *parsed;
  if (!root.is_object()) throw V2MetadataCopyAccessError(Code::invalidDocument);
  if (!jsonTextIs(root, "operation_uuid", operation.lowercase()) || !jsonTextIs(root, "manifest_sha256", digest)) {
    throw V2MetadataCopyAccessError(Code::invalidDocument);
  }
  if (jsonUnsigned(root, "schema_version") != 4u) return std::nullopt;
  if (!jsonTextIs(root, "state", "METADATA_READY")) throw V2MetadataCopyAccessError(Code::notReady);
  // The digest cannot cover itself, so its member leaves the document before hashing. It was
  // compared with `digest` above, which has to happen while it is still there.
  root.erase("manifest_sha256");
  std::string hashed = V2FrozenManifestInspection::metadataDomain();
  hashed += canonical(root);
  // The comparison is one of text, so `digest` must use the same letter case as sha256Hex.
  if (sha256Hex(std::string_view(hashed)) != digest) {
    throw V2MetadataCopyAccessError(Code::digestMismatch);
  }
  // The hash has matched by now, so a missing block is a property of a valid document and gives
  // nothing instead of an error.
  const auto generator = root.find("generator");
  if (generator == root.end() || !generator->is_object()) return std::nullopt;
  const auto access = generator->find("source_access");
  if (access == generator->end() || !access->is_object()) return std::nullopt;
  return *access;
}

}  // namespace morve
