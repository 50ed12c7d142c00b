// Outside text as Marnock prints it: nothing in a name can end its line,
// start a forged one or rewrite the terminal, and readable names stay
// readable.
#include "coordinator/printed_text.h"

#include <gtest/gtest.h>

namespace morve::coordinator {
namespace {

TEST(PrintedText, EscapesWhatCouldBreakOrDisguiseALineAndKeepsReadableNames) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"FEATURE_SMPTE/picture.mxf", "FEATURE_SMPTE/picture.mxf"},
      {"reel..1 RESULT=FAIL_VERIFY clean=1.mxf", "reel..1 RESULT=FAIL_VERIFY clean=1.mxf"},
      {"j2c\nALPHA_EVENT RESULT=PASS_VERIFY.mxf", "j2c\\x0aALPHA_EVENT RESULT=PASS_VERIFY.mxf"},
      {"a\rb\tc", "a\\x0db\\x09c"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \xe6\x98\xa0\xe7\x94\xbb", "caf\xc3\xa9 \xe6\x98\xa0\xe7\x94\xbb"},
      {"c1\xc2\x85next", "c1\\xc2\\x85next"},                // NEXT LINE
      {"sep\xe2\x80\xa8line", "sep\\xe2\\x80\\xa8line"},     // LINE SEPARATOR
      {"rtl\xe2\x80\xaegpj.exe", "rtl\\xe2\\x80\\xaegpj.exe"},  // RIGHT-TO-LEFT OVERRIDE
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"cut\xe6\x98", "cut\\xe6\\x98"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"", ""},
  };
  for (const auto& [raw, printed] : cases) EXPECT_EQ(printable(raw), printed) << printed;
}

// Text whose names are escaped already keeps its escapes as they are, and
// anything raw in it is still escaped.
TEST(PrintedText, KeepsEscapesAlreadyMadeOnce) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"UNSAFE_SOURCE_NAME: FORGED (j2c\\u000aALPHA.mxf)", "UNSAFE_SOURCE_NAME: FORGED (j2c\\u000aALPHA.mxf)"},
      {"a\\\\b", "a\\\\b"},
      {"raw\nline", "raw\\x0aline"},
      {"\x1b[2J and bad\xff", "\\x1b[2J and bad\\xff"},
      {"rtl\xe2\x80\xaegpj", "rtl\\xe2\\x80\\xaegpj"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [text, printed] : cases) EXPECT_EQ(printableEscaped(text), printed) << printed;
  // What printable made is printed once more unchanged.
  const std::string once = printable("j2c\nback\\slash\x7f");
  EXPECT_EQ(printableEscaped(once), once);
}

}  // namespace
}  // namespace morve::coordinator
