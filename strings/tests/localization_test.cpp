/*
 * Checks the lookup from end to end: how a selection and the environment become a language code,
 * how a key falls through the tables, and how the text found is filled in. Tests that need a
 * bundle share a fixture that writes small tables into a temporary folder; all but the bundle
 * search then build AlphaStrings on that path. The others call free or static functions and need
 * no files. Rule tests are lists of cases run in a loop, with the input printed on failure.
 */
#include "strings/localization.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

using morve::testing::ScopedEnvironmentVariable;
using morve::testing::TemporaryFolder;

// `preferred` matters only when the selection is "system"; some other rows fill it to show that it
// is ignored.
struct LanguageCase {
  std::string selection;
  std::vector<std::string> preferred;
  std::string expected;
};

TEST(LanguageResolution, ResolvesSelectionsToTheFourCodes) {
  // A script outranks the region: TW alone gives zh-Hant, yet zh-Hans-TW stays zh-Hans. An
  // explicit selection is matched as loosely as a preference, so zh_hant needs neither the hyphen
  // nor the capital.
  const std::vector<LanguageCase> cases = {
      {"system", {}, "en"},
      {"system", {"ja-JP", "en"}, "ja"},
      {"system", {"ja_JP"}, "ja"},
      {"system", {"fr-FR", "ja"}, "en"},  // only the first preference counts
      {"system", {"zh_TW"}, "zh-Hant"},
      {"system", {"zh-HK"}, "zh-Hant"},
      {"system", {"zh_MO"}, "zh-Hant"},
      {"system", {"zh_CN"}, "zh-Hans"},
      {"system", {"zh-SG"}, "zh-Hans"},
      {"system", {"zh"}, "zh-Hans"},
      {"system", {"zh-Hant-CN"}, "zh-Hant"},
      {"system", {"zh-Hans-TW"}, "zh-Hans"},
      {"system", {"en_GB"}, "en"},
      {"system", {"de"}, "en"},
      {"JA", {"en"}, "ja"},
      {"zh_hant", {}, "zh-Hant"},
      {"ZH-HANS", {}, "zh-Hans"},
      {"en", {"ja"}, "en"},
      {"System", {"ja"}, "en"},  // "system" is case-sensitive; "System" names no language
      {"", {"ja"}, "en"},
      {"klingon", {}, "en"},
  };
  for (const LanguageCase& c : cases) {
    EXPECT_EQ(resolvedLanguageCode(c.selection, c.preferred), c.expected)
        << c.selection << " / " << (c.preferred.empty() ? "(none)" : c.preferred.front());
  }
}

// nullopt stands for an unset variable, which is a different case from one set to an empty string.
struct EnvironmentCase {
  std::optional<std::string> language, lcAll, lcMessages, lang;
  std::vector<std::string> expected;
};

TEST(LanguageResolution, ReadsThePreferredLanguagesFromTheEnvironment) {
  // LC_ALL beats LC_MESSAGES, which beats LANG. LANGUAGE only adds entries ahead of the winner:
  // "::zh_HK@x" loses its empty entries and its modifier, then de_DE follows from LANG.
  const std::vector<EnvironmentCase> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {std::nullopt, std::nullopt, std::nullopt, "ja_JP.UTF-8", {"ja_JP"}},
      {std::nullopt, std::nullopt, "zh_TW.UTF-8", "en_US.UTF-8", {"zh_TW"}},
      {std::nullopt, "zh_CN.UTF-8", "ja_JP.UTF-8", "en_US.UTF-8", {"zh_CN"}},
      {"ja:en", std::nullopt, std::nullopt, "en_US.UTF-8", {"ja", "en", "en_US"}},
      {"ja:en", std::nullopt, std::nullopt, "C.UTF-8", {}},  // LANGUAGE is ignored under the C locale
      {"ja", "POSIX", std::nullopt, "ja_JP.UTF-8", {}},
      {"::zh_HK@x", std::nullopt, std::nullopt, "de_DE@euro", {"zh_HK", "de_DE"}},
      {std::nullopt, "", std::nullopt, "ja_JP", {"ja_JP"}},  // an empty LC_ALL does not count
  };
  for (const EnvironmentCase& c : cases) {
    // All four variables are given in every case, so the locale of the machine running the test
    // plays no part.
    ScopedEnvironmentVariable language("LANGUAGE", c.language);
    ScopedEnvironmentVariable lcAll("LC_ALL", c.lcAll);
    ScopedEnvironmentVariable lcMessages("LC_MESSAGES", c.lcMessages);
    ScopedEnvironmentVariable lang("LANG", c.lang);
    EXPECT_EQ(preferredLanguagesFromEnvironment(), c.expected) << c.lang.value_or("-");
  }
  ScopedEnvironmentVariable language("LANGUAGE", std::nullopt);
  ScopedEnvironmentVariable lcAll("LC_ALL", std::nullopt);
  ScopedEnvironmentVariable lcMessages("LC_MESSAGES", std::nullopt);
  ScopedEnvironmentVariable lang("LANG", "zh_HK.UTF-8");
  // Joins both halves: LANG zh_HK.UTF-8 becomes the preference zh_HK, whose region then selects
  // zh-Hant.
  EXPECT_EQ(resolvedLanguageCode("system"), "zh-Hant");
}

// A bundle with the given tables: {language, table, content}.
class BundleFixture : public ::testing::Test {
 protected:
  // May be called again for the same table: existing folders are accepted and the file is
  // overwritten. The stream is a temporary, so it is closed before the call returns and a lookup
  // can read the file at once.
  void write(const std::string& language, const std::string& table, const std::string& content) {
    const std::filesystem::path folder = bundle() / "Contents/Resources" / (language + ".lproj");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (table + ".strings")) << content;
  }
  std::filesystem::path bundle() const { return folder_ / "Test.app"; }

  // GoogleTest makes a new fixture object for each test, so each has its own folder_.
  TemporaryFolder folder_{"morve-strings"};
};

TEST_F(BundleFixture, LooksUpTheResolvedLanguageThenEnglishThenTheUnavailabilityText) {
  // Each key takes a different path: "both" is in two languages, "onlyEnglish" in one, "marker"
  // holds the missing marker in both tables, and "empty" is present with no text.
  write("en", "AlphaLocalizable",
        "\"both\" = \"Both EN\"; \"onlyEnglish\" = \"English only\"; \"count\" = \"%ld of %ld, %@\";"
        "\"marker\" = \"__QEL_MISSING_LOCALIZATION__\"; \"empty\" = \"\";");
  write("ja", "AlphaLocalizable", "\"both\" = \"両方\"; \"marker\" = \"__QEL_MISSING_LOCALIZATION__\";");
  write("en", "Localizable", "\"cancel\" = \"Cancel\";");
  write("ja", "Localizable", "\"cancel\" = \"キャンセル\";");

  const AlphaStrings japanese("ja", bundle().string());
  EXPECT_EQ(japanese.languageCode(), "ja");
  EXPECT_EQ(japanese.t("both"), "両方");
  EXPECT_EQ(japanese.t("onlyEnglish"), "English only");
  EXPECT_EQ(japanese.t("nowhere"), "翻訳を読み込めません");
  EXPECT_EQ(japanese.t("marker"), "翻訳を読み込めません");
  // An empty value counts as found and does not fall back to the unavailability text.
  EXPECT_EQ(japanese.t("empty"), "");
  EXPECT_EQ(japanese.v1("cancel"), "キャンセル");
  EXPECT_EQ(japanese.format("count", {std::int64_t{3}, std::int64_t{4}, std::string("x")}), "3 of 4, x");

  // No Chinese table exists here, so "both" comes from English; only Japanese has its own
  // unavailability text.
  for (const std::string_view other : {"en", "zh-Hans", "zh-Hant"}) {
    const AlphaStrings strings(other, bundle().string());
    EXPECT_EQ(strings.t("nowhere"), "Translation unavailable") << other;
    EXPECT_EQ(strings.t("both"), "Both EN") << other;
  }
  // A table that does not parse is a missing table.
  write("ja", "AlphaLocalizable", "\"both\" = broken");
  // The bare word is valid; the missing semicolon after it breaks the grammar, and the whole
  // Japanese table is dropped.
  EXPECT_EQ(AlphaStrings("ja", bundle().string()).t("both"), "Both EN");
  // No bundle at all.
  EXPECT_EQ(AlphaStrings("ja", std::string()).t("both"), "翻訳を読み込めません");
}

// The language whose table holds the key chooses the form: Japanese has no
// singular, so a stray "one" form in its table is never read, while a key
// only English holds takes English's form for one.
TEST_F(BundleFixture, ACountedTextTakesTheFormOfTheLanguageThatHoldsTheKey) {
  write("en", "AlphaLocalizable",
        "\"files\" = \"%ld files\"; \"files.one\" = \"%ld file\";"
        "\"onlyEnglish\" = \"%ld things\"; \"onlyEnglish.one\" = \"%ld thing\";"
        "\"marked\" = \"%ld boxes\"; \"marked.one\" = \"__QEL_MISSING_LOCALIZATION__\";"
        "\"plain\" = \"%ld sheep\";");
  write("ja", "AlphaLocalizable", "\"files\" = \"%ld 個のファイル\"; \"files.one\" = \"never read\";");
  struct Case {
    std::string_view language;
    std::string_view key;
    std::int64_t count;
    std::string_view expected;
  };
  // The zh-Hant row has no table of its own, so English supplies both the key and the singular,
  // although a Chinese count is always "other".
  const Case cases[] = {
      {"en", "files", 0, "0 files"},
      {"en", "files", 1, "1 file"},
      {"en", "files", 2, "2 files"},
      {"en", "marked", 1, "1 boxes"},  // a form set to the missing marker is missing
      {"en", "plain", 1, "1 sheep"},   // a key without forms is its text for every count
      {"en", "nowhere", 1, "Translation unavailable"},
      {"ja", "files", 1, "1 個のファイル"},
      {"ja", "files", 2, "2 個のファイル"},
      {"ja", "onlyEnglish", 1, "1 thing"},
      {"ja", "onlyEnglish", 5, "5 things"},
      {"ja", "nowhere", 1, "翻訳を読み込めません"},
      {"zh-Hant", "files", 1, "1 file"},
  };
  for (const Case& c : cases) {
    const AlphaStrings strings(c.language, bundle().string());
    EXPECT_EQ(strings.countedFormat(c.key, c.count, {c.count}), c.expected) << c.language << " " << c.key << " " << c.count;
  }
  EXPECT_EQ(AlphaStrings("en", std::string()).countedFormat("files", 1, {std::int64_t{1}}), "Translation unavailable");
}

TEST(Formatting, FillsPlaceholdersByKindAndPosition) {
  // The largest 64-bit unsigned value shows that unsigned arguments do not pass through a signed
  // type, where it would print as -1.
  EXPECT_EQ(formatText("%@ has %llu bytes (%d%%)", {std::string("A"), std::uint64_t{18446744073709551615ull},
                                                    std::int64_t{-5}}),
            "A has 18446744073709551615 bytes (-5%)");
  EXPECT_EQ(formatText("%2$@ then %1$@", {std::string("one"), std::string("two")}), "two then one");
  EXPECT_EQ(formatText("%@ and %@", {std::string("only")}), "only and ");
  // A percent sign that starts no known placeholder is copied as it stands, and so is %s.
  EXPECT_EQ(formatText("100% sure %s", {}), "100% sure %s");
  EXPECT_EQ(formatText("trailing %", {}), "trailing %");
  EXPECT_EQ(formatText("Translation unavailable", {std::string("ignored")}), "Translation unavailable");
}

TEST(ErrorText, MapsCodesToKeysInRuleOrder) {
  // Several codes contain the words of more than one rule, and their rows fix which wins:
  // BRIDGE_FORMAT is an operation error though it contains FORMAT, and FORMAT_COPY is a format
  // error though it contains COPY. PREFLIGHT must match whole, so PREFLIGHT_EXTRA is generic.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PREFLIGHT", "error_PREFLIGHT"},
      {"preflight", "error_PREFLIGHT"},
      {"PREFLIGHT_EXTRA", "error_GENERIC"},
      {"SOURCE_XATTR_REVIEW", "error_SOURCE_XATTR_REVIEW"},
      {"X_SOURCE_IDENTITY_Y", "sourceIdentityUnavailable"},
      {"CONTROL_BINDING_LOST", "controlBindingUnavailable"},
      {"AUTHORIZATION_ACTIVATION_BINDING", "authorizationOriginUnavailable"},
      {"SOURCE_WARN_X", "error_SOURCE_WARNING"},
      {"BRIDGE_FORMAT", "error_OPERATION"},
      {"native_client_x", "error_OPERATION"},
      {"HOST_RETURN_TIMEOUT", "error_RECOVERY"},
      {"AUTHORIZATION_DENIED", "error_AUTHORIZATION"},
      {"BROKER_DOWN", "error_SERVICE"},
      {"FORMAT_COPY", "error_FORMAT"},
      {"VERIFIER_COPY", "error_VERIFY"},
      {"WRITER_EXIT", "error_COPY"},
      {"", "error_GENERIC"},
  };
  for (const auto& [code, key] : cases) EXPECT_EQ(AlphaStrings::errorKey(code), key) << code;
}

TEST_F(BundleFixture, DisplaysADiagnosticAsItsCodeTextAndTheLine) {
  write("en", "AlphaLocalizable",
        "\"controlBindingUnavailable\" = \"Binding text\"; \"error_GENERIC\" = \"Generic\";"
        "\"error_COPY\" = \"Copy failed\";");
  const AlphaStrings strings("en", bundle().string());
  EXPECT_EQ(strings.displayDiagnostic("CONTROL_BINDING: lost"), "Binding text\nCONTROL_BINDING: lost");
  // With no code the text is generic, and the line feed stays even when the line is empty.
  EXPECT_EQ(strings.displayDiagnostic(""), "Generic\n");
  EXPECT_EQ(strings.displayDiagnostic(": \xE2\x80\x94"), "Generic\n: \xE2\x80\x94");
  // Non-ASCII bytes around the code are not part of it: WRITER_GONE is found between them and
  // gives the error_COPY text.
  EXPECT_EQ(strings.displayDiagnostic("\xE2\x80\x94WRITER_GONE\xE2\x80\x94 more"),
            "Copy failed\n\xE2\x80\x94WRITER_GONE\xE2\x80\x94 more");
}

TEST_F(BundleFixture, LabelMapsAreExactAndCaseSensitive) {
  write("en", "AlphaLocalizable",
        "\"reportSuccess\" = \"Success\"; \"completeDetail\" = \"Done detail\";"
        "\"parallelTargetComplete\" = \"Target complete\"; \"executionParallel\" = \"Side by side\";"
        "\"notObserved\" = \"Not observed\"; \"hostReturnTitle\" = \"Returning\";");
  const AlphaStrings strings("en", bundle().string());
  EXPECT_EQ(strings.outcome("COMPLETE"), "Success");
  EXPECT_EQ(strings.phase("COMPLETE"), "Done detail");
  // Case picks the label: COMPLETE, Complete and complete give three different results, the last
  // being the word itself because no map holds it.
  EXPECT_EQ(strings.outcome("Complete"), "Target complete");
  EXPECT_EQ(strings.outcome("complete"), "complete");
  EXPECT_EQ(strings.outcome("UNVERIFIED"), "Not observed");
  EXPECT_EQ(strings.phase("Host Returning"), "Returning");
  EXPECT_EQ(strings.execution("Parallel"), "Side by side");
  EXPECT_EQ(strings.execution("parallel"), "parallel");
  EXPECT_EQ(strings.phase(""), "");
}

TEST_F(BundleFixture, FindsTheNearestEnclosingBundleThatHoldsTheEnglishTables) {
  write("en", "AlphaLocalizable", "");
  const std::filesystem::path inner = bundle() / "Contents/Helpers/Inner.app";
  std::filesystem::create_directories(inner / "Contents/MacOS");
  // Inner.app has no en.lproj yet, so the search passes it and takes the bundle around it.
  EXPECT_EQ(resourceBundleFor((inner / "Contents/MacOS/Tool").string()), bundle().string());
  EXPECT_EQ(resourceBundleFor((bundle() / "Contents/Helpers/Tool").string()), bundle().string());
  // From here on the inner bundle qualifies, so this must come after the checks above.
  std::filesystem::create_directories(inner / "Contents/Resources/en.lproj");
  EXPECT_EQ(resourceBundleFor((inner / "Contents/MacOS/Tool").string()), inner.string());
  // Other.app is never created: the program's own bundle path is returned even when nothing there
  // holds tables.
  EXPECT_EQ(resourceBundleFor((folder_ / "Other.app/Contents/MacOS/Tool").string()), (folder_ / "Other.app").string());
  EXPECT_EQ(resourceBundleFor((folder_ / "bin/tool").string()), "");
}

TEST(UserGuide, FallsBackToEnglishWithoutATraditionalChineseGuide) {
  EXPECT_EQ(resolvedUserGuide("ja"), std::make_pair(std::string("ja"), std::string("User Guide Ja.html")));
  // The returned code is that of the guide, "en", not the language asked for.
  EXPECT_EQ(resolvedUserGuide("zh-Hant"), std::make_pair(std::string("en"), std::string("User Guide En.html")));
  EXPECT_EQ(resolvedUserGuide("zh-Hans")->second, "User Guide Zh-Hans.html");
}

}  // namespace
}  // namespace morve::app
