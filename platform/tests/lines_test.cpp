#include "platform/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morve {
namespace {

TEST(SplitLines, KeepsEveryLineButTheEmptyRestAfterAFinalLineFeed) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\n\ntwo\n", {"one", "", "two"}},
      {"\n\n", {"", ""}},
      {"dos\r\nline\r", {"dos\r", "line\r"}},
  };
  for (const Case& item : cases) EXPECT_EQ(splitLines(item.text), item.lines) << "text: " << item.text;
}

}  // namespace
}  // namespace morve
