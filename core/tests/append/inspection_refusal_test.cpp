// The read inspection's refusals as every program says them: the reason
// line, the sentence and whether the same drive is refused again, read from
// the inspecting machine's transcript.
#include "core/append/inspection_refusal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/model/append_events.h"

namespace morve {
namespace {

namespace ev = append_events;

// Feeds small transcripts to inspectionRefusal and compares the whole result, or its absence, with
// what is expected. The transcripts are put together from the product's own event and failure line
// builders, so the tests follow a change in those lines, while the expected reasons and sentences
// are written out and fail on a change of wording. Each transcript begins with the same
// authorization lines; what follows them decides between a refusal and none.
AppendTranscriptText textOf(const std::string& text) { return AppendTranscriptText(asBytes(text)); }

// Both the begin and the pass line stand before each verdict, so the cases differ only in what
// comes after the authorization.
const std::string kAuthorized =
    "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN\nAPPEND_READ_STATE READ_AUTHORIZATION_PASS\n";

// Puts the given lines between the authorization and the failing result line. Each of them must
// bring its own line feed, or it would run into the result line; an empty string gives a failure
// that names no reason.
std::string failedWith(const std::string& lines) { return kAuthorized + lines + ev::eventLine(ev::kResultFail) + "\n"; }

// Covers three sources of the text: the unfinished file's own line, a failure word with a known
// explanation, and a word or silence that has none.
TEST(InspectionRefusal, SaysWhatTheInspectingMachineRefusedAndWhetherItComesAgain) {
  const std::string file = "MY_FTR/j2c_picture.mxf";
  // Each expected refusal holds the reason, the sentence and the flag for the same drive being
  // refused again. Sizes of 1 << 20 and 3 << 20 read as 1.0 MiB and 3.0 MiB, while 700 and 600
  // stay in bytes; a missing size means the file is not on the drive. The unfinished word without
  // its file line falls back to the general reason with an empty sentence and a false flag. FSCK
  // sets the flag and CAPACITY_UNREADABLE does not, and an unknown word is quoted in the sentence.
  const struct {
    const char* what;
    std::string transcript;
    InspectionRefusal refusal;
  } cases[] = {
      {"a file a cancelled copy left short",
       failedWith(ev::unfinishedDcpLine({file, 1ULL << 20, 3ULL << 20}) + "\n" +
                  ev::failLine(ev::kExistingDcpUnfinished) + "\n"),
       {"APPEND_EXISTING_DCP_UNFINISHED: " + file + " holds 1.0 MiB of the 3.0 MiB its packing list gives",
        "The drive holds a DCP that was not copied to the end (" + file +
            " holds 1.0 MiB of the 3.0 MiB its packing list gives), as a cancelled or interrupted MORV leaves it: a "
            "cinema server would fail to ingest the drive. Nothing was written. Write the drive again with a MORV "
            "before appending to it.",
        true}},
      {"a file the copy never reached",
       failedWith(ev::unfinishedDcpLine({file, std::nullopt, 3ULL << 20}) + "\n" +
                  ev::failLine(ev::kExistingDcpUnfinished) + "\n"),
       {"APPEND_EXISTING_DCP_UNFINISHED: " + file + ", which its packing list names, is not on the drive",
        "The drive holds a DCP that was not copied to the end (" + file +
            ", which its packing list names, is not on the drive), as a cancelled or interrupted MORV leaves it: a "
            "cinema server would fail to ingest the drive. Nothing was written. Write the drive again with a MORV "
            "before appending to it.",
        true}},
      {"a file longer than listed, in bytes",
       failedWith(ev::unfinishedDcpLine({file, 700, 600}) + "\n" + ev::failLine(ev::kExistingDcpUnfinished) + "\n"),
       {"APPEND_EXISTING_DCP_UNFINISHED: " + file + " holds 700 bytes where its packing list gives 600 bytes",
        "The drive holds a DCP that was not copied to the end (" + file +
            " holds 700 bytes where its packing list gives 600 bytes), as a cancelled or interrupted MORV leaves it: "
            "a cinema server would fail to ingest the drive. Nothing was written. Write the drive again with a MORV "
            "before appending to it.",
        true}},
      {"the unfinished word without its file line", failedWith(ev::failLine(ev::kExistingDcpUnfinished) + "\n"),
       {"APPEND_INSPECTION_INVALID: the inspection guest failed: EXISTING_DCP_UNFINISHED without its file", "", false}},
      {"a file system with faults", failedWith(ev::failLine("FSCK") + "\n"),
       {"APPEND_INSPECTION_INVALID: the inspection guest failed: FSCK",
        "The drive's inspection refused it: e2fsck found faults in its file system. Nothing was written.", true}},
      {"a read that failed on the way", failedWith(ev::failLine("CAPACITY_UNREADABLE") + "\n"),
       {"APPEND_INSPECTION_INVALID: the inspection guest failed: CAPACITY_UNREADABLE",
        "The drive's inspection refused it: its free space could not be read. Nothing was written.", false}},
      {"a word the product does not know", failedWith(ev::failLine("NEW_WORD") + "\n"),
       {"APPEND_INSPECTION_INVALID: the inspection guest failed: NEW_WORD",
        "The drive's inspection refused it: the machine refused it (NEW_WORD). Nothing was written.", false}},
      {"a failure without a word", failedWith(""),
       {"APPEND_INSPECTION_INVALID: the inspection guest failed", "", false}},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the case's description in the
    // message tells which one failed.
    EXPECT_EQ(inspectionRefusal(textOf(c.transcript)), c.refusal) << c.what;
  }
}

// In the second transcript the failure line comes straight after "ls: X", without a line feed
// between them, so it does not begin a line. Searching the text for the failure name anywhere
// would wrongly report a refusal there.
TEST(InspectionRefusal, APassOrAFailureNameOnlyInsideALineIsNoRefusal) {
  EXPECT_EQ(inspectionRefusal(textOf(kAuthorized + ev::eventLine(ev::kResultPass) + "\n")), std::nullopt);
  // A file name echoed from the drive cannot pass for the machine's verdict.
  EXPECT_EQ(inspectionRefusal(textOf(kAuthorized + "ls: X" + ev::failLine(ev::kExistingDcpUnfinished) + "\n")),
            std::nullopt);
}

}  // namespace
}  // namespace morve
