// The probe machine booted for real (QEMU) with small test guests: the
// console kept and passed through unchanged, the console cap (lowered to
// 64 KiB, so that the guest need not print 4 MiB) failing the run even
// after a pass line, and a guest past its deadline or a cancel file
// ending the run with QEMU killed and reaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "append-inspector/inspector.h"
#include "append-inspector/probe_machine.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/unique_fd.h"
#include "platform/vm.h"

namespace morve::sabrette {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The children of this process still there (running or not yet reaped).
std::vector<std::string> children() {
  std::vector<std::string> found;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream words(fileText(task.path() / "children"));
    for (std::string pid; words >> pid;) found.push_back(pid);
  }
  return found;
}

class ProbeMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root for the machine's private folder view";
    if (::access(kQemuProgram, X_OK) != 0) MORVE_SKIP_PRIVILEGED() << "no " << kQemuProgram;
    if (!fs::exists(fs::path(MORVE_TEST_GUEST_IMAGES) / "vmlinuz")) {
      MORVE_SKIP_PRIVILEGED() << "no guest kernel in " << MORVE_TEST_GUEST_IMAGES;
    }
    for (const char* name : {"payload", "control"}) fs::create_directories(folder_.path() / name);
    testing::TemporarySystemRoot::writeFile(folder_.path() / "disk.img", std::string(1 << 20, '\0'), 0644);
    disk_ = UniqueFd(::open((folder_.path() / "disk.img").c_str(), O_RDONLY | O_CLOEXEC));
    console_ = UniqueFd(::open((folder_.path() / "console.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }

  // The reference probe image with the test program in place of the guest
  // program, and its behaviour: a second archive after the first, whose
  // files the kernel lays over those of the first.
  std::string initrd(const std::string& behaviour) {
    const fs::path tree = folder_.path() / ("tree-" + behaviour);
    fs::create_directories(tree / "bin");
    fs::copy_file(MORVE_TEST_GUEST_INIT, tree / "bin/morve-guest");
    testing::TemporarySystemRoot::writeFile(tree / "behaviour", behaviour, 0644);
    const fs::path archive = folder_.path() / ("initrd-" + behaviour + ".cpio");
    fs::copy_file(fs::path(MORVE_TEST_GUEST_IMAGES) / "initrd-probe.cpio", archive);
    const std::string command = "cd '" + tree.string() + "' && printf 'bin\\nbin/morve-guest\\nbehaviour\\n' | " +
                                "cpio -o -H newc --quiet >> '" + archive.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cpio failed");
    return archive.string();
  }

  ProbeMachineSettings settings(const std::string& behaviour, double deadline) {
    return ProbeMachineSettings{.target = disk_.get(),
                                .kernel = (fs::path(MORVE_TEST_GUEST_IMAGES) / "vmlinuz").string(),
                                .initrd = initrd(behaviour),
                                .serialID = "ALPHA_0123456789ab",
                                .targetBytes = 1 << 20,
                                .payload = (folder_.path() / "payload").string(),
                                .control = (folder_.path() / "control").string(),
                                .deadlineSeconds = deadline,
                                .cancelPath = (folder_.path() / "cancel.req").string(),
                                .passThroughFd = console_.get()};
  }

  testing::TemporaryFolder folder_{"sabrette-machine"};
  UniqueFd disk_;
  UniqueFd console_;
};

TEST_F(ProbeMachineTest, KeepsTheConsoleAndPassesItThroughUnchanged) {
  ProbeMachine machine(settings("pass", 600));
  machine.start();
  const Bytes console = machine.wait();
  const std::string text(console.begin(), console.end());
  EXPECT_TRUE(holdsPassLine(console)) << text;
  EXPECT_EQ(fileText(folder_.path() / "console.out"), text);
  EXPECT_TRUE(children().empty());
}

// The flood guest prints 128 KiB after its pass line.
constexpr std::size_t kLoweredCap = 64 * 1024;

TEST_F(ProbeMachineTest, FailsAConsoleOverItsCapEvenAfterAPassLine) {
  ProbeMachineSettings lowered = settings("flood", 600);
  lowered.maxConsoleBytes = kLoweredCap;
  ProbeMachine machine(lowered);
  machine.start();
  try {
    machine.wait();
    ADD_FAILURE() << "a console over its cap was accepted";
  } catch (const ProbeError& error) {
    EXPECT_EQ(error.code(), ProbeErrorCode::vm);
  }
  const std::string passed = fileText(folder_.path() / "console.out");
  EXPECT_LE(passed.size(), kLoweredCap);
  EXPECT_TRUE(holdsPassLine(Bytes(passed.begin(), passed.end()))) << "the pass line came first and went through";
  EXPECT_TRUE(children().empty());
}

TEST_F(ProbeMachineTest, KillsAndReapsQemuAtTheDeadline) {
  ProbeMachine machine(settings("hang", 5));
  machine.start();
  try {
    machine.wait();
    ADD_FAILURE() << "a guest that never ends passed";
  } catch (const ProbeError& error) {
    EXPECT_EQ(error.code(), ProbeErrorCode::timeout);
  }
  EXPECT_TRUE(children().empty()) << "QEMU is gone and reaped once the run failed";
}

TEST_F(ProbeMachineTest, StopsAtTheCancelFileWithQemuReaped) {
  ProbeMachine machine(settings("hang", 600));
  machine.start();
  std::thread cancel([&] {
    // Waits for the guest's first words, so that the cancel meets a running machine.
    for (int i = 0; i < 2400 && fileText(folder_.path() / "console.out").find("waiting forever") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    testing::TemporarySystemRoot::writeFile(folder_.path() / "cancel.req", "", 0644);
  });
  try {
    machine.wait();
    ADD_FAILURE() << "a cancelled run passed";
  } catch (const ProbeError& error) {
    EXPECT_EQ(error.code(), ProbeErrorCode::cancelled);
  }
  cancel.join();
  EXPECT_TRUE(children().empty());
}

// The cap only ever comes down from 4 MiB, and only for a plain number.
TEST(ProbeConsoleCap, IsLoweredOnlyByAPlainNumberUpToFourMiB) {
  struct Case {
    std::optional<std::string> value;
    std::size_t cap;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, kMaxProbeConsoleBytes},
                                         {"65536", 65536},
                                         {"1", 1},
                                         {"4194304", kMaxProbeConsoleBytes},
                                         {"4194305", kMaxProbeConsoleBytes},
                                         {"99999999", kMaxProbeConsoleBytes},
                                         {"0", kMaxProbeConsoleBytes},
                                         {"", kMaxProbeConsoleBytes},
                                         {"64k", kMaxProbeConsoleBytes},
                                         {"-1", kMaxProbeConsoleBytes}}) {
    const testing::ScopedEnvironmentVariable variable("MORVE_PROBE_CONSOLE_BYTES", c.value);
    EXPECT_EQ(probeConsoleCapBytes(), c.cap) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace morve::sabrette
