/*
 * Checks the two halves of the progress display: AppendVisualProgressStream, which turns
 * transcript bytes into a completed byte count for one phase, and AppendVisualProgressSample,
 * which carries such a count with its phase and sequence. The stream tests feed lines one after
 * another into the same object, so each expectation depends on the count left by those before it.
 * The sample tests copy one valid sample and change a few fields to see whether admitted accepts
 * it after the previous one.
 */
#include "core/append/append_visual_progress.h"

#include <gtest/gtest.h>

#include <string>

#include "core/tests/append/append_test_support.h"

namespace morve {
namespace {

// The result says whether the bytes moved the count: a repeated, foreign or malformed line gives
// false.
bool feed(AppendVisualProgressStream& stream, const std::string& text) { return stream.consume(asBytes(text)); }

TEST(AppendVisualProgressStream, FollowsTheLatestLinesAndNeverReachesTheTotal) {
  AppendVisualProgressStream writer(1, 4000);
  EXPECT_TRUE(feed(writer, "NATIVE_APPEND_EVENT COPY_PROGRESS total_copied_bytes=1000\n"));
  EXPECT_EQ(writer.completedBytes(), 1000u);
  EXPECT_FALSE(feed(writer, "NATIVE_APPEND_EVENT COPY_PROGRESS total_copied_bytes=1000\n"));
  EXPECT_FALSE(feed(writer, "NATIVE_APPEND_EVENT VERIFY_PROGRESS verified_bytes=3000\n")) << "not the writer's";
  // A field given twice makes the line invalid, so neither 1500 nor 1 is taken and the count stays
  // at 1000.
  EXPECT_FALSE(feed(writer, "NATIVE_APPEND_EVENT COPY_PROGRESS total_copied_bytes=1500 total_copied_bytes=1\n"));
  // One byte more than the total of 4000 is refused rather than cut down to fit.
  EXPECT_FALSE(feed(writer, "NATIVE_APPEND_EVENT COPY_PROGRESS total_copied_bytes=4001\n"));
  // The number is split between two calls. Read too early it would be 2; joined with the next
  // piece it is 2000, and the CR before the line feed is no part of it.
  EXPECT_FALSE(feed(writer, "NATIVE_APPEND_EVENT COPY_PROGRESS total_copied_bytes=2")) << "no line feed yet";
  EXPECT_TRUE(feed(writer, "000\r\n"));
  EXPECT_EQ(writer.completedBytes(), 2000u);
  EXPECT_TRUE(feed(writer, "NATIVE_APPEND_EVENT COPY_PROGRESS total_copied_bytes=4000\n"));
  EXPECT_EQ(writer.completedBytes(), 3999u) << "the closing sample is the publisher's";
  // The event text follows 4,097 other bytes on the same line, so it does not begin a line and is
  // ignored. The next check bounds what the stream may hold on to after such input.
  EXPECT_FALSE(feed(writer, std::string(4097, 'x') + "NATIVE_APPEND_EVENT COPY_PROGRESS total_copied_bytes=1\n"));
  EXPECT_LE(writer.retainedBytes(), 4u * AppendVisualProgressStream::kLineLimit);

  AppendVisualProgressStream verifier(2, 1000);
  EXPECT_TRUE(feed(verifier, "NATIVE_APPEND_EVENT VERIFY_PROGRESS verified_bytes=300\n"));
  EXPECT_TRUE(feed(verifier, "NATIVE_APPEND_EVENT VERIFY_READ_PROGRESS read_bytes=500\n"));
  // Both kinds of line feed one count here, and it does not fall: 400 after 500 changes nothing.
  EXPECT_FALSE(feed(verifier, "NATIVE_APPEND_EVENT VERIFY_PROGRESS verified_bytes=400\n"));
  EXPECT_EQ(verifier.completedBytes(), 500u);

  for (const std::int64_t phase : {0, 5}) {
    AppendVisualProgressStream silent(phase, 1000);
    EXPECT_FALSE(feed(silent, "NATIVE_APPEND_EVENT VERIFY_PROGRESS verified_bytes=300\n"));
  }
}

TEST(AppendVisualProgressSample, AdmitsOnlyTheNextSampleOfTheRunningPhase) {
  const AppendVisualProgressBinding binding = AppendVisualProgressBinding::of(append_test::bindingFor(1u << 20));
  const AppendVisualProgressSample copy{.schema = std::string(AppendVisualProgressSample::kSchema),
                                        .binding = binding,
                                        .phase = 1,
                                        .phaseID = "WRITER",
                                        .stage = "COPYING",
                                        .sequence = 7,
                                        .completedBytes = 100,
                                        .totalBytes = 400,
                                        .elapsedSeconds = 12.5,
                                        .phaseComplete = false};
  // Without a previous sample, sequence 7 is accepted, so a reader may join in the middle of a
  // phase.
  EXPECT_TRUE(copy.admitted(binding, 1, std::nullopt));
  EXPECT_EQ(progressSampleFromJson(toJson(copy)), copy);
  EXPECT_TRUE(copy.stdoutLine().starts_with("RORO_MORV_PROGRESS=COPYING completed_bytes=100 total_bytes=400 operation="));
  EXPECT_TRUE(copy.stdoutLine().ends_with(" phase=1 phase_id=WRITER sequence=7 elapsed_seconds=12.5 phase_complete=0"));
  // A new phase may start again from 0 bytes after 100, but the sequence goes on from 7 to 8
  // across the change.
  AppendVisualProgressSample next = copy;
  next.phase = 2;
  next.phaseID = "VERIFIER";
  next.stage = "VERIFYING";
  next.sequence = 8;
  next.completedBytes = 0;
  EXPECT_TRUE(next.admitted(binding, 2, copy));
  // Within one phase the bytes may not go back: the sequence is right, but 99 is below the 100
  // already shown.
  AppendVisualProgressSample lower = copy;
  lower.sequence = 8;
  lower.completedBytes = 99;
  EXPECT_FALSE(lower.admitted(binding, 1, copy));
  AppendVisualProgressSample closing = copy;
  closing.sequence = 8;
  closing.completedBytes = 400;
  closing.phaseComplete = true;
  EXPECT_TRUE(closing.admitted(binding, 1, copy));
  AppendVisualProgressSample after = closing;
  after.sequence = 9;
  EXPECT_FALSE(after.admitted(binding, 1, closing)) << "nothing follows a phase's closing sample";
  // No previous sample is passed, so the refusal can only come from the stage not matching phase
  // 2.
  AppendVisualProgressSample wrongStage = next;
  wrongStage.stage = "COPYING";
  EXPECT_FALSE(wrongStage.admitted(binding, 2, std::nullopt));
  // A whole number of seconds still prints one decimal, as 0.0.
  AppendVisualProgressSample zero = copy;
  zero.elapsedSeconds = 0;
  EXPECT_TRUE(zero.stdoutLine().find("elapsed_seconds=0.0 ") != std::string::npos);
}

}  // namespace
}  // namespace morve
