// The runner's phase table: the runtime client's stage words a MORV row
// tells, the append phases the window must tell apart, and the fallbacks
// for a text the table does not hold.
#include "core/model/runner_phase.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/model/append_phase.h"

namespace morve {
namespace {

using runner_phase::Id;

TEST(RunnerPhaseTable, EveryStageTheRuntimeClientTellsIsAPhaseTheApplicationKnows) {
  const struct {
    const char* stage;
    const char* phase;  // nullptr: the row stays where it was
  } cases[] = {
      {"PREPARING", "Preparing"},
      {"FORMATTING", "Formatting"},
      {"COPYING", "Copying"},
      {"VERIFYING", "Verifying"},
      {"HOST_RETURNING", "Host Returning"},
      {"CANCELLING", "Cancelling"},
      // An append's stages and other words are no MORV row's phase.
      {"FINAL_VERIFYING", nullptr},
      {"Preparing", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const runner_phase::Phase* phase = runner_phase::byClientStage(c.stage);
    if (c.phase == nullptr) {
      EXPECT_EQ(phase, nullptr) << c.stage;
    } else {
      ASSERT_NE(phase, nullptr) << c.stage;
      EXPECT_EQ(phase->text, c.phase) << c.stage;
    }
  }
}

// Each phase an append runs shows either a title of its own or a stage of
// its own, and no two of them the same, so the user can tell which one runs.
TEST(RunnerPhaseTable, EveryAppendPhaseIsToldApartByItsTitleOrItsStage) {
  std::set<std::string> shown;
  for (const append_phase::Phase& phase : append_phase::kPhases) {
    const runner_phase::Phase& told = runner_phase::of(phase.shown);
    const std::string mark = !told.appendTitleKey.empty() ? std::string(told.appendTitleKey) : std::string(told.stage);
    EXPECT_NE(mark, "Preparing") << phase.id << " shows only the generic preparation";
    EXPECT_TRUE(shown.insert(mark).second) << phase.id;
    if (!told.appendTitleKey.empty()) EXPECT_TRUE(told.text.starts_with("Append ")) << told.text;
  }
}

TEST(RunnerPhaseTable, ATextTheTableDoesNotHoldGetsTheFallbacks) {
  for (const char* text : {"Append Final Read", "append commit", "Copying ", ""}) {
    EXPECT_EQ(runner_phase::byText(text), nullptr) << text;
    EXPECT_EQ(runner_phase::appendTitleKey(text), "appendPreparingTitle") << text;
    EXPECT_EQ(runner_phase::rowKey(text), "parallelTargetWaiting") << text;
    EXPECT_FALSE(runner_phase::readsDrive(text)) << text;
  }
  EXPECT_EQ(runner_phase::appendTitleKey("Append Final Verification"), "appendFinalVerifyTitle");
  EXPECT_TRUE(runner_phase::is("Recovery Pending", Id::recoveryPending));
  EXPECT_FALSE(runner_phase::is("Recovery pending", Id::recoveryPending));
}

}  // namespace
}  // namespace morve
