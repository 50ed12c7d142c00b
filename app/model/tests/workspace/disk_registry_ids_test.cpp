/*
 * Checks that diskRegistryIDs has no answer for /proc or a missing path, gives a temporary folder
 * and its parent one answer, and, where it answers, holds at least one id.
 */
#include "app/model/disk_registry_ids.h"

#include <gtest/gtest.h>

#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

TEST(DiskRegistryIDs, APathOnNoBlockDeviceHasNoDiskAndOneFilesystemHasOneAnswer) {
  EXPECT_FALSE(diskRegistryIDs("/proc"));
  EXPECT_FALSE(diskRegistryIDs("/nonexistent/folder"));
  const morve::testing::TemporaryFolder folder("morve-registry");
  EXPECT_EQ(diskRegistryIDs(folder.path().string()), diskRegistryIDs(folder.path().parent_path().string()));
  if (const auto ids = diskRegistryIDs(folder.path().string())) EXPECT_FALSE(ids->empty());
}

}  // namespace
}  // namespace morve::app
