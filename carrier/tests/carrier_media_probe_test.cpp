// The read-only probe machine and the standalone media probe over an owned
// image fixture and over the one stand-in stick its test build permits: the
// probe guest reads an ext3 file system and the medium is proven unchanged;
// the fixture rules, the permitted drive and the sample digest's bounds.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "carrier/probe_vm.h"
#include "carrier/testing/carrier_runs.h"
#include "core/native/testing/usb_stand_in.h"
#include "platform/authz_service.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace carrier_testing;

// Tests the media probe by comparing what it reports with digests that the tests take themselves.
// The digest function is called directly; the rest starts the MediaProbe program and reads its
// exit status, its result lines on standard output and its events on standard error. One fixture
// feeds it ext3 image files, the other a loop device described as a USB stick. For the stick the
// order of preparation matters: the disk content comes first, then its description under the test
// root, then the authorization service, and only then the launch.
TEST(SampleDigest, ReadsTheFirstSecondAndLastMiBOfAtLeastThreeMiB) {
  testing::TemporaryFolder folder("morve-samples");
  const fs::path disk = folder.path() / "disk";
  {
    // The inner block closes the stream, so all bytes are in the file before it is opened for
    // reading.
    std::ofstream out(disk, std::ios::binary);
    out << std::string(3 << 20, 'a');
  }
  const UniqueFd fd(::open(disk.c_str(), O_RDONLY | O_CLOEXEC));
  // The size is the caller's claim, passed beside the descriptor. At 3 MiB the samples start at 0,
  // 1 and 2 MiB and neither overlap nor leave a gap, so the result must equal the digest of the
  // whole file.
  const std::string whole = V2ReadOnlyMediaProbe::physicalSampleDigest(fd.get(), 3 << 20);
  EXPECT_EQ(whole, V2ReadOnlyMediaProbe::sha256(disk.string())) << "three samples cover 3 MiB whole";
  try {
    // With 3145727 bytes the last MiB would start at 2097151, one byte inside the second sample.
    // The size itself is refused, hence the code identity.
    V2ReadOnlyMediaProbe::physicalSampleDigest(fd.get(), (3 << 20) - 1);
    ADD_FAILURE() << "under 3 MiB";
  } catch (const ProbeError& error) {
    EXPECT_EQ(error.code(), ProbeErrorCode::identity);
  }
  try {
    // The size is large enough this time, but the last sample would lie between 3 and 4 MiB, where
    // the file has nothing left. That is reported as fd, not identity.
    V2ReadOnlyMediaProbe::physicalSampleDigest(fd.get(), 4 << 20);
    ADD_FAILURE() << "a disk shorter than announced";
  } catch (const ProbeError& error) {
    EXPECT_EQ(error.code(), ProbeErrorCode::fd);
  }
}

class MediaProbeTest : public ::testing::Test {
 protected:
  // Skips with the reason the helper returns, and separately when mke2fs is missing, since
  // fixture() cannot build an image without it.
  void SetUp() override {
    if (const auto why = carrierRunsUnavailable()) MORVE_SKIP_PRIVILEGED() << *why;
    if (::access("/sbin/mke2fs", X_OK) != 0) MORVE_SKIP_PRIVILEGED() << "e2fsprogs is not installed";
  }

  // An ext3 image of `bytes` with one DCP-like folder, in the fixture folder.
  fs::path fixture(std::uint64_t bytes) {
    char name[] = "morve-ro-probe-fixture-XXXXXX";
    // mkstemp writes the chosen name into the text it is given, so the path has to be a modifiable
    // string.
    std::string path = (bundle_.root() / "tmp" / name).string();
    const int fd = ::mkstemp(path.data());
    ::close(fd);
    const fs::path image = path + ".img";
    // The ending is added afterwards because mkstemp wants the six X at the very end of its
    // template.
    fs::rename(path, image);
    // Grows the empty file to the wanted size. The mke2fs command names no size, so the file
    // system takes its size from the file.
    fs::resize_file(image, bytes);
    const fs::path content = bundle_.sharedFolder("content-");
    // This one folder is what the probe later counts as dcp_like=1.
    fs::create_directories(content / "Show_FTR");
    std::ofstream(content / "Show_FTR/ASSETMAP.xml") << "<AssetMap/>\n";
    // -F makes mke2fs accept a regular file instead of a block device, and -d copies the folder in
    // without mounting anything.
    const std::string command = "/sbin/mke2fs -q -F -t ext3 -d '" + content.string() + "' '" + image.string() + "'";
    // An ASSERT cannot be used here, because it returns without a value and this method returns a
    // path.
    EXPECT_EQ(std::system(command.c_str()), 0);
    ::chmod(image.c_str(), 0644);
    return image;
  }

  // Puts the program path before the given arguments and waits for the run to end. asRoot keeps
  // root for the row in which root itself must be refused.
  CarrierRun probe(const std::vector<std::string>& tail, bool asRoot = false) {
    std::vector<std::string> arguments = {bundle_.helper("MediaProbe").string()};
    arguments.insert(arguments.end(), tail.begin(), tail.end());
    LaunchOptions options;
    options.login.reset();
    options.stayRoot = asRoot;
    return runCarrier(arguments, bundle_.environment(), options);
  }

  RuntimeBundle bundle_{{{"MediaProbe", MORVE_TEST_MEDIA_PROBE}}};
};

TEST_F(MediaProbeTest, ReadsAnOwnedImageAndProvesItUnchanged) {
  const fs::path image = fixture(16 << 20);
  // Taken before the launch, so it can be held against both the digest the program prints and one
  // computed afterwards.
  const std::string before = V2ReadOnlyMediaProbe::sha256(image.string());
  const CarrierRun run = probe({"--image", image.string(), "--kernel", bundle_.kernel().string(), "--initrd",
                                bundle_.initrd("probe").string(), "--no-interaction"});
  ASSERT_EQ(run.status, 0) << run.err;
  // 16777216 is 16 << 20, the size given to fixture(). The blank at the end of the text keeps a
  // longer number from matching.
  EXPECT_TRUE(run.out.starts_with("PROBE_RESULT status=PASS filesystem=EXT3 device_bytes=16777216 ")) << run.out;
  EXPECT_NE(run.out.find(" dcp_like=1 error=NONE\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\nOWNED_IMAGE_SHA256_UNCHANGED=" + before + "\n")) << run.out;
  // Reads the file again in the test, so the result does not rest on the program's own line alone.
  EXPECT_EQ(V2ReadOnlyMediaProbe::sha256(image.string()), before);
  EXPECT_NE(run.err.find("PROBE_EVENT OWNED_IMAGE_VM_DETACHED "), std::string::npos);
}

TEST_F(MediaProbeTest, RefusesWhatTheFixtureRulesAndTheCommandLineDoNotAllow) {
  const fs::path image = fixture(16 << 20);
  // One 4096-byte step under 16 MiB, 16773120 bytes, while the accepted image has exactly 16 MiB.
  // The pair marks the lower limit.
  const fs::path small = fixture((16 << 20) - 4096);
  // The link sits beside its target, keeps the name's beginning and ends in .img, so being a link
  // is what sets it apart from the accepted image.
  const fs::path linked = image.string() + ".link.img";
  fs::create_symlink(image, linked);
  // The copy lies in the same tmp folder as the accepted image and has the same content and
  // ending. What differs is the file name, which lacks the beginning morve-ro-probe-fixture-.
  const fs::path outside = bundle_.root() / "tmp/other.img";
  fs::copy_file(image, outside);
  const std::string kernel = bundle_.kernel().string();
  const std::string initrd = bundle_.initrd("probe").string();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string error;
    bool asRoot = false;
  };
  const std::vector<Case> cases = {
      {"interaction with an image", {"--image", image.string(), "--kernel", kernel, "--initrd", initrd,
                                     "--interactive-authorization"}, "arguments"},
      {"a short command line", {"--image", image.string(), "--kernel", kernel}, "arguments"},
      {"root", {"--image", image.string(), "--kernel", kernel, "--initrd", initrd, "--no-interaction"}, "arguments",
       true},
      {"a fixture outside the fixture folder", {"--image", outside.string(), "--kernel", kernel, "--initrd", initrd,
                                                "--no-interaction"}, "arguments"},
      {"a fixture under 16 MiB", {"--image", small.string(), "--kernel", kernel, "--initrd", initrd,
                                  "--no-interaction"}, "identity"},
      {"a fixture through a link", {"--image", linked.string(), "--kernel", kernel, "--initrd", initrd,
                                    "--no-interaction"}, "identity"},
      {"a drive", {"--physical", "sdb", "--kernel", kernel, "--initrd", initrd, "--no-interaction"}, "identity"},
  };
  // A refusal here is status 1 with PROBE_REJECT, and standard output must stay empty so that no
  // partial result can be taken for a real one.
  for (const Case& c : cases) {
    const CarrierRun run = probe(c.arguments, c.asRoot);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_NE(run.err.find("PROBE_REJECT " + c.error + "\n"), std::string::npos) << c.what << ": " << run.err;
  }
}

// The standalone probe over a drive: the test build permits the test
// root's first stand-in stick "sdb" (64 MiB, one MBR partition holding ext3
// with a DCP folder), opened read-only with the user's form from the
// authorization service through the authorized-open tool, without any
// broker.
class MediaProbePhysicalTest : public ::testing::Test {
 protected:
  // Sets the loop device's size, the partition's length and the file system's block count; the
  // expected device_bytes=67108864 is the same number.
  static constexpr std::uint64_t kDiskBytes = 64ull << 20;

  void SetUp() override {
    const struct group* disks = ::getgrnam("disk");
    if (disks == nullptr) MORVE_SKIP_PRIVILEGED() << "no group disk on this machine";
    // Copied at once, since getgrnam returns a pointer to storage that a later lookup may
    // overwrite.
    diskGroup_ = disks->gr_gid;
    if (::access("/sbin/mke2fs", X_OK) != 0) MORVE_SKIP_PRIVILEGED() << "e2fsprogs is not installed";
    std::string whyNot;
    loop_ = carrierRunTarget(kDiskBytes, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;

    // An MBR with one Linux partition from sector 2048 to the end, ext3 in it.
    unsigned char table[512] = {};
    // The first partition entry of an MBR starts at byte 446, and its fifth byte is the type, here
    // Linux.
    table[446 + 4] = 0x83;
    const std::uint32_t start = 2048;
    const std::uint32_t sectors = static_cast<std::uint32_t>(kDiskBytes / 512) - start;
    // Stores both numbers with the lowest byte first, as the MBR format requires. Start 2048
    // becomes 00 08 00 00; the length is 131072 - 2048 = 129024 sectors and becomes 00 f8 01 00.
    for (int i = 0; i < 4; ++i) {
      table[446 + 8 + i] = static_cast<unsigned char>(start >> (8 * i));
      table[446 + 12 + i] = static_cast<unsigned char>(sectors >> (8 * i));
    }
    table[510] = 0x55;
    table[511] = 0xaa;
    {
      const UniqueFd fd(::open(loop_->path().c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(::pwrite(fd.get(), table, sizeof table, 0), static_cast<ssize_t>(sizeof table));
      // Pushes the table out to the device, and the block then closes the descriptor before mke2fs
      // opens the same device.
      ASSERT_EQ(::fsync(fd.get()), 0);
    }
    const fs::path content = bundle_.sharedFolder("probe-content-");
    fs::create_directories(content / "Show_FTR");
    std::ofstream(content / "Show_FTR/ASSETMAP.xml") << "<AssetMap/>\n";
    // The offset 1048576 is sector 2048 times 512 bytes. The block count is (67108864 - 1048576) /
    // 4096 = 16128, which is 129024 sectors, so the file system ends exactly where the partition
    // does.
    const std::string mkfs = "/sbin/mke2fs -q -F -t ext3 -b 4096 -E offset=1048576 -d '" + content.string() + "' '" +
                             loop_->path() + "' " + std::to_string((kDiskBytes - (1 << 20)) / 4096);
    ASSERT_EQ(std::system(mkfs.c_str()), 0);

    const std::vector<testing::StandInStick> sticks =
        testing::describeUsbSticks(bundle_.root().path(), {loop_->path()});
    ASSERT_EQ(sticks.size(), 1u);
    // Resolves links, because usbDevice() climbs through parent folders and needs the real device
    // path for that.
    disk_ = fs::canonical(bundle_.root() / "sys/block/sdb");
    // Describes the partition by hand under the disk's folder. Its start and size are in sectors
    // and have to agree with the table written to the device above.
    const fs::path partition = disk_ / "sdb1";
    fs::create_directories(partition / "power");
    testing::TemporarySystemRoot::writeFile(partition / "partition", "1\n", 0444);
    testing::TemporarySystemRoot::writeFile(partition / "start", "2048\n", 0444);
    testing::TemporarySystemRoot::writeFile(partition / "size", std::to_string(sectors) + "\n", 0444);
    testing::TemporarySystemRoot::writeFile(partition / "dev", "259:250\n", 0444);
    testing::TemporarySystemRoot::writeFile(partition / "ro", "0\n", 0444);

    AuthorizationServicePolicy policy;
    policy.diskGroup = "disk";
    policy.pkcheckPath = (bundle_.root() / "no-pkcheck").string();
    policy.toolPath = (bundle_.root() / "usr/libexec/morve-authopen").string();
    fs::create_directories(bundle_.root() / "run/morve");
    ::chmod((bundle_.root() / "run/morve").c_str(), 0755);
    // The service works on the fixture's own registry, which lets a test ask afterwards whether a
    // form is still live.
    authorization_ = AuthorizationService::start(authorizations_, policy,
                                                 authorizationServicePath(bundle_.root().path().string()));
  }

  // Ends the service while the registry and the bundle it was given still exist. It also runs
  // after a skipped SetUp, where the pointer is empty and reset does nothing.
  void TearDown() override { authorization_.reset(); }

  // The stick's USB device folder, where its serial, names and identifiers
  // are described.
  fs::path usbDevice() const {
    // Goes up from the disk until a folder holds idVendor. Reaching the root without one gives an
    // empty path, which the caller must test for.
    for (fs::path folder = disk_; folder != folder.root_path(); folder = folder.parent_path()) {
      if (fs::exists(folder / "idVendor")) return folder;
    }
    return {};
  }

  // Unlike the image fixture's probe(), this one starts the program in the disk group and behind a
  // gate, so release() has to come before wait().
  CarrierRun probe(const std::string& disk) {
    LaunchOptions options;
    options.gid = diskGroup_;
    options.gated = true;
    LaunchedCarrier carrier({bundle_.helper("MediaProbe").string(), "--physical", disk, "--kernel",
                             bundle_.kernel().string(), "--initrd", bundle_.initrd("probe").string(),
                             "--no-interaction"},
                            bundle_.environment(), options);
    carrier.release();
    return carrier.wait();
  }

  // Reads the device from start to end, because the probe's own samples cover just 3 of the 64 MiB
  // and could miss a change elsewhere.
  std::string wholeDigest() const {
    const UniqueFd fd(::open(loop_->path().c_str(), O_RDONLY | O_CLOEXEC));
    Sha256 digest;
    std::vector<unsigned char> buffer(1 << 20);
    for (ssize_t n; (n = ::read(fd.get(), buffer.data(), buffer.size())) > 0;) {
      digest.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
    return digest.finishHex();
  }

  RuntimeBundle bundle_{{{"MediaProbe", MORVE_TEST_MEDIA_PROBE}},
                        BundleExtras{.authorizedOpenTool = true, .probeResources = true}};
  // Declared after bundle_ because it takes its value from it. It covers the test process too,
  // where the authorization service is started.
  testing::ScopedEnvironmentVariable systemRoot_{"MORVE_SYSROOT", bundle_.root().path().string()};
  gid_t diskGroup_ = 0;
  std::unique_ptr<testing::LoopDevice> loop_;
  fs::path disk_;
  AuthorizationRegistry authorizations_;
  // Declared after the registry, so that even without TearDown it would be destroyed first.
  std::unique_ptr<AuthorizationService> authorization_;
};

TEST_F(MediaProbePhysicalTest, ReadsThePermittedDriveReadOnlyAndProvesItsSamplesUnchanged) {
  const std::string before = wholeDigest();
  const CarrierRun run = probe("sdb");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("PROBE_RESULT status=PASS filesystem=EXT3 device_bytes=67108864 ")) << run.out;
  EXPECT_NE(run.out.find(" dcp_like=1 error=NONE\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nBOUNDED_MEDIA_SAMPLES_UNCHANGED=YES sha256="), std::string::npos) << run.out;
  // Each search starts where the previous mark was found, so the events must appear in this order,
  // not merely be present.
  std::size_t at = 0;
  for (const char* mark : {"DISCOVERY_BEGIN", "DISCOVERY_IDENTIFIED", "READ_ONLY_AUTHORIZATION_BEGIN",
                           "READ_ONLY_AUTHORIZATION_GRANTED", "READ_ONLY_FD_ACQUIRED",
                           "BOUNDED_READ_ONLY_SAMPLES_BEFORE", "VM_ATTACH_BEGIN", "VM_DETACHED",
                           "BOUNDED_READ_ONLY_SAMPLES_AFTER", "READ_ONLY_FD_CLOSED", "HOST_REOBSERVED_0"}) {
    const std::size_t found = run.err.find(std::string("PROBE_EVENT ") + mark + " ", at);
    // Has to be fatal: a mark that was not found would leave no usable position for the next
    // search.
    ASSERT_NE(found, std::string::npos) << mark << " in order: " << run.err;
    at = found;
  }
  EXPECT_EQ(wholeDigest(), before) << "not one byte of the drive changed";
  // After the run no process may still have the device open.
  EXPECT_TRUE(holdersOf(loop_->path()).empty());
}

// A drive that is not the permitted one in any single respect is refused
// before any authorization is asked for.
TEST_F(MediaProbePhysicalTest, ADriveOtherThanThePermittedOneIsRefusedBeforeAnyAuthorization) {
  const fs::path usb = usbDevice();
  ASSERT_FALSE(usb.empty());
  struct Case {
    const char* what;
    fs::path file;
    std::string text;
  };
  // Each row replaces one described value and leaves the disk itself alone. The size row takes 8
  // from 131072 sectors, so the drive looks 4096 bytes smaller.
  const std::vector<Case> cases = {
      {"another serial", usb / "serial", "4C530001230517117399\n"},
      {"another product name", usb / "product", "Ultra Fit Plus\n"},
      {"another vendor", usb / "idVendor", "0951\n"},
      {"another product", usb / "idProduct", "5582\n"},
      {"another size", disk_ / "size", std::to_string(kDiskBytes / 512 - 8) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string original;
    // getline drops the newline, which is why the restoring write adds one.
    std::getline(std::ifstream(c.file), original);
    testing::TemporarySystemRoot::writeFile(c.file, c.text, 0444);
    const CarrierRun run = probe("sdb");
    // Puts the old text back before the checks, so the next row again differs from the permitted
    // drive in one value only.
    testing::TemporarySystemRoot::writeFile(c.file, original + "\n", 0444);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("PROBE_REJECT identity\n"), std::string::npos) << run.err;
    // The event names for asking and granting both contain this word, so its absence shows that
    // the refusal came before either.
    EXPECT_EQ(run.err.find("AUTHORIZATION"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("DISCOVERY_IDENTIFIED"), std::string::npos) << run.err;
  }
  // Confirms the same from the service's side: no form is left waiting after all the refusals.
  EXPECT_EQ(authorizations_.liveForms(), 0u);
}

}  // namespace
}  // namespace morve
