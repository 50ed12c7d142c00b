// The keys the tests hold the two string tables to: every language folder
// holds exactly these, and the texts of the format keys take the arguments
// listed here.
#pragma once

#include <array>
#include <string_view>

namespace morve::app {

// "Localizable", the closed key set, in declaration order.
extern const std::array<std::string_view, 457> kLocalizableKeys;
// "AlphaLocalizable", in alphabetical order.
extern const std::array<std::string_view, 390> kAlphaLocalizableKeys;

// What a format key's text is filled with, in order: "@" a text, "i" a
// signed integer, "u" an unsigned 64-bit integer.
struct FormatKey {
  std::string_view table;
  std::string_view key;
  std::string_view arguments;
};

extern const std::array<FormatKey, 42> kFormatKeys;

// The "AlphaLocalizable" format keys whose texts put a count before a noun:
// each language's table holds the key's form for every plural category of
// that language (plural_forms.h), and callers format them with
// AlphaStrings::countedFormat and the count the noun follows.
extern const std::array<std::string_view, 7> kCountedKeys;

}  // namespace morve::app
