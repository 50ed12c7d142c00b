/*
 * Chooses a count's form in two steps: language and count give a category, and the category gives
 * the table key, so in English a count of 1 turns "files" into "files.one" while 2 leaves it as
 * "files".
 */
#include "strings/plural_forms.h"

#include "strings/language_codes.h"

namespace morve::app {

std::string_view name(PluralCategory category) { return category == PluralCategory::one ? "one" : "other"; }

PluralCategory pluralCategory(std::string_view languageCode, std::int64_t count) {
  if (languageCode == kEnglish && (count == 1 || count == -1)) return PluralCategory::one;
  return PluralCategory::other;
}

std::vector<PluralCategory> pluralCategories(std::string_view languageCode) {
  if (languageCode == kEnglish) return {PluralCategory::one, PluralCategory::other};
  return {PluralCategory::other};
}

std::string pluralFormKey(std::string_view key, PluralCategory category) {
  if (category == PluralCategory::other) return std::string(key);
  return std::string(key) + "." + std::string(name(category));
}

}  // namespace morve::app
