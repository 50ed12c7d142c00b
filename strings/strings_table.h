// A string table file ("<table>.strings" in a "<language>.lproj" folder):
// lines of "key" = "value"; with C and C++ comments, read by our own parser.
// A table that does not parse counts as missing, like a missing file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morve::app {

// The largest table file read; anything bigger counts as unreadable.
inline constexpr std::size_t kMaxStringsTableBytes = 4 * 1024 * 1024;

// The entries of one table file's bytes (UTF-8, an optional byte-order mark
// first). Keys and values are quoted texts with the escapes \" \\ \n \t \r
// \0 and \Uhhhh (UTF-16 units, surrogate pairs joined), or bare words of
// letters, digits and "_.-$:/"; "key"; alone maps the key to itself. A later
// entry of the same key replaces an earlier one. Nothing when the bytes are
// not valid UTF-8 or break the grammar anywhere.
std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view bytes);

// The entries of the table file at `path`; nothing when it is missing,
// unreadable, larger than kMaxStringsTableBytes or does not parse.
std::optional<std::map<std::string, std::string>> readStringsTable(const std::string& path);

}  // namespace morve::app
