// The authorized open end to end: the user-session side runs the installed
// morve-authopen (checked against the code manifest) with a form minted by
// the authorization service, which runs in this test process below a
// temporary system root; the disk is a real loop device whose node the test
// makes in that root's /dev as "sdb".

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/native/authorized_open.h"
#include "core/native/testing/descriptor_peer.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/clock.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "relay/tests/relay_test_support.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::ForkedPeer;
using testing::InstalledCodeManifest;
using testing::LoopDevice;

// 64 MiB, or 67108864 bytes. The loop device is made with this size and the opens expect it, so a
// test that wants a size mismatch adds to it.
constexpr std::uint64_t kLoopBytes = 64ull << 20;

// Copies the names into strings, so the result stays valid when the same rights record is filled
// again.
std::vector<std::string> rightsOf(const v2_phaseb_exact_rights& rights) {
  std::vector<std::string> names;
  for (size_t index = 0; index < rights.count; ++index) names.emplace_back(rights.names[index]);
  return names;
}

// The service client works with a byte array and the session functions with a C struct; the bytes
// pass between them unchanged.
AuthorizationExternalForm externalForm(const AuthorizationForm& form) {
  AuthorizationExternalForm external{};
  std::memcpy(external.bytes, form.data(), form.size());
  return external;
}

// The line is logged even when the tool could not be started (the identity check test looks for
// one with rc=92). Its absence therefore shows that a call was refused before any attempt to start
// the tool.
bool heardReplyLine(const LogCapture& capture) {
  for (const std::string& message : capture.messages()) {
    if (message.starts_with("H6_AUTHOPEN_REPLY")) return true;
  }
  return false;
}

// Whether the last tool run ended with the tool's refusal `error`: a whole
// reply frame, no descriptor, exit status 1.
bool lastRunRefusedWith(const LogCapture& capture, int error) {
  // Keeping the last match lets one capture serve a whole table of runs. Without any reply line
  // the string stays empty and the answer is false.
  std::string last;
  for (const std::string& message : capture.messages()) {
    if (message.starts_with("H6_AUTHOPEN_REPLY")) last = message;
  }
  // The number is followed by " bytes=", so the search for EPERM (body1=1) cannot match the reply
  // of a busy disk (body1=16).
  return last.find(" rc=0 errno_snapshot=0 child_exit=1 body0=0 body1=" + std::to_string(error) +
                   " bytes=2 descriptors=0 fd_present=0") != std::string::npos;
}

// ---------------------------------------------------------------------------
// Names and rights, no devices needed

TEST(AuthorizedOpenNames, SameDiskFamilyTakesTheDiskAndItsPartitionsOnly) {
  // The family is 1 for the disk itself and for its name followed by a partition number that
  // starts at 1. "sdba1" belongs to the disk "sdba", "sdb0" is no partition, and a partition
  // cannot take the disk's place even when both paths are equal.
  const struct {
    const char* raw;
    const char* second;
    int32_t family;
  } cases[] = {
      {"/dev/sdb", "/dev/sdb", 1},    {"/dev/sdb", "/dev/sdb2", 1},   {"/dev/sdb", "/dev/sdb15", 1},
      {"/dev/sdb", "/dev/sdc", 0},    {"/dev/sdb", "/dev/sdba1", 0},  {"/dev/sdb", "/dev/sdb0", 0},
      {"/dev/sdb1", "/dev/sdb1", 0},  {"/dev/sdb", "/dev/sdb1/", 0},  {"/dev/sdb", "/tmp/sdb1", 0},
      {"/dev/sd", "/dev/sd", 0},      {"dev/sdb", "/dev/sdb", 0},     {"/dev/sdb", "", 0},
      {"/dev/sdb", nullptr, 0},       {nullptr, "/dev/sdb", 0},       {"/dev/loop0", "/dev/loop0", 0},
  };
  for (const auto& [raw, second, family] : cases) {
    // The message writes "null" for a null pointer, which must not be streamed as a C string.
    EXPECT_EQ(v2_phaseb_same_disk_family(raw, second), family)
        << (raw ? raw : "null") << " and " << (second ? second : "null");
  }
}

TEST(AuthorizedOpenNames, ExactRightsNameEachPathOnceInTheirOrder) {
  // The partitions are given in descending order to show that the list keeps the caller's order
  // and does not sort: the disk read-only, each partition read-only, then the disk read-write.
  const char* partitions[] = {"sdb2", "sdb1"};
  v2_phaseb_exact_rights rights{};
  ASSERT_EQ(v2_phaseb_build_exact_rights("sdb", partitions, 2, &rights), V2_PHASEB_RIGHTS_OK);
  EXPECT_EQ(rightsOf(rights), (std::vector<std::string>{
                                  "sys.openfile.readonly./dev/sdb",
                                  "sys.openfile.readonly./dev/sdb2",
                                  "sys.openfile.readonly./dev/sdb1",
                                  "sys.openfile.readwrite./dev/sdb",
                              }));
  ASSERT_EQ(v2_phaseb_build_exact_rights("sdb", nullptr, 0, &rights), V2_PHASEB_RIGHTS_OK);
  // Without partitions only the disk's read-only and read-write rights remain, so n partitions
  // give n + 2 rights.
  EXPECT_EQ(rights.count, 2u);
}

TEST(AuthorizedOpenNames, FifteenPartitionsAreTheMost) {
  std::vector<std::string> names;
  // One name more than allowed is made, so the same array serves the accepted count of 15 and the
  // refused count of 16.
  for (int number = 1; number <= 16; ++number) names.push_back("sdb" + std::to_string(number));
  std::vector<const char*> partitions;
  // The pointers refer to the strings in `names`, which must not grow any more from here on.
  for (const std::string& name : names) partitions.push_back(name.c_str());
  v2_phaseb_exact_rights rights{};
  ASSERT_EQ(v2_phaseb_build_exact_rights("sdb", partitions.data(), 15, &rights), V2_PHASEB_RIGHTS_OK);
  // 15 partitions and the two rights of the whole disk make 17.
  EXPECT_EQ(rights.count, 17u);
  // The record still holds the 17 rights of the call before, so a count of 0 afterwards can only
  // come from this refusal.
  EXPECT_EQ(v2_phaseb_build_exact_rights("sdb", partitions.data(), 16, &rights), V2_PHASEB_RIGHTS_INVALID);
  EXPECT_EQ(rights.count, 0u) << "the out list is cleared";
  AuthorizationExternalForm form{};
  v2_phaseb_authorization* authorization = nullptr;
  // No service runs in this test, so the answer shows that a bad partition list is refused without
  // one.
  EXPECT_EQ(v2_phaseb_import_granted_authorization(&form, "sdb", partitions.data(), 16, &authorization),
            V2_PHASEB_RIGHTS_INVALID);
  EXPECT_EQ(authorization, nullptr);
}

TEST(AuthorizedOpenNames, RefusesNamesThatAreNotThisDisksPartitions) {
  // The repeated name is not next to its twin, so comparing neighbours alone would miss it.
  const char* repeated[] = {"sdb1", "sdb2", "sdb1"};
  const char* foreign[] = {"sdba1"};
  const char* otherDisk[] = {"sdc1"};
  const char* wholeDisk[] = {"sdb"};
  // The null comes after a valid name, so a check of the first entry alone would not find it.
  const char* missing[] = {"sdb1", nullptr};
  const char* leadingZero[] = {"sdb01"};
  // The rows with partitions, and the one without an array, use a valid disk name, so that only
  // the list is at fault. The last three pass an empty list, so that only the disk name is.
  const struct {
    const char* label;
    const char* whole;
    const char* const* partitions;
    size_t count;
  } cases[] = {
      {"repeated partition", "sdb", repeated, 3},
      {"partition of a longer name", "sdb", foreign, 1},
      {"partition of another disk", "sdb", otherDisk, 1},
      {"the whole disk as a partition", "sdb", wholeDisk, 1},
      {"missing name", "sdb", missing, 2},
      {"leading zero", "sdb", leadingZero, 1},
      {"no array", "sdb", nullptr, 1},
      {"partition as the whole disk", "sdb1", nullptr, 0},
      {"path as the whole disk", "/dev/sdb", nullptr, 0},
      {"no whole disk", nullptr, nullptr, 0},
  };
  for (const auto& [label, whole, partitions, count] : cases) {
    v2_phaseb_exact_rights rights{};
    EXPECT_EQ(v2_phaseb_build_exact_rights(whole, partitions, count, &rights), V2_PHASEB_RIGHTS_INVALID) << label;
  }
  // Valid names do not help when there is nowhere to put the result.
  EXPECT_EQ(v2_phaseb_build_exact_rights("sdb", nullptr, 0, nullptr), V2_PHASEB_RIGHTS_INVALID);
}

// ---------------------------------------------------------------------------
// The installed tool, the service and a loop device

class AuthorizedOpen : public ::testing::Test {
 protected:
  // Builds from the bottom up: the loop device, the root with its manifest, the folders and the
  // tool, the nodes of the device, and last the service.
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root: attaches a loop device and makes device nodes";
    std::string whyNot;
    loop_ = LoopDevice::create(kLoopBytes, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    installation_ = std::make_unique<InstalledCodeManifest>();
    root_ = installation_->root();
    for (const char* folder : {"/usr/libexec", "/run/morve", "/dev"}) makeFolder(folder);
    // The place matters as well as the content: the tool takes its root from the path it runs
    // from, so this copy works below root_ and opens the nodes made there.
    testing::copyFile(MORVE_TEST_AUTHOPEN_TOOL, authorizedOpenToolPath(), 0755);
    makeNode("sdb", loop_->device());
    // Another node of the same device stands for a partition of the disk.
    makeNode("sdb1", loop_->device());
    AuthorizationServicePolicy policy;
    // The fixture puts no program at this path, and mint() still expects its requests to be
    // granted.
    policy.pkcheckPath = root_ + "/no-pkcheck-installed";
    service_ = AuthorizationService::start(registry_, policy);
  }

  // Goes in the reverse order of SetUp: the service stops before its root goes, and the loop
  // device is let go after the nodes that refer to it. After a skipped SetUp some of these are
  // still empty, and resetting them does nothing.
  void TearDown() override {
    service_.reset();
    installation_.reset();
    loop_.reset();
  }

  void makeFolder(const std::string& folder) {
    fs::create_directories(root_ + folder);
    // Sets the mode of each level up to root_, whatever the umask made of it, so that a test
    // running as another user can reach the tool. The folder must begin with a slash: otherwise
    // the climb would never meet root_ and would not end.
    for (fs::path path = root_ + folder; path != root_; path = path.parent_path()) ::chmod(path.c_str(), 0755);
  }

  void makeNode(const std::string& name, dev_t device) {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_EQ(::mknod((root_ + "/dev/" + name).c_str(), S_IFBLK | 0600, device), 0) << std::strerror(errno);
  }

  uint64_t rdev() const { return loop_->device(); }

  // The defaults match the two nodes SetUp makes, so a form minted from them covers the disk and
  // its partition. An empty partition list is allowed and gives the two rights of the disk alone.
  static std::vector<std::string> exactRights(const char* whole = "sdb", std::vector<const char*> partitions = {"sdb1"}) {
    v2_phaseb_exact_rights rights{};
    EXPECT_EQ(v2_phaseb_build_exact_rights(whole, partitions.data(), partitions.size(), &rights),
              V2_PHASEB_RIGHTS_OK);
    return rightsOf(rights);
  }

  // Asks as the user the test runs as, and the form is good for that user only (see
  // RefusesAFormOfAnotherUser). A refusal is recorded as a failure, but the test continues with
  // whatever form came back.
  static AuthorizationExternalForm mint(const std::vector<std::string>& rights) {
    const AuthorizationGrant grant = AuthorizationClient().requestForm(rights);
    EXPECT_EQ(grant.verdict, AuthorizationVerdict::granted);
    return externalForm(grant.form);
  }

  int32_t open(const AuthorizationExternalForm& form, UniqueFd& out, int32_t readOnly = 0,
               const char* path = "/dev/sdb") const {
    int32_t fd = -1;
    // Passes the true device number, size and sector size, so that a test using this helper can
    // fail only through the form, the path or the state of the disk.
    const int32_t result = v2_phaseb_session_open(&form, path, readOnly, rdev(), kLoopBytes, 512, &fd);
    // The old descriptor in `out` is replaced only after the call, so it keeps its lock during the
    // call. A test that reuses the same variable for a second open has to reset it first, or the
    // disk is busy.
    out.reset(fd);
    return result;
  }

  // Whether another open file description of the disk is refused the lock.
  bool diskLocked() const {
    // A flock lock belongs to the open file description, so a fresh open conflicts with a holder
    // even inside the same process. A duplicate of the holder's descriptor would not.
    const UniqueFd other(::open((root_ + "/dev/sdb").c_str(), O_RDONLY | O_CLOEXEC));
    if (!other) return false;
    // Getting the lock means that nobody held it. It is dropped again when `other` closes on
    // return, so asking leaves no trace.
    if (::flock(other.get(), LOCK_EX | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
  }

  // The record starts zeroed. Both digests are filler letters, while the device number, the size
  // and the sector size are the loop device's own, since those are what tests change to provoke a
  // mismatch.
  alpha_fd_binding binding() const {
    alpha_fd_binding binding{};
    std::strcpy(binding.operation_uuid, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    std::memset(binding.target_digest, 'a', 64);
    std::memset(binding.generation_digest, 'b', 64);
    EXPECT_TRUE(alpha_fd_rdev_encode(loop_->device(), &binding.expected_rdev));
    binding.exact_bytes = kLoopBytes;
    binding.logical_sector_bytes = 512;
    return binding;
  }

  // Puts the start probe where the tool belongs.
  void installStartProbe() const { testing::copyFile(MORVE_TEST_START_PROBE, authorizedOpenToolPath(), 0755); }

  // The same, with a manifest that names it as the tool, so that it runs.
  void installSignedStartProbe() const {
    // The probe must be in place before the hashes are taken, because the manifest gets the hash
    // of the file found at the tool's path.
    installStartProbe();
    const UniqueFd probe(::open(authorizedOpenToolPath().c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd relay(::open(relayProgramPath(currentExecutablePath())->c_str(), O_RDONLY | O_CLOEXEC));
    // The relay is listed beside the tool, each with the hash of its present file. Giving the
    // probe's hash the name "morve-authopen" is what lets it pass the identity check.
    const CodeManifest manifest{.teamIdentifier = std::string(kTeamIdentifier),
                                .programs = {{"morve-authopen", sha256OfOpenFile(probe.get())},
                                             {"Riskal", sha256OfOpenFile(relay.get())}},
                                .bundles = {}};
    const CodeSigningKey key = CodeSigningKey::generate();
    installation_->install(manifest, key, key);
  }

  // The report lies beside the tool, under its path with ".report" added. A missing file gives an
  // empty string, not an error.
  std::string probeReport() const {
    std::ifstream file(authorizedOpenToolPath() + ".report");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<InstalledCodeManifest> installation_;
  std::string root_;
  // Atomic because the test changes it while the service, which answers from another thread of
  // this process, reads it through the registry's clock.
  std::atomic<std::uint64_t> clockOffset_{0};
  // The registry reads the time through this function, so raising the offset ages every form at
  // once and no test has to wait for one to expire.
  AuthorizationRegistry registry_{[this] { return uptimeMilliseconds() + clockOffset_.load(); }};
  // Declared last so that it is destroyed first, before the registry it was started with.
  std::unique_ptr<AuthorizationService> service_;
};

TEST_F(AuthorizedOpen, GrantedOpenReturnsTheDiskReadWriteAndLocked) {
  const AuthorizationExternalForm form = mint(exactRights());
  UniqueFd disk;
  ASSERT_EQ(open(form, disk), V2_PHASEB_AUTHOPEN_OK);
  struct stat status {};
  ASSERT_EQ(::fstat(disk.get(), &status), 0);
  EXPECT_TRUE(S_ISBLK(status.st_mode));
  EXPECT_EQ(status.st_rdev, loop_->device());
  // The helper's default asks for a writable open, so the descriptor must really be read-write and
  // not merely be open.
  EXPECT_EQ(::fcntl(disk.get(), F_GETFL) & O_ACCMODE, O_RDWR);
  // Without this flag, programs started later would inherit the disk and keep its lock alive.
  EXPECT_NE(::fcntl(disk.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(diskLocked());
  // The lock belongs to the open file description: a duplicate holds it too.
  UniqueFd duplicate(::fcntl(disk.get(), F_DUPFD_CLOEXEC, 0));
  disk.reset();
  EXPECT_TRUE(diskLocked());
  duplicate.reset();
  // With the duplicate the last descriptor is gone. A free disk also shows that neither the tool
  // nor the session code kept a copy.
  EXPECT_FALSE(diskLocked());
}

TEST_F(AuthorizedOpen, ReadOnlyOpenIsReadOnlyAndLockedToo) {
  const AuthorizationExternalForm form = mint(exactRights());
  UniqueFd disk;
  ASSERT_EQ(open(form, disk, 1), V2_PHASEB_AUTHOPEN_OK);
  EXPECT_EQ(::fcntl(disk.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  // The exclusive flock does not depend on the access mode, so a reader shuts out others just as a
  // writer does.
  EXPECT_TRUE(diskLocked());
}

TEST_F(AuthorizedOpen, WhileOpenEverySecondOpenIsRefusedAsBusy) {
  const AuthorizationExternalForm form = mint(exactRights());
  UniqueFd disk;
  ASSERT_EQ(open(form, disk), V2_PHASEB_AUTHOPEN_OK);
  // Success of the probe means that its own open was refused as busy, which proves that the lock
  // is held.
  EXPECT_EQ(v2_phaseb_session_exlock_probe(&form, "/dev/sdb", "/dev/sdb", disk.get(), rdev()), V2_PHASEB_AUTHOPEN_OK);
  // The tool cuts "sdb1" down to "sdb", finds that node locked and refuses with EBUSY before it
  // opens the partition's node.
  EXPECT_EQ(v2_phaseb_session_exlock_probe(&form, "/dev/sdb", "/dev/sdb1", disk.get(), rdev()),
            V2_PHASEB_AUTHOPEN_OK)
      << "a partition of a locked disk is busy too";
  UniqueFd second;
  const LogCapture capture;
  // The second open asks for read-only and is refused all the same. The tool's own reply must
  // carry EBUSY, since the result code alone would not tell a busy disk from a missing right.
  EXPECT_EQ(open(form, second, 1), V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED);
  EXPECT_TRUE(lastRunRefusedWith(capture, EBUSY));
  EXPECT_FALSE(second.valid());
  disk.reset();
  EXPECT_EQ(open(form, second), V2_PHASEB_AUTHOPEN_OK) << "the lock went with the descriptor";
}

TEST_F(AuthorizedOpen, ProbeOfAnUnlockedDiskFailsAndClosesWhatItGot) {
  const AuthorizationExternalForm form = mint(exactRights());
  // A plain open takes no flock, so the descriptor is the right disk but nothing holds the lock.
  const UniqueFd unlocked(::open((root_ + "/dev/sdb").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(unlocked.valid());
  const auto before = testing::openDescriptorTargets();
  // Here the probe's open succeeds, which disproves the lock and leaves the probe with a
  // descriptor that it has to close itself.
  EXPECT_EQ(v2_phaseb_session_exlock_probe(&form, "/dev/sdb", "/dev/sdb", unlocked.get(), rdev()),
            V2_PHASEB_AUTHOPEN_NOT_BUSY);
  const std::vector<std::string> added = testing::descriptorsAddedSince(before);
  // The message is evaluated only on failure, when `added` has a first element.
  EXPECT_TRUE(added.empty()) << "left open: " << added.front();
  EXPECT_FALSE(diskLocked()) << "the probe's own descriptor was closed";
  // Refused for another reason than busy: still not a proof of the lock.
  const AuthorizationExternalForm writeOnly = mint({"sys.openfile.readwrite./dev/sdb"});
  // This form lacks the read-only right that the probe asks for, so the tool answers EPERM. Only
  // EBUSY counts as proof.
  EXPECT_EQ(v2_phaseb_session_exlock_probe(&writeOnly, "/dev/sdb", "/dev/sdb", unlocked.get(), rdev()),
            V2_PHASEB_AUTHOPEN_NOT_BUSY);
}

TEST_F(AuthorizedOpen, ProbeRefusesPathsDescriptorsAndNodesOfAnotherDisk) {
  const AuthorizationExternalForm form = mint(exactRights());
  UniqueFd disk;
  ASSERT_EQ(open(form, disk), V2_PHASEB_AUTHOPEN_OK);
  // An open descriptor of a regular file, to show that being open is not enough and the kind of
  // file is checked.
  const UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  // The disk is open and locked, so a row that slipped through the checks would end in success and
  // not in some other refusal. Each row departs from a good call in one respect only.
  const struct {
    const char* label;
    const AuthorizationExternalForm* form;
    const char* raw;
    const char* second;
    int fd;
    uint64_t rdev;
  } cases[] = {
      {"no form", nullptr, "/dev/sdb", "/dev/sdb", disk.get(), rdev()},
      {"another disk's partition", &form, "/dev/sdb", "/dev/sdc1", disk.get(), rdev()},
      {"a partition as the disk", &form, "/dev/sdb1", "/dev/sdb1", disk.get(), rdev()},
      {"no descriptor", &form, "/dev/sdb", "/dev/sdb", -1, rdev()},
      {"not a device", &form, "/dev/sdb", "/dev/sdb", file.get(), rdev()},
      {"another device number", &form, "/dev/sdb", "/dev/sdb", disk.get(), rdev() + 1},
      {"no device number", &form, "/dev/sdb", "/dev/sdb", disk.get(), 0},
  };
  for (const auto& [label, caseForm, raw, second, fd, device] : cases) {
    EXPECT_EQ(v2_phaseb_session_exlock_probe(caseForm, raw, second, fd, device), V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK)
        << label;
  }
}

TEST_F(AuthorizedOpen, RefusesBadArgumentsWithoutRunningTheTool) {
  const AuthorizationExternalForm form = mint(exactRights());
  const std::string image = root_ + "/disk.img";
  std::ofstream(image).close();
  // The image has exactly the expected size, so its path is the only thing wrong with it.
  fs::resize_file(image, kLoopBytes);
  // Each row spoils one argument of a call that would otherwise be valid. The loop device's own
  // node is a real block device with the right number, yet its name is not that of a disk accepted
  // here.
  const struct {
    const char* label;
    const AuthorizationExternalForm* form;
    const char* path;
    int32_t readOnly;
    uint64_t rdev;
    uint64_t bytes;
    uint32_t block;
  } cases[] = {
      {"no form", nullptr, "/dev/sdb", 0, rdev(), kLoopBytes, 512},
      {"no path", &form, nullptr, 0, rdev(), kLoopBytes, 512},
      {"a partition", &form, "/dev/sdb1", 0, rdev(), kLoopBytes, 512},
      {"an image file", &form, image.c_str(), 0, rdev(), kLoopBytes, 512},
      {"a loop device's own node", &form, loop_->path().c_str(), 0, rdev(), kLoopBytes, 512},
      {"a trailing slash", &form, "/dev/sdb/", 0, rdev(), kLoopBytes, 512},
      {"upper case", &form, "/dev/SDB", 0, rdev(), kLoopBytes, 512},
      {"read-only flag 2", &form, "/dev/sdb", 2, rdev(), kLoopBytes, 512},
      {"4096-byte blocks", &form, "/dev/sdb", 0, rdev(), kLoopBytes, 4096},
      {"no expected size", &form, "/dev/sdb", 0, rdev(), 0, 512},
      {"no expected device", &form, "/dev/sdb", 0, 0, kLoopBytes, 512},
  };
  const LogCapture capture;
  for (const auto& [label, caseForm, path, readOnly, device, bytes, block] : cases) {
    // Starts at a value that is not -1, so that the check after the call proves the function
    // cleared it.
    int32_t fd = 7;
    EXPECT_EQ(v2_phaseb_session_open(caseForm, path, readOnly, device, bytes, block, &fd),
              V2_PHASEB_AUTHOPEN_INVALID)
        << label;
    EXPECT_EQ(fd, -1) << label;
  }
  EXPECT_EQ(v2_phaseb_session_open(&form, "/dev/sdb", 0, rdev(), kLoopBytes, 512, nullptr),
            V2_PHASEB_AUTHOPEN_INVALID);
  // A refusal of the arguments must come first of all; even one attempt among all the rows would
  // have left a line.
  EXPECT_FALSE(heardReplyLine(capture)) << "the tool ran";
}

TEST_F(AuthorizedOpen, RefusesNodesThatAreNotTheDiskBeforeRunningTheTool) {
  // The form grants opens of sdc, so for that path only the node can be the reason for the
  // refusal.
  const AuthorizationExternalForm form = mint(exactRights("sdc", {}));
  // An image file, and a link, where a disk's node belongs.
  std::ofstream(root_ + "/dev/sdc").close();
  // The file gets the size of the disk, so the size cannot be what gives it away.
  fs::resize_file(root_ + "/dev/sdc", kLoopBytes);
  fs::create_symlink("sdb", root_ + "/dev/sdd");
  const LogCapture capture;
  UniqueFd disk;
  // These names are well formed, so the answer is that the node is not the bound disk, where a
  // malformed path would give INVALID.
  EXPECT_EQ(open(form, disk, 0, "/dev/sdc"), V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK) << "image file";
  EXPECT_EQ(open(form, disk, 0, "/dev/sdd"), V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK) << "link to the disk";
  EXPECT_EQ(open(form, disk, 0, "/dev/sde"), V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK) << "no node";
  int32_t fd = -1;
  // The node is right this time and the expected number is one too high, which tests the
  // comparison itself.
  EXPECT_EQ(v2_phaseb_session_open(&form, "/dev/sdb", 0, rdev() + 1, kLoopBytes, 512, &fd),
            V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK)
      << "another device number";
  EXPECT_FALSE(heardReplyLine(capture)) << "the tool ran";
}

TEST_F(AuthorizedOpen, RefusesFormsThatDoNotGrantThisOpen) {
  const AuthorizationForm unknown = [] {
    AuthorizationForm bytes{};
    // Any bytes the service never handed out will do; the form has the right length but is unknown
    // to it.
    bytes.fill(0x5a);
    return bytes;
  }();
  const AuthorizationExternalForm destroyed = mint(exactRights());
  // Only the service forgets the form. The test keeps its copy of the bytes and presents them
  // again below.
  AuthorizationClient().destroyForm(AuthorizationForm(std::to_array(destroyed.bytes)));
  const AuthorizationExternalForm expiring = mint(exactRights());
  // The order counts: the clock jumps by a full lifetime after `expiring` is minted and before the
  // table mints its own forms, so those are still fresh when they are used.
  clockOffset_ += kAuthorizationFormLifetime.count();
  // The last three forms are valid and unexpired but lack the right for a read-write open of
  // /dev/sdb. Neither the read-only right of the same disk nor the read-write right of its
  // partition stands in for it.
  const struct {
    const char* label;
    AuthorizationExternalForm form;
  } cases[] = {
      {"never minted", externalForm(unknown)},
      {"destroyed", destroyed},
      {"expired", expiring},
      {"read-only rights only", mint({"sys.openfile.readonly./dev/sdb", "sys.openfile.readonly./dev/sdb1"})},
      {"the rights of another disk", mint(exactRights("sdc", {"sdc1"}))},
      {"a partition's right only", mint({"sys.openfile.readwrite./dev/sdb1"})},
  };
  const LogCapture capture;
  for (const auto& [label, form] : cases) {
    UniqueFd disk;
    EXPECT_EQ(open(form, disk), V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED) << label;
    // The session side cannot judge a form, so in each row the tool does run, and EPERM in its
    // reply shows that the refusal came from the authorization step.
    EXPECT_TRUE(lastRunRefusedWith(capture, EPERM)) << label;
    EXPECT_FALSE(disk.valid()) << label;
    EXPECT_FALSE(diskLocked()) << label;
  }
}

TEST_F(AuthorizedOpen, RefusesAFormOfAnotherUser) {
  const AuthorizationExternalForm rootsForm = mint(exactRights());
  // The form is minted before the fork, so the child has root's bytes but runs as another user.
  // Its exit code tells what happened: 100 when it could not change user, 101 when a descriptor
  // came, 102 for a refusal other than EPERM, and otherwise the result of the open.
  ForkedPeer other([&] {
    if (!testing::becomePeerUser()) return 100;
    const LogCapture capture;
    int32_t fd = -1;
    const int32_t result = v2_phaseb_session_open(&rootsForm, "/dev/sdb", 0, rdev(), kLoopBytes, 512, &fd);
    if (fd != -1) return 101;
    return lastRunRefusedWith(capture, EPERM) ? result : 102;
  });
  EXPECT_EQ(other.wait(), V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED);
  UniqueFd disk;
  // The failed attempt of the other user must not use up or destroy the form.
  EXPECT_EQ(open(rootsForm, disk), V2_PHASEB_AUTHOPEN_OK) << "the owner still may";
}

TEST_F(AuthorizedOpen, DescriptorOfAnotherSizeIsNotTheBoundDisk) {
  const AuthorizationExternalForm form = mint(exactRights());
  const LogCapture capture;
  int32_t fd = -1;
  // The tool is told only the flags and the path, so it opens the disk and replies with success.
  // The wrong size is found afterwards, on the descriptor that arrived, which then has to be
  // closed.
  EXPECT_EQ(v2_phaseb_session_open(&form, "/dev/sdb", 0, rdev(), kLoopBytes + 1, 512, &fd),
            V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK);
  EXPECT_EQ(fd, -1);
  EXPECT_FALSE(diskLocked()) << "the descriptor was closed";
  bool identityLine = false;
  for (const std::string& message : capture.messages()) {
    identityLine = identityLine || message.starts_with("H6_AUTHOPEN_IDENTITY_FAIL");
  }
  EXPECT_TRUE(identityLine);
  UniqueFd disk;
  // The same form with the true size works, so the refusal above was about the size, and no lock
  // was left behind.
  EXPECT_EQ(open(form, disk), V2_PHASEB_AUTHOPEN_OK);
}

TEST_F(AuthorizedOpen, ToolStartsWithAnEmptyEnvironmentAndTheExchangesArguments) {
  installSignedStartProbe();
  const AuthorizationExternalForm form = mint(exactRights());
  UniqueFd disk;
  int32_t result = -1;
  {
    // The variable exists only inside this block, which holds nothing but the open, so the checks
    // below run with the environment restored.
    const testing::ScopedEnvironmentVariable secret("MORVE_CALLERS_SECRET", "must not reach the tool");
    result = open(form, disk);
  }
  EXPECT_EQ(result, V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED) << "the probe refuses";
  // The whole report is compared, so any additional argument or line fails the test. 2050 is
  // O_RDWR (2) with O_NONBLOCK (2048), and the input line shows that the form arrives byte for
  // byte.
  EXPECT_EQ(probeReport(), "arg=" + authorizedOpenToolPath() +
                               "\narg=-stdoutpipe\narg=-extauth\narg=-o\narg=2050\narg=/dev/sdb\ninput=" +
                               lowerHex(ByteView(form.bytes, sizeof form.bytes)) + "\n");
}

TEST_F(AuthorizedOpen, OnlyAWholeReplyAndACleanExitCountAsAnOpen) {
  installSignedStartProbe();
  // All three nodes lead to the bound device, so the checks of the node pass and the outcome
  // depends on how the probe ends for each name.
  for (const char* name : {"sdx", "sdy", "sdz"}) makeNode(name, loop_->device());
  const AuthorizationExternalForm form = mint(exactRights());
  const auto before = testing::openDescriptorTargets();
  UniqueFd disk;
  EXPECT_EQ(open(form, disk, 0, "/dev/sdx"), V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED)
      << "a tool killed after its reply did not succeed";
  EXPECT_EQ(open(form, disk, 0, "/dev/sdy"), V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED) << "no reply";
  // Read before the next open, which could change errno.
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(open(form, disk, 0, "/dev/sdz"), V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED) << "exit status 1";
  EXPECT_FALSE(disk.valid());
  // Only what this test opened counts: a descriptor another thread of the
  // process closed meanwhile is no leak.
  const std::vector<std::string> added = testing::descriptorsAddedSince(before);
  EXPECT_TRUE(added.empty()) << "a descriptor that came was left open: " << added.front();
}

TEST_F(AuthorizedOpen, RefusesToRunAToolThatFailsItsIdentityCheck) {
  const AuthorizationExternalForm form = mint(exactRights());
  // Another program where the tool belongs; the manifest names the real one.
  installStartProbe();
  const LogCapture capture;
  UniqueFd disk;
  // START_FAILED and not EXCHANGE_FAILED: the program was turned away before it could take part in
  // an exchange.
  EXPECT_EQ(open(form, disk), V2_PHASEB_AUTHOPEN_START_FAILED);
  // The probe leaves this file when it runs, as the two tests before this one rely on, so its
  // absence proves that none of its code was executed.
  EXPECT_FALSE(fs::exists(authorizedOpenToolPath() + ".report")) << "the probe ran";
  bool reported = false;
  for (const std::string& message : capture.messages()) {
    // The spaces around the number keep longer codes that begin with 92 from matching.
    reported = reported || (message.starts_with("H6_AUTHOPEN_REPLY") && message.find(" rc=92 ") != std::string::npos);
  }
  EXPECT_TRUE(reported);
  // A tool that is missing altogether is no better.
  fs::remove(authorizedOpenToolPath());
  EXPECT_EQ(open(form, disk), V2_PHASEB_AUTHOPEN_START_FAILED);
}

// The installed tool run directly, its reply read from the socket.
struct DirectReply {
  // Starts at -1, which is neither of the tool's own exit statuses.
  int exitStatus = -1;
  std::vector<std::uint8_t> bytes;
  std::size_t descriptors = 0;
};

DirectReply runToolDirectly(const std::vector<std::string>& arguments, const std::vector<std::uint8_t>& input) {
  testing::SocketPair in;
  testing::SocketPair out;
  SpawnRequest request;
  request.arguments = arguments;
  // The tool expects the program name first, so the callers pass only what follows it.
  request.arguments.insert(request.arguments.begin(), authorizedOpenToolPath());
  request.descriptors = {{.childFd = 0, .parentFd = in.second.get()}, {.childFd = 1, .parentFd = out.second.get()}};
  ChildProcess tool = ChildProcess::spawn(authorizedOpenToolPath(), request);
  // The parent has to close its copies of the child's ends, or the reply socket would never reach
  // its end while the tool is gone. The send below uses MSG_NOSIGNAL because a tool that refuses
  // its command line may leave without reading, and SIGPIPE would then end the test process.
  in.second.reset();
  out.second.reset();
  ::send(in.first.get(), input.data(), input.size(), MSG_NOSIGNAL);
  // Closing this end is part of the input: the tool accepts 32 bytes only when the end follows,
  // and would otherwise wait for it until its time limit.
  in.first.reset();
  const testing::Drained drained = testing::drain(out.first.get());
  const ExitStatus status = tool.stop(std::chrono::milliseconds(30000), std::chrono::milliseconds(200));
  // Death by a signal becomes 128 plus its number, so signal 9 gives 137 and cannot pass for the
  // tool's 0 or 1.
  return {.exitStatus = status.kind == ExitStatus::Kind::exited ? status.value : 128 + status.value,
          .bytes = drained.bytes,
          .descriptors = drained.descriptors};
}

TEST_F(AuthorizedOpen, ToolOpensOnlyBlockDevicesItsFormGrants) {
  std::ofstream(root_ + "/dev/sdc").close();
  fs::create_symlink("sdb", root_ + "/dev/sdd");
  // The form also grants the file, the link and the missing node, so the service agrees to those
  // opens and the refusal must come from the tool's own look at the node.
  const AuthorizationExternalForm all = mint({"sys.openfile.readwrite./dev/sdb", "sys.openfile.readwrite./dev/sdc",
                                              "sys.openfile.readwrite./dev/sdd", "sys.openfile.readwrite./dev/sde",
                                              "sys.openfile.readonly./dev/sdb"});
  const AuthorizationExternalForm readOnly = mint({"sys.openfile.readonly./dev/sdb"});
  const std::vector<std::uint8_t> form(all.bytes, all.bytes + sizeof all.bytes);
  const std::vector<std::uint8_t> readOnlyForm(readOnly.bytes, readOnly.bytes + sizeof readOnly.bytes);
  // 33 and 31 bytes: the extra byte is read after a full form, and the short one meets the end of
  // input too early. Both give EINVAL.
  std::vector<std::uint8_t> longForm = form;
  longForm.push_back(0);
  const std::vector<std::uint8_t> shortForm(form.begin(), form.end() - 1);
  const std::vector<std::string> readWrite = {"-stdoutpipe", "-extauth", "-o", "2050", "/dev/sdb"};
  // O_CREAT fails the mask of allowed flags, while O_WRONLY passes the mask and fails the check of
  // the access mode. The flags 2048 are O_NONBLOCK alone, hence a read-only open, for which the
  // read-only form is enough.
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::uint8_t> input;
    int exitStatus;
    std::uint8_t error;
    std::size_t descriptors;
  } cases[] = {
      {"granted", readWrite, form, 0, 0, 1},
      {"granted read-only", {"-stdoutpipe", "-extauth", "-o", "2048", "/dev/sdb"}, readOnlyForm, 0, 0, 1},
      {"read-write not granted", readWrite, readOnlyForm, 1, EPERM, 0},
      {"a file at the node", {"-stdoutpipe", "-extauth", "-o", "2050", "/dev/sdc"}, form, 1, ENOTBLK, 0},
      {"a link at the node", {"-stdoutpipe", "-extauth", "-o", "2050", "/dev/sdd"}, form, 1, ENOTBLK, 0},
      {"no node", {"-stdoutpipe", "-extauth", "-o", "2050", "/dev/sde"}, form, 1, ENOENT, 0},
      {"form one byte short", readWrite, shortForm, 1, EINVAL, 0},
      {"form one byte long", readWrite, longForm, 1, EINVAL, 0},
      {"creating open", {"-stdoutpipe", "-extauth", "-o", std::to_string(O_RDWR | O_CREAT), "/dev/sdb"}, form, 1,
       EINVAL, 0},
      {"write-only open", {"-stdoutpipe", "-extauth", "-o", std::to_string(O_WRONLY), "/dev/sdb"}, form, 1, EINVAL, 0},
      {"flags not decimal", {"-stdoutpipe", "-extauth", "-o", "0x802", "/dev/sdb"}, form, 1, EINVAL, 0},
      {"no -extauth", {"-stdoutpipe", "-o", "2050", "/dev/sdb"}, form, 1, EINVAL, 0},
      {"path outside /dev", {"-stdoutpipe", "-extauth", "-o", "2050", "/tmp/sdb"}, form, 1, EINVAL, 0},
      {"climbing path", {"-stdoutpipe", "-extauth", "-o", "2050", "/dev/../dev/sdb"}, form, 1, EINVAL, 0},
  };
  for (const auto& [label, arguments, input, exitStatus, error, descriptors] : cases) {
    const DirectReply reply = runToolDirectly(arguments, input);
    EXPECT_EQ(reply.exitStatus, exitStatus) << label;
    // Each run sends exactly two bytes, a refused command line included, so the caller always has
    // an errno to read.
    EXPECT_EQ(reply.bytes, (std::vector<std::uint8_t>{0, error})) << label;
    EXPECT_EQ(reply.descriptors, descriptors) << label;
  }
}

TEST_F(AuthorizedOpen, ToolRunOutsideItsInstalledPlaceRefuses) {
  const AuthorizationExternalForm form = mint(exactRights());
  testing::SocketPair in;
  testing::SocketPair out;
  SpawnRequest request;
  // This path does not end in usr/libexec/morve-authopen, so the tool finds no system root and
  // refuses with EPERM, although the form and the arguments are good.
  request.arguments = {MORVE_TEST_AUTHOPEN_TOOL, "-stdoutpipe", "-extauth", "-o", "2050", "/dev/sdb"};
  request.descriptors = {{.childFd = 0, .parentFd = in.second.get()}, {.childFd = 1, .parentFd = out.second.get()}};
  ChildProcess tool = ChildProcess::spawn(MORVE_TEST_AUTHOPEN_TOOL, request);
  in.second.reset();
  out.second.reset();
  ::send(in.first.get(), form.bytes, sizeof form.bytes, MSG_NOSIGNAL);
  in.first.reset();
  const testing::Drained drained = testing::drain(out.first.get());
  // The refusal comes before the form is read, so the tool ends by itself and needs no time limit
  // here.
  EXPECT_EQ(tool.wait(), ExitStatus::exited(1));
  EXPECT_EQ(drained.bytes, (std::vector<std::uint8_t>{0, EPERM}));
  EXPECT_EQ(drained.descriptors, 0u);
}

// ---------------------------------------------------------------------------
// Broker side

TEST_F(AuthorizedOpen, BrokerAcceptsTheSessionsDescriptorAsTheRetainedLiveDescriptor) {
  const AuthorizationExternalForm form = mint(exactRights());
  UniqueFd disk;
  ASSERT_EQ(open(form, disk), V2_PHASEB_AUTHOPEN_OK);
  const alpha_fd_binding bound = binding();
  alpha_fd_binding otherDevice = bound;
  // One number off is enough to make it another device; the rest of the binding stays correct.
  otherDevice.expected_rdev += 1;
  // The pointer starts with a value that is not null and not a record, so finding null afterwards
  // proves that the failed call cleared it.
  alpha_live_fd* live = reinterpret_cast<alpha_live_fd*>(&otherDevice);
  EXPECT_EQ(v2_phaseb_accept_session_writable(disk.get(), "/dev/sdb", &otherDevice, &live),
            V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK);
  EXPECT_EQ(live, nullptr);
  EXPECT_EQ(v2_phaseb_accept_session_writable(disk.get(), "/dev/sdb1", &bound, &live),
            V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK);
  EXPECT_EQ(v2_phaseb_accept_session_writable(-1, "/dev/sdb", &bound, &live), V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK);
  EXPECT_EQ(v2_phaseb_accept_session_writable(disk.get(), "/dev/sdb", nullptr, &live),
            V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK);
  EXPECT_EQ(v2_phaseb_accept_session_writable(disk.get(), "/dev/sdb", &bound, nullptr),
            V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK);

  ASSERT_EQ(v2_phaseb_accept_session_writable(disk.get(), "/dev/sdb", &bound, &live), V2_PHASEB_AUTHOPEN_OK);
  ASSERT_NE(live, nullptr);
  // The session closes its descriptor, so from here on only the broker's copy can be holding the
  // lock.
  disk.reset();
  EXPECT_EQ(v2_phaseb_authopen_exlock_probe(&form, "/dev/sdb", "/dev/sdb1", live, &bound), V2_PHASEB_AUTHOPEN_OK)
      << "the retained copy keeps the session's lock";
  // The record's copy shares one open file description with the session's descriptor. It is the
  // last one, so closing it frees the disk.
  EXPECT_EQ(alpha_live_fd_close(&live), ALPHA_LIVE_FD_OK);
  EXPECT_FALSE(diskLocked());
}

TEST_F(AuthorizedOpen, ReadOnlyOpensAndAcceptanceCheckTheBinding) {
  const AuthorizationExternalForm form = mint(exactRights());
  const alpha_fd_binding bound = binding();
  int32_t fresh = -1;
  ASSERT_EQ(v2_phaseb_authopen_fresh_readonly(&form, "/dev/sdb", &bound, &fresh), V2_PHASEB_AUTHOPEN_OK);
  // Takes over the raw descriptor, which keeps the disk locked until the end of the test; the busy
  // refusal at the end depends on it.
  const UniqueFd readOnly(fresh);
  EXPECT_EQ(::fcntl(readOnly.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  int32_t copy = -1;
  ASSERT_EQ(v2_phaseb_accept_session_readonly(readOnly.get(), "/dev/sdb", &bound, &copy), V2_PHASEB_AUTHOPEN_OK);
  // The accepted descriptor is a second one for the same file, and the caller has to close it
  // separately.
  EXPECT_TRUE(testing::sameFile(copy, readOnly.get()));
  ::close(copy);

  // This open works although the disk is locked, because flock stops only those who ask for the
  // lock. The descriptor is the right disk, and its write access is what makes it unfit as a
  // read-only one.
  const UniqueFd writable(::open((root_ + "/dev/sdb").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(v2_phaseb_accept_session_readonly(writable.get(), "/dev/sdb", &bound, &copy),
            V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK);
  alpha_fd_binding otherSize = bound;
  // One sector more than the disk has.
  otherSize.exact_bytes += 512;
  EXPECT_EQ(v2_phaseb_accept_session_readonly(readOnly.get(), "/dev/sdb", &otherSize, &copy),
            V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK);
  // A partition path is an invalid argument here, whereas v2_phaseb_accept_session_writable
  // answers the same path with NOT_BOUND_DISK.
  EXPECT_EQ(v2_phaseb_accept_session_readonly(readOnly.get(), "/dev/sdb1", &bound, &copy), V2_PHASEB_AUTHOPEN_INVALID);
  // The variable still held the number of the copy closed above, so -1 shows that a refused call
  // resets it.
  EXPECT_EQ(copy, -1);
  int32_t second = -1;
  // The holder has only a read-only descriptor, but its lock is exclusive, so another read-only
  // open is refused too.
  EXPECT_EQ(v2_phaseb_authopen_fresh_readonly(&form, "/dev/sdb", &bound, &second),
            V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED)
      << "busy while the first one is open";
}

TEST_F(AuthorizedOpen, RetainedOpenThroughTheToolKeepsTheLockInTheRecord) {
  const AuthorizationExternalForm form = mint(exactRights());
  const alpha_fd_binding bound = binding();
  alpha_live_fd* live = nullptr;
  // Does in one call what the session's open and the broker's acceptance do in two: the record
  // ends up as the owner of the descriptor and its lock.
  ASSERT_EQ(v2_phaseb_authopen_retained(&form, "/dev/sdb", &bound, &live), V2_PHASEB_AUTHOPEN_OK);
  EXPECT_TRUE(diskLocked());
  EXPECT_EQ(v2_phaseb_authopen_exlock_probe(&form, "/dev/sdb", "/dev/sdb", live, &bound), V2_PHASEB_AUTHOPEN_OK);
  EXPECT_EQ(v2_phaseb_authopen_exlock_probe(&form, "/dev/sdb", "/dev/sdc", live, &bound),
            V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK);
  // The record must be closed before the next open, or that one would fail as busy and the wrong
  // size would never be looked at.
  EXPECT_EQ(alpha_live_fd_close(&live), ALPHA_LIVE_FD_OK);
  alpha_fd_binding otherSize = bound;
  otherSize.exact_bytes += 512;
  // The tool knows nothing of the expected size and opens the disk, so the mismatch is found with
  // the descriptor already received.
  EXPECT_EQ(v2_phaseb_authopen_retained(&form, "/dev/sdb", &otherSize, &live), V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK);
  EXPECT_EQ(live, nullptr);
  EXPECT_FALSE(diskLocked()) << "the tool's descriptor was closed";
}

TEST_F(AuthorizedOpen, ImportNeedsEveryExactRightAndReleaseDestroysThem) {
  const char* partitions[] = {"sdb1", "sdb2"};
  const AuthorizationExternalForm granted = mint(exactRights("sdb", {"sdb1", "sdb2"}));
  // Lacks only the read-only right of sdb2, three of the four rights needed.
  const AuthorizationExternalForm partial = mint(exactRights("sdb", {"sdb1"}));
  const AuthorizationExternalForm unknown{};
  v2_phaseb_authorization* authorization = nullptr;
  // A form the service knows but that lacks a right is NOT_HELD, while one it does not know is
  // FORM_REFUSED. The two results let a caller tell them apart.
  EXPECT_EQ(v2_phaseb_import_granted_authorization(&partial, "sdb", partitions, 2, &authorization),
            V2_PHASEB_RIGHTS_NOT_HELD);
  EXPECT_EQ(v2_phaseb_import_granted_authorization(&unknown, "sdb", partitions, 2, &authorization),
            V2_PHASEB_RIGHTS_FORM_REFUSED);
  EXPECT_EQ(v2_phaseb_import_granted_authorization(nullptr, "sdb", partitions, 2, &authorization),
            V2_PHASEB_RIGHTS_INVALID);
  EXPECT_EQ(authorization, nullptr);

  ASSERT_EQ(v2_phaseb_import_granted_authorization(&granted, "sdb", partitions, 2, &authorization),
            V2_PHASEB_RIGHTS_OK);
  ASSERT_NE(authorization, nullptr);
  UniqueFd disk;
  ASSERT_EQ(open(granted, disk), V2_PHASEB_AUTHOPEN_OK) << "importing leaves the user's form usable";
  // The lock has to go before the last open, so that its failure can be blamed on the destroyed
  // rights and not on a busy disk.
  disk.reset();
  v2_phaseb_release_authorization(&authorization);
  EXPECT_EQ(authorization, nullptr);
  // Releasing again, or through a null pointer, must do nothing, so clean-up code can call it
  // without checking.
  v2_phaseb_release_authorization(&authorization);
  v2_phaseb_release_authorization(nullptr);
  EXPECT_EQ(open(granted, disk), V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED) << "released with its rights destroyed";
  // The answer is FORM_REFUSED and not NOT_HELD: the release removed the form at the service, and
  // the user's copy of the bytes is worthless.
  EXPECT_EQ(v2_phaseb_import_granted_authorization(&granted, "sdb", partitions, 2, &authorization),
            V2_PHASEB_RIGHTS_FORM_REFUSED);
}

TEST_F(AuthorizedOpen, ImportForAnObservationTakesItsDiskAndPartitions) {
  const testing::FakeUsbDisk usb(*loop_);
  const v2_phaseb_roots roots = usb.roots();
  v2_phaseb_target_observation observation{};
  ASSERT_EQ(v2_phaseb_observe_target_at(&roots, "sdb", &observation), V2_PHASEB_OK);
  // The observation has to report two partitions, since the names to be checked come from it and
  // not from the caller.
  ASSERT_EQ(observation.child_count, 2u);
  const AuthorizationExternalForm granted = mint(exactRights("sdb", {"sdb1", "sdb2"}));
  // Covers the disk and sdb2 but not sdb1, so an import that looked only at the disk's own rights
  // would wrongly accept it.
  const AuthorizationExternalForm partial = mint(exactRights("sdb", {"sdb2"}));
  v2_phaseb_authorization* authorization = nullptr;
  EXPECT_EQ(v2_phaseb_import_granted_for_observation(&partial, &observation, &authorization),
            V2_PHASEB_RIGHTS_NOT_HELD);
  ASSERT_EQ(v2_phaseb_import_granted_for_observation(&granted, &observation, &authorization), V2_PHASEB_RIGHTS_OK);
  v2_phaseb_release_authorization(&authorization);

  v2_phaseb_target_observation invalid = observation;
  // The form still grants everything, so the refusal is about the observation alone: a sector size
  // other than 512 makes it unusable.
  invalid.logical_sector_bytes = 4096;
  EXPECT_EQ(v2_phaseb_import_granted_for_observation(&granted, &invalid, &authorization), V2_PHASEB_RIGHTS_INVALID);
  EXPECT_EQ(v2_phaseb_import_granted_for_observation(&granted, nullptr, &authorization), V2_PHASEB_RIGHTS_INVALID);
  EXPECT_EQ(v2_phaseb_import_granted_for_observation(&granted, &observation, nullptr), V2_PHASEB_RIGHTS_INVALID);
}

}  // namespace
}  // namespace morve
