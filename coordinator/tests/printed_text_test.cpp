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
// What a person reads of a copy in progress: the percentage and MiB always,
// the rate and the time left once a second of movement gives them.
TEST(PrintedText, ProgressSaysHowFarHowFastAndHowLongIsLeft) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    std::uint64_t done, total;
    ProgressSoFar sofar;
    const char* text;
  } cases[] = {
      {25 * kMiB, 100 * kMiB, {25 * kMiB, 5}, "copied 25% (25.0 of 100.0 MiB, 5.0 MiB/s, about 15 s left)"},
      {25 * kMiB, 100 * kMiB, {25 * kMiB, 0.5}, "copied 25% (25.0 of 100.0 MiB)"},
      {25 * kMiB, 100 * kMiB, {0, 5}, "copied 25% (25.0 of 100.0 MiB)"},
      {100 * kMiB, 100 * kMiB, {50 * kMiB, 10}, "copied 100% (100.0 of 100.0 MiB, 5.0 MiB/s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(progressText("copied", c.done, c.total, c.sofar), c.text);
}

// A phase under way says its progress again after a few seconds, or once a
// further tenth is done, and never for a sample no further than its last.
TEST(PrintedText, AProgressLineIsDueAfterAFewSecondsOrAFurtherTenth) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    double seconds;
    std::uint64_t done, shown, total;
    bool due;
  } cases[] = {
      {4, 101 * kMiB, 100 * kMiB, 1024 * kMiB, true},    // moving slowly: the time says
      {3.9, 101 * kMiB, 100 * kMiB, 1024 * kMiB, false},
      {0.5, 203 * kMiB, 100 * kMiB, 1024 * kMiB, true},  // moving fast: a tenth further
      {0.5, 202 * kMiB, 100 * kMiB, 1024 * kMiB, false},
      {60, 100 * kMiB, 100 * kMiB, 1024 * kMiB, false},  // stalled: nothing new to say
      {60, 90 * kMiB, 100 * kMiB, 1024 * kMiB, false},
      {0, 5, 4, 8, true},                                // a tenth of a tiny total is one byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressLineDue(c.seconds, c.done, c.shown, c.total), c.due) << c.seconds << " " << c.done;
  }
}

}  // namespace morve::coordinator
