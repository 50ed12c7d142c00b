/*
 * Chooses the uninstaller's language from the user's preferred tags and looks its texts up by key.
 * The tables of all languages are parsed together on first use and kept in one static map, and a
 * copy object only points into that map. A lookup falls back from the chosen language to English
 * and then to the key itself, so a missing text shows up as its key.
 */
#include "uninstaller/uninstaller_texts.h"

#include <algorithm>
#include <cctype>

#include "strings/localization.h"
#include "strings/strings_table.h"

namespace morve::uninstaller {
namespace {

std::string lowered(std::string tag) {
  // The unsigned parameter matters, because std::tolower is undefined for negative values.
  std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

const std::map<std::string, std::string>& englishTable() { return uninstallerTables().at("en"); }

}  // namespace

// The first tag of a known language wins. With {"fr_FR", "zh_TW"}, "fr-fr" matches nothing, then
// "zh-tw" contains "-tw" and gives "zh-Hant".
std::string resolvedUninstallerLanguage(const std::vector<std::string>& preferredLanguages) {
  for (const std::string& preferred : preferredLanguages) {
    const std::string tag = lowered(preferred);
    if (tag.starts_with("ja")) return "ja";
    if (tag.starts_with("en")) return "en";
    if (tag.starts_with("zh")) {
      for (const char* traditional : {"hant", "-tw", "-hk", "-mo"}) {
        if (tag.find(traditional) != std::string::npos) return "zh-Hant";
      }
      return "zh-Hans";
    }
  }
  return "en";
}

const std::map<std::string, std::map<std::string, std::string>>& uninstallerTables() {
  static const auto tables = [] {
    std::map<std::string, std::map<std::string, std::string>> built;
    for (const std::string_view language : kUninstallerLanguages) {
      // A table that does not parse becomes an empty one, so its language answers in English.
      built[std::string(language)] = app::parseStringsTable(builtInTableBytes(language)).value_or(
          std::map<std::string, std::string>{});
    }
    return built;
  }();
  return tables;
}

UninstallerCopy::UninstallerCopy(std::string_view language) {
  const auto& tables = uninstallerTables();
  const auto found = tables.find(std::string(language));
  // For an unknown language this records "en", the table really used.
  language_ = found != tables.end() ? found->first : "en";
  values_ = found != tables.end() ? &found->second : &englishTable();
}

UninstallerCopy UninstallerCopy::forEnvironment() {
  return UninstallerCopy(resolvedUninstallerLanguage(app::preferredLanguagesFromEnvironment()));
}

std::string UninstallerCopy::text(std::string_view key) const {
  const std::string name(key);
  if (const auto found = values_->find(name); found != values_->end()) return found->second;
  if (const auto found = englishTable().find(name); found != englishTable().end()) return found->second;
  return name;
}

std::string UninstallerCopy::count(std::string_view key, std::int64_t number) const {
  return app::formatText(text(key), {number});
}

}  // namespace morve::uninstaller
