// Bounded runs with real processes: the deadline stops and reaps the child,
// both streams are drained, the output cap holds, and no loader variable
// reaches the child.
#include "platform/bounded_run.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using morve::testing::TemporaryFolder;

// The stream is a temporary, so the file is closed at the end of that statement. A script still
// open for writing could not be executed on Linux.
std::string script(const fs::path& folder, const std::string& name, const std::string& body) {
  const fs::path path = folder / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms(0755));
  return path.string();
}

TEST(BoundedRun, StopsAChildAtItsDeadlineAndDrainsBothStreams) {
  TemporaryFolder folder("morve-bounded");
  // The shell writes its own pid and then becomes sleep through exec, so the pid in the file is
  // that of the process that outlives the deadline.
  const std::string sleeper = script(folder.path(), "sleeper", "echo $$ > '" + (folder / "pid").string() + "'\nexec sleep 1000\n");
  try {
    runBounded({.program = sleeper, .deadline = std::chrono::milliseconds(300)});
    ADD_FAILURE();
  } catch (const BoundedRunError& error) {
    EXPECT_EQ(error.code(), BoundedRunErrorCode::timedOut);
  }
  // Signal 0 only asks whether the pid exists, and a zombie still does. A failing call therefore
  // shows that the child was reaped, not just killed.
  EXPECT_NE(::kill(static_cast<pid_t>(std::stol(morve::testing::fileText(folder / "pid"))), 0), 0);

  // Two million bytes are more than a pipe holds, so "done" is reached only if the error stream is
  // read on past the 100 bytes that are kept.
  const std::string noisy = script(folder.path(), "noisy", "head -c 2000000 /dev/zero >&2\necho done\n");
  const BoundedRunResult run = runBounded({.program = noisy, .deadline = std::chrono::minutes(1), .maxErrorBytes = 100});
  EXPECT_TRUE(run.status.succeeded());
  EXPECT_EQ(run.output, "done\n");
  EXPECT_EQ(run.errors.size(), 100u);

  // Output beyond its cap is an error, here 9000 bytes against 8192, whereas surplus error text is
  // merely cut off.
  const std::string flood = script(folder.path(), "flood", "head -c 9000 /dev/zero\n");
  try {
    runBounded({.program = flood, .deadline = std::chrono::minutes(1), .maxOutputBytes = 8192});
    ADD_FAILURE();
  } catch (const BoundedRunError& error) {
    EXPECT_EQ(error.code(), BoundedRunErrorCode::outputTooLarge);
  }
  EXPECT_THROW(runBounded({.program = (folder / "absent").string()}), BoundedRunError);
}

TEST(BoundedRun, ChildrenGetNoLoaderVariables) {
  TemporaryFolder folder("morve-bounded-environment");
  testing::ScopedEnvironmentVariable preload("LD_PRELOAD", "");
  testing::ScopedEnvironmentVariable audit("LD_AUDIT", "/nonexistent.so");
  const std::string env = script(folder.path(), "env", "env\n");
  const BoundedRunResult inherited = runBounded({.program = env});
  EXPECT_EQ(inherited.output.find("LD_"), std::string::npos) << inherited.output;
  // An explicitly given environment is filtered too: A=1 arrives and LD_LIBRARY_PATH does not.
  const BoundedRunResult given =
      runBounded({.program = env, .environment = std::vector<std::string>{"A=1", "LD_LIBRARY_PATH=/x"}});
  EXPECT_EQ(given.output.find("LD_"), std::string::npos) << given.output;
  EXPECT_NE(given.output.find("A=1"), std::string::npos);
}

}  // namespace
}  // namespace morve
