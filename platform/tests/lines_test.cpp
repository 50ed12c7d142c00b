/*
 * Checks the splitters, which cut a text at a separator and differ in the empty pieces they keep,
 * and LineReader, which builds lines under a length limit from bytes arriving in pieces.
 * linesRead() drives the reader as a caller would: append, then take whole lines with next() and
 * over-long ones with cutLine() until neither is left. The later tests look at the state between
 * those calls, such as the room left, the bytes held, whether a cut line's tail is being dropped,
 * and the rest at a stream's end.
 */
#include "platform/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morve {
namespace {

// A line feed ends a line and does not start one: "" has no line, "\n" has one empty line, and
// "one" and "one\n" read alike. A carriage return stays part of its line.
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
  // The last blank ends "S" and opens no fourth piece, where splitFields() would add an empty one.
  EXPECT_EQ(splitTerminated("12 (sh) S ", ' '), (std::vector<std::string_view>{"12", "(sh)", "S"}));
  EXPECT_EQ(splitTerminated("a  b", ' '), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(splitTerminated("a\nb c", ' '), (std::vector<std::string_view>{"a\nb", "c"}));
}

// The separator stands between fields, so n separators always give n + 1 fields: "one  two " has
// three blanks and four fields, and "" has one empty field.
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

// Only the separator asked for splits, so a tab stays inside its word when splitting at blanks.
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

namespace morve {
namespace {

// Everything `reader` gives for `bytes` fed `chunk` at a time, an
// over-long line taken cut and marked "[cut]".
std::vector<std::string> linesRead(LineReader& reader, const std::string& bytes, std::size_t chunk) {
  // `chunk` must be above zero, or the loop below would never move on. The final piece may be
  // shorter, as substr stops at the end of the bytes.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    reader.append(std::string_view(bytes).substr(at, chunk));
    // One append can bring several lines, so the reader is drained before the next piece. The loop
    // goes on after a cut too: "abcdefgh\nnext\n" fed whole gives "abcdef[cut]" and then still
    // holds "next".
    for (;;) {
      if (std::optional<std::string> line = reader.next()) {
        lines.push_back(*line);
      } else if (reader.overfull()) {
        lines.push_back(reader.cutLine() + "[cut]");
      } else {
        break;
      }
    }
  }
  return lines;
}

TEST(LineReader, ReadsTheSameLinesHoweverTheBytesArrive) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // The limit of 6 counts the line feed: "abcde\n" is 6 bytes and read whole, "abcdef\n" is 7 and
  // cut, though its text alone would fit. The unended "rest" is not given, as linesRead() does not
  // ask for rest().
  const std::vector<Case> cases = {
      {"one\ntwo\n", {"one", "two"}},
      {"\n\none\n", {"", "", "one"}},
      {"one\nrest", {"one"}},
      {"abcdefgh\nnext\n", {"abcdef[cut]", "next"}},
      {"abcde\n", {"abcde"}},
      {"abcdef\n", {"abcdef[cut]"}},
      {"abcdefghijklmnopqrstuvwxyz\n\nnext\n", {"abcdef[cut]", "", "next"}},
      {"cr\r\nline\r\n", {"cr\r", "line\r"}},
  };
  for (const Case& item : cases) {
    // Pieces of 1 byte break up every line, while 64 takes any of these cases in a single append.
    for (const std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
      // A new reader for each run, since bytes left over, such as "rest", would run into the next
      // one's first line.
      LineReader reader(6);
      EXPECT_EQ(linesRead(reader, item.bytes, chunk), item.lines) << item.bytes << " by " << chunk;
    }
  }
}

TEST(LineReader, IsOverfullOnlyWithoutALineFeedAtItsLimit) {
  LineReader reader(4);
  reader.append("abc");
  EXPECT_FALSE(reader.overfull());
  EXPECT_EQ(reader.room(), 1u);
  EXPECT_EQ(reader.cutLine(), "") << "nothing is cut below the limit";
  reader.append("d");
  EXPECT_TRUE(reader.overfull());
  EXPECT_EQ(reader.room(), 0u);
  EXPECT_EQ(reader.cutLine(), "abcd");
  // Cutting empties the reader and leaves it dropping up to the next line feed. Of "ij\nkl\n"
  // below, "ij" still belongs to the cut line and "kl" is the first line given.
  EXPECT_TRUE(reader.dropping());
  EXPECT_TRUE(reader.empty());
  reader.append("efgh");
  EXPECT_TRUE(reader.empty()) << "the rest of the cut line is dropped";
  reader.append("ij\nkl\n");
  EXPECT_FALSE(reader.dropping());
  EXPECT_EQ(reader.next(), "kl");
  LineReader whole(4);
  whole.append("abc\n");
  EXPECT_FALSE(whole.overfull()) << "a whole line is held, however full";
  EXPECT_EQ(whole.next(), "abc");
  EXPECT_TRUE(whole.empty());
  LineReader longWhole(4);
  // append() takes more than the limit at once. With the line feed already held, cutLine() drops
  // "ef" together with it, so "ok" follows directly.
  longWhole.append("abcdef\nok\n");
  EXPECT_FALSE(longWhole.next().has_value()) << "too long, though whole";
  EXPECT_TRUE(longWhole.overfull());
  EXPECT_EQ(longWhole.cutLine(), "abcd");
  EXPECT_FALSE(longWhole.dropping()) << "its line feed had come";
  EXPECT_EQ(longWhole.next(), "ok");
}

// A line that never ends, read as a pipe hands it over, is held no further
// than the limit and the piece that brought it past; the lines after it
// read as ever.
TEST(LineReader, HoldsABoundedPartOfALineThatNeverEnds) {
  constexpr std::size_t kLimit = 1u << 20;
  constexpr std::size_t kPiece = 8192;
  const std::string piece(kPiece, 'x');
  LineReader reader(kLimit);
  std::size_t cut = 0;
  std::size_t mostHeld = 0;
  for (std::size_t fed = 0; fed < (96u << 20); fed += kPiece) {
    reader.append(piece);
    // Measured before the cut, when the reader holds the most. The limit is reached with the 128th
    // piece (128 * 8192 = 2^20), and the pieces after the cut are dropped.
    mostHeld = std::max(mostHeld, reader.size());
    EXPECT_FALSE(reader.next().has_value());
    if (reader.overfull()) {
      EXPECT_EQ(reader.cutLine().size(), kLimit);
      ++cut;
    }
  }
  EXPECT_EQ(cut, 1u) << "one line, cut once";
  EXPECT_LE(mostHeld, kLimit + kPiece);
  // "tail" ends the endless line and is dropped with it, so the event is the first line given.
  reader.append("tail\n{\"event\":\"finished\"}\n");
  EXPECT_EQ(reader.next(), "{\"event\":\"finished\"}");
  EXPECT_FALSE(reader.next().has_value());
}

// At a stream's end the line no line feed ended is the rest, taken once;
// after it the reader reads a new stream as a fresh one.
TEST(LineReader, GivesTheUnendedLastLineAsTheRestAtTheEnd) {
  LineReader reader(8);
  reader.append("one\ntw");
  EXPECT_EQ(reader.next(), "one");
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_EQ(reader.rest(), "tw");
  EXPECT_TRUE(reader.empty());
  EXPECT_EQ(reader.rest(), "") << "taken once";
  reader.append("three\n");
  EXPECT_EQ(reader.next(), "three");
  EXPECT_EQ(reader.rest(), "") << "a stream that ended with its line feed has no rest";
  // Ten bytes against a limit of 8: cutLine() gives the first eight and "89" is dropped. rest()
  // then also ends the dropping, which would otherwise swallow "next".
  reader.append("0123456789");
  ASSERT_TRUE(reader.overfull());
  EXPECT_EQ(reader.cutLine(), "01234567");
  EXPECT_EQ(reader.rest(), "") << "a cut line's dropped tail is no rest";
  EXPECT_FALSE(reader.dropping());
  reader.append("next\n");
  EXPECT_EQ(reader.next(), "next") << "the new stream's first line is not taken for the cut line's tail";
}

// Each round feeds 10 bytes with a line broken across two appends, a million bytes in all. Were
// taken lines kept in the buffer, the held size would soon pass 64.
TEST(LineReader, LetsGoOfTakenLinesAsItReads) {
  LineReader reader(64);
  std::size_t mostHeld = 0;
  for (int n = 0; n < 100000; ++n) {
    reader.append("line\nli");
    while (reader.next()) {
    }
    reader.append("ne\n");
    while (reader.next()) {
    }
    mostHeld = std::max(mostHeld, reader.size());
  }
  EXPECT_TRUE(reader.empty());
  EXPECT_LE(mostHeld, 64u);
}

}  // namespace
}  // namespace morve
