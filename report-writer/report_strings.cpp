/*
 * Looks up and fills the report's texts and reads the application bundle's version facts. Text
 * lookups go straight through to the application's string tables, with a template's arguments
 * converted on the way. The version facts come from a bounded read of the bundle's property list,
 * which expat walks with three callbacks that share one reader state; the build is then replaced
 * by the installed product manifest's when that can be read. A fact that cannot be had is left
 * empty rather than reported as an error.
 */
#include "report-writer/report_strings.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "platform/canonical_json.h"
#include "platform/json_fields.h"
#include "strings/localization.h"

namespace morve {

namespace {

constexpr std::size_t kMaxResourceBytes = 1 << 20;
// The product manifest as installed, from the folder that holds the bundles.
constexpr std::string_view kInstalledProductManifest =
    "Uninstall QEL DCP Morve.app/Contents/Resources/ProductComponents.json";

// Asks for one byte more than the limit: a file of exactly 1048576 bytes passes, and one further
// byte shows that it is too large. A file shorter than the request sets the stream's fail and end
// flags, so just bad() is taken for a read error.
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

}  // namespace

// strings_ is built from bundle_, not from the parameter, which may have been moved from, so
// bundle_ has to stay declared before strings_.
ReportStrings::ReportStrings(std::string_view selection, std::string bundle)
    : bundle_(bundle.empty() ? reportResourceBundle() : std::move(bundle)), strings_(selection, bundle_) {}

const std::string& ReportStrings::languageCode() const { return strings_.languageCode(); }

std::string ReportStrings::t(std::string_view key) const { return strings_.t(key); }

std::string ReportStrings::format(std::string_view key, const std::vector<ReportArgument>& arguments) const {
  std::vector<app::FormatArgument> filled;
  for (const auto& argument : arguments) {
    if (std::holds_alternative<std::string>(argument)) {
      filled.emplace_back(std::get<std::string>(argument));
    } else {
      filled.emplace_back(std::get<std::uint64_t>(argument));
    }
  }
  return strings_.format(key, filled);
}

namespace {

// The state the three callbacks share during one parse; lastKey holds a key until the value after
// it ends.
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

// A key's end keeps its name, and the end of the string after it stores the pair. A value of
// another type at the same depth drops the waiting key, so that a later string is not filed under
// it. The depth falls last, because the checks need that of the closing element.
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

// Expat may deliver one text in several pieces, none ending in a null, so each is appended by its
// length.
void XMLCALL plistText(void* data, const XML_Char* text, int length) {
  auto& reader = *static_cast<PlistReader*>(data);
  if (reader.inKey || reader.inString) reader.text.append(text, static_cast<std::size_t>(length));
}


// The release identifier ("build") of the product manifest installed beside
// the application bundle, in the uninstaller's bundle; nothing when there is
// none or it names no build.
std::optional<std::string> installedProductBuild(const std::string& bundle) {
  const std::string folder = std::filesystem::path(bundle).lexically_normal().parent_path().string();
  const auto text = readSmallFile(folder + "/" + std::string(kInstalledProductManifest));
  if (!text) return std::nullopt;
  const auto manifest = parseJsonStrict(*text);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const auto build = jsonText(*manifest, "build");
  if (!build || build->empty() || build->size() > 64) return std::nullopt;
  return build;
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
  // Reached once the property list has been parsed: if that fails, both facts stay empty even
  // where an installed manifest names a build.
  if (auto installed = installedProductBuild(bundle)) facts.build = std::move(*installed);
  return facts;
}

std::string reportResourceBundle() {
  try {
    return app::resourceBundle();
  } catch (const std::exception&) {
    // With an empty folder name, bundleVersionFacts returns empty facts.
    return {};
  }
}

}  // namespace morve
