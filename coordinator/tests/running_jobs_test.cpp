// Whose job keeps the daemon from a new execution cycle, read from the
// runtime clients' command lines and said in words.
#include "coordinator/running_jobs.h"

#include <gtest/gtest.h>

namespace morve::coordinator {
namespace {

// The whole path identifies the client, not its last part: "/elsewhere/Corvath" below has the same
// file name and must not count as a job.
constexpr const char* kClient = "/opt/App.app/Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath";

// The batch is read out of the configuration's path:
// ".../operation-5e0c7a1b-.../job1/S4_CONFIG.json" yields the identifier after "operation-".
TEST(RunningJobs, KnowsAJobOnlyByTheBundlesClientRunningAMorvJobOrAnAppend) {
  const std::string batch = "5e0c7a1b-2d3e-4f50-8a9b-0c1d2e3f4a5b";
  const std::optional<RunningJob> morv =
      jobOfCommandLine({kClient, "--s4-job", "/tmp/w/operation-" + batch + "/job1/S4_CONFIG.json"}, kClient);
  // ASSERT rather than EXPECT, because the lines after it dereference the optional.
  ASSERT_TRUE(morv.has_value());
  EXPECT_EQ(morv->operation, "MORV");
  EXPECT_EQ(morv->batch, batch);
  const std::optional<RunningJob> append =
      jobOfCommandLine({kClient, "--append-single", "/tmp/w/append-1/configuration.json"}, kClient);
  ASSERT_TRUE(append.has_value());
  EXPECT_EQ(append->operation, "APPEND");
  // An append's path has no "operation-" folder, so its batch is empty, yet it still counts as a
  // job.
  EXPECT_EQ(append->batch, "");
  // Near misses: commands that run no job, a job with no configuration or with two, another
  // program's path, and an empty command line, which has no first argument to look at.
  const std::vector<std::vector<std::string>> others{
      {kClient, "--initialize-execution-cycle"},
      {kClient, "--observe-operation-service"},
      {kClient, "--s4-job"},
      {kClient, "--s4-job", "/a", "/b"},
      {"/elsewhere/Corvath", "--s4-job", "/tmp/w/operation-x/job0/S4_CONFIG.json"},
      {},
  };
  for (const auto& arguments : others) EXPECT_FALSE(jobOfCommandLine(arguments, kClient).has_value());
}

// The second argument of busyDaemonWords is the reader's uid. With 0 root's job is "by you
// (root)"; with 65534 the same job is "by root" and the other becomes "by you (nobody)".
TEST(RunningJobs, SaysWhoseJobsRunAndWhatToDo) {
  const RunningJob mine{.operation = "MORV", .user = "root", .uid = 0, .startedSeconds = 0, .batch = "b1",
                        .targets = 2};
  const RunningJob theirs{.operation = "APPEND", .user = "nobody", .uid = 65534, .startedSeconds = 60, .batch = "",
                          .targets = 1};
  // The checks stop at "started " and resume at the batch, so the printed start time itself is not
  // pinned.
  const std::string one = busyDaemonWords({mine}, 0);
  EXPECT_TRUE(one.starts_with("Another job is running on this computer: a MORV by you (root) on 2 drives, started "))
      << one;
  EXPECT_NE(one.find(" (batch b1). The daemon runs one job at a time: wait until it ends, or cancel it, then start "
                     "again."),
            std::string::npos)
      << one;
  const std::string two = busyDaemonWords({mine, theirs}, 65534);
  EXPECT_TRUE(two.starts_with("Other jobs are running on this computer: a MORV by root on 2 drives, started ")) << two;
  EXPECT_NE(two.find(" and an APPEND by you (nobody), started "), std::string::npos) << two;
  EXPECT_TRUE(two.ends_with("wait until they end, or cancel them, then start again.")) << two;
  // An empty list still gets an answer, since the daemon can refuse a job when no other is found.
  EXPECT_TRUE(busyDaemonWords({}, 0).starts_with("The daemon did not begin a new job, and no other job of this "
                                                 "product runs on this computer"));
}

}  // namespace
}  // namespace morve::coordinator
