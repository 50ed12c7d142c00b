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

TEST(SplitTerminated, ReadsAnyTerminatorAsSplitLinesReadsTheLineFeed) {
  EXPECT_EQ(splitTerminated("", ' '), std::vector<std::string_view>{});
  EXPECT_EQ(splitTerminated("12 (sh) S ", ' '), (std::vector<std::string_view>{"12", "(sh)", "S"}));
  EXPECT_EQ(splitTerminated("a  b", ' '), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(splitTerminated("a\nb c", ' '), (std::vector<std::string_view>{"a\nb", "c"}));
}

TEST(SplitFields, KeepsEveryFieldEmptyOnesAtEitherEndToo) {
  struct Case {
    std::string text;
    std::vector<std::string_view> fields;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {" ", {"", ""}},
      {"one", {"one"}},
      {"one two", {"one", "two"}},
      {"one  two ", {"one", "", "two", ""}},
      {" one", {"", "one"}},
  };
  for (const Case& item : cases) EXPECT_EQ(splitFields(item.text, ' '), item.fields) << "text: " << item.text;
  EXPECT_EQ(splitFields("rw,nosuid,,", ','), (std::vector<std::string_view>{"rw", "nosuid", "", ""}));
}

TEST(SplitWords, DropsEveryEmptyWordWhereverTheSeparatorsRun) {
  struct Case {
    std::string text;
    std::vector<std::string_view> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"one", {"one"}},
      {"  one   two ", {"one", "two"}},
      {"one\ttwo", {"one\ttwo"}},
  };
  for (const Case& item : cases) EXPECT_EQ(splitWords(item.text, ' '), item.words) << "text: " << item.text;
  EXPECT_EQ(splitWords("\na\n\nb\n", '\n'), (std::vector<std::string_view>{"a", "b"}));
}

}  // namespace
}  // namespace morve
