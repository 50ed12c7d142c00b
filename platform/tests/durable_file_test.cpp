/*
 * Exercises the durable file helpers against a real folder on disk, with a fresh TemporaryFolder
 * for each test. Fixtures and checks mostly go through plain streams and std::filesystem, so a
 * result is judged by what is on disk and not by the helpers' own report. Failures are provoked
 * with size limits, umasks, links, FIFOs and a failing system call, then compared by
 * DurableFileErrorCode. Many tests finish by comparing the folder's whole listing, which exposes a
 * forgotten temporary as well as a missing file. The limit and umask guards sit in inner blocks
 * where later steps must run without them.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/syscall_fault.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::ScopedFileSizeLimit;
using testing::ScopedUmask;
using testing::TemporaryFolder;

// A file that can't be opened reads as an empty string, just like an empty file. Tests that care
// about the difference also compare the folder's listing.
std::string readText(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are there for the next call. Existing content is truncated.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Lists one level only, including names that start with a dot, which is how leftover temporaries
// show up. The set removes any dependence on the order in which the folder returns its entries.
std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Uses lstat so that a link would report itself and not its target. The mask drops the file type
// but keeps the setuid, setgid and sticky bits, so an unexpected special bit also breaks an exact
// comparison. If lstat fails, the expectation is recorded and 0 is returned.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Runs the action and returns the code of the DurableFileError it throws; an exception of another
// type passes through and fails the test. When nothing is thrown, ADD_FAILURE has already marked
// the test as failed, so the ioFailure returned afterwards can't make a caller that expects
// ioFailure pass.
template <typename Action>
DurableFileErrorCode errorCodeOf(Action action) {
  try {
    action();
  } catch (const DurableFileError& error) {
    return error.code();
  }
  ADD_FAILURE() << "no DurableFileError thrown";
  return DurableFileErrorCode::ioFailure;
}

// --- Publishing a whole file --------------------------------------------------

TEST(PublishFile, WritesContentAndLeavesNoTemporaryBehind) {
  const TemporaryFolder folder;
  // Both policies must end in the same state: the full content under the final name and no other
  // entry in the folder.
  for (const IfExists ifExists : {IfExists::replace, IfExists::refuse}) {
    const std::string name = ifExists == IfExists::replace ? "replaced.json" : "linked.json";
    publishFile(folder / name, asBytes("{\"schema\":1}\n"), ifExists);
    EXPECT_EQ(readText(folder / name), "{\"schema\":1}\n");
  }
  EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"linked.json", "replaced.json"}));
}

TEST(PublishFile, RefuseKeepsTheExistingFileAndCleansUp) {
  const TemporaryFolder folder;
  publishFile(folder / "receipt.json", asBytes("original"), IfExists::refuse);
  // Written out instead of using errorCodeOf because the message is checked too: it has to carry
  // the errno name and the file's name.
  try {
    publishFile(folder / "receipt.json", asBytes("second"), IfExists::refuse);
    FAIL() << "an existing file was replaced";
  } catch (const DurableFileError& error) {
    EXPECT_EQ(error.code(), DurableFileErrorCode::alreadyExists);
    EXPECT_NE(std::string(error.what()).find("EEXIST"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("receipt.json"), std::string::npos) << error.what();
  }
  EXPECT_EQ(readText(folder / "receipt.json"), "original");
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"receipt.json"});
}

TEST(PublishFile, ReplaceSwapsContentWhole) {
  const TemporaryFolder folder;
  // The first text has 27 bytes and the second 5. Overwriting in place without truncating would
  // leave "shorth longer first version", so the exact comparison below shows that the old content
  // is gone as a whole.
  publishFile(folder / "report.json", asBytes("a much longer first version"), IfExists::replace);
  publishFile(folder / "report.json", asBytes("short"), IfExists::replace);
  EXPECT_EQ(readText(folder / "report.json"), "short");
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"report.json"});
}

TEST(PublishFile, ModeIsExactWhateverTheUmask) {
  const TemporaryFolder folder;
  int index = 0;
  // A mode passed only at creation would be cut by the umask: 0644 under 077 becomes 0600, and
  // under 0777 nothing is left. Every pair must still give exactly the requested mode.
  for (const mode_t mask : {mode_t{077}, mode_t{000}, mode_t{0777}}) {
    for (const mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0400}}) {
      const ScopedUmask umask(mask);
      // The running index gives each of the nine combinations its own name, which IfExists::refuse
      // needs.
      const fs::path path = folder / ("file-" + std::to_string(index++));
      publishFile(path, asBytes("x"), IfExists::refuse, {.mode = mode});
      EXPECT_EQ(modeOf(path), mode) << "umask " << std::oct << mask;
    }
  }
  // With a umask of 0 nothing is masked away, so the 0600 seen here has to come from the default
  // options.
  const ScopedUmask umask(0);
  publishFile(folder / "default", asBytes("x"), IfExists::replace);
  EXPECT_EQ(modeOf(folder / "default"), 0600u);
}

TEST(PublishFile, ReplaceSwapsALinkWithoutWritingThroughIt) {
  const TemporaryFolder folder;
  writeText(folder / "elsewhere", "untouched");
  fs::create_symlink(folder / "elsewhere", folder / "state.json");
  // Opening the name for writing would follow the link and change "elsewhere". The link itself has
  // to be replaced by a regular file, with its old target left alone.
  publishFile(folder / "state.json", asBytes("new"), IfExists::replace);
  EXPECT_FALSE(fs::is_symlink(folder / "state.json"));
  EXPECT_EQ(readText(folder / "state.json"), "new");
  EXPECT_EQ(readText(folder / "elsewhere"), "untouched");
}

TEST(PublishFile, LeftoverTemporaryFromACrashNeverBecomesTheTarget) {
  const TemporaryFolder folder;
  // Has the default temporary prefix followed by a UUID, the form that removeStaleTemporaries
  // recognises. Publishing neither picks it up nor deletes it; cleaning up is a separate call.
  const std::string leftover = ".morve-0f1e2d3c-4b5a-4678-9a0b-1c2d3e4f5a6b";
  writeText(folder / leftover, "half a rec");
  EXPECT_FALSE(fs::exists(folder / "operation.json"));

  publishFile(folder / "operation.json", asBytes("whole record"), IfExists::refuse);
  EXPECT_EQ(readText(folder / "operation.json"), "whole record");
  EXPECT_EQ(readText(folder / leftover), "half a rec");
}

TEST(PublishFile, FailureAfterTheTemporaryExistsRemovesIt) {
  const TemporaryFolder folder;
  // A non-empty folder at the name makes the final rename fail.
  fs::create_directories(folder / "taken" / "inside");
  EXPECT_EQ(errorCodeOf([&] { publishFile(folder / "taken", asBytes("x"), IfExists::replace); }),
            DurableFileErrorCode::ioFailure);
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"taken"});

  {
    // The kernel refuses the write itself.
    const ScopedFileSizeLimit limit(4);
    EXPECT_EQ(errorCodeOf([&] {
                publishFile(folder / "big.json", asBytes("more than four bytes"), IfExists::refuse);
              }),
              DurableFileErrorCode::ioFailure);
  }
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"taken"});
}

TEST(PublishFile, UsesTheCallersTemporaryPrefix) {
  const TemporaryFolder folder;
  const UniqueFd directory = openDirectory(folder.path());
  publishFileAt(directory.get(), "receipt.json", asBytes("r"), IfExists::refuse,
                {.mode = 0600, .temporaryPrefix = ".append-"});
  EXPECT_EQ(readText(folder / "receipt.json"), "r");
  // "x" is a valid name, so invalidName can only come from the prefix. A slash in it would place
  // the temporary in another folder than the target.
  EXPECT_EQ(errorCodeOf([&] {
              publishFileAt(directory.get(), "x", asBytes("r"), IfExists::refuse,
                            {.mode = 0600, .temporaryPrefix = "sub/"});
            }),
            DurableFileErrorCode::invalidName);
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"receipt.json"});
}

// --- Names -------------------------------------------------------------------

TEST(DirectoryRelativeFiles, RefuseAnythingButOneComponent) {
  const TemporaryFolder folder;
  const UniqueFd directory = openDirectory(folder.path());
  // The last entry passes its length explicitly: without the 3, the view would stop at the null
  // byte and become "a", a valid name. A C string made from the full three bytes would be
  // shortened in the same way, so such a name must be refused and not passed on.
  for (const std::string_view name :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a/b"), std::string_view("/etc/passwd"), std::string_view("x/"),
        std::string_view("a\0b", 3)}) {
    const std::string shown(name);
    EXPECT_EQ(errorCodeOf([&] { createFileOnceAt(directory.get(), name, asBytes("x")); }),
              DurableFileErrorCode::invalidName)
        << shown;
    EXPECT_EQ(errorCodeOf([&] { openFileAt(directory.get(), name, FileAccess::read); }),
              DurableFileErrorCode::invalidName)
        << shown;
    EXPECT_EQ(errorCodeOf([&] {
                publishFileAt(directory.get(), name, asBytes("x"), IfExists::replace);
              }),
              DurableFileErrorCode::invalidName)
        << shown;
  }
  // Refusal has to come before anything is created, temporaries included.
  EXPECT_TRUE(entriesOf(folder.path()).empty());
}

// --- Create-exclusive files and appended rows -------------------------------

TEST(CreateFileOnce, WritesOnceWithExactModeAndNeverAgain) {
  const TemporaryFolder folder;
  const UniqueFd directory = openDirectory(folder.path());
  {
    // This umask strips every permission bit from a newly created file, so reaching 0600 takes an
    // explicit mode change. The second file tests the opposite end, where a umask of 0 must not
    // let the mode grow wider.
    const ScopedUmask umask(0777);
    createFileOnceAt(directory.get(), "auth-form-1.json", asBytes("{\"schema\":1}"));
  }
  EXPECT_EQ(readText(folder / "auth-form-1.json"), "{\"schema\":1}");
  EXPECT_EQ(modeOf(folder / "auth-form-1.json"), 0600u);
  {
    const ScopedUmask umask(0);
    // Empty content is valid and still creates the file.
    createFileOnceAt(directory.get(), "auth-form-2.json", asBytes(""));
  }
  EXPECT_EQ(modeOf(folder / "auth-form-2.json"), 0600u);

  EXPECT_EQ(errorCodeOf([&] { createFileOnceAt(directory.get(), "auth-form-1.json", asBytes("x")); }),
            DurableFileErrorCode::alreadyExists);
  EXPECT_EQ(readText(folder / "auth-form-1.json"), "{\"schema\":1}");
}

TEST(CreateFileOnce, AFailedWriteLeavesTheNameFreeAndNothingBehind) {
  // Once the file was made under its final name first: a write stopped by a
  // full disk (or a crash) left a partial file that took the name for good.
  const TemporaryFolder folder;
  const UniqueFd directory = openDirectory(folder.path());
  {
    // Only 5 of the 11 bytes fit, so the write fails partway.
    const ScopedFileSizeLimit limit(5);
    EXPECT_EQ(errorCodeOf([&] { createFileOnceAt(directory.get(), "row.jsonl", asBytes("0123456789\n")); }),
              DurableFileErrorCode::ioFailure);
  }
  EXPECT_TRUE(entriesOf(folder.path()).empty());
  // The same call succeeds once the limit is gone, which shows that the failed attempt did not
  // occupy the name.
  createFileOnceAt(directory.get(), "row.jsonl", asBytes("0123456789\n"));
  EXPECT_EQ(readText(folder / "row.jsonl"), "0123456789\n");
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"row.jsonl"});
}

TEST(StaleTemporaries, OnlyRegularFilesNamedLikeATemporaryAreRemoved) {
  const TemporaryFolder folder;
  const std::string uuid = "0f1e2d3c-4b5a-4678-9a0b-1c2d3e4f5a6b";
  writeText(folder / (".morve-" + uuid), "half");
  // Upper-case hex digits count as a UUID too. The last digit differs from the first file's, so
  // the two names stay distinct even if case is ignored.
  writeText(folder / (".morve-0F1E2D3C-4B5A-4678-9A0B-1C2D3E4F5A6C"), "half");
  writeText(folder / (".pending-" + uuid), "other prefix");
  writeText(folder / ".morve-not-a-uuid", "kept");
  writeText(folder / (".morve-" + uuid + "x"), "kept");
  writeText(folder / "state.json", "kept");
  // This folder and the link below have fully matching names, so only their type can save them
  // from removal.
  fs::create_directory(folder / (".morve-1f1e2d3c-4b5a-4678-9a0b-1c2d3e4f5a6b"));
  fs::create_symlink(folder / "state.json", folder / (".morve-2f1e2d3c-4b5a-4678-9a0b-1c2d3e4f5a6b"));
  const UniqueFd directory = openDirectory(folder.path());

  // The two are the lower-case and upper-case UUID files. ".pending-" stays because the default
  // prefix doesn't match it, and the name with a trailing "x" stays because the part after the
  // prefix must be a UUID and nothing more.
  EXPECT_EQ(removeStaleTemporaries(directory.get()), 2u);
  EXPECT_EQ(entriesOf(folder.path()),
            (std::set<std::string>{".pending-" + uuid, ".morve-not-a-uuid", ".morve-" + uuid + "x", "state.json",
                                   ".morve-1f1e2d3c-4b5a-4678-9a0b-1c2d3e4f5a6b",
                                   ".morve-2f1e2d3c-4b5a-4678-9a0b-1c2d3e4f5a6b"}));
  EXPECT_EQ(removeStaleTemporaries(directory.get(), ".pending-"), 1u);
  // Zero although a folder and a link with matching names are still there: skipped entries are not
  // counted.
  EXPECT_EQ(removeStaleTemporaries(directory.get()), 0u);
  EXPECT_EQ(readText(folder / "state.json"), "kept");
}

TEST(ListFolder, AFailedReadOfTheFolderIsAnErrorNotItsEnd) {
  const TemporaryFolder folder;
  writeText(folder / "a.json", "a");
  const UniqueFd directory = openDirectory(folder.path());
  EXPECT_EQ(listFolder(directory.get()), std::vector<std::string>{"a.json"});
  std::string failure;
  // readdir returns null both at the end of a folder and on an error, and only errno tells them
  // apart. Treating the EIO as the end would give a short or empty list that looks complete. If
  // listFolder doesn't throw, the failure string stays empty and the checks below fail.
  ASSERT_TRUE(testing::runWithFailingCall(SYS_getdents64, EIO, [&] {
    try {
      listFolder(directory.get());
    } catch (const DurableFileError& error) {
      failure = std::string(name(error.code())) + ": " + error.what();
    }
  }));
  // Takes the part before the first colon, which is the code's name as put together in the handler
  // above.
  EXPECT_EQ(failure.substr(0, failure.find(':')), "ioFailure");
  EXPECT_NE(failure.find("list folder"), std::string::npos) << failure;
  EXPECT_NE(failure.find("EIO"), std::string::npos) << failure;
}

TEST(AppendRow, RowsLandInOrderAtTheEnd) {
  const TemporaryFolder folder;
  const UniqueFd directory = openDirectory(folder.path());
  createFileOnceAt(directory.get(), "journal.jsonl", asBytes("{\"sequence\":1}\n"));
  {
    // The inner block closes this descriptor before the file is opened again, so the later append
    // can't rely on an offset kept from here.
    const UniqueFd journal = openFileAt(directory.get(), "journal.jsonl", FileAccess::append);
    appendRow(journal.get(), asBytes("{\"sequence\":2}\n"));
    appendRow(journal.get(), asBytes("{\"sequence\":3}\n"));
  }
  // A second opening appends too, never overwriting from the start.
  const UniqueFd again = openFileAt(directory.get(), "journal.jsonl", FileAccess::append);
  appendRow(again.get(), asBytes("{\"sequence\":4}\n"));
  EXPECT_EQ(toText(readSmallFileAt(directory.get(), "journal.jsonl", 65535)),
            "{\"sequence\":1}\n{\"sequence\":2}\n{\"sequence\":3}\n{\"sequence\":4}\n");
}

TEST(AppendRow, TornRowIsReportedAndItsBytesStay) {
  const TemporaryFolder folder;
  const UniqueFd directory = openDirectory(folder.path());
  createFileOnceAt(directory.get(), "journal.jsonl", asBytes("row1\n"));
  const UniqueFd journal = openFileAt(directory.get(), "journal.jsonl", FileAccess::append);
  {
    // The file already holds the 5 bytes of "row1\n", which leaves room for 3. The first append
    // gets "row" onto the disk and reports shortWrite; the second finds no room at all, writes
    // nothing and reports ioFailure. Callers can thus tell a torn row from one that never started.
    const ScopedFileSizeLimit limit(8);
    EXPECT_EQ(errorCodeOf([&] { appendRow(journal.get(), asBytes("row2-long\n")); }),
              DurableFileErrorCode::shortWrite);
    EXPECT_EQ(errorCodeOf([&] { appendRow(journal.get(), asBytes("row3\n")); }),
              DurableFileErrorCode::ioFailure);
  }
  // The torn bytes are not cut off again: the 5 old bytes and the 3 new ones make up the limit of
  // 8.
  EXPECT_EQ(readText(folder / "journal.jsonl"), "row1\nrow");
}

// --- Links, FIFOs and sizes --------------------------------------------------

TEST(DirectoryRelativeFiles, NeverFollowALinkAtTheName) {
  const TemporaryFolder folder;
  const UniqueFd directory = openDirectory(folder.path());
  writeText(folder / "target", "secret");
  // The link leads to an existing, readable file, so following it would succeed and the calls
  // below would not throw. Creating and publishing with refuse see the name as taken, while
  // opening and reading report the link itself.
  fs::create_symlink(folder / "target", folder / "journal.jsonl");

  EXPECT_EQ(errorCodeOf([&] { createFileOnceAt(directory.get(), "journal.jsonl", asBytes("x")); }),
            DurableFileErrorCode::alreadyExists);
  EXPECT_EQ(errorCodeOf([&] { readSmallFileAt(directory.get(), "journal.jsonl", 100); }),
            DurableFileErrorCode::symbolicLink);
  EXPECT_EQ(errorCodeOf([&] { openFileAt(directory.get(), "journal.jsonl", FileAccess::append); }),
            DurableFileErrorCode::symbolicLink);
  EXPECT_EQ(errorCodeOf([&] {
              publishFileAt(directory.get(), "journal.jsonl", asBytes("x"), IfExists::refuse);
            }),
            DurableFileErrorCode::alreadyExists);
  EXPECT_EQ(readText(folder / "target"), "secret");
}

TEST(DirectoryRelativeFiles, FifoIsRefusedWithoutHanging) {
  const TemporaryFolder folder;
  const UniqueFd directory = openDirectory(folder.path());
  // A plain blocking open of a FIFO waits for the other end, and nobody opens it here. A
  // regression would therefore show up as a hanging test and not as a failed expectation.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(errorCodeOf([&] { readSmallFileAt(directory.get(), "pipe", 100); }),
            DurableFileErrorCode::notRegularFile);
  EXPECT_EQ(errorCodeOf([&] { openFileAt(directory.get(), "pipe", FileAccess::append); }),
            DurableFileErrorCode::notRegularFile);
  fs::create_directory(folder / "folder");
  EXPECT_EQ(errorCodeOf([&] { readSmallFileAt(directory.get(), "folder", 100); }),
            DurableFileErrorCode::notRegularFile);
  EXPECT_EQ(errorCodeOf([&] { openFileAt(directory.get(), "missing", FileAccess::read); }),
            DurableFileErrorCode::notFound);
}

TEST(ReadSmallFile, HonoursTheByteCapExactly) {
  const TemporaryFolder folder;
  const UniqueFd directory = openDirectory(folder.path());
  writeText(folder / "eleven", "0123456789\n");
  writeText(folder / "empty", "");
  // The cap is inclusive: 11 bytes pass with a cap of 11 and are refused with 10. An oversized
  // file is an error, not a shortened result, and an empty file is accepted even with a cap of 0.
  EXPECT_EQ(toText(readSmallFileAt(directory.get(), "eleven", 11)), "0123456789\n");
  EXPECT_EQ(errorCodeOf([&] { readSmallFileAt(directory.get(), "eleven", 10); }),
            DurableFileErrorCode::tooLarge);
  EXPECT_TRUE(readSmallFileAt(directory.get(), "empty", 0).empty());

  // Read with a cap equal to its size, so the limit is also tested on a large file. Comparing the
  // whole content would reveal a lost or repeated part.
  const std::string large(200000, 'z');
  writeText(folder / "large", large);
  EXPECT_EQ(toText(readSmallFileAt(directory.get(), "large", large.size())), large);
}

// --- State folders -----------------------------------------------------------

TEST(StateDirectory, AcceptsOnlyARealFolderWithExactOwnerAndMode) {
  const TemporaryFolder folder;
  const uid_t me = ::geteuid();
  fs::create_directory(folder / "good");
  // Modes are set explicitly because create_directory is subject to the umask of whoever runs the
  // tests.
  fs::permissions(folder / "good", fs::perms(0700));
  fs::create_directory(folder / "open");
  fs::permissions(folder / "open", fs::perms(0755));
  fs::create_directory(folder / "shared");
  fs::permissions(folder / "shared", fs::perms(0770));
  // Points to the folder that passes on its own, so only being a link can cause the refusal.
  fs::create_directory_symlink(folder / "good", folder / "link");
  writeText(folder / "file", "");

  struct Case {
    // One attempt to open a folder; an empty error means that it must succeed. Expecting the owner
    // me + 1 tests an owner mismatch without the privileges needed to change a folder's owner.
    const char* name;
    OwnerAndMode expected;
    std::optional<DurableFileErrorCode> error;
  };
  const Case cases[] = {
      {"good", {me, 0700}, std::nullopt},
      {"open", {me, 0700}, DurableFileErrorCode::wrongOwnerOrMode},
      {"good", {me + 1, 0700}, DurableFileErrorCode::wrongOwnerOrMode},
      // Even when asked for, a group-writable state folder is refused.
      {"shared", {me, 0770}, DurableFileErrorCode::wrongOwnerOrMode},
      {"link", {me, 0700}, DurableFileErrorCode::symbolicLink},
      {"file", {me, 0700}, DurableFileErrorCode::notDirectory},
      {"missing", {me, 0700}, DurableFileErrorCode::notFound},
  };
  for (const Case& c : cases) {
    if (c.error) {
      EXPECT_EQ(errorCodeOf([&] { openStateDirectory(folder / c.name, c.expected); }), *c.error)
          << c.name;
    } else {
      EXPECT_TRUE(openStateDirectory(folder / c.name, c.expected).valid()) << c.name;
    }
  }
}

TEST(StateDirectory, CreatesWithExactModeThenReusesIt) {
  const TemporaryFolder folder;
  const OwnerAndMode expected{::geteuid(), 0700};
  {
    // Masks every bit at creation, yet the folder must end up with exactly 0700. The later case is
    // subtler: 0755 under a umask of 077 would silently become 0700.
    const ScopedUmask umask(0777);
    const UniqueFd created = createStateDirectory(folder / "slot0", expected);
    EXPECT_TRUE(created.valid());
  }
  EXPECT_EQ(modeOf(folder / "slot0"), 0700u);
  // The folder now exists, and the same call opens it because owner and mode match.
  EXPECT_TRUE(createStateDirectory(folder / "slot0", expected).valid());

  const OwnerAndMode runDirectory{::geteuid(), 0755};
  {
    const ScopedUmask umask(077);
    EXPECT_TRUE(createStateDirectory(folder / "run", runDirectory).valid());
  }
  EXPECT_EQ(modeOf(folder / "run"), 0755u);
  // An existing folder keeps its mode: a wrong one is refused, not repaired.
  EXPECT_EQ(errorCodeOf([&] { createStateDirectory(folder / "run", expected); }),
            DurableFileErrorCode::wrongOwnerOrMode);
  // Only the last component is created; a missing parent is an error and is not filled in.
  EXPECT_EQ(errorCodeOf([&] { createStateDirectory(folder / "no" / "parent", expected); }),
            DurableFileErrorCode::notFound);
}

TEST(StateDirectory, RefusesAFolderOwnedBySomeoneElse) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "changing a folder's owner needs root";
  const TemporaryFolder folder;
  fs::create_directory(folder / "slot1");
  fs::permissions(folder / "slot1", fs::perms(0700));
  ASSERT_EQ(::chown((folder / "slot1").c_str(), 4242, 4242), 0);
  EXPECT_EQ(errorCodeOf([&] { openStateDirectory(folder / "slot1", {0, 0700}); }),
            DurableFileErrorCode::wrongOwnerOrMode);
  // The owner is compared with the one the caller names, not with the running process, so root can
  // open a folder that belongs to another user when it asks for that user.
  EXPECT_TRUE(openStateDirectory(folder / "slot1", {4242, 0700}).valid());
  // Creating over an existing folder must not take over its ownership, even though root would be
  // able to.
  EXPECT_EQ(errorCodeOf([&] { createStateDirectory(folder / "slot1", {0, 0700}); }),
            DurableFileErrorCode::wrongOwnerOrMode);
}

TEST(OwnerAndModeCheck, ComparesExactPermissionBits) {
  const TemporaryFolder folder;
  const UniqueFd directory = openDirectory(folder.path());
  createFileOnceAt(directory.get(), "journal.jsonl", asBytes("x\n"));
  const UniqueFd journal = openFileAt(directory.get(), "journal.jsonl", FileAccess::read);
  // Returns quietly on a match; an exception here would fail the test.
  requireOwnerAndMode(journal.get(), {::geteuid(), 0600});
  // The file's 0600 is stricter than the 0644 asked for and is still refused: the mode must be
  // equal, not merely no wider.
  EXPECT_EQ(errorCodeOf([&] { requireOwnerAndMode(journal.get(), {::geteuid(), 0644}); }),
            DurableFileErrorCode::wrongOwnerOrMode);
}

}  // namespace
}  // namespace morve
