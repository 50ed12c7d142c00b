/*
 * Runs the checks on single manifest entries against real files: identity records, alias
 * detection, extended attributes, opening below a root and listed paths. The fixture builds a
 * small DCP folder and a root record with that folder's device and inode; a test then alters the
 * disk, the status or the record and compares the text from failureOf, where an empty text stands
 * for success. Several checks take a status captured earlier, so the moment of the lstat matters:
 * taken before a change it provokes drift, taken after it the check itself is reached.
 */
#include "core/source/manifest_entry_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/tests/source/source_tree.h"

namespace morve {
namespace {

using testing::failureOf;
using testing::SourceTree;
using testing::TemporaryFolder;
using Checks = V2FrozenManifestEntryChecks;
using Code = V2FrozenManifestErrorCode;
namespace fs = std::filesystem;

// Uses lstat so that a symbolic link is described itself, not its target. Throwing keeps a failed
// setup from passing on a zeroed status.
struct stat linkStatus(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat " + path);
  return status;
}

// The iterator's own descriptor is among the entries it counts. That adds the same to each count,
// so two counts can be compared, but one alone is not exact.
std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Linux lets ordinary processes set attributes in the "user." namespace, hence the prefix. A false
// result lets callers skip on filesystems without such attributes.
bool setUserXattr(const std::string& path, const std::string& name, const std::string& value) {
  return ::lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0) == 0;
}

class EntryChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and the test body does not run, so no test sees the
    // unfilled root_.
    if (!tree_.usable()) GTEST_SKIP() << "no temporary folder on an accepted source filesystem";
    tree_.makeFolder("source/DCP/sub");
    tree_.makeFile("source/DCP/sub/reel.mxf", "essence");
    tree_.makeFile("source/DCP/ASSETMAP.xml", "<AssetMap/>");
    // The folder must exist before this status is taken, because root_ records its inode. Files
    // added below it later leave the inode as it is.
    const struct stat status = linkStatus(rootPath());
    root_ = {.name = "DCP",
             .runtimeName = "dcp_0000",
             .path = rootPath(),
             .device = sourceDeviceNumber(status.st_dev),
             .inode = status.st_ino,
             .tag = "morve_payload"};
  }

  // Paths given to tree_ start with "source/", while base() already ends there: "source/DCP/probe"
  // and entry("probe") are the same file.
  std::string rootPath() const { return tree_.base() + "/DCP"; }
  std::string entry(const std::string& relative) const { return rootPath() + "/" + relative; }

  SourceTree tree_;
  V2SourceShareContract::Root root_;
};

TEST_F(EntryChecksTest, MatchesTheRecordedIdentityOfAnUnchangedFile) {
  const struct stat status = linkStatus(entry("sub/reel.mxf"));
  const auto record = Checks::sourceIdentityRecord(status);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["nlink"], 1);
  // "essence" is seven bytes long, and a newly made file has one name, hence one link.
  EXPECT_EQ((*record)["size_bytes"], 7);
  EXPECT_EQ(failureOf([&] { Checks::sourceIdentity(*record, status); }), "");
}

TEST_F(EntryChecksTest, WritesNanosecondTimesAsNineteenDigitText) {
  const std::string file = entry("sub/reel.mxf");
  // The first element is the access time, the second the modification time. 1700000000 s and 5 ns
  // must give ten digits followed by "000000005"; without the zero padding the text would be
  // "17000000005".
  const struct timespec times[2] = {{1'700'000'000, 5}, {1'700'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  const struct stat status = linkStatus(file);
  const Json record = *Checks::sourceIdentityRecord(status);
  EXPECT_EQ(record["mtime_ns"], "1700000000000000005");
  Json other = record;
  // A single nanosecond of difference is already drift, so the times must not be rounded on their
  // way into the record.
  other["mtime_ns"] = "1700000000000000006";
  EXPECT_EQ(failureOf([&] { Checks::sourceIdentity(other, status); }), "manifest:sourceDrift");
}

TEST_F(EntryChecksTest, RefusesAnIdentityMemberOfAnotherTypeOrValue) {
  const struct stat status = linkStatus(entry("sub/reel.mxf"));
  const Json record = *Checks::sourceIdentityRecord(status);
  // Most edits keep the value and change its type: 7.0 equals 7 as a number, yet it is refused, so
  // comparing values alone is not enough. Device, inode and times are recorded as text, link count
  // and size as whole numbers.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> edits = {
      {"nlink as text", [](Json& r) { r["nlink"] = "1"; }},
      {"dev as number", [&](Json& r) { r["dev"] = std::stoll(r["dev"].get<std::string>()); }},
      {"size as text", [](Json& r) { r["size_bytes"] = "7"; }},
      {"size as fraction", [](Json& r) { r["size_bytes"] = 7.0; }},
      {"ino other", [](Json& r) { r["ino"] = "1"; }},
      {"ctime missing", [](Json& r) { r.erase("ctime_ns"); }},
      {"not an object", [](Json& r) { r = Json::array(); }},
  };
  for (const auto& [label, edit] : edits) {
    Json changed = record;
    edit(changed);
    EXPECT_EQ(failureOf([&] { Checks::sourceIdentity(changed, status); }), "manifest:sourceDrift")
        << label;
  }
}

TEST_F(EntryChecksTest, RefusesFilesThatAreFinderAliases) {
  // The explicit length of 20 is needed because the literal holds zero bytes; without it the
  // string would end after "book".
  const std::string aliasMagic("book\0\0\0\0mark\0\0\0\0rest", 20);
  std::string bookmark("book\x40\0\0\0\0\0\x04\x10\x30\0\0\0", 16);
  bookmark.resize(0x40, '\0');
  struct Case {
    const char* label;
    std::function<std::string()> make;
    std::string expected;
  };
  // The plain file also begins with "book" and must pass, so those four letters alone do not make
  // an alias.
  const std::vector<Case> cases = {
      {"plain file", [&] { return tree_.makeFile("source/DCP/plain", "book of the film"); }, ""},
      {"empty file", [&] { return tree_.makeFile("source/DCP/empty", ""); }, ""},
      {"alias file", [&] { return tree_.makeFile("source/DCP/alias", aliasMagic); },
       "manifest:policy"},
      {"bookmark file", [&] { return tree_.makeFile("source/DCP/bookmark", bookmark); },
       "manifest:policy"},
      {"Finder info of an alias",
       [&] {
         const std::string path = tree_.makeFile("source/DCP/finder-alias");
         if (!setUserXattr(path, "com.apple.FinderInfo",
                           std::string("alisMACS") + std::string(24, '\0'))) {
           return std::string();
         }
         return path;
       },
       "manifest:policy"},
      {"Finder info of a document",
       [&] {
         const std::string path = tree_.makeFile("source/DCP/finder-doc");
         // The result can be ignored here: the file is expected to pass with or without the
         // attribute.
         setUserXattr(path, "com.apple.FinderInfo",
                      std::string("TEXTttxt") + std::string(24, '\0'));
         return path;
       },
       ""},
  };
  for (const Case& c : cases) {
    // The file is made before its status is taken, since writing and setting attributes change the
    // times; an older status would give drift instead of the expected result.
    const std::string path = c.make();
    if (path.empty()) continue;  // no user attributes on this filesystem
    EXPECT_EQ(failureOf([&] { Checks::rejectFinderAlias(path, linkStatus(path)); }), c.expected)
        << c.label;
  }
}

// A blocking open of a FIFO waits for a writer, so a check that tried to read this one would hang
// the test.
TEST_F(EntryChecksTest, LetsEverythingButRegularFilesPassTheAliasTestUnread) {
  const std::string fifo = entry("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(failureOf([&] { Checks::rejectFinderAlias(fifo, linkStatus(fifo)); }), "");
  EXPECT_EQ(failureOf([&] { Checks::rejectFinderAlias(rootPath(), linkStatus(rootPath())); }), "");
}

TEST_F(EntryChecksTest, RefusesAnAliasTestOfAFileChangedSinceItsStatus) {
  const std::string file = entry("ASSETMAP.xml");
  const struct stat before = linkStatus(file);
  // The size goes from 11 to 28 bytes, so the earlier status no longer fits.
  tree_.makeFile("source/DCP/ASSETMAP.xml", "<AssetMap>changed</AssetMap>");
  EXPECT_EQ(failureOf([&] { Checks::rejectFinderAlias(file, before); }), "manifest:sourceDrift");
  fs::remove(file);
  // The old content is back and the size is 11 again, but the file is a new one with later times.
  // Equal bytes do not excuse a stale status.
  tree_.makeFile("source/DCP/ASSETMAP.xml", "<AssetMap/>");
  EXPECT_EQ(failureOf([&] { Checks::rejectFinderAlias(file, before); }), "manifest:sourceDrift");
}

TEST_F(EntryChecksTest, AllowsOnlyListedNonPayloadAttributesInOrder) {
  const std::string probe = tree_.makeFile("source/DCP/probe");
  if (!setUserXattr(probe, "probe", "1")) GTEST_SKIP() << "no user attributes on this filesystem";
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    const char* label;
    std::vector<std::string> attributes;
    Names expected;
    std::string result;
  };
  const std::string q = "com.apple.quarantine";
  const std::string f = "com.apple.FinderInfo";
  // A name off the permitted list is refused as policy even when it is expected. Permitted names
  // must match the expected list in byte order: "F" sorts before "q", so {f, q} passes and {q, f}
  // is drift, although the attributes were set as q, then f. With no list at all, a present
  // attribute is a policy refusal.
  const std::vector<Case> cases = {
      {"none, none expected", {}, std::nullopt, ""},
      {"quarantine, none expected", {q}, std::nullopt, "manifest:policy"},
      {"quarantine expected", {q}, Names({q}), ""},
      {"quarantine and another",
       {q, "com.example.tag"},
       Names({q, "com.example.tag"}),
       "manifest:policy"},
      {"both, listed in order", {q, f}, Names({f, q}), ""},
      {"both, listed in the other order", {q, f}, Names({q, f}), "manifest:sourceDrift"},
      {"expected but absent", {}, Names({q}), "manifest:sourceDrift"},
      {"none, empty list expected", {}, Names(std::vector<std::string>{}), ""},
  };
  int counter = 0;
  for (const Case& c : cases) {
    // Each case gets a file of its own, so attributes from an earlier case cannot leak into the
    // next.
    const std::string path = tree_.makeFile("source/DCP/attributes" + std::to_string(counter++));
    for (const std::string& attribute : c.attributes)
      ASSERT_TRUE(setUserXattr(path, attribute, "x"));
    EXPECT_EQ(
        failureOf([&] { Checks::rejectUnqualifiedXattrs(path, linkStatus(path), c.expected); }),
        c.result)
        << c.label;
  }
}

TEST_F(EntryChecksTest, RefusesAttributesThatChangeBetweenStatusAndCheck) {
  const std::string path = entry("ASSETMAP.xml");
  // Setting the attribute afterwards moves the change time. The expected list given below is
  // correct, so the refusal has to come from the outdated status.
  const struct stat before = linkStatus(path);
  if (!setUserXattr(path, "com.apple.quarantine", "x")) GTEST_SKIP() << "no user attributes";
  EXPECT_EQ(failureOf([&] {
              Checks::rejectUnqualifiedXattrs(path, before,
                                              std::vector<std::string>{"com.apple.quarantine"});
            }),
            "manifest:sourceDrift");
}

// The "user." prefix is stripped, the security and system names shown map to nothing, and the
// trusted one keeps its full name so that it can still be judged.
TEST_F(EntryChecksTest, MapsHostAttributeNames) {
  EXPECT_EQ(Checks::recordedXattrName("user.com.apple.quarantine"), "com.apple.quarantine");
  EXPECT_EQ(Checks::recordedXattrName("security.selinux"), std::nullopt);
  EXPECT_EQ(Checks::recordedXattrName("system.posix_acl_access"), std::nullopt);
  EXPECT_EQ(Checks::recordedXattrName("trusted.overlay.opaque"), "trusted.overlay.opaque");
  EXPECT_EQ(Checks::nonPayloadXattrNames().size(), 4u);
}

TEST_F(EntryChecksTest, OpensFromTheRootWithoutFollowingLinks) {
  // An empty component list opens the root itself, which the inode comparison confirms.
  const UniqueFd rootFd = Checks::openRelative(root_, {}, true);
  struct stat status {};
  ASSERT_EQ(::fstat(rootFd.get(), &status), 0);
  EXPECT_EQ(status.st_ino, root_.inode);

  const UniqueFd file = Checks::openRelative(root_, {"sub", "reel.mxf"}, false);
  char buffer[16] = {};
  EXPECT_EQ(::read(file.get(), buffer, sizeof buffer), 7);
  EXPECT_NO_THROW(Checks::openRelative(root_, {"sub"}, true));
}

TEST_F(EntryChecksTest, OpenRefusesLinksNonFoldersFifosAndStrangersLeavingNothingOpen) {
  // Both links lead to targets that exist and would open if followed, so these cases fail only
  // because links are refused.
  fs::create_directory_symlink(entry("sub"), entry("linked"));
  fs::create_symlink(entry("ASSETMAP.xml"), entry("map-link"));
  ASSERT_EQ(::mkfifo(entry("fifo").c_str(), 0600), 0);
  V2SourceShareContract::Root stranger = root_;
  // The path still leads to the real folder; the recorded inode alone is off by one, which shows
  // that the opened root is compared with its record.
  stranger.inode += 1;
  const std::vector<
      std::tuple<const char*, V2SourceShareContract::Root, std::vector<std::string>, bool>>
      cases = {
          {"link to a folder on the way", root_, {"linked", "reel.mxf"}, false},
          {"link at the end", root_, {"map-link"}, false},
          {"file where a folder is needed", root_, {"ASSETMAP.xml", "x"}, false},
          {"file opened as a folder", root_, {"ASSETMAP.xml"}, true},
          {"folder opened as a file", root_, {"sub"}, false},
          {"FIFO", root_, {"fifo"}, false},
          {"FIFO as a folder", root_, {"fifo"}, true},
          {"missing", root_, {"absent"}, false},
          {"parent step", root_, {"..", "DCP"}, true},
          {"empty component", root_, {"", "sub"}, true},
          {"root of another inode", stranger, {}, true},
      };
  // Counted after the setup, so the difference covers just the refused calls. A refusal deep in a
  // path, such as "linked" after the root was opened, must close what was opened before it.
  const std::size_t before = openDescriptorCount();
  for (const auto& [label, root, components, directory] : cases) {
    EXPECT_EQ(failureOf([&] { Checks::openRelative(root, components, directory); }),
              "manifest:sourceDrift")
        << label;
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(EntryChecksTest, ProvesAListedEntryIsItsPathAndItsDescriptor) {
  using Entry = Checks::EnumeratedEntry;
  // The extra parentheses keep the commas of the braced value from splitting the macro's
  // arguments.
  EXPECT_EQ(Checks::enumeratedEntry(entry("sub/reel.mxf"), root_),
            (Entry{entry("sub/reel.mxf"), "sub/reel.mxf"}));
  EXPECT_EQ(Checks::enumeratedEntry(entry("sub"), root_), (Entry{entry("sub"), "sub"}));
}

TEST_F(EntryChecksTest, RefusesListedEntriesThatAreNotPlainPayload) {
  fs::create_symlink(entry("ASSETMAP.xml"), entry("map-link"));
  fs::create_directory_symlink(entry("sub"), entry("linked"));
  ASSERT_EQ(::mkfifo(entry("fifo").c_str(), 0600), 0);
  // Lies beside the DCP folder, not in it, so it is a regular file outside the root.
  tree_.makeFile("source/outside.xml");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"symbolic link", entry("map-link")},
      {"through a linked folder", entry("linked/reel.mxf")},
      {"FIFO", entry("fifo")},
      {"missing", entry("absent")},
      {"the root itself", rootPath()},
      {"outside the root", tree_.base() + "/outside.xml"},
  };
  for (const auto& [label, path] : cases) {
    EXPECT_EQ(failureOf([&] { Checks::enumeratedEntry(path, root_); }), "manifest:sourceDrift")
        << label;
  }
  // The path would resolve to an existing file, yet its ".." step is refused for its form, with a
  // share error and not a manifest one.
  EXPECT_EQ(failureOf([&] { Checks::enumeratedEntry(entry("sub/../ASSETMAP.xml"), root_); }),
            "share:malformed");
}

TEST_F(EntryChecksTest, RefusesAListedEntryOnAnotherDevice) {
  // A tmpfs mount has its own device number, which differs from the one stored in root_.
  const std::string tmpfs = testing::tmpfsFolder();
  if (tmpfs.empty()) GTEST_SKIP() << "no tmpfs mount on this host";
  const TemporaryFolder folder(tmpfs, "morve-entry");
  EXPECT_EQ(failureOf([&] { Checks::enumeratedEntry(folder.string(), root_); }), "manifest:sourceDrift");
}

}  // namespace
}  // namespace morve
