#include "platform/json_whole.h"

#include <gtest/gtest.h>

#include <optional>

namespace morve {
namespace {

// The bridge's whole numbers: a fraction part of zero counts, anything that
// rounds, overflows or is of another kind does not. The bounds are the
// asked type's; a float at 2^63 or 2^64 is just outside it.
TEST(WholeNumbers, TakeAWholeFractionAndRefuseWhatWouldRoundOrOverflow) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> asUnsigned;
    std::optional<std::int64_t> asSigned;
  };
  const Case cases[] = {
      {"3", 3, 3},
      {"3.0", 3, 3},
      {"0.0", 0, 0},
      {"-2.0", std::nullopt, -2},
      {"-1", std::nullopt, -1},
      {"3.5", std::nullopt, std::nullopt},
      {"1e2", 100, 100},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"9223372036854775807", 9223372036854775807ULL, INT64_MAX},
      {"9223372036854775808.0", 9223372036854775808ULL, std::nullopt},
      {"18446744073709551616.0", std::nullopt, std::nullopt},
      {"-9223372036854775808.0", std::nullopt, INT64_MIN},
      {"true", std::nullopt, std::nullopt},
      {"\"3\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json value = Json::parse(c.text);
    EXPECT_EQ(readWholeUnsigned(value), c.asUnsigned) << c.text;
    EXPECT_EQ(readWholeSigned(value), c.asSigned) << c.text;
  }
  const Json object{{"n", 4.0}};
  EXPECT_EQ(jsonWholeUnsigned(object, "n"), 4u);
  EXPECT_EQ(jsonWholeSigned(object, "n"), 4);
  EXPECT_EQ(jsonWholeUnsigned(object, "m"), std::nullopt);
  EXPECT_EQ(jsonWholeSigned(Json::array({1}), "n"), std::nullopt);
}

}  // namespace
}  // namespace morve
