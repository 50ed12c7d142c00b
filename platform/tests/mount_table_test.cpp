/*
 * Checks the reading of the kernel's mount table from literal text: single lines, their escaped
 * fields and device numbers, and whole tables. Parsing is strict, and a line or number out of form
 * gives nullopt. parseMountTable() refuses the whole table for one bad line, while
 * findMountTableEntry() looks up one mount ID and passes such lines by. The tests share no state.
 */
#include "platform/mount_table.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>
#include <vector>

namespace morve {
namespace {

// The number of optional fields such as "shared:5" varies, so the lone "-" is what marks where the
// file system type follows. The escapes are octal: \134 is a backslash and \040 a blank.
TEST(MountTable, ReadsEveryFieldOfAKernelLine) {
  const auto entry = parseMountTableLine(
      "31 1 8:17 /sub\\134dir /media/My\\040Disk rw,nosuid shared:5 master:1 - ext4 /dev/sdb1 rw,errors=remount-ro");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (MountTableEntry{.mountID = 31,
                                     .parentID = 1,
                                     .device = makedev(8, 17),
                                     .root = "/sub\\dir",
                                     .mountPoint = "/media/My Disk",
                                     .filesystemType = "ext4",
                                     .source = "/dev/sdb1",
                                     .writable = true}));
}

// One "rw" on either side of the separator is enough. Options are compared whole, so
// "errors=rw-not" does not count as "rw".
TEST(MountTable, AMountIsWritableWhenItOrItsSuperblockIsReadWrite) {
  const struct {
    const char* line;
    bool writable;
  } cases[] = {
      {"31 1 8:17 / /media/a rw,nosuid - ext4 /dev/sdb1 rw,errors=remount-ro", true},
      {"31 1 8:17 / /media/a ro,nosuid - ext4 /dev/sdb1 rw", true},
      {"31 1 8:17 / /media/a rw - ext4 /dev/sdb1 ro", true},
      {"31 1 8:17 / /media/a ro,relatime - ext4 /dev/sdb1 ro,errors=rw-not", false},
      {"31 1 8:17 / /media/a ro - ext4 /dev/sdb1", false},
  };
  for (const auto& c : cases) {
    const auto entry = parseMountTableLine(c.line);
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(entry->writable, c.writable) << c.line;
  }
}

TEST(MountTable, LinesOutOfTheKernelsFormAreRefused) {
  const struct {
    const char* label;
    const char* line;
    bool accepted;
  } cases[] = {
      {"no optional fields", "22 28 0:21 / /proc rw - proc proc rw", true},
      {"an empty source is a field of its own", "40 1 0:60 / /mnt/x rw - tmpfs  rw", true},
      {"no superblock options", "22 28 0:21 / /proc rw - proc proc", true},
      {"no separator", "33 1 0:51 / /broken rw ext4 /dev/sdc1 rw", false},
      {"nothing after the type", "33 1 0:51 / /broken rw - ext4", false},
      {"separator among the first six fields", "33 1 0:51 / - rw ext4 /dev/sdc1 rw", false},
      {"mount ID not decimal", "3x 1 0:51 / /m rw - ext4 /dev/sdc1 rw", false},
      {"signed parent ID", "33 +1 0:51 / /m rw - ext4 /dev/sdc1 rw", false},
      {"device without minor", "33 1 8 / /m rw - ext4 /dev/sdc1 rw", false},
      {"two blanks between fields shift them", "33  1 0:51 / /m rw - ext4 /dev/sdc1 rw", false},
      {"empty line", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMountTableLine(c.line).has_value(), c.accepted) << c.label;
  }
}

// What is not a backslash with three octal digits stays as it stands: 8 is no octal digit, and \04
// has only two.
TEST(MountTable, UndoesOnlyThreeDigitOctalEscapes) {
  EXPECT_EQ(unescapeMountField("a\\040b\\011c\\012d\\134e"), "a b\tc\nd\\e");
  EXPECT_EQ(unescapeMountField("a\\08b\\04"), "a\\08b\\04");
  EXPECT_EQ(unescapeMountField("trailing\\"), "trailing\\");
}

// An empty line is skipped and is not a bad line, and the last line needs no line feed. IDs are
// compared whole, so 3 finds neither 31 nor 33.
TEST(MountTable, AWholeTableIsRefusedForOneBadLineButOneEntryIsFoundPastIt) {
  const std::string table =
      "22 28 0:21 / /proc rw - proc proc rw\n"
      "\n"
      "33 1 0:51 / /broken rw ext4 /dev/sdc1 rw\n"
      "31 1 8:17 / /media/disk rw - ext4 /dev/sdb1 rw\n";
  EXPECT_EQ(parseMountTable(table), std::nullopt);
  const auto entries = parseMountTable("22 28 0:21 / /proc rw - proc proc rw\n\n31 1 8:17 / /m rw - ext4 /dev/sdb1 rw");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].mountPoint, "/m");
  ASSERT_TRUE(findMountTableEntry(table, 31));
  EXPECT_EQ(findMountTableEntry(table, 31)->source, "/dev/sdb1");
  EXPECT_EQ(findMountTableEntry(table, 33), std::nullopt);
  EXPECT_EQ(findMountTableEntry(table, 3), std::nullopt);
}

// Both parts must be plain decimal and fit their range: 4294967296 is 2^32, one more than 32 bits
// hold.
TEST(MountTable, DeviceNumbersAreMajorColonMinor) {
  EXPECT_EQ(parseDeviceNumber("8:16"), makedev(8, 16));
  EXPECT_EQ(parseDeviceNumber("259:1048575"), makedev(259, 1048575));
  for (const char* bad : {"", "8", "8:", ":16", "8:16:1", "-8:16", "8:0x10", "4294967296:0"}) {
    EXPECT_FALSE(parseDeviceNumber(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace morve
