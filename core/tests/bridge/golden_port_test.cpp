// The physical golden port: request checks, one writer per job, and serial
// and parallel release ordering.
#include <gtest/gtest.h>

#include "core/bridge/golden_port.h"
#include "core/tests/bridge/bridge_fixture.h"

namespace morve {
namespace {

using namespace bridge_testing;
using Strings = std::vector<std::string>;

// The port is built by make(), not by the fixture, because each test chooses serial or parallel
// release; using port_ before make() dereferences null. The channel is shared with the port, so a
// test sees what was sent. take() hands over the commands recorded since the previous take(), so
// each expectation covers just the step before it.
class GoldenPort : public ::testing::Test {
 protected:
  void make(bool parallel) {
    port_ = std::make_unique<S4PhysicalGoldenPort>(contexts_, channel_, spec_.filesystem, spec_.volumeLabelPolicy,
                                                   parallel);
  }

  // The request the adapter builds for job `n`.
  GoldenSingleTargetContext request(int n) const {
    const JobSpec& job = spec_.jobs[static_cast<std::size_t>(n)];
    return GoldenSingleTargetContext{job.operationId,  contexts_[static_cast<std::size_t>(n)].masterHandleId,
                                     job.target,       spec_.filesystem,
                                     spec_.volumeLabelPolicy, job.prepEvidence};
  }

  BatchSpec spec_ = batch_testing::batch(3);
  // Derived from spec_, so it must stay declared after it.
  std::vector<S4JobContext> contexts_ = contextsFor(spec_);
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::unique_ptr<S4PhysicalGoldenPort> port_;
};

TEST_F(GoldenPort, RefusesARequestThatDoesNotMatchItsJob) {
  make(false);
  // Each row spoils one field of an otherwise matching request, so a refusal can be traced to that
  // field.
  const struct {
    const char* label;
    void (*edit)(GoldenSingleTargetContext&);
  } cases[] = {
      {"other handle", [](GoldenSingleTargetContext& r) { r.masterHandleId = "master-handle-9"; }},
      {"other target", [](GoldenSingleTargetContext& r) { r.target.capacity += 1; }},
      {"other filesystem", [](GoldenSingleTargetContext& r) { r.filesystem = "EXT2"; }},
      {"other label", [](GoldenSingleTargetContext& r) { r.volumeLabel = "OTHER"; }},
      {"unknown operation", [](GoldenSingleTargetContext& r) { r.operationId = freshId(); }},
  };
  std::int64_t refused = 0;
  for (const auto& c : cases) {
    GoldenSingleTargetContext wrong = request(0);
    c.edit(wrong);
    // startWriter reports a refusal through the running count and not through an exception. The
    // count must therefore rise by exactly one per row.
    port_->startWriter(wrong);
    EXPECT_EQ(port_->rejected(), ++refused) << c.label;
  }
  EXPECT_TRUE(channel_->take().empty());
  // The preparation evidence is not part of the comparison, so this request passes. It also shows
  // that the five refusals before it did not use up the job's single writer.
  GoldenSingleTargetContext otherPrep = request(0);
  otherPrep.prepEvidence = "different";
  port_->startWriter(otherPrep);
  EXPECT_EQ(channel_->take(), Strings{"writer:0"});
}

TEST_F(GoldenPort, SendsTheStoredContextNeverTheRequest) {
  make(false);
  GoldenSingleTargetContext request0 = request(0);
  request0.prepEvidence = "from the request";
  port_->startWriter(request0);
  ASSERT_EQ(channel_->commands.size(), 1u);
  // The command carries the context the port was built with, so altered evidence in a request
  // cannot reach the channel.
  EXPECT_EQ(channel_->commands.front().job, contexts_[0]);
}

TEST_F(GoldenPort, SendsOneWriterPerJobAndVerifiersOnlyAfterIt) {
  make(false);
  // Refused, as job 0 has no writer yet. The second startWriter is the other refusal, which makes
  // two. A verifier may be sent repeatedly, and a cancel needs no earlier writer, as job 1 shows.
  port_->startVerifier(request(0));
  port_->startWriter(request(0));
  port_->startWriter(request(0));
  port_->startVerifier(request(0));
  port_->startVerifier(request(0));
  port_->cancel(request(1));
  EXPECT_EQ(channel_->take(), (Strings{"writer:0", "verifier:0", "verifier:0", "cancel:1"}));
  EXPECT_EQ(port_->rejected(), 2);
}

TEST_F(GoldenPort, SerialReleasesOneAtATimeInRequestOrder) {
  make(false);
  // Job 0 goes out at once, while jobs 1 and 2 wait in the queue.
  for (int n = 0; n < 3; ++n) port_->release(request(n));
  EXPECT_EQ(channel_->take(), Strings{"release:0"});
  // Job 0 is being released and job 1 is queued, and a repeated request is refused in either
  // position.
  port_->release(request(0));
  port_->release(request(1));
  EXPECT_EQ(port_->rejected(), 2);
  port_->returned(contexts_[0]);
  EXPECT_EQ(channel_->take(), Strings{"release:1"});
  // Job 2 is still waiting behind job 1. Its return takes it out of the queue, so nothing is left
  // to send when job 1 ends.
  port_->returned(contexts_[2]);
  EXPECT_TRUE(channel_->take().empty()) << "a queued job that returned leaves the queue silently";
  // A failed return with closed ownership ends the release just as a clean one does. The later
  // returned() for job 1 therefore has no release to end and is counted as the third refusal.
  port_->failedReturnWithClosedOwnership(contexts_[1]);
  EXPECT_TRUE(channel_->take().empty());
  port_->returned(contexts_[1]);
  EXPECT_EQ(port_->rejected(), 3);
  port_->release(request(0));
  EXPECT_EQ(channel_->take(), Strings{"release:0"}) << "a job whose release ended may be released again";
}

TEST_F(GoldenPort, ParallelReleasesEveryJobAtOnceButEachOnce) {
  make(true);
  EXPECT_TRUE(port_->parallel());
  port_->release(request(0));
  port_->release(request(1));
  // Job 0 is still being released, so a second request is refused here too. Once it has returned,
  // the next request is sent.
  port_->release(request(0));
  EXPECT_EQ(channel_->take(), (Strings{"release:0", "release:1"}));
  EXPECT_EQ(port_->rejected(), 1);
  port_->returned(contexts_[0]);
  port_->release(request(0));
  EXPECT_EQ(channel_->take(), Strings{"release:0"});
  // Job 2 was never released, so its return matches nothing and is counted as a refusal.
  port_->returned(contexts_[2]);
  EXPECT_EQ(port_->rejected(), 2);
}

}  // namespace
}  // namespace morve
