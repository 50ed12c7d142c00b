// A real append over the installed product: its daemon started as root from
// a temporary system root, an image presented as a USB stick that already
// holds an ext3 file system with DCP A, and the runtime client run as an
// ordinary user in a login session with `--append-single` over a
// configuration written here as the append runner writes it (the job planned
// as for a MORV, the job context in append mode, the six phases with the
// bundle's phase images and the carriers' options). The append must run its
// five phases, close, return and receipt, end with its completed result,
// leave its receipt and report durable in the daemon's state folder, and on
// the host the file system must be clean, DCP B there byte for byte and DCP
// A unchanged.
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "coordinator/batch_plan.h"
#include "coordinator/job_preparation.h"
#include "core/append/append_preflight.h"
#include "e2e/morv_road.h"
#include "e2e/tests/append_fixture.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"
#include "platform/xpc_record.h"

namespace morve::e2e {
namespace {

constexpr std::uint64_t kTargetBytes = 2ULL << 30;
constexpr std::uint64_t kPictureBytes = 256ULL << 10;
constexpr std::uint64_t kSoundBytes = 64ULL << 10;
// The file system that holds DCP A, at 1 MiB on the stick: small, yet with
// room for B beside the 64 MiB an append keeps free.
constexpr std::uint64_t kFilesystemSectors = 96 * 2048;
constexpr std::uint64_t kFilesystemStart = 2048;

const fs::path kRuntimeInApp = "Contents/Helpers/MorveRuntime.app";

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void giveToSessionUser(const fs::path& top) {
  if (::chown(top.c_str(), kSessionUser, kSessionUser) != 0) throw std::runtime_error("chown " + top.string());
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (::lchown(entry.path().c_str(), kSessionUser, kSessionUser) != 0) {
      throw std::runtime_error("chown " + entry.path().string());
    }
  }
}

// The partition of `image` attached read-only, for as long as it lives.
class ReadOnlyPartition {
 public:
  explicit ReadOnlyPartition(const fs::path& image) {
    const HostRun attached = runHost({"losetup", "--find", "--show", "--read-only", "--offset",
                                      std::to_string(kFilesystemStart * 512), "--sizelimit",
                                      std::to_string(kFilesystemSectors * 512), image.string()});
    loop_ = attached.output.substr(0, attached.output.find('\n'));
    if (attached.status != 0 || !loop_.starts_with("/dev/loop")) throw std::runtime_error("losetup: " + attached.output);
    const HostRun mounted = runHost({"mount", "-o", "ro,noload", loop_, mountPoint_.string()});
    if (mounted.status != 0) {
      runHost({"losetup", "--detach", loop_});
      throw std::runtime_error("mount: " + mounted.output);
    }
  }
  ~ReadOnlyPartition() {
    runHost({"umount", mountPoint_.string()});
    runHost({"losetup", "--detach", loop_});
  }
  ReadOnlyPartition(const ReadOnlyPartition&) = delete;
  ReadOnlyPartition& operator=(const ReadOnlyPartition&) = delete;
  const fs::path& path() const { return mountPoint_.path(); }

 private:
  testing::TemporaryFolder mountPoint_{"morve-e2e-append-mount"};
  std::string loop_;
};

// Every entry below `folder` on the stick's file system: its path, inode,
// size, modification time and, for a file, its SHA-256.
std::vector<std::string> listing(const fs::path& image, const std::string& folder) {
  const ReadOnlyPartition partition(image);
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(partition.path() / folder)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) throw std::runtime_error("lstat " + entry.path().string());
    std::string line = fs::relative(entry.path(), partition.path()).string() + " inode=" +
                       std::to_string(status.st_ino) + " size=" + std::to_string(status.st_size) + " mtime=" +
                       std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
    if (S_ISREG(status.st_mode)) line += " sha256=" + fileDigest(entry.path());
    entries.push_back(std::move(line));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string imageDigest(const fs::path& image) {
  const HostRun summed = runHost({"sha256sum", image.string()});
  if (summed.status != 0) throw std::runtime_error("sha256sum: " + summed.output);
  return summed.output.substr(0, 64);
}

// The processes of the product below `root` other than its daemon, as
// "<pid> <executable>".
std::vector<std::string> productProcesses(const fs::path& root, const fs::path& daemon) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path executable = fs::read_symlink(entry.path() / "exe", ignored);
    if (ignored || executable == daemon || !executable.string().starts_with(root.string() + "/")) continue;
    found.push_back(pid + " " + executable.string());
  }
  return found;
}

constexpr const char* kRoles[] = {"inspector", "writer", "verifier", "commit", "final-read", "cleanup"};

class AppendThroughTheRuntimeClient : public AppendRoad {
 protected:
  // Each test makes its own stick; the file system holding DCP A is made here.
  AppendThroughTheRuntimeClient()
      : AppendRoad({.held = {"drive", "MORVE_E2E_A", "Morve append A", kPictureBytes, kSoundBytes, "A_"},
                    .added = {"source", "MORVE_E2E_B", "Morve append B", kPictureBytes, kSoundBytes, "B_"},
                    .sticks = 0,
                    .needsAppendImages = false,
                    .hostTools = {"mke2fs", "dd"}}) {}

  // The stick's one partition: an ext3 file system made from the folder
  // that holds DCP A.
  void makeFilesystemWithA(const fs::path& filesystem) const {
    const HostRun made = runHost({"mke2fs", "-q", "-F", "-t", "ext3", "-L", "MORVE_E2E", "-d",
                                  dcpA_.parent_path().string(), filesystem.string(),
                                  std::to_string(kFilesystemSectors / 2) + "k"});
    if (made.status != 0) throw std::runtime_error("mke2fs: " + made.output);
  }

  void prepareDriveWithA(const ImageSticks& sticks) {
    const fs::path filesystem = root_->path() / "drive-a.ext3";
    makeFilesystemWithA(filesystem);
    // A master boot record with the one Linux partition, then the file
    // system at its start, written through the stick's loop device.
    const fs::path drive = root_->path() / "drive-a.img";
    {
      std::string head(kFilesystemStart * 512, '\0');
      unsigned char* entry = reinterpret_cast<unsigned char*>(head.data()) + 446;
      entry[4] = 0x83;
      for (int n = 0; n < 4; ++n) {
        entry[8 + n] = static_cast<unsigned char>(kFilesystemStart >> (8 * n));
        entry[12 + n] = static_cast<unsigned char>(kFilesystemSectors >> (8 * n));
      }
      head[510] = '\x55';
      head[511] = '\xaa';
      // The stick is all zeros: blocks of zeros are left out.
      std::ofstream out(drive, std::ios::binary | std::ios::trunc);
      out << head << fileText(filesystem);
    }
    const HostRun copied = runHost({"dd", "if=" + drive.string(), "of=" + sticks.loopDevice(0), "bs=1M",
                                    "oflag=direct", "conv=sparse,fsync,notrunc", "status=none"});
    ASSERT_EQ(copied.status, 0) << copied.output;
    fs::remove(drive);
    fs::remove(filesystem);
    ASSERT_EQ(checkTarget(sticks.image(0), dcpA_), "") << "the drive before the append";
  }

  // The job as the append runner writes it: planned as a MORV job of one
  // target over DCP B, its job context in append mode, the source
  // documents of B and the six phases.
  fs::path prepareAppend(const ImageSticks& sticks, const std::string& workName) {
    const fs::path work = root_->userFolder(workName);
    coordinator::Options options{.source = dcpB_.string(),
                                 .targets = sticks.names(),
                                 .mode = "Serial",
                                 .filesystem = "ext3",
                                 .label = "MORVE_E2E",
                                 .work = work.string()};
    const fs::path app = root_->app();
    const fs::path runtime = app / kRuntimeInApp;
    coordinator::Bundle bundle;
    bundle.guest = runtime / "Contents/Resources/guest";
    bundle.kernelDigest = fileDigest(bundle.guest / "vmlinuz");
    bundle.writerDigest = fileDigest(bundle.guest / "initrd-writer.cpio");
    bundle.verifierDigest = fileDigest(bundle.guest / "initrd-verifier.cpio");
    fs::path configurationPath;
    coordinator::BatchPlan plan;
    {
      const SystemRootScope scope(root_->path());
      plan = coordinator::planBatch(options, coordinator::checkSource(options));
      configurationPath =
          coordinator::prepareJob(plan, 0, options, bundle, coordinator::batchFolder(work, plan));
    }
    operation_ = plan.jobs.at(0).job.operationId;
    Json configuration = Json::parse(fileText(configurationPath));
    configuration["s4_job_context"]["mode"] = "append";
    Json documents = Json::object();
    for (const auto& entry : fs::directory_iterator(dcpB_)) {
      const std::string name = entry.path().filename().string();
      if (name == "ASSETMAP" || name == "ASSETMAP.xml" || name.starts_with("PKL_") || name.starts_with("CPL_")) {
        const std::string text = fileText(entry.path());
        documents[dcpB_.filename().string() + "/" + name] = base64Encode(ByteView(
            reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      }
    }
    configuration["append_source_xml"] = documents;
    const fs::path manifest = configurationPath.parent_path() / "APPEND_PHASES.json";
    configuration["append_phase_manifest"] = manifest.string();
    writeText(manifest, phaseManifest(sticks, plan, configuration).dump());
    writeText(configurationPath, configuration.dump());
    giveToSessionUser(work);
    return configurationPath;
  }

  Json phaseManifest(const ImageSticks& sticks, const coordinator::BatchPlan& plan, const Json& configuration) const {
    const JobSpec& job = plan.jobs.at(0).job;
    struct stat device {};
    struct stat image {};
    if (::stat(sticks.loopDevice(0).c_str(), &device) != 0 || ::stat(sticks.image(0).c_str(), &image) != 0) {
      throw std::runtime_error("cannot observe the stick");
    }
    const struct passwd* user = ::getpwuid(kSessionUser);
    if (user == nullptr) throw std::runtime_error("no session user");
    const fs::path images = root_->app() / "Contents/Resources/Append";
    const fs::path kernel = root_->app() / kRuntimeInApp / "Contents/Resources/guest/vmlinuz";
    Json phases = Json::array();
    for (int index = 0; index < 6; ++index) {
      const fs::path initrd = images / ("initrd-append-" + std::string(kRoles[index]) + ".cpio.gz");
      const bool writer = index % 2 == 1;
      phases.push_back(Json{
          {"phase", index},
          {"operationId", job.operationId},
          {"attemptId", job.attemptId},
          {"initrd", initrd.string()},
          {"initrdSHA256", fileDigest(initrd)},
          {"rdev", static_cast<std::uint64_t>(device.st_rdev)},
          {"carrierArguments",
           {{"--operation", job.operationId},
            {"--target-digest", job.target.stableDigest},
            {"--target-generation", job.target.generation},
            {"--profile-digest", configuration.at("profile_digest")},
            {"--manifest-digest", configuration.at("manifest_digest")},
            {"--expected-uid", std::to_string(kSessionUser)},
            {"--expected-gid", std::to_string(user->pw_gid)},
            {"--expected-rdev", std::to_string(device.st_rdev)},
            {"--expected-bytes", std::to_string(job.target.capacity)},
            {"--logical-sector", "512"},
            {"--kernel", kernel.string()},
            {"--mode", writer ? "write" : "verify"},
            {"--payload-share", dcpB_.string()},
            {"--test-delay-ms", "0"},
            {"--test-forbid-dev", std::to_string(image.st_dev)},
            {"--test-forbid-ino", std::to_string(image.st_ino)},
            {"--test-image-path", sticks.image(0).string()}}}});
    }
    return Json{{"operationId", job.operationId}, {"phases", phases}};
  }

  // The append core stays until the service is recovered: the append
  // runner recovers it after each append, as the application does.
  void recoverService() {
    // Every program of the append has ended by now.
    EXPECT_EQ(productProcesses(root_->path(), root_->daemon()), std::vector<std::string>{});
    const ClientRun recovered = runRuntimeClient(*root_, {"--recover-operation-service"});
    ASSERT_EQ(recovered.status, 0) << recovered.output;
  }

  std::string operation_;
};

std::optional<Json> terminalReport(const std::string& output) {
  const std::string marker = "APPEND_NATIVE_TERMINAL ";
  const std::size_t at = output.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = output.find('\n', at);
  return Json::parse(output.substr(at + marker.size(), end - at - marker.size()));
}

// The free space of the file system in the file `filesystem`, as its
// superblock records it (and the inspector reports it).
AppendFreeSpace freeSpaceOf(const fs::path& filesystem) {
  const HostRun dumped = runHost({"dumpe2fs", "-h", filesystem.string()});
  if (dumped.status != 0) throw std::runtime_error("dumpe2fs: " + dumped.output);
  auto field = [&](const std::string& name) {
    const std::size_t at = dumped.output.find("\n" + name + ":");
    if (at == std::string::npos) throw std::runtime_error("dumpe2fs shows no " + name);
    return std::stoull(dumped.output.substr(at + name.size() + 2));
  };
  return {field("Free blocks"), field("Block size"), field("Free inodes")};
}

// Whether `name` is one of the report's diagnostics, whole.
bool diagnosed(const Json& report, const char* name) {
  const Json& diagnostics = report.at("diagnostics");
  return std::find(diagnostics.begin(), diagnostics.end(), Json(name)) != diagnostics.end();
}

TEST_F(AppendThroughTheRuntimeClient, AppendsDcpBOntoADriveHoldingDcpA) {
  const ImageSticks sticks(*root_, 1, kTargetBytes);
  prepareDriveWithA(sticks);
  if (HasFatalFailure()) return;
  const std::vector<std::string> driveA = listing(sticks.image(0), dcpA_.filename().string());
  const std::set<std::string> stagingBefore = stagingFolders("/tmp");
  const fs::path configuration = prepareAppend(sticks, "append-1");

  const ClientRun run = runRuntimeClient(*root_, {"--append-single", configuration.string()}, std::chrono::hours(1));
  if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << run.output;
  ASSERT_EQ(run.status, 0) << run.output;
  std::size_t position = 0;
  for (int phase = 0; phase < 5; ++phase) {
    const std::string line = "APPEND_NATIVE_PHASE_START operation=" + operation_ + " phase=" + std::to_string(phase);
    const std::size_t found = run.output.find(line, position);
    ASSERT_NE(found, std::string::npos) << line << " in order\n" << run.output;
    position = found;
  }
  EXPECT_NE(run.output.find("RORO_MORV_STAGE=HOST_RETURNING operation=" + operation_, position), std::string::npos)
      << run.output;
  const std::optional<Json> report = terminalReport(run.output);
  ASSERT_TRUE(report.has_value()) << run.output;
  EXPECT_EQ(report->value("finalResult", ""), "COMPLETE") << report->dump();
  EXPECT_EQ(report->value("commitState", ""), "COMMIT_DURABLE") << report->dump();

  const fs::path receipts = stateFolder() / "receipts";
  for (const char* suffix : {"-receipt.json", "-report.json"}) {
    const fs::path file = receipts / (operation_ + suffix);
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_NO_THROW((void)Json::parse(fileText(file))) << file;
  }

  EXPECT_EQ(checkTarget(sticks.image(0), dcpB_), "") << "DCP B";
  EXPECT_EQ(checkTarget(sticks.image(0), dcpA_), "") << "DCP A";
  EXPECT_EQ(listing(sticks.image(0), dcpA_.filename().string()), driveA) << "every file of DCP A as it was";
  EXPECT_EQ(stagingFolders("/tmp"), stagingBefore) << "staging left behind";
  EXPECT_EQ(stagingFolders(root_->path() / "tmp"), std::set<std::string>{}) << "staging left behind";
  EXPECT_EQ(sticks.holdersAfter(0), std::vector<std::string>{});
  EXPECT_TRUE(daemon_->running());
}

// After a completed append (and the service's recovery) the same DCP again
// is refused by what the drive holds, the stick left exactly as it was;
// the same daemon, recovered again, writes the user's next MORV.
TEST_F(AppendThroughTheRuntimeClient, TheSameDcpAgainIsRefusedAndTheNextMorvPasses) {
  const ImageSticks sticks(*root_, 1, kTargetBytes);
  prepareDriveWithA(sticks);
  if (HasFatalFailure()) return;
  const ClientRun first =
      runRuntimeClient(*root_, {"--append-single", prepareAppend(sticks, "append-1").string()}, std::chrono::hours(1));
  ASSERT_EQ(first.status, 0) << first.output;

  recoverService();
  if (HasFatalFailure()) return;

  const std::string before = imageDigest(sticks.image(0));
  const ClientRun again =
      runRuntimeClient(*root_, {"--append-single", prepareAppend(sticks, "append-2").string()}, std::chrono::hours(1));
  if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << again.output;
  EXPECT_NE(again.status, 0) << again.output;
  // Refused by what the drive holds, after the inspector: not at register.
  EXPECT_NE(again.output.find("APPEND_NATIVE_PHASE_START operation=" + operation_ + " phase=0"), std::string::npos)
      << again.output;
  EXPECT_EQ(again.output.find("APPEND_NATIVE_PHASE_START operation=" + operation_ + " phase=1"), std::string::npos)
      << "no writer after the refusal\n" << again.output;
  const std::optional<Json> report = terminalReport(again.output);
  ASSERT_TRUE(report.has_value()) << again.output;
  EXPECT_NE(report->value("finalResult", ""), "COMPLETE") << report->dump();
  EXPECT_TRUE(diagnosed(*report, "APPEND_COLLISION_REJECT")) << "refused as a collision\n" << report->dump();
  EXPECT_EQ(sticks.holdersAfter(0), std::vector<std::string>{});
  EXPECT_EQ(imageDigest(sticks.image(0)), before) << "the refused append changed the stick";

  recoverService();
  if (HasFatalFailure()) return;
  const ImageSticks next(*root_, 1, kTargetBytes);
  MarnockJob job{.source = dcpB_, .targets = next.names(), .work = root_->userFolder("morv-after")};
  const MarnockRun morv = runMarnock(*root_, job);
  ASSERT_EQ(morv.status, 0) << morv.output() << morv.clientLogs;
  EXPECT_EQ(checkTarget(next.image(0), dcpB_), "");
  EXPECT_TRUE(daemon_->running());
}

// The drive holds, beside DCP A, a file that leaves its file system one
// block short of what B and the reserve an append keeps free need: the
// daemon refuses the append after its inspector for its capacity, the stick
// exactly as it was and released.
TEST_F(AppendThroughTheRuntimeClient, ADriveOneBlockShortOfThePayloadAndItsReserveIsRefusedForItsCapacity) {
  const ImageSticks sticks(*root_, 1, kTargetBytes);
  Json entries;
  {
    const SystemRootScope scope(root_->path());
    const coordinator::Options options{.source = dcpB_.string(), .targets = sticks.names(), .mode = "Serial",
                                       .filesystem = "ext3", .label = "MORVE_E2E", .work = {}};
    entries = coordinator::checkSource(options).manifest.document.at("included").at("entries");
  }
  // The filler grows or shrinks until the free blocks are exactly one
  // fewer than the fewest that fit (its own indirect blocks count too).
  const fs::path probe = root_->path() / "probe.ext3";
  makeFilesystemWithA(probe);
  AppendFreeSpace free = freeSpaceOf(probe);
  std::uint64_t fewest = 0;
  for (std::uint64_t high = free.freeBlocks * 2; fewest < high;) {
    const std::uint64_t middle = fewest + (high - fewest) / 2;
    if (appendPayloadFits(entries, {middle, free.blockBytes, free.freeInodes - 1})) {
      high = middle;
    } else {
      fewest = middle + 1;
    }
  }
  ASSERT_LT(fewest, free.freeBlocks) << "B does not fit the empty drive";
  const std::uint64_t wanted = fewest - 1;
  const fs::path filler = dcpA_.parent_path() / "filler.bin";
  std::int64_t blocks = static_cast<std::int64_t>(free.freeBlocks - wanted);
  for (int attempt = 0; attempt < 16 && free.freeBlocks != wanted; ++attempt) {
    // Not zeros: a block of zeros is left out of the file system.
    std::ofstream(filler, std::ios::binary | std::ios::trunc)
        << std::string(static_cast<std::size_t>(blocks) * free.blockBytes, '\xa5');
    makeFilesystemWithA(probe);
    free = freeSpaceOf(probe);
    blocks += static_cast<std::int64_t>(free.freeBlocks) - static_cast<std::int64_t>(wanted);
  }
  fs::remove(probe);
  ASSERT_EQ(free.freeBlocks, wanted) << "no filler leaves exactly one block too few";
  ASSERT_FALSE(appendPayloadFits(entries, free));
  ASSERT_TRUE(appendPayloadFits(entries, {free.freeBlocks + 1, free.blockBytes, free.freeInodes}));

  prepareDriveWithA(sticks);
  if (HasFatalFailure()) return;
  const std::string before = imageDigest(sticks.image(0));
  const ClientRun run = runRuntimeClient(*root_, {"--append-single", prepareAppend(sticks, "append-short").string()},
                                         std::chrono::hours(1));
  if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << run.output;
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("APPEND_NATIVE_PHASE_START operation=" + operation_ + " phase=1"), std::string::npos)
      << "no writer after the refusal\n" << run.output;
  const std::optional<Json> report = terminalReport(run.output);
  ASSERT_TRUE(report.has_value()) << run.output;
  EXPECT_EQ(report->value("finalResult", ""), "FAILED_PRE_COMMIT") << report->dump();
  EXPECT_TRUE(diagnosed(*report, "APPEND_CAPACITY_REJECT")) << report->dump();
  EXPECT_FALSE(diagnosed(*report, "APPEND_COLLISION_REJECT")) << report->dump();
  EXPECT_EQ(sticks.holdersAfter(0), std::vector<std::string>{});
  EXPECT_EQ(imageDigest(sticks.image(0)), before) << "the refused append changed the stick";
}

// The drive holds, beside DCP A, an empty folder whose name equals B's root
// under case and diacritic folding: the daemon refuses the append after its
// inspector as a collision, the stick exactly as it was and released.
TEST_F(AppendThroughTheRuntimeClient, ARootNamedLikeAnEntryOfTheDriveUnderFoldingIsRefusedAsACollision) {
  fs::create_directory(dcpA_.parent_path() / "m\xc3\xb6rve_e2e_b");
  const ImageSticks sticks(*root_, 1, kTargetBytes);
  prepareDriveWithA(sticks);
  if (HasFatalFailure()) return;
  const std::string before = imageDigest(sticks.image(0));
  const ClientRun run = runRuntimeClient(*root_, {"--append-single", prepareAppend(sticks, "append-folded").string()},
                                         std::chrono::hours(1));
  if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << run.output;
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("APPEND_NATIVE_PHASE_START operation=" + operation_ + " phase=0"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("APPEND_NATIVE_PHASE_START operation=" + operation_ + " phase=1"), std::string::npos)
      << "no writer after the refusal\n" << run.output;
  const std::optional<Json> report = terminalReport(run.output);
  ASSERT_TRUE(report.has_value()) << run.output;
  EXPECT_EQ(report->value("finalResult", ""), "FAILED_PRE_COMMIT") << report->dump();
  EXPECT_TRUE(diagnosed(*report, "APPEND_COLLISION_REJECT")) << report->dump();
  EXPECT_EQ(sticks.holdersAfter(0), std::vector<std::string>{});
  EXPECT_EQ(imageDigest(sticks.image(0)), before) << "the refused append changed the stick";
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace morve::e2e
