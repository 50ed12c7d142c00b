/*
 * Checks the read-only probe from its reply up to a full run. The first tests feed altered JSON
 * replies and hand-built superblocks straight to the parsers, with a fixed disk identity and a
 * fixed time. The fixture then puts one loop device into a temporary device tree, lists it to get
 * a real media item, and installs a shell script where the probe program is expected, so that a
 * test decides what the program prints, how long it runs and how it exits. Those tests need root
 * and are skipped without it; the parser tests run anywhere.
 */
#include "disk-listing/read_only_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "disk-listing/tests/disk_images.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;
using testing::kMiB;

// An identity no real device has to match: the reply parser just attaches it to the metadata, and
// isCurrent compares against it.
const RoroWholeIdentity kDisk{11, 12, 4ull << 30, "Ultra Fit", std::string(64, 'a'), 512};
constexpr double kNow = 1800000000.0;

// The reply that each case starts from. Byte counts are decimal strings, not numbers, and they fit
// together: 400 used and 600 free make 1000, and the 550 available do not exceed what is free.
Json goodReply() {
  return {{"accepted", true},          {"physical_authority", false}, {"bounded_samples_unchanged", true},
          {"probe_status", "PASS"},    {"filesystem", "EXT3"},        {"total_bytes", "1000"},
          {"used_bytes", "400"},       {"free_bytes", "600"},         {"available_bytes", "550"},
          {"entries", Json::array({{{"name", "Feature_FTR"}, {"type", "directory"}}})}};
}

// `change` edits a fresh copy of the good reply, so cases do not affect one another.
struct ReplyCase {
  std::string name;
  std::function<void(Json&)> change;
  bool accepted;
};

// Most rows break a single rule, so a refusal points at that rule. TotalZero sets all four counts
// to zero, because otherwise used or free would exceed the total and hide the reason.
// UsedEqualsTotal leaves free at 600 and is still accepted, so used and free need not add up to
// the total. Keys must be present and of the right type: a missing physical_authority is refused
// like a true one, and the number 1 does not pass for true. 256 entries are the most a reply may
// list.
std::vector<ReplyCase> replyCases() {
  return {
      {"AsTheCarrierWritesIt", [](Json&) {}, true},
      {"UsedEqualsTotal", [](Json& r) { r["used_bytes"] = "1000"; }, true},
      {"TotalAsNumber", [](Json& r) { r["total_bytes"] = 1000; }, false},
      {"LowerCaseExt3", [](Json& r) { r["filesystem"] = "ext3"; }, false},
      {"Ext4", [](Json& r) { r["filesystem"] = "EXT4"; }, false},
      {"Ext2", [](Json& r) { r["filesystem"] = "EXT2"; }, true},
      {"TwoHundredFiftySixEntries", [](Json& r) { r["entries"] = Json(std::vector<Json>(256, Json::object())); }, true},
      {"TwoHundredFiftySevenEntries", [](Json& r) { r["entries"] = Json(std::vector<Json>(257, Json::object())); }, false},
      {"NoEntries", [](Json& r) { r.erase("entries"); }, false},
      {"PhysicalAuthority", [](Json& r) { r["physical_authority"] = true; }, false},
      {"NoPhysicalAuthorityKey", [](Json& r) { r.erase("physical_authority"); }, false},
      {"SamplesChanged", [](Json& r) { r["bounded_samples_unchanged"] = false; }, false},
      {"AvailableAboveFree", [](Json& r) { r["available_bytes"] = "601"; }, false},
      {"TotalZero", [](Json& r) { r["total_bytes"] = "0"; r["used_bytes"] = "0"; r["free_bytes"] = "0"; r["available_bytes"] = "0"; }, false},
      {"NegativeText", [](Json& r) { r["used_bytes"] = "-1"; }, false},
      {"AcceptedAsNumber", [](Json& r) { r["accepted"] = 1; }, false},
  };
}

class ProbeReply : public ::testing::TestWithParam<ReplyCase> {};

// The reply goes through its text form, as it would arrive from the program. An accepted one must
// carry the caller's identity and the entries unchanged.
TEST_P(ProbeReply, IsCheckedKeyByKey) {
  Json reply = goodReply();
  GetParam().change(reply);
  const auto metadata = readProbeReply(reply.dump(), kDisk, kNow);
  EXPECT_EQ(metadata.has_value(), GetParam().accepted);
  if (metadata) {
    EXPECT_EQ(metadata->identity, kDisk);
    EXPECT_EQ(metadata->entries, reply["entries"]);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ProbeReply, ::testing::ValuesIn(replyCases()),
                         [](const auto& info) { return info.param.name; });

// The window includes both ends: metadata counts from the moment it was read up to exactly 300
// seconds later. One millisecond more, or a clock one millisecond earlier, ends it.
TEST(ProbeMetadata, CountsForTheSameDiskForFiveMinutes) {
  const auto metadata = readProbeReply(goodReply().dump(), kDisk, kNow);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->totalBytes, 1000u);
  EXPECT_EQ(metadata->availableBytes, 550u);
  EXPECT_TRUE(metadata->isCurrent(kDisk, kNow + 300.0));
  EXPECT_FALSE(metadata->isCurrent(kDisk, kNow + 300.001));
  EXPECT_FALSE(metadata->isCurrent(kDisk, kNow - 0.001));
  RoroWholeIdentity other = kDisk;
  // Here a changed registry ID alone is enough to make the metadata stale, so it does not carry
  // over to a re-attached disk.
  other.mediaRegistryID = 99;
  EXPECT_FALSE(metadata->isCurrent(other, kNow));
  std::string padded = goodReply().dump();
  // Pads the reply with spaces to one byte over the limit. Trailing spaces are still valid JSON,
  // so the length must be the reason it is refused.
  padded.append(kProbeReplyMaxBytes + 1 - padded.size(), ' ');
  EXPECT_FALSE(readProbeReply(padded, kDisk, kNow));
}

// Fills in just the magic number and the three feature words of an otherwise zero ext superblock,
// all little-endian: 0xEF53 is stored as 53 EF at bytes 56 and 57.
std::string superblock(std::uint32_t compat, std::uint32_t incompat, std::uint32_t readOnlyCompat) {
  std::string bytes(1024, '\0');
  bytes[56] = '\x53';
  bytes[57] = '\xEF';
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[92 + i] = static_cast<char>(compat >> (8 * i));
    bytes[96 + i] = static_cast<char>(incompat >> (8 * i));
    bytes[100 + i] = static_cast<char>(readOnlyCompat >> (8 * i));
  }
  return bytes;
}

// The journal bit, 0x4 in the first word, decides between EXT3 and EXT2. Any feature outside the
// plain set turns the answer into the "other" text, while too few bytes or a wrong magic number
// give no answer.
TEST(ExtSuperblock, ClassifiesOnlyPlainExt2AndExt3) {
  EXPECT_EQ(classifyExtSuperblock(superblock(0x4, 0x2, 0x3)), "EXT3");
  EXPECT_EQ(classifyExtSuperblock(superblock(0x0, 0x2, 0x1)), "EXT2");
  EXPECT_EQ(classifyExtSuperblock(superblock(0x4, 0x42, 0x3)), "EXT (その他)");  // extents
  EXPECT_EQ(classifyExtSuperblock(superblock(0x4, 0x6, 0x3)), "EXT (その他)");   // needs recovery
  EXPECT_EQ(classifyExtSuperblock(superblock(0x4, 0x2, 0x8)), "EXT (その他)");   // huge files
  // The last feature word occupies bytes 100 to 103, so 104 bytes are the least that can be
  // classified and 103 are one short.
  EXPECT_FALSE(classifyExtSuperblock(superblock(0x4, 0x2, 0x3).substr(0, 103)));
  std::string swapped = superblock(0x4, 0x2, 0x3);
  std::swap(swapped[56], swapped[57]);
  EXPECT_FALSE(classifyExtSuperblock(swapped));
}

// A stick in a system root's tree, and a runtime bundle whose Falvane is a
// script that does what the test says.
class ProbeOfStick : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root (loop devices, device nodes)";
    std::string whyNot;
    loop_ = morve::testing::LoopDevice::create(64 * kMiB, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    morve::testing::describeUsbSticks(tree_.path(), {loop_->path()});
    roots_ = {(tree_.path() / "sys").string(), (tree_.path() / "dev").string(),
              (tree_.path() / "proc/sys/kernel/random/boot_id").string()};
    SystemDiskMemo system;
    // The item comes from the real listing, so its identity agrees with what the probe observes in
    // the same tree later.
    const auto items = availableMedia(MediaListingPlaces{roots_, {}, ""}, system);
    ASSERT_EQ(items.size(), 1u);
    item_ = items[0];
    // Writing the script does not create folders, so its folder must exist before carrier() is
    // called.
    fs::create_directories(bundle_.path() / "Contents/Library/Helpers");
  }

  // Replaces any earlier script. The temporary stream is closed at the end of its statement, so
  // the file is complete before it is made executable and run.
  void carrier(const std::string& body) {
    const fs::path script = bundle_.path() / kProbeCarrier;
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  std::optional<RoroProductProbeMetadata> probe(std::chrono::milliseconds deadline = kProbeDeadline) {
    return inspectReadOnly(roots_, item_, {bundle_.path().string(), deadline});
  }

  std::unique_ptr<morve::testing::LoopDevice> loop_;
  morve::testing::TemporaryFolder tree_{"morve-probe-tree-"};
  morve::testing::TemporaryFolder bundle_{"morve-probe-bundle-"};
  native::DeviceRoots roots_;
  MediaItem item_;
};

// Follows one successful run from start to finish: arguments out, reply in, and metadata tied to
// the listed disk.
TEST_F(ProbeOfStick, TakesTheCarriersReplyWhileItsErrorStreamIsDrained) {
  const fs::path arguments = bundle_.path() / "arguments";
  const fs::path reply = bundle_.path() / "reply.json";
  std::ofstream(reply) << goodReply().dump();
  // Far more on standard error than a pipe holds: a carrier whose error
  // stream were left unread would never get to its reply.
  carrier("echo \"$@\" > '" + arguments.string() + "'\n"
          "head -c 1048576 /dev/zero | tr '\\0' x >&2\n"
          "cat '" + reply.string() + "'");
  const auto inspection = readOnlyInspection(roots_, item_, {bundle_.path().string(), kProbeDeadline});
  ASSERT_TRUE(inspection.metadata);
  // The item was listed with an unknown format; the inspection replaces it with the spelling used
  // in the reply.
  EXPECT_EQ(inspection.format, MediaFormat::fileSystem("EXT3"));
  EXPECT_EQ(inspection.metadata->identity, item_.physicalID);
  std::string line;
  std::getline(std::ifstream(arguments), line);
  // The program gets the disk's short name, without a device path, and the arguments in exactly
  // this order.
  EXPECT_EQ(line, "--v2-readonly-probe sdb --interactive-authorization");
}

// The reply itself is good in the first and last run, so what is refused is the way the run went.
TEST_F(ProbeOfStick, GivesNothingForAFailedLateOrSwappedRun) {
  const fs::path reply = bundle_.path() / "reply.json";
  std::ofstream(reply) << goodReply().dump();
  // The full reply is printed before the exit, which shows that a non-zero status outweighs valid
  // output.
  carrier("cat '" + reply.string() + "'; exit 1");
  EXPECT_FALSE(probe());
  // A carrier that never ends is stopped at the deadline.
  carrier("exec sleep 100000");
  // A short deadline keeps the test quick; the script would otherwise sleep for over a day.
  EXPECT_FALSE(probe(std::chrono::milliseconds(300)));
  // The disk went away while the carrier ran.
  carrier("rm -f '" + (tree_.path() / "dev/sdb").string() + "'; cat '" + reply.string() + "'");
  // The reply is valid and the exit clean, so nothing but a fresh look at the disk after the run
  // can refuse it. This step comes last because the device node is not put back.
  EXPECT_FALSE(probe());
}

// The format comes back as listed, in lower case, where a reply from the probe would have given
// "EXT3".
TEST_F(ProbeOfStick, AFormatThatTellsExtAsksNoProbe) {
  carrier("exit 3");
  MediaItem known = item_;
  known.currentFormat = MediaFormat::fileSystem("ext3");
  const auto inspection = readOnlyInspection(roots_, known, {bundle_.path().string(), kProbeDeadline});
  EXPECT_EQ(inspection.format, MediaFormat::fileSystem("ext3"));
  EXPECT_FALSE(inspection.metadata);
}

// item_ is never refreshed while the disk's contents change, so the answers come from reading the
// disk and not from the listed format.
TEST_F(ProbeOfStick, ClassifiesTheOneLinuxPartitionBySuperblock) {
  SystemDiskMemo system;
  EXPECT_FALSE(classifyExtPartition(roots_, item_, system));  // blank: no partition
  const std::uint64_t start = 2048;
  testing::makeExt(loop_->path(), "ext3", "", start * 512, 32 * kMiB);
  // The one partition starts where mke2fs put the file system, at sector 2048, which is how its
  // superblock is found.
  testing::writeMbr(loop_->path(), {{0x83, start, 64 * kMiB / 512 - start}});
  EXPECT_EQ(classifyExtPartition(roots_, item_, system), "EXT3");
  testing::makeExt(loop_->path(), "ext4", "", start * 512, 32 * kMiB);
  testing::writeMbr(loop_->path(), {{0x83, start, 64 * kMiB / 512 - start}});
  EXPECT_EQ(classifyExtPartition(roots_, item_, system), "EXT (その他)");
  // The first partition still begins at the ext4 file system made above, but with two Linux
  // partitions there is no single one to classify, so the answer is none.
  testing::writeMbr(loop_->path(), {{0x83, start, 8192}, {0x83, start + 8192, 8192}});
  EXPECT_FALSE(classifyExtPartition(roots_, item_, system));
}

}  // namespace
}  // namespace morve::app
