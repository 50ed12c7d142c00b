// The read-only product probe as the application starts it: Falvane run as
// an ordinary user of the disk group in a login session, over a loop device
// described as the USB stick "sdb" inside the system root (one MBR partition
// holding an ext3 file system with a DCP folder). The user's form comes from
// the broker's authorization service, the claim from the slot's carrier
// service, both in-process over their real sockets; the authorized-open
// tool opens the disk read-only, the probe guest reads it, and the broker
// vouches from its own samples that nothing changed.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "carrier/read_only_probe.h"
#include "carrier/testing/carrier_runs.h"
#include "core/rendezvous/read_only_probe_registry.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "core/service/carrier_rendezvous_service.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/codeid.h"
#include "platform/log.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/test_files.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace carrier_testing;
using namespace core_test;
using namespace std::chrono_literals;

constexpr std::uint64_t kDiskBytes = 64ull << 20;

void runTool(const std::vector<std::string>& arguments) {
  const SpawnRequest request{.arguments = arguments, .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}};
  const ExitStatus status = ChildProcess::spawn(arguments.front(), request).wait();
  if (!status.succeeded()) throw std::runtime_error(arguments.front() + " failed: " + describe(status));
}

// An MBR with one primary Linux partition from sector 2048 to the end.
void writePartitionTable(const std::string& device) {
  unsigned char table[512] = {};
  unsigned char* entry = table + 446;
  entry[4] = 0x83;
  const std::uint32_t start = 2048;
  const std::uint32_t sectors = static_cast<std::uint32_t>(kDiskBytes / 512) - start;
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<unsigned char>(start >> (8 * i));
    entry[12 + i] = static_cast<unsigned char>(sectors >> (8 * i));
  }
  table[510] = 0x55;
  table[511] = 0xaa;
  const UniqueFd fd(::open(device.c_str(), O_WRONLY | O_CLOEXEC));
  if (::pwrite(fd.get(), table, sizeof table, 0) != static_cast<ssize_t>(sizeof table) || ::fsync(fd.get()) != 0) {
    throw std::runtime_error("cannot write the partition table of " + device);
  }
}

std::string wholeDigest(const std::string& device) {
  const UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
  Sha256 digest;
  std::vector<unsigned char> buffer(1 << 20);
  for (ssize_t n; (n = ::read(fd.get(), buffer.data(), buffer.size())) > 0;) {
    digest.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.finishHex();
}

class CarrierProductProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const struct group* disks = ::getgrnam("disk");
    if (disks == nullptr) MORVE_SKIP_PRIVILEGED() << "no group disk on this machine";
    diskGroup_ = disks->gr_gid;
    std::string whyNot;
    loop_ = carrierRunTarget(kDiskBytes, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;

    // One primary partition at 1 MiB with ext3 and a DCP folder in it.
    const fs::path content = bundle_.sharedFolder("probe-content-");
    fs::create_directories(content / "Show_FTR");
    testing::TemporarySystemRoot::writeFile(content / "Show_FTR/ASSETMAP.xml", "<AssetMap/>\n", 0644);
    writePartitionTable(loop_->path());
    runTool({"/sbin/mke2fs", "-q", "-F", "-t", "ext3", "-b", "4096", "-E", "offset=1048576", "-d",
             content.string(), loop_->path(), std::to_string((kDiskBytes - (1 << 20)) / 4096)});

    // The stick "sdb" of the system root, with its one partition.
    describeSticks({loop_->path()});

    // The broker's authorization service and the slot's carrier service.
    AuthorizationServicePolicy policy;
    policy.diskGroup = "disk";
    // No polkit until a case installs one: membership of the disk group decides.
    policy.pkcheckPath = pkcheck().string();
    policy.toolPath = (bundle_.root() / "usr/libexec/morve-authopen").string();
    fs::create_directories(bundle_.root() / "run/morve");
    ::chmod((bundle_.root() / "run/morve").c_str(), 0755);
    authorization_ = AuthorizationService::start(authorizations_, policy,
                                                 authorizationServicePath(bundle_.root().path().string()));

    V2ProductReadOnlyProbeRegistry::Options options;
    noSystemd_ = (bundle_.root() / "no-systemd").string();
    options.native.systemd_run_path = noSystemd_.c_str();
    // The user that started the probe, in its own login session.
    options.boundToPeerSession = [this](const Uuid&, const V2CarrierPeerFacts& peer) {
      return peer.uid == kCarrierUser && peer.auditSession == session_.load();
    };
    probes_ = std::make_shared<V2ProductReadOnlyProbeRegistry>(harness_.core()->stateQueue(), options);
    registry_ = std::make_shared<V2CarrierRendezvousRegistry>(harness_.core());
    listener_ = startCarrierService(bundle_, registry_, probes_);
  }

  void TearDown() override {
    listener_.reset();
    authorization_.reset();
  }

  // Runs the probe of `disk` as the carrier user, in group `group`.
  CarrierRun probe(const std::string& disk, gid_t group, const std::string& interaction = "--no-interaction") {
    LaunchOptions options;
    options.gid = group;
    options.gated = true;
    LaunchedCarrier carrier({bundle_.helper("Falvane").string(), "--v2-readonly-probe", disk, interaction},
                            bundle_.environment(), options);
    session_ = carrier.session();
    carrier.release();
    return carrier.wait();
  }

  // The system root's sticks "sdb", "sdc", ... for `loopDevices`, each with
  // one partition from sector 2048 to its end.
  void describeSticks(const std::vector<std::string>& loopDevices) {
    const std::vector<testing::StandInStick> sticks = testing::describeUsbSticks(bundle_.root().path(), loopDevices);
    ASSERT_EQ(sticks.size(), loopDevices.size());
    int number = 250;
    for (const testing::StandInStick& stick : sticks) {
      const fs::path disk = fs::canonical(bundle_.root() / "sys/block" / stick.name);
      const fs::path partition = disk / (stick.name + "1");
      fs::create_directories(partition / "power");
      testing::TemporarySystemRoot::writeFile(partition / "partition", "1\n", 0444);
      testing::TemporarySystemRoot::writeFile(partition / "start", "2048\n", 0444);
      testing::TemporarySystemRoot::writeFile(partition / "size", std::to_string(stick.bytes / 512 - 2048) + "\n",
                                              0444);
      testing::TemporarySystemRoot::writeFile(partition / "dev", "259:" + std::to_string(number++) + "\n", 0444);
      testing::TemporarySystemRoot::writeFile(partition / "ro", "0\n", 0444);
    }
  }

  fs::path pkcheck() const { return bundle_.root() / "polkit/pkcheck"; }

  bool claimReleased() {
    return harness_.onQueue([&] { return probes_->retirementReady(); });
  }

  CoreHarness harness_;
  RuntimeBundle bundle_{{}, BundleExtras{.authorizedOpenTool = true, .probeResources = true}};
  testing::ScopedEnvironmentVariable systemRoot_{"MORVE_SYSROOT", bundle_.root().path().string()};
  gid_t diskGroup_ = 0;
  std::unique_ptr<testing::LoopDevice> loop_;
  AuthorizationRegistry authorizations_;
  std::unique_ptr<AuthorizationService> authorization_;
  std::string noSystemd_;
  std::atomic<std::uint32_t> session_{0};
  std::shared_ptr<V2ProductReadOnlyProbeRegistry> probes_;
  std::shared_ptr<V2CarrierRendezvousRegistry> registry_;
  std::unique_ptr<XpcListener> listener_;
};

TEST_F(CarrierProductProbeTest, ReportsTheBrokersVerdictWithTheUnchangedSampleProof) {
  const std::string before = wholeDigest(loop_->path());
  const CarrierRun run = probe("sdb", diskGroup_);
  ASSERT_EQ(run.status, 0) << run.err;

  ASSERT_TRUE(run.out.ends_with("\n")) << run.out;
  const std::string line = run.out.substr(0, run.out.size() - 1);
  ASSERT_EQ(line.find('\n'), std::string::npos) << "exactly one line: " << run.out;
  const std::optional<Json> verdict = parseJsonStrict(line);
  ASSERT_TRUE(verdict && verdict->is_object()) << line;
  EXPECT_EQ(line, canonicalJson(*verdict, CanonicalForm::targetToken)) << "sorted keys, no indentation";
  EXPECT_EQ((*verdict)["accepted"], true);
  EXPECT_EQ((*verdict)["bounded_samples_unchanged"], true);
  EXPECT_EQ((*verdict)["physical_authority"], false);
  EXPECT_EQ((*verdict)["filesystem"], "EXT3") << line;
  EXPECT_EQ((*verdict)["device_bytes"], std::to_string(kDiskBytes)) << line;
  EXPECT_EQ((*verdict)["dcp_like_count"], 1) << line;

  std::size_t at = 0;
  for (const char* mark : {"PRODUCT_SELECTED", "PRODUCT_READ_ONLY_AUTHORIZATION_GRANTED", "PRODUCT_DA_CLAIMED",
                           "PRODUCT_READ_ONLY_FD_OPEN", "PRODUCT_VM_ATTACH_BEGIN", "PRODUCT_VM_DETACHED",
                           "PRODUCT_READ_ONLY_FD_CLOSED", "PRODUCT_DA_CLAIM_RELEASED"}) {
    const std::size_t found = run.err.find(std::string("PROBE_EVENT ") + mark + " ", at);
    ASSERT_NE(found, std::string::npos) << mark << " in order: " << run.err;
    at = found;
  }

  EXPECT_EQ(wholeDigest(loop_->path()), before) << "not one byte of the disk changed";
  EXPECT_TRUE(claimReleased());
  // No process (the probe's QEMU included) holds the disk any more.
  EXPECT_TRUE(holdersOf(loop_->path()).empty());
}

// A probe that fails once the broker claimed the disk (here its samples: a
// disk under 3 MiB) gives the claim back at once with the abandon record,
// before the carrier is even gone.
TEST_F(CarrierProductProbeTest, AProbeThatFailsAfterTheClaimGivesItBackWithTheAbandonRecord) {
  std::string whyNot;
  const std::unique_ptr<testing::LoopDevice> small = testing::LoopDevice::create(2ull << 20, 512, whyNot);
  if (!small) MORVE_SKIP_PRIVILEGED() << "no second loop device: " << whyNot;
  describeSticks({loop_->path(), small->path()});
  const LogCapture broker;
  const CarrierRun run = probe("sdc", diskGroup_);
  EXPECT_EQ(run.status, 79) << run.err;
  EXPECT_NE(run.err.find("V2_USER_CARRIER_FAILED identity\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("PROBE_EVENT PRODUCT_READ_ONLY_FD_OPEN "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("PROBE_EVENT PRODUCT_VM_ATTACH_BEGIN "), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  bool abandoned = false;
  for (const std::string& message : broker.messages()) {
    abandoned = abandoned || message.find("V2_PRODUCT_RO_PROBE event=claim_released") != std::string::npos;
  }
  EXPECT_TRUE(abandoned) << "released by the finish the carrier sent, not by its exit";
  EXPECT_TRUE(claimReleased());
}

// Refusals before any machine: each ends in the failure line, prints
// nothing on standard output and leaves no claim behind.
TEST_F(CarrierProductProbeTest, RefusesBeforeAnyMachineAndLeavesNoClaim) {
  const fs::path initrd = bundle_.app() / "Contents/Resources/guest/initrd-probe.cpio";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string disk;
    std::string error;
    bool authorizationRequired = false;
  };
  const std::vector<Case> cases = {
      {"a partition's name", [] {}, "sdb1", "arguments"},
      // Polkit would grant it only after asking the user, which the probe
      // without interaction does not allow.
      {"a right that needs the user's answer, without interaction",
       [&] {
         fs::create_directories(pkcheck().parent_path());
         testing::TemporarySystemRoot::writeFile(
             pkcheck(), "#!/bin/sh\ncase \"$*\" in *--allow-user-interaction*) exit 0;; esac\nexit 2\n", 0755);
       },
       "sdb", "authorization", true},
      {"the user refuses the authorization",
       [&] { testing::TemporarySystemRoot::writeFile(pkcheck(), "#!/bin/sh\nexit 1\n", 0755); }, "sdb",
       "authorization", true},
      {"a disk with a second partition",
       [&] {
         const fs::path disk = fs::canonical(bundle_.root() / "sys/block/sdb");
         fs::create_directories(disk / "sdb2");
         testing::TemporarySystemRoot::writeFile(disk / "sdb2/partition", "2\n", 0444);
         testing::TemporarySystemRoot::writeFile(disk / "sdb2/start", "4096\n", 0444);
         testing::TemporarySystemRoot::writeFile(disk / "sdb2/size", "2048\n", 0444);
         testing::TemporarySystemRoot::writeFile(disk / "sdb2/dev", "259:251\n", 0444);
       },
       "sdb", "identity"},
      {"a probe guest that is not the pinned one",
       [&] { std::ofstream(initrd, std::ios::app) << "tampered"; }, "sdb", "arguments"},
  };
  for (const Case& c : cases) {
    c.arrange();
    const CarrierRun run = probe(c.disk, diskGroup_);
    EXPECT_EQ(run.status, 79) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find("V2_USER_CARRIER_FAILED " + c.error + "\n"), std::string::npos) << c.what << ": "
                                                                                            << run.err;
    EXPECT_EQ(run.err.find("V2_PRODUCT_PROBE_AUTHORIZATION_REQUIRED\n") != std::string::npos,
              c.authorizationRequired)
        << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_TRUE(claimReleased()) << c.what;
  }
}

}  // namespace
}  // namespace morve
