/*
 * Feeds guest console text to the progress reading by two routes, the one-shot parse and a
 * ConsoleProgressReader shown the text as it grows, and holds both to one table of expected stages
 * and counts. The reader keeps state between calls: read takes the whole console so far, and
 * progress then answers for a role and a total. The later tests pin what that state implies, such
 * as a line torn between two reads, and how event prefixes are told apart.
 */
#include "core/rendezvous/console_progress_reader.h"

#include <gtest/gtest.h>

namespace morve {
namespace {

using P = V2GuestVisualProgress;

std::optional<P> parse(const std::string& text, const std::string& role, std::uint64_t total,
                       const std::string& prefix = "ALPHA_EVENT", bool requiresFormat = true) {
  return V2GuestVisualProgressReader::parse(toBytes(text), role, total, prefix, requiresFormat);
}

TEST(GuestVisualProgress, ReadsTheStageAndTheLastCount) {
  const std::string bound = "ALPHA_EVENT TARGET_BOUND=ALPHA_x OPERATION_UUID=y\n";
  const std::string format = "ALPHA_EVENT FORMAT_READY\n";
  const std::string copy10 = "ALPHA_EVENT COPY_PROGRESS total_copied_bytes=10\n";
  struct Case {
    const char* name;
    std::string text;
    std::string role;
    std::uint64_t total;
    bool requiresFormat;
    std::optional<P> expected;
  };
  // No result is expected for a total of zero, an unknown role, text that is not UTF-8, a console
  // without a finished line, or a count above the total: 10 of 9 gives nothing, 10 of 10 is fine.
  // Where the stage is known but the deciding line has no usable count, the count is 0, as for a
  // key given twice or for 18446744073709551616, one more than 64 bits hold.
  const std::vector<Case> cases = {
      {"total of zero", bound + format + copy10, "write", 0, true, std::nullopt},
      {"no complete line", "ALPHA_EVENT COPY_PROGRESS total_copied_bytes=10", "write", 100, false,
       std::nullopt},
      {"one complete copy line", copy10, "write", 100, false, P{"COPYING", 10, 100}},
      {"copy lines before binding", copy10, "write", 100, true, P{"PREPARING", 0, 100}},
      {"bound, not formatted", bound + copy10, "write", 100, true, P{"FORMATTING", 0, 100}},
      {"format line with a further word", bound + "ALPHA_EVENT FORMAT_READY now\n", "write", 100,
       true, P{"FORMATTING", 0, 100}},
      {"last count decides",
       bound + format + "ALPHA_EVENT COPY_PROGRESS total_copied_bytes=100\n" +
           "ALPHA_EVENT COPY_PROGRESS total_copied_bytes=40\n",
       "write", 100, true, P{"COPYING", 40, 100}},
      {"key twice on the last line",
       bound + format + "ALPHA_EVENT COPY_PROGRESS total_copied_bytes=5 total_copied_bytes=6\n",
       "write", 100, true, P{"COPYING", 0, 100}},
      {"count above the total", bound + format + copy10, "write", 9, true, std::nullopt},
      {"count equal to the total", bound + format + copy10, "write", 10, true,
       P{"COPYING", 10, 10}},
      {"CR LF endings", "ALPHA_EVENT COPY_PROGRESS total_copied_bytes=10\r\n", "write", 100,
       false, P{"COPYING", 10, 100}},
      {"verify and read lines",
       "ALPHA_EVENT VERIFY_PROGRESS current=1 verified_bytes=100\n"
       "ALPHA_EVENT VERIFY_READ_PROGRESS read_bytes=200\n",
       "verify", 1000, true, P{"VERIFYING", 200, 1000}},
      {"read line alone", "ALPHA_EVENT VERIFY_READ_PROGRESS read_bytes=200\n", "verify", 1000,
       true, P{"VERIFYING", 200, 1000}},
      {"verifier with no line yet", "boot\n", "verify", 1000, true, P{"VERIFYING", 0, 1000}},
      {"signed count gives none", "ALPHA_EVENT VERIFY_READ_PROGRESS read_bytes=+2\n", "verify",
       1000, true, P{"VERIFYING", 0, 1000}},
      {"count over 64 bits",
       "ALPHA_EVENT VERIFY_READ_PROGRESS read_bytes=18446744073709551616\n", "verify", 1000, true,
       P{"VERIFYING", 0, 1000}},
      {"marker inside a console line", "cp: 'ALPHA_EVENT COPY_PROGRESS total_copied_bytes=9'\n",
       "write", 100, false, P{"COPYING", 0, 100}},
      {"other role", copy10, "Write", 100, false, std::nullopt},
      {"not UTF-8", "\xff\n" + copy10, "write", 100, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text, c.role, c.total, "ALPHA_EVENT", c.requiresFormat), c.expected)
        << c.name;
    // The same console arriving a byte at a time tells the same.
    ConsoleProgressReader reader("ALPHA_EVENT", c.requiresFormat);
    const Bytes console = toBytes(c.text);
    // Each call passes the whole console so far, not just the new byte, starting with an empty
    // view; n bytes make n + 1 calls. The views point into console, which therefore has to outlive
    // the loop.
    for (std::size_t size = 0; size <= console.size(); ++size) reader.read(ByteView(console).first(size));
    EXPECT_EQ(reader.progress(c.role, c.total), c.expected) << c.name << ", read as it arrives";
  }
}

TEST(GuestVisualProgress, ReadsEachLineOnceAndWaitsForItsEnd) {
  ConsoleProgressReader reader("ALPHA_EVENT", false);
  // The second line stops after the digit 2 without a line feed. Counting it now would give 2,
  // while the finished line says 20.
  std::string console = "ALPHA_EVENT COPY_PROGRESS total_copied_bytes=10\nALPHA_EVENT COPY_PROGRESS total_copied_bytes=2";
  reader.read(asBytes(console));
  EXPECT_EQ(reader.progress("write", 100), (P{"COPYING", 10, 100})) << "a torn line waits";
  console += "0\n";
  reader.read(asBytes(console));
  EXPECT_EQ(reader.progress("write", 100), (P{"COPYING", 20, 100}));
  // What was read stays read: the reader goes on from where it stopped
  // and does not look at the earlier text again.
  console.replace(0, 11, "OTHER_EVENT");
  // Both prefixes have 11 characters, so the overwrite above shifts nothing and the reader's place
  // in the text still fits. The new line is no event and leaves the count at 20.
  console += "boot\n";
  reader.read(asBytes(console));
  EXPECT_EQ(reader.progress("write", 100), (P{"COPYING", 20, 100}));
  // The role is an argument of the question, not of the reader. No verify line was read, so the
  // count is 0 and not the copy's 20.
  EXPECT_EQ(reader.progress("verify", 100), (P{"VERIFYING", 0, 100})) << "one reading answers either role";
}

TEST(GuestVisualProgress, EachPrefixIgnoresTheOthersLines) {
  const std::string alpha = "ALPHA_EVENT COPY_PROGRESS total_copied_bytes=10\n";
  const std::string native = "NATIVE_APPEND_EVENT COPY_PROGRESS total_copied_bytes=20\n";
  EXPECT_EQ(parse(alpha + native, "write", 100, "NATIVE_APPEND_EVENT", false),
            (P{"COPYING", 20, 100}));
  EXPECT_EQ(parse(native + alpha, "write", 100, "ALPHA_EVENT", false), (P{"COPYING", 10, 100}));
  // A prefix that begins no line here gives no result at all, not a COPYING stage with a count of
  // 0.
  EXPECT_EQ(parse(alpha, "write", 100, "OTHER_EVENT", false), std::nullopt);
}

}  // namespace
}  // namespace morve
