/*
 * Runs V2ProbeResult::parse over console transcripts in which marked probe lines stand among
 * noise. A single good transcript is the base: most tests swap a line in it or append one, then
 * check that the whole result is accepted or refused. A refusal gives no value, never a partial
 * result. The cases cover the line grammar, the sums that tie the sizes together, which facts each
 * status allows, and the limits on length and entries.
 */
#include "core/protocol/probe_result.h"

#include <gtest/gtest.h>

namespace morve {
namespace {

// The device size parse expects unless a test says otherwise. It is larger than the filesystem's
// 4096000 bytes in the good transcript.
constexpr std::uint64_t kDevice = 8388608;

// The sizes follow from the block line: 1000 blocks of 4096 are 4096000 in total, 100 free are
// 409600, the other 900 are 3686400 used, and 100 less 50 reserved leave 204800 available.
// Changing one number means changing those derived from it.
std::string passTranscript() {
  return "[    1.000] boot noise\n"
         "MORVE_PROBE_V1 DEVICE_BYTES=8388608\n"
         "MORVE_PROBE_V1 FS_BLOCKS=1000 FREE_BLOCKS=100 RESERVED_BLOCKS=50 BLOCK_SIZE=4096\n"
         "MORVE_PROBE_V1 FILESYSTEM=EXT3 TOTAL_BYTES=4096000 USED_BYTES=3686400 "
         "FREE_BYTES=409600 AVAILABLE_BYTES=204800\n"
         "MORVE_PROBE_V1 LABEL_HEX=4d4f565945\n"
         "MORVE_PROBE_V1 ENTRY_HEX=41 KIND=DIR DCP_LIKE=1\n"
         "MORVE_PROBE_V1 ENTRY_HEX=62 KIND=FILE DCP_LIKE=0\n"
         "MORVE_PROBE_V1 STATUS=PASS ERROR=NONE\n";
}

// Passing nullopt as the expected size lets a transcript stand without a device line.
std::optional<V2ProbeResult> parse(const std::string& text,
                                   std::optional<std::uint64_t> expected = kDevice) {
  return V2ProbeResult::parse(toBytes(text), expected);
}

// Changes the first occurrence only. When from is missing, the expectation fails first, and then
// replace throws on npos.
std::string replacedLine(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(ProbeResult, ReadsTheDocumentedPass) {
  const auto result = parse(passTranscript());
  ASSERT_TRUE(result);
  // Filled by position: the four numbers after the filesystem are total, used, free and available.
  // Label and entry names stay in hex as they were printed.
  const V2ProbeResult expected{V2ProbeResult::Status::pass,
                               "NONE",
                               kDevice,
                               "EXT3",
                               4096000,
                               3686400,
                               409600,
                               204800,
                               "4d4f565945",
                               {{"41", "DIR", true}, {"62", "FILE", false}}};
  EXPECT_EQ(*result, expected);
}

TEST(ProbeResult, RefusesEveryLineOutsideTheGrammar) {
  const std::string pass = passTranscript();
  // These repeat lines of passTranscript word for word and must change along with it, or
  // replacedLine will not find them.
  const std::string status = "MORVE_PROBE_V1 STATUS=PASS ERROR=NONE";
  const std::string device = "MORVE_PROBE_V1 DEVICE_BYTES=8388608";
  const std::string label = "MORVE_PROBE_V1 LABEL_HEX=4d4f565945";
  const std::string entry = "MORVE_PROBE_V1 ENTRY_HEX=62 KIND=FILE DCP_LIKE=0";
  const std::string blocks =
      "MORVE_PROBE_V1 FS_BLOCKS=1000 FREE_BLOCKS=100 RESERVED_BLOCKS=50 BLOCK_SIZE=4096";
  // The flag tells noise from error: a line that does not begin with the marker and its space is
  // passed over, but a marked line with one fault refuses the whole transcript.
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The size cases each break one sum. Used must be 4096000 - 409600 = 3686400, so 3686401 fails.
  // Available 409600 does not exceed free but ignores the 50 reserved blocks. The largest 64-bit
  // block count times 4096 must be refused, not wrapped round.
  const std::vector<Case> cases = {
      {"CR LF endings", replacedLine(pass, "\n", "\r\n"), true},
      {"marker without its space is noise", pass + "MORVE_PROBE_V1STATUS=PASS\n", true},
      {"plus sign before a number", replacedLine(pass, device, "MORVE_PROBE_V1 DEVICE_BYTES=+8388608"),
       true},
      {"marker inside a console line (a quoted file name) is not a probe line",
       pass + "ls: cannot access 'MORVE_PROBE_V1 STATUS=OTHER ERROR=FORGED'\n", true},
      {"second status line", pass + status + "\n", false},
      {"status line with a third key",
       replacedLine(pass, status, status + " EXTRA=1"), false},
      {"status in lower case", replacedLine(pass, status, "MORVE_PROBE_V1 STATUS=pass ERROR=NONE"),
       false},
      {"error class with a digit",
       replacedLine(pass, status, "MORVE_PROBE_V1 STATUS=OTHER ERROR=E1"), false},
      {"tab between tokens",
       replacedLine(pass, status, "MORVE_PROBE_V1 STATUS=PASS\tERROR=NONE"), false},
      {"token without equals", replacedLine(pass, label, label + " STRAY"), false},
      {"token with an empty value", replacedLine(pass, label, label + " X="), false},
      {"zero device", replacedLine(pass, device, "MORVE_PROBE_V1 DEVICE_BYTES=0"), false},
      {"negative device", replacedLine(pass, device, "MORVE_PROBE_V1 DEVICE_BYTES=-5"), false},
      {"upper-case label", replacedLine(pass, label, "MORVE_PROBE_V1 LABEL_HEX=4D4F"), false},
      {"odd label", replacedLine(pass, label, "MORVE_PROBE_V1 LABEL_HEX=4d4"), false},
      {"label of 66 digits",
       replacedLine(pass, label, "MORVE_PROBE_V1 LABEL_HEX=" + std::string(66, 'a')), false},
      {"DCP-like file",
       replacedLine(pass, entry, "MORVE_PROBE_V1 ENTRY_HEX=62 KIND=FILE DCP_LIKE=1"), false},
      {"other filesystem", replacedLine(pass, "FILESYSTEM=EXT3", "FILESYSTEM=EXT4"), false},
      {"used not total minus free", replacedLine(pass, "USED_BYTES=3686400", "USED_BYTES=3686401"),
       false},
      {"available above free",
       replacedLine(pass, "AVAILABLE_BYTES=204800", "AVAILABLE_BYTES=409601"), false},
      {"available not free less reserved",
       replacedLine(pass, "AVAILABLE_BYTES=204800", "AVAILABLE_BYTES=409600"), false},
      {"block product beyond 64 bits",
       replacedLine(pass, blocks,
                    "MORVE_PROBE_V1 FS_BLOCKS=18446744073709551615 FREE_BLOCKS=100 "
                    "RESERVED_BLOCKS=50 BLOCK_SIZE=4096"),
       false},
      {"not UTF-8", pass + "noise \xff\n", false},
      {"no kind key", pass + "MORVE_PROBE_V1 COLOUR=RED\n", false},
      {"empty payload", pass + "MORVE_PROBE_V1 \n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.accepted) << c.name;
}

TEST(ProbeResult, StatusDecidesWhichFactsMayStand) {
  // A failed probe needs no facts, so this one line is a complete transcript when no device size
  // is expected.
  const std::string other = "MORVE_PROBE_V1 STATUS=OTHER ERROR=NOT_EXT\n";
  const auto alone = parse(other, std::nullopt);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->status, V2ProbeResult::Status::other);
  // Facts that were not printed stay unset instead of becoming 0.
  EXPECT_FALSE(alone->deviceBytes || alone->filesystem || alone->totalBytes);

  EXPECT_FALSE(parse(other));  // an expected size needs a device line
  // A device line is present, but its 1 byte is not the expected 8388608.
  EXPECT_FALSE(parse("MORVE_PROBE_V1 DEVICE_BYTES=1\n" + other));
  // Device size and label may accompany a failed status; the directory entry further down may not.
  EXPECT_TRUE(parse("MORVE_PROBE_V1 DEVICE_BYTES=8388608\nMORVE_PROBE_V1 LABEL_HEX=41\n" + other));
  // Status and error must fit together: OTHER has to name an error class, so NONE is refused.
  EXPECT_FALSE(parse("MORVE_PROBE_V1 STATUS=OTHER ERROR=NONE\n", std::nullopt));
  // A pass cannot stand on its status line alone; the facts have to be there.
  EXPECT_FALSE(parse("MORVE_PROBE_V1 STATUS=PASS ERROR=NONE\n", std::nullopt));
  EXPECT_FALSE(parse("MORVE_PROBE_V1 ENTRY_HEX=41 KIND=DIR DCP_LIKE=0\n" + other, std::nullopt));
  EXPECT_FALSE(parse("MORVE_PROBE_V1 STATUS=UNKNOWN ERROR=" + std::string(41, 'E') + "\n",
                     std::nullopt));
}

// 100 free blocks less 150 reserved would be negative, so 0 is the value that must be printed. The
// transcript has no label and no entries, so a pass does not need them, and EXT2 is accepted like
// EXT3.
TEST(ProbeResult, AvailableBytesFloorAtZeroWhenReservedExceedsFree) {
  const std::string text =
      "MORVE_PROBE_V1 DEVICE_BYTES=8388608\n"
      "MORVE_PROBE_V1 FS_BLOCKS=1000 FREE_BLOCKS=100 RESERVED_BLOCKS=150 BLOCK_SIZE=4096\n"
      "MORVE_PROBE_V1 FILESYSTEM=EXT2 TOTAL_BYTES=4096000 USED_BYTES=3686400 "
      "FREE_BYTES=409600 AVAILABLE_BYTES=0\n"
      "MORVE_PROBE_V1 STATUS=PASS ERROR=NONE\n";
  EXPECT_TRUE(parse(text));
}

TEST(ProbeResult, BoundsSizeAndEntries) {
  std::string entries;
  // The same name 256 times over: repeated entries are allowed, and each counts towards the limit.
  for (int i = 0; i < 256; ++i) entries += "MORVE_PROBE_V1 ENTRY_HEX=41 KIND=LINK DCP_LIKE=0\n";
  const std::string pass = passTranscript();
  // Both entry lines of the good transcript are replaced, so the count is exactly 256 and not 258.
  const std::string withEntries =
      replacedLine(pass, "MORVE_PROBE_V1 ENTRY_HEX=41 KIND=DIR DCP_LIKE=1\n"
                         "MORVE_PROBE_V1 ENTRY_HEX=62 KIND=FILE DCP_LIKE=0\n",
                   entries);
  EXPECT_TRUE(parse(withEntries));
  // The 257th entry refuses the transcript; the list is not cut short.
  EXPECT_FALSE(parse(withEntries + "MORVE_PROBE_V1 ENTRY_HEX=41 KIND=LINK DCP_LIKE=0\n"));

  std::string exact = pass;
  // One long noise line fills the transcript up to the limit; the 1 taken off is for its line end.
  // Noise counts towards the size though it is otherwise ignored.
  exact.insert(0, std::string(V2ProbeResult::kMaxTranscriptBytes - pass.size() - 1, 'n') + "\n");
  ASSERT_EQ(exact.size(), V2ProbeResult::kMaxTranscriptBytes);
  EXPECT_TRUE(parse(exact));
  // The extra byte lengthens the noise line and leaves the probe lines alone, so the size is the
  // sole reason for the refusal.
  EXPECT_FALSE(parse("n" + exact));
}

}  // namespace
}  // namespace morve
