// An append over the installed product cut short by a fault that ends the
// drive's or a process's part at a late phase: the stick pulled out while
// the writer or the commit writes to it (its image keeps what the drive
// then held), the daemon killed in the final read, Marnock killed at the
// commit. The drive is an ext3 stick holding DCP A, inspected by Sabrette;
// Marnock appends DCP B as an ordinary user.
//
// Whatever the fault, Marnock's words must match what the drive holds, the
// stick must be given back, the daemon must settle the append's receipt,
// and the user, logged in afresh, with the stick plugged in again, must be
// able to append DCP C onto the same drive and run a MORV; after that
// append the drive is proven on the host: e2fsck clean, every entry of A
// unchanged, B whole or absent as the words said, C whole, no staging left.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/tests/append_fault.h"
#include "platform/testing/temporary_folder.h"

namespace morve::e2e {
namespace {

// A copy of the drive `image` in `folder` with its journal replayed as any
// host's e2fsck replays it; nothing when e2fsck finds more to mend.
std::optional<fs::path> journalReplayedCopy(const fs::path& image, const fs::path& folder) {
  const fs::path copy = folder / "replayed.img";
  if (runHost({"cp", "--sparse=always", image.string(), copy.string()}).status != 0) return std::nullopt;
  std::ifstream stream(copy, std::ios::binary);
  std::array<unsigned char, 512> record{};
  stream.read(reinterpret_cast<char*>(record.data()), record.size());
  const auto field = [&](std::size_t at) {
    return std::uint64_t(record[at]) | std::uint64_t(record[at + 1]) << 8 | std::uint64_t(record[at + 2]) << 16 |
           std::uint64_t(record[at + 3]) << 24;
  };
  const HostRun attached = runHost({"losetup", "--find", "--show", "--offset", std::to_string(field(446 + 8) * 512),
                                    "--sizelimit", std::to_string(field(446 + 12) * 512), copy.string()});
  const std::string loop = attached.output.substr(0, attached.output.find('\n'));
  if (attached.status != 0 || !loop.starts_with("/dev/loop")) return std::nullopt;
  // 0: clean, 1: the journal replayed (or something else mended).
  const HostRun replayed = runHost({"e2fsck", "-fp", loop});
  runHost({"losetup", "--detach", loop});
  if (replayed.status > 1) return std::nullopt;
  return copy;
}

// A stick pulled out while the writer or the commit writes to it: the
// words, the stick given back, the receipt settled, a MORV from another
// login session, and the drive, plugged in again, proven on a host that
// replays its journal: A unchanged, B whole or absent as the words said.
class AppendPulledStick : public AppendFaultRoad {};

TEST_P(AppendPulledStick, SaysWhatTheDriveHoldsSettlesTheReceiptAndAnotherSessionRuns) {
  bool struck = false;
  const MarnockRun run = faultedRun(struck);
  if (!struck) return;
  expectTheReceiptSealed(run);
  expectAMorvFromAnotherSession();
  sticks_->replug(0);

  const testing::TemporaryFolder folder("morve-e2e-pulled");
  const std::optional<fs::path> copy = journalReplayedCopy(sticks_->image(0), folder.path());
  ASSERT_TRUE(copy.has_value()) << "the pulled drive's file system needs more than its journal replayed";
  EXPECT_EQ(checkTarget(*copy, dcpA_), "") << "DCP A";
  const std::vector<std::string> now = entriesOn(*copy);
  EXPECT_EQ(onlyInFirst(held_, now), std::vector<std::string>{}) << "entries of the held DCP changed or went";
  expectWhatItHoldsOfB(now, *copy, run);
  EXPECT_TRUE(daemon_->running());
}

// What a cut device still wrote past the image's end goes back to its place
// within the drive's bytes, and the image to its size; holes stay holes.
TEST(PulledStickImage, WhatTheCutDeviceWrotePastItsEndGoesBackToItsPlace) {
  constexpr std::uint64_t kBytes = 1 << 20;
  const testing::TemporaryFolder folder("morve-e2e-strays");
  const fs::path image = folder.path() / "stick.img";
  const auto writeAt = [&](std::uint64_t at, char fill, std::size_t size) {
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(at));
    out << std::string(size, fill);
  };
  const auto readAt = [&](std::uint64_t at, std::size_t size) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
  };
  std::ofstream(image).close();
  fs::resize_file(image, kBytes);
  writeAt(4096, 'h', 4096);
  foldBackStrays(image, kBytes);
  EXPECT_EQ(fs::file_size(image), kBytes);
  EXPECT_EQ(readAt(4096, 4096), std::string(4096, 'h')) << "an image that kept its size is as it was";

  writeAt(kBytes + 8192, 's', 4096);
  writeAt(kBytes + 512 * 1024, 't', 3 * 4096);
  foldBackStrays(image, kBytes);
  EXPECT_EQ(fs::file_size(image), kBytes);
  EXPECT_EQ(readAt(4096, 4096), std::string(4096, 'h'));
  EXPECT_EQ(readAt(8192, 4096), std::string(4096, 's'));
  EXPECT_EQ(readAt(512 * 1024, 3 * 4096), std::string(3 * 4096, 't'));
  EXPECT_EQ(readAt(16384, 4096), std::string(4096, '\0')) << "a hole past the end leaves its place as it was";
}

class AppendFaultCases : public AppendFaultRoad {};

// The whole road after the fault: the words, the stick given back, the
// next append onto the same drive (plugged in again when pulled) from
// another login session, the drive proven on the host, the receipt sealed
// and a MORV from another login session.
TEST_P(AppendFaultCases, SaysWhatTheDriveHoldsAndTheNextSessionAppendsAndRuns) {
  bool struck = false;
  const MarnockRun run = faultedRun(struck);
  if (!struck) return;
  nextAppendFromAnotherSession(run);
  if (HasFatalFailure()) return;
  expectTheDriveProven(run);
  expectTheReceiptSealed(run);
  expectAMorvFromAnotherSession();
  EXPECT_TRUE(daemon_->running());
}

constexpr FaultCase kPulledInTheWriter{"StickPulledInTheWriter", Fault::pullStick, 1, true, "FAILED_PRE_COMMIT",
                                       "the drive was pulled out", Added::absent};
constexpr FaultCase kPulledAtTheCommit{"StickPulledAtTheCommit", Fault::pullStick, 3, true,
                                       "UNCERTAIN_COMMIT|COMMITTED_RETURN_FAILED|COMMITTED_CLEANUP_FAILED",
                                       "the drive was pulled out", Added::either};

INSTANTIATE_TEST_SUITE_P(Faults, AppendPulledStick, ::testing::Values(kPulledInTheWriter, kPulledAtTheCommit),
                         caseName);

// A pulled drive comes back needing its journal replayed and holding the
// attempt's stage, or (pulled at the commit once the rename was durable in
// the journal, before it reached its home) the stage the replay renames to
// B: the next append brings it back from its start.
INSTANTIATE_TEST_SUITE_P(Faults, AppendFaultCases,
                         ::testing::Values(FaultCase{"DaemonKilledInTheFinalRead", Fault::killDaemon, 4, false, "NONE",
                                                     "may be on the drive", Added::whole},
                                           FaultCase{"MarnockKilledAtTheCommit", Fault::killMarnock, 3, true, nullptr,
                                                     nullptr, Added::either},
                                           kPulledInTheWriter, kPulledAtTheCommit),
                         caseName);

}  // namespace
}  // namespace morve::e2e
