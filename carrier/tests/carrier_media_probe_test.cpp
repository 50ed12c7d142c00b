// The read-only probe machine and the standalone media probe over an owned
// image fixture: the probe guest reads an ext3 file system and the image is
// proven unchanged; the fixture rules and the sample digest's bounds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "carrier/probe_vm.h"
#include "carrier/testing/carrier_runs.h"
#include "platform/codeid.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace carrier_testing;

TEST(SampleDigest, ReadsTheFirstSecondAndLastMiBOfAtLeastThreeMiB) {
  testing::TemporaryFolder folder("morve-samples");
  const fs::path disk = folder.path() / "disk";
  {
    std::ofstream out(disk, std::ios::binary);
    out << std::string(3 << 20, 'a');
  }
  const UniqueFd fd(::open(disk.c_str(), O_RDONLY | O_CLOEXEC));
  const std::string whole = V2ReadOnlyMediaProbe::physicalSampleDigest(fd.get(), 3 << 20);
  EXPECT_EQ(whole, V2ReadOnlyMediaProbe::sha256(disk.string())) << "three samples cover 3 MiB whole";
  try {
    V2ReadOnlyMediaProbe::physicalSampleDigest(fd.get(), (3 << 20) - 1);
    ADD_FAILURE() << "under 3 MiB";
  } catch (const ProbeError& error) {
    EXPECT_EQ(error.code(), ProbeErrorCode::identity);
  }
  try {
    V2ReadOnlyMediaProbe::physicalSampleDigest(fd.get(), 4 << 20);
    ADD_FAILURE() << "a disk shorter than announced";
  } catch (const ProbeError& error) {
    EXPECT_EQ(error.code(), ProbeErrorCode::fd);
  }
}

class MediaProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = carrierRunsUnavailable()) MORVE_SKIP_PRIVILEGED() << *why;
    if (::access("/sbin/mke2fs", X_OK) != 0) MORVE_SKIP_PRIVILEGED() << "e2fsprogs is not installed";
  }

  // An ext3 image of `bytes` with one DCP-like folder, in the fixture folder.
  fs::path fixture(std::uint64_t bytes) {
    char name[] = "morve-ro-probe-fixture-XXXXXX";
    std::string path = (bundle_.root() / "tmp" / name).string();
    const int fd = ::mkstemp(path.data());
    ::close(fd);
    const fs::path image = path + ".img";
    fs::rename(path, image);
    fs::resize_file(image, bytes);
    const fs::path content = bundle_.sharedFolder("content-");
    fs::create_directories(content / "Show_FTR");
    std::ofstream(content / "Show_FTR/ASSETMAP.xml") << "<AssetMap/>\n";
    const std::string command = "/sbin/mke2fs -q -F -t ext3 -d '" + content.string() + "' '" + image.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    ::chmod(image.c_str(), 0644);
    return image;
  }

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
  const std::string before = V2ReadOnlyMediaProbe::sha256(image.string());
  const CarrierRun run = probe({"--image", image.string(), "--kernel", bundle_.kernel().string(), "--initrd",
                                bundle_.initrd("probe").string(), "--no-interaction"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("PROBE_RESULT status=PASS filesystem=EXT3 device_bytes=16777216 ")) << run.out;
  EXPECT_NE(run.out.find(" dcp_like=1 error=NONE\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\nOWNED_IMAGE_SHA256_UNCHANGED=" + before + "\n")) << run.out;
  EXPECT_EQ(V2ReadOnlyMediaProbe::sha256(image.string()), before);
  EXPECT_NE(run.err.find("PROBE_EVENT OWNED_IMAGE_VM_DETACHED "), std::string::npos);
}

TEST_F(MediaProbeTest, RefusesWhatTheFixtureRulesAndTheCommandLineDoNotAllow) {
  const fs::path image = fixture(16 << 20);
  const fs::path small = fixture((16 << 20) - 4096);
  const fs::path linked = image.string() + ".link.img";
  fs::create_symlink(image, linked);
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
  for (const Case& c : cases) {
    const CarrierRun run = probe(c.arguments, c.asRoot);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_NE(run.err.find("PROBE_REJECT " + c.error + "\n"), std::string::npos) << c.what << ": " << run.err;
  }
}

}  // namespace
}  // namespace morve
