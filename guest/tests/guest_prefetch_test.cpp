// The verifier's read-ahead of a file system's metadata, on images mke2fs
// makes on the host and debugfs describes: it must ask for every block
// e2fsck reads of the file system's own structure (inode tables, bitmaps,
// indirect and directory blocks) and for none of a file's data, and leave
// alone what is not an ext2/ext3 file system.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "guest/program/metadata_prefetch.h"
#include "platform/testing/temporary_folder.h"

namespace morve::guest {
namespace {

namespace fs = std::filesystem;

std::string commandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    ::pclose(pipe);
  }
  return output;
}

bool covered(const std::vector<BlockRun>& runs, std::uint64_t block) {
  for (const BlockRun& run : runs) {
    if (block >= run.first && block < run.first + run.count) return true;
  }
  return false;
}

// A file's blocks as debugfs lists them: the indirect blocks ("(IND):n",
// "(DIND):n", "(TIND):n") and the data blocks ("(0-11):a-b", "(12):c").
struct FileBlocks {
  std::vector<std::uint64_t> indirect;
  std::vector<std::uint64_t> data;
};

FileBlocks blocksOf(const fs::path& image, const std::string& file) {
  const std::string listing = commandOutput("debugfs -R 'stat \"" + file + "\"' '" + image.string() + "'");
  FileBlocks blocks;
  const std::regex entry(R"(\((IND|DIND|TIND|\d+(?:-\d+)?)\):(\d+)(?:-(\d+))?)");
  const std::size_t at = listing.find("BLOCKS:");
  if (at == std::string::npos) return blocks;
  for (auto it = std::sregex_iterator(listing.begin() + static_cast<std::ptrdiff_t>(at), listing.end(), entry);
       it != std::sregex_iterator(); ++it) {
    const std::uint64_t first = std::stoull((*it)[2]);
    const std::uint64_t last = (*it)[3].matched ? std::stoull((*it)[3]) : first;
    const bool indirect = !std::isdigit(static_cast<unsigned char>((*it)[1].str()[0]));
    for (std::uint64_t block = first; block <= last; ++block) {
      (indirect ? blocks.indirect : blocks.data).push_back(block);
    }
  }
  return blocks;
}

// Every group's bitmaps and inode table, from debugfs's summary.
std::vector<std::uint64_t> groupMetadataOf(const fs::path& image) {
  const std::string stats = commandOutput("debugfs -R stats '" + image.string() + "'");
  std::smatch found;
  if (!std::regex_search(stats, found, std::regex(R"(Inode blocks per group:\s+(\d+))"))) return {};
  const std::uint64_t tableBlocks = std::stoull(found[1]);
  std::vector<std::uint64_t> blocks;
  const std::regex group(R"(block bitmap at (\d+).*?inode bitmap at (\d+).*?inode table at (\d+))");
  for (auto it = std::sregex_iterator(stats.begin(), stats.end(), group); it != std::sregex_iterator(); ++it) {
    blocks.push_back(std::stoull((*it)[1]));
    blocks.push_back(std::stoull((*it)[2]));
    for (std::uint64_t i = 0; i < tableBlocks; ++i) blocks.push_back(std::stoull((*it)[3]) + i);
  }
  return blocks;
}

class GuestMetadataPrefetch : public ::testing::Test {
 protected:
  // An ext3 file system of four groups in the verifier's profile, holding
  // a file long enough for a double indirect block and a folder.
  fs::path makeImage() {
    const fs::path tree = folder_ / "tree";
    fs::create_directories(tree / "Film_FTR/sub");
    std::string reel(6 * 1'048'576 + 5000, '\0');
    for (std::size_t i = 0; i < reel.size(); ++i) reel[i] = static_cast<char>(i * 131 % 251);
    std::ofstream(tree / "Film_FTR/reel.mxf", std::ios::binary) << reel;
    std::ofstream(tree / "Film_FTR/sub/CPL.xml") << "<CompositionPlaylist/>\n";
    const fs::path image = folder_ / "target.img";
    const std::string command = "mke2fs -q -F -t ext3 -b 4096 -I 128 -i 16384 -m 0 -g 8192 -d '" + tree.string() +
                                "' '" + image.string() + "' 32768 >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return image;
  }

  morve::testing::TemporaryFolder folder_{"morve-prefetch"};
};

TEST_F(GuestMetadataPrefetch, AsksForWhatE2fsckReadsOfTheStructureAndNoFileData) {
  const fs::path image = makeImage();
  const std::vector<std::uint64_t> groupBlocks = groupMetadataOf(image);
  ASSERT_EQ(groupBlocks.size(), 4u * (2 + 64));
  const FileBlocks reel = blocksOf(image, "/Film_FTR/reel.mxf");
  const FileBlocks journal = blocksOf(image, "<8>");
  const FileBlocks folder = blocksOf(image, "/Film_FTR/sub");
  const FileBlocks root = blocksOf(image, "/");
  ASSERT_EQ(reel.indirect.size(), 3u);  // IND, DIND and the DIND's one IND
  ASSERT_FALSE(journal.indirect.empty());
  ASSERT_FALSE(folder.data.empty());

  const std::vector<BlockRun> runs = MetadataPrefetch(image.string()).finish();

  for (const std::uint64_t block : groupBlocks) EXPECT_TRUE(covered(runs, block)) << "group metadata " << block;
  for (const FileBlocks* file : {&reel, &journal}) {
    for (const std::uint64_t block : file->indirect) EXPECT_TRUE(covered(runs, block)) << "indirect " << block;
  }
  for (const FileBlocks* file : {&folder, &root}) {
    for (const std::uint64_t block : file->data) EXPECT_TRUE(covered(runs, block)) << "folder " << block;
  }
  for (const FileBlocks* file : {&reel, &journal}) {
    for (const std::uint64_t block : file->data) EXPECT_FALSE(covered(runs, block)) << "file data " << block;
  }
}

// What holds no ext2/ext3 file system is left alone, and the reading of
// one cut short stops at the first block it cannot read.
TEST_F(GuestMetadataPrefetch, LeavesAloneWhatHoldsNoFileSystemAndStopsWhereOneEnds) {
  const fs::path zeros = folder_ / "zeros.img";
  { std::ofstream(zeros, std::ios::binary) << std::string(1 << 20, '\0'); }
  EXPECT_TRUE(MetadataPrefetch((folder_ / "absent.img").string()).finish().empty());
  EXPECT_TRUE(MetadataPrefetch(zeros.string()).finish().empty());

  // The first of four groups: the second group's inode table lies past the end.
  const fs::path cut = makeImage();
  fs::resize_file(cut, 8192ull * 4096);
  const std::vector<BlockRun> runs = MetadataPrefetch(cut.string()).finish();
  ASSERT_FALSE(runs.empty());
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) EXPECT_LE(runs[i].first + runs[i].count, 8192u) << i;
  EXPECT_GE(runs.back().first, 8192u) << "the last run is the table it could not read";
}

}  // namespace
}  // namespace morve::guest
