// The append phases of the reference guest booted under QEMU, one initial
// RAM disk each, over an image that already holds a DCP (made on the host
// as the product's writer lays a target out: one MBR partition at 1 MiB,
// ext3). The test plays the broker: an owned-file dispatcher over the
// image retires each phase's recorded transcript as a stand-in consumer
// prints it (the verdict lines, the byte evidence, the verified stage tree
// and the publication rules are the dispatcher's own), the tree it seals
// goes to the commit and final read, and the result is checked on the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/append/append_dispatcher.h"
#include "core/append/append_records.h"
#include "core/append/append_transcript.h"
#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "core/tests/append/append_test_support.h"
#include "guest/program/append_lines.h"
#include "guest/program/disk.h"
#include "guest/program/events.h"
#include "guest/program/stage_record.h"
#include "guest/tests/guest_machine.h"
#include "platform/crypto.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve::guest::testing {
namespace {

namespace fs = std::filesystem;

// A started copy of this program that stands in for a phase consumer
// prints its recorded transcript here and exits.
[[maybe_unused]] const auto* const kStandIn = ::testing::AddGlobalTestEnvironment(new append_test::StandInConsumer);

constexpr std::uint64_t kImageBytes = 256ull << 20;
// Room for the cancel test's large reel.
constexpr std::uint64_t kLargeImageBytes = 3ull << 30;
const std::string kOldRoot = "OLD_SHOW";
const std::string kNewRoot = "NEW_SHOW";

std::string shell(const std::string& command, int* status = nullptr) {
  std::string text;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen");
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int result = ::pclose(pipe);
  const int exit = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  if (status != nullptr) {
    *status = exit;
  } else if (exit != 0) {
    throw std::runtime_error(command + ": " + text);
  }
  return text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string hexDecoded(const std::string& hex) {
  const auto bytes = decodeLowerHex(hex);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not hex>");
}

std::string imageDigest(const fs::path& image) { return shell("sha256sum '" + image.string() + "'").substr(0, 64); }

// The image's one partition on a loop device, detached when it goes.
class PartitionLoop {
 public:
  PartitionLoop(const fs::path& image, bool readOnly) {
    const std::uint64_t bytes = partitionBlocks(fs::file_size(image)).value() * kBlockBytes;
    device_ = shell(std::string("losetup ") + (readOnly ? "-r " : "") + "-o " + std::to_string(kPartitionOffsetBytes) +
                    " --sizelimit " + std::to_string(bytes) + " -f --show '" + image.string() + "'");
    device_ = device_.substr(0, device_.find('\n'));
  }
  ~PartitionLoop() { shell("losetup -d " + device_, &ignored_); }
  PartitionLoop(const PartitionLoop&) = delete;
  PartitionLoop& operator=(const PartitionLoop&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
  int ignored_ = 0;
};

class Mounted {
 public:
  Mounted(const std::string& device, bool readOnly) {
    if (::mount(device.c_str(), folder_.string().c_str(), "ext3", readOnly ? MS_RDONLY : 0,
                readOnly ? "noload" : nullptr) != 0) {
      throw std::runtime_error("mount " + device);
    }
  }
  ~Mounted() { ::umount(folder_.string().c_str()); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  const fs::path& path() const { return folder_.path(); }

 private:
  morve::testing::TemporaryFolder folder_{"morve-append-mount"};
};

// What the host sees of one file.
struct FileFacts {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t mtimeNanoseconds = 0;
  std::string sha256;
  bool operator==(const FileFacts&) const = default;
};

std::map<std::string, FileFacts> hostFiles(const fs::path& image) {
  const PartitionLoop loop(image, true);
  const Mounted mounted(loop.device(), true);
  std::map<std::string, FileFacts> files;
  for (const auto& entry : fs::recursive_directory_iterator(mounted.path())) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) throw std::runtime_error("lstat " + entry.path().string());
    const std::string path = fs::relative(entry.path(), mounted.path()).string();
    if (path.starts_with("lost+found")) continue;
    FileFacts facts{status.st_ino, static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec,
                    status.st_mtim.tv_nsec, ""};
    if (S_ISREG(status.st_mode)) facts.sha256 = sha256Hex(asBytes(readFile(entry.path())));
    files[path] = facts;
  }
  return files;
}

// The UUID of the image's file system, as its superblock holds it.
std::string filesystemUuidOf(const fs::path& image) {
  const PartitionLoop loop(image, true);
  const std::string listing = shell("dumpe2fs -h " + loop.device() + " 2>/dev/null");
  const std::string key = "Filesystem UUID:";
  const std::size_t at = listing.find(key);
  if (at == std::string::npos) throw std::runtime_error("no file system UUID");
  std::istringstream rest(listing.substr(at + key.size()));
  std::string uuid;
  rest >> uuid;
  return uuid;
}

// The record the writer puts first into the stage `name` on `root`, naming
// everything below the stage as it now is.
void writeStageRecord(const fs::path& root, const std::string& name, const std::string& filesystem) {
  struct stat stage {};
  if (::stat((root / name).c_str(), &stage) != 0) throw std::runtime_error("stat " + (root / name).string());
  append::StageRecord record{.operation = name.substr(append_events::kStagingPrefix.size()),
                             .filesystem = filesystem,
                             .stage = stage.st_ino,
                             .entries = {}};
  std::vector<std::pair<std::string, bool>> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root / name)) {
    entries.emplace_back(fs::relative(entry.path(), root / name).string(), entry.is_directory());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [path, folder] : entries) record.entries.push_back({.path = path, .folder = folder});
  const fs::path path = root / name / std::string(append_events::kStageRecordName);
  std::ofstream(path) << append::stageRecordText(record);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// An image with one MBR partition at 1 MiB holding an ext3 file system as
// the profile makes it, and the old DCP on it.
fs::path existingTarget(const fs::path& folder, const std::map<std::string, std::string>& files,
                        std::uint64_t imageBytes = kImageBytes) {
  const fs::path image = makeImage(folder, imageBytes);
  const auto record = masterBootRecord(partitionBlocks(imageBytes).value() * kBlockBytes, 512, 0x12345678);
  {
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  }
  const PartitionLoop loop(image, false);
  shell("mke2fs -q -F -t ext3 -b 4096 -I 128 -i 16384 -m 0 " + loop.device());
  const Mounted mounted(loop.device(), false);
  for (const auto& [path, content] : files) {
    fs::create_directories((mounted.path() / path).parent_path());
    std::ofstream(mounted.path() / path, std::ios::binary) << content;
  }
  return image;
}

const std::map<std::string, std::string>& oldFiles() {
  static const std::map<std::string, std::string> files = {
      {kOldRoot + "/ASSETMAP.xml", "<AssetMap><Id>urn:uuid:11111111-2222-3333-4444-555555555555</Id></AssetMap>"},
      {kOldRoot + "/CPL_old.xml", "<CPL><Id>urn:uuid:aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee</Id></CPL>"},
      {kOldRoot + "/reels/reel_1.mxf", std::string(300'000, 'r')},
      {"notes.txt", "kept as it is"},
  };
  return files;
}

const std::map<std::string, std::string>& newFiles() {
  static const std::map<std::string, std::string> files = {
      {kNewRoot + "/ASSETMAP.xml", "<AssetMap><Id>urn:uuid:99999999-8888-7777-6666-555555555555</Id></AssetMap>"},
      {kNewRoot + "/CPL_new.xml", "<CPL><Id>urn:uuid:12121212-3434-5656-7878-909090909090</Id></CPL>"},
      {kNewRoot + "/extra/notes.txt", "nested"},
      {kNewRoot + "/reel_2.mxf", std::string(600'000, 'n')},
  };
  return files;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string base64Decode(const std::string& text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else continue;  // padding
    buffer = buffer << 6 | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// The document between the begin and end lines of a block.
std::string block(const std::vector<std::string>& lines, const std::string& begin, const std::string& end) {
  const auto first = std::find(lines.begin(), lines.end(), "NATIVE_APPEND_EVENT " + begin);
  const auto last = std::find(lines.begin(), lines.end(), "NATIVE_APPEND_EVENT " + end);
  if (first == lines.end() || last == lines.end() || last <= first) return {};
  std::string encoded;
  for (auto line = first + 1; line != last; ++line) encoded += *line;
  return base64Decode(encoded);
}

namespace ev = append_events;

// The phase's number as the dispatcher counts phases.
int phaseNumber(append::Phase phase) { return static_cast<int>(append::phaseIndex(phase)); }

// The transcript as the dispatcher reads it: the raw console bytes.
AppendTranscriptText transcriptText(const Boot& boot) { return AppendTranscriptText(asBytes(boot.transcript)); }

// What every accepted phase shows: its pass marker and result, no failure,
// the carrier's stop line last, and the read-only proof where it applies;
// first as the dispatcher's reader judges it, then line by line.
void expectPassed(const Boot& boot, append::Phase phase, const std::string& marker) {
  const std::string name(append::phaseName(phase));
  ASSERT_EQ(boot.exitStatus, 0) << name << "\n" << boot.transcript << boot.diagnostics;
  const std::size_t index = append::phaseIndex(phase);
  const AppendTranscriptText text = transcriptText(boot);
  EXPECT_FALSE(text.showsFormatting()) << name;
  EXPECT_TRUE(text.endsWithStopLine(append_phase::carrierMode(append_phase::kPhases[index]))) << name;
  EXPECT_TRUE(text.hasEvent(append_phase::kPhases[index].passMarker)) << name;
  EXPECT_EQ(append_phase::kPhases[index].passMarker, marker);
  EXPECT_TRUE(text.hasEvent(ev::kResultPass)) << name;
  EXPECT_EQ(text.countStartingWith(ev::eventLine(ev::kFailPrefix)), 0u) << name;
  EXPECT_EQ(text.hasEvent(ev::kGuestWriteDenied), append::readOnly(phase)) << name;
  const auto lines = linesOf(boot.transcript);
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT " + marker), 1u) << name << "\n" << boot.transcript;
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT RESULT=PASS"), 1u) << name;
  EXPECT_EQ(boot.transcript.find("NATIVE_APPEND_EVENT FAIL="), std::string::npos) << name << "\n" << boot.transcript;
  EXPECT_GE(count(lines, "NATIVE_APPEND_EVENT OLD_MANIFEST_IDENTICAL"), 1u) << name;
  for (const char* forbidden : {"FORMAT_READY", "PARTITION_READY", "NATIVE_APPEND_EVENT FORMAT"}) {
    EXPECT_EQ(boot.transcript.find(forbidden), std::string::npos) << name;
  }
  const std::string role = append::readOnly(phase) ? "verify" : "write";
  EXPECT_TRUE(boot.transcript.ends_with("\nCARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=" + role + "\n")) << name;
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT GUEST_WRITE_DENIED"), append::readOnly(phase) ? 1u : 0u) << name;
}

class GuestAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = bootUnavailable()) MORVE_SKIP_PRIVILEGED() << *why;
    operation_ = std::make_unique<Operation>(newFiles(), true, 4);
    target_ = existingTarget(images_.path(), oldFiles());
  }

  Boot phase(append::Phase phase, const std::function<void(const std::string&)>& watch = {}) {
    return bootRole(std::string(append::roleName(phase)), append::readOnly(phase) ? "verify" : "write",
                    *operation_, target_, {}, watch);
  }

  std::string staging() const { return append::stagingName(operation_->operation()); }

  // The broker's dispatcher for this operation, owning the image as a
  // regular-file target, with the operation's source reference admitted.
  void startDispatcher() {
    AppendDispatchBinding binding = append_test::bindingFor(fs::file_size(target_));
    binding.operationId = operation_->operation();
    binding.sourceDigest = operation_->manifestDigest();
    binding.profileDigest = operation_->profileDigest();
    owned_ = UniqueFd(::open(target_.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(owned_.valid());
    dispatcher_ = AppendDispatcher::takeOwned(binding, owned_.get());
    dispatcher_->sourceReference(asBytes(operation_->manifestBytes()));
  }

  // Retires `boot`'s recorded transcript as the dispatcher retires the
  // phase's consumer: enrolled, lent the target, the transcript printed by
  // a stand-in consumer and judged once it exited.
  void retire(append::Phase phase, const Boot& boot) {
    const std::string name(append::phaseName(phase));
    append_test::runPhase(*dispatcher_, consumers_.path(), phaseNumber(phase), boot.transcript);
    const AppendDispatchReport report = dispatcher_->snapshot();
    ASSERT_FALSE(report.consumers.empty()) << name;
    EXPECT_EQ(report.consumers.back().phase, name);
    std::string diagnostics;
    for (const std::string& line : report.diagnostics) diagnostics += line + "\n";
    EXPECT_TRUE(report.consumers.back().accepted) << name << "\n" << diagnostics << boot.transcript;
  }

  // The source reference's entries, as the dispatcher admits them.
  std::vector<Json> sourceEntries() const {
    const Json manifest = Json::parse(operation_->manifestBytes());
    const Json& entries = manifest.at("included").at("entries");
    return {entries.begin(), entries.end()};
  }

  morve::testing::TemporaryFolder images_{"morve-append-target"};
  std::unique_ptr<Operation> operation_;
  fs::path target_;
  morve::testing::TemporaryFolder consumers_{"morve-append-consumers"};
  UniqueFd owned_;
  std::shared_ptr<AppendDispatcher> dispatcher_;
};

TEST_F(GuestAppendTest, FivePhasesPublishTheNewPackageAndLeaveTheOldOneAsItWas) {
  const auto before = hostFiles(target_);
  using append::Phase;
  ASSERT_NO_FATAL_FAILURE(startDispatcher());

  const Boot inspector = phase(Phase::inspector);
  expectPassed(inspector, Phase::inspector, "INSPECTION_PASS");
  retire(Phase::inspector, inspector);
  const auto inspected = linesOf(inspector.transcript);
  EXPECT_EQ(count(inspected, "urn:uuid:11111111-2222-3333-4444-555555555555"), 1u);
  EXPECT_EQ(count(inspected, "urn:uuid:aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"), 1u);
  EXPECT_NE(inspector.transcript.find(" FREE_BLOCKS="), std::string::npos);
  const std::string listing = block(inspected, "OLD_MANIFEST_BEGIN", "OLD_MANIFEST_END");
  const auto records = linesOf(listing);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), "MORVE_EXISTING_METADATA_V1");
  std::set<std::string> listed;
  for (std::size_t i = 1; i < records.size(); ++i) {
    std::vector<std::string> fields;
    std::istringstream in(records[i]);
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 11u) << records[i];
    listed.insert(hexDecoded(fields[1]));
  }
  EXPECT_EQ(listed, (std::set<std::string>{"OLD_SHOW", "OLD_SHOW/ASSETMAP.xml", "OLD_SHOW/CPL_old.xml",
                                           "OLD_SHOW/reels", "OLD_SHOW/reels/reel_1.mxf", "notes.txt"}));

  const Boot writer = phase(Phase::writer);
  expectPassed(writer, Phase::writer, "STAGED_AND_FLUSHED");
  retire(Phase::writer, writer);
  const auto written = linesOf(writer.transcript);
  std::uint64_t total = 0;
  for (const auto& [path, content] : newFiles()) {
    const std::string staged = staging() + path.substr(kNewRoot.size());
    total += content.size();
    EXPECT_EQ(count(written, "NATIVE_APPEND_EVENT COPY_FILE path_hex=" + lowerHex(asBytes(staged)) +
                                 " size=" + std::to_string(content.size()) +
                                 " sha256=" + sha256Hex(asBytes(content)) + " method=COPY_STREAM_SHA256"),
              1u)
        << staged;
  }
  EXPECT_NE(writer.transcript.find("copied_bytes=" + std::to_string(total) + "\n"), std::string::npos);
  // The digests the dispatcher's byte evidence takes from the copy lines
  // (the verifier must then repeat them) are the source files' own.
  std::map<std::string, std::string> copyHashes;
  ASSERT_NO_THROW(copyHashes = appendWriterEvidence(transcriptText(writer), sourceEntries(), kNewRoot, staging()))
      << writer.transcript;
  for (const auto& [path, content] : newFiles()) EXPECT_EQ(copyHashes.at(path), sha256Hex(asBytes(content))) << path;
  EXPECT_EQ(dispatcher_->snapshot().bytesWritten, total);
  EXPECT_EQ(count(written, "TXN_EVENT STAGING_CREATED"), 1u);
  EXPECT_EQ(count(written, "TXN_EVENT STAGING_DURABLE"), 1u);

  const Boot verifier = phase(Phase::verifier);
  expectPassed(verifier, Phase::verifier, "VERIFY_PASS");
  retire(Phase::verifier, verifier);
  const auto verified = linesOf(verifier.transcript);
  for (const auto& [path, content] : newFiles()) {
    const std::string staged = staging() + path.substr(kNewRoot.size());
    EXPECT_EQ(count(verified, "NATIVE_APPEND_EVENT VERIFY_FILE path=" + staged + " size=" +
                                  std::to_string(content.size()) + " sha256=" + sha256Hex(asBytes(content)) +
                                  " owner=0:0 mode=0644"),
              1u)
        << staged;
  }
  // The tree the dispatcher sealed from the verifier's block, and hands to
  // the commit.
  const std::optional<Bytes> sealed = dispatcher_->verifiedTreeForAdmission(phaseNumber(Phase::commit));
  ASSERT_TRUE(sealed);
  const std::string tree = block(verified, "VERIFIED_TREE_BEGIN", "VERIFIED_TREE_END");
  EXPECT_EQ(std::string(sealed->begin(), sealed->end()), tree);
  EXPECT_EQ(dispatcher_->snapshot().publicationProof.at("verifiedTreeSHA256"), sha256Hex(asBytes(tree)));
  ASSERT_TRUE(tree.starts_with("MORVE_APPEND_VERIFIED_TREE_V1\nFS_UUID|")) << tree;
  EXPECT_EQ(linesOf(tree).size(), 2u + 1u + newFiles().size() + 1u);  // header, uuid, ".", files, "extra"
  std::ofstream(operation_->control() / "VERIFIED_STAGE_TREE.txt", std::ios::binary)
      << std::string(sealed->begin(), sealed->end());

  // The dispatcher's publication rules: the tree's digest, each required
  // marker once and the commit's steps in their order.
  const Boot commit = phase(Phase::commit);
  expectPassed(commit, Phase::commit, "COMMIT_RECEIPT_ACCEPTED");
  retire(Phase::commit, commit);
  EXPECT_EQ(dispatcher_->snapshot().commitState, AppendCommitState::commitDurable);

  // The final read is admitted only after a commit proven durable.
  ASSERT_NO_THROW(EXPECT_EQ(dispatcher_->verifiedTreeForAdmission(phaseNumber(Phase::finalRead)), sealed));
  const Boot finalRead = phase(Phase::finalRead);
  expectPassed(finalRead, Phase::finalRead, "FINAL_PUBLICATION_METADATA_PASS");
  retire(Phase::finalRead, finalRead);

  // The five retirements seal the dispatcher's success.
  dispatcher_->closeMaster();
  dispatcher_->ownedReturn(dispatcher_->binding(), true);
  const std::string receipts = (consumers_.path() / operation_->operation()).string();
  ASSERT_NO_THROW(dispatcher_->persistReceipt(dispatcher_->binding(), Uuid::random().lowercase(),
                                              receipts + "-receipt.json", receipts + "-report.json"));
  const AppendDispatchReport report = dispatcher_->snapshot();
  EXPECT_EQ(report.finalResult, "COMPLETE");
  EXPECT_TRUE(report.allFivePhasesAccepted());
  EXPECT_TRUE(report.publicationAccepted());
  EXPECT_TRUE(report.diagnostics.empty()) << report.diagnostics.front();

  // On the host: a clean file system, the new package byte for byte, and
  // every old file as it was (path, inode, size, time and content).
  {
    const PartitionLoop loop(target_, true);
    int status = -1;
    const std::string fsck = shell("e2fsck -fn " + loop.device(), &status);
    EXPECT_EQ(status, 0) << fsck;
  }
  const auto after = hostFiles(target_);
  for (const auto& [path, facts] : before) {
    const auto found = after.find(path);
    ASSERT_NE(found, after.end()) << path;
    EXPECT_EQ(found->second, facts) << path;
  }
  for (const auto& [path, content] : newFiles()) {
    const auto found = after.find(path);
    ASSERT_NE(found, after.end()) << path;
    EXPECT_EQ(found->second.sha256, sha256Hex(asBytes(content))) << path;
  }
  EXPECT_EQ(after.size(), before.size() + newFiles().size() + 2);  // NEW_SHOW and NEW_SHOW/extra
  for (const auto& [path, facts] : after) EXPECT_FALSE(path.starts_with(".morve-append-")) << path;
}

// A commit whose rename is refused (its final name came to exist after the
// writer looked) has already moved the record beside the stage: it puts the
// record back into that stage, so that the cleanup proves the stage its own
// and removes it, and leaves the folder of the final name alone.
TEST_F(GuestAppendTest, ACommitThatCannotRenamePutsItsRecordBackForTheCleanup) {
  using append::Phase;
  const Boot writer = phase(Phase::writer);
  expectPassed(writer, Phase::writer, "STAGED_AND_FLUSHED");
  const Boot verifier = phase(Phase::verifier);
  expectPassed(verifier, Phase::verifier, "VERIFY_PASS");
  std::ofstream(operation_->control() / "VERIFIED_STAGE_TREE.txt", std::ios::binary)
      << block(linesOf(verifier.transcript), "VERIFIED_TREE_BEGIN", "VERIFIED_TREE_END");
  {
    const PartitionLoop loop(target_, false);
    const Mounted mounted(loop.device(), false);
    fs::create_directory(mounted.path() / kNewRoot);
  }
  auto filesBefore = hostFiles(target_);
  std::erase_if(filesBefore, [](const auto& entry) { return entry.first.starts_with(".morve-append-"); });

  const Boot commit = phase(Phase::commit);
  const auto committed = linesOf(commit.transcript);
  EXPECT_EQ(count(committed, "NATIVE_APPEND_EVENT FAIL=COMMIT"), 1u) << commit.transcript;
  EXPECT_EQ(count(committed, "TXN_EVENT RENAME_VISIBLE"), 0u) << commit.transcript;
  {
    const PartitionLoop loop(target_, true);
    const Mounted mounted(loop.device(), true);
    EXPECT_TRUE(fs::is_regular_file(mounted.path() / staging() / std::string(ev::kStageRecordName)));
    EXPECT_FALSE(fs::exists(mounted.path() / (staging() + std::string(ev::kStageRecordSiblingSuffix))));
  }

  const Boot cleanup = phase(Phase::cleanup);
  expectPassed(cleanup, Phase::cleanup, "STAGING_CLEANUP_PASS");
  EXPECT_EQ(count(linesOf(cleanup.transcript), "NATIVE_APPEND_EVENT STAGING_ABSENT"), 1u) << cleanup.transcript;
  {
    const PartitionLoop loop(target_, true);
    int status = -1;
    const std::string check = shell("e2fsck -fn " + loop.device(), &status);
    EXPECT_EQ(status, 0) << check;
  }
  // No stage and no record left; the folder of the final name and every
  // held file as they were.
  EXPECT_EQ(hostFiles(target_), filesBefore);
}

TEST_F(GuestAppendTest, ACancelledWriterTakesBackEverythingItStaged) {
  // A large sparse reel, copied last, keeps the writer busy long after the
  // cancel request lands.
  operation_ = std::make_unique<Operation>(newFiles(), true, 4,
                                           std::map<std::string, std::uint64_t>{{kNewRoot + "/zz_reel.mxf", 1536ull << 20}});
  target_ = existingTarget(images_.path(), oldFiles(), kLargeImageBytes);
  const std::string big = lowerHex(asBytes(staging() + "/zz_reel.mxf"));
  const auto filesBefore = hostFiles(target_);
  bool requested = false;
  const Boot writer = phase(append::Phase::writer, [&](const std::string& console) {
    if (!requested && console.find("COPY_PROGRESS path_hex=" + big) != std::string::npos) {
      std::ofstream(operation_->control() / "cancel.req")
          << "APPEND_CANCEL_REQUEST operation=" << operation_->operation() << "\n";
      requested = true;
    }
  });
  ASSERT_TRUE(requested) << writer.transcript;
  ASSERT_EQ(writer.exitStatus, 0) << writer.transcript << writer.diagnostics;
  const auto lines = linesOf(writer.transcript);
  const std::string operation = operation_->operation();
  const std::vector<std::string> shape = {
      "NATIVE_APPEND_EVENT CANCEL_ACK operation=" + operation + " phase=WRITER",
      "NATIVE_APPEND_EVENT FAIL=CANCEL_PRE_COMMIT",
      "NATIVE_APPEND_EVENT OLD_MANIFEST_IDENTICAL",
      "NATIVE_APPEND_EVENT CANCEL_STAGE_ABSENT",
      "NATIVE_APPEND_EVENT OLD_MANIFEST_IDENTICAL",
      "NATIVE_APPEND_EVENT CLEAN_UNMOUNT_FSCK_PASS",
      ev::cancelStageCleanedLine(operation),
  };
  auto at = lines.begin();
  for (const std::string& line : shape) {
    at = std::find(at, lines.end(), line);
    ASSERT_NE(at, lines.end()) << line << "\n" << writer.transcript;
    ++at;
  }
  for (; at != lines.end(); ++at) EXPECT_FALSE(at->starts_with("NATIVE_APPEND_EVENT ")) << *at;
  // The dispatcher records the staging as removed by this same writer.
  EXPECT_TRUE(AppendSameWriterCleanupProof::acceptsTranscript(writer.transcript, operation)) << writer.transcript;
  EXPECT_NE(writer.transcript.find("COPY_STREAM_FAILED errno=125"), std::string::npos);
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with("TXN_EVENT RENAME_") || line.starts_with("TXN_EVENT COMMIT_") ||
                 line == "NATIVE_APPEND_EVENT STAGED_AND_FLUSHED" || line == "NATIVE_APPEND_EVENT RESULT=PASS" ||
                 line.starts_with("TXN_RESULT "))
        << line;
  }
  // Files were staged before the cancel, nested ones among them, and none
  // is left: the host sees exactly the old files.
  EXPECT_NE(writer.transcript.find("FILE_COMPLETE path_hex=" + lowerHex(asBytes(staging() + "/extra/notes.txt"))),
            std::string::npos);
  EXPECT_EQ(hostFiles(target_), filesBefore);
}

TEST_F(GuestAppendTest, CleanupRemovesTheOperationsLeftStagingFolder) {
  const std::string filesystem = filesystemUuidOf(target_);
  const auto filesBefore = hostFiles(target_);
  {
    const PartitionLoop loop(target_, false);
    const Mounted mounted(loop.device(), false);
    const fs::path left = mounted.path() / staging();
    fs::create_directories(left / "extra");
    std::ofstream(left / "ASSETMAP.xml") << "partial";
    std::ofstream(left / "extra" / "notes.txt") << "nested";
    writeStageRecord(mounted.path(), staging(), filesystem);
  }
  const Boot cleanup = phase(append::Phase::cleanup);
  expectPassed(cleanup, append::Phase::cleanup, "STAGING_CLEANUP_PASS");
  const auto lines = linesOf(cleanup.transcript);
  EXPECT_EQ(count(lines, "TXN_EVENT CLEANUP_COMPLETE"), 1u);
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT STAGING_ABSENT"), 1u);
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT CLEAN_UNMOUNT_FSCK_PASS"), 1u);
  EXPECT_EQ(hostFiles(target_), filesBefore);
}

// A commit cut after it moved the record out of the whole stage, before the
// rename: the drive then holds what it holds once the published DCP is
// renamed back to the stage's name, so the cleanup refuses and writes
// nothing. Once the person gives the folder the DCP's name, as the refusal
// asks, the cleanup takes only the record beside it and keeps the DCP.
TEST_F(GuestAppendTest, CleanupRefusesAWholeCopyWhoseCommitHadBegunUntilItHasTheNameOfItsDcp) {
  const std::string filesystem = filesystemUuidOf(target_);
  const std::string beside = staging() + std::string(ev::kStageRecordSiblingSuffix);
  {
    const PartitionLoop loop(target_, false);
    const Mounted mounted(loop.device(), false);
    const fs::path copy = mounted.path() / staging();
    fs::create_directories(copy / "extra");
    std::ofstream(copy / "ASSETMAP.xml") << "<AssetMap/>";
    std::ofstream(copy / "extra" / "notes.txt") << "nested";
    writeStageRecord(mounted.path(), staging(), filesystem);
    fs::rename(copy / std::string(ev::kStageRecordName), mounted.path() / beside);
  }
  const auto filesBefore = hostFiles(target_);

  const Boot refused = phase(append::Phase::cleanup);
  const auto lines = linesOf(refused.transcript);
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT FAIL=STAGE_COMMIT_BEGUN"), 1u) << refused.transcript;
  EXPECT_EQ(count(lines, ev::earlierStageRefusedLine(staging(), "COMMIT_BEGUN")), 1u) << refused.transcript;
  EXPECT_EQ(hostFiles(target_), filesBefore) << "nothing removed";

  {
    const PartitionLoop loop(target_, false);
    const Mounted mounted(loop.device(), false);
    fs::rename(mounted.path() / staging(), mounted.path() / "SHOW_B");
  }
  auto expected = hostFiles(target_);
  expected.erase(beside);

  const Boot cleanup = phase(append::Phase::cleanup);
  expectPassed(cleanup, append::Phase::cleanup, "STAGING_CLEANUP_PASS");
  EXPECT_EQ(count(linesOf(cleanup.transcript), "NATIVE_APPEND_EVENT STAGING_ABSENT"), 1u) << cleanup.transcript;
  EXPECT_EQ(hostFiles(target_), expected) << "the DCP kept, only the record beside it gone";
}

// A writer cut short: the file system copied while it was mounted holds a
// journal to replay and the operation's stage. The cleanup replays the
// journal with the guest's e2fsck, removes the stage and says so; the
// drive is then clean on the host with every old file as it was.
TEST_F(GuestAppendTest, CleanupBringsBackAFileSystemLeftWithAJournalToReplay) {
  const std::string filesystem = filesystemUuidOf(target_);
  const auto filesBefore = hostFiles(target_);
  const fs::path crashed = images_.path() / "crashed.img";
  {
    const PartitionLoop loop(target_, false);
    const Mounted mounted(loop.device(), false);
    const fs::path left = mounted.path() / staging();
    fs::create_directories(left / "reels");
    std::ofstream(left / "ASSETMAP.xml") << std::string(1 << 20, 'p');
    std::ofstream(left / "reels" / "picture.mxf") << "partial";
    writeStageRecord(mounted.path(), staging(), filesystem);
    shell("sync");
    // The image as a crash leaves it: taken while the file system is mounted.
    shell("cp --sparse=always '" + target_.string() + "' '" + crashed.string() + "'");
  }
  fs::rename(crashed, target_);
  {
    const PartitionLoop loop(target_, true);
    ASSERT_NE(shell("dumpe2fs -h " + loop.device()).find("needs_recovery"), std::string::npos)
        << "the copy holds no journal to replay";
  }
  const Boot cleanup = phase(append::Phase::cleanup);
  expectPassed(cleanup, append::Phase::cleanup, "STAGING_CLEANUP_PASS");
  const auto lines = linesOf(cleanup.transcript);
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT JOURNAL_REPLAYED"), 1u) << cleanup.transcript;
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT STAGING_ABSENT"), 1u) << cleanup.transcript;
  {
    const PartitionLoop loop(target_, true);
    int status = -1;
    const std::string check = shell("e2fsck -fn " + loop.device(), &status);
    EXPECT_EQ(status, 0) << check;
  }
  EXPECT_EQ(hostFiles(target_), filesBefore);
}

// A cleanup that brings back earlier attempts removes the stages the
// daemon named in its control folder and no other, replaying a journal
// first; a list out of form is refused before anything is written.
TEST_F(GuestAppendTest, CleanupRemovesTheEarlierStagesItIsNamedAndNoOther) {
  const std::string named = ".morve-append-11111111-2222-4333-8444-555555555555";
  const std::string unnamed = ".morve-append-66666666-7777-4888-9999-000000000000";
  // Listed, but of another file system: it is no stage of this drive.
  const std::string elsewhere = ".morve-append-77777777-8888-4999-8aaa-bbbbbbbbbbbb";
  const std::string filesystem = filesystemUuidOf(target_);
  const std::string otherFilesystem = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const auto filesBefore = hostFiles(target_);
  const fs::path crashed = images_.path() / "crashed.img";
  {
    const PartitionLoop loop(target_, false);
    const Mounted mounted(loop.device(), false);
    for (const std::string& stage : {named, unnamed, elsewhere}) {
      fs::create_directories(mounted.path() / stage / "DCP" / "reels");
      std::ofstream(mounted.path() / stage / "DCP" / "ASSETMAP.xml") << std::string(1 << 20, 'p');
      std::ofstream(mounted.path() / stage / "DCP" / "reels" / "picture.mxf") << "partial";
      writeStageRecord(mounted.path(), stage, filesystem);
    }
    shell("sync");
    shell("cp --sparse=always '" + target_.string() + "' '" + crashed.string() + "'");
  }
  fs::rename(crashed, target_);

  const fs::path list = operation_->control() / "RECOVER_STAGES.txt";
  std::ofstream(list) << named << " filesystem=" << filesystem << "\n../escape filesystem=" << filesystem << "\n";
  const std::string before = imageDigest(target_);
  const Boot refused = phase(append::Phase::cleanup);
  EXPECT_EQ(count(linesOf(refused.transcript), "NATIVE_APPEND_EVENT FAIL=RECOVERY_STAGES"), 1u) << refused.transcript;
  EXPECT_EQ(imageDigest(target_), before) << "nothing written for a list out of form";

  // A named stage the drive never held is said to be not found, never removed.
  const std::string neverThere = ".morve-append-22222222-3333-4444-8555-666666666666";
  std::ofstream(list, std::ios::trunc) << named << " filesystem=" << filesystem << "\n"
                                        << neverThere << " filesystem=" << filesystem << "\n"
                                        << elsewhere << " filesystem=" << otherFilesystem << "\n";
  const Boot cleanup = phase(append::Phase::cleanup);
  expectPassed(cleanup, append::Phase::cleanup, "STAGING_CLEANUP_PASS");
  const auto lines = linesOf(cleanup.transcript);
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT JOURNAL_REPLAYED"), 1u) << cleanup.transcript;
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT EARLIER_STAGE_ABSENT " + named), 1u) << cleanup.transcript;
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT EARLIER_STAGE_ABSENT " + neverThere), 1u) << cleanup.transcript;
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT EARLIER_STAGE_NOT_FOUND " + neverThere), 1u) << cleanup.transcript;
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT EARLIER_STAGE_NOT_FOUND " + named), 0u) << cleanup.transcript;
  EXPECT_EQ(cleanup.transcript.find("EARLIER_COMMIT_KEPT"), std::string::npos) << "a removed stage is no kept commit";
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT EARLIER_STAGE_OTHER_DRIVE " + elsewhere), 1u) << cleanup.transcript;
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT EARLIER_STAGE_ABSENT " + elsewhere), 0u) << cleanup.transcript;
  {
    const PartitionLoop loop(target_, true);
    int status = -1;
    const std::string check = shell("e2fsck -fn " + loop.device(), &status);
    EXPECT_EQ(status, 0) << check;
  }
  {
    const PartitionLoop loop(target_, true);
    const Mounted mounted(loop.device(), true);
    EXPECT_FALSE(fs::exists(mounted.path() / named));
    EXPECT_TRUE(fs::exists(mounted.path() / unnamed / "DCP" / "reels" / "picture.mxf")) << "a stage nobody named stays";
    EXPECT_TRUE(fs::exists(mounted.path() / elsewhere / "DCP" / "reels" / "picture.mxf"))
        << "a stage of another file system stays";
  }
  auto filesAfter = hostFiles(target_);
  std::erase_if(filesAfter, [&](const auto& entry) {
    return entry.first.find(unnamed) != std::string::npos || entry.first.find(elsewhere) != std::string::npos;
  });
  EXPECT_EQ(filesAfter, filesBefore) << "every held file as it was";
}

// A stage stays named to every drive of its file system, as a copy of the
// drive may hold it: a drive with nothing to replay that holds none of the
// named stages (nor the beside record of one) is only read, and its image
// stays byte for byte as it was; one that holds a record beside a named
// stage is brought back as ever.
TEST_F(GuestAppendTest, CleanupLeavesADriveHoldingNothingOfTheNamedStagesUnwritten) {
  const std::string named = ".morve-append-11111111-2222-4333-8444-555555555555";
  const std::string filesystem = filesystemUuidOf(target_);
  std::ofstream(operation_->control() / "RECOVER_STAGES.txt") << named << " filesystem=" << filesystem << "\n";
  const std::string before = imageDigest(target_);
  const Boot cleanup = phase(append::Phase::cleanup);
  expectPassed(cleanup, append::Phase::cleanup, "STAGING_CLEANUP_PASS");
  const auto lines = linesOf(cleanup.transcript);
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT EARLIER_STAGE_NOT_FOUND " + named), 1u) << cleanup.transcript;
  EXPECT_EQ(imageDigest(target_), before) << "the drive was written\n" << cleanup.transcript;

  {
    // As a commit stopped after its rename leaves it: the record alone.
    const PartitionLoop loop(target_, false);
    const Mounted mounted(loop.device(), false);
    fs::create_directory(mounted.path() / named);
    writeStageRecord(mounted.path(), named, filesystem);
    fs::rename(mounted.path() / named / std::string(append_events::kStageRecordName),
               mounted.path() / (named + std::string(append_events::kStageRecordSiblingSuffix)));
    fs::remove(mounted.path() / named);
  }
  const Boot again = phase(append::Phase::cleanup);
  expectPassed(again, append::Phase::cleanup, "STAGING_CLEANUP_PASS");
  EXPECT_EQ(count(linesOf(again.transcript), "NATIVE_APPEND_EVENT EARLIER_STAGE_ABSENT " + named), 1u)
      << again.transcript;
  const PartitionLoop loop(target_, true);
  const Mounted mounted(loop.device(), true);
  EXPECT_FALSE(fs::exists(mounted.path() / (named + std::string(append_events::kStageRecordSiblingSuffix))))
      << "the record beside the stage stays\n" << again.transcript;
}

// A drive pulled after an earlier attempt's commit was durable in the
// journal but before it reached its home on the drive: the file system,
// copied while mounted right after the rename's flush, holds the earlier
// stage where the unreplayed drive shows it, and the journal that renames it
// to its DCP. The cleanup replays the journal and keeps that DCP, whole, as
// the earlier attempt's; every held file stays as it was.
TEST_F(GuestAppendTest, CleanupKeepsAnEarlierCommitItsJournalReplayPutsInPlace) {
  const std::string named = ".morve-append-11111111-2222-4333-8444-555555555555";
  const std::string published = "EARLIER_SHOW";
  const std::map<std::string, std::string> earlierFiles = {{"ASSETMAP.xml", std::string(1 << 20, 'e')},
                                                           {"reels/picture.mxf", "picture"}};
  const std::string filesystem = filesystemUuidOf(target_);
  const auto filesBefore = hostFiles(target_);
  {
    const PartitionLoop loop(target_, false);
    const Mounted mounted(loop.device(), false);
    for (const auto& [path, content] : earlierFiles) {
      fs::create_directories((mounted.path() / named / path).parent_path());
      std::ofstream(mounted.path() / named / path, std::ios::binary) << content;
    }
    // As the commit leaves it: the record moved beside the stage before the rename.
    writeStageRecord(mounted.path(), named, filesystem);
    fs::rename(mounted.path() / named / std::string(append_events::kStageRecordName),
               mounted.path() / (named + std::string(append_events::kStageRecordSiblingSuffix)));
  }
  const fs::path crashed = images_.path() / "crashed.img";
  // The rename's own blocks reach their home only when the kernel writes
  // them back, seconds later; a copy that came after such a write-back is
  // taken again.
  const auto renameInJournalOnly = [&] {
    const PartitionLoop loop(crashed, true);
    const std::string root = shell("debugfs -R 'ls /' " + loop.device());
    return root.find(named) != std::string::npos && root.find(published) == std::string::npos &&
           shell("dumpe2fs -h " + loop.device() + " 2>/dev/null").find("needs_recovery") != std::string::npos;
  };
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    {
      const PartitionLoop loop(target_, false);
      const Mounted mounted(loop.device(), false);
      fs::rename(mounted.path() / named, mounted.path() / published);
      const UniqueFd root(::open(mounted.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(root.valid() && ::fsync(root.get()) == 0);
      shell("cp --sparse=always '" + target_.string() + "' '" + crashed.string() + "'");
      fs::rename(mounted.path() / published, mounted.path() / named);
    }
    caught = renameInJournalOnly();
  }
  ASSERT_TRUE(caught) << "no copy held the rename in its journal only";
  fs::rename(crashed, target_);

  std::ofstream(operation_->control() / "RECOVER_STAGES.txt") << named << " filesystem=" << filesystem << "\n";
  const Boot cleanup = phase(append::Phase::cleanup);
  expectPassed(cleanup, append::Phase::cleanup, "STAGING_CLEANUP_PASS");
  const auto lines = linesOf(cleanup.transcript);
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT JOURNAL_REPLAYED"), 1u) << cleanup.transcript;
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT EARLIER_STAGE_ABSENT " + named), 1u) << cleanup.transcript;
  EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT EARLIER_COMMIT_KEPT " + named + " path_hex=" + hexOf(published)),
            1u)
      << cleanup.transcript;
  EXPECT_EQ(cleanup.transcript.find("EARLIER_STAGE_NOT_FOUND"), std::string::npos) << "a kept commit is no stage not found";
  {
    const PartitionLoop loop(target_, true);
    int status = -1;
    const std::string check = shell("e2fsck -fn " + loop.device(), &status);
    EXPECT_EQ(status, 0) << check;
  }
  auto filesAfter = hostFiles(target_);
  for (const auto& [path, content] : earlierFiles) {
    const auto found = filesAfter.find(published + "/" + path);
    ASSERT_NE(found, filesAfter.end()) << path;
    EXPECT_EQ(found->second.sha256, sha256Hex(asBytes(content))) << path;
  }
  std::erase_if(filesAfter, [&](const auto& entry) { return entry.first.starts_with(published); });
  EXPECT_EQ(filesAfter, filesBefore) << "every held file as it was";
}

// A journal to replay, recorded errors, or a feature beyond the profile:
// the writer refuses before it writes anything.
TEST_F(GuestAppendTest, AnUnhealthyTargetIsRefusedUnwritten) {
  struct Case {
    std::string change;  // a debugfs request
    std::string failure;
  };
  for (const Case& c : std::vector<Case>{{"feature needs_recovery", "JOURNAL_RECOVERY_REQUIRED"},
                                         {"ssv state 3", "FILESYSTEM_ERRORS"},
                                         {"feature extent", "FILESYSTEM_FEATURES"}}) {
    target_ = existingTarget(images_.path(), oldFiles());
    {
      const PartitionLoop loop(target_, false);
      shell("debugfs -w -R '" + c.change + "' " + loop.device());
    }
    const std::string before = imageDigest(target_);
    const Boot writer = phase(append::Phase::writer);
    ASSERT_EQ(writer.exitStatus, 0) << c.change << "\n" << writer.transcript << writer.diagnostics;
    const auto lines = linesOf(writer.transcript);
    EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT FAIL=" + c.failure), 1u) << c.change << "\n" << writer.transcript;
    EXPECT_EQ(count(lines, "NATIVE_APPEND_EVENT RESULT=PASS"), 0u) << c.change;
    EXPECT_EQ(writer.transcript.find("TXN_EVENT "), std::string::npos) << c.change;
    EXPECT_EQ(imageDigest(target_), before) << c.change;
  }
}

}  // namespace
}  // namespace morve::guest::testing
