/*
 * Turns text keys, report words and error codes into display text in one of four languages. A
 * language selection is resolved to a code once, when a strings object is built, and each lookup
 * then reads that language's table in the bundle, falls back to the English table, and ends at a
 * fixed "unavailable" text, so callers get a string even when nothing is found. Report words and
 * error codes are first mapped to keys and then take the same path. Placeholders are filled in
 * last, on the text the lookup returned.
 */
#include "strings/localization.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"
#include "strings/plural_forms.h"
#include "strings/strings_table.h"

namespace morve::app {

namespace {

constexpr std::array<std::string_view, 4> kSupportedCodes{kEnglish, kJapanese, kSimplifiedChinese,
                                                           kTraditionalChinese};

// Folds ASCII letters only, whatever the process locale; the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string uppered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An unset variable and one set to nothing both come back empty, so the callers treat them alike.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// "ja_JP.UTF-8@euro" -> "ja_JP".
std::string localeTag(std::string_view locale) {
  // With neither character present the cut is npos, and substr then keeps the whole text.
  const std::size_t cut = locale.find_first_of(".@");
  return std::string(locale.substr(0, cut));
}

bool isPosixLocale(std::string_view tag) { return tag.empty() || tag == "C" || tag == "POSIX"; }

// Returns at least one piece: empty text gives one empty piece, which is why matchedLanguage may
// call front() unchecked. Neighbouring separators give empty pieces, so "ja::en" becomes "ja", ""
// and "en".
std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// The platform's best match of one tag among the four codes, by its
// language, script and region subtags.
std::optional<std::string> matchedLanguage(std::string_view tag) {
  // Splits at "-" only; resolvedLanguageCode has already turned "_" into "-", so "zh_TW" arrives
  // here as "zh-TW".
  const std::vector<std::string> parts = splitAt(lowered(tag), '-');
  const std::string& language = parts.front();
  if (language == "en") return std::string(kEnglish);
  if (language == "ja") return std::string(kJapanese);
  if (language != "zh") return std::nullopt;
  // Script is searched through the whole tag before any region is considered, so "zh-Hans-HK" is
  // Simplified although "hk" alone means Traditional. A Chinese tag with neither a known script
  // nor one of the three regions, such as "zh" or "zh-SG", ends as Simplified.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "hant") return std::string(kTraditionalChinese);
    if (parts[i] == "hans") return std::string(kSimplifiedChinese);
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "tw" || parts[i] == "hk" || parts[i] == "mo") return std::string(kTraditionalChinese);
  }
  return std::string(kSimplifiedChinese);
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// English is the language every lookup can fall back to, so its folder marks a usable bundle. The
// empty check keeps "" from probing "/Contents/Resources" at the file system's root.
bool holdsEnglishTables(const std::string& bundle) {
  return !bundle.empty() && isDirectory(bundle + "/Contents/Resources/en.lproj");
}

// The label maps: the word, exactly, and its "AlphaLocalizable" key.
struct Label {
  std::string_view word;
  std::string_view key;
};

constexpr std::array<Label, 16> kOutcomeLabels{{
    {"SUCCESS", "reportSuccess"},
    {"COMPLETE", "reportSuccess"},
    {"PASS", "reportStagePass"},
    {"FAILED", "reportFailedResult"},
    {"FAIL", "reportStageFailed"},
    {"CANCELLED", "reportCancelledResult"},
    {"SKIPPED", "reportNotRunResult"},
    {"NOT_RUN", "reportNotRunResult"},
    {"READY", "reportRecoveryReady"},
    {"PENDING", "reportRecoveryPending"},
    {"UNKNOWN", "unknown"},
    {"UNVERIFIED", "notObserved"},
    {"NOT_OBSERVED", "notObserved"},
    {"NOT_PERFORMED", "completionNotPerformed"},
    {"UNCHANGED", "reportMetadataUnchanged"},
    {"Durable", "reportDurablySaved"},
}};
// Differs from "COMPLETE" in the table above by case alone, and has another key: "COMPLETE" reads
// as reportSuccess, "Complete" as parallelTargetComplete. Folding case in these lookups would
// merge the two.
constexpr Label kOutcomeComplete{"Complete", "parallelTargetComplete"};

constexpr std::array<Label, 15> kPhaseLabels{{
    {"Preparing", "preparingDetail"},
    {"Formatting", "formatTitle"},
    {"FORMAT", "formatTitle"},
    {"Copying", "copyTitle"},
    {"COPY", "copyTitle"},
    {"Verifying", "verifyTitle"},
    {"VERIFY", "verifyTitle"},
    {"Finalization", "parallelTargetRecovering"},
    {"FINALIZATION", "parallelTargetRecovering"},
    {"Finalizing", "parallelTargetRecovering"},
    {"Host Returning", "hostReturnTitle"},
    {"Recovery Pending", "recoveryPendingTitle"},
    {"Cancelling", "cancelTitle"},
    {"COMPLETE", "completeDetail"},
    {"", ""},
}};

constexpr std::array<Label, 2> kExecutionLabels{{
    {"Serial", "executionSerial"},
    {"Parallel", "executionParallel"},
}};

template <std::size_t N>
std::optional<std::string_view> labelKey(const std::array<Label, N>& labels, std::string_view word) {
  // The match is exact, case included. An entry with an empty key never matches, so phase("")
  // finds no label and returns the empty word instead of looking up an empty key.
  for (const Label& label : labels) {
    if (!label.key.empty() && label.word == word) return label.key;
  }
  return std::nullopt;
}

// Codes with a text of their own, under "error_" and the code. They must be in upper case, since
// errorKey compares them with the raised code.
constexpr std::array<std::string_view, 13> kExactErrorCodes{
    "SOURCE_XATTR_REVIEW", "SOURCE_RESOURCE_FORK_NOT_PAYLOAD", "UNKNOWN_DOT_INCLUDED_V1",
    "APPLEDOUBLE_RESOURCE_FORK_PRESENT", "SOURCE_WARNING", "AUTHORIZATION", "SERVICE", "FORMAT", "COPY", "VERIFY",
    "RECOVERY", "OPERATION", "PREFLIGHT"};

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Reads a decimal run at `pos`; nothing when there is none.
std::optional<std::size_t> decimalAt(std::string_view text, std::size_t& pos) {
  std::size_t value = 0;
  const std::size_t start = pos;
  // Six digits at most, so the value cannot overflow. A longer run stops with pos on its seventh
  // digit, where formatText then finds no "$" and takes the number for no position.
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6) {
    value = value * 10 + static_cast<std::size_t>(text[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

// The argument's own type decides how it is written, not the conversion letter: a string given to
// "%d" is still inserted as text.
std::string argumentText(const FormatArgument& argument) {
  if (const auto* text = std::get_if<std::string>(&argument)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&argument)) return std::to_string(*number);
  return std::to_string(std::get<std::uint64_t>(argument));
}

}  // namespace

std::vector<std::string> preferredLanguagesFromEnvironment() {
  std::string locale;
  // The first variable that is not empty decides, even when it says "C"; later ones are not
  // consulted then.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = environmentValue(name);
    if (!locale.empty()) break;
  }
  const std::string localeLanguage = localeTag(locale);
  std::vector<std::string> preferred;
  // A "C" or "POSIX" locale, or none, yields an empty list and leaves LANGUAGE unread; the
  // resolver takes an empty list as English.
  if (isPosixLocale(localeLanguage)) return preferred;
  // LANGUAGE entries go ahead of the locale: LANG=ja_JP.UTF-8 with LANGUAGE=zh_TW:en gives zh_TW,
  // en, ja_JP. An unset LANGUAGE splits into one empty entry, which the check drops.
  for (const std::string& entry : splitAt(environmentValue("LANGUAGE"), ':')) {
    const std::string tag = localeTag(entry);
    if (!isPosixLocale(tag)) preferred.push_back(tag);
  }
  preferred.push_back(localeLanguage);
  return preferred;
}

std::string resolvedLanguageCode(std::string_view selection, const std::vector<std::string>& preferredLanguages) {
  std::string tag;
  if (selection == kSystemSelection) {
    // Only the first preference counts: "fr" followed by "ja" resolves to English.
    tag = preferredLanguages.empty() ? std::string(kEnglish) : preferredLanguages.front();
  } else {
    tag = std::string(selection);
  }
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  const std::string folded = lowered(tag);
  // Returns the table's own spelling, not the caller's: "ZH_hant" becomes "zh-Hant". The code
  // later names a ".lproj" folder, so its case matters on a case-sensitive file system.
  for (const std::string_view code : kSupportedCodes) {
    if (folded == lowered(code)) return std::string(code);
  }
  if (std::optional<std::string> matched = matchedLanguage(tag)) return *matched;
  return std::string(kEnglish);
}

std::string resolvedLanguageCode(std::string_view selection) {
  return resolvedLanguageCode(selection, preferredLanguagesFromEnvironment());
}

std::string resourceBundleFor(std::string_view executablePath) {
  std::string mainBundle;
  if (const std::optional<std::string> contents = bundleContentsFolder(executablePath)) {
    mainBundle = std::filesystem::path(*contents).parent_path().string();
  }
  if (holdsEnglishTables(mainBundle)) return mainBundle;
  // Climbs from the executable to the nearest enclosing ".app" that holds the tables, which serves
  // a program whose own bundle has none. The walk ends at the root, or at the empty path when the
  // given path was relative.
  std::filesystem::path walk = std::filesystem::path(executablePath).lexically_normal();
  while (!walk.empty() && walk != walk.root_path()) {
    if (walk.extension() == ".app" && holdsEnglishTables(walk.string())) return walk.string();
    walk = walk.parent_path();
  }
  // Nothing held the tables: the main bundle is returned all the same, and is empty when the
  // executable lies in no bundle.
  return mainBundle;
}

std::string resourceBundle() {
  try {
    return resourceBundleFor(currentExecutablePath());
  } catch (const SystemPathError&) {
    // An empty path makes lookedUp skip the tables and return its "unavailable" text.
    return {};
  }
}

// Understands "%%" and the conversions @, d, i and u, with an optional position such as "%2$@" and
// optional length letters. Anything else after "%" is copied to the output as it stands.
std::string formatText(std::string_view format, const std::vector<FormatArgument>& arguments) {
  std::string out;
  std::size_t next = 0;
  std::size_t pos = 0;
  while (pos < format.size()) {
    const char c = format[pos];
    if (c != '%') {
      out += c;
      ++pos;
      continue;
    }
    const std::size_t start = pos++;
    if (pos < format.size() && format[pos] == '%') {
      out += '%';
      ++pos;
      continue;
    }
    std::optional<std::size_t> position;
    std::size_t probe = pos;
    // Reads ahead on a copy of the offset, so pos moves only when digits, "$" and a position of at
    // least 1 are all there. "%2$@" gives index 1.
    if (const std::optional<std::size_t> number = decimalAt(format, probe);
        number && probe < format.size() && format[probe] == '$' && *number > 0) {
      position = *number - 1;
      pos = probe + 1;
    }
    // Length letters are skipped because each argument carries its own type; "%lld" and "%d" come
    // out the same.
    while (pos < format.size() && (format[pos] == 'l' || format[pos] == 'q' || format[pos] == 'z' ||
                                   format[pos] == 'h' || format[pos] == 'j' || format[pos] == 't')) {
      ++pos;
    }
    // The format ended inside a placeholder, as in "50%" or "%ll"; the unfinished piece is kept as
    // text.
    if (pos >= format.size()) {
      out.append(format.substr(start));
      break;
    }
    const char conversion = format[pos++];
    // An unknown conversion uses up no argument. For "%.2f", "%." is copied here and "2f" follows
    // as plain text.
    if (conversion != '@' && conversion != 'd' && conversion != 'i' && conversion != 'u') {
      out.append(format.substr(start, pos - start));
      continue;
    }
    // Explicit positions leave the running count alone: "%2$@ %@" with a and b gives "b a". A
    // placeholder with no matching argument adds nothing.
    const std::size_t index = position ? *position : next++;
    if (index < arguments.size()) out += argumentText(arguments[index]);
  }
  return out;
}

// The environment is read here for the system selection; a later change to it does not alter this
// object's language.
LocalizedStrings::LocalizedStrings(std::string_view selection, std::string bundlePath, std::string tableName)
    : languageCode_(resolvedLanguageCode(selection)),
      bundlePath_(std::move(bundlePath)),
      tableName_(std::move(tableName)) {}

std::string LocalizedStrings::lookedUp(std::string_view key, std::optional<std::int64_t> count) const {
  std::vector<std::string_view> codes;
  if (!bundlePath_.empty()) codes.push_back(languageCode_);
  // English is added only when it is not already the language, so its table is not tried twice.
  if (!bundlePath_.empty() && languageCode_ != kEnglish) codes.push_back(kEnglish);
  for (const std::string_view code : codes) {
    const std::string path =
        bundlePath_ + "/Contents/Resources/" + std::string(code) + ".lproj/" + tableName_ + ".strings";
    const std::optional<std::map<std::string, std::string>> table = readStringsTable(path);
    if (!table) continue;
    // Gives a pointer into this round's table, valid only until the next language is tried; the
    // returns below copy the text. A value equal to the missing marker counts as absent, so the
    // search goes on.
    const auto value = [&](const std::string& name) -> const std::string* {
      const auto found = table->find(name);
      return found == table->end() || found->second == kMissingMarker ? nullptr : &found->second;
    };
    if (count) {
      // The plural category follows the language of the table being read, not the selected one, so
      // an English fallback uses English plural forms. Without a form for the count, the plain key
      // of the same table is tried before the next language.
      if (const std::string* form = value(pluralFormKey(key, pluralCategory(code, *count)))) return *form;
    }
    if (const std::string* text = value(std::string(key))) return *text;
  }
  return std::string(languageCode_ == kJapanese ? kUnavailableJapanese : kUnavailableOther);
}

std::string LocalizedStrings::text(std::string_view key) const { return lookedUp(key, std::nullopt); }

std::string LocalizedStrings::countedText(std::string_view key, std::int64_t count) const {
  return lookedUp(key, count);
}

std::string LocalizedStrings::format(std::string_view key, const std::vector<FormatArgument>& arguments) const {
  return formatText(text(key), arguments);
}

// Both tables come from one bundle. A path given as empty is not the same as none: it stops the
// search for a bundle, and lookups then return the "unavailable" text.
AlphaStrings::AlphaStrings(std::string_view selection, std::optional<std::string> bundlePath)
    : selection_(selection),
      newStrings_(selection, bundlePath ? *bundlePath : resourceBundle(), std::string(kAlphaTable)),
      inherited_(selection, bundlePath ? *bundlePath : resourceBundle(), std::string(kLocalizableTable)) {}

std::string AlphaStrings::format(std::string_view key, const std::vector<FormatArgument>& arguments) const {
  return newStrings_.format(key, arguments);
}

// The count only chooses the plural form. A text that shows the number needs it among the
// arguments as well.
std::string AlphaStrings::countedFormat(std::string_view key, std::int64_t count,
                                        const std::vector<FormatArgument>& arguments) const {
  return formatText(newStrings_.countedText(key, count), arguments);
}

// Reads the other table than format does, so the same key may give a different text here.
std::string AlphaStrings::v1Format(std::string_view key, const std::vector<FormatArgument>& arguments) const {
  return formatText(inherited_.text(key), arguments);
}

std::string AlphaStrings::outcome(std::string_view word) const {
  // A word without a label is returned unchanged, here as in phase and execution.
  if (word == kOutcomeComplete.word) return t(kOutcomeComplete.key);
  if (const std::optional<std::string_view> key = labelKey(kOutcomeLabels, word)) return t(*key);
  return std::string(word);
}

std::string AlphaStrings::phase(std::string_view word) const {
  if (const std::optional<std::string_view> key = labelKey(kPhaseLabels, word)) return t(*key);
  return std::string(word);
}

std::string AlphaStrings::execution(std::string_view word) const {
  if (const std::optional<std::string_view> key = labelKey(kExecutionLabels, word)) return t(*key);
  return std::string(word);
}

std::string AlphaStrings::errorKey(std::string_view code) {
  const std::string upper = uppered(code);
  // Exact codes go first, so "SOURCE_XATTR_REVIEW" keeps its own text while another code
  // containing "SOURCE_XATTR" falls to error_SOURCE_WARNING below.
  for (const std::string_view exact : kExactErrorCodes) {
    if (upper == exact) return "error_" + upper;
  }
  if (containsAny(upper, {"SOURCE_IDENTITY"})) return "sourceIdentityUnavailable";
  if (containsAny(upper, {"CONTROL_BINDING"})) return "controlBindingUnavailable";
  // Has to precede the plain "AUTHORIZATION" test further down, which would match these codes too.
  if (containsAny(upper, {"AUTHORIZATION_ACTIVATION_BINDING"})) return "authorizationOriginUnavailable";
  if (containsAny(upper, {"SOURCE_WARN", "SOURCE_XATTR"})) return "error_SOURCE_WARNING";
  // Prefixes are tested before the words inside a code: "REPORT_COPY_FAILED" is an OPERATION
  // error, not a COPY one.
  if (upper.starts_with("BRIDGE_") || upper.starts_with("REPORT_") || upper.starts_with("NATIVE_CLIENT_")) {
    return "error_OPERATION";
  }
  // From here the first group that matches wins, so the order ranks the groups: "FORMAT_CLEANUP"
  // is RECOVERY, and "COPY_VERIFY_FAILED" is VERIFY.
  if (containsAny(upper, {"RECOVERY", "HOST_RETURN", "CLEANUP"})) return "error_RECOVERY";
  if (containsAny(upper, {"AUTHORIZATION"})) return "error_AUTHORIZATION";
  if (containsAny(upper, {"SERVICE", "BROKER"})) return "error_SERVICE";
  if (containsAny(upper, {"FORMAT"})) return "error_FORMAT";
  if (containsAny(upper, {"VERIFY", "VERIFIER"})) return "error_VERIFY";
  if (containsAny(upper, {"COPY", "WRITER"})) return "error_COPY";
  return "error_GENERIC";
}

std::string AlphaStrings::displayDiagnostic(std::string_view diagnostic) const {
  // The code is the first piece between ":", " " and an em dash.
  static constexpr std::string_view kEmDash = "\xE2\x80\x94";
  std::string code;
  std::size_t pos = 0;
  // Separators before the code are skipped, and the first one after it ends the loop:
  // "COPY_FAILED: disk full" gives "COPY_FAILED". The dash is three bytes in UTF-8 and is compared
  // and skipped as one unit.
  while (pos < diagnostic.size()) {
    if (diagnostic[pos] == ':' || diagnostic[pos] == ' ') {
      if (!code.empty()) break;
      ++pos;
    } else if (diagnostic.substr(pos, kEmDash.size()) == kEmDash) {
      if (!code.empty()) break;
      pos += kEmDash.size();
    } else {
      code += diagnostic[pos++];
    }
  }
  // Reached for an empty diagnostic or one of separators only; errorKey maps "UNKNOWN" to
  // error_GENERIC.
  if (code.empty()) code = "UNKNOWN";
  // The whole diagnostic follows on its own line, so no detail is lost when the code maps to a
  // general text.
  return errorText(code) + "\n" + std::string(diagnostic);
}

std::optional<std::pair<std::string, std::string>> resolvedUserGuide(std::string_view preferredLanguageCode) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kGuides{{
      {"en", "User Guide En.html"},
      {"ja", "User Guide Ja.html"},
      {"zh-Hans", "User Guide Zh-Hans.html"},
  }};
  std::vector<std::string_view> candidates{preferredLanguageCode};
  // A language without a guide, such as "zh-Hant", gets the English one. Codes are compared
  // exactly, so they must be spelled as resolvedLanguageCode returns them.
  if (preferredLanguageCode != kEnglish) candidates.push_back(kEnglish);
  for (const std::string_view candidate : candidates) {
    for (const auto& [code, file] : kGuides) {
      if (code == candidate) return std::make_pair(std::string(code), std::string(file));
    }
  }
  return std::nullopt;
}

}  // namespace morve::app
