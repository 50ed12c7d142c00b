/*
 * Exercises the C calls that open a handle on a USB disk, unmount it, claim it exclusively and
 * give the claim back. Binding, handle and mount-table rules are checked with forged pointers and
 * written text files; the rest runs against a loop device presented as disk sdb through a fake
 * sysfs tree. The order under test is open, unmount, claim, then a release that needs proof that
 * the live descriptor was closed. Operation, target and generation texts are shared by the three
 * binding kinds, which is what lets handle, proof and carrier records match. Kernel state is
 * checked from outside, by mounting or opening the loop device exclusively.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/native/disk_claim_testing.h"
#include "core/native/native.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/tests/fake_logind.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using morve::Semaphore;
using morve::UniqueFd;
using morve::testing::FakeUsbDisk;
using morve::testing::LoopDevice;
using morve::testing::SystemBusAddress;

// 64 << 20 is 67108864 bytes, or 131072 sectors of 512 bytes. The loop device is created with this
// size, and the plain binding carries the same number.
constexpr std::uint64_t kLoopBytes = 64ull << 20;
// 36 characters, so clearing index 35 makes it one short. The digests below have 64 characters,
// and index 63 is their last.
constexpr const char* kOperation = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kTargetDigest = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kGenerationDigest = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr const char* kOtherDigest = "3333333333333333333333333333333333333333333333333333333333333333";

// Zeroes the whole field before copying, so a short text leaves nothing of a longer earlier one
// behind. The copy stops at N bytes: a text of N or more characters fills the field and leaves no
// terminator.
template <std::size_t N>
void setText(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// ---------------------------------------------------------------------------
// Bindings and the mount probe (no devices needed)

v2_phaseb_da_binding plainBinding() {
  // Satisfies the format rules without naming a real device. The media ID 7 only has to be nonzero
  // here; the device tests replace it, and the size, with observed values.
  v2_phaseb_da_binding binding{};
  setText(binding.operation_uuid, kOperation);
  setText(binding.target_digest, kTargetDigest);
  setText(binding.generation_digest, kGenerationDigest);
  setText(binding.whole_disk, "sdb");
  binding.expected_media_registry_id = 7;
  binding.exact_bytes = kLoopBytes;
  binding.logical_sector_bytes = 512;
  return binding;
}

TEST(DiskClaimBinding, RefusesEveryBrokenRule) {
  // The unchanged binding must pass first. Otherwise the refusals below could all come from some
  // unrelated fault in it.
  const v2_phaseb_da_binding plain = plainBinding();
  EXPECT_TRUE(v2_phaseb_da_binding_valid(&plain));
  const std::vector<std::pair<const char*, std::function<void(v2_phaseb_da_binding&)>>> cases = {
      {"short uuid", [](auto& b) { b.operation_uuid[35] = 0; }},
      {"uppercase digest", [](auto& b) { b.target_digest[0] = 'A'; }},
      {"short generation", [](auto& b) { b.generation_digest[63] = 0; }},
      {"partition", [](auto& b) { setText(b.whole_disk, "sdb1"); }},
      {"device path", [](auto& b) { setText(b.whole_disk, "/dev/sdb"); }},
      {"unterminated name", [](auto& b) { std::memset(b.whole_disk, 'a', sizeof b.whole_disk); }},
      {"no media id", [](auto& b) { b.expected_media_registry_id = 0; }},
      {"no size", [](auto& b) { b.exact_bytes = 0; }},
      {"4096-byte sectors", [](auto& b) { b.logical_sector_bytes = 4096; }},
  };
  for (const auto& [name, change] : cases) {
    // A fresh copy for each case, so exactly one rule is broken at a time and the name printed on
    // failure points to it.
    v2_phaseb_da_binding binding = plainBinding();
    change(binding);
    EXPECT_FALSE(v2_phaseb_da_binding_valid(&binding)) << name;
    // The out pointer starts as a non-null value that is no handle. Finding null afterwards
    // therefore proves that open wrote to it even though it refused the binding.
    v2_phaseb_da_handle* handle = reinterpret_cast<v2_phaseb_da_handle*>(&binding);
    EXPECT_EQ(v2_phaseb_da_open(&binding, &handle), V2_PHASEB_DA_INVALID) << name;
    EXPECT_EQ(handle, nullptr) << name << ": the out handle is cleared on entry";
  }
  EXPECT_EQ(v2_phaseb_da_open(nullptr, nullptr), V2_PHASEB_DA_INVALID);
}

TEST(DiskClaimHandles, UnknownHandlesAreRefusedNeverRead) {
  // The pointer leads to readable memory that open never returned as a handle. The refusal code
  // depends on the call: revalidate and unmount report identity, claim reports busy, continuity is
  // refused, and the releases report an invalid argument.
  v2_phaseb_da_binding notAHandle = plainBinding();
  auto* forged = reinterpret_cast<v2_phaseb_da_handle*>(&notAHandle);
  EXPECT_EQ(v2_phaseb_da_revalidate(forged), V2_PHASEB_DA_IDENTITY);
  EXPECT_EQ(v2_phaseb_da_unmount(forged), V2_PHASEB_DA_IDENTITY);
  EXPECT_EQ(v2_phaseb_da_claim(forged), V2_PHASEB_DA_BUSY);
  EXPECT_EQ(v2_phaseb_da_claim_continuity(forged, &notAHandle), V2_PHASEB_DA_REFUSED);
  EXPECT_EQ(v2_phaseb_da_release(&forged), V2_PHASEB_DA_INVALID);
  EXPECT_EQ(v2_phaseb_da_release_readonly_probe(&forged), V2_PHASEB_DA_INVALID);
  // A refused release leaves the caller's pointer as it was; only a release that ends the handle
  // clears it.
  EXPECT_NE(forged, nullptr);
  EXPECT_EQ(v2_phaseb_da_release(nullptr), V2_PHASEB_DA_INVALID);
  v2_phaseb_da_handle* none = nullptr;
  EXPECT_EQ(v2_phaseb_da_release(&none), V2_PHASEB_DA_INVALID);
}

// Runs the unmounted probe on tables written to a temporary folder, so mounts and swap can be
// invented freely without touching the machine's own.
class MountProbe : public ::testing::Test {
 protected:
  // Rewrites both tables on each call, so successive probes in one test don't see each other's
  // lines. The swaps file has its heading line even when no swap is listed.
  int32_t probe(const std::string& name, const std::string& mountTable, const std::string& swaps = "") {
    FakeUsbDisk::write(top_ / "mountinfo", mountTable);
    FakeUsbDisk::write(top_ / "swaps", "Filename\tType\tSize\tUsed\tPriority\n" + swaps);
    // The options hold bare character pointers, so these strings need names that live until the
    // probe has returned.
    const std::string sysfs = (top_ / "sys").string();
    const std::string mountInfo = (top_ / "mountinfo").string();
    const std::string swapsPath = (top_ / "swaps").string();
    const v2_phaseb_da_options options{
        {sysfs.c_str(), nullptr, nullptr}, mountInfo.c_str(), swapsPath.c_str(), nullptr, 0};
    return v2_phaseb_da_probe_unmounted_at(&options, name.c_str());
  }

  const morve::testing::TemporaryFolder top_{"morve-probe"};
};

// A mount of a different disk, put in front of the line under test. Alone it must give OK, which
// shows that an unrelated mount doesn't make sdb busy.
constexpr const char* kRootLine = "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n";

TEST_F(MountProbe, FindsTheDiskAndItsPartitionsBySource) {
  EXPECT_EQ(probe("sdb", kRootLine), V2_PHASEB_DA_OK);
  EXPECT_EQ(probe("sdb", std::string(kRootLine) + "40 22 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n"),
            V2_PHASEB_DA_BUSY);
  // The optional field master:3 stands before the lone dash, while the vfat line above has none.
  // The source therefore has to be found relative to the dash, not by a fixed field count.
  EXPECT_EQ(probe("sdb", std::string(kRootLine) + "40 22 8:16 / /mnt rw master:3 - ext2 /dev/sdb rw\n"),
            V2_PHASEB_DA_BUSY);
  // Another disk whose name begins with this one's is not this disk.
  EXPECT_EQ(probe("sdb", std::string(kRootLine) + "40 22 8:33 / /mnt rw - ext2 /dev/sdba1 rw\n"),
            V2_PHASEB_DA_OK);
}

TEST_F(MountProbe, ReadsEscapedPathsAndRefusesMalformedTables) {
  // \040 is the octal escape for a blank in mount tables. The escaped path stays one field, so the
  // source /dev/sdb1 is still found and the disk is busy.
  EXPECT_EQ(
      probe("sdb", std::string(kRootLine) + "40 22 8:17 / /media/my\\040stick rw - vfat /dev/sdb1 rw\n"),
      V2_PHASEB_DA_BUSY);
  // A line that cannot be read could be a mount of the disk.
  // A mount without a source has an empty field.
  EXPECT_EQ(probe("sdb", std::string(kRootLine) + "41 22 0:52 / /run/x rw - tmpfs  rw\n"), V2_PHASEB_DA_OK);
  // The dash before the filesystem type is missing, so the fields after it can't be placed. The
  // answer is a resource error rather than OK.
  EXPECT_EQ(probe("sdb", std::string(kRootLine) + "40 22 8:17 / /media/stick rw vfat /dev/sdb1 rw\n"),
            V2_PHASEB_DA_RESOURCE);
  // The source names sdc1, a different disk, yet the unreadable device number still fails the
  // probe: one malformed line spoils the answer for the whole table.
  EXPECT_EQ(probe("sdb", std::string(kRootLine) + "40 22 eight / /m rw - vfat /dev/sdc1 rw\n"),
            V2_PHASEB_DA_RESOURCE);
  // Only a whole-disk name is accepted: a partition, a path, an empty name and a name of another
  // pattern are refused as invalid, although the table itself is fine.
  for (const char* bad : {"sdb1", "/dev/sdb", "", "disk4"}) {
    EXPECT_EQ(probe(bad, kRootLine), V2_PHASEB_DA_INVALID) << bad;
  }
  EXPECT_EQ(v2_phaseb_da_probe_unmounted(nullptr), V2_PHASEB_DA_INVALID);
}

// ---------------------------------------------------------------------------
// A real loop device described as the USB stick sdb

class DiskClaim : public ::testing::Test {
 protected:
  // Builds the loop device first, then the fake disk on top of it, and observes the target last,
  // when the partitions are gone. The tests get their media ID and size from that observation.
  void SetUp() override {
    std::string whyNot;
    loop_ = LoopDevice::create(kLoopBytes, 512, whyNot);
    // loop_ is dereferenced on the next line, so setup has to end here without a device. TearDown
    // still runs after a skip and copes, since the mount list is empty and resetting empty
    // pointers does nothing.
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
    // The fixture's partitions carry device numbers of whatever this machine
    // has as 8:17 and 8:18; an unmount must never reach those.
    fs::remove_all(disk_->diskDirectory() / "sdb1");
    fs::remove_all(disk_->diskDirectory() / "sdb2");
    work_ = fs::path(disk_->nodePath()).parent_path().parent_path() / "work";
    fs::create_directories(work_);
    // A blank in the name: the mount table writes it escaped.
    mountPoint_ = work_ / "mount point";
    fs::create_directories(mountPoint_);
    roots_ = disk_->roots();
    // Only the roots are set. Tests that need another mount table, swap list, systemd folder or
    // time limit copy these options and change that one field.
    options_ = {roots_, nullptr, nullptr, nullptr, 0};
    ASSERT_EQ(v2_phaseb_observe_target_at(&roots_, "sdb", &observation_), V2_PHASEB_OK);
  }

  void TearDown() override {
    // Last mounted, first detached, so a mount inside or on top of another goes before the one
    // beneath it. Paths that a test's unmount already took off merely fail here, and the result is
    // ignored. MNT_DETACH keeps a busy mount from blocking the cleanup.
    for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount) {
      ::umount2(mount->c_str(), MNT_DETACH);
    }
    // The exclusive descriptor is closed before the loop device goes away, and the fake disk,
    // which was built from the loop device, is destroyed before it.
    exclusive_.reset();
    disk_.reset();
    loop_.reset();
  }

  // The binding that matches the disk as SetUp saw it. Tests alter a copy of it to provoke a
  // particular refusal.
  v2_phaseb_da_binding binding() const {
    v2_phaseb_da_binding binding = plainBinding();
    binding.expected_media_registry_id = observation_.media_registry_id;
    binding.exact_bytes = observation_.exact_bytes;
    return binding;
  }

  // Describes the same operation for the descriptor side, which identifies the disk by its encoded
  // device number instead of a media ID. The three texts equal those in binding(), as the
  // proof-gated releases require.
  alpha_fd_binding fdBinding() const {
    alpha_fd_binding binding{};
    setText(binding.operation_uuid, kOperation);
    setText(binding.target_digest, kTargetDigest);
    setText(binding.generation_digest, kGenerationDigest);
    EXPECT_TRUE(alpha_fd_rdev_encode(loop_->device(), &binding.expected_rdev));
    binding.exact_bytes = loop_->bytes();
    binding.logical_sector_bytes = 512;
    return binding;
  }

  v2_carrier_binding carrierBinding() const {
    v2_carrier_binding binding{};
    setText(binding.operation_uuid, kOperation);
    setText(binding.target_digest, kTargetDigest);
    setText(binding.generation_digest, kGenerationDigest);
    return binding;
  }

  // A failed open is recorded but doesn't stop the test, and the returned handle is then null.
  // Tests that depend on it most assert on it themselves.
  v2_phaseb_da_handle* openHandle(const v2_phaseb_da_options& options) {
    v2_phaseb_da_handle* handle = nullptr;
    const v2_phaseb_da_binding bound = binding();
    EXPECT_EQ(v2_phaseb_da_open_at(&options, &bound, &handle), V2_PHASEB_DA_OK);
    return handle;
  }
  v2_phaseb_da_handle* openHandle() { return openHandle(options_); }

  // Goes through the required order, since a claim without a completed unmount is answered with
  // busy. The caller must finish with a proof-gated release, because the plain one refuses a
  // claimed handle.
  v2_phaseb_da_handle* claimedHandle() {
    v2_phaseb_da_handle* handle = openHandle();
    EXPECT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_OK);
    EXPECT_EQ(v2_phaseb_da_claim(handle), V2_PHASEB_DA_OK);
    return handle;
  }

  // The retained descriptor's closing proof, as the live operation gets it.
  alpha_fd_closed_proof* closingProof() {
    const alpha_fd_binding bound = fdBinding();
    alpha_live_fd* live = nullptr;
    {
      // Opened without O_EXCL, so this succeeds even while the handle holds its exclusive claim.
      // The session descriptor closes at the end of the block; the accepted record outlives it and
      // is closed separately below to yield the proof.
      const UniqueFd session(::open(loop_->path().c_str(), O_RDWR | O_CLOEXEC));
      EXPECT_TRUE(session.valid());
      EXPECT_EQ(alpha_live_fd_accept(session.get(), &bound, &live), ALPHA_LIVE_FD_OK);
    }
    alpha_fd_closed_proof* proof = nullptr;
    EXPECT_EQ(alpha_live_fd_close_before_handoff(&live, &bound, &proof), ALPHA_LIVE_FD_OK);
    return proof;
  }

  // Takes the handle by reference so that the release can clear the caller's own pointer. A new
  // proof is made for each call because a successful release consumes it.
  int32_t releaseWithProof(v2_phaseb_da_handle*& handle) {
    alpha_fd_closed_proof* proof = closingProof();
    const alpha_fd_binding bound = fdBinding();
    return v2_phaseb_da_release_before_carrier(&handle, &proof, &bound);
  }

  bool makeFilesystem() {
    // -F makes mke2fs go ahead without asking. A missing tool gives a nonzero shell status, so the
    // caller gets false and can skip instead of failing.
    const std::string command = "mke2fs -q -F -t ext2 '" + loop_->path() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  int mountNode(const fs::path& at) {
    const int result = ::mount(disk_->nodePath().c_str(), at.c_str(), "ext2", 0, nullptr);
    // errno is saved at once, since growing the vector may change it. Only a successful mount is
    // recorded for TearDown, so the EBUSY attempts leave no entry.
    const int error = errno;
    if (result == 0) mounts_.push_back(at);
    return result == 0 ? 0 : error;
  }

  // errno of an exclusive open of the loop device by someone else, 0 when
  // it succeeds (the open is then kept until takeBackExclusive).
  int exclusiveOpenError() {
    // On a block device, O_EXCL without O_CREAT asks the kernel for an exclusive hold. It fails
    // with EBUSY while the device is mounted or another descriptor holds it that way, which makes
    // it an outside check on the claim.
    UniqueFd fd(::open(loop_->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    if (!fd) return errno;
    exclusive_ = std::move(fd);
    return 0;
  }
  // Needed before the next mount, claim or exclusive open in the same test; otherwise the test's
  // own descriptor would answer it with EBUSY.
  void takeBackExclusive() { exclusive_.reset(); }

  bool mountedNow() const {
    std::ifstream table("/proc/self/mountinfo");
    std::ostringstream text;
    text << table.rdbuf();
    // Searches by device number, not path, so bind mounts and mounts covered by another are found
    // too. The blanks on both sides matter: " 7:3 " matches neither 7:30 nor 17:3.
    const std::string wanted =
        " " + std::to_string(major(loop_->device())) + ":" + std::to_string(minor(loop_->device())) + " ";
    return text.str().find(wanted) != std::string::npos;
  }

  // Changes the sequence number in the fake sysfs only. To the code under test this looks like a
  // different attachment, while the loop device itself stays in place and usable.
  void setDiskSequence(std::uint64_t sequence) {
    FakeUsbDisk::write(disk_->diskDirectory() / "diskseq", std::to_string(sequence) + "\n");
  }

  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<FakeUsbDisk> disk_;
  fs::path work_;
  fs::path mountPoint_;
  std::vector<fs::path> mounts_;
  v2_phaseb_roots roots_{};
  v2_phaseb_da_options options_{};
  v2_phaseb_target_observation observation_{};
  UniqueFd exclusive_;
};

TEST_F(DiskClaim, UnmountsEveryMountThenClaimKeepsTheKernelFromMountingOrHandingItOn) {
  if (!makeFilesystem()) MORVE_SKIP_PRIVILEGED() << "mke2fs could not make an ext2 filesystem";
  ASSERT_EQ(mountNode(mountPoint_), 0);
  // A second mount of the same filesystem elsewhere.
  const fs::path bound = work_ / "bound";
  fs::create_directories(bound);
  // The bind mount gives the same device number a second line in the mount table. A single unmount
  // call has to take off both.
  ASSERT_EQ(::mount(mountPoint_.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
  mounts_.push_back(bound);
  ASSERT_TRUE(mountedNow());

  v2_phaseb_da_handle* handle = openHandle();
  ASSERT_NE(handle, nullptr);
  // The early claim is turned down without spoiling the handle: the unmount that follows on the
  // same handle must still succeed.
  EXPECT_EQ(v2_phaseb_da_claim(handle), V2_PHASEB_DA_BUSY) << "claim needs the unmount first";
  ASSERT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_OK);
  EXPECT_FALSE(mountedNow());
  EXPECT_EQ(v2_phaseb_da_probe_unmounted_at(&options_, "sdb"), V2_PHASEB_DA_OK);
  EXPECT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_IDENTITY) << "a second unmount";

  ASSERT_EQ(v2_phaseb_da_claim(handle), V2_PHASEB_DA_OK);
  // The kernel won't mount a block device that someone else holds exclusively, so this checks the
  // claim itself and not just the result code.
  EXPECT_EQ(mountNode(mountPoint_), EBUSY);
  EXPECT_EQ(exclusiveOpenError(), EBUSY);
  EXPECT_EQ(v2_phaseb_da_claim(handle), V2_PHASEB_DA_BUSY) << "a second claim";
  EXPECT_EQ(v2_phaseb_da_revalidate(handle), V2_PHASEB_DA_OK);
  const v2_phaseb_da_binding bound0 = binding();
  EXPECT_EQ(v2_phaseb_da_claim_continuity(handle, &bound0), V2_PHASEB_DA_OK);

  // Nothing gives the claim back before the closing proof.
  EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_BUSY);
  ASSERT_NE(handle, nullptr);
  alpha_fd_binding otherOperation = fdBinding();
  // One differing digest is enough for a refusal. Handle, claim and proof must all survive it,
  // because the same proof is used for the valid release below.
  setText(otherOperation.generation_digest, kOtherDigest);
  alpha_fd_closed_proof* proof = closingProof();
  EXPECT_EQ(v2_phaseb_da_release_before_carrier(&handle, &proof, &otherOperation), V2_PHASEB_DA_REFUSED);
  EXPECT_EQ(exclusiveOpenError(), EBUSY);

  const alpha_fd_binding fd = fdBinding();
  EXPECT_EQ(v2_phaseb_da_release_before_carrier(&handle, &proof, &fd), V2_PHASEB_DA_OK);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(proof, nullptr) << "the proof is consumed";
  EXPECT_EQ(exclusiveOpenError(), 0);
  // The successful check above kept its descriptor open. It must be closed before the mount, which
  // would otherwise fail with EBUSY because of the test itself.
  takeBackExclusive();
  EXPECT_EQ(mountNode(mountPoint_), 0) << "mounts work again once the claim is given back";
}

TEST_F(DiskClaim, ReleaseAfterRemoteProofsWaitsForTheCarriersExit) {
  // The child waits on this pipe, so the parent decides when the carrier exits: closing the write
  // end lets the read return 0.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t carrier = ::fork();
  ASSERT_GE(carrier, 0);
  if (carrier == 0) {
    // The child closes its own copy of the write end first; while that stayed open, the read could
    // never see the end of the pipe. It leaves through _exit so that the test program's exit
    // handlers don't run a second time in the child.
    char byte;
    ::close(gate[1]);
    while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  const v2_carrier_binding carrierBound = carrierBinding();
  v2_remote_carrier* record = nullptr;
  ASSERT_EQ(v2_remote_carrier_create(carrier, &carrierBound, &record), V2_REMOTE_CARRIER_CREATED);

  v2_phaseb_da_handle* handle = claimedHandle();
  alpha_fd_closed_proof* proof = closingProof();
  const alpha_fd_binding fd = fdBinding();
  // Everything but the carrier's exit is in order, so the refusal can only be due to the running
  // process. Record and proof must stay intact, as the second attempt passes the same ones.
  EXPECT_EQ(v2_phaseb_da_release_after_remote_proofs(&handle, &record, &carrierBound, &proof, &fd),
            V2_PHASEB_DA_REFUSED);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(exclusiveOpenError(), EBUSY) << "the claim is kept while the carrier runs";

  ::close(gate[1]);
  int status = 0;
  // Reaps the child, so the process has certainly ended before polling begins. What remains to
  // wait for is the record noticing it.
  ASSERT_EQ(::waitpid(carrier, &status, 0), carrier);
  // The exit is seen within moments; a bounded wait, so a watch that never
  // sees it fails the test instead of hanging it.
  for (int waited = 0; waited < 10000 && v2_remote_carrier_poll(record, &carrierBound) == V2_REMOTE_CARRIER_RUNNING;
       ++waited) {
    ::usleep(1000);
  }
  ASSERT_NE(v2_remote_carrier_poll(record, &carrierBound), V2_REMOTE_CARRIER_RUNNING)
      << "the carrier's exit was not seen within ten seconds";
  EXPECT_EQ(v2_phaseb_da_release_after_remote_proofs(&handle, &record, &carrierBound, &proof, &fd),
            V2_PHASEB_DA_OK);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(proof, nullptr);
  EXPECT_EQ(exclusiveOpenError(), 0);
}

TEST_F(DiskClaim, EveryResultCodeIsReachable) {
  // One way to reach each result code. The cases share one disk and run in order, so each one
  // gives back its handle, its exclusive open and the disk sequence before the next starts.
  struct Case {
    int32_t expected;
    const char* what;
    std::function<int32_t()> run;
  };
  const std::vector<Case> cases = {
      {V2_PHASEB_DA_INVALID, "a binding with 4096-byte sectors",
       [&] {
         v2_phaseb_da_binding bound = binding();
         bound.logical_sector_bytes = 4096;
         v2_phaseb_da_handle* handle = nullptr;
         return v2_phaseb_da_open_at(&options_, &bound, &handle);
       }},
      {V2_PHASEB_DA_RESOURCE, "a mount table that cannot be read",
       [&] {
         const std::string missing = (work_ / "no-mountinfo").string();
         v2_phaseb_da_options options = options_;
         options.mountinfo_path = missing.c_str();
         v2_phaseb_da_handle* handle = openHandle(options);
         // Opening works without a readable mount table, but unmounting doesn't: if the table
         // can't be read, mounts of the disk can't be ruled out.
         const int32_t result = v2_phaseb_da_unmount(handle);
         v2_phaseb_da_release(&handle);
         return result;
       }},
      {V2_PHASEB_DA_IDENTITY, "another media registry ID",
       [&] {
         v2_phaseb_da_binding bound = binding();
         bound.expected_media_registry_id += 1;
         v2_phaseb_da_handle* handle = nullptr;
         return v2_phaseb_da_open_at(&options_, &bound, &handle);
       }},
      {V2_PHASEB_DA_BUSY, "a disk someone else holds exclusively",
       [&] {
         v2_phaseb_da_handle* handle = openHandle();
         // The unmount has to come first. Without it the claim would be busy for lack of an
         // unmount, and the case would pass without testing the foreign hold.
         v2_phaseb_da_unmount(handle);
         EXPECT_EQ(exclusiveOpenError(), 0);
         const int32_t result = v2_phaseb_da_claim(handle);
         takeBackExclusive();
         v2_phaseb_da_release(&handle);
         return result;
       }},
      {V2_PHASEB_DA_TIMEOUT, "an unmount that outlasts its limit",
       [&] {
         v2_phaseb_da_options options = options_;
         options.request_limit_ms = 50;
         v2_phaseb_da_handle* handle = openHandle(options);
         auto gate = std::make_shared<Semaphore>();
         // Blocks the handle's queue so that the unmount can't start within its 50 ms. The closure
         // owns a share of the gate, which keeps the semaphore alive for the worker however late
         // it finishes.
         morve::testing::runOnDiskClaimQueue(handle, [gate] { gate->wait(); });
         const int32_t result = v2_phaseb_da_unmount(handle);
         gate->signal();
         EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_OK);
         return result;
       }},
      {V2_PHASEB_DA_VANISHED, "a disk that vanished while the handle was open",
       [&] {
         v2_phaseb_da_handle* handle = openHandle();
         setDiskSequence(FakeUsbDisk::kDiskSequence + 1);
         const int32_t result = v2_phaseb_da_release(&handle);
         // Restores the number for the next case, whose handle would otherwise be opened against
         // the altered attachment.
         setDiskSequence(FakeUsbDisk::kDiskSequence);
         return result;
       }},
      {V2_PHASEB_DA_REFUSED, "continuity with another generation",
       [&] {
         v2_phaseb_da_handle* handle = claimedHandle();
         v2_phaseb_da_binding other = binding();
         setText(other.generation_digest, kOtherDigest);
         const int32_t result = v2_phaseb_da_claim_continuity(handle, &other);
         // The failed comparison must not harm the claim, so the ordinary release with a matching
         // proof still succeeds.
         EXPECT_EQ(releaseWithProof(handle), V2_PHASEB_DA_OK);
         return result;
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST_F(DiskClaim, StackedDevicesAndSwapAreRefused) {
  // sysfs lists the devices stacked on a disk in its holders folder. The entry here stands for a
  // mapped device using the whole disk.
  const fs::path holder = disk_->diskDirectory() / "holders" / "dm-0";
  fs::create_directories(holder);
  v2_phaseb_da_handle* handle = openHandle();
  EXPECT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_BUSY);
  EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_OK);
  // Removed before the next part, so that the next refusal can only come from the partition's own
  // holder.
  fs::remove(holder);

  // A partition with a volume group on it. Its device number is one no
  // mount can have; the refusal comes before any unmount anyway.
  disk_->addPartition("sdb1", 1, FakeUsbDisk::kFirstPartitionSectors);
  FakeUsbDisk::write(disk_->diskDirectory() / "sdb1" / "dev", "0:0\n");
  fs::create_directories(disk_->diskDirectory() / "sdb1" / "holders" / "dm-1");
  handle = openHandle();
  EXPECT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_BUSY);
  EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_OK);
  fs::remove_all(disk_->diskDirectory() / "sdb1");

  const fs::path swaps = work_ / "swaps";
  // The swap entry names the disk's node in this fixture. The handle's unmount and the standalone
  // probe read the same list and must agree that the disk is busy.
  FakeUsbDisk::write(swaps, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" +
                                disk_->nodePath().string() + "\tpartition\t65532\t0\t-2\n");
  const std::string swapsPath = swaps.string();
  v2_phaseb_da_options options = options_;
  options.swaps_path = swapsPath.c_str();
  handle = openHandle(options);
  EXPECT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_BUSY);
  EXPECT_EQ(v2_phaseb_da_probe_unmounted_at(&options, "sdb"), V2_PHASEB_DA_BUSY);
  EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_OK);
}

TEST_F(DiskClaim, MountsOfOtherFilesystemsAreNeverTakenOff) {
  if (!makeFilesystem()) MORVE_SKIP_PRIVILEGED() << "mke2fs could not make an ext2 filesystem";
  // Something else mounted inside the disk's filesystem keeps it busy.
  ASSERT_EQ(mountNode(mountPoint_), 0);
  const fs::path inner = mountPoint_ / "inner";
  fs::create_directories(inner);
  ASSERT_EQ(::mount("tmpfs", inner.c_str(), "tmpfs", 0, nullptr), 0);
  mounts_.push_back(inner);
  v2_phaseb_da_handle* handle = openHandle();
  EXPECT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_BUSY);
  // The refusal must leave the disk's own mount in place. The plain umount2 of the inner tmpfs
  // below then shows that this one wasn't touched either.
  EXPECT_TRUE(mountedNow());
  EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_OK);
  ASSERT_EQ(::umount2(inner.c_str(), 0), 0);
  mounts_.pop_back();

  // Something else mounted over it hides it: unmounting that path would
  // take the other filesystem off instead.
  ASSERT_EQ(::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, nullptr), 0);
  // The path is now in the list twice, once for each layer. Each umount2 takes off only the top
  // one, so cleanup needs both entries.
  mounts_.push_back(mountPoint_);
  handle = openHandle();
  EXPECT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_BUSY);
  EXPECT_TRUE(mountedNow());
  EXPECT_EQ(::umount2(mountPoint_.c_str(), 0), 0) << "the covering tmpfs is still there";
  mounts_.pop_back();
  EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_OK);
}

TEST_F(DiskClaim, TimedOutHandlesStayClosableAndHoldNoClaim) {
  v2_phaseb_da_options options = options_;
  options.request_limit_ms = 50;
  v2_phaseb_da_handle* handle = openHandle(options);
  // This unmount runs before the queue is blocked, so it fits in the 50 ms and leaves the handle
  // ready for a claim.
  ASSERT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_OK);

  auto gate = std::make_shared<Semaphore>();
  ASSERT_TRUE(morve::testing::runOnDiskClaimQueue(handle, [gate] { gate->wait(); }));
  EXPECT_EQ(v2_phaseb_da_claim(handle), V2_PHASEB_DA_TIMEOUT);
  // Failed for good: no second claim, no proof-gated release.
  EXPECT_EQ(v2_phaseb_da_claim(handle), V2_PHASEB_DA_BUSY);
  EXPECT_EQ(v2_phaseb_da_release_readonly_probe(&handle), V2_PHASEB_DA_REFUSED);
  const v2_phaseb_da_binding bound = binding();
  EXPECT_EQ(v2_phaseb_da_claim_continuity(handle, &bound), V2_PHASEB_DA_REFUSED);
  alpha_fd_closed_proof* proof = closingProof();
  const alpha_fd_binding fd = fdBinding();
  EXPECT_EQ(v2_phaseb_da_release_before_carrier(&handle, &proof, &fd), V2_PHASEB_DA_REFUSED);
  // The refused release didn't consume the proof, so it can still be consumed here, which also
  // disposes of it.
  EXPECT_EQ(alpha_fd_closed_proof_consume(&proof), ALPHA_LIVE_FD_OK);

  // The abandoned request gets its turn, and takes nothing.
  gate->signal();
  // Queued behind the abandoned claim. Once it has run, that claim has had its turn, and the
  // exclusive open below tests the outcome instead of racing with it.
  auto ran = std::make_shared<Semaphore>();
  ASSERT_TRUE(morve::testing::runOnDiskClaimQueue(handle, [ran] { ran->signal(); }));
  ran->wait();
  EXPECT_EQ(exclusiveOpenError(), 0);
  // Closed here because the same check is repeated after the release; a descriptor still held
  // would make the second open fail with EBUSY.
  takeBackExclusive();

  EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_OK);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(exclusiveOpenError(), 0);
}

TEST_F(DiskClaim, AStuckQueueDoesNotHoldUpTheRelease) {
  v2_phaseb_da_options options = options_;
  options.request_limit_ms = 50;
  v2_phaseb_da_handle* handle = openHandle(options);
  // Shared with the closure because the worker may still be inside wait() when this test function
  // returns.
  auto gate = std::make_shared<Semaphore>();
  ASSERT_TRUE(morve::testing::runOnDiskClaimQueue(handle, [gate] { gate->wait(); }));
  EXPECT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_TIMEOUT);
  // The queue's worker is still blocked; the release returns all the same.
  EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_OK);
  EXPECT_EQ(handle, nullptr);
  gate->signal();
}

TEST_F(DiskClaim, AVanishedDiskFailsEveryIdentityCheckAndTheReleaseSaysSo) {
  v2_phaseb_da_handle* handle = claimedHandle();
  setDiskSequence(FakeUsbDisk::kDiskSequence + 1);
  EXPECT_EQ(v2_phaseb_da_revalidate(handle), V2_PHASEB_DA_IDENTITY);
  const v2_phaseb_da_binding bound = binding();
  EXPECT_EQ(v2_phaseb_da_claim_continuity(handle, &bound), V2_PHASEB_DA_IDENTITY);
  // Even the same sequence number again is not the same attachment.
  setDiskSequence(FakeUsbDisk::kDiskSequence);
  EXPECT_EQ(v2_phaseb_da_revalidate(handle), V2_PHASEB_DA_IDENTITY);
  // Being claimed takes precedence over the disk having vanished: the plain release answers busy
  // and keeps the handle. The proof-gated one below reports the loss, yet still clears the handle
  // and frees the device.
  EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_BUSY) << "still claimed";
  EXPECT_EQ(releaseWithProof(handle), V2_PHASEB_DA_VANISHED);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(exclusiveOpenError(), 0);
}

TEST_F(DiskClaim, ReadOnlyProbeGivesItsClaimBack) {
  v2_phaseb_da_handle* handle = openHandle();
  // The refusal leaves the handle usable for the unmount and claim that follow. Once claimed, this
  // release needs no closing proof, unlike the other ways to give a claim back.
  EXPECT_EQ(v2_phaseb_da_release_readonly_probe(&handle), V2_PHASEB_DA_REFUSED) << "not claimed";
  ASSERT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_OK);
  ASSERT_EQ(v2_phaseb_da_claim(handle), V2_PHASEB_DA_OK);
  EXPECT_EQ(v2_phaseb_da_release_readonly_probe(&handle), V2_PHASEB_DA_OK);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(exclusiveOpenError(), 0);
}

TEST_F(DiskClaim, WithoutASleepManagerTheClaimGoesOnAndSaysSo) {
  const SystemBusAddress noBus("unix:path=" + (work_ / "no-bus").string());
  // Nothing creates this folder, so the machine counts as not booted by systemd. A missing sleep
  // manager is then tolerated, where an existing folder would turn the same dead bus into an
  // error.
  const std::string notBooted = (work_ / "no-systemd").string();
  v2_phaseb_da_options options = options_;
  options.systemd_run_path = notBooted.c_str();
  v2_phaseb_da_handle* handle = openHandle(options);
  ASSERT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_OK);
  // Capturing starts after the unmount, so the single expected message must come from the claim.
  // The count is asserted because the next lines index the first entry.
  morve::LogCapture capture;
  EXPECT_EQ(v2_phaseb_da_claim(handle), V2_PHASEB_DA_OK);
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("V2 Alpha retained target ownership"), std::string::npos);
  EXPECT_NE(messages[0].find("no sleep manager"), std::string::npos);
  EXPECT_EQ(releaseWithProof(handle), V2_PHASEB_DA_OK);
}

TEST_F(DiskClaim, IdleSleepIsHeldOffExactlyWhileClaimed) {
  std::string whyNot;
  auto logind = morve::testing::FakeLogind::start(work_, whyNot);
  if (!logind) MORVE_SKIP_PRIVILEGED() << whyNot;
  const SystemBusAddress bus(logind->address());
  v2_phaseb_da_handle* handle = openHandle();
  ASSERT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_OK);
  // Opening and unmounting ask for nothing; the inhibitor request comes with the claim and has to
  // be given back with it.
  EXPECT_EQ(logind->count(), 0u);
  ASSERT_EQ(v2_phaseb_da_claim(handle), V2_PHASEB_DA_OK);
  ASSERT_EQ(logind->count(), 1u);
  EXPECT_EQ(logind->request(0).what, "sleep:idle");
  EXPECT_EQ(logind->request(0).why, V2_PHASEB_DA_POWER_ASSERTION_NAME);
  EXPECT_TRUE(logind->stillHeld(0));
  EXPECT_EQ(releaseWithProof(handle), V2_PHASEB_DA_OK);
  EXPECT_TRUE(logind->waitForRelease(0, std::chrono::seconds(120))) << "the cap only turns a hang into a failure";
}

TEST_F(DiskClaim, ARefusedPowerAssertionGivesTheClaimBack) {
  // systemd booted this machine, so logind should be there; the bus is not.
  const SystemBusAddress noBus("unix:path=" + (work_ / "no-bus").string());
  // Any existing folder serves as the sign of a systemd boot. With it present, the unreachable bus
  // makes the claim fail instead of going on with a logged message.
  const std::string booted = work_.string();
  v2_phaseb_da_options options = options_;
  options.systemd_run_path = booted.c_str();
  v2_phaseb_da_handle* handle = openHandle(options);
  ASSERT_EQ(v2_phaseb_da_unmount(handle), V2_PHASEB_DA_OK);
  EXPECT_EQ(v2_phaseb_da_claim(handle), V2_PHASEB_DA_RESOURCE);
  // The exclusive open proves that the failed claim kept no hold on the device. The plain release
  // below confirms it from the handle's side, since a claimed handle would answer busy.
  EXPECT_EQ(exclusiveOpenError(), 0);
  takeBackExclusive();
  EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_OK) << "nothing is claimed";
}

}  // namespace
