#include "core/native/native.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool whole(const std::string& name) { return v2_phaseb_is_whole_disk_name(name.data(), name.size()); }
bool partition(const std::string& name) { return v2_phaseb_is_partition_name(name.data(), name.size()); }

TEST(DiskNames, WholeDiskIsSdAndLetters) {
  for (const char* good : {"sda", "sdb", "sdaa", "sdzzz"}) EXPECT_TRUE(whole(good)) << good;
  for (const char* bad : {"", "sd", "sdb1", "sdB", "hda", "nvme0n1", "loop0", "sd-b", "/dev/sdb", "sdb "}) {
    EXPECT_FALSE(whole(bad)) << bad;
  }
  EXPECT_TRUE(whole("sd" + std::string(29, 'a')));
  EXPECT_FALSE(whole("sd" + std::string(30, 'a')));
}

TEST(DiskNames, PartitionIsWholeDiskAndNumber) {
  for (const char* good : {"sdb1", "sdb10", "sdaa24"}) EXPECT_TRUE(partition(good)) << good;
  for (const char* bad : {"", "sdb", "sdb0", "sdb01", "sdb1a", "sd1", "sdb-1", "nvme0n1p1"}) {
    EXPECT_FALSE(partition(bad)) << bad;
  }
  EXPECT_FALSE(v2_phaseb_is_partition_name(nullptr, 0));
}

}  // namespace
