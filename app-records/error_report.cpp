/*
 * Turns the diagnostics of a failed operation into a redacted text report and saves it. The
 * constructor settles each field once, from the diagnostics or else from the caller's arguments,
 * and passes free text through the redaction table. Source, target and warning entries are kept as
 * received and redacted when they are printed, so new output from them needs the same treatment.
 * Rendering picks the wording for the requested language, and saving checks the destination folder
 * before it publishes the rendered text.
 */
#include "app-records/error_report.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app-records/text_cut.h"
#include "platform/bytes.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"
#include "platform/uuid.h"
#include "strings/localization.h"

namespace morve::app {

namespace {

using nlohmann::json;

// Longest text that reaches the rules; what lies beyond it is dropped before matching, which also
// bounds the work of each pattern.
constexpr std::size_t kCut = 4096;

// The pattern uses ICU syntax. ICU also interprets the replacement, where "$" starts a group
// reference and a backslash an escape, so neither can be used there as plain text.
struct Rule {
  const char* pattern;
  const char* replacement;
};

// The redaction table, in order. The path rule covers the Linux places of
// user data and of the system's own state besides the macOS ones.
constexpr std::array<Rule, 6> kRules{{
    {R"((?im)^.*(?:\b(?:password|passwd|license[ _-]?key|api[ _-]?(?:key|token)|authorizationexternalform|authorization[ _-]?credential|secret|credential|access[ _-]?token)(?:["']?\s*[:=]\s*|\s+)|\bBearer\s+)\S.*$)",
     "[REDACTED]"},
    {R"((?i)https?://[^\s]+)", "[URL REDACTED]"},
    {R"([\w.+-]+@[\w.-]+\.[A-Za-z]{2,})", "[EMAIL REDACTED]"},
    {R"((?<![A-Za-z0-9])/(?:Users|Volumes|private|tmp|var|System|Applications|opt|Library|home|dev|media|run|mnt|root|srv|proc|sys|etc)/[^\n\t"]*)",
     "[PATH REDACTED]"},
    {R"((?<![A-Za-z0-9])[A-Za-z]:[\\/][^\n\t"]*)", "[PATH REDACTED]"},
    {R"(\b[A-Za-z0-9+/=_-]{80,}\b)", "[OPAQUE DATA REDACTED]"},
}};

// Bytes that are not valid UTF-8 become U+FFFD, so text that went through a rule can differ from
// its input even where nothing matched.
icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string applyRule(const std::string& text, const Rule& rule) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(unicode(rule.pattern), 0, status));
  if (U_FAILURE(status)) return text;
  // The matcher refers to the pattern and the input without owning either, so both must stay in
  // named variables until the replacement is done.
  const icu::UnicodeString input = unicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString result = matcher->replaceAll(unicode(rule.replacement), status);
  return U_FAILURE(status) ? text : utf8(result);
}

// Searches anywhere in the text, so a pattern meant for the whole text must carry its own ^ and $.
// An ICU failure reads as no match, which in relativePath means the name gets the full set of
// rules.
bool matches(std::string_view text, const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(unicode(pattern), 0, status));
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString input = unicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
  return U_SUCCESS(status) && matcher->find();
}

std::string cutAndRedact(std::string_view text) { return RoroErrorDiagnosticReport::redact(text); }

// One entry that is not an object rejects the whole list. An empty array passes, so an empty
// "source" in the diagnostics stays empty and is not filled from the caller's names.
bool isListOfObjects(const json& value) {
  if (!value.is_array()) return false;
  for (const json& entry : value) {
    if (!entry.is_object()) return false;
  }
  return true;
}

json firstEntries(const json& list, std::size_t count) {
  json out = json::array();
  for (std::size_t i = 0; i < list.size() && i < count; ++i) out.push_back(list[i]);
  return out;
}

// Changes ASCII letters only and ignores the process locale, so codes compare the same way on
// every system.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// The first matching group wins, so the order of the tests is part of the result. For example
// "broker_copy_failed" contains both BROKER and COPY and gives error_SERVICE, because the service
// test comes first.
std::string messageKey(const std::string& code) {
  const std::string u = upper(code);
  if (containsAny(u, {"SOURCE_WARNING", "SOURCE_XATTR"})) return "error_SOURCE_WARNING";
  if (containsAny(u, {"RECOVERY", "HOST_RETURN", "CLEANUP"})) return "error_RECOVERY";
  if (containsAny(u, {"AUTHORIZATION"})) return "error_AUTHORIZATION";
  if (containsAny(u, {"SERVICE", "BROKER"})) return "error_SERVICE";
  if (containsAny(u, {"FORMAT"})) return "error_FORMAT";
  if (containsAny(u, {"VERIFY", "VERIFIER"})) return "error_VERIFY";
  if (containsAny(u, {"COPY", "WRITER"})) return "error_COPY";
  return "error_GENERIC";
}

// Skips empty pieces between colons: "::COPY:detail" gives "COPY", while an empty text or ":"
// gives "UNKNOWN".
std::string firstCodePiece(const std::string& diagnostic) {
  std::size_t start = 0;
  while (start <= diagnostic.size()) {
    const std::size_t end = diagnostic.find(':', start);
    const std::string piece = diagnostic.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty()) return piece;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "UNKNOWN";
}

std::string nowIso8601() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Two digits at `at` in `text`, or nothing when the text is shorter or they
// are not digits.
std::optional<int> twoDigits(std::string_view text, std::size_t at) {
  // The length is tested first, so the two index reads stay inside the view.
  if (at + 2 > text.size() || !isDigit(text[at]) || !isDigit(text[at + 1])) return std::nullopt;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// An ISO 8601 time with a zone ("Z" or "+HH:MM"/"-HH:MM"), with or without a
// fraction of a second; nothing when it does not read as one. The text comes
// from the runner, so every step is bounded by its length.
std::optional<std::time_t> parseIso8601(const std::string& text) {
  // strptime stops at the first NUL, so a text that holds one would be judged by its front part
  // alone.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (end == nullptr) return std::nullopt;
  const std::string_view whole(text);
  // From here on the position is an index into the view, checked against its size before each
  // read.
  std::size_t at = static_cast<std::size_t>(end - text.c_str());
  if (at < whole.size() && whole[at] == '.') {
    ++at;
    // A point needs at least one digit after it. The fraction is skipped, not rounded into the
    // seconds.
    if (at >= whole.size() || !isDigit(whole[at])) return std::nullopt;
    while (at < whole.size() && isDigit(whole[at])) ++at;
  }
  // A time without a zone is refused, since it does not name one definite instant.
  if (at >= whole.size()) return std::nullopt;
  const std::string_view zone = whole.substr(at);
  // timegm reads the fields as UTC, whatever zone the computer is set to.
  if (zone == "Z") return ::timegm(&parts);
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  const std::optional<int> hours = twoDigits(zone, 1);
  const std::optional<int> minutes = twoDigits(zone, 4);
  if (!hours || !minutes || *minutes > 59) return std::nullopt;
  const int sign = zone[0] == '+' ? 1 : -1;
  // The offset is subtracted to reach UTC: 12:00:00+09:00 loses 32400 seconds and becomes
  // 03:00:00, while -05:30 adds 19800.
  return ::timegm(&parts) - sign * (*hours * 3600 + *minutes * 60);
}

// Codes that explanation tries in this order when it looks for the string key behind an English
// message. If two keys share the same English sentence, the earlier one is used.
constexpr std::array<const char*, 16> kExplanationCodes{
    "SOURCE_CHANGED", "TARGET_REMOVED", "SOURCE_XATTR_REVIEW", "SOURCE_RESOURCE_FORK_NOT_PAYLOAD", "UNKNOWN_DOT_INCLUDED_V1",
    "APPLEDOUBLE_RESOURCE_FORK_PRESENT", "SOURCE_WARNING", "AUTHORIZATION", "SERVICE", "FORMAT", "COPY", "VERIFY",
    "RECOVERY", "OPERATION", "PREFLIGHT", "GENERIC"};

// A key that is missing or not text gives the fallback, which takes the same path through
// redaction as a real value.
std::string valueText(const json& entry, const char* key, const std::string& fallback) {
  return cutAndRedact(jsonText(entry, key).value_or(fallback));
}

// The system's own folders: programs, libraries, configuration, devices,
// kernel interfaces and service state.
constexpr std::array<std::string_view, 14> kSystemFolders{"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64",
                                                          "/libx32", "/opt", "/proc", "/run", "/sbin", "/sys", "/usr"};

}  // namespace

const char* name(ErrorReportErrorCode code) {
  switch (code) {
    case ErrorReportErrorCode::invalidFileName: return "invalidFileName";
    case ErrorReportErrorCode::writeFailed: return "writeFailed";
  }
  return "unknown";
}

namespace {

// The <string> value that follows <key>`key`</key> in a property list.
std::optional<std::string> plistString(const std::string& plist, std::string_view key) {
  const std::string keyElement = "<key>" + std::string(key) + "</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  // A plain text search, not an XML parse: the first matching key counts, only white space may
  // stand before its <string>, and entities in the value stay undecoded. An empty value counts as
  // absent.
  std::size_t at = plist.find(keyElement);
  if (at == std::string::npos) return std::nullopt;
  at = plist.find_first_not_of(" \t\r\n", at + keyElement.size());
  if (at == std::string::npos || plist.compare(at, kOpen.size(), kOpen) != 0) return std::nullopt;
  at += kOpen.size();
  const std::size_t end = plist.find(kClose, at);
  if (end == std::string::npos || end == at) return std::nullopt;
  return plist.substr(at, end - at);
}

}  // namespace

BundleVersion readBundleVersion(const std::string& bundle) {
  std::ifstream file(bundle + "/Contents/Info.plist", std::ios::binary);
  // With no readable file all three facts stay absent, and the report prints "UNVERIFIED" for
  // them.
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  const std::string plist = text.str();
  return {.version = plistString(plist, "CFBundleShortVersionString"),
          .build = plistString(plist, "CFBundleVersion"),
          .revision = plistString(plist, "MorveCandidateRevision")};
}

bool isSystemFolder(std::string_view folder) {
  // An empty folder is treated like the root, so a path that resolves to nothing is refused.
  if (folder == "/" || folder.empty()) return true;
  // The desktop mounts a user's removable volumes at /run/media/<user>/<volume>;
  // the rest of /run is the system's runtime state.
  constexpr std::string_view kRemovableMedia = "/run/media/";
  if (folder.starts_with(kRemovableMedia)) {
    const std::string_view below = folder.substr(kRemovableMedia.size());
    const std::size_t slash = below.find('/');
    // Needs a user and a volume below the prefix. "/run/media/user/DISK" leaves "user/DISK" with
    // the slash at 4 and is allowed; "/run/media/user" has no slash left and falls through to the
    // "/run" entry below.
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < below.size()) return false;
  }
  for (const std::string_view system : kSystemFolders) {
    // The added slash keeps the match to whole components, so "/lib" covers "/lib/x" but not
    // "/library".
    if (folder == system || folder.starts_with(std::string(system) + "/")) return true;
  }
  // /var holds the system's state, apart from its temporary folder.
  if (folder == "/var") return true;
  if (folder.starts_with("/var/") && !(folder == "/var/tmp" || folder.starts_with("/var/tmp/"))) return true;
  return false;
}

std::string RoroErrorDiagnosticReport::redact(std::string_view text, bool allowDCPName) {
  // The cut comes first, then each rule works on the output of the one before it, so changing the
  // table's order can change the result.
  std::string out = firstCharacters(text, kCut);
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    // Index 5 is the opaque-token rule, the last in the table. Adding or moving rules means
    // adjusting this number, or the exemption would switch off a different rule.
    if (allowDCPName && i == 5) continue;
    out = applyRule(out, kRules[i]);
  }
  return out;
}

// Splits the path at slashes, refuses the whole path if one component is unclean, and otherwise
// redacts each component by itself and joins them again.
std::string RoroErrorDiagnosticReport::relativePath(std::string_view path) {
  static const char* const kRedacted = "[PATH REDACTED]";
  if (path.starts_with("/") || path.size() >= 4096) return kRedacted;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    // Doubled, leading or trailing slashes yield an empty piece, as does an empty path, and the
    // check below turns that into the redacted marker.
    pieces.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (const std::string& piece : pieces) {
    if (piece.empty() || piece == "." || piece == ".." || piece.find_first_of("\\:") != std::string::npos) {
      return kRedacted;
    }
    for (const char c : piece) {
      // The cast matters where char is signed: bytes of 0x80 and above in UTF-8 names would be
      // negative and pass for control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return kRedacted;
    }
    // DCP names are long runs of letters, digits, "_" and "-", which the opaque-token rule would
    // blank once they reach 80 characters. A name counts as one if it is a UUID file name ending
    // in .xml or .mxf, or if it ends like "_SMPTE_OV" and also holds a content mark such as
    // "_FTR-". The other five rules still apply to it.
    const bool dcpName =
        matches(piece, R"(^(?:CPL_|PKL_)?[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}(?:_[A-Za-z0-9_-]+)?\.(?:xml|mxf)$)") ||
        (matches(piece, R"(^[A-Za-z0-9_-]+_(?:IOP|SMPTE)_(?:OV|VF)$)") &&
         containsAny(piece, {"_FTR_", "_TLR_", "_FTR-", "_TLR-", "_EVT-"}));
    out += (out.empty() ? "" : "/") + redact(piece, dcpName);
  }
  return out;
}

RoroErrorDiagnosticReport::RoroErrorDiagnosticReport(const json& diagnostics, std::string id,
                                                     const std::string& operation, const std::string& writeMode,
                                                     const std::string& phase, const std::string& diagnostic,
                                                     const std::vector<std::string>& sourceNames,
                                                     const std::vector<std::string>& targetModels,
                                                     const BundleVersion& bundle,
                                                     std::optional<std::string> stringsBundle)
    : id_(std::move(id)), stringsBundle_(std::move(stringsBundle)) {
  // For this and the fields below, a text value in the diagnostics wins over the caller's argument
  // or the default.
  timestamp_ = cutAndRedact(jsonText(diagnostics, "timestamp").value_or(nowIso8601()));
  operation_ = cutAndRedact(jsonText(diagnostics, "operation").value_or(operation));
  writeMode_ = cutAndRedact(jsonText(diagnostics, "writeMode").value_or(writeMode));
  phase_ = cutAndRedact(jsonText(diagnostics, "phase").value_or(phase));
  code_ = cutAndRedact(jsonText(diagnostics, "code").value_or(firstCodePiece(diagnostic)));
  // Depends on code_ being set just above; the key then selects both default messages, so the
  // Japanese and English texts describe the same error.
  const std::string key = messageKey(code_);
  message_ = cutAndRedact(jsonText(diagnostics, "message").value_or(AlphaStrings("ja", stringsBundle_).t(key)));
  messageEnglish_ = cutAndRedact(jsonText(diagnostics, "messageEnglish").value_or(AlphaStrings("en", stringsBundle_).t(key)));
  technical_ = cutAndRedact(jsonText(diagnostics, "technicalDetail").value_or(diagnostic));
  service_ = cutAndRedact(jsonText(diagnostics, "serviceState").value_or("UNVERIFIED"));
  refusalWords_ = cutAndRedact(jsonText(diagnostics, "refusalWords").value_or(""));
  refusalRecurs_ = jsonFlagIs(diagnostics, "refusalRecurs", true);
  // Only a text that parses as a UUID is kept, in lowercase form, so arbitrary text never reaches
  // the report through this field.
  const std::optional<Uuid> operationUuid = Uuid::parse(jsonText(diagnostics, "operationId").value_or(""));
  operationId_ = operationUuid ? operationUuid->lowercase() : "NOT_CREATED_OR_UNVERIFIED";

  const json empty = json::object();
  // Binds to one of two existing objects without a copy. The contains tests below are needed
  // because operator[] on a const json must not be given a missing key.
  const json& d = diagnostics.is_object() ? diagnostics : empty;
  if (d.contains("source") && isListOfObjects(d["source"])) {
    source_ = firstEntries(d["source"], 128);
  } else {
    source_ = json::array();
    for (const std::string& name : sourceNames) source_.push_back({{"name", name}});
    source_ = firstEntries(source_, 128);
  }
  // Works as for the sources, but at most four targets are kept.
  if (d.contains("targets") && isListOfObjects(d["targets"])) {
    targets_ = firstEntries(d["targets"], 4);
  } else {
    targets_ = json::array();
    for (const std::string& model : targetModels) targets_.push_back({{"model", model}});
    targets_ = firstEntries(targets_, 4);
  }
  warnings_ = d.contains("warnings") && isListOfObjects(d["warnings"]) ? firstEntries(d["warnings"], 128) : json::array();
  if (d.contains("relatedDiagnostics") && d["relatedDiagnostics"].is_array()) {
    // All or nothing: one line that is not text drops the whole list. Otherwise the first 32 lines
    // are kept, each redacted.
    bool allText = true;
    for (const json& line : d["relatedDiagnostics"]) allText = allText && line.is_string();
    if (allText) {
      for (const json& line : d["relatedDiagnostics"]) {
        if (related_.size() == 32) break;
        related_.push_back(cutAndRedact(line.get<std::string>()));
      }
    }
  }
  version_ = bundle.version.value_or("UNVERIFIED");
  build_ = bundle.build.value_or("UNVERIFIED");
  revision_ = bundle.revision.value_or("UNVERIFIED");
}

// The refusal's own words come first in every language, then the stored Japanese or English
// message. Other languages have no stored message and need the lookup below.
std::string RoroErrorDiagnosticReport::explanation(const std::string& locale) const {
  if (!refusalWords_.empty()) return refusalWords_;
  const AlphaStrings strings(locale, stringsBundle_);
  if (strings.languageCode() == kJapanese) return message_;
  if (strings.languageCode() == kEnglish) return messageEnglish_;
  const AlphaStrings english("en", stringsBundle_);
  for (const char* code : kExplanationCodes) {
    const std::string key = std::string("error_") + code;
    // Finds the key by its English sentence. A message the runner worded differently, or one that
    // redaction changed, matches no key and falls back to the text for the code.
    if (english.t(key) == messageEnglish_) return strings.t(key);
  }
  return strings.errorText(code_);
}

std::string RoroErrorDiagnosticReport::warningText(const std::string& locale) const {
  const AlphaStrings strings(locale, stringsBundle_);
  std::string out;
  for (const json& warning : warnings_) {
    const std::string code = valueText(warning, "code", "UNKNOWN");
    // The block holds the translated explanation, the redacted path and the code on separate
    // lines, with the attributes on a fourth line when there are any. Blank lines separate the
    // blocks.
    std::string block = strings.errorText(code) + "\n" + relativePath(jsonText(warning, "file").value_or("UNKNOWN")) + "\n" + code;
    std::vector<std::string> attributes;
    if (warning.contains("attributes") && warning["attributes"].is_array()) {
      for (const json& attribute : warning["attributes"]) {
        if (attribute.is_string()) attributes.push_back(cutAndRedact(attribute.get<std::string>()));
      }
    }
    if (!attributes.empty()) {
      block += "\n";
      for (std::size_t i = 0; i < attributes.size(); ++i) block += (i ? ", " : "") + attributes[i];
    }
    out += (out.empty() ? "" : "\n\n") + block;
  }
  return out;
}

std::string RoroErrorDiagnosticReport::suggestedFilename() const {
  // A timestamp that does not parse, for instance one without a zone, is replaced by the current
  // time, so there is always a name to suggest.
  const std::time_t when = parseIso8601(timestamp_).value_or(std::time(nullptr));
  std::tm local{};
  ::localtime_r(&when, &local);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y%m%d_%H%M%S", &local);
  return std::string("QEL_DCP_Morve_Error_") + buffer + ".txt";
}

std::string RoroErrorDiagnosticReport::text(bool recoveryComplete, bool recoveryPending, const std::string& locale) const {
  const AlphaStrings s(locale, stringsBundle_);
  // In the recovery line pending outranks complete: both flags set gives PENDING, only complete
  // gives READY, neither gives UNVERIFIED.
  std::vector<std::string> lines = {
      s.t("errorReportTitle"),
      s.t("reportTimestamp") + ": " + timestamp_,
      s.t("reportVersion") + ": " + version_,
      s.t("reportBuild") + ": " + build_,
      s.t("reportRevision") + ": " + revision_,
      s.t("reportOperation") + ": " + operation_,
      s.t("reportWriteMode") + ": " + s.execution(writeMode_),
      s.t("reportPhase") + ": " + s.phase(phase_),
      s.t("reportErrorCode") + ": " + code_,
      s.t("reportErrorMessage") + ": " + explanation(locale),
      s.t("reportTechnicalDetails") + ": " + technical_,
      s.t("reportOperationID") + ": " + operationId_,
      s.t("reportServiceState") + ": " + s.outcome(service_),
      s.t("reportRecovery") + ": " + s.outcome(recoveryPending ? "PENDING" : recoveryComplete ? "READY" : "UNVERIFIED"),
      "",
      s.t("reportSourceInfo") + ":",
  };
  for (const json& entry : source_) {
    lines.push_back(valueText(entry, "name", "UNKNOWN") + " | identity=" + valueText(entry, "identity", "UNVERIFIED"));
  }
  // The line break at the front of the heading puts an empty line before the section once the
  // lines are joined.
  lines.push_back("\n" + s.t("reportTargetInfo") + ":");
  for (const json& entry : targets_) {
    std::string capacity = "UNVERIFIED";
    // Printed as plain digits in bytes; a value that does not read as an unsigned number leaves
    // "UNVERIFIED".
    if (const std::optional<std::uint64_t> bytes = jsonUnsigned(entry, "capacity")) capacity = std::to_string(*bytes);
    lines.push_back(valueText(entry, "model", "UNKNOWN") + " | capacity=" + capacity);
    // These keys are printed as they stand, without translation, so the labels are the same in
    // every language.
    for (const char* key : {"identity", "generation", "disk"}) {
      lines.push_back(std::string(key) + ": " + valueText(entry, key, "UNVERIFIED"));
    }
  }
  lines.push_back("\n" + s.t("reportSourceWarnings") + ":");
  if (warnings_.empty()) {
    lines.push_back(s.t("reportNoWarningDetails"));
  } else {
    for (const json& warning : warnings_) {
      lines.push_back(s.errorText(jsonText(warning, "code").value_or("UNKNOWN")));
      for (const char* key : {"code", "file", "sourceIdentity", "operationId", "timestamp"}) {
        // The file takes the path route, which also refuses absolute or unclean paths; the other
        // keys need only the redaction rules.
        const std::string value = std::string(key) == "file" ? relativePath(jsonText(warning, key).value_or("UNVERIFIED"))
                                                             : valueText(warning, key, "UNVERIFIED");
        lines.push_back(std::string(key) + ": " + value);
      }
      std::string attributes;
      if (warning.contains("attributes") && warning["attributes"].is_array()) {
        for (const json& attribute : warning["attributes"]) {
          if (!attribute.is_string()) continue;
          attributes += (attributes.empty() ? "" : ", ") + cutAndRedact(attribute.get<std::string>());
        }
      }
      // Written even when the list is empty, so each warning has the same set of lines.
      lines.push_back("attributes: " + attributes);
    }
  }
  lines.push_back("\n" + s.t("reportRelatedDiagnostics") + ":");
  for (const std::string& line : related_) lines.push_back(line);
  lines.push_back("\n" + s.t("reportPrivacyNote"));
  std::string out;
  // Breaks go between the lines, and one more is added at the end, so the text closes with a line
  // break.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n";
}

void RoroErrorDiagnosticReport::save(const std::string& path, bool recoveryComplete, bool recoveryPending,
                                     const std::string& locale) const {
  const std::filesystem::path target(path);
  std::string extension = target.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "REPORT.TXT" passes through the lowercase step, but a file named just ".txt" has no extension
  // in std::filesystem terms and is refused.
  if (!target.is_absolute() || extension != ".txt" || path.starts_with("/dev/")) {
    throw ErrorReportError(ErrorReportErrorCode::invalidFileName, "invalidFileName: " + path);
  }
  std::error_code error;
  // Resolves links, so the system-folder test sees where the file would really land: a link in the
  // home folder that leads to /etc is refused. It also requires the folder to exist, and a missing
  // one ends as writeFailed.
  const std::filesystem::path folder = std::filesystem::canonical(target.parent_path(), error);
  if (error) throw ErrorReportError(ErrorReportErrorCode::writeFailed, "writeFailed: " + error.message());
  if (isSystemFolder(folder.string())) {
    throw ErrorReportError(ErrorReportErrorCode::invalidFileName, "invalidFileName: a system folder: " + folder.string());
  }
  // Rendered before publishing starts, so an existing file is not touched until the whole text is
  // ready.
  const std::string report = text(recoveryComplete, recoveryPending, locale);
  try {
    // Built from the resolved folder, not the given path, so the folder written to is the one just
    // tested. Mode 0600 leaves the report readable and writable by its owner alone.
    publishFile(folder / target.filename(), asBytes(report), IfExists::replace, PublishOptions{.mode = 0600});
  } catch (const DurableFileError& failure) {
    // Turns the storage layer's error into this family's own, so callers can handle a failed write
    // by its code and still see the cause in the message.
    throw ErrorReportError(ErrorReportErrorCode::writeFailed, std::string("writeFailed: ") + failure.what());
  }
}

}  // namespace morve::app
