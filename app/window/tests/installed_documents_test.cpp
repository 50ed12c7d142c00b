// The installed documents: the user's language, else English, and only a
// file that lies in the Docs folder itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/window/installed_documents.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app::window {
namespace {

namespace fs = std::filesystem;

TEST(InstalledDocuments, TheUsersLanguageNamesTheDocumentsCode) {
  // Case does not count, nor whether a hyphen or an underscore divides the parts. For Chinese the
  // region can decide the script, so CN and SG lead to ZH_HANS while TW, like Hant, falls to EN.
  // The language part is compared whole: jav only begins with ja and gets EN.
  const std::pair<const char*, const char*> cases[] = {
      {"ja", "JA"},         {"ja_JP", "JA"},      {"JA-jp", "JA"},     {"zh-Hans", "ZH_HANS"}, {"zh_CN", "ZH_HANS"},
      {"zh-SG", "ZH_HANS"}, {"zh-Hant", "EN"},    {"zh-TW", "EN"},     {"en", "EN"},           {"jav", "EN"},
  };
  for (const auto& [language, code] : cases) EXPECT_EQ(documentLanguageCode(language), code) << language;
}

TEST(InstalledDocuments, ADocumentIsAFileInTheDocsFolderInTheLanguageOrElseInEnglish) {
  const morve::testing::TemporaryFolder folder("morve-docs");
  // The answers are compared as strings, so the root is resolved first; a temporary folder reached
  // through a link could otherwise spell the same file differently.
  const fs::path root = fs::weakly_canonical(folder.path());
  // The bundle itself is never created: Docs is looked for beside its path.
  const std::string bundle = (root / "QEL DCP Morve v2.app").string();
  const fs::path docs = root / "Docs";
  fs::create_directories(docs);
  fs::create_directories(root / "elsewhere");
  std::ofstream(docs / "QEL_DCP_Morve_v2_User_Guide_EN.html") << "guide";
  std::ofstream(docs / "QEL_DCP_Morve_v2_User_Guide_JA.html") << "guide";
  std::ofstream(root / "elsewhere/guide.pdf") << "pdf";
  // Both quick start names are spoilt, so that the Japanese one and the English fallback each have
  // to be refused for the answer to be empty.
  fs::create_symlink(root / "elsewhere/guide.pdf", docs / "QEL_DCP_Morve_v2_Quick_Start_EN.pdf");
  fs::create_directories(docs / "QEL_DCP_Morve_v2_Quick_Start_JA.pdf");

  EXPECT_EQ(installedDocument(InstalledDocument::userGuide, bundle, "ja_JP"),
            (docs / "QEL_DCP_Morve_v2_User_Guide_JA.html").string());
  EXPECT_EQ(installedDocument(InstalledDocument::userGuide, bundle, "zh-Hans"),
            (docs / "QEL_DCP_Morve_v2_User_Guide_EN.html").string())
      << "no Chinese guide: the English one";
  EXPECT_EQ(installedDocument(InstalledDocument::quickStart, bundle, "ja"), std::nullopt)
      << "a folder of the document's name and a link out of Docs are both refused";
  EXPECT_EQ(installedDocument(InstalledDocument::userGuide, (root / "nowhere/X.app").string(), "en"), std::nullopt);

  EXPECT_EQ(licenseFolder(bundle), std::nullopt);
  std::ofstream(docs / "Third-Party Licenses") << "not a folder";
  EXPECT_EQ(licenseFolder(bundle), std::nullopt);
  // The plain file must go first, since a folder cannot be created under a name that is taken.
  fs::remove(docs / "Third-Party Licenses");
  fs::create_directory(docs / "Third-Party Licenses");
  EXPECT_EQ(licenseFolder(bundle), (docs / "Third-Party Licenses").string());
}

}  // namespace
}  // namespace morve::app::window
