// The capacity model against the real formatter: images formatted by mke2fs
// with the model's own profile, and payloads copied in at format time
// (mke2fs -d). Whatever the model admits must fit.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/tests/capacity/capacity_payloads.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

using testing::admissibleBlocks;
using testing::filledTo;
using testing::kBlock;
using testing::kGiB;
using testing::kMiB;
using testing::materialize;
using testing::Payload;
using testing::spread;
namespace fs = std::filesystem;
using Model = V2BrokerCapacityAssessment;

constexpr std::uint64_t kSmallestTarget = 2 * kGiB;

std::optional<std::string> findTool(const char* name) {
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Output and exit status of a shell command, standard error included.
struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The superblock facts dumpe2fs prints, by their labels.
class Superblock {
 public:
  explicit Superblock(const std::string& listing) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::size_t value = line.find_first_not_of(' ', colon + 1);
      fields_[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
  }

  std::uint64_t number(const std::string& label) const {
    const auto found = fields_.find(label);
    if (found == fields_.end()) throw std::runtime_error("dumpe2fs printed no " + label);
    return std::stoull(found->second);
  }
  std::string text(const std::string& label) const {
    const auto found = fields_.find(label);
    return found == fields_.end() ? std::string() : found->second;
  }

 private:
  std::map<std::string, std::string> fields_;
};

class CapacityFormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mke2fs_ = findTool("mke2fs");
    dumpe2fs_ = findTool("dumpe2fs");
    if (!mke2fs_ || !dumpe2fs_) {
      MORVE_SKIP_PRIVILEGED() << "mke2fs and dumpe2fs are needed (scripts/bootstrap installs e2fsprogs)";
    }
  }

  bool roomFor(std::uint64_t bytes) const {
    struct statvfs facts {};
    return ::statvfs(scratch_.path().c_str(), &facts) == 0 &&
           static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize > bytes;
  }

  // Formats a sparse image of `blocks` blocks with the model's profile,
  // copying `payload` in when given, and reads its superblock back. Fails
  // the test, and returns nothing, when mke2fs refuses.
  std::optional<Superblock> format(std::uint64_t blocks, bool ext3,
                                   const fs::path* payload = nullptr) {
    const fs::path image = scratch_ / "image";
    fs::remove(image);
    {
      const UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(blocks * kBlock)) != 0) {
        ADD_FAILURE() << "cannot make the image";
        return std::nullopt;
      }
    }
    std::ostringstream command;
    command << *mke2fs_ << " -q -F -t " << (ext3 ? "ext3" : "ext2") << " -b " << Model::blockBytes
            << " -I " << Model::inodeBytes << " -i " << Model::bytesPerInode << " -m "
            << Model::reservedBlocksPercent;
    if (payload != nullptr) command << " -d '" << payload->string() << "'";
    command << " '" << image.string() << "' " << blocks;
    const CommandResult formatted = run(command.str());
    if (formatted.status != 0) {
      ADD_FAILURE() << command.str() << " failed:\n" << formatted.output;
      return std::nullopt;
    }
    const CommandResult listing = run(*dumpe2fs_ + " -h '" + image.string() + "'");
    if (listing.status != 0) {
      ADD_FAILURE() << "dumpe2fs failed:\n" << listing.output;
      return std::nullopt;
    }
    fs::remove(image);
    return Superblock(listing.output);
  }

  std::optional<std::string> mke2fs_;
  std::optional<std::string> dumpe2fs_;
  const testing::TemporaryFolder scratch_{"morve-capacity"};
};

const char* profileName(bool ext3) { return ext3 ? "ext3" : "ext2"; }

// The formatter lays down exactly the model's geometry, and leaves at least
// the model's budget of blocks and its count of inodes free.
TEST_F(CapacityFormatterTest, LeavesAtLeastTheModelsBudgetOnEveryTargetSize) {
  struct Case {
    std::uint64_t target;
    std::vector<bool> ext3;
  };
  // mke2fs writes out an ext3 journal in full, 1 GiB on the large targets,
  // so only one of those is formatted ext3; the journal table itself is
  // checked without the formatter.
  const std::vector<Case> cases = {
      {kSmallestTarget, {false, true}},
      {2051 * kMiB, {false, true}},    // short last group dropped
      {31'108 * kMiB, {false, true}},  // short last group dropped for its superblock copy
      {16 * kGiB, {false, true}},
      {500'107'862'016, {false, true}},
      {2'199'023'255'552, {false}},    // the largest target
  };
  for (const auto& [target, profiles] : cases) {
    for (const bool ext3 : profiles) {
      const auto where = ::testing::Message() << target << " " << profileName(ext3);
      const std::uint64_t blocks = Model::partitionBlocks(target);
      const Model::FormatterGeometry geometry = Model::formatterGeometry(blocks);
      const std::optional<Superblock> superblock = format(blocks, ext3);
      ASSERT_TRUE(superblock) << where;
      EXPECT_EQ(superblock->number("Block count"), geometry.filesystemBlocks) << where;
      EXPECT_EQ(superblock->number("Inode count"), geometry.inodeCount) << where;
      EXPECT_EQ(superblock->number("Inodes per group"), geometry.inodesPerGroup) << where;
      EXPECT_EQ(superblock->number("Inode blocks per group"), geometry.inodeTableBlocks) << where;
      EXPECT_EQ(superblock->number("Reserved GDT blocks"), geometry.reservedGDTBlocks) << where;
      EXPECT_EQ(superblock->number("Reserved block count"), 0u) << where;
      EXPECT_EQ(superblock->text("Filesystem features").find("has_journal") != std::string::npos,
                ext3)
          << where;
      if (ext3) {
        EXPECT_EQ(superblock->text("Total journal size"),
                  std::to_string(Model::journalBlocks(geometry.filesystemBlocks) * kBlock / kMiB) + "M")
            << where;
      }
      EXPECT_GE(superblock->number("Free blocks"), Model::filesystemBudget(blocks, ext3)) << where;
      EXPECT_GE(superblock->number("Free inodes"), Model::availableInodes(blocks)) << where;
    }
  }
}

Payload manySmallFiles() {
  Payload payload = spread(10, 1000);
  for (std::size_t i = 0; i < payload.files.size(); ++i) payload.files[i].bytes = 1 + i * 97 % 20'000;
  return payload;
}

Payload blockMapBoundaries() {
  Payload payload = spread(1, 7);
  const std::uint64_t sizes[] = {0, 12 * kBlock, 13 * kBlock, 1036 * kBlock, 1037 * kBlock,
                                 1037 * kBlock + 1, 5000};
  for (std::size_t i = 0; i < payload.files.size(); ++i) payload.files[i].bytes = sizes[i];
  return payload;
}

Payload manyDirectories() {
  Payload payload = spread(256, 512);
  for (testing::PayloadFile& file : payload.files) file.bytes = 6000;
  std::string nested = "dcp_0000";
  for (int depth = 0; depth < 60; ++depth) {
    nested += "/level_" + std::to_string(depth);
    payload.directories.push_back(nested);
  }
  payload.files.push_back({nested + "/deep.xml", 100});
  return payload;
}

Payload longNamesInOneDirectory() {
  Payload payload = spread(1, 0);
  for (int i = 0; i < 1000; ++i) {
    std::string name = std::to_string(i);
    name += std::string(255 - name.size(), 'n');
    payload.files.push_back({"dcp_0000/" + name, static_cast<std::uint64_t>(i % 3)});
  }
  return payload;
}

// Blocks and inodes a payload really takes stay within the model's
// projection, for shapes that stress data, indirect and directory blocks.
TEST_F(CapacityFormatterTest, PayloadTakesNoMoreThanItsProjection) {
  const std::vector<std::pair<const char*, Payload>> shapes = {
      {"many small files", manySmallFiles()},
      {"block map boundaries", blockMapBoundaries()},
      {"many directories", manyDirectories()},
      {"long names in one directory", longNamesInOneDirectory()},
  };
  const std::uint64_t blocks = Model::partitionBlocks(kSmallestTarget);
  for (const auto& [what, payload] : shapes) {
    const fs::path root = scratch_ / "payload";
    fs::remove_all(root);
    materialize(payload, root);
    const Model::Allocation projected = Model::allocation(payload.entries());
    for (const bool ext3 : {false, true}) {
      const auto where = ::testing::Message() << what << " " << profileName(ext3);
      const std::optional<Superblock> empty = format(blocks, ext3);
      const std::optional<Superblock> full = format(blocks, ext3, &root);
      ASSERT_TRUE(empty && full) << where;
      const std::uint64_t takenBlocks = empty->number("Free blocks") - full->number("Free blocks");
      const std::uint64_t takenInodes = empty->number("Free inodes") - full->number("Free inodes");
      EXPECT_LE(takenBlocks, projected.blocks) << where;
      EXPECT_EQ(takenInodes, projected.inodes) << where;
    }
  }
}

// A payload the model admits at its very limit (projected plus reserve equal
// to the budget) copies onto the smallest target, and the reserve is still
// free afterwards. Takes about 2 GB of real bytes per profile: a block of
// zeros would be stored as a hole and prove nothing.
TEST_F(CapacityFormatterTest, PayloadAdmittedAtTheLimitFits) {
  struct Case {
    bool ext3;
    std::size_t directories;
    std::size_t files;
  };
  for (const Case& c : {Case{true, 1, 2}, Case{false, 256, 1000}}) {
    const auto where = ::testing::Message() << profileName(c.ext3) << " " << c.files << " files";
    const Payload payload =
        filledTo(c.directories, c.files, admissibleBlocks(kSmallestTarget, c.ext3));
    const Model verdict = testing::assessPayload(payload, kSmallestTarget, c.ext3);
    ASSERT_EQ(verdict.decision, "ADMIT_NORMAL") << where;
    ASSERT_EQ(verdict.projectedBlocks + verdict.transientReserveBlocks, verdict.formatterBudgetBlocks)
        << where;
    if (!roomFor(2 * kSmallestTarget + kGiB)) {
      GTEST_SKIP() << "needs about 5 GB free in " << scratch_.path() << " for the payload and its image";
    }
    const fs::path root = scratch_ / "payload";
    fs::remove_all(root);
    materialize(payload, root);
    const std::optional<Superblock> copied = format(verdict.filesystemBlocks, c.ext3, &root);
    fs::remove_all(root);
    ASSERT_TRUE(copied) << where;
    EXPECT_GE(copied->number("Free blocks"), verdict.transientReserveBlocks) << where;
  }
}

}  // namespace
}  // namespace morve
