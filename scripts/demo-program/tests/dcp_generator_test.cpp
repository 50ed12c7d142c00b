// The generated package is what the DCP classification accepts as a whole
// SMPTE package: every file it writes is essential, and the packing list's
// sizes and hashes describe the files on disk.
#include "scripts/demo-program/dcp_generator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/dcp/dcp_classification.h"
#include "platform/testing/temporary_folder.h"

namespace morve::demo {
namespace {

namespace fs = std::filesystem;

// Generates packages in temporary folders and checks them by reading the files back from disk. The
// first test compares one package with the returned byte total, with the classification and with
// the text of its packing list; the second compares the picture tracks of two packages. Files are
// found by the opening of their names, which works because no track name prefix is passed.
std::string textOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DcpGenerator, WritesAPackageTheClassificationAccepts) {
  testing::TemporaryFolder folder;
  const fs::path dcp = folder.path() / "MORVE_DEMO_SMPTE";
  // The title holds three characters that need escaping, and the two track sizes differ, so the
  // checks below can tell picture from sound.
  const GeneratedDcp generated = generateSmpteDcp(dcp, "Demo <&> feature", 300'000, 70'001);

  std::set<std::string> files;
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dcp)) {
    files.insert(fs::relative(entry.path(), dcp).string());
    bytes += entry.file_size();
  }
  EXPECT_EQ(generated.bytes, bytes);
  std::set<std::string> essential;
  // Fatal on a throw, because the comparison that follows would have only an empty set to work on.
  ASSERT_NO_THROW(essential = V2DCPSourceClassification::essential(dcp.string(), files, {}));
  EXPECT_EQ(essential, files) << "nothing in the package is extra";

  // Stays zero when no picture file is found, so a missing file fails the size check too.
  std::uint64_t pictureSize = 0;
  for (const std::string& file : files) {
    if (file.starts_with("j2c_")) pictureSize = fs::file_size(dcp / file);
  }
  EXPECT_EQ(pictureSize, 300'000u);
  std::string packingList;
  for (const std::string& file : files) {
    if (file.starts_with("PKL_")) packingList = textOf(dcp / file);
  }
  EXPECT_NE(packingList.find("<Size>70001</Size>"), std::string::npos) << packingList;
  EXPECT_NE(packingList.find("Demo &lt;&amp;&gt; feature"), std::string::npos);
}

TEST(DcpGenerator, TrackNoiseDiffersBetweenPackages) {
  testing::TemporaryFolder folder;
  generateSmpteDcp(folder.path() / "A", "A", 4096, 4096);
  generateSmpteDcp(folder.path() / "B", "B", 4096, 4096);
  // A set drops equal contents: two entries mean that both pictures exist and differ.
  std::set<std::string> pictures;
  for (const char* name : {"A", "B"}) {
    for (const auto& entry : fs::directory_iterator(folder.path() / name)) {
      if (entry.path().filename().string().starts_with("j2c_")) pictures.insert(textOf(entry.path()));
    }
  }
  EXPECT_EQ(pictures.size(), 2u);
}

}  // namespace
}  // namespace morve::demo
