/*
 * Feeds hand-made samples to a host-return window and checks when the window completes, which
 * error a refused sample gets, and that both refusal and completion are final. Tests start from
 * one faultless sample and spoil a field or two of it. Rejections arrive as exceptions; a helper
 * turns them into optional error codes, so a whole sequence can be judged by the index of its
 * first refusal. Times are plain numbers passed in, so a minute of observation takes no real time.
 */
#include "core/target/host_return_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace morve {
namespace {

const Uuid kOperation = *Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
const std::string kTarget(64, 'a');
const std::string kGeneration(64, 'b');
const std::string kTopology(64, 'c');

V2HostReturnSample releasedSample() {
  return V2HostReturnSample{
      .operation = kOperation,
      .targetDigest = kTarget,
      .generation = kGeneration,
      .topologyDigest = kTopology,
      .writerSealed = true,
      .verifierSealed = true,
      .exactCarriersExited = true,
      .targetFDsClosed = true,
      .daReleased = true,
      .taskOwnedProcessesGone = true,
      .authorityQuiescent = true,
      .sourceStable = true,
  };
}

V2HostReturnWindow openWindow(bool requiresVerifier = true) {
  return V2HostReturnWindow(kOperation, kTarget, kGeneration, requiresVerifier);
}

// nullopt means the sample was accepted. Just the window's own error type is caught; another
// exception leaves the helper and fails the test.
std::optional<V2HostReturnWindowErrorCode> observe(V2HostReturnWindow& window, const V2HostReturnSample& sample,
                                                   double t) {
  try {
    window.observe(sample, t);
    return std::nullopt;
  } catch (const V2HostReturnWindowError& error) {
    return error.code();
  }
}

// Feeds perfect samples at each time; returns the index of the first
// rejection (or -1) and leaves the window as the sequence left it.
int feed(V2HostReturnWindow& window, const std::vector<double>& times) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (observe(window, releasedSample(), times[i])) return static_cast<int>(i);
  }
  return -1;
}

std::vector<double> every(double start, double step, double end) {
  std::vector<double> times;
  // The small tolerance keeps the end point when repeated addition overshoots it by a rounding
  // error. With start 100, step 5 and end 160 it yields 13 times, both ends included.
  for (double t = start; t <= end + 1e-9; t += step) times.push_back(t);
  return times;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct SequenceCase {
  const char* behaviour;
  std::vector<double> times;
  int rejectedAt;  // -1: every sample accepted
  bool complete;
};

TEST(HostReturnWindowTest, DecidesSampleSequences) {
  // The rows fix both limits: the span from first to last sample must reach 60 s, and neighbouring
  // samples may be at most 5 s apart. Twelve steps of 5 s from 100 reach 160 and complete; eleven
  // end at 155 and do not. The number of samples does not matter, since 61 samples a second apart
  // complete as well as 13. NaN has rows of its own because every ordered comparison with it is
  // false, so a test for "too late" or "not later" alone would let it through.
  const std::vector<SequenceCase> cases = {
      {"completes on the thirteenth sample 5 s apart", every(100, 5, 160), -1, true},
      {"stays open one sample short of a minute", every(100, 5, 155), -1, false},
      {"completes on the sixty-first sample one second apart", every(0, 1, 60), -1, true},
      {"stays open at 59 samples one second apart", every(0, 1, 59), -1, false},
      {"completes on the first sample past a minute", {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60.5},
       -1, true},
      {"accepts a gap of exactly 5 s", {10, 15}, -1, false},
      {"rejects a gap just over 5 s", {100, 105.000001}, 1, false},
      {"rejects a 5.001 s gap late in the run", {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55.001}, 11, false},
      {"rejects a repeated time", {100, 100}, 1, false},
      {"rejects a clock step backwards", {100, 104, 103}, 2, false},
      {"rejects a first sample at NaN", {kNaN}, 0, false},
      {"rejects a first sample at infinity", {kInfinity}, 0, false},
      {"rejects a first sample at minus infinity", {-kInfinity}, 0, false},
      {"rejects a later sample at NaN", {1, kNaN}, 1, false},
      {"rejects a later sample at infinity", {1, kInfinity}, 1, false},
      {"accepts negative and fractional uptimes", {-2.5, 0.0, 2.5}, -1, false},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    V2HostReturnWindow window = openWindow();
    const int rejectedAt = feed(window, c.times);
    EXPECT_EQ(rejectedAt, c.rejectedAt);
    EXPECT_EQ(window.dataOnlyWindowComplete(), c.complete);
    if (rejectedAt >= 0) {
      EXPECT_EQ(observe(window, releasedSample(), c.times[rejectedAt]), V2HostReturnWindowErrorCode::time);
    }
  }
}

struct SampleFault {
  const char* behaviour;
  std::function<void(V2HostReturnSample&)> change;
  V2HostReturnWindowErrorCode error;
};

const std::vector<SampleFault>& sampleFaults() {
  using Code = V2HostReturnWindowErrorCode;
  // Built once and shared by the tests for a first sample and for a running window, so both must
  // give the same verdicts. Wrong identity gives binding, an unset flag gives resource, and a
  // topology that is not 64 lower-case hex characters gives drift.
  static const std::vector<SampleFault> faults = {
      {"another operation", [](auto& s) { s.operation = *Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3302"); },
       Code::binding},
      {"another target digest", [](auto& s) { s.targetDigest = std::string(64, 'd'); }, Code::binding},
      {"target digest in upper case", [](auto& s) { s.targetDigest = std::string(64, 'A'); }, Code::binding},
      {"another generation", [](auto& s) { s.generation = std::string(64, 'd'); }, Code::binding},
      {"writer not sealed", [](auto& s) { s.writerSealed = false; }, Code::resource},
      {"verifier not sealed", [](auto& s) { s.verifierSealed = false; }, Code::resource},
      {"carriers not exited", [](auto& s) { s.exactCarriersExited = false; }, Code::resource},
      {"descriptors open", [](auto& s) { s.targetFDsClosed = false; }, Code::resource},
      {"claim not released", [](auto& s) { s.daReleased = false; }, Code::resource},
      {"task processes remain", [](auto& s) { s.taskOwnedProcessesGone = false; }, Code::resource},
      {"authority not quiescent", [](auto& s) { s.authorityQuiescent = false; }, Code::resource},
      {"source not stable", [](auto& s) { s.sourceStable = false; }, Code::resource},
      {"topology in upper case", [](auto& s) { s.topologyDigest = std::string(64, 'C'); }, Code::drift},
      {"topology of 63 characters", [](auto& s) { s.topologyDigest = std::string(63, 'c'); }, Code::drift},
      {"topology of 65 characters", [](auto& s) { s.topologyDigest = std::string(65, 'c'); }, Code::drift},
      {"topology with a non-hex letter", [](auto& s) { s.topologyDigest[10] = 'g'; }, Code::drift},
      {"empty topology", [](auto& s) { s.topologyDigest.clear(); }, Code::drift},
      {"wrong generation before an unset flag",
       [](auto& s) {
         // Two faults at once show the order of the checks: binding is reported although the unset
         // flag alone would give resource.
         s.generation = std::string(64, 'd');
         s.daReleased = false;
       },
       Code::binding},
      {"unset flag before a bad topology",
       [](auto& s) {
         // Flags are judged before the topology, so resource wins over drift here.
         s.sourceStable = false;
         s.topologyDigest = "x";
       },
       Code::resource},
  };
  return faults;
}

TEST(HostReturnWindowTest, RefusesFaultyFirstSampleAndFailsForGood) {
  for (const SampleFault& fault : sampleFaults()) {
    SCOPED_TRACE(fault.behaviour);
    V2HostReturnWindow window = openWindow();
    V2HostReturnSample sample = releasedSample();
    fault.change(sample);
    EXPECT_EQ(observe(window, sample, 10), fault.error);
    // This sample is faultless and comes one second after the refused one, so only the earlier
    // refusal can explain the time error.
    EXPECT_EQ(observe(window, releasedSample(), 11), V2HostReturnWindowErrorCode::time);
    EXPECT_FALSE(window.dataOnlyWindowComplete());
  }
}

TEST(HostReturnWindowTest, RefusesFaultySampleInARunningWindow) {
  for (const SampleFault& fault : sampleFaults()) {
    SCOPED_TRACE(fault.behaviour);
    V2HostReturnWindow window = openWindow();
    // Twelve samples reach 55 s, so a faultless one at 60 would complete the window. The fault has
    // to stop it at that last step.
    ASSERT_EQ(feed(window, every(0, 5, 55)), -1);
    V2HostReturnSample sample = releasedSample();
    fault.change(sample);
    EXPECT_EQ(observe(window, sample, 60), fault.error);
    // Time 60 was never accepted and lies 5 s after the last accepted sample, so the error comes
    // from the failed state and not from the clock.
    EXPECT_EQ(observe(window, releasedSample(), 60), V2HostReturnWindowErrorCode::time);
    EXPECT_FALSE(window.dataOnlyWindowComplete());
  }
}

TEST(HostReturnWindowTest, RefusesTopologyChangeAfterFirstSample) {
  V2HostReturnWindow window = openWindow();
  ASSERT_EQ(observe(window, releasedSample(), 0), std::nullopt);
  V2HostReturnSample moved = releasedSample();
  // This digest is well formed, so the drift comes from its difference to the topology of the
  // first sample, which serves as the reference.
  moved.topologyDigest = std::string(64, 'e');
  EXPECT_EQ(observe(window, moved, 1), V2HostReturnWindowErrorCode::drift);
}

TEST(HostReturnWindowTest, IgnoresVerifierFlagWhenNoVerifierIsRequired) {
  V2HostReturnWindow window = openWindow(false);
  V2HostReturnSample sample = releasedSample();
  sample.verifierSealed = false;
  for (double t = 0; t <= 60; t += 5) ASSERT_EQ(observe(window, sample, t), std::nullopt) << t;
  EXPECT_TRUE(window.dataOnlyWindowComplete());
}

TEST(HostReturnWindowTest, CompletedWindowRefusesFurtherSamplesAndStaysComplete) {
  V2HostReturnWindow window = openWindow();
  ASSERT_EQ(feed(window, every(100, 5, 160)), -1);
  ASSERT_TRUE(window.dataOnlyWindowComplete());
  // 161 would be an acceptable next time in an open window. Completion itself is what refuses it,
  // and the refusal does not undo the completion.
  EXPECT_EQ(observe(window, releasedSample(), 161), V2HostReturnWindowErrorCode::time);
  EXPECT_TRUE(window.dataOnlyWindowComplete());
}

// What a sample taken between the ticks would do, as the window says it
// beforehand: only a valid sample a minute or more after the first one
// completes it, and a window that is finished or failed completes nothing.
TEST(HostReturnWindowTest, SaysWhenASampleWouldCompleteIt) {
  V2HostReturnWindow window = openWindow();
  EXPECT_FALSE(window.completesAt(60)) << "no first sample yet";
  ASSERT_EQ(feed(window, every(100, 1, 159)), -1);
  // Asking must not change the window: after these false answers it can still complete at 160.001.
  // With 100 as first and 159 as last time, 159.5 is 59.5 s into the window, while 165 is past the
  // minute but 6 s after the last sample.
  EXPECT_FALSE(window.completesAt(159.5)) << "short of the minute";
  EXPECT_FALSE(window.completesAt(159)) << "not after the last sample";
  EXPECT_FALSE(window.completesAt(165)) << "more than 5 s after the last sample";
  EXPECT_TRUE(window.completesAt(160.001));
  ASSERT_EQ(observe(window, releasedSample(), 160.001), std::nullopt);
  EXPECT_TRUE(window.dataOnlyWindowComplete());
  EXPECT_FALSE(window.completesAt(161)) << "already complete";

  V2HostReturnWindow failed = openWindow();
  ASSERT_EQ(feed(failed, every(0, 1, 59)), -1);
  V2HostReturnSample moved = releasedSample();
  moved.topologyDigest = std::string(64, 'b');
  ASSERT_EQ(observe(failed, moved, 59.5), V2HostReturnWindowErrorCode::drift);
  // Time 60 would be a full minute after the first sample and 1 s after the last accepted one, so
  // the answer is false just because the window has failed.
  EXPECT_FALSE(failed.completesAt(60));
}

TEST(HostReturnWindowTest, PrintsErrorsAsCaseNamesWithDomainAndPosition) {
  using Code = V2HostReturnWindowErrorCode;
  const std::vector<std::pair<Code, std::string>> cases = {
      {Code::binding, "binding"}, {Code::resource, "resource"}, {Code::time, "time"}, {Code::drift, "drift"}};
  // The loop index doubles as the expected numeric code, so the rows must stay in the order of the
  // enum's values: binding 0, resource 1, time 2, drift 3.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const V2HostReturnWindowError error(cases[i].first);
    EXPECT_EQ(std::string(error.what()), cases[i].second);
    EXPECT_EQ(errorDomainAndCode(error),
              (ErrorDomainAndCode{"morve::V2HostReturnWindowError", static_cast<std::int64_t>(i)}));
  }
}

}  // namespace
}  // namespace morve
