// Tarrow's replies as the application receives them: through the
// application's own runner link, with the disk listing over loop devices
// described as USB sticks in a system root's device tree.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/model/workspace_pipe.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "platform/bounded_run.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "scripts/demo-program/dcp_generator.h"

namespace morve::runner {
namespace {

namespace fs = std::filesystem;
using app::RunnerCommand;
using app::WorkspacePipe;
using Json = nlohmann::json;

// 64 MiB, 67108864 bytes: both the size each loop device is made with and the exactBytes its
// listing has to report.
constexpr std::uint64_t kStickBytes = 64ull << 20;

app::WorkspacePipeTimeouts timeouts() {
  app::WorkspacePipeTimeouts limits;
  limits.startup = 60;
  limits.rpc = 120;
  return limits;
}

// The callback copies `bundle`, so it stays usable after this function has returned. The session
// folder is not chosen here: the pipe passes it in when it asks for the command.
std::unique_ptr<WorkspacePipe> tarrowLink(const std::string& storage, const std::string& bundle) {
  return std::make_unique<WorkspacePipe>(
      storage, [bundle](const std::string& session) { return RunnerCommand{MORVE_TEST_TARROW, {bundle, session}}; },
      timeouts());
}

// The generation ends the request id as well, so requests of different generations never share
// one: generation 4 gives an id ending in 000000000004.
Json request(const std::string& action, int generation) {
  return {{"action", action}, {"requestId", "7C1D5F0E-2B4A-4E7B-9C1D-00000000000" + std::to_string(generation)},
          {"selectionGeneration", generation}};
}

TEST(RunnerLink, AFolderReplyCarriesTheCheckedItemAndItsRow) {
  morve::testing::TemporaryFolder folder("morve-runner-link-");
  const fs::path dcp = folder.path() / "Feature_FTR";
  demo::generateSmpteDcp(dcp, "Feature", 4096, 2048);
  auto pipe = tarrowLink(folder.path().string(), folder.path().string());
  Json sent = request("folder", 1);
  sent["path"] = dcp.string();
  const Json reply = pipe->call(sent);
  EXPECT_EQ(reply["selectionGeneration"], 1);
  ASSERT_EQ(reply["items"].size(), 1u);
  EXPECT_EQ(reply["items"][0]["sourceClassification"]["state"], "READY");
  EXPECT_EQ(reply["rows"][0]["name"], "Feature_FTR");
  // The link is finished before the exit status is read, since workerExit() is dereferenced and
  // must hold a value by then.
  pipe->closeAndFinish();
  EXPECT_EQ(*pipe->workerExit(), ExitStatus::exited(0));
}

// Gives each test two fresh, blank loop devices standing in as sticks sdb (loops_[0]) and sdc
// (loops_[1]). The link is not started in SetUp, so a test can format or mount a device before the
// runner first looks at it.
class RunnerLinkMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root (loop devices, device nodes, mounts)";
    std::string whyNot;
    for (auto& loop : loops_) {
      loop = morve::testing::LoopDevice::create(kStickBytes, 512, whyNot);
      // A skip leaves SetUp at once, so later members may still be null; TearDown runs even then
      // and has to cope with that.
      if (!loop) MORVE_SKIP_PRIVILEGED() << whyNot;
    }
    root_ = std::make_unique<morve::testing::TemporarySystemRoot>();
    root_->makeFolders("/proc/sys/kernel/random", 0755);
    sticks_ = morve::testing::describeUsbSticks(root_->path(), {loops_[0]->path(), loops_[1]->path()});
  }

  // Runs after a skipped or failed SetUp too: resetting a null pipe does nothing, and an empty
  // mounted_ means there is nothing to unmount.
  void TearDown() override {
    // The link goes first because its work storage may lie on the mounted stick.
    pipe_.reset();
    // The unmount has to come before the members are destroyed, or folder_ would be removed with a
    // file system still mounted inside it. MNT_DETACH takes the mount out of the tree even while
    // something still uses it.
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }

  // Starts the link and leaves it in pipe_, so a test can send further requests to the same
  // runner. The listing uses generation 4; tests that go on count from 5.
  Json media(const std::string& storage) {
    pipe_ = tarrowLink(storage, folder_.path().string());
    return pipe_->call(request("media", 4));
  }

  // Declared first and therefore destroyed last, after the link, the folder and the system root
  // that refer to the devices.
  std::unique_ptr<morve::testing::LoopDevice> loops_[2];
  std::unique_ptr<morve::testing::TemporarySystemRoot> root_;
  std::vector<morve::testing::StandInStick> sticks_;
  morve::testing::TemporaryFolder folder_{"morve-runner-link-"};
  std::unique_ptr<WorkspacePipe> pipe_;
  // Set by a test that mounts a stick, as TearDown's sign to unmount it.
  fs::path mounted_;
};

TEST_F(RunnerLinkMedia, OffersTheSticksOfTheSystemRootsTree) {
  const Json reply = media(folder_.path().string());
  ASSERT_TRUE(reply["media"].is_array()) << reply;
  ASSERT_EQ(reply["media"].size(), 2u) << reply;
  EXPECT_EQ(reply["media"][0]["wholeDisk"], "sdb");
  EXPECT_EQ(reply["media"][1]["wholeDisk"], "sdc");
  for (const Json& entry : reply["media"]) {
    EXPECT_EQ(entry["exactBytes"], kStickBytes);
    // Nothing has been written to these devices, so no format can be named; a stick formatted as
    // ext3 lists as "ext3" instead.
    EXPECT_EQ(entry["currentFormat"], "不明");
    EXPECT_EQ(entry["needsExtProbe"], true);
    // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits.
    EXPECT_EQ(entry["serialSHA256"].get<std::string>().size(), 64u);
  }
}

TEST_F(RunnerLinkMedia, NeverOffersTheStickThatHoldsItsWorkStorage) {
  // -F lets mke2fs work on a whole device rather than a partition.
  const BoundedRunResult made = runBounded({"/usr/sbin/mke2fs", {"-q", "-F", "-t", "ext3", loops_[1]->path()},
                                            std::chrono::seconds(120)});
  ASSERT_TRUE(made.status.succeeded()) << made.errors;
  // Recorded before the mount is tried, so TearDown cleans up wherever the test stops.
  mounted_ = folder_.path() / "work";
  fs::create_directories(mounted_);
  ASSERT_EQ(::mount(loops_[1]->path().c_str(), mounted_.c_str(), "ext3", MS_NOSUID | MS_NODEV, nullptr), 0);
  // The storage now lies on loops_[1], so sdc drops out of the listing and sdb alone is left.
  const Json reply = media(mounted_.string());
  ASSERT_EQ(reply["media"].size(), 1u) << reply;
  EXPECT_EQ(reply["media"][0]["wholeDisk"], "sdb");
}

// The refusal code of a request the runner turned down; empty when it was
// accepted.
std::string refusalOf(WorkspacePipe& pipe, const Json& sent) {
  try {
    // An accepted reply is dropped. An exception other than RunnerRejection is not caught and
    // fails the test.
    pipe.call(sent);
  } catch (const app::RunnerRejection& rejection) {
    return rejection.domain();
  }
  return {};
}

// Both values go out unchecked, so a test can send a null observation or targets of the wrong
// type.
Json extRequest(int generation, const Json& observation, const Json& targets) {
  Json sent = request("ext", generation);
  sent["observation"] = observation;
  sent["targetSerials"] = targets;
  return sent;
}

// The source disk is one the runner itself lists with the same identity,
// never a name or identity the application's record makes up, never one of
// the job's targets and never one whose format holds no Linux file system
// the source reader reads; once held, it is the one source disk, shown as
// the application reads it, until it is excluded.
TEST_F(RunnerLinkMedia, TakesAListedStickThatIsNoTargetAsTheOneSourceDisk) {
  // Formatting comes before media(), so that the listing sees the new file systems: sdb becomes
  // ext3 and sdc ext4.
  for (const auto& [loop, type] : {std::pair{0, "ext3"}, std::pair{1, "ext4"}}) {
    const BoundedRunResult made = runBounded(
        {"/usr/sbin/mke2fs", {"-q", "-F", "-t", type, loops_[loop]->path()}, std::chrono::seconds(120)});
    ASSERT_TRUE(made.status.succeeded()) << made.errors;
  }
  // A copy, because the reply is a temporary; `stick` below refers into this copy.
  const Json listed = media(folder_.path().string())["media"];
  ASSERT_EQ(listed.size(), 2u) << listed;
  const Json& stick = listed[0];
  ASSERT_EQ(stick["currentFormat"], "ext3") << stick;
  // The application reads a medium's identity nested under "identity".
  EXPECT_EQ(stick["identity"]["serialSHA256"], stick["serialSHA256"]);
  EXPECT_EQ(stick["identity"]["mediaRegistryID"], stick["mediaRegistryID"]);
  EXPECT_EQ(stick["identity"]["usbRegistryID"], stick["usbRegistryID"]);
  const Json serial = stick["serialSHA256"];
  const Json other = listed[1]["serialSHA256"];

  // Each altered observation differs from the listed stick in one field, so a refusal can be put
  // down to that field.
  Json renamed = stick;
  renamed["wholeDisk"] = "../../dev/sda";
  Json anotherRegistry = stick;
  // The top-level mediaRegistryID keeps its listed value; it is the nested identity that no longer
  // matches.
  anotherRegistry["identity"]["mediaRegistryID"] = stick["mediaRegistryID"].get<std::uint64_t>() + 1;
  Json negativeRegistry = stick;
  negativeRegistry["identity"]["usbRegistryID"] = -1;
  Json unknownSerial = stick;
  // The right length for a digest, so it is refused as unlisted and not as out of form.
  unknownSerial["identity"]["serialSHA256"] = std::string(64, 'a');
  const struct {
    const char* what;
    Json observation;
    Json targets;
    const char* refusal;
  } refused[] = {
      {"no observation", Json(), Json::array(), "RUNNER_REQUEST_INVALID"},
      {"targets that are no texts", stick, Json::array({7}), "RUNNER_REQUEST_INVALID"},
      {"a name the listing does not give it", renamed, Json::array(), "SOURCE_MEDIA_UNAVAILABLE"},
      {"another registry entry", anotherRegistry, Json::array(), "SOURCE_MEDIA_UNAVAILABLE"},
      {"a negative registry entry", negativeRegistry, Json::array(), "SOURCE_MEDIA_UNAVAILABLE"},
      {"a disk not listed", unknownSerial, Json::array(), "SOURCE_MEDIA_UNAVAILABLE"},
      {"one of the targets", stick, Json::array({other, serial}), "SOURCE_TARGET_SEPARATION"},
      {"an ext4 disk", listed[1], Json::array(), "SOURCE_MEDIA_FORMAT_UNSUPPORTED"},
  };
  // The eight refusals use generations 5 to 12, the accepted request 13, the second disk 14 and
  // the exclusion 15.
  int generation = 5;
  for (const auto& c : refused) {
    EXPECT_EQ(refusalOf(*pipe_, extRequest(generation++, c.observation, c.targets)), c.refusal) << c.what;
  }

  // Another disk among the targets is no obstacle; the source's own serial would be. A single item
  // in the reply also shows that the refusals before it left nothing selected.
  const Json held = pipe_->call(extRequest(generation++, stick, Json::array({other})));
  EXPECT_EQ(held["sourcePhysicalSerials"], Json::array({serial})) << held;
  ASSERT_EQ(held["items"].size(), 1u) << held;
  const Json& item = held["items"][0];
  EXPECT_EQ(item["provider"], "ExtMediaSource");
  EXPECT_EQ(item["wholeDisk"], "sdb");
  EXPECT_EQ(item["identity"], stick["identity"]);
  EXPECT_FALSE(item.contains("sourcePath")) << "a disk is no folder the application may open";
  // This bundle holds no Marnock, so no inspection read the disk's packages.
  EXPECT_EQ(item["sourceClassification"]["state"], "REFUSED") << item;
  EXPECT_EQ(item["sourceClassification"]["details"][0]["reason"], "SOURCE_INSPECTION_FAILED") << item;
  EXPECT_EQ(held["rows"], Json::array({{{"id", item["id"]}, {"name", item["name"]}}}));
  // The same ext4 disk was refused for its format above. With a source held the answer differs, so
  // the held source is checked before the format.
  EXPECT_EQ(refusalOf(*pipe_, extRequest(generation++, listed[1], Json::array())), "SOURCE_MEDIA_ALREADY_SELECTED");

  Json exclude = request("exclude", generation++);
  exclude["sourceId"] = item["id"];
  const Json excluded = pipe_->call(exclude);
  EXPECT_EQ(excluded["items"], Json::array());
  EXPECT_EQ(excluded["sourcePhysicalSerials"], Json::array());
  pipe_->closeAndFinish();
  EXPECT_EQ(*pipe_->workerExit(), ExitStatus::exited(0));
}

// A source disk pulled out is let go at the next look at the sources, and
// the application's selection no longer names it.
TEST_F(RunnerLinkMedia, LetsGoOfASourceDiskThatWasPulledOut) {
  // The sticks stay unformatted here: a disk of unknown format is taken as the source, while a
  // known ext4 one is refused.
  const Json listed = media(folder_.path().string())["media"];
  ASSERT_EQ(listed.size(), 2u) << listed;
  const Json held = pipe_->call(extRequest(5, listed[0], Json::array()));
  ASSERT_EQ(held["sourcePhysicalSerials"], Json::array({listed[0]["serialSHA256"]})) << held;
  // Refreshing once before the unplugging shows that the refresh alone does not drop the source.
  EXPECT_EQ(pipe_->call(request("refreshSources", 6))["sourcePhysicalSerials"], held["sourcePhysicalSerials"])
      << "a disk still there stays the source";

  morve::testing::unplugUsbStick(root_->path(), "sdb");
  // Sent over the same link, so the runner has to notice the missing disk itself; the item and its
  // serial go together.
  const Json refreshed = pipe_->call(request("refreshSources", 7));
  EXPECT_EQ(refreshed["sourcePhysicalSerials"], Json::array()) << refreshed;
  EXPECT_EQ(refreshed["items"], Json::array());
  pipe_->closeAndFinish();
  EXPECT_EQ(*pipe_->workerExit(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace morve::runner
