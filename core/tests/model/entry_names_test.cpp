/*
 * Tests which file names and relative paths are accepted, and how the rest can still be shown or
 * carried in one line of text. Acceptance is strict about UTF-8, separators, invisible characters
 * and length. Escaping and the hex field work on names whatever the verdict, so a refused name can
 * be reported without breaking the line it stands in. A sweep over the code points from U+0020 up
 * sets the rule beside ICU's character categories.
 */
#include "core/model/entry_names.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "platform/unicode.h"

namespace morve {
namespace {

TEST(EntryNames, SafeNamesAreUtf8WithoutControlsSeparatorsOrDotFolders) {
  struct Case {
    std::string name;
    bool safe;
  };
  // Some literals are split, as in "\x8b" "b", because a hex escape swallows every hex digit that
  // follows and b is one. The name with an embedded NUL passes its length, or it would end at the
  // a. The limit counts bytes: 255 pass and 256 do not.
  const std::vector<Case> cases = {
      {"reel..1.mxf", true},
      {"..hidden", true},
      {"RESULT=FAIL_VERIFY clean=1.mxf", true},
      {"ALPHA_EVENT RESULT=PASS_VERIFY", true},
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x8e\xac.mxf", true},
      {std::string(255, 'n'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\nb", false},
      {"a\rb", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x80", false},
      {"a\xc2\x9f", false},
      {"a\xc2\xa0", true},  // no-break space: printable
      {"a\xff", false},
      {"a\xc3", false},          // cut short
      {"\xc0\xaf", false},       // overlong "/"
      {"\xed\xa0\x80", false},   // surrogate
      {std::string(256, 'n'), false},
      // Invisible and direction-changing characters: two names that look
      // the same in a list must be the same name.
      {"a\xe2\x80\x8b" "b", false},      // U+200B zero-width space
      {"a\xe2\x80\x8d" "b", false},      // U+200D zero-width joiner
      {"a\xe2\x80\x8e" "b", false},      // U+200E left-to-right mark
      {"a\xe2\x80\xae" "b", false},      // U+202E right-to-left override
      {"a\xe2\x81\xa6" "b", false},      // U+2066 left-to-right isolate
      {"a\xe2\x81\xa9" "b", false},      // U+2069 pop directional isolate
      {"a\xef\xbb\xbf" "b", false},      // U+FEFF byte order mark
      {"a\xc2\xad" "b", false},          // U+00AD soft hyphen
      {"a\xe2\x80\xa8" "b", false},      // U+2028 line separator
      {"a\xf3\xa0\x80\x81" "b", false},  // U+E0001 language tag
      {"a\xe2\x80\x8a" "b", true},       // U+200A hair space: visible width
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSafeEntryName(c.name), c.safe) << escapedName(c.name);
  }
}

// Encodes one scalar by hand; the caller must keep out surrogates and values above U+10FFFF.
// U+200B takes the three-byte branch: 0xe0 | 2 gives e2, the middle six bits are 0 and give 80,
// and the low six bits 0x0b give 8b.
std::string utf8(char32_t scalar) {
  std::string out;
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xc0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3f));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xe0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (scalar & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (scalar & 0x3f));
  }
  return out;
}

// The rule carries its own list of format characters (the guest has no
// Unicode library): it must refuse every one the Unicode database on this
// machine knows, and refuse no assigned character beyond its stated few.
TEST(EntryNames, TheRuleRefusesEveryFormatCharacterTheUnicodeDatabaseKnows) {
  int formats = 0;
  for (char32_t scalar = 0x20; scalar <= 0x10ffff; ++scalar) {
    // Surrogates have no valid UTF-8 form, so they would be refused as bad encoding and not by the
    // character rule.
    if (scalar >= 0xd800 && scalar <= 0xdfff) continue;
    const std::string name = "a" + utf8(scalar) + "b";
    const auto category = u_charType(static_cast<UChar32>(scalar));
    if (isControlOrFormat(scalar)) {
      formats += category == U_FORMAT_CHAR;
      EXPECT_FALSE(isSafeEntryName(name)) << std::hex << static_cast<unsigned>(scalar);
      EXPECT_NE(escapedName(name), name) << std::hex << static_cast<unsigned>(scalar);
    } else if (category != U_UNASSIGNED && scalar != '/' && scalar != '\\' && scalar != 0x2028 &&
               scalar != 0x2029) {
      // Unassigned code points are left unjudged, as their category depends on the Unicode version
      // of the ICU library in use.
      EXPECT_TRUE(isSafeEntryName(name)) << std::hex << static_cast<unsigned>(scalar);
    }
  }
  EXPECT_GT(formats, 150);
}

TEST(EntryNames, SafePathsAreSafeNamesBetweenSlashes) {
  for (const std::string path : {"a", "DCP/reel..1.mxf", "a/b/c"}) {
    EXPECT_TRUE(isSafeEntryPath(path)) << path;
  }
  std::string longest;
  while (longest.size() < kEntryPathMaxBytes - 200) longest += std::string(199, 'n') + "/";
  // The loop adds 200 bytes at a time and ends with between 1 and 200 bytes to spare, so this last
  // name is neither empty nor over the limit for a single name, and the path has exactly the
  // maximum length.
  longest += std::string(kEntryPathMaxBytes - longest.size(), 'n');
  EXPECT_TRUE(isSafeEntryPath(longest));
  // The last entry adds one byte to the longest path. Its final name then has at most 201 bytes,
  // so the total length alone causes the refusal.
  for (const std::string& path : {std::string(), std::string("/a"), std::string("a/"), std::string("a//b"),
                                 std::string("a/../b"), std::string("./a"), std::string("a/b\nc"),
                                 longest + "n"}) {
    EXPECT_FALSE(isSafeEntryPath(path)) << escapedName(path);
  }
}

TEST(EntryNames, EscapedNamesHoldNoControlOrLineBreak) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain name.mxf", "plain name.mxf"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"j2c\nALPHA_EVENT RESULT=PASS_VERIFY.mxf", "j2c\\u000aALPHA_EVENT RESULT=PASS_VERIFY.mxf"},
      {"a\r\tb", "a\\u000d\\u0009b"},
      {"a\\u000a", "a\\\\u000a"},
      {"\x1b[2J", "\\u001b[2J"},
      {"a\xc2\x85" "b", "a\\u0085b"},
      {"a\xe2\x80\xa8" "b", "a\\u2028b"},
      {"a\xff\xc3", "a\\xff\\xc3"},
      {"a\xe2\x80\xae" "b", "a\\u202eb"},
      {"a\xe2\x80\x8b" "b", "a\\u200bb"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(escapedName(name), shown);
}

TEST(EntryNames, PathHexFieldCarriesAnyNameAndReadsBackOnlyItsOwnForm) {
  const std::string name = "DCP/RESULT=FAIL_VERIFY clean=1 \xc3\xa9.mxf";
  const std::string field = pathHexField(name);
  EXPECT_EQ(field.find_first_not_of("0123456789abcdef", kPathHexKey.size()), std::string::npos);
  EXPECT_EQ(pathFromHexField(field), name);
  // An empty value is a valid field that yields an empty string, which differs from the missing
  // result given for a malformed one.
  EXPECT_EQ(pathFromHexField("path_hex="), std::string());
  // In turn: half a byte, upper-case digits (4A would otherwise decode to J), no hex digits,
  // another key, and a byte that is not UTF-8. Accepting only the written form keeps one spelling
  // per name.
  for (const char* other : {"path_hex=6", "path_hex=4A", "path_hex=zz", "path=61", "path_hex=ff"}) {
    EXPECT_FALSE(pathFromHexField(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace morve
