// The client's line saying why an append ended without its report: it reads
// back as itself, and no other line, unknown cause or torn line is one.
#include "core/protocol/append_client_end.h"

#include <gtest/gtest.h>

namespace morve {
namespace {

// Covers three lines of the append's client: why it ended, what it recovered of earlier
// operations, and what it is waiting for. For each kind, a record is written with line(), compared
// with the literal text, and passed through the static read() to give an equal record. Lines that
// differ by one detail must then give an empty optional. The text has no line feed at its end, and
// member order and single spaces count as part of the form.
TEST(AppendClientEndTest, ReadsBackAsItselfAndRefusesEveryOtherLine) {
  const AppendClientEnd end{"5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50", std::string(AppendClientEnd::kJournalIoFailure)};
  EXPECT_EQ(end.line(), "APPEND_CLIENT_ENDED operation=5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50 cause=JOURNAL_IO_FAILURE");
  EXPECT_EQ(AppendClientEnd::read(end.line()), end);
  // "op" is taken as an operation, so the reader does not ask for a UUID here; the table below
  // shows that an empty name or one with a space is refused.
  const AppendClientEnd lost{"op", std::string(AppendClientEnd::kDaemonLost)};
  EXPECT_EQ(lost.line(), "APPEND_CLIENT_ENDED operation=op cause=DAEMON_LOST");
  EXPECT_EQ(AppendClientEnd::read(lost.line()), lost);
  // DISK_FULL has the right shape but is not a known cause. Text after the cause and a space
  // before the first word are refused too, so the whole line has to match, not a part of it.
  for (const char* line : {"", "APPEND_CLIENT_ENDED", "APPEND_CLIENT_ENDED operation=op",
                           "APPEND_CLIENT_ENDED operation= cause=JOURNAL_IO_FAILURE",
                           "APPEND_CLIENT_ENDED operation=op cause=", "APPEND_CLIENT_ENDED operation=op cause=DISK_FULL",
                           "APPEND_CLIENT_ENDED operation=op cause=JOURNAL_IO_FAILURE now",
                           "APPEND_CLIENT_ENDED operation=a b cause=JOURNAL_IO_FAILURE",
                           " APPEND_CLIENT_ENDED operation=op cause=JOURNAL_IO_FAILURE"}) {
    EXPECT_FALSE(AppendClientEnd::read(line).has_value()) << line;
  }
}

TEST(AppendClientEndTest, ARecoveryReadsBackAsItselfAndRefusesEveryOtherLine) {
  // After the operation and the earlier ones comes whether the journal was replayed (true gives
  // REPLAYED, false gives CLEAN), then the kept, not found and left alone lists. An empty list
  // leaves its member out of the line, as the fifth case shows: kept is empty, so not_found
  // follows the journal directly.
  const struct {
    AppendClientRecovered record;
    const char* line;
  } cases[] = {
      {{"op", {"a"}, true}, "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=REPLAYED"},
      {{"op", {"a", "b"}, false}, "APPEND_CLIENT_RECOVERED operation=op earlier=a,b journal=CLEAN"},
      {{"op", {"a", "b"}, true, {"b"}}, "APPEND_CLIENT_RECOVERED operation=op earlier=a,b journal=REPLAYED kept=b"},
      {{"op", {"a", "b"}, true, {"a", "b"}},
       "APPEND_CLIENT_RECOVERED operation=op earlier=a,b journal=REPLAYED kept=a,b"},
      {{"op", {"a", "b"}, false, {}, {"b"}}, "APPEND_CLIENT_RECOVERED operation=op earlier=a,b journal=CLEAN not_found=b"},
      {{"op", {"a", "b", "c"}, true, {"a"}, {"c"}},
       "APPEND_CLIENT_RECOVERED operation=op earlier=a,b,c journal=REPLAYED kept=a not_found=c"},
      {{"op", {"a", "b"}, false, {}, {"a", "b"}, {"b"}},
       "APPEND_CLIENT_RECOVERED operation=op earlier=a,b journal=CLEAN not_found=a,b left_alone=b"},
  };
  // Writer and reader are both held against the literal, so a change made to the two alike would
  // still fail here.
  for (const auto& c : cases) {
    EXPECT_EQ(c.record.line(), c.line);
    EXPECT_EQ(AppendClientRecovered::read(c.line), c.record) << c.line;
  }
  // Beyond the grammar, the lists must agree with one another. Kept and not_found may name just
  // operations listed in earlier, so kept=c fails beside earlier=a; kept needs a replayed journal;
  // no operation may be both kept and not found; and left_alone must lie within not_found, so
  // left_alone=b fails beside not_found=a. The members also have a fixed order: kept, not_found,
  // left_alone.
  for (const char* line : {"APPEND_CLIENT_RECOVERED operation=op earlier= journal=CLEAN",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a, journal=CLEAN",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=MAYBE",
                           "APPEND_CLIENT_RECOVERED operation=op journal=CLEAN earlier=a",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=REPLAYED kept=",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=REPLAYED kept=c",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=CLEAN kept=a",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=REPLAYED kept=a,",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=REPLAYED kept=a b",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=REPLAYED not_found=c",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=REPLAYED kept=a not_found=a",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a,b journal=REPLAYED not_found=b kept=a",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a  journal=CLEAN",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=CLEAN left_alone=a",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a,b journal=CLEAN not_found=a left_alone=b",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=CLEAN left_alone=a not_found=a",
                           "APPEND_CLIENT_RECOVERED operation=op earlier=a journal=CLEAN ",
                           "APPEND_CLIENT_ENDED operation=op cause=JOURNAL_IO_FAILURE"}) {
    EXPECT_FALSE(AppendClientRecovered::read(line).has_value()) << line;
  }
}

TEST(AppendClientEndTest, AWaitReadsBackAsItselfAndRefusesEveryOtherLine) {
  using AppendProgressRecord::Wait;
  // The two numbers are the time waited so far and the limit, in that order.
  const AppendClientWait wait{"op", {Wait::hostReturn, 20, 180}};
  EXPECT_EQ(wait.line(), "APPEND_CLIENT_WAIT operation=op wait=HOST_RETURN waited=20 limit=180");
  EXPECT_EQ(AppendClientWait::read(wait.line()), wait);
  // A wait that has just begun, with waited=0, is valid. The refusal of waited=020 below is thus
  // about the leading zero and not about the digit 0.
  const AppendClientWait end{"op", {Wait::machineEnd, 0, 300}};
  EXPECT_EQ(AppendClientWait::read(end.line()), end);
  // NAP is no known wait, and swapping limit and waited is refused although both values are sound.
  // A sign, a second space or a trailing word is enough to make the line no wait.
  for (const char* line : {"", "APPEND_CLIENT_WAIT", "APPEND_CLIENT_WAIT operation=op wait=HOST_RETURN waited=20",
                           "APPEND_CLIENT_WAIT operation=op wait=NAP waited=20 limit=180",
                           "APPEND_CLIENT_WAIT operation=op wait=HOST_RETURN waited=020 limit=180",
                           "APPEND_CLIENT_WAIT operation=op wait=HOST_RETURN waited=-2 limit=180",
                           "APPEND_CLIENT_WAIT operation=op wait=HOST_RETURN limit=180 waited=20",
                           "APPEND_CLIENT_WAIT operation=op wait=HOST_RETURN waited=20 limit=180 now",
                           "APPEND_CLIENT_WAIT operation=op  wait=HOST_RETURN waited=20 limit=180",
                           " APPEND_CLIENT_WAIT operation=op wait=HOST_RETURN waited=20 limit=180"}) {
    EXPECT_FALSE(AppendClientWait::read(line).has_value()) << line;
  }
}

}  // namespace
}  // namespace morve
