/*
 * Builds small disk images byte by byte or with mke2fs and checks what the layout reader makes of
 * them. A parameterised table covers the summary shown to a user, volume name and format, while
 * separate tests look at the parsed layout itself for a FAT boot sector and for GUID tables. Each
 * image test makes its own sparse file in a temporary folder, writes the structures, then opens
 * the file read-only and hands over the descriptor with the disk's size. The remaining tests need
 * no image: they check the format texts, the need for a probe, and how a chosen disk is found
 * again in a newer listing.
 */
#include "disk-listing/disk_layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "disk-listing/media_listing.h"
#include "disk-listing/tests/disk_images.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace morve::app {
namespace {

using testing::kMiB;
using testing::MbrEntry;
using TemporaryFolder = morve::testing::TemporaryFolder;

// 64 MiB is 131072 sectors of 512 bytes, the number the sector arithmetic below starts from.
constexpr std::uint64_t kImageBytes = 64 * kMiB;
constexpr std::uint64_t kPartitionStart = 2048;  // sectors: 1 MiB
// 4 MiB, so a partition that follows the EFI one starts at sector 10240.
constexpr std::uint64_t kEfiSectors = 8192;

// How one image is laid out before it is described.
struct LayoutCase {
  std::string name;
  // Left empty, no partition table is written and sector 0 stays as mke2fs or the sparse file left
  // it.
  std::vector<MbrEntry> table;
  // mke2fs type and label for the partition at `fsOffset` (bytes); no type: none.
  std::string extType;
  std::string label;
  std::uint64_t fsOffset = 0;
  VolumeAndFormat expected;
};

// The name handed in for a disk whose own structures give none. Cases that expect it show that a
// missing label falls back to the caller's name, while "DCP_A" and "WHOLE" show that a label on
// the disk wins over it.
const std::string kFallback = "FromMount";

std::vector<LayoutCase> layoutCases() {
  // With the EFI partition in front, data starts at sector 2048 + 8192 = 10240 and 131072 - 10240
  // = 120832 sectors (59 MiB) remain, enough for the 32 MiB file system the test makes. Halved for
  // two data partitions, that is 60416 sectors each.
  const std::uint64_t afterEfi = kPartitionStart + kEfiSectors;
  const std::uint64_t rest = kImageBytes / 512 - afterEfi;
  return {
      {"EmptyDiskIsUnknown", {}, "", "", 0, {kFallback, {FormatKind::unknown}}},
      {"GuestLayoutIsExt3WithItsLabel", {{0x83, kPartitionStart, kImageBytes / 512 - kPartitionStart}},
       "ext3", "DCP_A", kPartitionStart * 512, {"DCP_A", {FormatKind::fileSystem, "ext3"}}},
      {"EfiAndOneDataPartitionIsTheDataPartition",
       {{0xEF, kPartitionStart, kEfiSectors}, {0x83, afterEfi, rest}}, "ext2", "", afterEfi * 512,
       {kFallback, {FormatKind::fileSystem, "ext2"}}},
      {"EfiAndTwoDataPartitionsAreSeveral",
       {{0xEF, kPartitionStart, kEfiSectors}, {0x83, afterEfi, rest / 2}, {0x07, afterEfi + rest / 2, rest / 2}},
       "", "", 0, {"複数ボリューム", {FormatKind::severalPartitions}}},
      {"LinuxPartitionWithoutFileSystemIsLinuxUnknown", {{0x83, kPartitionStart, kImageBytes / 512 - kPartitionStart}},
       "", "", 0, {kFallback, {FormatKind::linuxUnknown}}},
      {"OtherPartitionWithoutFileSystemIsUnknown", {{0x07, kPartitionStart, kImageBytes / 512 - kPartitionStart}},
       "", "", 0, {kFallback, {FormatKind::unknown}}},
      {"Ext4OnTheWholeDisk", {}, "ext4", "WHOLE", 0, {"WHOLE", {FormatKind::fileSystem, "ext4"}}},
      {"OnlyAnEfiPartitionIsUnknown", {{0xEF, kPartitionStart, kEfiSectors}}, "", "", 0, {kFallback, {FormatKind::unknown}}},
      {"PartitionPastTheDiskEndIsLeftOut", {{0x83, kImageBytes / 512, 4096}}, "", "", 0, {kFallback, {FormatKind::unknown}}},
  };
}

class DiskLayout : public ::testing::TestWithParam<LayoutCase> {};

// Runs one row of the table: an optional file system, an optional partition table, then the
// summary compared as a whole, name and format together.
TEST_P(DiskLayout, DescribesTheVolumeAndFormat) {
  const LayoutCase& given = GetParam();
  TemporaryFolder folder("morve-disk-layout-");
  const auto image = testing::sparseImage(folder.path(), "disk.img", kImageBytes);
  if (!given.extType.empty()) {
    testing::makeExt(image.string(), given.extType, given.label, given.fsOffset, 32 * kMiB);
  }
  // Replaces just the first 512 bytes, so a file system made at 1 MiB or beyond stays intact.
  if (!given.table.empty()) testing::writeMbr(image, given.table);
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(volumeAndFormatOf(fd.get(), kImageBytes, kFallback), given.expected);
}

// The row's name becomes part of the test's name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, DiskLayout, ::testing::ValuesIn(layoutCases()),
                         [](const auto& info) { return info.param.name; });

// A FAT boot sector ends in the same 55 AA signature as an MBR, so the signature alone cannot
// decide. The image holds little more than the jump byte, the type text and the label, and the
// reader must report a whole-disk file system with no partitions.
TEST(DiskLayoutReading, FatOnTheWholeDiskIsNotReadAsAPartitionTable) {
  TemporaryFolder folder("morve-disk-layout-");
  const auto image = testing::sparseImage(folder.path(), "fat.img", kImageBytes);
  std::vector<unsigned char> boot(512, 0);
  boot[0] = 0xEB;
  const std::string fat = "FAT32   ";
  std::copy(fat.begin(), fat.end(), boot.begin() + 0x52);
  // The label field is 11 bytes padded with spaces; the expected "CINEMA" shows that the padding
  // is cut off.
  const std::string label = "CINEMA     ";
  std::copy(label.begin(), label.end(), boot.begin() + 0x47);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  testing::writeAt(image, 0, boot);
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  const auto layout = readDiskLayout(fd.get(), kImageBytes);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(layout->wholeDiskFilesystem);
  EXPECT_EQ(*layout->wholeDiskFilesystem, (FilesystemSignature{"MS-DOS (FAT32)", "CINEMA"}));
  EXPECT_TRUE(layout->partitions.empty());
}

// A protective MBR and a GUID header whose two entries of 128 bytes are at
// sector 2.
void writeGuidTableOfTwo(const std::filesystem::path& image) {
  // One row of type 0xEE spans everything after sector 0, which marks the disk as having a GUID
  // table.
  testing::writeMbr(image, {{0xEE, 1, kImageBytes / 512 - 1}});
  std::vector<unsigned char> header(512, 0);
  const std::string magic = "EFI PART";
  std::copy(magic.begin(), magic.end(), header.begin());
  // Three header fields are filled in: the entries start at sector 2, there are 2 of them, and
  // each takes 128 bytes. The rest, checksums included, stays zero, and the tests expect the table
  // to be read all the same.
  testing::putLittle(header, 72, 2, 8);
  testing::putLittle(header, 80, 2, 4);
  testing::putLittle(header, 84, 128, 4);
  testing::writeAt(image, 512, header);
}

// Checks that both entries are read in table order with the right content, and that the summary
// then passes over the EFI partition and takes label and format from the Linux one.
TEST(DiskLayoutReading, GuidTableNamesItsEfiAndLinuxPartitions) {
  TemporaryFolder folder("morve-disk-layout-");
  const auto image = testing::sparseImage(folder.path(), "gpt.img", kImageBytes);
  writeGuidTableOfTwo(image);
  std::vector<unsigned char> entries(256, 0);
  const unsigned char efi[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  const unsigned char linux[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                   0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
  std::copy(std::begin(efi), std::end(efi), entries.begin());
  testing::putLittle(entries, 32, 2048, 8);
  // The last sector of a GUID entry is inclusive: 2048 to 10239 makes 8192 sectors, and the next
  // partition can start at 10240.
  testing::putLittle(entries, 40, 2048 + 8191, 8);
  std::copy(std::begin(linux), std::end(linux), entries.begin() + 128);
  testing::putLittle(entries, 128 + 32, 10240, 8);
  // Ends at sector 131038, leaving the last 33 sectors of the disk free, where a GUID table
  // normally keeps its backup copy.
  testing::putLittle(entries, 128 + 40, kImageBytes / 512 - 34, 8);
  testing::writeAt(image, 1024, entries);
  // The offset, 5 MiB, lies past the header and entries written above, so the table survives
  // mke2fs.
  testing::makeExt(image.string(), "ext3", "GPT_DCP", 10240 * 512, 32 * kMiB);
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  const auto layout = readDiskLayout(fd.get(), kImageBytes);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->partitions.size(), 2u);
  EXPECT_EQ(layout->partitions[0].content, PartitionContent::efi);
  EXPECT_EQ(layout->partitions[1].content, PartitionContent::linux);
  EXPECT_EQ(layout->partitions[1].number, 2u);
  EXPECT_EQ(volumeAndFormatOf(fd.get(), kImageBytes, std::nullopt), (VolumeAndFormat{"GPT_DCP", {FormatKind::fileSystem, "ext3"}}));
}

// A GUID entry whose last sector lies so far out that its length in bytes
// passes 64 bits is outside the disk, not a small partition.
TEST(DiskLayoutReading, LeavesOutAGuidEntryWhoseLengthPassesSixtyFourBits) {
  TemporaryFolder folder("morve-disk-layout-");
  const auto image = testing::sparseImage(folder.path(), "gpt.img", kImageBytes);
  writeGuidTableOfTwo(image);
  std::vector<unsigned char> entries(256, 0);
  for (std::size_t entry : {0u, 128u}) entries[entry] = 0x01;  // a type of no meaning here, but used
  testing::putLittle(entries, 32, 2048, 8);
  // 2^55 + 1 sectors: 2^64 + 512 bytes, which wraps to 512.
  testing::putLittle(entries, 40, 2048 + (std::uint64_t{1} << 55), 8);
  // An ordinary second entry, sectors 4096 to 6143, which is 2048 sectors or 1 MiB. It shows that
  // a bad entry is dropped by itself and does not make the whole table unreadable.
  testing::putLittle(entries, 128 + 32, 4096, 8);
  testing::putLittle(entries, 128 + 40, 4096 + 2047, 8);
  testing::writeAt(image, 1024, entries);
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  const auto layout = readDiskLayout(fd.get(), kImageBytes);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->partitions.size(), 1u);
  // The number is the slot in the table, not the place in the result: the survivor is at index 0
  // but keeps number 2.
  EXPECT_EQ(layout->partitions[0].number, 2u);
  EXPECT_EQ(layout->partitions[0].lengthBytes, 2048u * 512);
}

// A bare "LINUX" still leaves the file system open and asks, while "Linux ext3" names it and does
// not. Several partitions and APFS also ask nothing.
TEST(ExtProbeNeed, AsksOnlyWhereTheFormatDoesNotTellExt) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"不明", true},           {"Linux (形式不明)", true}, {"LINUX", true},
      {"Linux ext3", false},    {"ext2", false},            {"MS-DOS (FAT32)", false},
      {"複数パーティション", false}, {"APFS", false}};
  for (const auto& [format, asks] : cases) EXPECT_EQ(needsExtProbe(MediaFormat::fromText(format)), asks) << format;
}

// Documents carry the fixed texts; each reads back as its kind, and a text
// that only looks like one stays a file system's name.
TEST(MediaFormatText, FixedTextsReadBackAsTheirKinds) {
  // The match is exact. Full-width brackets or one trailing space are enough to turn a fixed text
  // into a file system's name, and that name is kept unchanged.
  const std::vector<std::pair<std::string, MediaFormat>> cases = {
      {"不明", {FormatKind::unknown}},
      {"APFS", {FormatKind::apfs}},
      {"Linux (形式不明)", {FormatKind::linuxUnknown}},
      {"複数パーティション", {FormatKind::severalPartitions}},
      {"ext3", {FormatKind::fileSystem, "ext3"}},
      {"Linux（形式不明）", {FormatKind::fileSystem, "Linux（形式不明）"}},
      {"不明 ", {FormatKind::fileSystem, "不明 "}},
  };
  for (const auto& [text, format] : cases) {
    EXPECT_EQ(MediaFormat::fromText(text), format) << text;
    // Checked in both directions, so that reading a document and writing it again does not alter
    // its text.
    EXPECT_EQ(format.text(), text) << text;
  }
}

// Starts from a copy that differs in device name, media registry ID and format and must still
// match; then changes one compared property at a time.
TEST(MediaSelection, FindsTheSameDiskOnlyWhenOneMatchIsUnchanged) {
  const RoroWholeIdentity identity{11, 12, 4ull << 30, "Ultra Fit", std::string(64, 'a'), 512};
  const MediaItem selected{"sdb", "Ultra Fit", 4ll << 30, std::nullopt, {FormatKind::unknown}, identity};
  MediaItem moved = selected;
  moved.wholeDisk = "sdc";
  moved.physicalID.mediaRegistryID = 99;  // re-attached: registry IDs are not compared
  moved.currentFormat = MediaFormat::fileSystem("ext3");
  // What comes back is the item from the new listing, with "sdc" and ext3, not the older
  // selection.
  EXPECT_EQ(currentSelection(selected, {moved}), moved);
  // Two equally good matches give nothing, because there is no telling which of them the user
  // chose.
  EXPECT_FALSE(currentSelection(selected, {moved, moved}));
  MediaItem otherSector = moved;
  otherSector.physicalID.logicalSectorBytes = 4096;
  EXPECT_FALSE(currentSelection(selected, {otherSector}));
  MediaItem otherModel = moved;
  otherModel.physicalID.model = "Other";
  EXPECT_FALSE(currentSelection(selected, {otherModel}));
}

}  // namespace
}  // namespace morve::app
