#include "app/window/window_records.h"

#include <gtest/gtest.h>

#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

using testing::dcpItem;
using testing::drive;

const std::string kTargetA(64, 'a');
const std::string kTargetB(64, 'b');

// The window's texts for a summary before any run.
TEST(WindowRecords, CapacityAndSizeTextsFollowTheTargets) {
  const AlphaStrings strings("en", std::nullopt);
  EXPECT_EQ(byteCountText(0), "0 bytes");
  EXPECT_EQ(byteCountText(1), "1 byte");
  EXPECT_EQ(byteCountText(1500000), "1.5 MB");
  EXPECT_EQ(byteCountText(4000000000ULL), "4.0 GB");
  EXPECT_EQ(byteCountText(640000000000ULL), "640 GB");
  const std::vector<DCPRow> huge{{.id = "a", .bytes = INT64_MAX}, {.id = "b", .bytes = 5}};
  EXPECT_EQ(totalBytes(huge), INT64_MAX) << "the sum saturates";
  const std::vector<MediaItem> three = mediaItems(Json::array(
      {drive("sdb", "A", kTargetA), drive("sdc", "B", kTargetB), drive("sdd", "C", std::string(64, '9'))}));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(mediaCapacityText(three, strings), "3 \u00D7 4.0 GB");
  // A drive without a serial digest, or listed twice, is no target.
  Json nameless = drive("sde", "D", "not-a-digest");
  EXPECT_EQ(mediaItems(Json::array({drive("sdb", "A", kTargetA), drive("sdb", "A", kTargetA), nameless})).size(), 1u);
  Json small = drive("sdb", "A", kTargetA);
  small["physicalID"]["exactBytes"] = 1024 * 512;
  const Json items = Json::array({dcpItem("/x/FEATURE_FTR")});
  EXPECT_EQ(capacityText(items, mediaItems(Json::array({small})), "EXT3", "MORV", strings), strings.t("capacityUnsupported"));
  EXPECT_FALSE(enoughCapacity(items, mediaItems(Json::array({small})), "EXT3", "MORV"));
  EXPECT_EQ(capacityText(items, {}, "EXT3", "MORV", strings), strings.t("awaitingCheck"));
  EXPECT_EQ(capacityText(items, three, "EXT3", "MORV", strings), "OK");
}

}  // namespace
}  // namespace morve::app::window
