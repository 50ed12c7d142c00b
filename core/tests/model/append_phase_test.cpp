// The append's phase table: the order, the read-only rule and every name a
// program takes from it, held against what the guest, the carriers, the
// runtime client and the application expect of each phase.
#include "core/model/append_phase.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/model/append_events.h"

namespace morve {
namespace {

using namespace append_phase;

TEST(AppendPhaseTable, HoldsTheSixPhasesInOrderAndOnlyTheReadingOnesAreReadOnly) {
  const struct {
    int number;
    const char* id;
    bool readOnly;
    const char* guestRole;
    const char* stage;
  } expected[] = {
      {kInspector, "INSPECTOR", true, "append-inspector", "PREPARING"},
      {kWriter, "WRITER", false, "append-writer", "COPYING"},
      {kVerifier, "VERIFIER", true, "append-verifier", "VERIFYING"},
      {kCommit, "COMMIT", false, "append-commit", "COMMITTING"},
      {kFinalRead, "FINAL_READ", true, "append-final-read", "FINAL_VERIFYING"},
      {kCleanup, "CLEANUP", false, "append-cleanup", ""},
  };
  ASSERT_EQ(std::size(expected), kPhases.size());
  for (const auto& e : expected) {
    const Phase& phase = kPhases.at(static_cast<std::size_t>(e.number));
    EXPECT_EQ(phase.number, e.number) << e.id;
    EXPECT_EQ(phase.id, e.id);
    EXPECT_EQ(readOnly(phase), e.readOnly) << e.id;
    EXPECT_EQ(readOnly(e.number), e.readOnly) << e.id;
    EXPECT_EQ(readOnly(std::string_view(e.id)), e.readOnly) << e.id;
    // A read-only phase runs in the verifying carrier, whose stop line says so.
    EXPECT_EQ(carrierMode(phase), e.readOnly ? append_events::kRoleVerify : append_events::kRoleWrite) << e.id;
    EXPECT_EQ(phase.guestRole, e.guestRole);
    EXPECT_EQ(phase.stage, e.stage);
  }
  EXPECT_EQ(kRunCount, 5);
  for (std::size_t number = 0; number < kRunIds.size(); ++number) EXPECT_EQ(kRunIds.at(number), expected[number].id);
}

TEST(AppendPhaseTable, EveryNameIsItsPhasesAlone) {
  std::set<std::string_view> markers, roles, shown, words, stages, timings;
  for (const Phase& phase : kPhases) {
    EXPECT_TRUE(markers.insert(phase.passMarker).second) << phase.id;
    EXPECT_TRUE(roles.insert(phase.guestRole).second) << phase.id;
    EXPECT_TRUE(shown.insert(runner_phase::text(phase.shown)).second) << phase.id;
    EXPECT_TRUE(words.insert(phase.words).second) << phase.id;
    if (!phase.stage.empty()) EXPECT_TRUE(stages.insert(phase.stage).second) << phase.id;
    if (!phase.timingKey.empty()) EXPECT_TRUE(timings.insert(phase.timingKey).second) << phase.id;
    // Byte progress comes only from the phases between the inspection and
    // the cleanup, each with a stage and a timing of its own.
    const bool between = phase.number > kInspector && phase.number < kCleanup;
    EXPECT_EQ(phase.countsBytes, between) << phase.id;
    EXPECT_EQ(!phase.timingKey.empty(), between) << phase.id;
  }
  EXPECT_EQ(kPhases[kWriter].passMarker, "STAGED_AND_FLUSHED");
  EXPECT_EQ(kPhases[kCommit].passMarker, "COMMIT_RECEIPT_ACCEPTED");
}

TEST(AppendPhaseTable, FindsAPhaseOnlyByItsExactNumberTextOrRole) {
  for (const Phase& phase : kPhases) {
    EXPECT_EQ(byNumber(phase.number), &phase);
    EXPECT_EQ(byId(phase.id), &phase);
    EXPECT_EQ(numberOf(phase.id), phase.number);
    EXPECT_EQ(idOf(phase.number), phase.id);
    EXPECT_EQ(byGuestRole(phase.guestRole), &phase);
  }
  for (const int number : {-1, kCount, 100}) {
    EXPECT_EQ(byNumber(number), nullptr) << number;
    EXPECT_EQ(idOf(number), "") << number;
    EXPECT_FALSE(readOnly(number)) << number;
  }
  for (const char* text : {"", "inspector", "INSPECTOR ", " WRITER", "FINAL-READ", "FINAL_READ\n", "5"}) {
    EXPECT_EQ(byId(text), nullptr) << text;
    EXPECT_EQ(numberOf(text), std::nullopt) << text;
    EXPECT_FALSE(readOnly(std::string_view(text))) << text;
  }
  for (const char* role : {"", "writer", "verifier", "append-", "append-final_read", "APPEND-WRITER"}) {
    EXPECT_EQ(byGuestRole(role), nullptr) << role;
  }
}

}  // namespace
}  // namespace morve
