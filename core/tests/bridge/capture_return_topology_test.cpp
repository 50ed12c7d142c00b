// The partition layout a returned target must keep.
#include <gtest/gtest.h>

#include "core/bridge/capture_return_topology.h"

namespace morve {
namespace {

using Children = std::vector<S4ReturnChild>;

// Checks that a returned target must show the partitions it was captured with. judge() hands both
// generations and both lists to validate and gives back the code of the refusal, or nullopt when
// the layout is accepted. An entry holds name, size and registry id in that order, and kCaptured
// is the captured side unless a test passes its own.
const Children kCaptured = {{"sdb1", 1000, 11}, {"sdb2", 2000, 12}};

std::optional<S4ReturnTopologyErrorCode> judge(const Children& returned, std::string_view before = "g1",
                                               std::string_view after = "g1", const Children& original = kCaptured) {
  try {
    S4CaptureReturnTopology::validate(before, after, original, returned);
    return std::nullopt;
  } catch (const S4ReturnTopologyError& error) {
    return error.code();
  }
}

TEST(CaptureReturnTopology, AcceptsTheSamePartitionsInAnyOrderWithNewRegistryIds) {
  EXPECT_EQ(judge({{"sdb2", 2000, 91}, {"sdb1", 1000, 92}}), std::nullopt);
  // No partitions before and none after also counts as the same layout.
  EXPECT_EQ(judge({}, "g1", "g1", {}), std::nullopt);
}

TEST(CaptureReturnTopology, RefusesAChangedGenerationFirst) {
  using Code = S4ReturnTopologyErrorCode;
  // The two empty generations are equal, so equality alone does not pass.
  EXPECT_EQ(judge(kCaptured, "", ""), Code::generation);
  // The list is wrong as well, yet the answer is generation, because that is judged before the
  // shape.
  EXPECT_EQ(judge({{"sdb1", 1}}, "g1", "g2"), Code::generation);
}

TEST(CaptureReturnTopology, RefusesEveryOtherShape) {
  const struct {
    const char* label;
    Children returned;
  } cases[] = {
      {"one partition fewer", {{"sdb1", 1000, 11}}},
      {"one partition more", {{"sdb1", 1000, 11}, {"sdb2", 2000, 12}, {"sdb3", 10, 13}}},
      {"repeated name", {{"sdb1", 1000, 11}, {"sdb1", 2000, 12}}},
      {"repeated registry id", {{"sdb1", 1000, 11}, {"sdb2", 2000, 11}}},
      {"size zero", {{"sdb1", 1000, 11}, {"sdb2", 0, 12}}},
      {"registry id zero", {{"sdb1", 1000, 0}, {"sdb2", 2000, 12}}},
      {"one byte larger", {{"sdb1", 1001, 11}, {"sdb2", 2000, 12}}},
      {"renamed", {{"sdb1", 1000, 11}, {"sdb3", 2000, 12}}},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.returned), S4ReturnTopologyErrorCode::shape) << c.label;
}

}  // namespace
}  // namespace morve
