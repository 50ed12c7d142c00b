// What the demonstration prints when the read inspection of its drive did
// not pass: the command line's sentence and reason, never the machine's raw
// event lines.
#include "scripts/demo-program/append_inspection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/append_events.h"

namespace morve::demo {
namespace {

namespace ev = append_events;

// Feeds the function made-up outputs and compares the printed lines exactly. Both sources of an
// explanation are covered: the events in the report and, when these explain nothing, the last
// failure line among the errors. Event lines come from the append_events helpers, so the inputs
// follow that format when it changes. This constant is the harmless opening of a report; alone it
// explains nothing, as the last two cases of the table show.
const std::string kAuthorized =
    "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN\nAPPEND_READ_STATE READ_AUTHORIZATION_PASS\n";

TEST(InspectionFailureLines, AnUnfinishedDriveIsToldInTheCommandLinesWords) {
  // The mixed input imitates a console: a kernel line stands among the events and lines end in
  // carriage return and newline. Neither may show in the result.
  const std::string report = kAuthorized + "Linux version 6.1 (guest)\r\n" +
                             ev::unfinishedDcpLine({"OLD_FTR/pcm_sound.mxf", std::nullopt, 2048}) + "\r\n" +
                             ev::failLine(ev::kExistingDcpUnfinished) + "\r\n" + ev::eventLine(ev::kResultFail) + "\r\n";
  // The errors hold a failure line as well, but it is missing from the expected lines: an
  // explanation in the report wins.
  const std::vector<std::string> lines = inspectionFailureLines(report, "carrier: noise\nAPPEND_READ_FAILED transcript\n");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "The drive holds a DCP that was not copied to the end (OLD_FTR/pcm_sound.mxf, which its packing "
                       "list names, is not on the drive), as a cancelled or interrupted MORV leaves it: a cinema server "
                       "would fail to ingest the drive. Nothing was written. Write the drive again with a MORV before "
                       "appending to it.",
                       "APPEND_REFUSED APPEND_EXISTING_DCP_UNFINISHED: OLD_FTR/pcm_sound.mxf, which its packing list "
                       "names, is not on the drive"}));
  // Guards the advice apart from the exact wording, so it still holds if the sentences above are
  // reworded.
  for (const std::string& line : lines) EXPECT_EQ(line.find("try again"), std::string::npos) << line;
}

TEST(InspectionFailureLines, AFailureTheMachineDidNotExplainIsSabrettesOwnLine) {
  // The cases run from an explained failure to complete silence. In the third the later of two
  // failure lines is taken, and its escape byte comes out as six printable characters, so it
  // cannot control the terminal. With no failure line at all, a fixed sentence takes its place.
  const struct {
    const char* what;
    std::string report;
    std::string errors;
    std::vector<std::string> lines;
  } cases[] = {
      {"the drive's file system refused", kAuthorized + ev::failLine("FILESYSTEM_ERRORS") + "\n",
       "APPEND_READ_FAILED transcript\n",
       {"The drive's inspection refused it: its file system records errors. Nothing was written.",
        "APPEND_REFUSED APPEND_INSPECTION_INVALID: the inspection guest failed: FILESYSTEM_ERRORS"}},
      {"no machine ran", "", "carrier: starting\nAPPEND_READ_FAILED authorization\n",
       {"APPEND_READ_FAILED authorization"}},
      {"the last of several lines, escaped", kAuthorized, "APPEND_READ_FAILED first\nAPPEND_READ_FAILED a\x1b[2Jb\n",
       {"APPEND_READ_FAILED a\\u001b[2Jb"}},
      {"nothing said", kAuthorized, "", {"Sabrette ended without saying why"}},
  };
  for (const auto& c : cases) EXPECT_EQ(inspectionFailureLines(c.report, c.errors), c.lines) << c.what;
}

}  // namespace
}  // namespace morve::demo
