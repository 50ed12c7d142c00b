// The application's texts: one language out of four ("en", "ja",
// "zh-Hans", "zh-Hant") resolved once from a selection, and two string
// tables ("AlphaLocalizable" for plain keys, "Localizable" for the closed
// key set) read from "<bundle>/Contents/Resources/<code>.lproj/". A lookup
// falls back to English and then to the unavailability text; it never fails
// and never shows the key. Ambrel and the report writer share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "strings/language_codes.h"

namespace morve::app {

// The default value of a table lookup; getting it back means "missing".
inline constexpr std::string_view kMissingMarker = "__QEL_MISSING_LOCALIZATION__";
inline constexpr std::string_view kUnavailableJapanese = "翻訳を読み込めません";
inline constexpr std::string_view kUnavailableOther = "Translation unavailable";

inline constexpr std::string_view kAlphaTable = "AlphaLocalizable";
inline constexpr std::string_view kLocalizableTable = "Localizable";

// The user's preferred languages as the environment names them, most
// preferred first, each written as a tag ("ja_JP", "zh_TW", "en_US"):
// the locale of messages is LC_ALL, else LC_MESSAGES, else LANG (the first
// that is set and not empty); when it is unset, "C" or "POSIX" the list is
// empty (English). Otherwise the entries of LANGUAGE (colon-separated) come
// first, then that locale. Codesets (".UTF-8") and modifiers ("@euro") are
// dropped.
std::vector<std::string> preferredLanguagesFromEnvironment();

// One of the four codes for a selection: "system" stands for the first of
// `preferredLanguages` ("en" when there is none); "_" reads as "-"; a tag
// equal to a code ignoring case is that code; otherwise a tag is matched by
// its language: "ja..." is "ja"; "zh" with the script Hant, or the region
// TW, HK or MO, is "zh-Hant", any other "zh" is "zh-Hans"; "en..." and
// everything else is "en".
std::string resolvedLanguageCode(std::string_view selection, const std::vector<std::string>& preferredLanguages);

// resolvedLanguageCode with the environment's preferred languages.
std::string resolvedLanguageCode(std::string_view selection);

// The bundle folder ("<name>.app") that holds the string tables for the
// program at `executablePath`: its own bundle when that holds
// "Contents/Resources/en.lproj", otherwise the nearest enclosing ".app"
// folder that does; failing both, its own bundle (or empty outside one),
// where every lookup falls through to the unavailability text.
std::string resourceBundleFor(std::string_view executablePath);

// resourceBundleFor this program's file (/proc/self/exe).
std::string resourceBundle();

// A format argument: text fills "%@", integers fill integer placeholders.
using FormatArgument = std::variant<std::string, std::int64_t, std::uint64_t>;

// printf-style substitution of "%@", "%d", "%i", "%u" (with the length
// modifiers l, ll, q, z), positional forms ("%2$@") and "%%". Integers are
// written in plain decimal digits, as all four languages write them. A
// placeholder without an argument is left out; an unknown one is kept.
std::string formatText(std::string_view format, const std::vector<FormatArgument>& arguments);

// One table in one resolved language.
class LocalizedStrings {
 public:
  LocalizedStrings(std::string_view selection, std::string bundlePath, std::string tableName);

  const std::string& languageCode() const { return languageCode_; }

  // The text of `key`: the resolved language, then English, then the
  // unavailability text of the resolved language.
  std::string text(std::string_view key) const;
  std::string format(std::string_view key, const std::vector<FormatArgument>& arguments) const;
  // text(key) in the form for `count` (plural_forms.h): the language that
  // holds the key gives both the category and the form, and a form it lacks
  // is its text of `key` itself, never another language's form.
  std::string countedText(std::string_view key, std::int64_t count) const;

 private:
  std::string lookedUp(std::string_view key, std::optional<std::int64_t> count) const;

  std::string languageCode_;
  std::string bundlePath_;
  std::string tableName_;
};

// The application's lookup over both tables, built from one selection.
class AlphaStrings {
 public:
  explicit AlphaStrings(std::string_view selection = kSystemSelection, std::optional<std::string> bundlePath = {});

  const std::string& selection() const { return selection_; }
  const std::string& languageCode() const { return newStrings_.languageCode(); }

  // "AlphaLocalizable".
  std::string t(std::string_view key) const { return newStrings_.text(key); }
  std::string format(std::string_view key, const std::vector<FormatArgument>& arguments) const;
  // format in the form for `count`: every text that puts a count before a
  // noun is formatted with this, the count being the one the noun follows.
  std::string countedFormat(std::string_view key, std::int64_t count,
                            const std::vector<FormatArgument>& arguments) const;
  // "Localizable", formatted in the resolved language of "AlphaLocalizable".
  std::string v1(std::string_view key) const { return inherited_.text(key); }
  std::string v1Format(std::string_view key, const std::vector<FormatArgument>& arguments) const;

  // The runner's outcome, phase and execution words as labels; a word the
  // maps do not hold comes back unchanged.
  std::string outcome(std::string_view word) const;
  std::string phase(std::string_view word) const;
  std::string execution(std::string_view word) const;

  // The "AlphaLocalizable" key for an error or reason code, and its text.
  static std::string errorKey(std::string_view code);
  std::string errorText(std::string_view code) const { return t(errorKey(code)); }

  // The text of a diagnostic line's code, a line feed, then the line.
  std::string displayDiagnostic(std::string_view diagnostic) const;

 private:
  std::string selection_;
  LocalizedStrings newStrings_;
  LocalizedStrings inherited_;
};

// The installed user guide's file name for a language: the code itself,
// then "en"; there is no Traditional Chinese guide.
std::optional<std::pair<std::string, std::string>> resolvedUserGuide(std::string_view preferredLanguageCode);

}  // namespace morve::app
