#include "core/model/entry_names.h"

#include <cstdint>
#include <cstdio>

#include "platform/crypto.h"

namespace morve {

namespace {

// The scalar that starts at byte `i` and its length in bytes, or nothing
// when the bytes there are not one well-formed UTF-8 sequence (overlong
// forms, surrogates and scalars above U+10FFFF included). This file is also
// built into the guest program, which has no Unicode library, so it decodes
// for itself.
struct Scalar {
  char32_t value;
  std::size_t length;
};

std::optional<Scalar> scalarAt(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return Scalar{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    value = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    value = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (length > text.size() - i) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3f);
  }
  const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return std::nullopt;
  }
  return Scalar{value, length};
}

bool isControl(char32_t scalar) {
  return scalar < 0x20 || (scalar >= 0x7f && scalar <= 0x9f);
}

// The invisible format characters (Unicode general category Cf: zero-width
// spaces and joiners, the direction marks, embeddings, overrides and
// isolates, the byte order mark, tags) and the line and paragraph
// separators. Any of them lets two different names look the same, or a
// name show its parts in another order, so no entry name may hold one.
// Listed here rather than asked of a Unicode library for the guest's sake.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range kInvisible[] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
    {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

bool isInvisible(char32_t scalar) {
  for (const Range& range : kInvisible) {
    if (scalar >= range.first && scalar <= range.last) return true;
  }
  return false;
}

}  // namespace

bool isSafeEntryName(std::string_view name) {
  if (name.empty() || name.size() > kEntryNameMaxBytes || name == "." || name == "..") {
    return false;
  }
  for (std::size_t i = 0; i < name.size();) {
    const auto scalar = scalarAt(name, i);
    if (!scalar || isControl(scalar->value) || isInvisible(scalar->value) || scalar->value == '/' ||
        scalar->value == '\\') {
      return false;
    }
    i += scalar->length;
  }
  return true;
}

bool isSafeEntryPath(std::string_view path) {
  if (path.empty() || path.size() > kEntryPathMaxBytes) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (!isSafeEntryName(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string escapedName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buffer[16];
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = scalarAt(text, i);
    if (!scalar) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buffer;
      ++i;
      continue;
    }
    if (scalar->value == '\\') {
      out += "\\\\";
    } else if (isControl(scalar->value) || isInvisible(scalar->value)) {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(scalar->value));
      out += buffer;
    } else {
      out += text.substr(i, scalar->length);
    }
    i += scalar->length;
  }
  return out;
}

std::string pathHexField(std::string_view path) {
  return std::string(kPathHexKey) + lowerHex(asBytes(path));
}

std::optional<std::string> pathFromHexField(std::string_view field) {
  if (!field.starts_with(kPathHexKey)) return std::nullopt;
  const auto bytes = decodeLowerHex(field.substr(kPathHexKey.size()));
  if (!bytes) return std::nullopt;
  std::string path = toText(*bytes);
  for (std::size_t i = 0; i < path.size();) {
    const auto scalar = scalarAt(path, i);
    if (!scalar) return std::nullopt;
    i += scalar->length;
  }
  return path;
}

}  // namespace morve
