/*
 * Drives a retained disk descriptor through its C calls on a real loop device: accept, lend to a
 * writer, retire the writer, lend a read-only copy to a verifier, retire that too, and close for a
 * proof. Carriers are real processes, because the proof depends on whether anybody still holds the
 * disk open. The fixture shares one loop device between its tests but gives each test its own
 * node, handle and proof. Refusals are checked by result code, by the out values and by whether a
 * later step still works. The disk tests need root; the binding tests do not.
 */
#include "core/native/retained_descriptor.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/native/native.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/unique_fd.h"

namespace {

using morve::ChildProcess;
using morve::UniqueFd;
using morve::testing::FakeUsbDisk;
using morve::testing::LoopDevice;

// 64 MiB, or 67108864 bytes: still a whole number of 512-byte sectors after a test halves it or
// takes 512 off.
constexpr std::uint64_t kLoopBytes = 64ull << 20;
constexpr const char* kOperation = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Clears the whole field first, so a shorter text leaves zeros behind it as its terminator. A text
// that fills the field gets no terminator, and a longer one is cut at N bytes.
template <std::size_t N>
void setText(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Returns a value, so it can only use EXPECT; ASSERT needs a void function. After a failed
// encoding the result is 0, which the binding rules reject as a device number.
int32_t encoded(dev_t device) {
  int32_t value = 0;
  EXPECT_TRUE(alpha_fd_rdev_encode(device, &value));
  return value;
}

// The digests are 64 repeated lowercase hex letters, 'a' for the target and 'b' for the
// generation. Tests make a well-formed but different binding by changing one character to 'c'.
alpha_fd_binding bindingFor(dev_t device, std::uint64_t bytes) {
  alpha_fd_binding binding{};
  setText(binding.operation_uuid, kOperation);
  setText(binding.target_digest, std::string(64, 'a'));
  setText(binding.generation_digest, std::string(64, 'b'));
  binding.expected_rdev = encoded(device);
  binding.exact_bytes = bytes;
  binding.logical_sector_bytes = 512;
  return binding;
}

// Copies the three identity fields and leaves out device number, size and sector size. The lengths
// are those of the carrier's fields, so the source fields must be at least as long.
v2_carrier_binding carrierBindingOf(const alpha_fd_binding& binding) {
  v2_carrier_binding carrier{};
  std::memcpy(carrier.operation_uuid, binding.operation_uuid, sizeof carrier.operation_uuid);
  std::memcpy(carrier.target_digest, binding.target_digest, sizeof carrier.target_digest);
  std::memcpy(carrier.generation_digest, binding.generation_digest, sizeof carrier.generation_digest);
  return carrier;
}

// A real process that holds `fd` (when given) as its descriptor 3 until it
// is killed: a carrier, or a process a carrier passed its copy on to.
ChildProcess startProcess(std::optional<int> fd = std::nullopt) {
  morve::SpawnRequest request;
  request.arguments = {"sleep", "600"};
  request.environment = morve::minimalEnvironment();
  if (fd) request.descriptors.push_back({3, *fd});
  return ChildProcess::spawn("/bin/sleep", request);
}

// SIGKILL cannot be caught, but it only starts the end of the process. wait() must follow: once it
// returns, the child's descriptors are closed and a closing proof no longer has to reckon with
// them.
void end(ChildProcess& child) {
  child.signal(SIGKILL);
  child.wait();
}

// A registered carrier: its process and the broker's remote record of it.
class Carrier {
 public:
  // binding_ and process_ are declared in the order they are needed: the process must run before
  // its pid can be registered. Leaving out `fd` gives a carrier that holds no copy of the disk, as
  // the verifiers here do.
  Carrier(const v2_carrier_binding& binding, std::optional<int> fd = std::nullopt)
      : binding_(binding), process_(startProcess(fd)) {
    EXPECT_EQ(v2_remote_carrier_create(process_.pid(), &binding_, &record_), V2_REMOTE_CARRIER_CREATED);
  }
  // Skips the kill when exit() has already ended the process. The record is released after the
  // process is gone, with the same binding it was created with. Carriers are locals of a test, so
  // this runs before the fixture's TearDown closes the handle.
  ~Carrier() {
    if (!process_.status()) end(process_);
    v2_remote_carrier_release(&record_, &binding_);
  }
  // A copy would kill the same process and release the same record a second time.
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

  v2_remote_carrier* record() const { return record_; }
  // Ends the process but keeps the record, which the retire and close calls need afterwards to see
  // that this carrier has exited.
  void exit() { end(process_); }

 private:
  v2_carrier_binding binding_;
  ChildProcess process_;
  v2_remote_carrier* record_ = nullptr;
};

// Holds the one handle and the one proof a test works with. A successful proving close moves the
// state from handle_ to proof_: handle_ becomes null and proof_ is set. Tests read both to see
// whether a refusal left them alone.
class RetainedDescriptor : public ::testing::Test {
 protected:
  // Runs once for the suite. It cannot skip the tests itself, so it leaves loop_ empty and the
  // reason in whyNot_, and SetUp acts on them before each test.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      whyNot_ = "needs root to attach a loop device";
      return;
    }
    loop_ = LoopDevice::create(kLoopBytes, 512, whyNot_);
  }
  static void TearDownTestSuite() { loop_.reset(); }

  void SetUp() override {
    if (!loop_) MORVE_SKIP_PRIVILEGED() << "no loop device: " << whyNot_;
    // A fresh "sdb" node per test: its own inode, so no test sees another's
    // descriptors.
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
    binding_ = bindingFor(loop_->device(), kLoopBytes);
    carrierBinding_ = carrierBindingOf(binding_);
  }

  void TearDown() override {
    // Runs after every test, also when SetUp stopped early, so both pointers may be null here.
    // Such calls are refused without harm, and the results are ignored for that reason.
    alpha_live_fd_close(&handle_);
    alpha_fd_closed_proof_consume(&proof_);
  }

  // Close-on-exec keeps this copy out of the programs the tests start. A copy that slipped into a
  // sleeping child would hold back every later proof.
  UniqueFd openDisk(int access) const {
    UniqueFd fd(::open(disk_->nodePath().c_str(), access | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << std::strerror(errno);
    return fd;
  }

  // Retains the disk the way the broker does; the caller's copy is closed.
  void retain() {
    UniqueFd fd = openDisk(O_RDWR);
    ASSERT_EQ(alpha_live_fd_accept(fd.get(), &binding_, &handle_), ALPHA_LIVE_FD_OK);
  }

  // Starts from -1, so a refused call yields an invalid UniqueFd. The record now counts as handed
  // to a writer: a second loan and the close before hand-off are refused from here on.
  UniqueFd lendToWriter() {
    int32_t fd = -1;
    EXPECT_EQ(alpha_live_fd_dup_for_carrier(handle_, &binding_, &fd), ALPHA_LIVE_FD_OK);
    return UniqueFd(fd);
  }

  // `carrier` must be the writer, also when a verifier came after it. Success sets proof_ and
  // clears handle_; a refusal keeps handle_, so the same call can be repeated once the last copy
  // is gone.
  int32_t closeAfterExit(const Carrier& carrier) {
    return alpha_live_fd_close_after_remote_exit(&handle_, &binding_, carrier.record(), &carrierBinding_,
                                                 &proof_);
  }

  static std::unique_ptr<LoopDevice> loop_;
  static std::string whyNot_;
  std::unique_ptr<FakeUsbDisk> disk_;
  alpha_fd_binding binding_{};
  v2_carrier_binding carrierBinding_{};
  alpha_live_fd* handle_ = nullptr;
  alpha_fd_closed_proof* proof_ = nullptr;
};

std::unique_ptr<LoopDevice> RetainedDescriptor::loop_;
std::string RetainedDescriptor::whyNot_;

// ---------------------------------------------------------------------------
// Binding rules

TEST(RetainedDescriptorBinding, EncodesDeviceNumbersTheWayTheKernelDoes) {
  // The plain TEST has a suite name of its own because GoogleTest does not let TEST and TEST_F
  // share one. That also keeps these checks free of the loop device.
  int32_t value = -1;
  EXPECT_TRUE(alpha_fd_rdev_encode(makedev(8, 16), &value));
  EXPECT_EQ(value, 0x810);
  // The low eight minor bits stay at the bottom, the major starts at bit 8 and the other minor
  // bits at bit 20. Here 0x45, 259 << 8 = 0x10300 and 0x12300 << 12 = 0x12300000 join to
  // 0x12310345.
  EXPECT_TRUE(alpha_fd_rdev_encode(makedev(259, 0x12345), &value));
  EXPECT_EQ(static_cast<uint32_t>(value), 0x45u | (259u << 8) | (0x12300u << 12));
  // The largest pair that fits, 12 bits of major and 20 of minor, fills all 32 bits. As int32_t
  // that is -1, so a negative result is no sign of failure; only the return value is.
  EXPECT_TRUE(alpha_fd_rdev_encode(makedev(0xfff, 0xfffff), &value));
  EXPECT_EQ(static_cast<uint32_t>(value), 0xffffffffu);
  // 4096 needs a thirteenth major bit, and 1 << 20 a twenty-first minor bit. Both are refused
  // rather than cut short, which would name another device, and the out value is cleared to 0.
  EXPECT_FALSE(alpha_fd_rdev_encode(makedev(4096, 0), &value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(alpha_fd_rdev_encode(makedev(8, 1u << 20), &value));
  EXPECT_FALSE(alpha_fd_rdev_encode(makedev(8, 0), nullptr));
}

TEST(RetainedDescriptorBinding, RefusesEveryMalformedField) {
  const alpha_fd_binding good = bindingFor(makedev(8, 16), kLoopBytes);
  // The cases below prove something only if the unchanged binding passes.
  ASSERT_TRUE(alpha_fd_binding_valid(&good));
  struct Case {
    const char* behaviour;
    std::function<void(alpha_fd_binding&)> change;
  };
  // Each case breaks one field of a valid binding. The operation has 36 characters at indexes 0 to
  // 35 with its terminator at 36, so a zero at 35 makes it too short and an 'x' at 36 leaves it
  // unterminated. A digest has its last character at 63.
  const std::vector<Case> cases = {
      {"operation of 35 characters", [](auto& b) { b.operation_uuid[35] = 0; }},
      {"operation without terminator", [](auto& b) { b.operation_uuid[36] = 'x'; }},
      {"uppercase target digest", [](auto& b) { setText(b.target_digest, std::string(64, 'A')); }},
      {"generation digest of 63 characters", [](auto& b) { b.generation_digest[63] = 0; }},
      {"non-hex generation digest", [](auto& b) { b.generation_digest[10] = 'g'; }},
      {"device number 0", [](auto& b) { b.expected_rdev = 0; }},
      {"size 0", [](auto& b) { b.exact_bytes = 0; }},
      {"4096-byte sectors", [](auto& b) { b.logical_sector_bytes = 4096; }},
  };
  for (const Case& c : cases) {
    alpha_fd_binding binding = good;
    c.change(binding);
    EXPECT_FALSE(alpha_fd_binding_valid(&binding)) << c.behaviour;
    // An invalid binding does not even equal itself, so equality cannot be used to let two
    // identical malformed bindings through.
    EXPECT_FALSE(alpha_fd_binding_equal(&binding, &binding)) << c.behaviour;
  }
  EXPECT_FALSE(alpha_fd_binding_valid(nullptr));
}

// ---------------------------------------------------------------------------
// Descriptor checks and result codes

TEST_F(RetainedDescriptor, EachResultCodeHasItsCause) {
  // The process id in the name keeps test runs going on at the same time from sharing the file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("retained-" + std::to_string(::getpid()));
  std::ofstream(file) << "not a disk";
  struct Case {
    const char* cause;
    std::function<int32_t()> call;
    int32_t expected;
  };
  alpha_live_fd* accepted = nullptr;
  // Takes the binding by value, so a case cannot change it for the next. Closing after each call
  // frees the record of the case that succeeds; after a refusal there is nothing to free.
  const auto accept = [&](int fd, alpha_fd_binding binding) {
    const int32_t result = alpha_live_fd_accept(fd, &binding, &accepted);
    alpha_live_fd_close(&accepted);
    return result;
  };
  const UniqueFd readWrite = openDisk(O_RDWR);
  const UniqueFd readOnly = openDisk(O_RDONLY);
  const UniqueFd regular(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  alpha_fd_binding otherDevice = binding_;
  // Same major, next minor: a well-formed binding that names a different device than the one
  // opened.
  otherDevice.expected_rdev = encoded(makedev(major(loop_->device()), minor(loop_->device()) + 1));
  alpha_fd_binding otherSize = binding_;
  otherSize.exact_bytes = kLoopBytes - 512;
  alpha_fd_binding invalid = binding_;
  invalid.logical_sector_bytes = 4096;
  // Points at real memory that never came from accept. The handle must be refused by looking it
  // up, not by reading what lies there.
  alpha_live_fd* foreign = reinterpret_cast<alpha_live_fd*>(&otherSize);

  // The expected results are written as numbers, not as the header's names, so renumbering the
  // codes fails here. Each case has one cause: the size case, for instance, asks for 67108352
  // bytes on a disk of 67108864.
  const std::vector<Case> cases = {
      {"a read-write descriptor of the bound disk", [&] { return accept(readWrite.get(), binding_); }, 0},
      {"no out place", [&] { return alpha_live_fd_accept(readWrite.get(), &binding_, nullptr); }, 1},
      {"an invalid binding", [&] { return accept(readWrite.get(), invalid); }, 1},
      {"a negative descriptor", [&] { return accept(-1, binding_); }, 1},
      {"a regular file", [&] { return accept(regular.get(), binding_); }, 2},
      {"another device number", [&] { return accept(readWrite.get(), otherDevice); }, 3},
      {"another size", [&] { return accept(readWrite.get(), otherSize); }, 4},
      {"a read-only descriptor", [&] { return accept(readOnly.get(), binding_); }, 5},
      {"a descriptor number not open", [&] { return accept(1000, binding_); }, 6},
      {"a handle never made", [&] { return alpha_live_fd_revalidate(foreign, &binding_); }, 7},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.cause;
  std::filesystem::remove(file);
}

TEST_F(RetainedDescriptor, RevalidationSeesAnotherBindingAndAShrunkDisk) {
  std::string whyNot;
  // Uses a loop device of its own, because shrinking the suite's shared one would break the tests
  // that run after this.
  const auto shrinking = LoopDevice::create(kLoopBytes, 512, whyNot);
  ASSERT_TRUE(shrinking) << whyNot;
  const alpha_fd_binding binding = bindingFor(shrinking->device(), kLoopBytes);
  alpha_live_fd* handle = nullptr;
  {
    // The descriptor closes at the end of this block, so the revalidations below can only succeed
    // if the handle keeps a copy of its own.
    const UniqueFd fd(::open(shrinking->path().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(alpha_live_fd_accept(fd.get(), &binding, &handle), ALPHA_LIVE_FD_OK);
  }
  EXPECT_EQ(alpha_live_fd_revalidate(handle, &binding), ALPHA_LIVE_FD_OK);
  // 'c' is still valid hex, so the binding is well formed but belongs to another generation. The
  // answer is WRONG_DEVICE, although the device number is the same.
  alpha_fd_binding otherGeneration = binding;
  otherGeneration.generation_digest[63] = 'c';
  EXPECT_EQ(alpha_live_fd_revalidate(handle, &otherGeneration), ALPHA_LIVE_FD_WRONG_DEVICE);

  // The kernel names the file behind a loop device in sysfs under the device's short name.
  const std::string name = std::filesystem::path(shrinking->path()).filename();
  std::string backing;
  std::getline(std::ifstream("/sys/block/" + name + "/loop/backing_file"), backing);
  ASSERT_FALSE(backing.empty());
  std::filesystem::resize_file(backing, kLoopBytes / 2);
  {
    // The loop driver keeps the old capacity when its backing file shrinks. LOOP_SET_CAPACITY
    // makes it read the size again, so the disk drops from 67108864 to 33554432 bytes while the
    // handle stays open.
    const UniqueFd control(::open(shrinking->path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::ioctl(control.get(), LOOP_SET_CAPACITY, 0), 0) << std::strerror(errno);
  }
  EXPECT_EQ(alpha_live_fd_revalidate(handle, &binding), ALPHA_LIVE_FD_WRONG_GEOMETRY);
  EXPECT_EQ(alpha_live_fd_close(&handle), ALPHA_LIVE_FD_OK);
}

// ---------------------------------------------------------------------------
// Lending and closing proofs

TEST_F(RetainedDescriptor, WriterThenVerifierThenProof) {
  retain();
  UniqueFd writerCopy = lendToWriter();
  ASSERT_TRUE(writerCopy.valid());
  // With close-on-exec set, the copy reaches a child only through an explicit entry in its
  // descriptor list.
  EXPECT_NE(::fcntl(writerCopy.get(), F_GETFD) & FD_CLOEXEC, 0);
  Carrier writer(carrierBinding_, writerCopy.get());
  // This process must drop its copy as well, or the proof at the end would be refused because of
  // it.
  writerCopy.reset();
  writer.exit();
  ASSERT_EQ(alpha_live_fd_retire_writer(handle_, &binding_, writer.record(), &carrierBinding_), ALPHA_LIVE_FD_OK);

  Carrier verifier(carrierBinding_);
  int32_t verifierFd = -1;
  ASSERT_EQ(alpha_live_fd_dup_for_verifier(handle_, &binding_, verifier.record(), &carrierBinding_, &verifierFd),
            ALPHA_LIVE_FD_OK);
  UniqueFd verifierCopy(verifierFd);
  // A duplicate shares the access mode of its original, which is read-write here. A read-only
  // result therefore means the disk was opened anew for the verifier.
  EXPECT_EQ(::fcntl(verifierCopy.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(verifierCopy.get(), F_GETFD) & FD_CLOEXEC, 0);
  char sector[512] = {};
  // The kernel refuses the write with EBADF because of the access mode, before any byte reaches
  // the disk. The full read after it shows the descriptor is otherwise usable.
  EXPECT_EQ(::pwrite(verifierCopy.get(), sector, sizeof sector, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(::pread(verifierCopy.get(), sector, sizeof sector, 0), static_cast<ssize_t>(sizeof sector));
  verifierCopy.reset();
  verifier.exit();
  ASSERT_EQ(alpha_live_fd_retire_verifier(handle_, &binding_, verifier.record(), &carrierBinding_),
            ALPHA_LIVE_FD_OK);

  // The final close names the writer's record, not the verifier's, although the verifier finished
  // last.
  ASSERT_EQ(closeAfterExit(writer), ALPHA_LIVE_FD_OK);
  EXPECT_EQ(handle_, nullptr);
  ASSERT_NE(proof_, nullptr);
  EXPECT_TRUE(alpha_fd_closed_proof_matches(proof_, &binding_));
}

TEST_F(RetainedDescriptor, ProofWaitsForACopyTheWriterPassedOn) {
  retain();
  UniqueFd writerCopy = lendToWriter();
  Carrier writer(carrierBinding_, writerCopy.get());
  ChildProcess passedOn = startProcess(writerCopy.get());  // as a carrier's virtual machine would
  writerCopy.reset();
  // Retirement asks only whether the writer itself has exited. The copy held by passedOn does not
  // matter until the proof is wanted.
  writer.exit();
  ASSERT_EQ(alpha_live_fd_retire_writer(handle_, &binding_, writer.record(), &carrierBinding_), ALPHA_LIVE_FD_OK);

  // The remaining copy is in another process. The call has given up the broker's own descriptor by
  // now but keeps the handle, so that it can be asked again.
  EXPECT_EQ(closeAfterExit(writer), ALPHA_LIVE_FD_REFUSED);
  EXPECT_NE(handle_, nullptr);
  EXPECT_EQ(proof_, nullptr);
  // The broker's own copy is closed now; nothing can be lent any more.
  EXPECT_EQ(alpha_live_fd_revalidate(handle_, &binding_), ALPHA_LIVE_FD_REFUSED);

  // The second call needs no open descriptor in the record: it finishes the close as soon as the
  // last outside copy has gone.
  end(passedOn);
  ASSERT_EQ(closeAfterExit(writer), ALPHA_LIVE_FD_OK);
  EXPECT_EQ(handle_, nullptr);
  EXPECT_TRUE(alpha_fd_closed_proof_matches(proof_, &binding_));
}

TEST_F(RetainedDescriptor, ProofWaitsForTheVerifiersCopyEvenAfterItsRetirement) {
  retain();
  UniqueFd writerCopy = lendToWriter();
  Carrier writer(carrierBinding_, writerCopy.get());
  writerCopy.reset();
  writer.exit();
  ASSERT_EQ(alpha_live_fd_retire_writer(handle_, &binding_, writer.record(), &carrierBinding_), ALPHA_LIVE_FD_OK);
  Carrier verifier(carrierBinding_);
  int32_t verifierFd = -1;
  ASSERT_EQ(alpha_live_fd_dup_for_verifier(handle_, &binding_, verifier.record(), &carrierBinding_, &verifierFd),
            ALPHA_LIVE_FD_OK);
  UniqueFd verifierCopy(verifierFd);

  // Two different reasons refuse this close one after the other: first the verifier's missing
  // retirement, then the copy that is still open in this very process.
  EXPECT_EQ(closeAfterExit(writer), ALPHA_LIVE_FD_REFUSED) << "the verifier is not retired";
  verifier.exit();
  ASSERT_EQ(alpha_live_fd_retire_verifier(handle_, &binding_, verifier.record(), &carrierBinding_),
            ALPHA_LIVE_FD_OK);
  EXPECT_EQ(closeAfterExit(writer), ALPHA_LIVE_FD_REFUSED) << "its copy is still open here";
  // Unlike a copy in another process, one held here is noticed before the broker's descriptor is
  // closed, so the record can still be used.
  EXPECT_EQ(alpha_live_fd_revalidate(handle_, &binding_), ALPHA_LIVE_FD_OK) << "refused before closing";

  verifierCopy.reset();
  ASSERT_EQ(closeAfterExit(writer), ALPHA_LIVE_FD_OK);
  EXPECT_TRUE(alpha_fd_closed_proof_matches(proof_, &binding_));
}

TEST_F(RetainedDescriptor, ProofWaitsForTheCallersOwnDescriptor) {
  UniqueFd accepted = openDisk(O_RDWR);
  ASSERT_EQ(alpha_live_fd_accept(accepted.get(), &binding_, &handle_), ALPHA_LIVE_FD_OK);

  // Even with no carrier involved, the descriptor the caller passed to accept counts as an open
  // copy.
  EXPECT_EQ(alpha_live_fd_close_before_handoff(&handle_, &binding_, &proof_), ALPHA_LIVE_FD_REFUSED);
  EXPECT_EQ(proof_, nullptr);
  EXPECT_EQ(alpha_live_fd_revalidate(handle_, &binding_), ALPHA_LIVE_FD_OK) << "nothing was closed";

  accepted.reset();
  ASSERT_EQ(alpha_live_fd_close_before_handoff(&handle_, &binding_, &proof_), ALPHA_LIVE_FD_OK);
  EXPECT_EQ(handle_, nullptr);
  EXPECT_TRUE(alpha_fd_closed_proof_matches(proof_, &binding_));
}

TEST_F(RetainedDescriptor, StepsOutOfOrderAreRefused) {
  retain();
  Carrier early(carrierBinding_);
  // Starts at a number no refused call should leave standing, so the -1 afterwards shows that the
  // call cleared the out value itself.
  int32_t fd = 7;
  EXPECT_EQ(alpha_live_fd_dup_for_verifier(handle_, &binding_, early.record(), &carrierBinding_, &fd),
            ALPHA_LIVE_FD_REFUSED)
      << "a verifier before the writer";
  EXPECT_EQ(fd, -1);

  // From here the writer has been lent its copy but not retired. Every step that belongs before or
  // after that state must be refused without changing it, since the test goes on with the same
  // record.
  UniqueFd writerCopy = lendToWriter();
  Carrier writer(carrierBinding_, writerCopy.get());
  writerCopy.reset();
  EXPECT_EQ(alpha_live_fd_dup_for_carrier(handle_, &binding_, &fd), ALPHA_LIVE_FD_REFUSED) << "a second writer";
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(alpha_live_fd_close_before_handoff(&handle_, &binding_, &proof_), ALPHA_LIVE_FD_REFUSED)
      << "before hand-off, after it";
  EXPECT_EQ(alpha_live_fd_retire_writer(handle_, &binding_, writer.record(), &carrierBinding_),
            ALPHA_LIVE_FD_REFUSED)
      << "the writer still runs";
  EXPECT_EQ(alpha_live_fd_dup_for_verifier(handle_, &binding_, early.record(), &carrierBinding_, &fd),
            ALPHA_LIVE_FD_REFUSED)
      << "a verifier before the writer's retirement";

  writer.exit();
  ASSERT_EQ(alpha_live_fd_retire_writer(handle_, &binding_, writer.record(), &carrierBinding_), ALPHA_LIVE_FD_OK);
  EXPECT_EQ(alpha_live_fd_retire_writer(handle_, &binding_, writer.record(), &carrierBinding_),
            ALPHA_LIVE_FD_REFUSED)
      << "retired twice";
  // A carrier that has exited is INVALID as a verifier, whereas the running one above was REFUSED
  // because of the order.
  EXPECT_EQ(alpha_live_fd_dup_for_verifier(handle_, &binding_, writer.record(), &carrierBinding_, &fd),
            ALPHA_LIVE_FD_INVALID)
      << "the writer's record, no longer running";
  EXPECT_EQ(alpha_live_fd_retire_verifier(handle_, &binding_, writer.record(), &carrierBinding_),
            ALPHA_LIVE_FD_REFUSED)
      << "the writer retired as verifier";

  // `early` was refused twice above and is accepted now: a refusal does not count against the
  // carrier.
  ASSERT_EQ(alpha_live_fd_dup_for_verifier(handle_, &binding_, early.record(), &carrierBinding_, &fd),
            ALPHA_LIVE_FD_OK);
  UniqueFd verifierCopy(fd);
  EXPECT_EQ(alpha_live_fd_dup_for_verifier(handle_, &binding_, early.record(), &carrierBinding_, &fd),
            ALPHA_LIVE_FD_REFUSED)
      << "a second verifier";
  // This carrier has exited, so only its not being the recorded verifier can stand in the way of
  // the retirement. The next check turns that round: the right carrier, still running.
  Carrier other(carrierBinding_);
  other.exit();
  EXPECT_EQ(alpha_live_fd_retire_verifier(handle_, &binding_, other.record(), &carrierBinding_),
            ALPHA_LIVE_FD_REFUSED)
      << "another carrier than the verifier";
  EXPECT_EQ(alpha_live_fd_retire_verifier(handle_, &binding_, early.record(), &carrierBinding_),
            ALPHA_LIVE_FD_REFUSED)
      << "the verifier still runs";
  EXPECT_EQ(closeAfterExit(writer), ALPHA_LIVE_FD_REFUSED) << "the verifier holds its copy";
  EXPECT_NE(handle_, nullptr);
}

TEST_F(RetainedDescriptor, VerifierMayBeRetiredWithoutACopy) {
  retain();
  UniqueFd writerCopy = lendToWriter();
  Carrier writer(carrierBinding_, writerCopy.get());
  writerCopy.reset();
  writer.exit();
  ASSERT_EQ(alpha_live_fd_retire_writer(handle_, &binding_, writer.record(), &carrierBinding_), ALPHA_LIVE_FD_OK);
  Carrier verifier(carrierBinding_);
  // The verifier ends before it ever asks for a copy. Retiring it must still work, or a verifier
  // that failed early would block the closing proof.
  verifier.exit();
  ASSERT_EQ(alpha_live_fd_retire_verifier(handle_, &binding_, verifier.record(), &carrierBinding_),
            ALPHA_LIVE_FD_OK);
  int32_t fd = -1;
  EXPECT_EQ(alpha_live_fd_dup_for_verifier(handle_, &binding_, verifier.record(), &carrierBinding_, &fd),
            ALPHA_LIVE_FD_INVALID);
  ASSERT_EQ(closeAfterExit(writer), ALPHA_LIVE_FD_OK);
}

TEST_F(RetainedDescriptor, CarrierOfAnotherOperationIsRefused) {
  retain();
  // The changed digest is still valid hex, so this is a well-formed binding of another generation.
  v2_carrier_binding otherGeneration = carrierBinding_;
  otherGeneration.generation_digest[0] = 'c';
  Carrier stranger(otherGeneration);
  stranger.exit();
  // Here the record and the carrier binding agree with each other but not with the handle. The
  // second call reverses that: the binding suits the handle, but the record was made for another.
  EXPECT_EQ(alpha_live_fd_close_after_remote_exit(&handle_, &binding_, stranger.record(), &otherGeneration,
                                                  &proof_),
            ALPHA_LIVE_FD_REFUSED);
  EXPECT_NE(handle_, nullptr);
  EXPECT_EQ(alpha_live_fd_close_after_remote_exit(&handle_, &binding_, stranger.record(), &carrierBinding_,
                                                  &proof_),
            ALPHA_LIVE_FD_REFUSED)
      << "a record asked with a binding it was not made for";
}

TEST_F(RetainedDescriptor, ProofMatchesOnlyItsOwnBinding) {
  retain();
  ASSERT_EQ(alpha_live_fd_close_before_handoff(&handle_, &binding_, &proof_), ALPHA_LIVE_FD_OK);
  // Six copies, one for each field of the binding, with one field changed in each. A proof that
  // left a field out of its comparison would match one of them.
  std::vector<alpha_fd_binding> others(6, binding_);
  others[0].operation_uuid[0] = '4';
  others[1].target_digest[0] = 'c';
  others[2].generation_digest[63] = 'c';
  others[3].expected_rdev += 1;
  others[4].exact_bytes += 512;
  others[5].logical_sector_bytes = 4096;
  for (const alpha_fd_binding& other : others) EXPECT_FALSE(alpha_fd_closed_proof_matches(proof_, &other));
  EXPECT_TRUE(alpha_fd_closed_proof_matches(proof_, &binding_));

  // Consuming clears proof_, so the old value is kept to ask about afterwards. The freed proof
  // must be recognised by its handle alone, without being read.
  alpha_fd_closed_proof* copy = proof_;
  EXPECT_EQ(alpha_fd_closed_proof_consume(&proof_), ALPHA_LIVE_FD_OK);
  EXPECT_EQ(proof_, nullptr);
  EXPECT_FALSE(alpha_fd_closed_proof_matches(copy, &binding_));
  EXPECT_EQ(alpha_fd_closed_proof_consume(&copy), ALPHA_LIVE_FD_REFUSED) << "consumed twice";
  EXPECT_NE(copy, nullptr) << "an unknown proof is left alone";
  // A null proof is REFUSED, while a null place to find one is INVALID.
  EXPECT_EQ(alpha_fd_closed_proof_consume(&proof_), ALPHA_LIVE_FD_REFUSED);
  EXPECT_EQ(alpha_fd_closed_proof_consume(nullptr), ALPHA_LIVE_FD_INVALID);
}

// ---------------------------------------------------------------------------
// Handles

TEST_F(RetainedDescriptor, FreedAndForeignHandlesAreRefusedAndFreeingTwiceIsHarmless) {
  retain();
  // Kept because the close clears handle_. The calls below must refuse this old value without
  // touching the freed record.
  alpha_live_fd* stale = handle_;
  EXPECT_EQ(alpha_live_fd_close(&handle_), ALPHA_LIVE_FD_OK);
  EXPECT_EQ(handle_, nullptr);
  EXPECT_EQ(alpha_live_fd_close(&handle_), ALPHA_LIVE_FD_REFUSED);
  EXPECT_EQ(alpha_live_fd_close(nullptr), ALPHA_LIVE_FD_INVALID);

  int32_t fd = 7;
  EXPECT_EQ(alpha_live_fd_revalidate(stale, &binding_), ALPHA_LIVE_FD_REFUSED);
  EXPECT_EQ(alpha_live_fd_dup_for_carrier(stale, &binding_, &fd), ALPHA_LIVE_FD_REFUSED);
  EXPECT_EQ(fd, -1);
  alpha_live_fd* staleAgain = stale;
  EXPECT_EQ(alpha_live_fd_close_before_handoff(&staleAgain, &binding_, &proof_), ALPHA_LIVE_FD_REFUSED);
  // Closing clears the caller's pointer even when it refuses the handle. Consuming an unknown
  // proof, by contrast, leaves the pointer as it was.
  EXPECT_EQ(alpha_live_fd_close(&staleAgain), ALPHA_LIVE_FD_REFUSED);
  EXPECT_EQ(staleAgain, nullptr);

  // Aims a handle at the fixture's own binding, so that a write through it would damage fields the
  // last check still finds valid.
  alpha_live_fd* foreign = reinterpret_cast<alpha_live_fd*>(&binding_);
  EXPECT_EQ(alpha_live_fd_revalidate(foreign, &binding_), ALPHA_LIVE_FD_REFUSED);
  EXPECT_EQ(alpha_live_fd_close(&foreign), ALPHA_LIVE_FD_REFUSED);
  EXPECT_TRUE(alpha_fd_binding_valid(&binding_)) << "a foreign handle is never written to";
}

TEST_F(RetainedDescriptor, CloseWithoutProofFreesARecordInAnyState) {
  retain();
  UniqueFd writerCopy = lendToWriter();
  Carrier writer(carrierBinding_, writerCopy.get());
  // This process holds its copy until the end of the test, which shows that a close without proof
  // does not wait for outside copies.
  ChildProcess passedOn = startProcess(writerCopy.get());
  writerCopy.reset();
  writer.exit();
  ASSERT_EQ(alpha_live_fd_retire_writer(handle_, &binding_, writer.record(), &carrierBinding_), ALPHA_LIVE_FD_OK);
  Carrier verifier(carrierBinding_);
  int32_t verifierFd = -1;
  ASSERT_EQ(alpha_live_fd_dup_for_verifier(handle_, &binding_, verifier.record(), &carrierBinding_, &verifierFd),
            ALPHA_LIVE_FD_OK);
  ::close(verifierFd);
  // The verifier holds its copy and will never be retired (its record is
  // gone with it): the record must still be freeable.
  EXPECT_EQ(alpha_live_fd_close(&handle_), ALPHA_LIVE_FD_OK);
  EXPECT_EQ(handle_, nullptr);
  end(passedOn);
}

TEST_F(RetainedDescriptor, ForkedChildIsRefusedOnItsParentsHandles) {
  retain();
  // Makes a proof first and then retains the disk again, so that the fork copies both a live
  // handle and a live proof.
  ASSERT_EQ(alpha_live_fd_close_before_handoff(&handle_, &binding_, &proof_), ALPHA_LIVE_FD_OK);
  retain();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Failed expectations in the child would not reach the parent, so each failed check sets its
    // own bit of the exit code: 9, for example, means the first and the fourth. _exit then skips
    // the clean-up of a fixture that belongs to the parent.
    int32_t fd = 7;
    alpha_fd_closed_proof* proof = nullptr;
    int code = 0;
    if (alpha_live_fd_revalidate(handle_, &binding_) != ALPHA_LIVE_FD_REFUSED) code |= 1;
    if (alpha_live_fd_dup_for_carrier(handle_, &binding_, &fd) != ALPHA_LIVE_FD_REFUSED || fd != -1) code |= 2;
    if (alpha_live_fd_close_before_handoff(&handle_, &binding_, &proof) != ALPHA_LIVE_FD_REFUSED) code |= 4;
    if (alpha_fd_closed_proof_matches(proof_, &binding_)) code |= 8;
    if (alpha_fd_closed_proof_consume(&proof_) != ALPHA_LIVE_FD_REFUSED) code |= 16;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's attempts to close and consume must leave the parent's handle and proof in working
  // order.
  EXPECT_EQ(alpha_live_fd_revalidate(handle_, &binding_), ALPHA_LIVE_FD_OK);
  EXPECT_TRUE(alpha_fd_closed_proof_matches(proof_, &binding_));
}

TEST_F(RetainedDescriptor, WriterHandOutIsLogged) {
  retain();
  // Starts after retain(), so the single line counted below comes from the loan alone.
  morve::LogCapture capture;
  UniqueFd writerCopy = lendToWriter();
  const std::vector<std::string> lines = capture.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "H8_MASTER_DUP inspect_rc=0 role=MASTER_RDWR pid=" + std::to_string(::getpid()));
}

// ---------------------------------------------------------------------------
// Local carriers

TEST_F(RetainedDescriptor, BrokerRunningAsRootStartsNoCarrier) {
  retain();
  const char* const argv[] = {"true", nullptr};
  v2_spawned_carrier* carrier = nullptr;
  // The fixture needs root, so this process is the root broker that is refused.
  EXPECT_EQ(alpha_live_fd_spawn_carrier(handle_, &binding_, &carrierBinding_, "/bin/true", argv, 3, &carrier),
            ALPHA_LIVE_FD_SYSTEM_FAILURE);
  EXPECT_EQ(carrier, nullptr);
  // With 2 in place of 3 the answer becomes INVALID, so the arguments are judged before the rule
  // about root.
  EXPECT_EQ(alpha_live_fd_spawn_carrier(handle_, &binding_, &carrierBinding_, "/bin/true", argv, 2, &carrier),
            ALPHA_LIVE_FD_INVALID);
  UniqueFd writerCopy = lendToWriter();  // the record was left not handed
  EXPECT_TRUE(writerCopy.valid());
}

// A broker that does not run as root: in a child that drops to "nobody"
// after retaining the disk.
TEST_F(RetainedDescriptor, LocalCarrierClosesCheckedWithProof) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lambda lets every early return close its descriptors before _exit, which runs no
    // destructors. The handle is accepted inside the child because one inherited across the fork
    // would be refused.
    const int code = [this]() -> int {
      alpha_live_fd* handle = nullptr;
      {
        const UniqueFd fd(::open(disk_->nodePath().c_str(), O_RDWR | O_CLOEXEC));
        if (alpha_live_fd_accept(fd.get(), &binding_, &handle) != ALPHA_LIVE_FD_OK) return 10;
      }
      // The group must change first: once the user id is dropped, the process may no longer set
      // its group. Changing ids also clears the dumpable flag, which leaves the process's own
      // /proc entries to root until prctl sets it again.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 11;
      ::prctl(PR_SET_DUMPABLE, 1);
      const char* const argv[] = {"true", nullptr};
      v2_spawned_carrier* carrier = nullptr;
      const int32_t started =
          alpha_live_fd_spawn_carrier(handle, &binding_, &carrierBinding_, "/bin/true", argv, 3, &carrier);
      // Adds the result code to a base so the parent can tell the step and its cause: a refusal,
      // 7, shows as 27 here and as 47 at the close.
      if (started != ALPHA_LIVE_FD_OK) return 20 + started;
      alpha_fd_closed_proof* proof = nullptr;
      // Waits at least a millisecond per try, so about ten seconds or more before a hanging
      // carrier turns into a failed close.
      for (int tries = 0; tries < 10000 && v2_carrier_poll(carrier, &carrierBinding_) == V2_CARRIER_RUNNING; ++tries) {
        ::usleep(1000);
      }
      const int32_t closed = alpha_live_fd_close_checked(&handle, &binding_, carrier, &carrierBinding_, &proof);
      if (closed != ALPHA_LIVE_FD_OK) return 40 + closed;
      if (handle != nullptr || !alpha_fd_closed_proof_matches(proof, &binding_)) return 50;
      alpha_fd_closed_proof_consume(&proof);
      // The release comes last because the checked close still needs the carrier's record.
      return v2_carrier_release(&carrier) == V2_CARRIER_RELEASED ? 0 : 60;
    }();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
