// A target's stage times: each stage ends where the next one seen begins,
// and the record reads back only in its own form.
#include "core/protocol/morv_stage_times.h"

#include <gtest/gtest.h>

#include <limits>

namespace morve::MorvStageTimes {
namespace {

TEST(MorvStageTimes, EachStageEndsWhereTheNextSeenBeginsAndTheyAddUpToTheWhole) {
  Clock clock;
  clock.began(Stage::preparing, 10);
  clock.began(Stage::starting, 14);
  clock.began(Stage::formatting, 20);
  clock.began(Stage::formatting, 25);  // seen again: the first counts
  clock.began(Stage::copying, 40);
  // No read-back: a cancelled copy goes straight to the return.
  clock.began(Stage::givingBack, 44);
  const Times times = clock.until(104);
  EXPECT_EQ(times.of(Stage::preparing), 4.0);
  EXPECT_EQ(times.of(Stage::starting), 6.0);
  EXPECT_EQ(times.of(Stage::formatting), 20.0);
  EXPECT_EQ(times.of(Stage::copying), 4.0);
  EXPECT_EQ(times.of(Stage::readingBack), std::nullopt);
  EXPECT_EQ(times.of(Stage::givingBack), 60.0);
  EXPECT_EQ(times.total(), 94.0);
  EXPECT_EQ(Clock().until(5).total(), 0.0) << "nothing seen, nothing timed";
}

TEST(MorvStageTimes, TheRecordReadsBackAsWrittenAndNothingElse) {
  Clock clock;
  clock.began(Stage::preparing, 1);
  clock.began(Stage::copying, 2.5);
  const Times times = clock.until(3);
  const Json written = times.toJson();
  EXPECT_EQ(written.size(), kStageCount);
  EXPECT_TRUE(written.at("starting").is_null());
  EXPECT_EQ(Times::fromJson(written), times);

  const auto with = [&](const char* key, Json value) {
    Json changed = written;
    changed[key] = std::move(value);
    return changed;
  };
  Json missing = written;
  missing.erase("givingBack");
  for (const Json& wrong : {Json::array(), missing, with("extra", 1), with("copying", "1.5"),
                            with("copying", -1), with("copying", true),
                            with("copying", std::numeric_limits<double>::infinity())}) {
    EXPECT_EQ(Times::fromJson(wrong), std::nullopt) << wrong.dump();
  }
}

}  // namespace
}  // namespace morve::MorvStageTimes
