// Wembry started as a real process from a bundle laid out in a temporary
// folder, with a stand-in for the append runner that prints what it got.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "append-tools/entry_launcher.h"
#include "platform/bounded_run.h"
#include "platform/unique_fd.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"

namespace morve {
namespace {

namespace fs = std::filesystem;

// A bundle holding Wembry in its helper folder and the stand-in as the
// batch coordinator beside it.
struct TestBundle {
  // Declared first because the paths below are built from it in declaration order.
  testing::TemporaryFolder folder{"wembry-test"};
  fs::path contents = folder / "Tool.app/Contents";
  fs::path launcher = contents / "Helpers/Wembry";
  fs::path runner = contents / "Helpers/Marnock";

  TestBundle() {
    // A real copy, not a link: the launcher finds its bundle from its resolved path, and a link
    // would lead back to the build's folder.
    testing::copyProgram(MORVE_TEST_WEMBRY, launcher);
    testing::copyProgram(MORVE_TEST_RUNNER_STAND_IN, runner);
  }
};

// A caller's environment full of things that must not reach the runner.
std::vector<std::string> callerEnvironment() {
  // The values under "/caller" make a leaked variable recognisable in the runner's output. The
  // empty MORVE_SYSROOT counts as no root at all.
  return {"PATH=/caller/bin", "HOME=/caller/home", "TMPDIR=/caller/tmp", "PYTHONPATH=/caller/python",
          "PYTHONHOME=/caller/python-home", "LANG=ja_JP.UTF-8", "MORVE_SYSROOT="};
}

BoundedRunResult runLauncher(const fs::path& program, std::vector<std::string> arguments,
                             std::vector<std::string> environment = callerEnvironment()) {
  return runBounded({.program = program.string(),
                     .arguments = std::move(arguments),
                     .deadline = std::chrono::minutes(2),
                     .environment = std::move(environment)});
}

// Keeps the order of the lines, so comparing the result with a list also checks order and count. A
// line holding just the prefix yields an empty string, which is how an empty argument shows up.
std::vector<std::string> linesStartingWith(const std::string& text, std::string_view prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// Reads the same database as the launcher, so the expected value does not depend on the HOME of
// whoever runs the tests.
std::string passwordHome() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_dir : "";
}

TEST(EntryLauncher, RunsTheBundleRunnerWithOnlyTheFixedEnvironment) {
  const TestBundle bundle;
  const BoundedRunResult result = runLauncher(bundle.launcher, {});
  ASSERT_EQ(result.status, ExitStatus::exited(0)) << result.errors;
  // The whole list is compared, so an extra variable such as LANG or PYTHONPATH fails the test
  // just as a missing one does.
  EXPECT_EQ(linesStartingWith(result.output, "environment "),
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + passwordHome(), "TMPDIR=/tmp"}));
  EXPECT_EQ(result.errors, "");
}

// The caller's system root reaches the runner, with the temporary folder
// below it, only when the launcher's own bundle lies below that root; any
// other value leaves the runner on the real system.
TEST(EntryLauncher, PassesTheSystemRootOnOnlyWhenItsBundleLiesBelowIt) {
  const TestBundle bundle;
  // An existing folder, so its refusal comes from where it lies and not from its absence.
  const testing::TemporaryFolder elsewhere("wembry-elsewhere");
  // The kernel names the launcher by its resolved path.
  const std::string root = fs::canonical(bundle.folder.path()).string();
  struct Case {
    std::string variable;
    std::optional<std::string> passed;
  };
  // The third root lacks its last character: it is still a textual prefix of the bundle's path but
  // ends inside a component. The fourth lies inside the bundle rather than above it, and the sixth
  // is the right root without its leading "/".
  const Case cases[] = {
      {root, root},
      {root + "/", root},
      {root.substr(0, root.size() - 1), std::nullopt},
      {(fs::canonical(bundle.contents)).string(), std::nullopt},
      {fs::canonical(elsewhere.path()).string(), std::nullopt},
      {fs::path(root).relative_path().string(), std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> environment = callerEnvironment();
    // Removes the default empty entry first; with two entries of one name, a lookup could find the
    // empty one and hide the case under test.
    std::erase(environment, "MORVE_SYSROOT=");
    environment.push_back("MORVE_SYSROOT=" + c.variable);
    const BoundedRunResult result = runLauncher(bundle.launcher, {}, environment);
    ASSERT_EQ(result.status, ExitStatus::exited(0)) << c.variable << "\n" << result.errors;
    std::vector<std::string> expected{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + passwordHome(),
                                      "TMPDIR=" + c.passed.value_or("") + "/tmp"};
    // Pushed last because runnerStart adds the root after the three fixed variables.
    if (c.passed) expected.push_back("MORVE_SYSROOT=" + *c.passed);
    EXPECT_EQ(linesStartingWith(result.output, "environment "), expected) << c.variable;
  }
}

TEST(EntryLauncher, TheSystemRootRuleReadsWholeComponentsOfAnAbsoluteRoot) {
  struct Case {
    std::optional<std::string_view> variable;
    std::string_view bundle;
    std::optional<std::string> passed;
  };
  // Roots are compared as text and never normalised. "/tmp//a" differs from the bundle's path at
  // index 5, and "/tmp/a/.." at index 7, where "." meets "o". A bundle equal to the root is
  // refused too, since it must lie below it.
  const Case cases[] = {
      {"/tmp/a", "/tmp/a/opt/P/App.app", "/tmp/a"},
      {"/tmp/a//", "/tmp/a/opt/P/App.app", "/tmp/a"},
      {"/tmp/a", "/tmp/a/App.app", "/tmp/a"},
      {"/tmp/a", "/tmp/ab/opt/P/App.app", std::nullopt},
      {"/tmp/a", "/tmp/a", std::nullopt},
      {"/tmp/a/opt/P/App.app", "/tmp/a/opt/P/App.app", std::nullopt},
      {"/tmp/b", "/tmp/a/opt/P/App.app", std::nullopt},
      {"/tmp//a", "/tmp/a/opt/P/App.app", std::nullopt},
      {"/tmp/./a", "/tmp/a/opt/P/App.app", std::nullopt},
      {"/tmp/a/..", "/tmp/a/opt/P/App.app", std::nullopt},
      {"tmp/a", "/tmp/a/opt/P/App.app", std::nullopt},
      {"./a", "/tmp/a/opt/P/App.app", std::nullopt},
      {"", "/tmp/a/opt/P/App.app", std::nullopt},
      {"/", "/opt/P/App.app", std::nullopt},
      {"//", "/opt/P/App.app", std::nullopt},
      {std::nullopt, "/opt/P/App.app", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passedSystemRoot(c.variable, c.bundle), c.passed) << c.variable.value_or("(unset)") << " " << c.bundle;
  }
}

TEST(EntryLauncher, PassesItsArgumentsVerbatimAfterTheFixedOnes) {
  const TestBundle bundle;
  // Holds what a shell or an option parser would change: spaces, empty strings, "--", an
  // unexpanded variable and text beyond ASCII. The empty string in the middle and the options
  // around it show that nothing is dropped or reordered.
  const std::vector<std::string> passed{"two words", "", "-I", "--", "$HOME", "日本語 ü", "", "--flag=a b"};
  const BoundedRunResult result = runLauncher(bundle.launcher, passed);
  ASSERT_EQ(result.status, ExitStatus::exited(0)) << result.errors;
  std::vector<std::string> expected{bundle.runner.string(), "append"};
  expected.insert(expected.end(), passed.begin(), passed.end());
  EXPECT_EQ(linesStartingWith(result.output, "argument "), expected);
}

// "--version" alone is the launcher's own answer, in its own name, in or
// out of a bundle; beside other arguments it is passed on like any.
TEST(EntryLauncher, AnswersASoleVersionInItsOwnNameWithoutStartingTheRunner) {
  const TestBundle bundle;
  const testing::TemporaryFolder outside{"wembry-outside"};
  // Lies in no "Contents/Helpers", where any start of the runner is refused with 64, so status 0
  // shows that this answer does not depend on the place.
  const fs::path alone = outside / "Wembry";
  testing::copyProgram(MORVE_TEST_WEMBRY, alone);
  for (const fs::path& launcher : {bundle.launcher, alone}) {
    const BoundedRunResult result = runLauncher(launcher, {"--version"});
    EXPECT_EQ(result.status, ExitStatus::exited(0)) << launcher << "\n" << result.errors;
    EXPECT_EQ(result.output, std::string("Wembry ") + MORVE_TEST_VERSION + "\n") << launcher;
    EXPECT_EQ(result.errors, "") << launcher;
  }
  // One more argument is enough to make the launcher treat the option as the runner's.
  const BoundedRunResult passed = runLauncher(bundle.launcher, {"--version", "x"});
  EXPECT_EQ(linesStartingWith(passed.output, "argument "),
            (std::vector<std::string>{bundle.runner.string(), "append", "--version", "x"}));
}

TEST(EntryLauncher, EndsWithTheRunnersExitStatus) {
  const TestBundle bundle;
  EXPECT_EQ(runLauncher(bundle.launcher, {"exit-status=7"}).status, ExitStatus::exited(7));
  // 64 is also the launcher's own status outside a bundle; coming from the runner it must pass
  // through unchanged.
  EXPECT_EQ(runLauncher(bundle.launcher, {"exit-status=64"}).status, ExitStatus::exited(64));
}

TEST(EntryLauncher, PassesATerminationRequestToTheRunnerAndEndsWithItsStatus) {
  const TestBundle bundle;
  int ends[2];
  // Close-on-exec keeps both ends out of the launcher, apart from the write end handed over as its
  // descriptor 1.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // Spawned directly rather than through runLauncher, which returns only when the run is over;
  // here the signal must be sent in the middle of it.
  ChildProcess launcher = ChildProcess::spawn(bundle.launcher.string(),
                                              SpawnRequest{.arguments = {bundle.launcher.string(), "wait-for-signal"},
                                                           .environment = callerEnvironment(),
                                                           .descriptors = {{1, writeEnd.get()}}});
  // While the test held a write end of its own, the read below could never see the end of the
  // output and would block if the launcher died early.
  writeEnd.reset();
  // The runner says it is ready once it waits; read until then, however
  // long the machine takes.
  std::string output;
  char chunk[512];
  // A read may stop in the middle of a line, so waiting for the final newline ensures that the
  // process number is complete.
  while (output.find("ready ") == std::string::npos || output.back() != '\n') {
    const ssize_t count = ::read(readEnd.get(), chunk, sizeof chunk);
    ASSERT_GT(count, 0) << output;
    output.append(chunk, static_cast<std::size_t>(count));
  }
  // 6 is the length of "ready "; stoi stops at the newline after the digits.
  const pid_t runner = std::stoi(output.substr(output.find("ready ") + 6));
  // Sent to the launcher alone, so the runner can learn of it only through the forwarding handler.
  ASSERT_TRUE(launcher.signal(SIGTERM));
  // SIGTERM is 15, so the launcher exits by itself with 143 rather than being ended by the signal.
  EXPECT_EQ(launcher.wait(), ExitStatus::exited(128 + SIGTERM));
  // The launcher waited for the runner's end and collected it.
  EXPECT_EQ(::kill(runner, 0), -1);
  // An ended process that nobody has collected still accepts signal 0, so ESRCH shows that it was
  // collected as well.
  EXPECT_EQ(errno, ESRCH);
}

TEST(EntryLauncher, StartedThroughASymbolicLinkElsewhereFindsItsBundle) {
  const TestBundle bundle;
  const testing::TemporaryFolder elsewhere("wembry-link");
  fs::create_symlink(bundle.launcher, elsewhere / "Wembry");
  const BoundedRunResult result = runLauncher(elsewhere / "Wembry", {"through a link"});
  ASSERT_EQ(result.status, ExitStatus::exited(0)) << result.errors;
  // The first argument is the runner inside the bundle, not a path beside the link.
  const std::vector<std::string> arguments = linesStartingWith(result.output, "argument ");
  EXPECT_EQ(arguments, (std::vector<std::string>{bundle.runner.string(), "append", "through a link"}));
}

// The five places differ from the accepted one by having no helper folder, another folder name, no
// "Contents" above "Helpers", one level too many, and a lower-case "helpers".
TEST(EntryLauncher, OutsideABundlesHelperFolderEndsWith64AndStartsNothing) {
  const TestBundle bundle;
  // Each place has a runner beside it, so only the place of the launcher
  // decides.
  for (const fs::path& place : {bundle.folder / "Wembry", bundle.contents / "MacOS/Wembry",
                                bundle.folder / "Helpers/Wembry", bundle.contents / "Helpers/Tools/Wembry",
                                bundle.folder / "Contents/helpers/Wembry"}) {
    testing::copyProgram(MORVE_TEST_WEMBRY, place);
    if (!fs::exists(place.parent_path() / "Marnock")) testing::copyProgram(MORVE_TEST_RUNNER_STAND_IN, place.parent_path() / "Marnock");
    // A runner started by mistake would print its arguments and end with 0, so both the status and
    // the empty output would give it away.
    const BoundedRunResult result = runLauncher(place, {"exit-status=0"});
    EXPECT_EQ(result.status, ExitStatus::exited(kLauncherOutsideBundle)) << place;
    EXPECT_EQ(result.output, "") << place;
    EXPECT_EQ(result.errors, "") << place;
  }
}

TEST(EntryLauncher, AMissingRunnerEndsWithOneDiagnosticLine) {
  const TestBundle bundle;
  // Only the runner goes; the launcher's place stays valid, so the run gets past the bundle check
  // and fails at the spawn.
  fs::remove(bundle.runner);
  const BoundedRunResult result = runLauncher(bundle.launcher, {"argument"});
  EXPECT_EQ(result.status, ExitStatus::exited(kLauncherRunnerUnavailable));
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(result.errors.starts_with("Wembry: the append runner cannot be started: ")) << result.errors;
  // Counting newlines also holds the exception's own text to a single line.
  EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
}

TEST(EntryLauncher, TheHelperFolderRuleReadsWholeComponents) {
  struct Case {
    std::string_view executable;
    std::optional<std::string> contents;
  };
  // "/Contents/Helpers/Wembry" is accepted although nothing stands above "Contents". "XContents"
  // and "MyHelpers" end in the right words but are other components. The relative path is refused
  // for its missing leading "/" despite its matching folder names.
  const Case cases[] = {
      {"/opt/P/App.app/Contents/Helpers/Wembry", "/opt/P/App.app/Contents"},
      {"/x/Contents/Helpers/Wembry", "/x/Contents"},
      {"/Contents/Helpers/Wembry", "/Contents"},
      {"/opt/App.app/Contents/MacOS/Wembry", std::nullopt},
      {"/opt/App.app/XContents/Helpers/Wembry", std::nullopt},
      {"/opt/App.app/Contents/MyHelpers/Wembry", std::nullopt},
      {"/opt/App.app/Contents/Helpers/Sub/Wembry", std::nullopt},
      {"Contents/Helpers/Wembry", std::nullopt},
      {"/Wembry", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(helperContentsFolder(c.executable), c.contents) << c.executable;
}

}  // namespace
}  // namespace morve
