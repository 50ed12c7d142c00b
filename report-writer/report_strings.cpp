#include "report-writer/report_strings.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "platform/paths.h"

namespace morve {

namespace {

constexpr std::string_view kMissing = "__QEL_MISSING_LOCALIZATION__";
constexpr std::size_t kMaxResourceBytes = 1 << 20;

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text;
  text.resize(kMaxResourceBytes + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad() || static_cast<std::size_t>(file.gcount()) > kMaxResourceBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

// One quoted text of a ".strings" table at `at`, its escapes undone.
std::optional<std::string> quoted(const std::string& text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::string value;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      ++at;
      return value;
    }
    if (c == '\\' && at + 1 < text.size()) {
      const char next = text[++at];
      value += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      value += c;
    }
  }
  return std::nullopt;
}

void skipBlanksAndComments(const std::string& text, std::size_t& at) {
  while (at < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[at]))) {
      ++at;
    } else if (text.compare(at, 2, "//") == 0) {
      at = text.find('\n', at);
      if (at == std::string::npos) at = text.size();
    } else if (text.compare(at, 2, "/*") == 0) {
      at = text.find("*/", at + 2);
      at = at == std::string::npos ? text.size() : at + 2;
    } else {
      return;
    }
  }
}

// "key" = "value"; lines; a table that does not read counts as missing.
std::map<std::string, std::string> readTable(const std::string& path) {
  std::map<std::string, std::string> table;
  const auto text = readSmallFile(path);
  if (!text) return table;
  std::size_t at = 0;
  while (true) {
    skipBlanksAndComments(*text, at);
    if (at >= text->size()) break;
    const auto key = quoted(*text, at);
    skipBlanksAndComments(*text, at);
    if (!key || at >= text->size() || (*text)[at] != '=') return {};
    ++at;
    skipBlanksAndComments(*text, at);
    const auto value = quoted(*text, at);
    skipBlanksAndComments(*text, at);
    if (!value || at >= text->size() || (*text)[at] != ';') return {};
    ++at;
    table[*key] = *value;
  }
  return table;
}

std::optional<std::string> lookUp(const std::string& bundle, const std::string& code, std::string_view key) {
  if (bundle.empty()) return std::nullopt;
  const auto table = readTable(bundle + "/Contents/Resources/" + code + ".lproj/AlphaLocalizable.strings");
  const auto found = table.find(std::string(key));
  if (found == table.end() || found->second == kMissing) return std::nullopt;
  return found->second;
}

std::string resolved(std::string_view selection) {
  std::string candidate(selection);
  for (auto& c : candidate) {
    if (c == '_') c = '-';
  }
  for (const std::string code : {"en", "ja", "zh-Hans", "zh-Hant"}) {
    if (candidate.size() == code.size() &&
        std::equal(code.begin(), code.end(), candidate.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      return code;
    }
  }
  return "en";
}

}  // namespace

ReportStrings::ReportStrings(std::string_view selection, std::string bundle)
    : language_(resolved(selection)), bundle_(bundle.empty() ? reportResourceBundle() : std::move(bundle)) {}

std::string ReportStrings::t(std::string_view key) const {
  if (auto text = lookUp(bundle_, language_, key)) return *text;
  if (language_ != "en") {
    if (auto text = lookUp(bundle_, "en", key)) return *text;
  }
  return language_ == "ja" ? "翻訳を読み込めません" : "Translation unavailable";
}

std::string ReportStrings::format(std::string_view key, const std::vector<ReportArgument>& arguments) const {
  const std::string pattern = t(key);
  std::string out;
  std::size_t next = 0;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] != '%' || at + 1 >= pattern.size()) {
      out += pattern[at];
      continue;
    }
    std::size_t end = at + 1;
    while (end < pattern.size() && (pattern[end] == 'l' || pattern[end] == 'q' || pattern[end] == 'z')) ++end;
    if (end >= pattern.size()) {
      out += pattern.substr(at);
      break;
    }
    const char conversion = pattern[end];
    if (conversion == '%') {
      out += '%';
    } else if (conversion == '@' || conversion == 'u' || conversion == 'd' || conversion == 'i') {
      if (next < arguments.size()) {
        const auto& argument = arguments[next++];
        out += std::holds_alternative<std::string>(argument) ? std::get<std::string>(argument)
                                                              : std::to_string(std::get<std::uint64_t>(argument));
      }
    } else {
      out += pattern.substr(at, end - at + 1);
    }
    at = end;
  }
  return out;
}

namespace {

struct PlistReader {
  std::string lastKey;
  std::string text;
  bool inKey = false;
  bool inString = false;
  int depth = 0;
  std::map<std::string, std::string> strings;
};

void XMLCALL plistStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& reader = *static_cast<PlistReader*>(data);
  ++reader.depth;
  const std::string element = name;
  // Only the top dictionary's own members (plist, dict, member: depth 3).
  reader.inKey = element == "key" && reader.depth == 3;
  reader.inString = element == "string" && reader.depth == 3;
  reader.text.clear();
}

void XMLCALL plistEnd(void* data, const XML_Char* name) {
  auto& reader = *static_cast<PlistReader*>(data);
  const std::string element = name;
  if (reader.inKey && element == "key") {
    reader.lastKey = reader.text;
  } else if (reader.inString && element == "string" && !reader.lastKey.empty()) {
    reader.strings[reader.lastKey] = reader.text;
    reader.lastKey.clear();
  } else if (reader.depth == 3) {
    reader.lastKey.clear();
  }
  reader.inKey = reader.inString = false;
  --reader.depth;
}

void XMLCALL plistText(void* data, const XML_Char* text, int length) {
  auto& reader = *static_cast<PlistReader*>(data);
  if (reader.inKey || reader.inString) reader.text.append(text, static_cast<std::size_t>(length));
}

}  // namespace

BundleVersionFacts bundleVersionFacts(const std::string& bundle) {
  if (bundle.empty()) return {};
  const auto text = readSmallFile(bundle + "/Contents/Info.plist");
  if (!text) return {};
  PlistReader reader;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                       &XML_ParserFree);
  if (!parser) return {};
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), plistStart, plistEnd);
  XML_SetCharacterDataHandler(parser.get(), plistText);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // The facts file is ours and never declares entities; one that does is
  // not read at all.
  if (text->find("<!ENTITY") != std::string::npos ||
      XML_Parse(parser.get(), text->data(), static_cast<int>(text->size()), XML_TRUE) != XML_STATUS_OK) {
    return {};
  }
  BundleVersionFacts facts;
  if (auto found = reader.strings.find("CFBundleShortVersionString"); found != reader.strings.end()) {
    facts.shortVersion = found->second;
  }
  if (auto found = reader.strings.find("CFBundleVersion"); found != reader.strings.end()) facts.build = found->second;
  return facts;
}

std::string reportResourceBundle() {
  try {
    const auto contents = currentBundleContentsFolder();
    if (!contents) return {};
    const std::string bundle = contents->substr(0, contents->size() - std::string("/Contents").size());
    return bundle;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace morve
