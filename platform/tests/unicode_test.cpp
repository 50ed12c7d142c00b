/*
 * Pins down the Unicode text functions: normalization, UTF-8 validation and repair, character
 * categories, trimming, folding, grapheme clusters and case mapping. The functions are called
 * directly on literals and share no state, so the tests can run in any order. Two policies for bad
 * input are kept apart: the text functions listed in the InvalidUtf8 test throw UnicodeError,
 * while withIllFormedUtf8Replaced substitutes U+FFFD and goes on.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morve {
namespace {

// Narrow literals below are UTF-8: "\u00e9" is the two bytes C3 A9.

TEST(Nfc, ComposesDecomposedLettersAndHangulJamo) {
  EXPECT_EQ(toNfc("e\u0301"), "\u00e9");
  EXPECT_EQ(toNfc("Cafe\u0301 A\u030a"), "Caf\u00e9 \u00c5");
  // Lead, vowel and tail have indexes 0, 0 and 1, and syllables start at U+AC00, so the result is
  // U+AC00 + 1.
  EXPECT_EQ(toNfc("\u1100\u1161\u11a8"), "\uac01");  // conjoining jamo to one syllable
  EXPECT_EQ(toNfc("\u212b"), "\u00c5");              // singleton: the Angstrom sign
  EXPECT_EQ(toNfc(""), "");
  EXPECT_EQ(toNfc("plain ASCII/\"x\""), "plain ASCII/\"x\"");
}

TEST(Nfc, IsNfcTellsComposedFromDecomposed) {
  EXPECT_TRUE(isNfc("\u00e9"));
  EXPECT_TRUE(isNfc("\uac01"));
  EXPECT_TRUE(isNfc(""));
  EXPECT_FALSE(isNfc("e\u0301"));
  EXPECT_FALSE(isNfc("\u1100\u1161\u11a8"));
  // A single code point can still fail: this one normalizes to U+00C5, so looking for combining
  // marks alone would miss it.
  EXPECT_FALSE(isNfc("\u212b"));
}

TEST(Nfc, CanonicalEquivalenceIgnoresCompositionButNotLetters) {
  EXPECT_TRUE(canonicallyEquivalent("e\u0301", "\u00e9"));
  EXPECT_TRUE(canonicallyEquivalent("\u1100\u1161\u11a8", "\uac01"));
  EXPECT_TRUE(canonicallyEquivalent("\u212b", "A\u030a"));
  // The dot below has combining class 220 and the dot above 230. Canonical ordering sorts both
  // spellings to U+0323 U+0307, so they compare equal.
  EXPECT_TRUE(canonicallyEquivalent("q\u0323\u0307", "q\u0307\u0323"));  // marks reordered
  EXPECT_FALSE(canonicallyEquivalent("e", "\u00e9"));
  // The ligature has a compatibility mapping to "fi" but no canonical one, and NFC applies
  // canonical mappings alone.
  EXPECT_FALSE(canonicallyEquivalent("\ufb01", "fi"));  // compatibility only
  EXPECT_FALSE(canonicallyEquivalent("E", "e"));
}

TEST(InvalidUtf8, IsRefusedByEveryTextFunction) {
  // Wrapped to one signature so that a single loop can run every function on every input.
  // canonicallyEquivalent appears twice because either argument may be the invalid one.
  const std::vector<std::function<void(std::string_view)>> functions = {
      [](std::string_view t) { toNfc(t); },
      [](std::string_view t) { isNfc(t); },
      [](std::string_view t) { canonicallyEquivalent(t, "a"); },
      [](std::string_view t) { canonicallyEquivalent("a", t); },
      [](std::string_view t) { containsControlOrFormat(t); },
      [](std::string_view t) { trimBlanks(t); },
      [](std::string_view t) { foldForComparison(t); },
      [](std::string_view t) { graphemeClusterCount(t); },
  };
  const std::vector<std::string> invalid = {
      "\xff",              // never a UTF-8 byte
      "abc\xc3",           // truncated sequence
      "\xc0\xaf",          // overlong "/"
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\x80",              // lone continuation byte
      " \xe9 ",            // Latin-1 "é" between blanks
  };
  // The index names the function in the failure message, since the wrappers carry no name.
  for (std::size_t f = 0; f < functions.size(); ++f) {
    for (const std::string& text : invalid) {
      try {
        functions[f](text);
        // Reached when the call returned without throwing. The byte count stands in for the text,
        // which may not be printable.
        ADD_FAILURE() << "function " << f << " accepted invalid text of " << text.size() << " bytes";
      } catch (const UnicodeError& error) {
        EXPECT_EQ(error.code(), UnicodeErrorCode::invalidUtf8);
        EXPECT_STREQ(error.what(), "invalidUtf8");
      }
    }
  }
}

// Well-formed text passes unchanged; each ill-formed part becomes one
// U+FFFD, the longest start of a sequence that could have been well formed
// counting as one part.
TEST(IllFormedUtf8, EachIllFormedPartBecomesOneReplacementCharacter) {
  // How the parts are counted: E2 82 is a proper start of a three-byte sequence, so it becomes one
  // U+FFFD and the `z` after it survives. ED allows 80 to 9F as its second byte, so in ED A0 80 no
  // two bytes belong together and each is replaced. The case with a NUL passes its length, as a
  // plain literal would stop at "a".
  const struct {
    std::string bytes;
    std::string decoded;
  } cases[] = {
      {"", ""},
      {"Docs/Caf\u00e9 \U0001F3AC", "Docs/Caf\u00e9 \U0001F3AC"},
      {"Docs\xff", "Docs\ufffd"},
      {"a\xc3", "a\ufffd"},              // a sequence cut short
      {"\xe2\x82z", "\ufffdz"},          // one part: the start of a three-byte sequence
      {"\xc0\xaf", "\ufffd\ufffd"},      // an overlong form: two parts
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // a surrogate
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withIllFormedUtf8Replaced(c.bytes), c.decoded) << c.bytes;
  }
}

TEST(Categories, ControlAndFormatScalars) {
  // Control characters (Cc) and format characters (Cf), among them the zero-width space, the
  // joiner, the byte order mark and the soft hyphen.
  for (const char32_t scalar : {U'\0', U'\t', U'\n', U'\x7f', U'\u0085', U'\u200b', U'\u200d', U'\ufeff', U'\u00ad'}) {
    EXPECT_TRUE(isControlOrFormat(scalar)) << static_cast<unsigned>(scalar);
  }
  // U+2028 is a line separator, a category of its own. A surrogate and a value past U+10FFFF yield
  // false, not an exception, since a char32_t can hold both.
  for (const char32_t scalar : {U'a', U' ', U'\u00a0', U'\u3000', U'\u0301', U'\u2028', char32_t{0xd800}, char32_t{0x110000}}) {
    EXPECT_FALSE(isControlOrFormat(scalar)) << static_cast<unsigned>(scalar);
  }
  EXPECT_FALSE(containsControlOrFormat("USB Flash/Disk \"3.0\" \u00e9\u3000"));
  EXPECT_TRUE(containsControlOrFormat("a\u200bb"));
  EXPECT_TRUE(containsControlOrFormat("a\tb"));
  EXPECT_TRUE(containsControlOrFormat(std::string("a\0b", 3)));
  EXPECT_FALSE(containsControlOrFormat(""));
}

TEST(Categories, BlanksAreSpaceSeparatorsAndTab) {
  for (const char32_t scalar : {U' ', U'\t', U'\u00a0', U'\u2003', U'\u3000', U'\u202f'}) {
    EXPECT_TRUE(isBlank(scalar)) << static_cast<unsigned>(scalar);
  }
  // U+200B is called a zero-width space but its category is format, so it is no blank; line breaks
  // are excluded too.
  for (const char32_t scalar : {U'\n', U'\r', U'\u200b', U'\u2028', U'\ufeff', U'a', char32_t{0xd800}, char32_t{0x110000}}) {
    EXPECT_FALSE(isBlank(scalar)) << static_cast<unsigned>(scalar);
  }
}

TEST(Trim, RemovesOnlyOuterBlanks) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // The first case keeps the two spaces inside "USB  Disk": inner runs are not collapsed. Text
  // made of blanks alone trims to the empty string.
  const std::vector<Case> cases = {
      {"\u00a0\u3000 \tUSB  Disk\t \u00a0", "USB  Disk"},
      {"\t\t", ""},
      {" \u3000 ", ""},
      {"", ""},
      {"x", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a format character is not a blank
      {"\nx\n", "\nx\n"},                  // nor is a line break
      {" \u00e9 ", "\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimBlanks(c.text), c.trimmed) << c.text;
}

// Folding drops both case and marks, so its result serves for comparing and not for display.
TEST(Fold, IgnoresCaseAndDiacriticsInAnyNormalForm) {
  EXPECT_EQ(foldForComparison("\u00c9te"), "ete");
  EXPECT_EQ(foldForComparison("E\u0301TE"), foldForComparison("ete"));
  EXPECT_EQ(foldForComparison("\u00df"), "ss");
  EXPECT_EQ(foldForComparison("Stra\u00dfe"), foldForComparison("STRASSE"));
  EXPECT_EQ(foldForComparison("\ufb01le"), "file");          // full folding expands ligatures
  // U+0130 folds to "i" and a combining dot above, and the dot then goes with the other marks.
  EXPECT_EQ(foldForComparison("I\u0130"), "ii");             // default, not Turkic, mappings
  EXPECT_EQ(foldForComparison("\u1100\u1161\u11a8"), "\uac01");  // result is NFC
  // Both sides fold to "angstrom", though one spells its first letter with the Angstrom sign and
  // its o with a separate mark.
  EXPECT_EQ(foldForComparison("\u00c5ngstr\u00f6m"), foldForComparison("\u212bNGSTRO\u0308M"));
}

TEST(Fold, KeepsLettersThatAreNotMarkedForms) {
  // U+00F8 has no canonical decomposition, so there is no mark to remove.
  EXPECT_NE(foldForComparison("\u00f8"), foldForComparison("o"));  // stroke is part of the letter
  EXPECT_NE(foldForComparison("a"), foldForComparison("b"));
  EXPECT_EQ(foldForComparison("A B"), "a b");
}

TEST(Graphemes, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  // Counts clusters, not code points: the family is five code points and the flag two, and each
  // counts as 1. The zero-width space breaks the text on both sides, so "a", the space and "b"
  // make 3.
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"e\u0301", 1},
      {"\u1100\u1161\u11a8", 1},
      {"\r\n", 1},
      {"\U0001F1EB\U0001F1F7", 1},                   // one flag
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467", 1},  // joined family
      {"a\u200bb", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(graphemeClusterCount(c.text), c.count) << c.text;
}

TEST(GraphemeClusters, TheFirstFewKeepWholeCharacters) {
  EXPECT_EQ(firstGraphemeClusters("abc", 2), "ab");
  EXPECT_EQ(firstGraphemeClusters("e\u0301x", 1), "e\u0301");
  // Asking for more clusters than the text has returns all of it.
  EXPECT_EQ(firstGraphemeClusters("ab", 5), "ab");
  EXPECT_EQ(firstGraphemeClusters("ab", 0), "");
  EXPECT_THROW(firstGraphemeClusters("\xff", 1), UnicodeError);
}

TEST(CaseMapping, DefaultMappingsIgnoreTheLocale) {
  EXPECT_EQ(toLowerDefault("FEATURE \u00c9"), "feature \u00e9");
  EXPECT_EQ(toLowerDefault("I"), "i");  // never the Turkish dotless i
  // Uppercasing can lengthen text: the 10 characters here become 11, so a caller cannot reuse the
  // input's length.
  EXPECT_EQ(toUpperDefault("stra\u00dfe.xml"), "STRASSE.XML");
  EXPECT_EQ(toUpperDefault("cpl_a.xml"), "CPL_A.XML");
}

TEST(GeneralCategories, LettersMarksAndNumbersInEveryScript) {
  for (const char32_t scalar : {U'a', U'\u6620', U'\u0301', U'7', U'\u0663'}) EXPECT_TRUE(isLetterMarkOrNumber(scalar));
  // The underscore is connector punctuation, so this test is narrower than the usual rule for
  // identifiers.
  for (const char32_t scalar : {U' ', U'(', U'_', U'-', U'\u3000'}) EXPECT_FALSE(isLetterMarkOrNumber(scalar));
}

}  // namespace
}  // namespace morve
