// Records that cross a process boundary through the service layer
// (platform/xpc.h), checked against a schema on both sides: exactly the
// schema's keys (optional keys may be missing, defaulted keys take their
// default), exactly its types, texts, bytes and lists within their bounds.
// On the wire bytes are {"$data":"<base64>"}; in a decoded record they are
// JSON binary values. A decoder that let more through would hand a peer code
// paths nobody checked. Also the one error family of the service layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/error.h"

namespace morve {

enum class XpcErrorCode {
  invalidArgument,      // a caller's mistake: a bad service name, interface, schema or record
  runDirectoryUnsafe,   // the run directory is not a real folder of the listener's user closed to others' writes
  serviceInUse,         // another listener is live on the service's socket
  serviceUnavailable,   // nothing listens on the service
  serverUntrusted,      // the client's check of the listener failed
  peerRefused,          // the listener's acceptance rules refused the connection
  credentialsMismatch,  // a frame came from another process than the one the connection was accepted for
  frameTooLarge,        // a frame over its method's cap
  malformedFrame,       // a frame whose length or envelope is not in its form
  malformedRecord,      // a record that does not match its schema
  unknownMethod,        // a method the interface does not have
  tooManyDescriptors,   // more descriptors than the method allows
  replyDropped,         // the handler let go of its reply without replying
  replyAlreadySent,     // a second reply to one request
  handlerFailed,        // the handler threw before replying
  timeout,              // no reply before the deadline
  connectionClosed,     // the other side closed, or this side invalidated the connection
  ioFailure,            // a failing system call
};

const char* name(XpcErrorCode code);
std::optional<XpcErrorCode> xpcErrorCodeFromName(std::string_view text);

// The text is the case name or, where there is more to say, the failing step
// and why: "record.sessionID: text longer than 36 bytes".
using XpcError = FamilyError<XpcErrorCode>;

// Standard base64 (RFC 4648, "+" and "/", with "=" padding).
std::string base64Encode(ByteView bytes);

// Only the one text base64Encode writes for some bytes: a length that is a
// multiple of 4, padding only at the end, no blanks or line breaks, and zero
// in the bits the last symbol does not use. Nothing otherwise.
std::optional<Bytes> base64DecodeStrict(std::string_view text);

enum class XpcValueType { text, boolean, integer, bytes, textList, record, recordList, textMap };

enum class XpcPresence {
  required,
  optional,   // may be missing; never null
  defaulted,  // may be missing; the decoded record then holds the default
};

struct XpcRecordSchema;

// One key of a record. Make fields with the xpc... functions below.
struct XpcField {
  std::string key;
  XpcValueType type = XpcValueType::text;
  XpcPresence presence = XpcPresence::required;
  Json defaultValue;              // for defaulted fields, in decoded form
  std::size_t maxLength = 0;      // text and bytes: bytes; lists and maps: entries
  std::size_t maxEntryLength = 0;  // textList, textMap: bytes of each entry (each value of a map)
  std::size_t maxKeyLength = 0;   // textMap: bytes of each key
  std::int64_t minimum = 0;       // integer
  std::int64_t maximum = 0;       // integer
  std::shared_ptr<const XpcRecordSchema> schema;  // record and recordList

  XpcField optional() const;
  XpcField defaulted(Json value) const;
};

struct XpcRecordSchema {
  std::vector<XpcField> fields;
};

// Texts are valid UTF-8 of at most `maxBytes` bytes and hold no U+0000, which
// would cut them short wherever they become C strings (paths above all).
XpcField xpcText(std::string key, std::size_t maxBytes);
XpcField xpcBoolean(std::string key);
// A JSON integer from `minimum` to `maximum`: never a boolean, a text or a
// number written with a fraction or an exponent.
XpcField xpcInteger(std::string key, std::int64_t minimum, std::int64_t maximum);
XpcField xpcBytes(std::string key, std::size_t maxBytes);
XpcField xpcTextList(std::string key, std::size_t maxEntries, std::size_t maxEntryBytes);
// A JSON object from texts to texts, with at most `maxEntries` entries:
// keys and values are texts of the same kind as xpcText's, keys non-empty.
XpcField xpcTextMap(std::string key, std::size_t maxEntries, std::size_t maxKeyBytes, std::size_t maxValueBytes);
XpcField xpcRecord(std::string key, XpcRecordSchema schema);
XpcField xpcRecordList(std::string key, std::size_t maxEntries, XpcRecordSchema schema);

// Throws XpcError(invalidArgument) unless the schema can be used: keys
// non-empty and distinct within each record, bounds that admit a value,
// defaults that are themselves valid, nested schemas present.
void requireValidSchema(const XpcRecordSchema& schema);

// A record that passed its schema. The typed readers take the record's own
// keys; reading a key the record does not hold, or as another type, throws
// XpcError(invalidArgument): that is a mistake of the reading code.
class XpcRecord {
 public:
  XpcRecord() : json_(Json::object()) {}

  // The decoded object: defaults filled in, bytes as JSON binary values.
  const Json& json() const { return json_; }

  bool has(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::optional<std::string> optionalText(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  Bytes bytes(std::string_view key) const;
  std::vector<std::string> textList(std::string_view key) const;
  std::map<std::string, std::string> textMap(std::string_view key) const;
  XpcRecord record(std::string_view key) const;
  std::vector<XpcRecord> recordList(std::string_view key) const;

  bool operator==(const XpcRecord&) const = default;

 private:
  friend XpcRecord decodeXpcRecord(const XpcRecordSchema& schema, const Json& wire);
  explicit XpcRecord(Json json) : json_(std::move(json)) {}
  const Json& value(std::string_view key, Json::value_t type) const;

  Json json_;
};

// Decodes a record as it came over the wire; throws XpcError(malformedRecord)
// naming the first offending key.
XpcRecord decodeXpcRecord(const XpcRecordSchema& schema, const Json& wire);

// The wire form of `record` (an object in decoded form: bytes as JSON binary
// values; defaulted keys may be left out). A record its own schema would
// refuse throws XpcError(malformedRecord), so nothing is ever sent that the
// other side must refuse.
Json encodeXpcRecord(const XpcRecordSchema& schema, const Json& record);

}  // namespace morve
