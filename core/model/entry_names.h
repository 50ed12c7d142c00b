// The one rule for the names of the entries a DCP source holds and a target
// receives, checked on the host before anything is written and again by the
// guest and the broker's parsers; how a name is shown to people; and how a
// name travels inside a guest's event line, where it is always encoded so
// that no name can forge or break a line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morve {

inline constexpr std::size_t kEntryNameMaxBytes = 255;
inline constexpr std::size_t kEntryPathMaxBytes = 4095;

// One entry name: 1 to 255 bytes of valid UTF-8, not "." or "..", without
// "/", "\", any control character (C0, U+007F, C1), any invisible format
// character (general category Cf: U+200B, the bidirectional controls
// U+202A-U+202E and U+2066-U+2069, U+FEFF, ...) or U+2028/U+2029. ".."
// inside a longer name ("reel..1.mxf") is an ordinary name.
bool isSafeEntryName(std::string_view name);

// A relative path: at most 4095 bytes, "/" between components that are each
// a safe entry name (so no empty component, no leading or trailing "/").
bool isSafeEntryPath(std::string_view path);

// `text` as one printable line: valid UTF-8 other than controls is kept, "\"
// becomes "\\", control and invisible format characters and U+2028/U+2029
// become "\u" and four (or five) hexadecimal digits, and bytes that are not
// UTF-8 become "\x" and two.
std::string escapedName(std::string_view text);

// The field that carries `path` in an event line: "path_hex=" and two
// lowercase hexadecimal digits per byte.
inline constexpr std::string_view kPathHexKey = "path_hex=";
std::string pathHexField(std::string_view path);

// The path a "path_hex=" field carries; nothing unless `field` is exactly
// that key and lowercase hexadecimal of valid UTF-8.
std::optional<std::string> pathFromHexField(std::string_view field);

}  // namespace morve
