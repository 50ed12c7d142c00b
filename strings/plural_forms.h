// The forms a text takes for a count: each language tells some counts
// apart from the rest ("1 file" against "0 files", "2 files"), and a string
// table holds one key per form, "<key>.one" beside "<key>" (the form for
// every other count). Japanese and Chinese nouns do not change with the
// count, so their tables hold only "<key>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morve::app {

enum class PluralCategory { one, other };

// "one" or "other".
std::string_view name(PluralCategory category);

// The category of `count` in one of the four language codes: in English
// exactly one (or minus one) is "one"; in Japanese and both Chinese scripts
// every count is "other", and so is every count of a code that is not one
// of the four.
PluralCategory pluralCategory(std::string_view languageCode, std::int64_t count);

// The categories the tables of `languageCode` tell apart, "other" last.
std::vector<PluralCategory> pluralCategories(std::string_view languageCode);

// The key of `key`'s form for `category`: "<key>.one"; "other" is `key`.
std::string pluralFormKey(std::string_view key, PluralCategory category);

}  // namespace morve::app
