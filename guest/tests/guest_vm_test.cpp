// The reference guest booted under QEMU over image-file targets, its
// transcripts judged by the broker's own parsers: a write and its read-back
// pass, a cancel, and each failure class reached by a real fault. Every boot
// costs about ten seconds under emulation, so the payloads are small and
// each test boots at most twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/protocol/probe_result.h"
#include "core/rendezvous/detailed_verifier_transcript.h"
#include "core/rendezvous/guest_transcript.h"
#include "guest/program/disk.h"
#include "guest/tests/guest_machine.h"
#include "platform/crypto.h"
#include "platform/testing/privileged.h"
#include "platform/uuid.h"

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

std::string readFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of a transcript as the parsers form them.
std::vector<std::string> transcriptLines(const std::string& transcript) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : transcript) {
    if (c == '\r') continue;
    if (c != '\n') {
      line.push_back(c);
    } else if (!line.empty()) {
      lines.push_back(std::move(line));
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

int countLines(const std::string& transcript, std::string_view prefix) {
  const auto lines = transcriptLines(transcript);
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.substr(0, prefix.size()) == prefix;
  }));
}

// The broker's readings of one operation's transcripts.
struct Broker {
  const Operation& operation;
  Uuid uuid = *Uuid::parse(operation.operation());

  std::string writerDigest(const std::string& t) const {
    return V2GuestTranscriptParser::writerDigest(asBytes(t), uuid, operation.serial(),
                                                 operation.profileDigest(), operation.manifestDigest());
  }
  std::string cancelledWriterDigest(const std::string& t) const {
    return V2GuestTranscriptParser::cancelledWriterDigest(
        asBytes(t), uuid, operation.serial(), operation.profileDigest(), operation.manifestDigest());
  }
  std::map<std::string, std::string> copyHashes(const std::string& t) const {
    return V2GuestTranscriptParser::copyFileHashes(asBytes(t), asBytes(operation.manifestBytes()),
                                                   uuid, operation.serial(), operation.profileDigest(),
                                                   operation.manifestDigest());
  }
  V2DetailedVerifierObservation assess(const std::string& t, const std::string& labelHex,
                                       const std::optional<std::map<std::string, std::string>>& copy) const {
    return V2DetailedVerifierTranscript::assess(
        asBytes(t), asBytes(operation.manifestBytes()), uuid, operation.serial(),
        operation.profileDigest(), operation.manifestDigest(),
        V2BrokerPinnedVerifierProfile::features(operation.profileID(), operation.profileDigest()),
        operation.profileID(), labelHex, copy);
  }
  std::optional<std::string> failureClass(const std::string& t, std::string_view role) const {
    return V2GuestTranscriptParser::targetFailureReason(asBytes(t), role, uuid, operation.serial(),
                                                        operation.profileDigest(),
                                                        operation.manifestDigest());
  }
};

// Boots the writer, which must end cleanly in `failureClass` for `reason`
// alone; its transcript.
std::string expectWriterFailure(const Operation& operation, const fs::path& image, std::string_view failureClass,
                                std::string_view reason, const BootOptions& options = {}) {
  const Boot write = boot(Role::writer, &operation, image, options);
  EXPECT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  EXPECT_EQ(Broker{operation}.failureClass(write.transcript, "write"), failureClass) << write.transcript;
  EXPECT_EQ(countLines(write.transcript, "ALPHA_EVENT FAIL_REASON=" + std::string(reason)), 1) << write.transcript;
  return write.transcript;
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

  const Broker broker{operation};
  const Boot write = boot(Role::writer, &operation, image);
  ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  // The kernel boots on one processor; /init brings up the second for the
  // program's hashing threads.
  EXPECT_NE(write.transcript.find(" processors=2\n"), std::string::npos) << write.transcript;
  // The random generator was seeded as the kernel started (all 256 bits
  // before /init loaded the entropy device's driver), so it flips its jump
  // label long before the second processor runs.
  const std::string lines = "\n" + write.transcript;
  const std::size_t initLine = lines.find("\nMORVE_GUEST_TIMING step=init ");
  ASSERT_NE(initLine, std::string::npos) << write.transcript;
  EXPECT_TRUE(lines.substr(initLine + 1, lines.find('\n', initLine + 1) - initLine - 1).ends_with(" random_bits=256"))
      << write.transcript;
  EXPECT_EQ(broker.writerDigest(write.transcript), sha256Hex(asBytes(write.transcript)))
      << write.transcript;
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
  const std::string labelHex = lowerHex(asBytes(std::string("FEATURE 2026")));
  const auto observation = broker.assess(verify.transcript, labelHex, std::nullopt);
  EXPECT_EQ(observation.transcriptDigest, sha256Hex(asBytes(verify.transcript)));
  EXPECT_EQ(observation.fileCount, 4);
  EXPECT_EQ(observation.directoryCount, 3);
  EXPECT_EQ(observation.payloadBytes, 300'000 + 12 + 23);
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
  EXPECT_EQ(countLines(t, "ALPHA_EVENT VERIFY_DIR path_hex=" + lowerHex(asBytes(std::string("Film_FTR/sub"))) +
                              " owner=0:0 mode=0755"),
            1);
  EXPECT_EQ(countLines(t, "ALPHA_EVENT VERIFY_FILE path_hex=" +
                              lowerHex(asBytes(std::string("Film_FTR/reel 1.mxf"))) + " size=300000 sha256=" +
                              expectedDigests.at("Film_FTR/reel 1.mxf") + " owner=0:0 mode=0644"),
            1);
  EXPECT_EQ(countLines(t, "ALPHA_EVENT ACL_XATTR_ABSENT path_hex="), 7);
  EXPECT_EQ(countLines(t, "ALPHA_EVENT VERIFY_PROGRESS current="), 4);
}

// Files of different pseudo-random bytes, of the sizes named.
std::map<std::string, std::string> randomFiles(
    std::initializer_list<std::pair<const char*, std::size_t>> sizes) {
  std::map<std::string, std::string> files;
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (const auto& [name, size] : sizes) {
    std::string content(size, '\0');
    for (char& c : content) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      c = static_cast<char>(state);
    }
    files[name] = std::move(content);
  }
  return files;
}

// The writer writes `files`; the broker must accept its transcript and
// every copy hash, and the host must find each file byte for byte.
void expectWrittenByteForByte(const fs::path& folder, const std::map<std::string, std::string>& files) {
  const Operation operation(files, true);
  const fs::path image = makeImage(folder, kTargetBytes);
  const Broker broker{operation};
  const Boot write = boot(Role::writer, &operation, image);
  ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  EXPECT_NO_THROW(broker.writerDigest(write.transcript)) << write.transcript;
  std::map<std::string, std::string> expectedDigests;
  for (const auto& [path, content] : files) expectedDigests[path] = sha256Hex(asBytes(content));
  EXPECT_EQ(broker.copyHashes(write.transcript), expectedDigests) << write.transcript;
  const HostReadBack host = readBackOnHost(image, kTargetBytes);
  EXPECT_EQ(host.fsckStatus, 0) << host.fsckOutput;
  EXPECT_EQ(host.sha256, expectedDigests);
}

constexpr std::size_t kPiece = 8 * 1'048'576;     // what a hasher reads and hands on at once
constexpr std::size_t kWriteRun = 64 * 1'048'576;  // what the write thread writes to one file at once

// Files around the copy's piece and the file system's block: whole blocks
// go to the disk past the page cache, the rest through it, and every file
// must land byte for byte where it belongs, whichever way each piece went.
TEST_F(GuestVmTest, FilesAroundTheCopyChunkAndBlockSizesLandByteForByte) {
  constexpr std::size_t kOldChunk = 4 * 1'048'576;  // the piece of the copy through the page cache
  expectWrittenByteForByte(folder_.path(),
                           randomFiles({{"Film_FTR/one_chunk.mxf", kOldChunk},
                                        {"Film_FTR/one_chunk_and_a_byte.mxf", kOldChunk + 1},
                                        {"Film_FTR/two_chunks_and_two_blocks.mxf", 2 * kOldChunk + 8192},
                                        {"Film_FTR/three_blocks.mxf", 3 * 4096},
                                        {"Film_FTR/CPL.xml", 5000},
                                        {"Film_FTR/one_piece.mxf", kPiece},
                                        {"Film_FTR/one_piece_less_a_byte.mxf", kPiece - 1},
                                        {"Film_FTR/two_pieces_and_a_block_and_a_byte.mxf", 2 * kPiece + 4097}}));
}

// Two files longer than a write run, hashed at once: the write thread takes
// runs of one and of the other in turn, while small files finish between
// them. A piece written to the other file or at another run's offset shows
// in the host's hashes.
TEST_F(GuestVmTest, TwoFilesLongerThanAWriteRunHashedAtOnceLandByteForByte) {
  expectWrittenByteForByte(folder_.path(),
                           randomFiles({{"Film_FTR/reel_a.mxf", 2 * kWriteRun + kPiece + 4097},
                                        {"Film_FTR/reel_b.mxf", kWriteRun + 1},
                                        {"Film_FTR/reel_c.mxf", kWriteRun - 4096},
                                        {"Film_FTR/reel_d.mxf", 1},
                                        {"Film_FTR/reel_e.mxf", kPiece - 1}}));
}

// The source stick a reader lends: an ext3 image holding the DCP folders at
// its root, made from their files by mke2fs alone.
fs::path makeSourceDisk(const fs::path& folder, const std::map<std::string, std::string>& files) {
  const fs::path tree = folder / "source-tree";
  for (const auto& [path, content] : files) {
    fs::create_directories((tree / path).parent_path());
    std::ofstream(tree / path, std::ios::binary) << content;
  }
  // A stray link beside the package: the copy never follows one.
  fs::create_symlink("/run/morve/control/REFERENCE_MANIFEST.json", tree / "Film_FTR/ASSETMAP.link");
  const fs::path image = folder / "source.img";
  const std::string command = "mke2fs -q -F -t ext3 -d '" + tree.string() + "' '" + image.string() + "' 16M";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return image;
}

TEST_F(GuestVmTest, CopiesFromTheLentSourceDiskWhenTheManifestSaysSoAndLeavesItAsItWas) {
  Operation operation(payload(), true, 4);
  operation.copyFromSourceDisk(R"({"scope":"OWNED_FILE"})");
  // Nothing in the payload share: every byte written must come from the disk.
  for (const auto& item : fs::directory_iterator(operation.payload())) fs::remove_all(item.path());
  const fs::path source = makeSourceDisk(folder_.path(), payload());
  const std::string sourceBefore = sha256Hex(asBytes(readFileBytes(source)));
  const fs::path image = makeImage(folder_.path(), kTargetBytes);
  const Broker broker{operation};

  // Without the disk the manifest's copy access is a copy that cannot read.
  const Boot without = boot(Role::writer, &operation, image);
  ASSERT_EQ(without.exitStatus, 0) << without.diagnostics << without.transcript;
  EXPECT_EQ(broker.failureClass(without.transcript, "write"), "TARGET_IO_FAILURE") << without.transcript;
  EXPECT_EQ(countLines(without.transcript, "morve-guest: cannot read the source disk: no disk with serial"), 1)
      << without.transcript;

  BootOptions withSource;
  withSource.sourceDisk = source;
  const Boot write = boot(Role::writer, &operation, image, withSource);
  ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  EXPECT_EQ(broker.writerDigest(write.transcript), sha256Hex(asBytes(write.transcript))) << write.transcript;
  EXPECT_EQ(broker.copyHashes(write.transcript).size(), payload().size()) << write.transcript;
  const HostReadBack host = readBackOnHost(image, kTargetBytes);
  EXPECT_EQ(host.fsckStatus, 0) << host.fsckOutput;
  std::map<std::string, std::string> expected;
  for (const auto& [path, content] : payload()) expected[path] = sha256Hex(asBytes(content));
  EXPECT_EQ(host.sha256, expected);
  EXPECT_EQ(sha256Hex(asBytes(readFileBytes(source))), sourceBefore) << "the source disk is only read";
}

TEST_F(GuestVmTest, WritesAnExt2TargetWithoutJournalOrLabel) {
  const Operation operation(payload(), false, 4);
  const fs::path image = makeImage(folder_.path(), kTargetBytes);

  const Broker broker{operation};
  const Boot write = boot(Role::writer, &operation, image);
  ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  // A metadata-only manifest: the copy lines are the only proof of content.
  const auto copied = broker.copyHashes(write.transcript);
  const HostReadBack host = readBackOnHost(image, kTargetBytes);
  EXPECT_EQ(host.fsckStatus, 0) << host.fsckOutput;
  EXPECT_EQ(copied, host.sha256);

  const Boot verify = boot(Role::verifier, &operation, image);
  ASSERT_EQ(verify.exitStatus, 0) << verify.diagnostics << verify.transcript;
  EXPECT_NO_THROW(broker.assess(verify.transcript, "", copied)) << verify.transcript;
  EXPECT_EQ(countLines(verify.transcript, "Journal start:"), 0);
  EXPECT_EQ(countLines(verify.transcript, "ALPHA_EVENT VOLUME_LABEL_SUPERBLOCK_HEX=" +
                                              std::string(32, '0')),
            1);
}

// Names that read like the guest's own event lines, and ".." inside a name:
// the guest writes and reads them back like any other, its lines carry them
// encoded, and the broker's parsers accept both transcripts.
TEST_F(GuestVmTest, NamesThatLookLikeEventLinesAreWrittenAndVerified) {
  const std::map<std::string, std::string> files = {
      {"DCP/reel..1 RESULT=FAIL_VERIFY clean=1.mxf", "first"},
      {"DCP/ALPHA_EVENT RESULT=PASS_VERIFY/FAIL_REASON=e2fsck RESULT=PASS_WRITE.mxf", "second"},
      {"DCP/\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.mxf", "third"},
  };
  const Operation operation(files, false, 4);
  const fs::path image = makeImage(folder_.path(), kTargetBytes);

  const Broker broker{operation};
  const Boot write = boot(Role::writer, &operation, image);
  ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  const auto copied = broker.copyHashes(write.transcript);
  const HostReadBack host = readBackOnHost(image, kTargetBytes);
  EXPECT_EQ(host.fsckStatus, 0) << host.fsckOutput;
  EXPECT_EQ(copied, host.sha256);
  EXPECT_EQ(copied.size(), files.size());

  const Boot verify = boot(Role::verifier, &operation, image);
  ASSERT_EQ(verify.exitStatus, 0) << verify.diagnostics << verify.transcript;
  EXPECT_NO_THROW(broker.assess(verify.transcript, "", copied)) << verify.transcript;
}

TEST_F(GuestVmTest, ACancelTokenStopsTheWriterWithTheCancelledTranscript) {
  const Operation operation(payload(), true);
  operation.requestCancel();
  const fs::path image = makeImage(folder_.path(), kTargetBytes);

  const Boot write = boot(Role::writer, &operation, image);
  ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
  EXPECT_EQ(Broker{operation}.cancelledWriterDigest(write.transcript),
            sha256Hex(asBytes(write.transcript)))
      << write.transcript;
}

// The readers start once the target is partitioned; a failure before the
// copy stops them wherever they are (here with more to read than their
// buffers hold) and reports as it would without them: the guest exits
// cleanly and the transcript ends with the failure.
TEST_F(GuestVmTest, AFailureWhileTheReadersRunAheadOfTheFormatEndsTheWriterAsBefore) {
  const Operation operation(payload(), true, 4, {{"Film_FTR/reel 2.mxf", 400ull << 20}});
  operation.setLabel(std::string(17, 'L'));  // one byte longer than a label
  const fs::path image = makeImage(folder_.path(), kTargetBytes);

  const std::string transcript = expectWriterFailure(operation, image, "TARGET_IO_FAILURE", "volume_label_read");
  EXPECT_EQ(countLines(transcript, "ALPHA_EVENT PARTITION_READY"), 1);
  EXPECT_EQ(countLines(transcript, "ALPHA_EVENT FORMAT_READY"), 0);
  EXPECT_EQ(countLines(transcript, "ALPHA_EVENT COPY_FILE"), 0);
}

TEST_F(GuestVmTest, ATargetShorterThanAnnouncedIsAnIoFailure) {
  const Operation operation(payload(), true);
  const fs::path image = makeImage(folder_.path(), kTargetBytes - 4096);

  BootOptions announced;
  announced.announcedBytes = kTargetBytes;
  expectWriterFailure(operation, image, "TARGET_IO_FAILURE", "tail_zero", announced);
}

TEST_F(GuestVmTest, APayloadLargerThanTheFreshFileSystemIsAFileSystemFailure) {
  // Three GiB of holes on the host: the writer refuses before reading any.
  const Operation operation(payload(), true, 4, {{"Film_FTR/reel 2.mxf", 3ull << 30}});
  const fs::path image = makeImage(folder_.path(), kTargetBytes);

  expectWriterFailure(operation, image, "TARGET_FILESYSTEM_FAILURE", "capacity_after_format");
}

// Under schema 2 the manifest holds the digests; under schema 4 (how the
// batches freeze their manifests) only the writer's record of what it copied
// does, which the broker publishes in the control folder for the verifier.
TEST_F(GuestVmTest, ACorruptedFileIsAVerifyMismatchWhereverTheDigestsComeFrom) {
  for (const int schema : {2, 4}) {
    SCOPED_TRACE("schema " + std::to_string(schema));
    const Operation operation(payload(), true, schema);
    const fs::path folder = folder_.path() / ("schema" + std::to_string(schema));
    fs::create_directories(folder);
    const fs::path image = makeImage(folder, kTargetBytes);
    const Boot write = boot(Role::writer, &operation, image);
    ASSERT_EQ(write.exitStatus, 0) << write.diagnostics << write.transcript;
    if (schema == 4) operation.publishWriterDigests(Broker{operation}.copyHashes(write.transcript));
    corruptFileOnHost(image, kTargetBytes, "Film_FTR/reel 1.mxf");

    const Boot verify = boot(Role::verifier, &operation, image);
    ASSERT_EQ(verify.exitStatus, 0) << verify.diagnostics << verify.transcript;
    EXPECT_EQ(Broker{operation}.failureClass(verify.transcript, "verify"), "TARGET_VERIFY_MISMATCH")
        << verify.transcript;
    EXPECT_EQ(countLines(verify.transcript, "ALPHA_EVENT FAIL_REASON=destination_sha"), 1);
  }
}

TEST_F(GuestVmTest, AnotherVolumeLabelIsAVerifyMismatch) {
  const Operation operation(payload(), true);
  operation.setLabel("FEATURE");
  const fs::path image = makeImage(folder_.path(), kTargetBytes);
  ASSERT_EQ(boot(Role::writer, &operation, image).exitStatus, 0);
  operation.setLabel("TRAILER");

  const Boot verify = boot(Role::verifier, &operation, image);
  ASSERT_EQ(verify.exitStatus, 0) << verify.diagnostics << verify.transcript;
  EXPECT_EQ(Broker{operation}.failureClass(verify.transcript, "verify"), "TARGET_VERIFY_MISMATCH")
      << verify.transcript;
  EXPECT_EQ(countLines(verify.transcript, "ALPHA_EVENT FAIL_REASON=volume_label_mismatch"), 1);
}

// dumpe2fs runs beside e2fsck, but a file system e2fsck finds fault with
// ends the verifier on e2fsck's verdict alone: its listing, the label and
// the mount never follow.
TEST_F(GuestVmTest, AFileSystemE2fsckFindsFaultWithEndsTheVerifierOnItsVerdictAlone) {
  const Operation operation(payload(), true);
  operation.setLabel("FEATURE");
  const fs::path image = makeImage(folder_.path(), kTargetBytes);
  ASSERT_EQ(boot(Role::writer, &operation, image).exitStatus, 0);
  // One link more than the file has: e2fsck counts them again.
  const std::string command = "debugfs -w -R 'sif \"/Film_FTR/ASSETMAP.xml\" links_count 2' '" + image.string() +
                              "?offset=" + std::to_string(kPartitionOffsetBytes) + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const Boot verify = boot(Role::verifier, &operation, image);
  ASSERT_EQ(verify.exitStatus, 0) << verify.diagnostics << verify.transcript;
  const std::string& t = verify.transcript;
  EXPECT_EQ(Broker{operation}.failureClass(t, "verify"), "TARGET_FILESYSTEM_FAILURE") << t;
  EXPECT_EQ(countLines(t, "ALPHA_EVENT FAIL_REASON=e2fsck"), 1) << t;
  EXPECT_EQ(countLines(t, "Pass 4:"), 1) << t;
  for (const char* never : {"ALPHA_EVENT FSCK_PASS", "Filesystem features:", "Filesystem magic number:",
                            "ALPHA_EVENT VOLUME_LABEL_SUPERBLOCK_HEX=", "MORVE_GUEST_TIMING step=read_back"}) {
    EXPECT_EQ(countLines(t, never), 0) << never << "\n" << t;
  }
}

TEST_F(GuestVmTest, TheProbeReportsTheWrittenFileSystemWithinItsCap) {
  const Operation operation(payload(), true);
  operation.setLabel("FEATURE");
  const fs::path image = makeImage(folder_.path(), kTargetBytes);
  ASSERT_EQ(boot(Role::writer, &operation, image).exitStatus, 0);

  const Boot probe = boot(Role::probe, &operation, image);
  ASSERT_EQ(probe.exitStatus, 0) << probe.diagnostics << probe.transcript;
  const auto result = V2ProbeResult::parse(asBytes(probe.transcript), kTargetBytes);
  ASSERT_TRUE(result.has_value()) << probe.transcript;
  EXPECT_EQ(result->status, V2ProbeResult::Status::pass);
  EXPECT_EQ(result->filesystem, "EXT3");
  EXPECT_EQ(result->labelHex, lowerHex(asBytes(std::string("FEATURE"))));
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
