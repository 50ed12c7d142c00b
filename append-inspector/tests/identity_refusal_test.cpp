// Sabrette refuses a drive that is not exactly the one the request names
// before anything is authorized: the loop device stands in for the USB
// stick "sdb" of a system root, and the program runs as the user nobody in the group disk.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "append-inspector/inspector.h"
#include "core/native/native.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "core/protocol/inspected_drive_record.h"
#include "core/target/target_token.h"
#include "platform/canonical_json.h"
#include "platform/testing/privileged.h"
#include "platform/testing/program_run.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"

namespace morve::sabrette {
namespace {

namespace fs = std::filesystem;

// 64 MiB is 67108864 bytes, or 131072 sectors of 512 bytes.
constexpr std::uint64_t kDiskBytes = 64ull << 20;

// Each test gets its own loop device, described under a temporary system root as the stick sdb
// with one partition. A test takes a request from that description, alters the request or the
// stick, and runs the program on it as an unprivileged user.
class AppendInspectorIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      MORVE_SKIP_PRIVILEGED() << "needs root (device nodes) and setpriv";
    }
    const struct group* disks = ::getgrnam("disk");
    if (disks == nullptr) MORVE_SKIP_PRIVILEGED() << "no group disk on this machine";
    diskGroup_ = disks->gr_gid;
    std::string whyNot;
    loop_ = testing::LoopDevice::create(kDiskBytes, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    ::chmod(root_.path().c_str(), 0755);
    // This must come before addPartition, which resolves sys/block/sdb below the root and throws
    // if it is not there.
    const std::vector<testing::StandInStick> sticks = testing::describeUsbSticks(root_.path(), {loop_->path()});
    ASSERT_EQ(sticks.size(), 1u);
    // The partition fills the disk from sector 2048 on: 131072 - 2048 leaves 129024 sectors.
    addPartition(1, 2048, kDiskBytes / 512 - 2048);
    ::chmod(work_.path().c_str(), 0755);
  }

  // Start and size are counts of 512-byte sectors, written as text with a newline as sysfs gives
  // them. The device number follows from the partition's number: 1 gets 259:241, 2 gets 259:242.
  void addPartition(int number, std::uint64_t start, std::uint64_t sectors) {
    const fs::path partition = fs::canonical(root_ / "sys/block/sdb") / ("sdb" + std::to_string(number));
    fs::create_directories(partition / "power");
    testing::TemporarySystemRoot::writeFile(partition / "partition", std::to_string(number) + "\n", 0444);
    testing::TemporarySystemRoot::writeFile(partition / "start", std::to_string(start) + "\n", 0444);
    testing::TemporarySystemRoot::writeFile(partition / "size", std::to_string(sectors) + "\n", 0444);
    testing::TemporarySystemRoot::writeFile(partition / "dev", "259:" + std::to_string(240 + number) + "\n", 0444);
    testing::TemporarySystemRoot::writeFile(partition / "ro", "0\n", 0444);
  }

  // A request that matches the stick as it is described now.
  Json matchingRequest() {
    // The identity is observed at the time of the call, so a change to the stick made afterwards
    // is not in the request. A failed observation is recorded as a test failure but does not end
    // the test.
    v2_phaseb_target_observation observation{};
    EXPECT_EQ(v2_phaseb_observe_target("sdb", &observation), V2_PHASEB_OK);
    const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(observation);
    return Json{{"bsd", "sdb"},
                {"token", "ALPHA_0123456789ab"},
                {"serial", identity.serialSHA256()},
                {"generation", identity.generationDigest()},
                {"capacity", identity.exactBytes()},
                {"kernel", "/nonexistent/vmlinuz"},
                {"initrd", "/nonexistent/initrd"},
                {"source", work_.path().string()},
                {"control", work_.path().string()}};
  }

  // Each call overwrites the same request file. It is written as 0644, and SetUp opens the folder
  // to 0755, because the program reads it as user 65534 and not as root.
  testing::ProgramRun sabrette(const Json& request) {
    const fs::path path = work_.path() / "request.json";
    testing::TemporarySystemRoot::writeFile(path, request.dump(), 0644);
    // The user of a login session who may use disks: nobody in the group disk.
    return testing::runProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534",
                                                    "--groups=" + std::to_string(diskGroup_), MORVE_TEST_SABRETTE,
                                                    path.string()});
  }

  // Members are destroyed in reverse order, so the loop device goes before the folder and the
  // system root that describes it.
  testing::TemporarySystemRoot root_;
  testing::TemporaryFolder work_{"sabrette-identity"};
  std::unique_ptr<testing::LoopDevice> loop_;
  gid_t diskGroup_ = 0;
};

TEST_F(AppendInspectorIdentity, AsksForTheRightOnlyForTheDriveTheRequestNames) {
  // No authorization service runs in this root: the matching drive gets as
  // far as the question, which cannot be asked.
  const Json request = matchingRequest();
  const testing::ProgramRun run = sabrette(request);
  EXPECT_EQ(run.status, 1);
  // The drive it read is named first, as its request names it.
  const InspectedDrive named{request.at("bsd"), request.at("serial"), request.at("generation"), request.at("capacity")};
  EXPECT_EQ(run.out, named.line() + "\nAPPEND_READ_STATE READ_AUTHORIZATION_BEGIN\n");
  EXPECT_EQ(run.err, "APPEND_READ_FAILED authorization\n");
}

TEST_F(AppendInspectorIdentity, RefusesADriveThatDiffersFromTheRequestBeforeAnyAuthorization) {
  struct Case {
    std::string what;
    Json request;
  };
  const Json matching = matchingRequest();
  std::vector<Case> cases;
  for (const std::int64_t off : {-1, 1}) {
    Json request = matching;
    // The sum is unsigned: -1 wraps around to give 67108863, and 1 gives 67108865.
    request["capacity"] = kDiskBytes + off;
    cases.push_back({"capacity off by " + std::to_string(off), request});
  }
  // Each key is tried with another value, left out, and as a number instead of text. With the two
  // capacities and the absent drive that makes nine cases.
  for (const char* key : {"serial", "generation"}) {
    Json other = matching;
    other[key] = std::string(64, '0');
    cases.push_back({std::string("another ") + key, other});
    Json missing = matching;
    missing.erase(key);
    cases.push_back({std::string("no ") + key, missing});
    Json mistyped = matching;
    mistyped[key] = 7;
    cases.push_back({key + std::string(" that is no text"), mistyped});
  }
  Json absent = matching;
  absent["bsd"] = "sdc";
  cases.push_back({"a drive that is not there", absent});
  for (const Case& c : cases) {
    const testing::ProgramRun run = sabrette(c.request);
    EXPECT_EQ(run.status, 1) << c.what;
    // The matching drive prints its line and READ_AUTHORIZATION_BEGIN here, so empty output shows
    // that the run ended before either.
    EXPECT_EQ(run.out, "") << c.what << ": nothing asked";
    EXPECT_EQ(run.err, "APPEND_READ_FAILED identity\n") << c.what;
  }
}

TEST_F(AppendInspectorIdentity, RefusesAStickWithTwoPartitions) {
  // Added before matchingRequest observes the stick, so the request describes it with both
  // partitions and is not merely out of date.
  addPartition(2, 2048 + 65536, 4096);
  const testing::ProgramRun run = sabrette(matchingRequest());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "APPEND_READ_FAILED identity\n");
}

}  // namespace
}  // namespace morve::sabrette
