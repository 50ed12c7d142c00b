// The machine's start failing for real, each in a child process of its own
// (a user, a mount view, a descriptor limit): a QEMU that may not run, no
// temporary folder or one its user may not write, the descriptors running
// out at the console pipe or at QEMU's start, a share QEMU's options cannot
// name. Each leaves one start-failure line with the failing step and its
// errno, fails the carrier (never a machine that seems to run) and leaves
// no staging folder behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "carrier/carrier_vm.h"
#include "platform/lines.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/user_child.h"
#include "platform/uuid.h"
#include "platform/vm.h"

namespace morve {
namespace {

namespace fs = std::filesystem;

// What the child's body ends with when start() throws the carrier's error.
constexpr int kCarrierFailed = 79;

// The undefined-behaviour checker of a sanitizer build looks at a type it
// has not met yet through a pipe of its own, which a descriptor limit
// refuses: each error the start may throw is met once before any limit.
template <typename Error>
void meet(const Error& error) {
  try {
    throw error;
  } catch (const Error& caught) {
    (void)caught.code();
    (void)caught.what();
  }
}

// A file without any execute bit over QEMU's program, in a mount view of
// this process alone.
bool hideQemu(const fs::path& blocker) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(blocker.c_str(), kQemuProgram, nullptr, MS_BIND, nullptr) == 0;
}

class CarrierMachineStartFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root (another user, a mount view)";
    if (::access(kQemuProgram, X_OK) != 0) MORVE_SKIP_PRIVILEGED() << "needs " << kQemuProgram;
    // Everything the machine is given, readable by the other user too.
    testing::TemporarySystemRoot::setMode(root_.path(), 0755);
    for (const char* folder : {"/opt/payload", "/opt/control", "/opt/a,b"}) root_.makeFolders(folder, 0755);
    for (const char* file : {"/opt/vmlinuz", "/opt/initrd", "/opt/target.img", "/opt/blocker"}) {
      testing::TemporarySystemRoot::writeFile(root_ / file, "not empty", 0644);
    }
  }

  struct Started {
    int status = -1;
    std::string err;
  };

  // CarrierVM::start() of a verifier over a regular file in a child that
  // runs as `user` and first does `prepare`.
  Started start(uid_t user, const std::string& control, const std::function<bool()>& prepare) const {
    testing::PendingUserChild child(user, user, [&]() -> int {
      (void)CarrierVM::kvmUsable();  // probed before any limit
      meet(CarrierError(CarrierErrorCode::vm));
      meet(VmError(VmErrorCode::start, "met"));
      meet(ProcessError(ProcessErrorCode::spawnFailed, "met"));
      CarrierOptions options;
      options.testVZ = true;
      options.mode = "verify";
      options.binding.operationUUID = *Uuid::parse("123e4567-e89b-42d3-a456-426614174000");
      options.expectedBytes = 2147483648ull;
      options.logicalSector = 512;
      options.kernel = (root_ / "/opt/vmlinuz").string();
      options.initrd = (root_ / "/opt/initrd").string();
      options.payloadShare = (root_ / "/opt/payload").string();
      options.controlShare = control;
      CarrierRendezvous::Session session;
      session.targetFD = UniqueFd(::open((root_ / "/opt/target.img").c_str(), O_RDONLY | O_CLOEXEC));
      if (!session.targetFD.valid() || !prepare()) return 2;
      try {
        CarrierVM machine(options, std::move(session));
        machine.start();
      } catch (const CarrierError& error) {
        const std::string line = "CARRIER_ERROR " + std::string(error.what()) + "\n";
        (void)::write(STDERR_FILENO, line.data(), line.size());
        return kCarrierFailed;
      }
      return 0;
    });
    const testing::PendingUserChild::Ended ended = child.finish();
    return {ended.status, ended.err};
  }

  testing::TemporarySystemRoot root_;
};

TEST_F(CarrierMachineStartFailure, EachFailureOfTheStartIsToldWithItsStepAndErrno) {
  const std::string tmp = (root_ / "/tmp").string();
  const std::string staging = tmp + "/morve-carrier-view-";
  const std::string control = (root_ / "/opt/control").string();
  struct Case {
    const char* why;
    std::optional<mode_t> tmpMode;  // nothing: no temporary folder
    uid_t user;
    std::function<bool()> prepare;
    std::string control;
    std::string begins;
    std::string ends;
    int status;
  };
  const auto nothing = [] { return true; };
  const std::vector<Case> cases = {
      {"a QEMU that may not run", 01777, 0, [&] { return hideQemu(root_ / "/opt/blocker"); }, control,
       "access " + std::string(kQemuProgram), ": EACCES (Permission denied)", kCarrierFailed},
      {"no temporary folder", std::nullopt, 0, nothing, control, "mkdtemp " + staging,
       "-XXXXXX: ENOENT (No such file or directory)", kCarrierFailed},
      {"a temporary folder its user may not write", 0755, testing::kOtherUser, nothing, control,
       "mkdtemp " + staging, "-XXXXXX: EACCES (Permission denied)", kCarrierFailed},
      // The stale staging folders' listing takes one and gives it back.
      {"one descriptor left for the console pipe", 01777, 0, [] { return testing::leaveFreeDescriptors(::getpid(), 1); }, control,
       "pipe2 console", ": EMFILE (Too many open files)", kCarrierFailed},
      // The console pipe takes both: QEMU's descriptors cannot be handed on.
      {"two descriptors left, none for QEMU's start", 01777, 0, [] { return testing::leaveFreeDescriptors(::getpid(), 2); }, control, "",
       ": EMFILE (Too many open files)", CarrierVM::kStartFailed},
      {"a control share whose path QEMU's options cannot hold", 01777, 0, nothing, (root_ / "/opt/a,b").string(),
       "share path", "must be non-empty and hold no comma", kCarrierFailed},
  };
  // One case; a failed assertion ends the case, never the ones after it.
  const auto run = [&](const Case& c) {
    fs::remove_all(tmp);
    if (c.tmpMode) root_.makeFolders("/tmp", *c.tmpMode);
    const Started started = start(c.user, c.control, c.prepare);
    EXPECT_EQ(started.status, c.status) << started.err;
    std::vector<std::string> said;
    for (const std::string_view line : splitLines(started.err)) {
      if (line.starts_with("V2_CARRIER_VM_START_FAIL ")) said.emplace_back(line.substr(25));
    }
    ASSERT_EQ(said.size(), 1u) << started.err;
    EXPECT_TRUE(said[0].starts_with(c.begins) && said[0].ends_with(c.ends)) << said[0];
    if (c.status == kCarrierFailed) EXPECT_NE(started.err.find("CARRIER_ERROR vm\n"), std::string::npos);
    std::error_code absent;
    for (const auto& entry : fs::directory_iterator(tmp, absent)) {
      EXPECT_FALSE(entry.path().string().starts_with(staging)) << "left behind: " << entry.path();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    run(c);
  }
}

}  // namespace
}  // namespace morve
