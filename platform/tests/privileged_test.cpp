#include "platform/testing/privileged.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace morve {
namespace {

// Not a test: the body the switch test runs in a fresh copy of this program.
TEST(PrivilegedSkipProbe, DISABLED_WantsRoot) {
  MORVE_SKIP_PRIVILEGED() << "needs root: probe";
  ADD_FAILURE() << "ran past the skip";
}

struct ProbeRun {
  std::optional<ExitStatus> status;
  std::string output;
};

// Runs the probe with this environment, MORVE_REQUIRE_PRIVILEGED set to
// `switchValue` (left out when empty).
ProbeRun runProbe(const std::string& switchValue) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "MORVE_REQUIRE_PRIVILEGED=", 25) != 0) environment.emplace_back(*entry);
  }
  if (!switchValue.empty()) environment.push_back("MORVE_REQUIRE_PRIVILEGED=" + switchValue);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  ChildProcess child = ChildProcess::spawn(
      currentExecutablePath(),
      {.arguments = {"platform_tests", "--gtest_filter=PrivilegedSkipProbe.DISABLED_WantsRoot",
                     "--gtest_also_run_disabled_tests"},
       .environment = environment,
       .descriptors = {{1, writeEnd.get()}}});
  writeEnd.reset();
  ProbeRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  run.status = child.waitFor(std::chrono::seconds(60));
  return run;
}

TEST(PrivilegedSkip, SkipsUnlessTheSwitchIsOnAndThenFails) {
  struct Case {
    std::string switchValue;
    int exitStatus;
    const char* verdict;
  };
  const std::vector<Case> cases = {
      {"", 0, "[  SKIPPED ] PrivilegedSkipProbe.DISABLED_WantsRoot"},
      {"0", 0, "[  SKIPPED ] PrivilegedSkipProbe.DISABLED_WantsRoot"},
      {"1", 1, "[  FAILED  ] PrivilegedSkipProbe.DISABLED_WantsRoot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("MORVE_REQUIRE_PRIVILEGED=" + c.switchValue);
    const ProbeRun run = runProbe(c.switchValue);
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(run.status->kind, ExitStatus::Kind::exited);
    EXPECT_EQ(run.status->value, c.exitStatus);
    EXPECT_NE(run.output.find(c.verdict), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("needs root: probe"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("ran past the skip"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace morve
