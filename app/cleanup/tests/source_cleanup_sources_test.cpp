// The source side of the cleanup on real folders: DCP package markers,
// the candidate probe, and the volumes of bound source roots.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/cleanup/source_cleanup_system.h"
#include "core/source/filesystem_identity.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

class SourceCleanupSourcesTest : public ::testing::Test {
 protected:
  std::string make(const std::vector<std::pair<std::string, std::string>>& files) {
    const auto package = folder_.path() / ("package" + std::to_string(++count_));
    std::filesystem::create_directory(package);
    for (const auto& [name, content] : files) std::ofstream(package / name) << content;
    return package.string();
  }
  std::uint64_t device() const {
    struct stat status {};
    ::stat(folder_.path().c_str(), &status);
    return sourceDeviceNumber(status.st_dev);
  }

  testing::TemporaryFolder folder_{"morve-cleanup-sources"};
  int count_ = 0;
};

TEST_F(SourceCleanupSourcesTest, RecognisesExactlyOneAssetMapAndOneVolumeIndex) {
  SourceCleanupBudget budget(2);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool package;
  };
  const std::vector<Case> cases = {
      {"plain names", {{"ASSETMAP", "x"}, {"VOLINDEX", "x"}, {"reel.mxf", "x"}}, true},
      {"xml names in lower case", {{"assetmap.xml", "x"}, {"volindex.xml", "x"}}, true},
      {"two asset maps", {{"ASSETMAP", "x"}, {"ASSETMAP.xml", "x"}, {"VOLINDEX", "x"}}, false},
      {"empty volume index", {{"ASSETMAP", "x"}, {"VOLINDEX", ""}}, false},
      {"no volume index", {{"ASSETMAP", "x"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceCleanupCandidates::hasPackageMarkers(make(c.files), device(), budget), c.package) << c.name;
  }
  const std::string linked = make({{"ASSETMAP", "x"}});
  std::filesystem::create_symlink(linked + "/ASSETMAP", linked + "/VOLINDEX");
  EXPECT_FALSE(SourceCleanupCandidates::hasPackageMarkers(linked, device(), budget)) << "a link is no marker";
  const std::string good = make({{"ASSETMAP", "x"}, {"VOLINDEX", "x"}});
  EXPECT_FALSE(SourceCleanupCandidates::hasPackageMarkers(good, device() + 1, budget)) << "another device";
  budget.cancel();
  EXPECT_FALSE(SourceCleanupCandidates::hasPackageMarkers(good, device(), budget));
}

TEST_F(SourceCleanupSourcesTest, FindsNoCandidateOffRemovableMedia) {
  SourceCleanupBudget budget(2);
  const std::string package = make({{"ASSETMAP", "x"}, {"VOLINDEX", "x"}});
  EXPECT_EQ(SourceCleanupCandidates::observe(package, budget), std::nullopt);
  EXPECT_EQ(SourceCleanupCandidates::observe("/media/../" + package, budget), std::nullopt);
  EXPECT_EQ(SourceCleanupCandidates::observe("/media/stick/", budget), std::nullopt);
}

TEST_F(SourceCleanupSourcesTest, BoundRootsOutsideRemovableMediaHaveNoVolume) {
  const std::string root = make({{"ASSETMAP", "x"}, {"VOLINDEX", "x"}});
  SourceCleanupSystemSettings settings;
  settings.expectedSourceDigests[root] = V2SourceFilesystemIdentity::observe(root).selectionDigest();
  SourceCleanupSystem system(settings);
  SourceCleanupBudget budget(2);
  const auto failureOf = [&](const std::vector<std::string>& roots) {
    try {
      system.volumes(roots, budget);
    } catch (const SourceCleanupError& error) {
      return std::optional(error.code());
    }
    return std::optional<SourceCleanupFailure>();
  };
  EXPECT_EQ(failureOf({root}), SourceCleanupFailure::unavailable) << "not on removable media";
  EXPECT_EQ(failureOf({root + "-unbound"}), SourceCleanupFailure::unavailable);
  EXPECT_EQ(failureOf(std::vector<std::string>(65, root)), SourceCleanupFailure::limit);
  EXPECT_EQ(failureOf({}), std::nullopt);
  EXPECT_FALSE(system.sameVolume({"/media/stick", "UUID", 1, 2}));
  EXPECT_FALSE(system.volume(root));
}

}  // namespace
}  // namespace morve::app
