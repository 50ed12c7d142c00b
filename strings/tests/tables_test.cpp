// The shipped tables: every language holds exactly the keys of both tables,
// and every text takes exactly the arguments its callers pass.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "strings/localization.h"
#include "strings/plural_forms.h"
#include "strings/strings_table.h"
#include "strings/tests/table_keys.h"

namespace morve::app {
namespace {

const std::array<std::string_view, 4> kLanguages{"en", "ja", "zh-Hans", "zh-Hant"};

std::map<std::string, std::string> table(std::string_view language, std::string_view name) {
  const std::string path =
      std::string(MORVE_APP_RESOURCES) + "/" + std::string(language) + ".lproj/" + std::string(name) + ".strings";
  const auto entries = readStringsTable(path);
  if (!entries) ADD_FAILURE() << path << " does not parse";
  return entries.value_or(std::map<std::string, std::string>{});
}

// The kinds of a text's placeholders in order: "@" text, "i" signed, "u"
// unsigned; "%%" is no placeholder.
std::string placeholders(std::string_view text) {
  std::string kinds;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < text.size() && (text[j] == 'l' || text[j] == 'q')) ++j;
    if (j >= text.size()) break;
    if (text[j] == '%' && j == i + 1) {
      i = j;
      continue;
    }
    if (text[j] == '@') kinds += '@';
    else if (text[j] == 'd' || text[j] == 'i') kinds += 'i';
    else if (text[j] == 'u') kinds += 'u';
    else kinds += '?';
    i = j;
  }
  return kinds;
}

template <std::size_t N>
std::set<std::string> keySet(const std::array<std::string_view, N>& keys) {
  return {keys.begin(), keys.end()};
}

// The "AlphaLocalizable" keys of one language: every key, and the forms of
// the counted keys for the language's categories other than "other".
std::set<std::string> alphaKeysOf(std::string_view language) {
  std::set<std::string> keys = keySet(kAlphaLocalizableKeys);
  for (const std::string_view counted : kCountedKeys) {
    for (const PluralCategory category : pluralCategories(language)) keys.insert(pluralFormKey(counted, category));
  }
  return keys;
}

// The counted key whose form `key` is, or `key` itself.
std::string formOf(const std::string& key) {
  for (const std::string_view counted : kCountedKeys) {
    for (const PluralCategory category : pluralCategories(kEnglish)) {
      if (key == pluralFormKey(counted, category)) return std::string(counted);
    }
  }
  return key;
}

TEST(ShippedTables, EveryLanguageHoldsExactlyTheKeysOfBothTables) {
  EXPECT_EQ(keySet(kLocalizableKeys).size(), 457u);
  EXPECT_EQ(keySet(kAlphaLocalizableKeys).size(), 390u);
  EXPECT_EQ(keySet(kAlphaLocalizableKeys).size(), kAlphaLocalizableKeys.size()) << "no key twice";
  for (const std::string_view language : kLanguages) {
    std::set<std::string> localizable;
    for (const auto& [key, value] : table(language, kLocalizableTable)) localizable.insert(key);
    std::set<std::string> alpha;
    for (const auto& [key, value] : table(language, kAlphaTable)) alpha.insert(key);
    EXPECT_EQ(localizable, keySet(kLocalizableKeys)) << language;
    EXPECT_EQ(alpha, alphaKeysOf(language)) << language;
  }
}

TEST(ShippedTables, TextsTakeExactlyTheArgumentsTheirCallersPass) {
  std::map<std::pair<std::string, std::string>, std::string> expected;
  for (const FormatKey& key : kFormatKeys) expected[{std::string(key.table), std::string(key.key)}] = key.arguments;
  for (const std::string_view language : kLanguages) {
    for (const std::string_view name : {kLocalizableTable, kAlphaTable}) {
      for (const auto& [key, text] : table(language, name)) {
        EXPECT_NE(text, kMissingMarker) << language << " " << key;
        EXPECT_FALSE(text.empty()) << language << " " << key;
        const auto found = expected.find({std::string(name), formOf(key)});
        if (found != expected.end()) {
          EXPECT_EQ(placeholders(text), found->second) << language << " " << key << ": " << text;
        } else if (!(name == kLocalizableTable && key.ends_with("Format"))) {
          EXPECT_EQ(placeholders(text), "") << language << " " << key << ": " << text;
        }
      }
    }
  }
}

// An English text a caller fills with a count that a plural noun follows
// ("%ld excluded files", "%ld of %ld targets") reads "1 files" unless it is
// counted; the unit "s" is no noun.
TEST(ShippedTables, EveryEnglishCountBeforeAPluralNounIsCounted) {
  // Never filled with one: a drive's capacity in bytes, and the erase texts
  // shown for two drives or more ("eraseTitle" and "warningErase" for one).
  const std::set<std::string> neverOne = {"reportBytes", "eraseTitleMultiple", "warningEraseMultiple"};
  const std::regex countThenPlural(R"(%(\d+\$)?(l|ll|q|z)?[diu]( \w+)?( \w\w+s)\b)");
  const std::set<std::string> counted = keySet(kCountedKeys);
  std::set<std::string> found;
  for (const FormatKey& key : kFormatKeys) {
    const std::string text = table(kEnglish, key.table)[std::string(key.key)];
    if (std::regex_search(text, countThenPlural) && !neverOne.contains(std::string(key.key))) {
      found.insert(std::string(key.key));
    }
  }
  EXPECT_EQ(found, counted);
  for (const std::string& key : neverOne) {
    EXPECT_TRUE(std::regex_search(table(kEnglish, kAlphaTable)[key], countThenPlural)) << key << " still needs its exemption";
  }
}

}  // namespace
}  // namespace morve::app
