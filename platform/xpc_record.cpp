/*
 * Checks JSON records against schemas and converts them between the form sent on the wire and the
 * form the program reads. Schemas are put together from the xpc... field builders and tested by
 * requireValidSchema; decodeXpcRecord and encodeXpcRecord then run the same Converter in opposite
 * directions. The two forms differ mainly in bytes, which travel as base64 inside a small object,
 * and in defaults, which are filled in on decoding. XpcRecord's accessors count on the exact value
 * types that decoding produces. Data that does not fit is refused with an XpcError naming the path
 * to the value.
 */
#include "platform/xpc_record.h"

#include <array>
#include <utility>

namespace morve {
namespace {

// xpcErrorCodeFromName searches this list, so a code missing from it could be sent by name but not
// recognised on arrival.
constexpr std::array<XpcErrorCode, 18> kAllCodes = {
    XpcErrorCode::invalidArgument,    XpcErrorCode::runDirectoryUnsafe, XpcErrorCode::serviceInUse,
    XpcErrorCode::serviceUnavailable, XpcErrorCode::serverUntrusted,    XpcErrorCode::peerRefused,
    XpcErrorCode::credentialsMismatch, XpcErrorCode::frameTooLarge,     XpcErrorCode::malformedFrame,
    XpcErrorCode::malformedRecord,    XpcErrorCode::unknownMethod,      XpcErrorCode::tooManyDescriptors,
    XpcErrorCode::replyDropped,       XpcErrorCode::replyAlreadySent,   XpcErrorCode::handlerFailed,
    XpcErrorCode::timeout,            XpcErrorCode::connectionClosed,   XpcErrorCode::ioFailure,
};

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a symbol, for example 0 for 'A', 26 for 'a' and 52 for '0'. The padding
// sign '=' gives -1 like any foreign character, which is how the decoder refuses it in the wrong
// place.
int base64Symbol(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Keys come from the peer; an error text quotes at most this much of one.
constexpr std::size_t kMaxQuotedKeyBytes = 64;

std::string quotedKey(std::string_view text) {
  if (text.size() > kMaxQuotedKeyBytes) {
    // A three-byte character that starts at byte 63 has a continuation byte at 64, so the cut
    // moves back to 63 and the character is left out whole.
    std::size_t end = kMaxQuotedKeyBytes;
    // Back off to the start of a UTF-8 sequence so the text stays valid.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return "\"" + std::string(text.substr(0, end)) + "...\"";
  }
  return "\"" + std::string(text) + "\"";
}

enum class Direction { decode, encode };

// Walks a value along its schema, in the one direction it was made for. The path grows with each
// step down, so an error deep inside reads like "record.items[2].name: not a text".
struct Converter {
  Direction direction;

  [[noreturn]] void refuse(const std::string& path, std::string_view why) const {
    throw XpcError(XpcErrorCode::malformedRecord, path + ": " + std::string(why));
  }

  // Lengths are counted in bytes, not characters: "é" takes 2. The size is tested first, so an
  // overlong text is refused without being scanned.
  void checkText(const Json& value, std::size_t maxBytes, const std::string& path) const {
    if (!value.is_string()) refuse(path, "not a text");
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > maxBytes) refuse(path, "text longer than " + std::to_string(maxBytes) + " bytes");
    if (text.find('\0') != std::string::npos) refuse(path, "text holds U+0000");
    if (!isValidUtf8(text)) refuse(path, "text is not UTF-8");
  }

  Json convertBytes(const XpcField& field, const Json& value, const std::string& path) const {
    if (direction == Direction::encode) {
      if (!value.is_binary()) refuse(path, "not bytes");
      const Json::binary_t& bytes = value.get_binary();
      if (bytes.size() > field.maxLength) refuse(path, "longer than " + std::to_string(field.maxLength) + " bytes");
      // The JSON library reads a list of name and value pairs as an object, so the double braces
      // give an object with the single key $data.
      return Json{{"$data", base64Encode(bytes)}};
    }
    // The object must hold $data and nothing else; a second key makes it as invalid as a missing
    // one.
    const auto data = value.is_object() && value.size() == 1 ? value.find("$data") : value.end();
    if (data == value.end() || !data->is_string()) refuse(path, "not bytes ({\"$data\": base64})");
    const std::string& text = data->get_ref<const std::string&>();
    // Refused by its length before anything is decoded.
    if (text.size() / 4 > (field.maxLength + 2) / 3) {
      refuse(path, "longer than " + std::to_string(field.maxLength) + " bytes");
    }
    std::optional<Bytes> bytes = base64DecodeStrict(text);
    if (!bytes) refuse(path, "not strict base64");
    if (bytes->size() > field.maxLength) refuse(path, "longer than " + std::to_string(field.maxLength) + " bytes");
    return Json::binary(std::move(*bytes));
  }

  Json convertValue(const XpcField& field, const Json& value, const std::string& path) const {
    switch (field.type) {
      case XpcValueType::text:
        checkText(value, field.maxLength, path);
        return value;
      case XpcValueType::boolean:
        if (!value.is_boolean()) refuse(path, "not a boolean");
        return value;
      case XpcValueType::integer: {
        if (!value.is_number_integer()) refuse(path, "not an integer");
        const std::optional<std::int64_t> number = readStrictSigned(value, field.minimum, field.maximum);
        if (!number) {
          refuse(path, "outside " + std::to_string(field.minimum) + " to " + std::to_string(field.maximum));
        }
        // The JSON parser stores a number such as 5 as unsigned. Building the value anew from a
        // signed integer gives it the one type that XpcRecord::integer accepts.
        return Json(*number);
      }
      case XpcValueType::bytes:
        return convertBytes(field, value, path);
      case XpcValueType::textList: {
        checkListSize(field, value, path);
        for (std::size_t index = 0; index < value.size(); ++index) {
          checkText(value[index], field.maxEntryLength, path + "[" + std::to_string(index) + "]");
        }
        return value;
      }
      case XpcValueType::textMap: {
        if (!value.is_object()) refuse(path, "not a map");
        if (value.size() > field.maxLength) refuse(path, "more than " + std::to_string(field.maxLength) + " entries");
        for (const auto& [key, entry] : value.items()) {
          // The key is checked before an error text may quote it.
          if (key.empty()) refuse(path, "empty key");
          // The key is wrapped as a JSON text so that it passes the same length, U+0000 and UTF-8
          // tests as a value.
          checkText(Json(key), field.maxKeyLength, path + " key");
          checkText(entry, field.maxEntryLength, path + "[" + quotedKey(key) + "]");
        }
        return value;
      }
      case XpcValueType::record:
        return convertRecord(*field.schema, value, path);
      case XpcValueType::recordList: {
        checkListSize(field, value, path);
        // Unlike a list of texts, this list is built anew, because converting an entry can change
        // it: bytes change form and defaults are added.
        Json converted = Json::array();
        for (std::size_t index = 0; index < value.size(); ++index) {
          converted.push_back(convertRecord(*field.schema, value[index], path + "[" + std::to_string(index) + "]"));
        }
        return converted;
      }
    }
    // Reached only when the type holds a value outside the enumeration, since each case above
    // returns or throws.
    refuse(path, "has an unknown type");
  }

  void checkListSize(const XpcField& field, const Json& value, const std::string& path) const {
    if (!value.is_array()) refuse(path, "not a list");
    if (value.size() > field.maxLength) refuse(path, "more than " + std::to_string(field.maxLength) + " entries");
  }

  Json convertRecord(const XpcRecordSchema& schema, const Json& input, const std::string& path) const {
    if (!input.is_object()) refuse(path, "not a record");
    // Unknown keys are refused in both directions, so a misspelt key in a handler's reply fails on
    // the sending side instead of being dropped silently.
    for (const auto& [key, value] : input.items()) {
      static_cast<void>(value);
      bool known = false;
      for (const XpcField& field : schema.fields) known = known || field.key == key;
      if (!known) refuse(path, "unknown key " + quotedKey(key));
    }
    Json output = Json::object();
    for (const XpcField& field : schema.fields) {
      const auto found = input.find(field.key);
      // A key that is present with null counts as present and goes through conversion, where no
      // type accepts null. Leaving a field out means leaving out its key.
      if (found != input.end()) {
        output[field.key] = convertValue(field, *found, path + "." + field.key);
        continue;
      }
      if (field.presence == XpcPresence::required) refuse(path, "missing key " + quotedKey(field.key));
      // A missing default is filled in only on decoding; on encoding the key stays absent and the
      // receiver's schema supplies the value. A missing optional key stays absent both ways, so
      // has() tells the difference.
      if (field.presence == XpcPresence::defaulted && direction == Direction::decode) {
        output[field.key] = field.defaultValue;
      }
    }
    return output;
  }
};

// The default in the exact form decoding produces (integers signed, and so
// on), so that a filled-in default reads like a received value.
Json normalizedDefault(const XpcField& field) {
  const std::string path = "default of " + quotedKey(field.key);
  // Encoding takes the default in its in-memory form, with bytes as binary, and checks it against
  // the field's limits. Decoding then also fills in defaults of nested records. The result can go
  // through again unchanged, so checking a schema repeatedly does no harm.
  const Json wire = Converter{Direction::encode}.convertValue(field, field.defaultValue, path);
  return Converter{Direction::decode}.convertValue(field, wire, path);
}

XpcField makeField(std::string key, XpcValueType type) {
  XpcField field;
  field.key = std::move(key);
  field.type = type;
  return field;
}

// Mistakes in a schema are reported as invalidArgument, apart from the malformedRecord used for
// data that does not fit one.
[[noreturn]] void invalidSchema(std::string_view key, std::string_view why) {
  throw XpcError(XpcErrorCode::invalidArgument, "schema key " + quotedKey(key) + ": " + std::string(why));
}

void requireValidField(const XpcField& field) {
  if (field.key.empty()) invalidSchema(field.key, "empty key");
  if (field.type == XpcValueType::integer && field.minimum > field.maximum) {
    invalidSchema(field.key, "minimum above maximum");
  }
  if (field.type == XpcValueType::record || field.type == XpcValueType::recordList) {
    // The nested schema has to be there before the default is tested below, as converting a record
    // default follows that pointer.
    if (!field.schema) invalidSchema(field.key, "no nested schema");
    requireValidSchema(*field.schema);
  }
  if (field.presence == XpcPresence::defaulted) {
    try {
      normalizedDefault(field);
    } catch (const XpcError& error) {
      invalidSchema(field.key, std::string("default refused: ") + error.what());
    }
  }
}

}  // namespace

const char* name(XpcErrorCode code) {
  // Without a default label, compilers can warn when a new code has no case here. The line after
  // the switch covers values outside the enumeration.
  switch (code) {
    case XpcErrorCode::invalidArgument: return "invalidArgument";
    case XpcErrorCode::runDirectoryUnsafe: return "runDirectoryUnsafe";
    case XpcErrorCode::serviceInUse: return "serviceInUse";
    case XpcErrorCode::serviceUnavailable: return "serviceUnavailable";
    case XpcErrorCode::serverUntrusted: return "serverUntrusted";
    case XpcErrorCode::peerRefused: return "peerRefused";
    case XpcErrorCode::credentialsMismatch: return "credentialsMismatch";
    case XpcErrorCode::frameTooLarge: return "frameTooLarge";
    case XpcErrorCode::malformedFrame: return "malformedFrame";
    case XpcErrorCode::malformedRecord: return "malformedRecord";
    case XpcErrorCode::unknownMethod: return "unknownMethod";
    case XpcErrorCode::tooManyDescriptors: return "tooManyDescriptors";
    case XpcErrorCode::replyDropped: return "replyDropped";
    case XpcErrorCode::replyAlreadySent: return "replyAlreadySent";
    case XpcErrorCode::handlerFailed: return "handlerFailed";
    case XpcErrorCode::timeout: return "timeout";
    case XpcErrorCode::connectionClosed: return "connectionClosed";
    case XpcErrorCode::ioFailure: return "ioFailure";
  }
  return "ioFailure";
}

std::optional<XpcErrorCode> xpcErrorCodeFromName(std::string_view text) {
  for (const XpcErrorCode code : kAllCodes) {
    if (text == name(code)) return code;
  }
  return std::nullopt;
}

// Turns each three bytes into four symbols and pads the last group with '='. "Man" becomes "TWFu",
// "Ma" becomes "TWE=" and "M" becomes "TQ=="; empty input gives an empty text.
std::string base64Encode(ByteView bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 = 2 groups, so 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t index = 0;
  for (; index + 3 <= bytes.size(); index += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[index]} << 16) | (std::uint32_t{bytes[index + 1]} << 8) |
                                std::uint32_t{bytes[index + 2]};
    text += kBase64Alphabet[(group >> 18) & 63];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += kBase64Alphabet[(group >> 6) & 63];
    text += kBase64Alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - index;
  if (rest == 0) return text;
  std::uint32_t group = std::uint32_t{bytes[index]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[index + 1]} << 8;
  text += kBase64Alphabet[(group >> 18) & 63];
  text += kBase64Alphabet[(group >> 12) & 63];
  text += rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
  text += '=';
  return text;
}

// Accepts exactly the texts base64Encode produces: whole groups of four, padding only at the end,
// no line breaks or spaces. An empty text decodes to no bytes, which is a result and not a
// failure.
std::optional<Bytes> base64DecodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A text that is not empty has at least four characters here, so looking at the last but one
  // stays in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t index = 0; index < text.size(); index += 4) {
    const bool last = index + 4 == text.size();
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t offset = 0; offset < 4; ++offset) {
      // Places taken by padding add zero bits, so the group is always 24 bits wide and the shifts
      // below hold for a short last group too.
      int value = 0;
      if (offset < symbols) {
        value = base64Symbol(text[index + offset]);
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Bits below the last written byte must be zero, or two texts would
    // stand for the same bytes.
    if (symbols == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    // In "TR==" the second symbol leaves 0x1000 in the low 16 bits, so the text is refused,
    // whereas "TQ==" leaves nothing there and gives the byte 0x4D.
    if (symbols == 3 && (group & 0xFF) != 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (symbols >= 3) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (symbols == 4) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

// Returns a changed copy and leaves the field itself as it was. A default set earlier is dropped,
// so the last of optional() and defaulted() in a chain decides.
XpcField XpcField::optional() const {
  XpcField field = *this;
  field.presence = XpcPresence::optional;
  field.defaultValue = Json();
  return field;
}

XpcField XpcField::defaulted(Json value) const {
  XpcField field = *this;
  field.presence = XpcPresence::defaulted;
  field.defaultValue = std::move(value);
  try {
    // The default is tested against the limits the field has at this moment and stored in its
    // decoded form, so convertRecord can copy it without further work.
    field.defaultValue = normalizedDefault(field);
  } catch (const XpcError& error) {
    invalidSchema(field.key, std::string("default refused: ") + error.what());
  }
  return field;
}

XpcField xpcText(std::string key, std::size_t maxBytes) {
  XpcField field = makeField(std::move(key), XpcValueType::text);
  // What maxLength counts depends on the type: bytes for texts and binary data, entries for lists
  // and maps. The size of a single list entry or map value is held in maxEntryLength.
  field.maxLength = maxBytes;
  return field;
}

XpcField xpcBoolean(std::string key) { return makeField(std::move(key), XpcValueType::boolean); }

XpcField xpcInteger(std::string key, std::int64_t minimum, std::int64_t maximum) {
  XpcField field = makeField(std::move(key), XpcValueType::integer);
  field.minimum = minimum;
  field.maximum = maximum;
  return field;
}

XpcField xpcBytes(std::string key, std::size_t maxBytes) {
  XpcField field = makeField(std::move(key), XpcValueType::bytes);
  field.maxLength = maxBytes;
  return field;
}

XpcField xpcTextList(std::string key, std::size_t maxEntries, std::size_t maxEntryBytes) {
  XpcField field = makeField(std::move(key), XpcValueType::textList);
  field.maxLength = maxEntries;
  field.maxEntryLength = maxEntryBytes;
  return field;
}

XpcField xpcTextMap(std::string key, std::size_t maxEntries, std::size_t maxKeyBytes, std::size_t maxValueBytes) {
  XpcField field = makeField(std::move(key), XpcValueType::textMap);
  field.maxLength = maxEntries;
  field.maxKeyLength = maxKeyBytes;
  field.maxEntryLength = maxValueBytes;
  return field;
}

XpcField xpcRecord(std::string key, XpcRecordSchema schema) {
  XpcField field = makeField(std::move(key), XpcValueType::record);
  // The nested schema becomes shared and const, so copies of the field are cheap and refer to the
  // same one. It is not checked here but by requireValidSchema, which goes down into nested
  // schemas.
  field.schema = std::make_shared<const XpcRecordSchema>(std::move(schema));
  return field;
}

XpcField xpcRecordList(std::string key, std::size_t maxEntries, XpcRecordSchema schema) {
  XpcField field = makeField(std::move(key), XpcValueType::recordList);
  field.maxLength = maxEntries;
  field.schema = std::make_shared<const XpcRecordSchema>(std::move(schema));
  return field;
}

// Checks the fields in order and compares each key with the earlier ones. A repeated key would
// make convertRecord read the same input twice and keep only the later result.
void requireValidSchema(const XpcRecordSchema& schema) {
  for (std::size_t index = 0; index < schema.fields.size(); ++index) {
    requireValidField(schema.fields[index]);
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (schema.fields[earlier].key == schema.fields[index].key) {
        invalidSchema(schema.fields[index].key, "appears twice");
      }
    }
  }
}

bool XpcRecord::has(std::string_view key) const { return json_.contains(key); }

// The common way into a record for the typed accessors. The type must match exactly, with no
// conversion between number types. An absent optional key throws too, so ask has() first. The
// reference points into this record and is valid only as long as the record is.
const Json& XpcRecord::value(std::string_view key, Json::value_t type) const {
  const auto found = json_.find(key);
  if (found == json_.end()) {
    throw XpcError(XpcErrorCode::invalidArgument, "record has no key " + quotedKey(key));
  }
  if (found->type() != type) {
    throw XpcError(XpcErrorCode::invalidArgument, "record key " + quotedKey(key) + " is of another type");
  }
  return *found;
}

std::string XpcRecord::text(std::string_view key) const {
  return value(key, Json::value_t::string).get<std::string>();
}

// Only a missing key gives an empty result; a key holding another type still throws.
std::optional<std::string> XpcRecord::optionalText(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}

bool XpcRecord::boolean(std::string_view key) const { return value(key, Json::value_t::boolean).get<bool>(); }

std::int64_t XpcRecord::integer(std::string_view key) const {
  return value(key, Json::value_t::number_integer).get<std::int64_t>();
}

Bytes XpcRecord::bytes(std::string_view key) const {
  const Json::binary_t& binary = value(key, Json::value_t::binary).get_binary();
  return Bytes(binary.begin(), binary.end());
}

std::vector<std::string> XpcRecord::textList(std::string_view key) const {
  return value(key, Json::value_t::array).get<std::vector<std::string>>();
}

std::map<std::string, std::string> XpcRecord::textMap(std::string_view key) const {
  return value(key, Json::value_t::object).get<std::map<std::string, std::string>>();
}

// Returns a copy, so the nested record can outlive this one. Its fields were already converted by
// the nested schema when the outer record was decoded.
XpcRecord XpcRecord::record(std::string_view key) const { return XpcRecord(value(key, Json::value_t::object)); }

std::vector<XpcRecord> XpcRecord::recordList(std::string_view key) const {
  std::vector<XpcRecord> records;
  for (const Json& entry : value(key, Json::value_t::array)) records.push_back(XpcRecord(entry));
  return records;
}

XpcRecord decodeXpcRecord(const XpcRecordSchema& schema, const Json& wire) {
  return XpcRecord(Converter{Direction::decode}.convertRecord(schema, wire, "record"));
}

Json encodeXpcRecord(const XpcRecordSchema& schema, const Json& record) {
  // Replies are checked as strictly as requests, so a record that breaks its own schema throws in
  // the sender before any of it is written.
  return Converter{Direction::encode}.convertRecord(schema, record, "record");
}

}  // namespace morve
