/*
 * Checks the listing of a source folder: its order, the entries and names it refuses, and its
 * limits on depth and count. The tests build a real tree in a temporary folder, call
 * V2DCPSourceClassification::entries and compare the paths or the "CODE: detail" string of the
 * refusal. Refusal tables run through expectRefusals, which gives each case a new folder. Where
 * several entries could be refused, the walk order decides which one is named, so the expected
 * details depend on the sorting rules tested here.
 */
#include "core/dcp/source_inventory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <functional>

#include "core/dcp/dcp_classification.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

using testing::refusalOf;
using testing::TemporaryFolder;
using testing::writeFile;
namespace fs = std::filesystem;

// Removes the start folder and one slash from each path after checking that both are there. The
// check is EXPECT because GoogleTest's ASSERT macros need a function that returns void.
std::vector<std::string> relativeEntries(const fs::path& root) {
  std::vector<std::string> relative;
  for (const std::string& entry : V2DCPSourceClassification::entries(root.string())) {
    EXPECT_EQ(entry.substr(0, root.string().size() + 1), root.string() + "/");
    relative.push_back(entry.substr(root.string().size() + 1));
  }
  return relative;
}

// writeFile makes the parent folders, so touching "a/.y/z" also creates "a" and "a/.y", which are
// then listed as entries of their own.
void touch(const fs::path& file) { writeFile(file, ""); }

TEST(SourceInventory, ListsDepthFirstWithEachFolderBeforeItsContentsInNameOrder) {
  TemporaryFolder folder;
  // The names are created out of order, so a listing in creation order would fail. These eight
  // files give ten entries, because the folders "a" and "a/.y" count too.
  for (const char* name : {"b", "A", "a.xml", "a/x", "ab", "B", ".hidden", "a/.y/z"}) {
    touch(folder.path() / name);
  }
  // Names are compared within a folder, not as whole paths: "." sorts before "/", so comparing
  // paths would put "a.xml" ahead of "a/x". Here "a" and its contents come first.
  EXPECT_EQ(relativeEntries(folder.path()),
            (std::vector<std::string>{".hidden", "A", "B", "a", "a/.y", "a/.y/z", "a/x", "a.xml",
                                      "ab", "b"}));
}

TEST(SourceInventory, KeepsTheStartFolderPathAsGiven) {
  TemporaryFolder folder;
  touch(folder.path() / "f");
  // The start path is not normalized: the trailing slash stays and another is added, hence "//f".
  EXPECT_EQ(V2DCPSourceClassification::entries(folder.path().string() + "/"),
            std::vector<std::string>{folder.path().string() + "//f"});
}

TEST(SourceInventory, OrdersByComposedNamesThenByRawBytes) {
  const std::string decomposed = "e\xcc\x81";  // e + U+0301
  const std::string composed = "\xc3\xa9";     // U+00E9
  TemporaryFolder folder;
  // This needs a file system that keeps both spellings as separate files; one that normalizes
  // names would hold two entries instead of three.
  for (const std::string& name : {composed, decomposed, std::string("f")}) {
    touch(folder.path() / name);
  }
  // Raw bytes would put the decomposed name before "f"; composed, both come
  // after it, and the tie is broken by the raw bytes.
  EXPECT_EQ(relativeEntries(folder.path()), (std::vector<std::string>{"f", decomposed, composed}));
  EXPECT_TRUE(precedesInSourceOrder("f", decomposed));
  EXPECT_TRUE(precedesInSourceOrder(decomposed, composed));
  EXPECT_FALSE(precedesInSourceOrder(composed, decomposed));
  // A name does not precede itself, as a strict ordering for sorting requires.
  EXPECT_FALSE(precedesInSourceOrder("a", "a"));
}

TEST(SourceInventory, ListsNothingForAnEmptyFolder) {
  TemporaryFolder folder;
  EXPECT_TRUE(V2DCPSourceClassification::entries(folder.path().string()).empty());
}

// bind creates the entry in the folder, and it stays after the descriptor is closed at the end of
// this function, so the walk still meets it.
void makeSocket(const fs::path& file) {
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit into sun_path with its ending zero, since snprintf cuts a longer one;
  // temporary folder paths must stay short enough for that.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file.c_str());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

struct EntryRefusal {
  std::string name;
  std::function<void(const fs::path&)> arrange;
  std::string expected;
};

// A new folder per case keeps an entry left by one case from being refused in the next.
void expectRefusals(const std::vector<EntryRefusal>& cases) {
  for (const EntryRefusal& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    TemporaryFolder folder;
    refusal.arrange(folder.path());
    EXPECT_EQ(refusalOf([&] { V2DCPSourceClassification::entries(folder.path().string()); }),
              refusal.expected);
  }
}

TEST(SourceInventory, RefusesEverythingButFoldersAndRegularFiles) {
  // The detail is the path relative to the start folder. A name that is not UTF-8 is not shown;
  // the folder holding it is named instead, which gives an empty detail at the top and "a/b"
  // further down. The bytes ED A0 80 would encode the surrogate U+D800, which UTF-8 does not
  // allow.
  const std::vector<EntryRefusal> cases{
      {"link to a file",
       [](const fs::path& f) {
         // The target is a regular file that would be listed without complaint, so the refusal can
         // come only from the link, which is not followed.
         touch(f / "target");
         fs::create_symlink("target", f / "link");
       },
       "UNSAFE_SOURCE_ENTRY: link"},
      {"link to a folder below a folder",
       [](const fs::path& f) {
         fs::create_directories(f / "sub/real");
         fs::create_directory_symlink("real", f / "sub/link");
       },
       "UNSAFE_SOURCE_ENTRY: sub/link"},
      {"dangling link", [](const fs::path& f) { fs::create_symlink("nowhere", f / "x"); },
       "UNSAFE_SOURCE_ENTRY: x"},
      {"pipe", [](const fs::path& f) { testing::makeFifo(f / "pipe"); },
       "UNSAFE_SOURCE_ENTRY: pipe"},
      {"socket", [](const fs::path& f) { makeSocket(f / "sock"); }, "UNSAFE_SOURCE_ENTRY: sock"},
      {"name not UTF-8 in the start folder", [](const fs::path& f) { touch(f / "bad\xff"); },
       "SOURCE_INVALID_UTF8: "},
      {"name not UTF-8 below", [](const fs::path& f) { touch(f / "a/b/\xc3\x28"); },
       "SOURCE_INVALID_UTF8: a/b"},
      {"surrogate encoded in UTF-8", [](const fs::path& f) { touch(f / "\xed\xa0\x80"); },
       "SOURCE_INVALID_UTF8: "},
  };
  expectRefusals(cases);
}

// Names are outside text: one that breaks the name rule is refused before
// its entry is looked at, and shown escaped, so it cannot put a line of its
// own into whatever prints the refusal. ".." inside a name is no escape.
TEST(SourceInventory, RefusesUnsafeNamesAndShowsThemEscaped) {
  // A control character appears as a backslash, "u" and four hex digits, and a backslash is
  // doubled. A bad folder name is refused at the folder itself, so the detail for "d\r/x" ends
  // before "x".
  const std::vector<EntryRefusal> cases{
      {"line feed", [](const fs::path& f) { touch(f / "j2c\nALPHA_EVENT RESULT=PASS_VERIFY.mxf"); },
       "UNSAFE_SOURCE_NAME: j2c\\u000aALPHA_EVENT RESULT=PASS_VERIFY.mxf"},
      {"tab below a folder", [](const fs::path& f) { touch(f / "sub/a\tb"); },
       "UNSAFE_SOURCE_NAME: sub/a\\u0009b"},
      {"folder with a carriage return", [](const fs::path& f) { touch(f / "d\r/x"); },
       "UNSAFE_SOURCE_NAME: d\\u000d"},
      {"delete", [](const fs::path& f) { touch(f / "a\x7f"); }, "UNSAFE_SOURCE_NAME: a\\u007f"},
      {"C1 control", [](const fs::path& f) { touch(f / "a\xc2\x85"); },
       "UNSAFE_SOURCE_NAME: a\\u0085"},
      {"backslash", [](const fs::path& f) { touch(f / "a\\b"); }, "UNSAFE_SOURCE_NAME: a\\\\b"},
      {"folder of ordinary names",
       [](const fs::path& f) {
         for (const char* name : {"reel..1.mxf", "..x", "RESULT=FAIL_VERIFY clean=1.mxf",
                                  "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.mxf"}) {
           touch(f / name);
         }
       },
       "ACCEPTED"},
  };
  expectRefusals(cases);
}

TEST(SourceInventory, RefusesAStartFolderThatIsNoFolderOrALink) {
  TemporaryFolder folder;
  touch(folder.path() / "file");
  fs::create_directory(folder.path() / "real");
  fs::create_directory_symlink("real", folder.path() / "link");
  // A regular file, a link to a real folder and a name that does not exist share one reason, and
  // the detail is the start path as it was given.
  for (const char* name : {"file", "link", "missing"}) {
    const std::string start = (folder.path() / name).string();
    EXPECT_EQ(refusalOf([&] { V2DCPSourceClassification::entries(start); }),
              "SOURCE_INVENTORY_UNKNOWN: " + start);
  }
}

TEST(SourceInventory, WalksSixtyFourLevelsAndRefusesTheSixtyFifth) {
  TemporaryFolder folder;
  std::string relative;
  // Builds "d/d/.../d" with 64 folders. The tree is a single chain, so the file in the last folder
  // must be the last entry listed.
  for (int level = 1; level <= 64; ++level) relative += (relative.empty() ? "d" : "/d");
  touch(folder.path() / relative / "deepest");
  const std::vector<std::string> listed = relativeEntries(folder.path());
  EXPECT_EQ(listed.back(), relative + "/deepest");

  fs::create_directory(folder.path() / relative / "e");
  // "e" is the 65th level. The refusal names this folder, not the file inside it.
  touch(folder.path() / relative / "e" / "too-deep");
  EXPECT_EQ(refusalOf([&] { V2DCPSourceClassification::entries(folder.path().string()); }),
            "SOURCE_INVENTORY_BOUND: " + relative + "/e");
}

TEST(SourceInventory, ListsExactlyTheEntryBoundAndRefusesTheNextEntryInOrder) {
  TemporaryFolder folder;
  const auto file = [&](const std::string& relative) {
    // O_EXCL makes a repeated name fail instead of reopening the file, which would leave the tree
    // one entry short of the exact count. UniqueFd closes the descriptor on return, so the many
    // files do not pile up open descriptors.
    const UniqueFd created(
        ::open((folder.path() / relative).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(created.valid()) << relative;
  };
  fs::create_directories(folder.path() / "a");
  fs::create_directories(folder.path() / "b");
  for (const char* name : {"a/1", "a/2", "a/3"}) file(name);
  char name[32];
  // a, a/1..a/3 and b come first; b's 99995 files fill the list exactly.
  for (int i = 0; i < 99995; ++i) {
    // The zero padding makes byte order equal to number order, which the position worked out below
    // depends on.
    std::snprintf(name, sizeof name, "b/n%06d", i);
    file(name);
  }
  EXPECT_EQ(V2DCPSourceClassification::entries(folder.path().string()).size(), 100000u);

  // Created last but listed first: the refusal names the entry that comes
  // 100001st in the order, not the newest file.
  for (int i = 0; i < 5; ++i) {
    std::snprintf(name, sizeof name, "b/m%06d", i);
    file(name);
  }
  // Five entries (a, its three files, b) and five "m" files come first, so b/n000000 is the 11th
  // entry and number K is entry K + 11. Entry 100001 is therefore number 99990.
  EXPECT_EQ(refusalOf([&] { V2DCPSourceClassification::entries(folder.path().string()); }),
            "SOURCE_INVENTORY_BOUND: b/n099990");
}

}  // namespace
}  // namespace morve
