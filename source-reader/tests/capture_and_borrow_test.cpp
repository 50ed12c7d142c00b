// The source reader over a loop device presented as the USB stick "sdb" of
// a system root, as a user of the disk group runs it: the read-only right
// from the broker's authorization service (in this process, over its real
// socket), the installed authorized-open tool through the relay, and the
// writing carrier's own borrow code installed as Falvane in the same
// product, borrowing the descriptor. Needs root (device nodes, other users).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "carrier/testing/carrier_runs.h"
#include "core/native/native.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "core/target/target_token.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "source-reader/tests/hathel_process.h"

namespace morve::hathel {
namespace {

namespace fs = std::filesystem;

// Mounts an ext2 device, waiting out a moment when another process of the
// machine holds the device exclusively (udev's probe after mke2fs, a test
// beside this one that reopened a loop number freed by a pull). Returns the
// failure's words, or nothing.
std::string mountWhenFree(const std::string& device, const fs::path& point, unsigned long flags) {
  // The deadline runs on the steady clock, so setting the machine's time can neither cut the two
  // minutes short nor stretch them. It is compared only after a failed attempt, so at least one
  // mount is tried.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (::mount(device.c_str(), point.c_str(), "ext2", flags, nullptr) != 0) {
    // Saved at once, because the clock call and the string building below may change errno before
    // strerror reads it.
    const int error = errno;
    // EBUSY is the one error worth another try; any other, such as a missing file system, comes
    // back at once instead of after two minutes.
    if (error != EBUSY || std::chrono::steady_clock::now() > giveUp) {
      return "mount " + device + " on " + point.string() + ": " + std::strerror(error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}
using carrier_testing::LaunchOptions;
using carrier_testing::RuntimeBundle;
using testing::HathelProcess;
using TreeFiles = morve::testing::TemporarySystemRoot;

// 64 MiB, that is 67108864 bytes or 131072 sectors of 512; the partition's size and the expected
// borrow answers are worked out from it.
constexpr std::uint64_t kStickBytes = 64ull << 20;
// The same text goes into the reader's configuration and into the borrow record. A borrow naming
// another identity has to be refused, so the two must be changed together.
const std::string kIdentity(64, 'a');
const std::string kOperation = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Each test gets its own loop device, installed bundle and authorization service. A test usually
// takes physicalConfig(), starts a reader with it, reads the first reply as JSON, builds the
// writer's record from both with access(), and passes that to borrow(). Readers run as an
// unprivileged user, while the test itself stays root to edit the device tree, mount and unmount.
class SourceCapture : public ::testing::Test {
 protected:
  // The steps build on each other: the loop device must exist before it can be described as sdb,
  // and the tree must be laid out before the partition is added under it. A skip on the way leaves
  // the later members null.
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      MORVE_SKIP_PRIVILEGED() << "needs root (device nodes, other users) and setpriv";
    }
    const struct group* disks = ::getgrnam("disk");
    if (disks == nullptr) MORVE_SKIP_PRIVILEGED() << "no group disk on this machine";
    diskGroup_ = disks->gr_gid;
    std::string whyNot;
    loop_ = morve::testing::LoopDevice::create(kStickBytes, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    // Both helper names get the same program, so when Drisk is refused and Falvane is served, the
    // difference lies in which helper is installed there and not in what its code does.
    bundle_ = std::make_unique<RuntimeBundle>(
        std::map<std::string, std::string>{{"Falvane", MORVE_TEST_WRITER_BORROW}, {"Drisk", MORVE_TEST_WRITER_BORROW}},
        carrier_testing::BundleExtras{.authorizedOpenTool = true, .sourceReader = MORVE_TEST_HATHEL});
    const auto& root = bundle_->root();
    root.makeFolders("/run/morve", 0755);
    ASSERT_EQ(morve::testing::describeUsbSticks(root.path(), {loop_->path()}).size(), 1u);
    // The path is resolved first, so the partition's folder is made inside the device's real
    // folder rather than through the sys/block entry.
    const fs::path partition = fs::canonical(root / "sys/block/sdb") / "sdb1";
    fs::create_directories(partition / "power");
    TreeFiles::writeFile(partition / "partition", "1\n", 0444);
    TreeFiles::writeFile(partition / "start", "2048\n", 0444);
    // Sizes here are counted in sectors of 512: 131072 in all less the 2048 before the partition
    // leaves 129024.
    TreeFiles::writeFile(partition / "size", std::to_string(kStickBytes / 512 - 2048) + "\n", 0444);
    TreeFiles::writeFile(partition / "dev", "259:241\n", 0644);
    TreeFiles::writeFile(partition / "ro", "0\n", 0444);
    work_ = bundle_->sharedFolder("hathel-work-");

    AuthorizationServicePolicy policy;
    policy.diskGroup = "disk";
    // writePkcheck() writes to this very path, so a test moves the decision from group membership
    // to a chosen exit status just by creating the file.
    policy.pkcheckPath = (root / "pkcheck").string();  // none yet: the disk group decides
    policy.toolPath = (root / "usr/libexec/morve-authopen").string();
    service_ = AuthorizationService::start(registry_, policy);
  }

  // This also runs after a skipped or failed test, so it copes with members that were not set. The
  // list holds only mounts a failed assertion left behind, and MNT_DETACH takes them off the tree
  // even while something still uses them.
  void TearDown() override {
    for (const fs::path& mount : mounts_) ::umount2(mount.c_str(), MNT_DETACH);
    service_.reset();
  }

  fs::path diskFile(const char* name) const { return fs::canonical(bundle_->root() / "sys/block/sdb") / name; }

  // The stick is observed anew on each call, so the serial, generation and capacity describe the
  // tree as it is at that moment. Change the tree first and call this afterwards, or the reader
  // may be given values that no longer match.
  Json physicalConfig() const {
    v2_phaseb_target_observation observation{};
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(v2_phaseb_observe_source("sdb", &observation), V2_PHASEB_OK);
    const V2TargetIdentityV2 token = V2TargetIdentityV2::fromNativeSource(observation);
    return Json{{"scope", "PHYSICAL_READ_ONLY"},
                {"bsd", "sdb"},
                {"serial", token.serialSHA256()},
                {"generation", token.generationDigest()},
                {"capacity", token.exactBytes()},
                {"borrowSocket", (bundle_->root() / "tmp/morve-source-borrow-p/s").string()},
                {"stableIdentity", kIdentity}};
  }

  std::unique_ptr<HathelProcess> start(const Json& config) {
    // There is one file for the whole test, and each start overwrites it. Read the first reply of
    // an earlier reader before starting the next, so that it has taken its own settings.
    const fs::path file = work_ / "config.json";
    TreeFiles::writeFile(file, config.dump(), 0644);
    std::vector<std::string> environment = bundle_->environment();
    // The reader is started with exactly the environment listed here and inherits nothing from the
    // test, so the accelerator choice has to be passed on by hand.
    if (const char* accel = std::getenv("MORVE_CARRIER_ACCEL")) {
      environment.push_back(std::string("MORVE_CARRIER_ACCEL=") + accel);
    }
    // setpriv replaces itself with the reader, so the process id kept by HathelProcess is the
    // reader's own. User and group are 65534, and the disk group is the single supplementary one.
    return std::make_unique<HathelProcess>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--groups=" + std::to_string(diskGroup_)},
        std::vector<std::string>{bundle_->sourceReader().string(), file.string()}, environment);
  }

  // The copy-access facts the writing carrier would be given.
  static Json access(const Json& started, const Json& config) {
    // The socket, process id, capacity and device number are what the reader reported; the
    // generation and scope are what it was configured with. A reader that failed to start has no
    // such fields, so check its state before calling this.
    return Json{{"borrowSocket", started["borrowSocket"]}, {"sourceIdentity", kIdentity},
                {"sourceGeneration", config["generation"]}, {"readerPID", started["pid"]},
                {"capacity", started["capacity"]},          {"rdev", started["rdev"]},
                {"scope", config["scope"]}};
  }

  std::string borrow(const fs::path& program, const Json& record, LaunchOptions options = noLogin()) {
    // The last two arguments are the 64-letter texts that the hand-written request further down
    // sends as "profile" and "manifest". Just the standard output is returned, so a refusal shows
    // as text beginning with "FAILED " and the exit status is dropped.
    return carrier_testing::runCarrier({program.string(), record.dump(), kOperation, std::string(64, 'c'),
                                        std::string(64, 'd')},
                                       bundle_->environment(), options)
        .out;
  }

  // In the session of the reader, which the test's own runs share.
  static LaunchOptions noLogin() {
    LaunchOptions options;
    // Default options carry a login of their own, which puts the run in another session; the
    // refusal test uses them unchanged for that purpose.
    options.login.reset();
    return options;
  }

  std::string lent() const {
    // The whole line is compared, so a wrong access mode, file kind, device number or size each
    // fails it. Mode 0 is the value of O_RDONLY on Linux.
    return "BORROWED mode=0 kind=disk rdev=" + std::to_string(loop_->device()) +
           " bytes=" + std::to_string(kStickBytes) + "\n";
  }

  void writePkcheck(int answer) const {
    // The script ignores its arguments and just exits: writePkcheck(3) writes a shell script whose
    // one command is "exit 3". It needs the execute bits of 0755.
    TreeFiles::writeFile(bundle_->root() / "pkcheck", "#!/bin/sh\nexit " + std::to_string(answer) + "\n", 0755);
  }

  std::unique_ptr<morve::testing::LoopDevice> loop_;
  std::unique_ptr<RuntimeBundle> bundle_;
  fs::path work_;
  gid_t diskGroup_ = 0;
  // Declared before the service that is started over it, so the service is destroyed first even
  // when TearDown has not reset it.
  AuthorizationRegistry registry_;
  std::unique_ptr<AuthorizationService> service_;
  std::vector<fs::path> mounts_;
};

TEST_F(SourceCapture, LendsTheStickReadOnlyToTheWriterAndEndsWithNothingLeft) {
  for (const bool writeProtected : {false, true}) {
    // Written before physicalConfig() observes the stick, so the configuration belongs to the
    // state under test. The expected answers are the same for both values: write protection must
    // not hinder a reader.
    TreeFiles::writeFile(diskFile("ro"), writeProtected ? "1\n" : "0\n", 0644);
    const Json config = physicalConfig();
    auto reader = start(config);
    const Json started = reader->json();
    ASSERT_EQ(started.value("state", ""), "SOURCE_CAPTURED_READONLY") << started.dump() << reader->errorText();
    EXPECT_EQ(started["rdev"], static_cast<std::uint64_t>(loop_->device()));
    EXPECT_EQ(started["capacity"], kStickBytes);
    EXPECT_EQ(registry_.liveForms(), 0u) << "the form is given back once the disk is open";

    EXPECT_EQ(borrow(bundle_->helper("Falvane"), access(started, config)), lent()) << writeProtected;
    EXPECT_EQ(borrow(bundle_->helper("Falvane"), access(started, config)), lent()) << "a second borrow";
    // Both commands go out in one write, and the replies are expected in the order sent. The
    // release ends the reader with status 0 although its input is still open.
    reader->send("{\"action\":\"status\"}\n{\"action\":\"release\"}\n");
    EXPECT_EQ(reader->json().value("state", ""), "SOURCE_AVAILABLE");
    EXPECT_EQ(reader->json().value("state", ""), "SOURCE_CLOSED");
    EXPECT_EQ(reader->wait(), 0);
    // symlink_status does not follow links, so even a dangling link left at the socket's path
    // would count as something left over.
    EXPECT_FALSE(fs::exists(fs::symlink_status(started["borrowSocket"].get<std::string>())));
    // Looked at after wait(), because the reader itself holds the device for as long as it runs.
    EXPECT_EQ(carrier_testing::holdersOf(loop_->path()), std::vector<pid_t>{});
  }
}

TEST_F(SourceCapture, OnlyTheInstalledWriterOfTheSameUserAndSessionGetsTheSource) {
  const Json config = physicalConfig();
  auto reader = start(config);
  const Json started = reader->json();
  ASSERT_EQ(started.value("state", ""), "SOURCE_CAPTURED_READONLY") << started.dump() << reader->errorText();
  const Json record = access(started, config);
  // A copy in a bundle beside the runtime bundle: it finds the reader as
  // the installed writer does, but is not the installed writer.
  const fs::path copy = bundle_->app().parent_path() / "Other.app/Contents/Library/Helpers/Falvane";
  // The bytes are those of the installed writer, so this refusal can rest on where the program
  // lies but not on its content.
  morve::testing::copyProgram(MORVE_TEST_WRITER_BORROW, copy);

  LaunchOptions otherUser = noLogin();
  // Any id other than the reader's 65534 would do; both user and group are changed.
  otherUser.uid = otherUser.gid = 65533;
  LaunchOptions root = noLogin();
  root.stayRoot = true;
  Json otherSource = record;
  // Just the identity differs; socket, process id and generation remain right, so nothing else can
  // cause the refusal.
  otherSource["sourceIdentity"] = std::string(64, 'e');
  const struct {
    const char* who;
    fs::path program;
    Json record;
    LaunchOptions options;
  } refused[] = {
      {"the verifying carrier", bundle_->helper("Drisk"), record, noLogin()},
      {"a copy of the writer that is not the installed one", copy, record, noLogin()},
      // Kept out by the socket's private folder already.
      {"another user", bundle_->helper("Falvane"), record, otherUser},
      {"root", bundle_->helper("Falvane"), record, root},
      {"another login session", bundle_->helper("Falvane"), record, LaunchOptions{}},
      {"a request for another source", bundle_->helper("Falvane"), otherSource, noLogin()},
  };
  // All six refusals are put to the same reader, one after the other. The good borrow after the
  // loop then shows that none of them ended it or used up the source.
  for (const auto& c : refused) {
    const std::string out = borrow(c.program, c.record, c.options);
    EXPECT_TRUE(out.starts_with("FAILED ")) << c.who << ": " << out;
  }
  EXPECT_EQ(borrow(bundle_->helper("Falvane"), record), lent()) << "the reader goes on serving";
  reader->closeInput();
  EXPECT_EQ(reader->wait(), 0);
}

// The request is one line: what came without its line feed when the reader
// stops waiting is no request, however complete it looks.
TEST_F(SourceCapture, ARequestIsTakenOnlyWithItsLineFeed) {
  const Json config = physicalConfig();
  auto reader = start(config);
  const Json started = reader->json();
  ASSERT_EQ(started.value("state", ""), "SOURCE_CAPTURED_READONLY") << started.dump();
  // Written out by hand because the helper's raw mode sends bytes as given; dump() adds no line
  // feed, which is the part this test varies.
  const std::string request = Json{{"manifest", std::string(64, 'd')},
                                   {"nonce", "9b2d5f8e-4a1c-4e3b-8f6a-2c1d0e9f8a7b"},
                                   {"operation", kOperation},
                                   {"profile", std::string(64, 'c')},
                                   {"sourceGeneration", config["generation"]},
                                   {"sourceIdentity", kIdentity}}
                                  .dump();
  const auto raw = [&](const std::string& first, const std::string& second) {
    return carrier_testing::runCarrier({bundle_->helper("Falvane").string(), "--raw",
                                        started["borrowSocket"].get<std::string>(), first, second},
                                       bundle_->environment(), noLogin())
        .out;
  };
  // The cut after 40 bytes falls inside the manifest's text, which begins at byte 13, so neither
  // part is a request alone and the reader has to join them. One descriptor in the answer means
  // the source was lent; the two cases below get neither bytes nor a descriptor.
  EXPECT_EQ(raw(request.substr(0, 40), request.substr(40) + "\n"), "RAW bytes=368 descriptors=1\n")
      << "two parts half a second apart";
  EXPECT_EQ(raw(request, ""), "RAW bytes=0 descriptors=0\n") << "no line feed, then silence";
  EXPECT_EQ(raw(request, "--trickle"), "RAW bytes=0 descriptors=0\n") << "no line feed by the deadline";
  reader->closeInput();
  EXPECT_EQ(reader->wait(), 0);
}

TEST_F(SourceCapture, ADetachedStickReportsTheSourceUnavailable) {
  const Json config = physicalConfig();
  auto reader = start(config);
  const Json started = reader->json();
  ASSERT_EQ(started.value("state", ""), "SOURCE_CAPTURED_READONLY") << started.dump() << reader->errorText();
  // The reader has its descriptor open by now and the loop device itself still exists, so the
  // refusal that follows must come from looking at the stick again and not from a failing open.
  morve::testing::unplugUsbStick(bundle_->root().path(), "sdb");
  EXPECT_TRUE(borrow(bundle_->helper("Falvane"), access(started, config)).starts_with("FAILED "));
  reader->send("{\"action\":\"status\"}\n");
  // Compared as raw text and not as JSON, which also fixes the order of the keys and the escaped
  // quotes inside the diagnostic.
  EXPECT_EQ(reader->line(),
            "{\"diagnostic\":\"rejected(\\\"SOURCE_UNAVAILABLE_OR_STALE\\\")\",\"state\":\"SOURCE_UNAVAILABLE\"}");
  // No release was sent and the input is still open, so the reader must end by itself once it has
  // reported the loss.
  EXPECT_EQ(reader->wait(), 0);
}

// Refused, dismissed, or not to be asked: one fixed code each, and the
// reader ends before it holds anything.
TEST_F(SourceCapture, AnAuthorizationThatDidNotGrantTheRightDefersTheRead) {
  // The code depends on the checker's status and on the configuration together: status 1 gives
  // -60005 when a person may be asked, but -60007 when not, the same as status 2 without asking.
  // Status 3 is the dismissed case, -60006.
  const struct {
    const char* what;
    int answer;        // the polkit checker's exit status
    bool interactive;  // "allowHumanInteraction"
    const char* diagnostic;
  } cases[] = {
      {"refused", 1, true, "rejected(\"DEFER_HUMAN_READ_AUTH_-60005\")"},
      {"dismissed", 3, true, "rejected(\"DEFER_HUMAN_READ_AUTH_-60006\")"},
      {"needs an answer but no one may be asked", 2, false, "rejected(\"DEFER_HUMAN_READ_AUTH_-60007\")"},
      {"refused without asking", 1, false, "rejected(\"DEFER_HUMAN_READ_AUTH_-60007\")"},
  };
  for (const auto& c : cases) {
    writePkcheck(c.answer);
    Json config = physicalConfig();
    // The key is left out rather than set to false, so these cases also show that asking nobody is
    // the default.
    if (c.interactive) config["allowHumanInteraction"] = true;
    auto reader = start(config);
    const Json line = reader->json();
    EXPECT_EQ(line.value("state", ""), "DEFER_OR_REJECT") << c.what;
    EXPECT_EQ(line.value("diagnostic", ""), c.diagnostic) << c.what << " " << reader->errorText();
    EXPECT_EQ(reader->wait(), 2) << c.what;
    // A refusal must leave no live form either, or the next case would start with one already
    // registered.
    EXPECT_EQ(registry_.liveForms(), 0u) << c.what;
  }
  // Status 0 grants the right without "allowHumanInteraction", which shows that the refusals above
  // came from the script's answer and not from the setting alone.
  writePkcheck(0);
  auto granted = start(physicalConfig());
  EXPECT_EQ(granted->json().value("state", ""), "SOURCE_CAPTURED_READONLY");
  granted->closeInput();
  EXPECT_EQ(granted->wait(), 0);

  // Without the service the result is a code of its own, -60008, so an absent service can be told
  // from a refusal.
  service_.reset();
  auto unreachable = start(physicalConfig());
  EXPECT_EQ(unreachable->json().value("diagnostic", ""), "rejected(\"DEFER_HUMAN_READ_AUTH_-60008\")")
      << "no service to ask";
  EXPECT_EQ(unreachable->wait(), 2);
}

TEST_F(SourceCapture, RefusesAStickThatIsNotTheOneNamedOrWhosePartitionTheHostMayWrite) {
  // A serial or generation the configuration does not name, or names as no
  // text, matches no stick; the capacity is asked for only once both matched.
  const struct {
    const char* what;
    std::function<void(Json&)> change;
    const char* diagnostic;
  } cases[] = {
      {"another generation", [](Json& c) { c["generation"] = std::string(64, '0'); }, "SOURCE_IDENTITY_DRIFT"},
      {"no generation", [](Json& c) { c.erase("generation"); }, "SOURCE_IDENTITY_DRIFT"},
      {"a generation that is no text", [](Json& c) { c["generation"] = 7; }, "SOURCE_IDENTITY_DRIFT"},
      {"no serial", [](Json& c) { c.erase("serial"); }, "SOURCE_IDENTITY_DRIFT"},
      {"a serial that is no text", [](Json& c) { c["serial"] = Json::array(); }, "SOURCE_IDENTITY_DRIFT"},
      {"another capacity", [](Json& c) { c["capacity"] = c["capacity"].get<std::uint64_t>() + 512; },
       "SOURCE_IDENTITY_DRIFT"},
      {"no capacity and another serial",
       [](Json& c) {
         // Two faults at once, to fix the order of the checks: the wrong serial has to be
         // reported, not the missing capacity, which alone gives CONFIG_capacity.
         c.erase("capacity");
         c["serial"] = std::string(64, '0');
       },
       "SOURCE_IDENTITY_DRIFT"},
      {"no capacity", [](Json& c) { c.erase("capacity"); }, "CONFIG_capacity"},
      {"a capacity that is no number", [](Json& c) { c["capacity"] = "1"; }, "CONFIG_capacity"},
      {"no socket", [](Json& c) { c.erase("borrowSocket"); }, "BORROW_SOCKET_SCOPE"},
  };
  for (const auto& c : cases) {
    Json config = physicalConfig();
    c.change(config);
    auto reader = start(config);
    const Json line = reader->json();
    EXPECT_EQ(line.value("state", ""), "DEFER_OR_REJECT") << c.what;
    EXPECT_EQ(line.value("diagnostic", ""), std::string("rejected(\"") + c.diagnostic + "\")") << c.what;
    // A reader that refuses its configuration exits with 2, unlike one that loses its source later
    // and exits with 0.
    EXPECT_EQ(reader->wait(), 2) << c.what;
    EXPECT_EQ(registry_.liveForms(), 0u) << c.what;
  }

  // The stick's first partition, a file system of its own, mounted on the host.
  std::string whyNot;
  // A second, 8 MiB loop device plays the partition, because the one behind sdb has no partition
  // of its own that could be mounted.
  const auto partition = morve::testing::LoopDevice::create(8ull << 20, 512, whyNot);
  ASSERT_TRUE(partition) << whyNot;
  ASSERT_EQ(std::system(("/sbin/mke2fs -q -F -t ext2 " + partition->path() + " >/dev/null 2>&1").c_str()), 0);
  // Without this the mount would belong to a device unrelated to the stick. Once sdb1's dev file
  // carries the loop device's numbers, for instance "7:3" for loop3, the mounted device and the
  // stick's partition are the same to the reader.
  TreeFiles::writeFile(diskFile("sdb1/dev"),
                       std::to_string(major(partition->device())) + ":" + std::to_string(minor(partition->device())) +
                           "\n",
                       0644);
  const fs::path point = bundle_->sharedFolder("mounted-");
  for (const bool readOnly : {false, true}) {
    // Asserted before the point is recorded, so the list holds real mounts and TearDown has
    // nothing false to undo.
    ASSERT_EQ(mountWhenFree(partition->path(), point, readOnly ? MS_RDONLY : 0), "");
    mounts_.push_back(point);
    auto run = start(physicalConfig());
    const Json line = run->json();
    if (readOnly) {
      EXPECT_EQ(line.value("state", ""), "SOURCE_CAPTURED_READONLY") << line.dump();
      // A read-only mount on the host is no obstacle: the reader captures the stick and ends
      // normally when its input closes.
      run->closeInput();
      EXPECT_EQ(run->wait(), 0);
    } else {
      EXPECT_EQ(line.value("diagnostic", ""), "rejected(\"SOURCE_MOUNTED_WRITABLE\")");
      EXPECT_EQ(run->wait(), 2);
    }
    // Flag 0 makes this fail with EBUSY while anything still uses the mount. The point is then
    // still in the list, and TearDown detaches it.
    ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
    mounts_.clear();
  }
}

TEST_F(SourceCapture, TheInspectionGuestReadsTheStickAndLeavesItAsItWas) {
  if (const auto whyNot = carrier_testing::carrierRunsUnavailable()) MORVE_SKIP_PRIVILEGED() << *whyNot;
  const fs::path tree = work_ / "tree";
  fs::create_directories(tree / "Feature_FTR");
  std::ofstream(tree / "Feature_FTR/ASSETMAP.xml") << "<AssetMap/>";
  // The -d option fills the new file system from the folder, so the stick never has to be mounted
  // to get its content.
  ASSERT_EQ(std::system(("/sbin/mke2fs -q -F -t ext2 -d '" + tree.string() + "' " + loop_->path() +
                         " >/dev/null 2>&1").c_str()),
            0);
  // Taken after the file system was made, so that any later difference can only come from the
  // inspection.
  const std::string before = morve::testing::fileText(loop_->path());
  const fs::path cache = work_ / "cache";
  fs::create_directory(cache);
  // The test made the folder as root, but the reader runs as 65534 and has to own the cache and
  // write to it.
  ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
  TreeFiles::writeFile(diskFile("ro"), "1\n", 0644);  // write-protected, and still read
  Json config = physicalConfig();
  config["kernel"] = bundle_->kernel().string();
  config["initrd"] = bundle_->initrd("source-inspector").string();
  config["cache"] = cache.string();
  auto reader = start(config);
  ASSERT_EQ(reader->json().value("state", ""), "SOURCE_CAPTURED_READONLY");
  // The three commands are sent together and worked off in order; the first reply comes only after
  // the guest machine has run, so reading it can take long.
  reader->send("{\"action\":\"inspect\"}\n{\"action\":\"status\"}\n{\"action\":\"release\"}\n");
  const Json inspected = reader->json();
  EXPECT_EQ(inspected.value("state", ""), "INSPECTED_READONLY") << inspected.dump();
  EXPECT_EQ(reader->json().value("state", ""), "SOURCE_AVAILABLE");
  EXPECT_EQ(reader->json().value("state", ""), "SOURCE_CLOSED");
  EXPECT_EQ(reader->wait(), 0);
  EXPECT_TRUE(fs::exists(cache / "source-roots"));
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 64 MiB texts on a difference.
  EXPECT_TRUE(morve::testing::fileText(loop_->path()) == before) << "the stick is only read";
  // This test's machine, by its cache share: other tests' source machines
  // carry the same disk serial and may run meanwhile.
  EXPECT_EQ(carrier_testing::machinesOf(cache.string()), std::vector<pid_t>{});
}

TEST_F(SourceCapture, LendsAnOwnedImageAsARegularFileOfItsSize) {
  const fs::path image = work_ / "source.img";
  TreeFiles::writeFile(image, std::string(1 << 20, 'S'), 0644);
  // An image has no serial or capacity to configure: the generation is simply given, and access()
  // takes the capacity from the reader's own reply.
  const Json config{{"scope", "OWNED_FILE"},
                    {"source", image.string()},
                    {"generation", std::string(64, 'b')},
                    {"stableIdentity", kIdentity},
                    {"borrowSocket", (bundle_->root() / "tmp/morve-source-borrow-o/s").string()}};
  auto reader = start(config);
  const Json started = reader->json();
  ASSERT_EQ(started.value("state", ""), "SOURCE_CAPTURED_READONLY") << started.dump();
  // A regular file has no device number, hence rdev=0, and 1 << 20 is the 1048576 bytes written
  // above.
  EXPECT_EQ(borrow(bundle_->helper("Falvane"), access(started, config)),
            "BORROWED mode=0 kind=file rdev=0 bytes=1048576\n");
  reader->closeInput();
  EXPECT_EQ(reader->wait(), 0);
}

}  // namespace
}  // namespace morve::hathel
