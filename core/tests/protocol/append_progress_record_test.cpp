// The append's progress records in their machine lines: every record reads
// back as itself, and a line of another grammar, a torn one or one whose
// phase number and name disagree is no record.
#include "core/protocol/append_progress_record.h"

#include <gtest/gtest.h>

namespace morve::AppendProgressRecord {
namespace {

// Holds the append's machine lines to their exact text: machineLine turns a record of the Record
// variant into one line, and readMachineLine gives back an equal record or nothing. The first
// table runs both ways over the record types, and the last one lists lines that must give nothing.
// Between them stand the waits' wording for people, the escaping that keeps a record on one line,
// and the limits of the seconds in a report.
TEST(AppendProgressRecordTest, EveryRecordReadsBackAsItself) {
  const std::string operation = "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50";
  // Phase records carry a number alone and the writer adds the name, so 3 becomes "3 COMMIT". In a
  // report, an empty commit or host_return still writes its member with nothing after the equals
  // sign, whereas an empty cause leaves the whole member out. Seconds have one decimal, so 0 is
  // written as 0.0.
  const struct {
    Record record;
    const char* line;
  } cases[] = {
      {Stage{"HOST_RETURNING"}, "APPEND_STAGE HOST_RETURNING"},
      {PhaseStarted{1}, "APPEND_PHASE 1 WRITER STARTED"},
      {PhaseBytes{2, 2048, 4096}, "APPEND_PHASE 2 VERIFIER 2048/4096 BYTES"},
      {PhaseRetired{5}, "APPEND_PHASE 5 CLEANUP RETIRED"},
      {PhaseVerdict{3, Verdict::refused}, "APPEND_PHASE_VERDICT 3 COMMIT REFUSED"},
      {PhaseVerdict{4, Verdict::notRun}, "APPEND_PHASE_VERDICT 4 FINAL_READ NOT_RUN"},
      {CancelRequested{operation}, "APPEND_CANCEL_REQUESTED operation=5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50"},
      {CancelRejected{operation}, "APPEND_CANCEL_REJECTED operation=5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50"},
      {ActivationAcknowledged{operation}, "APPEND_ACTIVATION_ACK operation=5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50"},
      {Report{"COMPLETE", 4096, 12.3, "COMMIT_DURABLE", "PASS_NATIVE_POST_RELEASE"},
       "APPEND_REPORT result=COMPLETE bytes=4096 seconds=12.3 commit=COMMIT_DURABLE "
       "host_return=PASS_NATIVE_POST_RELEASE"},
      {Report{"NONE", 0, 0, "", ""}, "APPEND_REPORT result=NONE bytes=0 seconds=0.0 commit= host_return="},
      {Report{"NONE", 0, 24.5, "", "", "JOURNAL_IO_FAILURE"},
       "APPEND_REPORT result=NONE bytes=0 seconds=24.5 commit= host_return= cause=JOURNAL_IO_FAILURE"},
      {Recovered{{operation}, true}, "APPEND_RECOVERED earlier=5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50 journal=REPLAYED"},
      {Recovered{{"a", "b"}, false}, "APPEND_RECOVERED earlier=a,b journal=CLEAN"},
      {Recovered{{"a", "b"}, true, {"b"}}, "APPEND_RECOVERED earlier=a,b journal=REPLAYED kept=b"},
      {Recovered{{"a", "b", "c"}, true, {"b"}, {"c"}}, "APPEND_RECOVERED earlier=a,b,c journal=REPLAYED kept=b not_found=c"},
      {Recovered{{"a", "b"}, false, {}, {"a", "b"}, {"a"}},
       "APPEND_RECOVERED earlier=a,b journal=CLEAN not_found=a,b left_alone=a"},
      {Waiting{Wait::hostReturn, 20, 180}, "APPEND_WAITING HOST_RETURN waited=20 limit=180"},
      {Waiting{Wait::driveClose, 0, 180}, "APPEND_WAITING DRIVE_CLOSE waited=0 limit=180"},
      {Waiting{Wait::machineEnd, 10, 300}, "APPEND_WAITING MACHINE_END waited=10 limit=300"},
      {Waiting{Wait::phase, 40, 300}, "APPEND_WAITING PHASE waited=40 limit=300"},
      {Waiting{Wait::copyStalled, 30, 120}, "APPEND_WAITING COPY_STALLED waited=30 limit=120"},
      {Passed{operation}, "APPEND_PASS operation=5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50"},
      {Failed{operation, "the append ended FAILED_PRE_COMMIT (APPEND_DOES_NOT_FIT)"},
       "APPEND_FAILED operation=5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50 reason=the append ended FAILED_PRE_COMMIT "
       "(APPEND_DOES_NOT_FIT)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machineLine(c.record), c.line);
    // Reading starts from the literal and not from the writer's output, so a fault shared by
    // writer and reader cannot cancel itself out.
    EXPECT_EQ(readMachineLine(c.line), std::optional<Record>(c.record)) << c.line;
  }
}

// A wait says what it waits for and its limit in the words Marnock and the
// application show.
TEST(AppendProgressRecordTest, AWaitSaysWhatItWaitsForAndItsLimit) {
  // The same two numbers are worded by kind of wait: here 20 is the time so far and 180 the most
  // it may take.
  EXPECT_EQ(waitingWords(Waiting{Wait::hostReturn, 20, 180}),
            "giving the drive back to this computer (about a minute; 20 s so far, at most 180 s)");
  // For a stalled copy the first number is how long nothing has moved, and the second is when the
  // copy gets stopped.
  EXPECT_EQ(waitingWords(Waiting{Wait::copyStalled, 30, 120}),
            "the copy has not moved for 30 s; it is stopped after 120 s");
}

// A reason that holds a line feed cannot end its record and start another.
TEST(AppendProgressRecordTest, AReasonCannotForgeTheNextLine) {
  // The reason holds a whole valid APPEND_PASS line after its line feed. Written raw, it would
  // reach a reader that works by lines as a second record, reporting success for an append that
  // failed.
  const std::string line = machineLine(Failed{"op", "gone\nAPPEND_PASS operation=op"});
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // The line feed becomes the four characters \x0a, and the words after it stay as part of the
  // reason, so the text is kept but the record remains one line.
  EXPECT_EQ(line, "APPEND_FAILED operation=op reason=gone\\x0aAPPEND_PASS operation=op");
}

// The longest seconds the reader takes are written back whole.
TEST(AppendProgressRecordTest, AReportsSecondsReadAreWrittenBackWhole) {
  // Twelve digits before the point are the most the reader takes; the thirteen of 1234567890123
  // are refused below. This value has thirteen significant digits in all, which a double holds
  // well enough to print the same decimal again.
  const std::string line = "APPEND_REPORT result=COMPLETE bytes=1 seconds=999999999999.9 commit=C host_return=H";
  const std::optional<Record> record = readMachineLine(line);
  // Stops the test here on an empty result, since the next line dereferences it.
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(machineLine(*record), line);
  // This form is accepted but is not compared with a rewritten line, because the writer puts one
  // decimal and would give 7.0.
  EXPECT_TRUE(readMachineLine("APPEND_REPORT result=COMPLETE bytes=1 seconds=7 commit=C host_return=H"))
      << "whole seconds without a point";
}

// The rows are near misses: most have a known first word and one fault, so a reader that checks
// less than the whole line would accept some of them.
TEST(AppendProgressRecordTest, RefusesLinesOfAnotherFormAsNoRecord) {
  // Phase 1 named VERIFIER is refused because number and name disagree, and 5/4 because more bytes
  // are done than there are. The forms 1e300, nan, 0x10, "1." and ".5" are ones that strtod would
  // take, so the seconds need a stricter check than that: digits, with at most one point that has
  // digits on both sides. Counts of a wait take no sign and no leading zero, so waited=01 fails.
  // The recovery rows follow the rule that kept needs REPLAYED and that the lists keep their
  // order.
  for (const char* line : {"", "APPEND_STAGE", "APPEND_STAGE A B", "APPEND_PHASE 1 VERIFIER STARTED",
                           "APPEND_PHASE 6 CLEANUP STARTED", "APPEND_PHASE 1 WRITER 5/4 BYTES",
                           "APPEND_PHASE 1 WRITER 5 BYTES", "APPEND_PHASE 1 WRITER STARTED now",
                           "APPEND_PHASE_VERDICT 0 INSPECTOR MAYBE", "APPEND_REPORT result=COMPLETE bytes=x seconds=1 "
                           "commit= host_return=", "APPEND_REPORT result=NONE bytes=0 seconds=1 commit= host_return= "
                           "cause=", "APPEND_REPORT result=NONE bytes=0 seconds=1 commit= host_return= why=x",
                           "APPEND_REPORT result=NONE bytes=0 seconds=1e300 commit= host_return=",
                           "APPEND_REPORT result=NONE bytes=0 seconds=1234567890123 commit= host_return=",
                           "APPEND_REPORT result=NONE bytes=0 seconds=nan commit= host_return=",
                           "APPEND_REPORT result=NONE bytes=0 seconds=-1.0 commit= host_return=",
                           "APPEND_REPORT result=NONE bytes=0 seconds=0x10 commit= host_return=",
                           "APPEND_REPORT result=NONE bytes=0 seconds=1. commit= host_return=",
                           "APPEND_REPORT result=NONE bytes=0 seconds=.5 commit= host_return=",
                           "APPEND_REPORT result=NONE bytes=0 seconds= commit= host_return=",
                           "APPEND_RECOVERED earlier= journal=CLEAN", "APPEND_RECOVERED earlier=a journal=MAYBE",
                           "APPEND_RECOVERED earlier=a journal=CLEAN kept=a", "APPEND_RECOVERED earlier=a journal=REPLAYED kept=",
                           "APPEND_RECOVERED earlier=a journal=REPLAYED why=a",
                           "APPEND_RECOVERED earlier=a,b journal=REPLAYED not_found=b kept=a",
                           "APPEND_RECOVERED earlier=a journal=CLEAN left_alone=a not_found=a",
                           "APPEND_WAITING", "APPEND_WAITING HOST_RETURN", "APPEND_WAITING SLEEP waited=1 limit=2",
                           "APPEND_WAITING host_return waited=1 limit=2", "APPEND_WAITING HOST_RETURN waited=1",
                           "APPEND_WAITING HOST_RETURN waited=x limit=2", "APPEND_WAITING HOST_RETURN waited=-1 limit=2",
                           "APPEND_WAITING HOST_RETURN waited=01 limit=2", "APPEND_WAITING HOST_RETURN limit=2 waited=1",
                           "APPEND_WAITING HOST_RETURN waited=1 limit=2 now", "APPEND_WAITING HOST_RETURN waited= limit=2",
                           "APPEND_PASS", "APPEND_PASS op", "APPEND_FAILED operation=op",
                           " APPEND_PASS operation=op", "NATIVE_APPEND_EVENT TARGET_BOUND phase=INSPECTOR"}) {
    // The line itself is the message, as the table has no labels; an empty message means the empty
    // line.
    EXPECT_FALSE(readMachineLine(line).has_value()) << line;
  }
}

}  // namespace
}  // namespace morve::AppendProgressRecord
