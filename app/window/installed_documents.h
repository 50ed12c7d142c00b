// The user documents installed beside the application: a "Docs" folder in
// the folder that holds the application bundle, with the user guide and
// the quick start in English, Japanese and Simplified Chinese, and the
// notices of other software used in "Docs/Third-Party Licenses". A document
// is taken only when it is a file inside that folder: a link that leads
// out of it, or a folder of the document's name, is refused.
#pragma once

#include <optional>
#include <string>

namespace morve::app::window {

enum class InstalledDocument { userGuide, quickStart };

// "JA" for Japanese, "ZH_HANS" for Simplified Chinese, else "EN"
// (Traditional Chinese reads the English documents).
std::string documentLanguageCode(const std::string& language);

// The document's file for `language`, else its English one; none when
// neither is there. The path is given as built, not resolved.
std::optional<std::string> installedDocument(InstalledDocument document, const std::string& bundlePath,
                                             const std::string& language);

// The notices folder, when it is a folder.
std::optional<std::string> licenseFolder(const std::string& bundlePath);

}  // namespace morve::app::window
