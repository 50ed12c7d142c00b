// The append return witness's samples: the broker's checks come first, then
// a fresh observation of the disk that must be the captured disk with the
// same partitions, waited for while the kernel re-reads its partition table.
// The disk is a loop device described as a USB stick (root).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/append/append_root_return.h"
#include "core/model/broker_error.h"
#include "core/native/native.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/tests/append/append_test_support.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using append_test::bindingFor;
using Code = V2BrokerErrorCode;
using testing::FakeUsbDisk;
using testing::LoopDevice;

// 64 MiB, 67,108,864 bytes. The fixture creates its loop device with this size and the tests pass
// the same figure to bindingFor, so both follow one constant.
constexpr std::uint64_t kStickBytes = 64ull << 20;

// Gives the code of the V2BrokerError that `call` throws, or nullopt when it returns normally, so
// a missing error fails the comparison. Any other exception type escapes to the test framework.
template <typename F>
std::optional<Code> brokerErrorOf(F&& call) {
  try {
    call();
  } catch (const V2BrokerError& error) {
    return error.code();
  }
  return std::nullopt;
}

// The value is captured by copy because the callback is run long after this function has returned.
std::function<bool()> answers(bool value) {
  return [value] { return value; };
}

// A snapshot of a disk that is not there (observing it would be bindingDrift).
v2_phaseb_target_observation vanishedDisk() {
  // Value-initialised, so every field but the name stays zero, including the child count.
  v2_phaseb_target_observation snapshot{};
  std::strcpy(snapshot.whole_disk, "sdb");
  return snapshot;
}

// The witness receives this by address, so it has static storage. With no path to open, a check
// that wrongly let control through would surface as bindingDrift instead of the code a test
// expects.
const v2_phaseb_roots kNowhere{"/nonexistent/sys", "/nonexistent/dev", "/nonexistent/boot_id"};

// ---------------------------------------------------------------------------
// The broker's checks, before any observation

TEST(AppendRootReturnChecks, ServiceNotClosedIsOutOfOrderWithoutAskingTheSourceOrObservingTheDisk) {
  bool sourceAsked = false;
  // The source callback records the call and also answers true, since the assignment yields the
  // assigned value. A source asked too early therefore shows in the flag and not in the error
  // code.
  const AppendRootReturnWitness witness(
      vanishedDisk(), answers(true), [&] { return sourceAsked = true; }, answers(false), &kNowhere);
  EXPECT_EQ(brokerErrorOf([&] { witness.sample(bindingFor(kStickBytes)); }), Code::outOfOrder);
  EXPECT_FALSE(sourceAsked);
}

// A source that answers false is turned into outOfOrder, while a source that throws keeps its own
// code. The two codes differ, so a witness that replaced the thrown error would fail the second
// half.
TEST(AppendRootReturnChecks, UnstableSourceIsOutOfOrderAndItsErrorPassesThrough) {
  const AppendRootReturnWitness unstable(vanishedDisk(), answers(true), answers(false), answers(true), &kNowhere);
  EXPECT_EQ(brokerErrorOf([&] { unstable.sample(bindingFor(kStickBytes)); }), Code::outOfOrder);

  // The lambda only throws, so its return type must be written out: it would otherwise be deduced
  // as void and not convert to a bool callback.
  const AppendRootReturnWitness failing(
      vanishedDisk(), answers(true), []() -> bool { throw V2BrokerError(Code::sourceShareMismatch); }, answers(true),
      &kNowhere);
  EXPECT_EQ(brokerErrorOf([&] { failing.sample(bindingFor(kStickBytes)); }), Code::sourceShareMismatch);
}

// All three callbacks answer true, so control gets past the checks and the missing roots are what
// fails.
TEST(AppendRootReturnChecks, ADiskThatCannotBeObservedIsBindingDrift) {
  const AppendRootReturnWitness witness(vanishedDisk(), answers(true), answers(true), answers(true), &kNowhere);
  EXPECT_EQ(brokerErrorOf([&] { witness.sample(bindingFor(kStickBytes)); }), Code::bindingDrift);
}

// ---------------------------------------------------------------------------
// A described stick with partitions sdb1 and sdb2

class AppendRootReturnStick : public ::testing::Test {
 protected:
  // The order matters: the described disk is built on the loop device, the roots come from the
  // disk, and the snapshot is observed through those roots. It becomes the captured disk that
  // later samples are compared with.
  void SetUp() override {
    std::string whyNot;
    loop_ = LoopDevice::create(kStickBytes, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
    roots_ = disk_->roots();
    ASSERT_EQ(v2_phaseb_observe_target_at(&roots_, "sdb", &snapshot_), V2_PHASEB_OK);
    ASSERT_EQ(snapshot_.child_count, 2u);
  }

  // Every pause is counted and then runs `duringPause_`, as the kernel's work
  // between two observations.
  std::unique_ptr<AppendRootReturnWitness> witness(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    // The count rises before the hook runs, so the first pause is number 1. The hook is looked up
    // at each pause, so a test may set it after building the witness. The sleep is real, which
    // lets a short bound run out. The lambda holds `this`, so the fixture must outlive the
    // witness.
    AppendReturnSettling settling{.bound = bound, .interval = std::chrono::milliseconds(10), .pause = [this] {
                                    ++pauses_;
                                    if (duringPause_) duringPause_(pauses_);
                                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                  }};
    return std::make_unique<AppendRootReturnWitness>(snapshot_, answers(true), answers(true), answers(true), &roots_,
                                                     std::move(settling));
  }

  void dropPartition(const std::string& name) const { fs::remove_all(disk_->diskDirectory() / name); }
  // Uses the same numbers and sector constants for each partition every time, so a restored one
  // can match the snapshot again. Any other name does nothing.
  void restorePartition(const std::string& name) const {
    if (name == "sdb1") disk_->addPartition("sdb1", 1, FakeUsbDisk::kFirstPartitionSectors);
    if (name == "sdb2") disk_->addPartition("sdb2", 2, FakeUsbDisk::kSecondPartitionSectors);
  }

  // Members are destroyed in reverse order, so the described disk goes before the loop device it
  // was built on.
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<FakeUsbDisk> disk_;
  v2_phaseb_roots roots_{};
  v2_phaseb_target_observation snapshot_{};
  int pauses_ = 0;
  std::function<void(int)> duringPause_;
};

// 64 hex digits are 256 bits. Uppercase digits, an empty string and any other length are refused.
bool isLowercaseHexDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(AppendRootReturnStick, AnUnchangedDiskGivesTheSameTopologyEveryTimeWithTheBindingsFieldsAndEveryFlag) {
  const AppendDispatchBinding binding = bindingFor(kStickBytes);
  const auto returned = witness();
  const V2HostReturnSample first = returned->sample(binding);
  const V2HostReturnSample second = returned->sample(binding);

  EXPECT_TRUE(isLowercaseHexDigest(first.topologyDigest)) << first.topologyDigest;
  EXPECT_EQ(second.topologyDigest, first.topologyDigest);
  EXPECT_EQ(first.operation.lowercase(), binding.operationId);
  EXPECT_EQ(first.targetDigest, binding.targetIdentity);
  EXPECT_EQ(first.generation, binding.generation);
  for (const bool flag : {first.writerSealed, first.verifierSealed, first.exactCarriersExited, first.targetFDsClosed,
                          first.daReleased, first.taskOwnedProcessesGone, first.authorityQuiescent,
                          first.sourceStable}) {
    EXPECT_TRUE(flag);
  }
  // The first observation already matches, so neither sample had to wait.
  EXPECT_EQ(pauses_, 0);
}

// Each is told at once, without waiting out the re-read bound.
TEST_F(AppendRootReturnStick, ADiskThatIsNotTheCapturedOneIsBindingDriftAtOnce) {
  // None of these leaves a present disk with fewer partitions than were captured, the state the
  // later tests wait on. The resize and renumber cases keep two partitions, so counting them would
  // not be enough to notice the change.
  const struct {
    const char* name;
    std::function<void(const FakeUsbDisk&)> change;
  } cases[] = {
      {"detached: the name refers to no disk",
       [](const FakeUsbDisk& disk) {
         fs::remove(disk.blockLink());
         fs::remove(disk.nodePath());
       }},
      {"repartitioned: a third partition", [](const FakeUsbDisk& disk) { disk.addPartition("sdb3", 3, 2048); }},
      {"repartitioned: the second partition resized",
       [](const FakeUsbDisk& disk) { FakeUsbDisk::write(disk.diskDirectory() / "sdb2" / "size", "2048\n"); }},
      {"repartitioned: the second partition's number changed",
       [](const FakeUsbDisk& disk) { FakeUsbDisk::write(disk.diskDirectory() / "sdb2" / "partition", "5\n"); }},
      {"replugged: a new disk sequence number",
       [](const FakeUsbDisk& disk) { FakeUsbDisk::write(disk.diskDirectory() / "diskseq", "43\n"); }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Each case starts from a fresh description with its own roots and snapshot, so changes do not
    // pile up. The snapshot must be taken before the change, or the altered disk would count as
    // the captured one.
    disk_ = std::make_unique<FakeUsbDisk>(*loop_);
    roots_ = disk_->roots();
    ASSERT_EQ(v2_phaseb_observe_target_at(&roots_, "sdb", &snapshot_), V2_PHASEB_OK);
    testCase.change(*disk_);
    pauses_ = 0;
    EXPECT_EQ(brokerErrorOf([&] { witness()->sample(bindingFor(kStickBytes)); }), Code::bindingDrift);
    EXPECT_EQ(pauses_, 0);
  }
}

// The kernel drops every partition, then lists them again one by one; on
// the way one is half described (no size yet), which fails the observation.
TEST_F(AppendRootReturnStick, APartitionTableReReadIsWaitedOutAndSampledOnceThePartitionsAreBack) {
  const AppendDispatchBinding binding = bindingFor(kStickBytes);
  const auto returned = witness();
  const std::string before = returned->sample(binding).topologyDigest;

  dropPartition("sdb1");
  dropPartition("sdb2");
  // The observations see no partitions, then sdb2 alone, then sdb2 with a sizeless sdb1, then both
  // complete: three pauses before the fourth succeeds. Restoring sdb1 again at pause 3 puts its
  // size back. sdb2 returns first, so the digest must not depend on the order of return.
  duringPause_ = [this](int pause) {
    if (pause == 1) {
      restorePartition("sdb2");
    } else if (pause == 2) {
      restorePartition("sdb1");
      fs::remove(disk_->diskDirectory() / "sdb1" / "size");
    } else if (pause == 3) {
      restorePartition("sdb1");
    }
  };
  EXPECT_EQ(returned->sample(binding).topologyDigest, before);
  EXPECT_EQ(pauses_, 3);
}

// No hook is set, so sdb2 stays away until the 100 ms bound ends the wait. The number of 10 ms
// pauses that fit depends on scheduling, so the test only asks for at least one, which tells this
// drift from the immediate kind.
TEST_F(AppendRootReturnStick, PartitionsThatDoNotComeBackWithinTheBoundAreBindingDrift) {
  dropPartition("sdb2");
  EXPECT_EQ(brokerErrorOf([&] { witness(std::chrono::milliseconds(100))->sample(bindingFor(kStickBytes)); }),
            Code::bindingDrift);
  EXPECT_GT(pauses_, 0);
}

}  // namespace
}  // namespace morve
