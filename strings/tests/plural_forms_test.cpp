// Counts before nouns: the category of a count in each language, and the
// shipped texts as a technician reads them for none, one and many.
#include "strings/plural_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "platform/testing/temporary_folder.h"
#include "strings/localization.h"
#include "strings/tests/table_keys.h"

namespace morve::app {
namespace {

using morve::testing::TemporaryFolder;
constexpr PluralCategory kOne = PluralCategory::one;
constexpr PluralCategory kOther = PluralCategory::other;

const std::array<std::string_view, 4> kLanguages{"en", "ja", "zh-Hans", "zh-Hant"};
// 21 is in the list because some languages class a count by its last digit. A rule of that kind
// would put 21 with 1, and the English expectation for 21 would catch it.
const std::array<std::int64_t, 5> kCounts{0, 1, 2, 5, 21};

// A row is read in step with `kCounts`: `expected[1]` is the category of the count 1. Adding or
// moving a count there means changing each row here to match.
struct CategoryCase {
  std::string_view language;
  std::array<PluralCategory, 5> expected;  // for kCounts
};

// "fr" stands for a language without a rule of its own, where even the count 1 gives `other`. The
// loop compares category names, not enum values, so that a failure prints readable words.
TEST(PluralCategory, EnglishTellsOneApartAndJapaneseAndChineseNever) {
  const CategoryCase cases[] = {
      {"en", {kOther, kOne, kOther, kOther, kOther}},
      {"ja", {kOther, kOther, kOther, kOther, kOther}},
      {"zh-Hans", {kOther, kOther, kOther, kOther, kOther}},
      {"zh-Hant", {kOther, kOther, kOther, kOther, kOther}},
      {"fr", {kOther, kOther, kOther, kOther, kOther}},  // not a language of the product
  };
  for (const CategoryCase& c : cases) {
    for (std::size_t i = 0; i < kCounts.size(); ++i) {
      EXPECT_EQ(name(pluralCategory(c.language, kCounts[i])), name(c.expected[i])) << c.language << " " << kCounts[i];
    }
  }
  // English goes by the size of the number and not its sign, so -1 counts as one.
  EXPECT_EQ(pluralCategory("en", -1), kOne);
  // 11 and 101 end in the digit 1 and are still `other`: the whole number is compared, not its
  // last digit.
  EXPECT_EQ(pluralCategory("en", 11), kOther);
  EXPECT_EQ(pluralCategory("en", 101), kOther);
  // The smallest 64-bit value has no positive counterpart, so a rule that negated the count before
  // comparing would overflow here.
  EXPECT_EQ(pluralCategory("en", std::numeric_limits<std::int64_t>::min()), kOther);
}

// The category of a count decides which form of a key is looked up. A category absent from
// pluralCategories() would therefore lead to a key that the language's table is not expected to
// hold.
TEST(PluralCategory, EveryCategoryOfACountIsOneTheLanguagesTablesHold) {
  for (const std::string_view language : kLanguages) {
    const std::vector<PluralCategory> held = pluralCategories(language);
    // back() on an empty vector is undefined, so an empty list has to end the test here instead of
    // merely being recorded.
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back(), kOther) << language;
    for (const std::int64_t count : kCounts) {
      EXPECT_NE(std::find(held.begin(), held.end(), pluralCategory(language, count)), held.end())
          << language << " " << count;
    }
  }
  // `one` adds a suffix and `other` adds none, so a language with `other` alone needs just the
  // bare key.
  EXPECT_EQ(pluralFormKey("exclusionConsent", kOne), "exclusionConsent.one");
  EXPECT_EQ(pluralFormKey("exclusionConsent", kOther), "exclusionConsent");
}

// The application's own tables, in a bundle of this test's.
class ShippedBundle : public ::testing::Test {
 protected:
  // The constructor body may call bundle() because `folder_`, though declared last, is initialised
  // before the body runs.
  ShippedBundle() {
    const std::filesystem::path resources = bundle() / "Contents/Resources";
    std::filesystem::create_directories(resources);
    for (const std::string_view language : kLanguages) {
      const std::string folder = std::string(language) + ".lproj";
      // Linking each language folder instead of copying it means the tests read the resource
      // tables themselves. A relative resources path would be resolved from the link's own folder,
      // not from the working directory.
      std::filesystem::create_directory_symlink(std::filesystem::path(MORVE_APP_RESOURCES) / folder, resources / folder);
    }
  }
  std::filesystem::path bundle() const { return folder_.path() / "Test.app"; }

  TemporaryFolder folder_{"morve-plurals"};
};

struct CountedCase {
  std::string_view language;
  std::string_view key;
  // The count the noun follows; the texts of two counts take the part first.
  std::int64_t count;
  std::string_view expected;
};

TEST_F(ShippedBundle, CountedTextsReadRightForNoneOneAndMany) {
  const CountedCase cases[] = {
      {"en", "exclusionConsent", 1, "Write without the 1 excluded file"},
      {"en", "exclusionConsent", 2, "Write without the 2 excluded files"},
      {"en", "exclusionConsent", 5, "Write without the 5 excluded files"},
      {"en", "exclusionConsent", 21, "Write without the 21 excluded files"},
      {"ja", "exclusionConsent", 1, "除外した 1 個のファイルなしで書き込む"},
      {"ja", "exclusionConsent", 21, "除外した 21 個のファイルなしで書き込む"},
      {"zh-Hans", "exclusionConsent", 1, "不含已排除的 1 个文件进行写入"},
      {"zh-Hant", "exclusionConsent", 2, "不含已排除的 2 個檔案進行寫入"},
      {"en", "excludedFileCount", 1, "1 file excluded"},
      {"en", "excludedFileCount", 21, "21 files excluded"},
      {"ja", "excludedFileCount", 1, "1 個のファイルを除外"},
      {"en", "intermediateMorvComplete", 1, "0 of 1 target complete"},
      {"en", "intermediateMorvComplete", 2, "0 of 2 targets complete"},
      {"en", "intermediateMorvComplete", 21, "0 of 21 targets complete"},
      {"zh-Hant", "intermediateMorvComplete", 1, "0 / 1 個目標已完成"},
      {"en", "parallelClosedCount", 1, "0 of 1 target closed"},
      {"en", "parallelClosedCount", 5, "0 of 5 targets closed"},
      // A cancelled batch completes none of its targets: the title counts
      // the complete ones, never the cancelled.
      {"en", "batchCancelledCounted", 2, "Batch cancelled: 0 of 2 targets complete"},
      {"en", "batchCancelledCounted", 1, "Batch cancelled: 0 of 1 target complete"},
      {"ja", "batchCancelledCounted", 2, "一括処理をキャンセルしました: 0 / 2 台のターゲットが完了"},
      {"zh-Hans", "batchCancelledCounted", 2, "批处理已取消：0 / 2 个目标已完成"},
      {"zh-Hant", "batchCancelledCounted", 2, "批處理已取消：0 / 2 個目標已完成"},
      {"en", "batchFinishedCounted", 0, "Batch finished: 0 of 0 targets complete"},
      {"en", "batchFinishedCounted", 2, "Batch finished: 0 of 2 targets complete"},
      {"ja", "batchFinishedCounted", 2, "一括処理が終了しました: 0 / 2 台のターゲットが完了"},
      {"zh-Hans", "batchFinishedCounted", 2, "批处理已结束：0 / 2 个目标已完成"},
      {"zh-Hant", "batchFinishedCounted", 2, "批處理已結束：0 / 2 個目標已完成"},
  };
  for (const CountedCase& c : cases) {
    const AlphaStrings strings(c.language, bundle().string());
    // These two keys take a single count. A case for another key of that kind has to be named here
    // too, or its text would be filled with the leading 0 instead of its count.
    const bool twoCounts = c.key != "exclusionConsent" && c.key != "excludedFileCount";
    // For "batchCancelledCounted" with count 1 the arguments are {0, 1}, which gives "0 of 1
    // target complete".
    const std::vector<FormatArgument> arguments =
        twoCounts ? std::vector<FormatArgument>{std::int64_t{0}, c.count} : std::vector<FormatArgument>{c.count};
    // The count goes in twice, once to choose the form and once among the arguments to be printed.
    // Choosing by the first argument, 0, would give "0 of 1 targets".
    EXPECT_EQ(strings.countedFormat(c.key, c.count, arguments), c.expected) << c.language << " " << c.key << " " << c.count;
  }
}

// Where a noun does not change with the count, every count reads the same
// text; where it does, one differs from all the rest and the rest agree.
TEST_F(ShippedBundle, EveryCountedTextHasOneFormPerCategoryOfItsLanguage) {
  for (const std::string_view language : kLanguages) {
    const AlphaStrings strings(language, bundle().string());
    for (const std::string_view key : kCountedKeys) {
      // Texts are grouped by category in sets, so equal texts collapse and the set sizes show how
      // many different wordings there are.
      std::map<std::string_view, std::set<std::string>> textsByCategory;
      for (const std::int64_t count : kCounts) {
        // The printed numbers stay 0 while `count` varies, so two texts can differ only through
        // the form chosen. With the real count printed, 2 and 5 would differ in English although
        // they share a form.
        const std::string text = strings.countedFormat(key, count, {std::int64_t{0}, std::int64_t{0}});
        // Needed besides the size checks below: in a language with one category, the same
        // unavailable text for each count would also make exactly one text and pass them.
        EXPECT_NE(text, kUnavailableOther) << language << " " << key;
        EXPECT_NE(text, kUnavailableJapanese) << language << " " << key;
        textsByCategory[name(pluralCategory(language, count))].insert(text);
      }
      std::set<std::string> all;
      for (const auto& [category, texts] : textsByCategory) {
        EXPECT_EQ(texts.size(), 1u) << language << " " << key << " " << category;
        all.insert(texts.begin(), texts.end());
      }
      // English has to end with two texts, one from the count 1 and one shared by 0, 2, 5 and 21;
      // Japanese has to end with one. A smaller number means that two categories have the same
      // wording.
      EXPECT_EQ(all.size(), pluralCategories(language).size()) << language << " " << key;
    }
  }
}

}  // namespace
}  // namespace morve::app
