// The reference guest booted under QEMU over image-file targets: a write and
// its read-back pass, and each failure class reached by a real fault. Every
// boot costs about ten seconds under emulation, so the payloads are small
// and each test boots at most twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "guest/tests/guest_machine.h"
#include "guest/tests/transcript_judge.h"
#include "platform/crypto.h"
#include "platform/testing/privileged.h"

namespace morve::guest::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kTargetBytes = 2'147'483'648;  // the smallest target the broker admits

const std::map<std::string, std::string>& payload() {
  static const std::map<std::string, std::string> files = [] {
    std::string reel(300'000, '\0');
    for (std::size_t i = 0; i < reel.size(); ++i) reel[i] = static_cast<char>(i * 131 % 251);
    return std::map<std::string, std::string>{
        {"Film_FTR/ASSETMAP.xml", "<AssetMap/>\n"},
        {"Film_FTR/reel 1.mxf", reel},
        {"Film_FTR/sub/empty.txt", ""},
        {"Trailer_TLR/CPL.xml", "<CompositionPlaylist/>\n"},
    };
  }();
  return files;
}

Expected expectedOf(const Operation& operation) {
  return {operation.operation(), operation.serial(), operation.profileID(),
          operation.profileDigest(), operation.manifestDigest()};
}

int countLines(const std::string& transcript, std::string_view prefix) {
  const auto lines = transcriptLines(transcript);
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.substr(0, prefix.size()) == prefix;
  }));
}

class GuestVmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = bootUnavailable()) MORVE_SKIP_PRIVILEGED() << *why;
  }

  morve::testing::TemporaryFolder folder_{"morve-guest-target"};
};

TEST_F(GuestVmTest, WritesAnExt3TargetThatVerifiesAndReadsBackOnTheHost) {
  const Operation operation(payload(), true);
  operation.setLabel("FEATURE 2026");
  const fs::path image = makeImage(folder_.path(), kTargetBytes);

  const Boot write = boot(Role::writer, &operation, image);
  ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  EXPECT_EQ(judgeWriter(write.transcript, expectedOf(operation)), "") << write.transcript;
  // Every file is proven by one copy line carrying the hash of its bytes.
  for (const auto& [path, content] : operation.files()) {
    const std::string line = "ALPHA_EVENT COPY_FILE path_hex=" + lowerHex(asBytes(path)) +
                             " size=" + std::to_string(content.size()) +
                             " sha256=" + sha256Hex(asBytes(content)) + " method=COPY_STREAM_SHA256";
    EXPECT_EQ(countLines(write.transcript, line), 1) << path;
  }

  const HostReadBack host = readBackOnHost(image, kTargetBytes);
  EXPECT_EQ(host.fsckStatus, 0) << host.fsckOutput;
  std::map<std::string, std::string> expectedDigests;
  for (const auto& [path, content] : operation.files()) expectedDigests[path] = sha256Hex(asBytes(content));
  EXPECT_EQ(host.sha256, expectedDigests);

  const Boot verify = boot(Role::verifier, &operation, image);
  ASSERT_EQ(verify.exitStatus, 0) << verify.diagnostics << verify.transcript;
  EXPECT_EQ(judgeVerifier(verify.transcript, expectedOf(operation)), "") << verify.transcript;
  const std::string& t = verify.transcript;
  for (int pass = 1; pass <= 5; ++pass) {
    EXPECT_EQ(countLines(t, "Pass " + std::to_string(pass) + ":"), 1) << pass;
  }
  EXPECT_EQ(countLines(t, "ALPHA_EVENT VOLUME_LABEL_SUPERBLOCK_HEX=" +
                              lowerHex(asBytes(std::string("FEATURE 2026"))) + "00000000"),
            1);
  EXPECT_EQ(countLines(t, "Journal start:"), 1);
  EXPECT_EQ(countLines(t, "ALPHA_EVENT INVENTORY_PASS files=4 directories=3 verified_bytes=" +
                              std::to_string(300'000 + 12 + 23)),
            1);
  EXPECT_EQ(countLines(t, "ALPHA_EVENT VERIFY_DIR path=Film_FTR/sub owner=0:0 mode=0755"), 1);
  EXPECT_EQ(countLines(t, "ALPHA_EVENT VERIFY_FILE path=Film_FTR/reel 1.mxf size=300000 sha256=" +
                              expectedDigests.at("Film_FTR/reel 1.mxf") + " owner=0:0 mode=0644"),
            1);
  EXPECT_EQ(countLines(t, "ALPHA_EVENT ACL_XATTR_ABSENT path="), 7);
  EXPECT_EQ(countLines(t, "ALPHA_EVENT VERIFY_PROGRESS current="), 4);
}

TEST_F(GuestVmTest, WritesAnExt2TargetWithoutJournalOrLabel) {
  const Operation operation(payload(), false, 4);
  const fs::path image = makeImage(folder_.path(), kTargetBytes);

  const Boot write = boot(Role::writer, &operation, image);
  ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  EXPECT_EQ(judgeWriter(write.transcript, expectedOf(operation)), "") << write.transcript;
  const HostReadBack host = readBackOnHost(image, kTargetBytes);
  EXPECT_EQ(host.fsckStatus, 0) << host.fsckOutput;
  EXPECT_EQ(host.sha256.size(), operation.files().size());

  const Boot verify = boot(Role::verifier, &operation, image);
  ASSERT_EQ(verify.exitStatus, 0) << verify.diagnostics << verify.transcript;
  EXPECT_EQ(judgeVerifier(verify.transcript, expectedOf(operation)), "") << verify.transcript;
  EXPECT_EQ(countLines(verify.transcript, "Journal start:"), 0);
  EXPECT_EQ(countLines(verify.transcript, "ALPHA_EVENT VOLUME_LABEL_SUPERBLOCK_HEX=" +
                                              std::string(32, '0')),
            1);
}

TEST_F(GuestVmTest, ACancelTokenStopsTheWriterWithTheCancelledTranscript) {
  const Operation operation(payload(), true);
  operation.requestCancel();
  const fs::path image = makeImage(folder_.path(), kTargetBytes);

  const Boot write = boot(Role::writer, &operation, image);
  ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  EXPECT_EQ(judgeCancelledWriter(write.transcript, expectedOf(operation)), "") << write.transcript;
}

TEST_F(GuestVmTest, ATargetShorterThanAnnouncedIsAnIoFailure) {
  const Operation operation(payload(), true);
  const fs::path image = makeImage(folder_.path(), kTargetBytes - 4096);

  BootOptions announced;
  announced.announcedBytes = kTargetBytes;
  const Boot write = boot(Role::writer, &operation, image, announced);
  ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  EXPECT_EQ(failureClass(write.transcript, "write", expectedOf(operation)), "TARGET_IO_FAILURE")
      << write.transcript;
  EXPECT_EQ(countLines(write.transcript, "ALPHA_EVENT FAIL_REASON=tail_zero"), 1);
}

TEST_F(GuestVmTest, APayloadLargerThanTheFreshFileSystemIsAFileSystemFailure) {
  // Three GiB of holes on the host: the writer refuses before reading any.
  const Operation operation(payload(), true, 4, {{"Film_FTR/reel 2.mxf", 3ull << 30}});
  const fs::path image = makeImage(folder_.path(), kTargetBytes);

  const Boot write = boot(Role::writer, &operation, image);
  ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  EXPECT_EQ(failureClass(write.transcript, "write", expectedOf(operation)),
            "TARGET_FILESYSTEM_FAILURE")
      << write.transcript;
  EXPECT_EQ(countLines(write.transcript, "ALPHA_EVENT FAIL_REASON=capacity_after_format"), 1);
}

TEST_F(GuestVmTest, ACorruptedFileIsAVerifyMismatch) {
  const Operation operation(payload(), true);
  const fs::path image = makeImage(folder_.path(), kTargetBytes);
  ASSERT_EQ(boot(Role::writer, &operation, image).exitStatus, 0);
  corruptFileOnHost(image, kTargetBytes, "Film_FTR/reel 1.mxf");

  const Boot verify = boot(Role::verifier, &operation, image);
  ASSERT_EQ(verify.exitStatus, 0) << verify.diagnostics << verify.transcript;
  EXPECT_EQ(failureClass(verify.transcript, "verify", expectedOf(operation)),
            "TARGET_VERIFY_MISMATCH")
      << verify.transcript;
  EXPECT_EQ(countLines(verify.transcript, "ALPHA_EVENT FAIL_REASON=destination_sha"), 1);
}

TEST_F(GuestVmTest, AnotherVolumeLabelIsAVerifyMismatch) {
  const Operation operation(payload(), true);
  operation.setLabel("FEATURE");
  const fs::path image = makeImage(folder_.path(), kTargetBytes);
  ASSERT_EQ(boot(Role::writer, &operation, image).exitStatus, 0);
  operation.setLabel("TRAILER");

  const Boot verify = boot(Role::verifier, &operation, image);
  ASSERT_EQ(verify.exitStatus, 0) << verify.diagnostics << verify.transcript;
  EXPECT_EQ(failureClass(verify.transcript, "verify", expectedOf(operation)),
            "TARGET_VERIFY_MISMATCH")
      << verify.transcript;
  EXPECT_EQ(countLines(verify.transcript, "ALPHA_EVENT FAIL_REASON=volume_label_mismatch"), 1);
}

TEST_F(GuestVmTest, TheProbeReportsTheWrittenFileSystemWithinItsCap) {
  const Operation operation(payload(), true);
  operation.setLabel("FEATURE");
  const fs::path image = makeImage(folder_.path(), kTargetBytes);
  ASSERT_EQ(boot(Role::writer, &operation, image).exitStatus, 0);

  const Boot probe = boot(Role::probe, &operation, image);
  ASSERT_EQ(probe.exitStatus, 0) << probe.diagnostics << probe.transcript;
  EXPECT_LE(probe.transcript.size(), 65536u);
  const std::string prefix = "MORVE_PROBE_V1 ";
  EXPECT_EQ(countLines(probe.transcript, prefix + "DEVICE_BYTES=" + std::to_string(kTargetBytes)), 1);
  EXPECT_EQ(countLines(probe.transcript, prefix + "FILESYSTEM=EXT3 TOTAL_BYTES="), 1);
  EXPECT_EQ(countLines(probe.transcript, prefix + "LABEL_HEX=" + lowerHex(asBytes(std::string("FEATURE")))), 1);
  EXPECT_EQ(countLines(probe.transcript, prefix + "ENTRY_HEX=" +
                                             lowerHex(asBytes(std::string("Film_FTR"))) +
                                             " KIND=DIR DCP_LIKE=1"),
            1);
  EXPECT_EQ(countLines(probe.transcript, prefix + "STATUS=PASS ERROR=NONE"), 1);
}

}  // namespace
}  // namespace morve::guest::testing
