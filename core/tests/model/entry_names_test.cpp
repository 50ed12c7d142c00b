#include "core/model/entry_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morve {
namespace {

TEST(EntryNames, SafeNamesAreUtf8WithoutControlsSeparatorsOrDotFolders) {
  struct Case {
    std::string name;
    bool safe;
  };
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSafeEntryName(c.name), c.safe) << escapedName(c.name);
  }
}

TEST(EntryNames, SafePathsAreSafeNamesBetweenSlashes) {
  for (const std::string path : {"a", "DCP/reel..1.mxf", "a/b/c"}) {
    EXPECT_TRUE(isSafeEntryPath(path)) << path;
  }
  std::string longest;
  while (longest.size() < kEntryPathMaxBytes - 200) longest += std::string(199, 'n') + "/";
  longest += std::string(kEntryPathMaxBytes - longest.size(), 'n');
  EXPECT_TRUE(isSafeEntryPath(longest));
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
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(escapedName(name), shown);
}

TEST(EntryNames, PathHexFieldCarriesAnyNameAndReadsBackOnlyItsOwnForm) {
  const std::string name = "DCP/RESULT=FAIL_VERIFY clean=1 \xc3\xa9.mxf";
  const std::string field = pathHexField(name);
  EXPECT_EQ(field.find_first_not_of("0123456789abcdef", kPathHexKey.size()), std::string::npos);
  EXPECT_EQ(pathFromHexField(field), name);
  EXPECT_EQ(pathFromHexField("path_hex="), std::string());
  for (const char* other : {"path_hex=6", "path_hex=4A", "path_hex=zz", "path=61", "path_hex=ff"}) {
    EXPECT_FALSE(pathFromHexField(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace morve
