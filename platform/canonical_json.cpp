/*
 * Writes JSON values as text with one fixed spelling per form, and reads JSON and decimal numbers
 * strictly. Writing recurses through the value, sorting object keys and throwing on anything the
 * form cannot hold. Reading feeds the library's parser events to a builder that stops at a
 * repeated key or at too much nesting, and keeps text that is not JSON apart from JSON that breaks
 * these rules. The number readers take an already parsed value or plain digits and return nothing,
 * rather than a rounded or clamped number, when the type or range is wrong.
 */
#include "platform/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_set>
#include <vector>

namespace morve {

namespace {

// Always throws, so the code after a call to it does not run. The text written so far is local to
// canonicalJson and is lost with the exception.
void refuse() { throw CanonicalJsonError(CanonicalJsonErrorCode::invalidJSON); }

bool escapesSlash(CanonicalForm form) {
  return form == CanonicalForm::escapedSlash || form == CanonicalForm::platformWriter;
}

void writeFloat(std::string& out, const Json& value, CanonicalForm form) {
  // Only platformWriter admits fractions, and even there NaN and the infinities are refused, as
  // JSON has no spelling for them.
  if (form != CanonicalForm::platformWriter || !std::isfinite(value.get<double>())) refuse();
  out += value.dump();
}

void appendControlEscape(std::string& out, unsigned char c) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
  out += buffer;
}

bool appendShortEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

void writeInteger(std::string& out, const Json& value, CanonicalForm form) {
  // The unsigned case comes first because numbers above INT64_MAX fit only there; read as signed
  // they would turn negative.
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    if (form == CanonicalForm::frozenManifest && number > kMaxJsonSafeInteger) refuse();
    out += std::to_string(number);
    return;
  }
  const std::int64_t number = value.get<std::int64_t>();
  // A frozenManifest holds only integers from 0 to kMaxJsonSafeInteger, so -1 is refused there
  // while the other forms write it.
  if (form == CanonicalForm::frozenManifest &&
      (number < 0 || static_cast<std::uint64_t>(number) > kMaxJsonSafeInteger)) {
    refuse();
  }
  out += std::to_string(number);
}

// Declared ahead because write and writeObject call each other for nested values.
void write(std::string& out, const Json& value, CanonicalForm form);

void writeObject(std::string& out, const Json& value, CanonicalForm form) {
  // Sorts pointers to the keys, which stay valid as the value is not changed while it is written.
  std::vector<const std::string*> keys;
  keys.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values: exactly the UTF-8 byte order the forms require.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  out.push_back('{');
  bool first = true;
  for (const std::string* key : keys) {
    // quoteJsonText copies high bytes without checking them, so keys are checked here, as string
    // values are in write.
    if (!isValidUtf8(*key)) refuse();
    if (!first) out.push_back(',');
    first = false;
    out += quoteJsonText(*key, form);
    out.push_back(':');
    write(out, value.at(*key), form);
  }
  out.push_back('}');
}

void write(std::string& out, const Json& value, CanonicalForm form) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!isValidUtf8(text)) refuse();
      out += quoteJsonText(text, form);
      return;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: writeInteger(out, value, form); return;
    case Json::value_t::number_float: writeFloat(out, value, form); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write(out, element, form);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: writeObject(out, value, form); return;
    // Binary and discarded values have no JSON text.
    default: refuse();
  }
}

}  // namespace

std::string quoteJsonText(std::string_view text, CanonicalForm form) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // Through a signed char, bytes from 0x80 up would be negative and fall into the control
    // character branch below.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '/' && escapesSlash(form)) {
      out += "\\/";
    } else if (c < 0x20) {
      if (!escapesSlash(form) || !appendShortEscape(out, c)) appendControlEscape(out, c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string canonicalJson(const Json& value, CanonicalForm form) {
  std::string out;
  write(out, value, form);
  return out;
}

// Decodes each sequence to its scalar value, since the bit patterns alone would let overlong and
// surrogate encodings through. Empty text is valid.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t scalar = 0;
    // The lead byte gives the length and the top bits of the scalar. A continuation byte in lead
    // position, or 0xf8 and above, matches no pattern and is refused.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      length = 2;
      scalar = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      scalar = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      scalar = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // is never read past it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
      scalar = (scalar << 6) | (next & 0x3f);
    }
    // The smallest scalar that needs this length. The bytes c0 80 decode to 0, below 0x80, and are
    // refused as overlong.
    const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (scalar < smallest || scalar > 0x10ffff || (scalar >= 0xd800 && scalar <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

std::optional<std::uint64_t> readStrictUnsigned(const Json& value, std::uint64_t maximum) {
  // Tested first because is_number_integer also holds for unsigned numbers. A float such as 1.0
  // matches neither test and gives nothing, even though its value is whole.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= maximum) return number;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && static_cast<std::uint64_t>(number) <= maximum) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> readStrictSigned(const Json& value, std::int64_t minimum,
                                             std::int64_t maximum) {
  if (value.is_number_unsigned()) {
    // Held as unsigned, the number lies in [0, UINT64_MAX]: both bounds
    // decide, the minimum as much as the maximum.
    const auto number = value.get<std::uint64_t>();
    // A negative maximum must be caught before the cast, which would turn it into a huge unsigned
    // bound.
    if (maximum < 0 || number > static_cast<std::uint64_t>(maximum)) return std::nullopt;
    const auto signedNumber = static_cast<std::int64_t>(number);
    if (signedNumber < minimum) return std::nullopt;
    return signedNumber;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= minimum && number <= maximum) return number;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parseStrictDecimal(std::string_view text, std::uint64_t maximum) {
  if (text.empty()) return std::nullopt;
  // Lets only digits reach from_chars, so signs, spaces and exponents are refused. Leading zeros
  // pass: 007 reads as 7.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // A number beyond 64 bits comes back as an error from from_chars, not as a wrapped value.
  if (error != std::errc() || end != text.data() + text.size() || number > maximum) return std::nullopt;
  return number;
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text, std::int64_t minimum,
                                               std::int64_t maximum) {
  bool negative = false;
  // Takes off one sign at most; a second one, or a sign with nothing after it, fails in
  // parseStrictDecimal.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The negative side reaches one further, so that -9223372036854775808 can be read.
  const std::uint64_t magnitudeBound = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  const std::optional<std::uint64_t> magnitude = parseStrictDecimal(text, magnitudeBound);
  if (!magnitude) return std::nullopt;
  // Negates while still unsigned, where it cannot overflow: a magnitude of 2^63 stays 2^63 and the
  // cast makes it INT64_MIN.
  const std::int64_t value = negative ? static_cast<std::int64_t>(0 - *magnitude)
                                      : static_cast<std::int64_t>(*magnitude);
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

namespace {

// Builds the document from parser events and stops at the first key that
// repeats within its object. Written against the library's public event
// interface: its own callback parser rescans the parent array after every
// object, which is quadratic in large manifests.
class StrictDocumentBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictDocumentBuilder(Json& root) : root_(root) {}

  // In each event handler, returning false ends the parse.
  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool value) override { return place(Json(value)); }
  bool number_integer(number_integer_t value) override { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return place(Json(value)); }
  bool string(string_t& value) override { return place(Json(std::move(value))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    // Counts the containers already open, so kMaxJsonDepth nested ones are accepted and the next
    // is refused. Objects and arrays share the count.
    if (open_.size() >= kMaxJsonDepth) return tooDeep();
    Json* object = placed(Json::object());
    if (object == nullptr) return false;
    open_.push_back({object, {}, {}});
    return true;
  }
  bool key(string_t& value) override {
    Open& top = open_.back();
    // The set copies the key before it is moved into pendingKey, where the value that follows
    // picks it up.
    if (!top.keys.insert(value).second) return false;
    top.pendingKey = std::move(value);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (open_.size() >= kMaxJsonDepth) return tooDeep();
    Json* array = placed(Json::array());
    if (array == nullptr) return false;
    open_.push_back({array, {}, {}});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // The library also reports numbers too large for a double here, as another exception type.
    // Those leave syntaxError_ empty, so 1e999 counts as refused and not as a syntax error.
    if (const auto* syntax = dynamic_cast<const Json::parse_error*>(&error)) syntaxError_.emplace(*syntax);
    return false;
  }

  // The library's description of the text's first syntax error, when the
  // parse stopped at one.
  const std::optional<Json::parse_error>& syntaxError() const { return syntaxError_; }

 private:
  // One container still being filled. The key set is used for objects only and goes when the
  // container closes, so the same key may appear in different objects.
  struct Open {
    Json* container;
    std::string pendingKey;
    std::unordered_set<std::string> keys;
  };

  bool place(Json value) { return placed(std::move(value)) != nullptr; }

  // Puts the value where the parse stands: at the root, at the end of the open array, or under the
  // open object's pending key. Returns its address, or null for a second root value.
  Json* placed(Json value) {
    if (open_.empty()) {
      if (rootPlaced_) return nullptr;
      rootPlaced_ = true;
      root_ = std::move(value);
      return &root_;
    }
    Open& top = open_.back();
    if (top.container->is_array()) {
      top.container->push_back(std::move(value));
      // Growing the array may move its elements, but the parent gets no new element until this one
      // has been closed and popped, so an address held in open_ stays valid.
      return &top.container->back();
    }
    Json& slot = (*top.container)[top.pendingKey];
    slot = std::move(value);
    return &slot;
  }

  bool tooDeep() { return false; }

  Json& root_;
  std::vector<Open> open_;
  bool rootPlaced_ = false;
  std::optional<Json::parse_error> syntaxError_;
};

// Splits failure in two: syntaxError for text that is not JSON, refused for a broken rule such as
// a repeated key.
enum class StrictParse { parsed, refused, syntaxError };

// The library ends its input at a NUL byte; one inside the text would hide
// whatever follows it, so the text is cut there and that is a syntax error
// at that byte.
StrictParse parseInto(std::string_view text, Json& document, std::optional<Json::parse_error>& syntax) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    // The error's position counts bytes from 1, hence the added one.
    syntax.emplace(Json::parse_error::create(101, nul + 1, "syntax error: raw NUL byte in the text", nullptr));
    return StrictParse::syntaxError;
  }
  StrictDocumentBuilder builder(document);
  try {
    // With strict set, anything but whitespace after the document is a syntax error.
    if (Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true)) {
      return StrictParse::parsed;
    }
  } catch (const Json::parse_error& error) {
    syntax.emplace(error);
    return StrictParse::syntaxError;
  } catch (const Json::exception&) {
    return StrictParse::refused;
  }
  // The builder stopped the parse itself. In {"a":1,"a":2 the second key ends it before the
  // missing brace is reached, so the text is refused.
  if (!builder.syntaxError()) return StrictParse::refused;
  syntax.emplace(*builder.syntaxError());
  return StrictParse::syntaxError;
}

}  // namespace

// Gives nothing for either kind of failure; a partly built document is never returned.
std::optional<Json> parseJsonStrict(std::string_view text) {
  Json document;
  std::optional<Json::parse_error> syntax;
  if (parseInto(text, document, syntax) != StrictParse::parsed) return std::nullopt;
  return document;
}

// For callers that need the position of a syntax error: that one is thrown, while a refused
// document gives nothing.
std::optional<Json> parseJsonStrictOrThrow(std::string_view text) {
  Json document;
  std::optional<Json::parse_error> syntax;
  switch (parseInto(text, document, syntax)) {
    case StrictParse::parsed: return document;
    case StrictParse::refused: return std::nullopt;
    case StrictParse::syntaxError: throw *syntax;
  }
  return std::nullopt;
}

}  // namespace morve
