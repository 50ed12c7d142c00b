/*
 * Finds the guides and licence notices in the Docs folder beside the bundle, answering none when
 * they are not there. A language tag is reduced to a file code; that code's file is tried first,
 * then the English one. Nothing is cached, so each call looks at the disk anew.
 */
#include "app/window/installed_documents.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

namespace morve::app::window {

namespace {

namespace fs = std::filesystem;

// "/opt/x/App" gives "/opt/x/Docs". Pass the bundle path without a trailing slash, as parent_path
// would otherwise yield the bundle itself.
fs::path docsFolder(const std::string& bundlePath) {
  return fs::path(bundlePath).lexically_normal().parent_path() / "Docs";
}

bool beginsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The hyphen keeps a longer code from matching: "ja-jp" counts as "ja", "jav" does not.
bool isOrBegins(const std::string& text, const std::string& code) { return text == code || beginsWith(text, code + "-"); }

}  // namespace

std::string documentLanguageCode(const std::string& language) {
  std::string normalized = language;
  std::replace(normalized.begin(), normalized.end(), '_', '-');
  std::transform(normalized.begin(), normalized.end(), normalized.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (isOrBegins(normalized, "ja")) return "JA";
  // "zh_CN" arrives here as "zh-cn" and matches; plain "zh" and "zh-tw" fall through to English.
  for (const char* code : {"zh-hans", "zh-cn", "zh-sg"}) {
    if (isOrBegins(normalized, code)) return "ZH_HANS";
  }
  return "EN";
}

std::optional<std::string> installedDocument(InstalledDocument document, const std::string& bundlePath,
                                             const std::string& language) {
  const bool guide = document == InstalledDocument::userGuide;
  const std::string prefix = guide ? "QEL_DCP_Morve_v2_User_Guide_" : "QEL_DCP_Morve_v2_Quick_Start_";
  const std::string extension = guide ? "html" : "pdf";
  const fs::path docs = docsFolder(bundlePath);
  std::error_code error;
  // Resolved once so that both sides of the comparison below are free of links, even when Docs is
  // itself a link.
  const fs::path realDocs = fs::canonical(docs, error);
  if (error) return std::nullopt;
  const std::string code = documentLanguageCode(language);
  std::vector<std::string> candidates{code};
  if (code != "EN") candidates.push_back("EN");
  for (const std::string& candidate : candidates) {
    const fs::path file = docs / (prefix + candidate + "." + extension);
    if (!fs::exists(file, error) || fs::is_directory(file, error)) continue;
    const fs::path real = fs::canonical(file, error);
    // A link to another file directly in Docs passes; one leading elsewhere moves the search on to
    // the English file.
    if (error || real.parent_path() != realDocs) continue;
    return file.string();
  }
  return std::nullopt;
}

std::optional<std::string> licenseFolder(const std::string& bundlePath) {
  const fs::path folder = docsFolder(bundlePath) / "Third-Party Licenses";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return std::nullopt;
  return folder.string();
}

}  // namespace morve::app::window
