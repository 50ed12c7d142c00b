// The Linux open-file reader, the system backend and the engine on real
// processes that hold files: a regular file, a folder as working folder, a
// mapped file, a pipe, a socket and an eventfd.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "app/cleanup/open_file_listing.h"
#include "app/cleanup/source_cleanup_engine.h"
#include "app/cleanup/source_cleanup_system.h"
#include "app/cleanup/tests/holder.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace fs = std::filesystem;

namespace {

class SourceCleanupSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(folder_.path().c_str(), 0755);
    for (const char* name : {"reel.mxf", "notes.txt"}) {
      std::ofstream(folder_.path() / name) << std::string(8192, 'x');
      ::chmod((folder_.path() / name).c_str(), 0666);
    }
    // A copy of the holder program of this test's own: the holders other
    // tests start meanwhile are then no allowed program here, and never
    // change what this test's capture sees.
    fs::copy_file(MORVE_TEST_CLEANUP_HOLDER, holderProgram_);
    ::chmod(holderProgram_.c_str(), 0755);
    settings_.allowed = {{holderProgram_.string(), "test.holder"}};
    settings_.user = holderUser();
    struct stat program {};
    ::stat(holderProgram_.c_str(), &program);
    settings_.systemOwner = program.st_uid;
  }

  const std::string& holderProgram() const { return holderProgram_.native(); }

  std::string file(const char* name) const { return (folder_.path() / name).string(); }

  SourceCleanupProcess processOf(const Holder& holder) {
    const auto process = SourceCleanupSystem(settings_).observeProcess(holder.pid());
    if (!process) throw std::runtime_error("holder not observed");
    return *process;
  }

  SourceCleanupFailure failureOf(const Holder& holder) {
    SourceCleanupBudget budget(2);
    try {
      SourceCleanupSystem(settings_).descriptors(processOf(holder), budget);
    } catch (const SourceCleanupError& error) {
      return error.code();
    }
    ADD_FAILURE() << "the listing was accepted";
    return SourceCleanupFailure::unavailable;
  }

  testing::TemporaryFolder folder_{"morve-cleanup"};
  const fs::path holderProgram_ = folder_.path() / "holder";
  SourceCleanupSystemSettings settings_;
};

TEST_F(SourceCleanupSystemTest, ReadsTheFilesALiveProcessHolds) {
  Holder holder(holderProgram(), {"read", file("reel.mxf"), "write", file("notes.txt"), "pipe", "socket", "eventfd"});
  ASSERT_TRUE(holder.ready());
  SourceCleanupSystem system(settings_);
  SourceCleanupBudget budget(2);
  const std::vector<SourceCleanupFD> files = system.descriptors(processOf(holder), budget);
  struct stat reel {};
  ::stat(file("reel.mxf").c_str(), &reel);
  std::vector<SourceCleanupFD> regular;
  for (const SourceCleanupFD& fd : files) {
    if (fd.type == "REG") regular.push_back(fd);
  }
  ASSERT_EQ(regular.size(), 2u) << "pipes, sockets and eventfds are dropped, standard input and output are pipes";
  EXPECT_EQ(regular[0].access, "r");
  EXPECT_EQ(regular[0].path, file("reel.mxf"));
  EXPECT_EQ(regular[0].device, reel.st_dev);
  EXPECT_EQ(regular[0].inode, reel.st_ino);
  EXPECT_EQ(regular[1].access, "u");
  EXPECT_EQ(regular[1].path, file("notes.txt"));
}

TEST_F(SourceCleanupSystemTest, RefusesAFolderAsWorkingFolderAndAMappedFile) {
  Holder inFolder(holderProgram(), {"cwd", folder_.path().string()});
  Holder mapping(holderProgram(), {"map", file("reel.mxf")});
  ASSERT_TRUE(inFolder.ready() && mapping.ready());
  EXPECT_EQ(failureOf(inFolder), SourceCleanupFailure::unsupportedMapping);
  EXPECT_EQ(failureOf(mapping), SourceCleanupFailure::unsupportedMapping);
}

TEST_F(SourceCleanupSystemTest, ListsAllowedProcessesOfItsUserAndFindsEveryHolderOfAFile) {
  Holder first(holderProgram(), {"read", file("reel.mxf")});
  Holder second(holderProgram(), {"read", file("reel.mxf")});
  Holder other(holderProgram(), {"read", file("notes.txt")});
  ASSERT_TRUE(first.ready() && second.ready() && other.ready());
  SourceCleanupSystem system(settings_);
  SourceCleanupBudget budget(2);
  std::vector<pid_t> pids;
  for (const SourceCleanupProcess& process : system.candidates(budget)) pids.push_back(process.pid);
  for (pid_t pid : {first.pid(), second.pid(), other.pid()}) EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());

  const SourceCleanupProcess holderProcess = processOf(first);
  const auto files = system.descriptors(holderProcess, budget);
  const auto reel = std::find_if(files.begin(), files.end(), [&](const auto& fd) { return fd.path == file("reel.mxf"); });
  ASSERT_NE(reel, files.end());
  const auto holders = system.exactHolders({*reel}, budget);
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders[0].pid, std::min(first.pid(), second.pid()));
  EXPECT_EQ(holders[1].pid, std::max(first.pid(), second.pid()));
  EXPECT_EQ(system.releaseState({*reel}, budget), SourceCleanupReleaseState::held);
  EXPECT_EQ(system.clientUse(holderProcess, {*reel}, budget), SourceCleanupClientUse::noContraryEvidence)
      << "the other holder is an allowed program of the same user";
  EXPECT_TRUE(system.appleCodeMatches(holderProcess, "test.holder"));
  EXPECT_FALSE(system.appleCodeMatches(holderProcess, "other.identifier"));

}

TEST_F(SourceCleanupSystemTest, SignalsThroughAPidfdOnlyTheSameProcessWhileTheBudgetLasts) {
  Holder holder(holderProgram(), {"read", file("reel.mxf")});
  ASSERT_TRUE(holder.ready());
  SourceCleanupSystem system(settings_);
  SourceCleanupProcess process = processOf(holder);

  SourceCleanupBudget cancelled(2);
  cancelled.cancel();
  EXPECT_EQ(system.sendTERM(process, cancelled), std::nullopt);

  SourceCleanupProcess restarted = process;
  restarted.microseconds = (restarted.microseconds + 1) % 1000000;
  SourceCleanupBudget budget(2);
  EXPECT_FALSE(system.sameProcess(restarted));
  EXPECT_EQ(system.sendTERM(restarted, budget), ESRCH);

  EXPECT_EQ(system.sendTERM(process, budget), 0);
  const int status = holder.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(system.sameProcess(process));
}

TEST_F(SourceCleanupSystemTest, TheEngineCapturesRealHoldersAndStopsAtTheSystemGate) {
  Holder holder(holderProgram(), {"read", file("reel.mxf")});
  ASSERT_TRUE(holder.ready());
  SourceCleanupSystem system(settings_);
  const SourceCleanupSelf self{::getpid(), holderUser(), holderUser()};
  SourceCleanupBudget budget(2);
  const SourceCleanupBaseline baseline = SourceCleanupEngine::capture(budget, system, self);
  const auto seen = std::find_if(baseline.observations.begin(), baseline.observations.end(),
                                 [&](const auto& observation) { return observation.process.pid == holder.pid(); });
  ASSERT_NE(seen, baseline.observations.end());
  EXPECT_TRUE(std::any_of(seen->files.begin(), seen->files.end(), [&](const auto& fd) { return fd.path == file("reel.mxf"); }));

  std::vector<std::pair<std::string, std::int32_t>> reasons;
  SourceCleanupEngine::run({folder_.path().string()}, baseline,
                           SourceCleanupSafety{currentOsMajor(), true, false, false}, budget, system, {},
                           [](const auto&) { ADD_FAILURE() << "nothing is attempted"; },
                           [&](const std::string& code, std::int32_t number) { reasons.emplace_back(code, number); }, self);
  EXPECT_EQ(reasons, (std::vector<std::pair<std::string, std::int32_t>>{{"SKIP_GATE", 0}}));
  EXPECT_TRUE(system.sameProcess(processOf(holder))) << "the holder was left alone";
}

}  // namespace
}  // namespace morve::app
