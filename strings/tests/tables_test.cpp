// The shipped tables: every language holds exactly the keys of both tables,
// and every text takes exactly the arguments its callers pass.
#include <gtest/gtest.h>

#include <set>

#include "strings/localization.h"
#include "strings/strings_table.h"
#include "strings/table_keys.h"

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

TEST(ShippedTables, EveryLanguageHoldsExactlyTheKeysOfBothTables) {
  EXPECT_EQ(keySet(kLocalizableKeys).size(), 457u);
  EXPECT_EQ(keySet(kAlphaLocalizableKeys).size(), 357u);
  for (const std::string_view language : kLanguages) {
    std::set<std::string> localizable;
    for (const auto& [key, value] : table(language, kLocalizableTable)) localizable.insert(key);
    std::set<std::string> alpha;
    for (const auto& [key, value] : table(language, kAlphaTable)) alpha.insert(key);
    EXPECT_EQ(localizable, keySet(kLocalizableKeys)) << language;
    EXPECT_EQ(alpha, keySet(kAlphaLocalizableKeys)) << language;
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
        const auto found = expected.find({std::string(name), key});
        if (found != expected.end()) {
          EXPECT_EQ(placeholders(text), found->second) << language << " " << key << ": " << text;
        } else if (!(name == kLocalizableTable && key.ends_with("Format"))) {
          EXPECT_EQ(placeholders(text), "") << language << " " << key << ": " << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace morve::app
