#include "codesign-tool/codesign.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

void writeFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string fileContent(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), {});
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("stat failed");
  return status.st_mode & 07777;
}

CodesignOptions parse(std::vector<std::string> arguments) {
  const std::vector<std::string_view> views(arguments.begin(), arguments.end());
  return parseCodesignArguments(views);
}

class CodesignTest : public ::testing::Test {
 protected:
  CodesignOptions optionsFor(std::vector<std::string> programs) const {
    std::vector<std::string> arguments = {"--private-key", (folder_ / "keys/signing.pem").string(),
                                          "--public-key", (folder_ / "keys/verifying.json").string(),
                                          "--team-identifier", "BM7QEL2DCP",
                                          "--output", (folder_ / "out/manifest.json").string()};
    arguments.insert(arguments.end(), programs.begin(), programs.end());
    return parse(arguments);
  }

  VerifiedCodeManifest writtenManifest() const {
    const CodeVerifyingKey key = parseCodeVerifyingKey(fileContent(folder_ / "keys/verifying.json"));
    return VerifiedCodeManifest::verify(fileContent(folder_ / "out/manifest.json"), key);
  }

  TemporaryFolder folder_;
};

TEST_F(CodesignTest, FirstRunMakesTheKeyPairAndSignsTheNamedFiles) {
  writeFile(folder_ / "bin/Falvane", "writer carrier");
  writeFile(folder_ / "bin/Drisk", "verifier carrier");
  writeFile(folder_ / "Morve.app/Contents/Info.plist", "<plist/>");
  CodesignOptions options = optionsFor({"Falvane=" + (folder_ / "bin/Falvane").string(),
                                        "Drisk=" + (folder_ / "bin/Drisk").string()});
  options.bundles.emplace_back("Morve.app", folder_ / "Morve.app");
  writeSignedCodeManifest(options);

  EXPECT_EQ(modeOf(folder_ / "keys/signing.pem"), 0600u);
  EXPECT_EQ(modeOf(folder_ / "keys/verifying.json"), 0644u);
  const VerifiedCodeManifest manifest = writtenManifest();
  EXPECT_EQ(manifest.trustClass(), CodeTrustClass::developmentTest);
  EXPECT_EQ(manifest.manifest().teamIdentifier, "BM7QEL2DCP");
  EXPECT_EQ(manifest.manifest().programs,
            (std::map<std::string, std::string>{{"Drisk", sha256Hex("verifier carrier")},
                                                {"Falvane", sha256Hex("writer carrier")}}));
  EXPECT_EQ(manifest.manifest().bundles.at("Morve.app").at("Contents/Info.plist"), sha256Hex("<plist/>"));
}

TEST_F(CodesignTest, LaterRunsKeepTheKeyPair) {
  writeFile(folder_ / "bin/Falvane", "build 1");
  const CodesignOptions options = optionsFor({"Falvane=" + (folder_ / "bin/Falvane").string()});
  writeSignedCodeManifest(options);
  const std::string privateKey = fileContent(folder_ / "keys/signing.pem");
  writeFile(folder_ / "bin/Falvane", "build 2");
  writeSignedCodeManifest(options);
  EXPECT_EQ(fileContent(folder_ / "keys/signing.pem"), privateKey);
  EXPECT_EQ(writtenManifest().manifest().programs.at("Falvane"), sha256Hex("build 2"));
}

TEST_F(CodesignTest, RefusesAnExposedPrivateKeyOrAForeignVerifyingKey) {
  writeFile(folder_ / "bin/Falvane", "carrier");
  const CodesignOptions options = optionsFor({"Falvane=" + (folder_ / "bin/Falvane").string()});
  writeSignedCodeManifest(options);

  fs::permissions(folder_ / "keys/signing.pem", fs::perms(0640));
  try {
    writeSignedCodeManifest(options);
    ADD_FAILURE() << "signed with a key others may read";
  } catch (const CodesignError& error) {
    EXPECT_EQ(error.code(), CodesignErrorCode::unsafePrivateKey);
  }
  fs::permissions(folder_ / "keys/signing.pem", fs::perms(0600));

  const CodeSigningKey other = CodeSigningKey::generate();
  writeFile(folder_ / "keys/verifying.json",
            codeVerifyingKeyText({CodeTrustClass::developmentTest, other.publicKey()}));
  try {
    writeSignedCodeManifest(options);
    ADD_FAILURE() << "signed under a verifying key of another pair";
  } catch (const CodesignError& error) {
    EXPECT_EQ(error.code(), CodesignErrorCode::keyPairMismatch);
  }
}

TEST_F(CodesignTest, RefusesMalformedCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"Falvane=/bin/true"},
      {"--private-key", "k", "--public-key", "p", "--team-identifier", "T", "--output", "o"},
      {"--private-key", "k", "--public-key", "p", "--team-identifier", "T", "--output", "o", "Falvane"},
      {"--private-key", "k", "--public-key", "p", "--team-identifier", "T", "--output", "o", "=/bin/true"},
      {"--private-key", "k", "--private-key", "k", "--public-key", "p", "--team-identifier", "T", "--output", "o",
       "A=/bin/true"},
      {"--private-key", "k", "--public-key", "p", "--team-identifier", "T", "--output", "o", "--sign", "A=/bin/true"},
      {"--private-key", "k", "--public-key", "p", "--team-identifier", "T", "A=/bin/true", "--output"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    try {
      parse(arguments);
      ADD_FAILURE() << "accepted " << arguments.size() << " arguments";
    } catch (const CodesignError& error) {
      EXPECT_EQ(error.code(), CodesignErrorCode::invalidArguments);
    }
  }
  const CodesignOptions parsed = parse({"B=/b", "--output", "o", "--bundle", "M.app=/m", "--team-identifier", "T",
                                        "--public-key", "p", "--private-key", "k", "A=/a"});
  EXPECT_EQ(parsed.programs.size(), 2u);
  EXPECT_EQ(parsed.bundles.at(0).second, fs::path("/m"));
  EXPECT_EQ(parsed.output, fs::path("o"));
}

}  // namespace
}  // namespace morve
