// The proof the guest makes before it removes a folder of a stage's name:
// built here on the host over real trees in a temporary folder standing in
// for the target's root, as root, so that entries can be made another
// user's as a person on a shared drive would leave them.
#include "guest/program/stage_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/model/append_events.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace morve::guest::append {
namespace {

namespace fs = std::filesystem;
namespace ev = append_events;

// These two are the defaults of `ownRecord`, `proofIn` and `Case` alike, so a case matches its
// record unless it names another operation or file system itself.
const std::string kOperation = "6c0a3e52-1f4b-4d8e-a7c9-2b5d8e1f0a34";
const std::string kFilesystem = "3f1c9a52-77d0-4e2b-9a61-5b0e8c4d2f17";
const std::string kStage = std::string(ev::kStagingPrefix) + kOperation;

// A second user of the drive, and a third: a person who may write its root.
constexpr uid_t kPerson = 4242;
// Needed where two strangers must differ: a folder of one user's with a record of the other's, or
// a stage whose group is neither root's nor the one its parent passes down. Both numbers serve as
// user and as group.
constexpr uid_t kOtherPerson = 4343;

// The default of 12 serves where no folder exists to compare it with. A case with a real folder
// passes that folder's inode number, and the three entries are the ones `ownEntries` makes.
StageRecord ownRecord(std::uint64_t stage = 12) {
  return {.operation = kOperation,
          .filesystem = kFilesystem,
          .stage = stage,
          .entries = {{.path = "ASSETMAP.xml", .folder = false},
                      {.path = "reels", .folder = true},
                      {.path = "reels/reel_1.mxf", .folder = false}}};
}

// The stream is a temporary, closed before the mode is set, and the explicit `chmod` makes the
// mode independent of the umask. Writing over an existing file keeps its inode and owner but
// resets its mode, so a record rewritten by a case must be given 0600 again.
void write(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// The mode given replaces the whole mode: under a set-group-ID parent the new folder inherits the
// bit, and the default 0755 clears it again while the inherited group stays. Cases that want the
// bit must pass it or set it afterwards.
void folder(const fs::path& path, mode_t mode = 0755) {
  fs::create_directory(path);
  ::chmod(path.c_str(), mode);
}

// Sets user and group together, on a link itself and not its target. It throws on failure, so that
// no case runs with an entry still root's that it describes as a person's.
void own(const fs::path& path, uid_t user) {
  if (::lchown(path.c_str(), user, user) != 0) throw std::runtime_error("lchown " + path.string());
}

// The number a record's `stage` line holds. It ties the record to one folder and not to a name: a
// rename keeps it, while another folder put at the same name has a different one.
std::uint64_t inodeOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat " + path.string());
  return status.st_ino;
}

fs::path stageIn(const fs::path& root) { return root / kStage; }
fs::path recordIn(const fs::path& root) { return stageIn(root) / std::string(ev::kStageRecordName); }
// The commit's place for the record: in the drive's root next to the stage, under the stage's name
// with a suffix, and so within reach of whoever may write that root.
fs::path besideIn(const fs::path& root) { return root / (kStage + std::string(ev::kStageRecordSiblingSuffix)); }

// The entries of the writer's own stage, as it copies them.
void ownEntries(const fs::path& stage) {
  write(stage / "ASSETMAP.xml", "<AssetMap/>");
  folder(stage / "reels");
  write(stage / "reels/reel_1.mxf", "essence");
}

// A stage as the writer leaves it part-way: its record, then what it copied.
void ownStage(const fs::path& root) {
  // The folder has to exist before its record can be written, since the record's text holds the
  // folder's inode number.
  folder(stageIn(root));
  write(recordIn(root), stageRecordText(ownRecord(inodeOf(stageIn(root)))), 0600);
  ownEntries(stageIn(root));
}

// As the commit leaves it when stopped before its rename: the record beside.
void committingStage(const fs::path& root) {
  ownStage(root);
  // The rename keeps the record's owner, mode and text, and the stage keeps its inode number, so
  // the record still names the folder it has left.
  fs::rename(recordIn(root), besideIn(root));
}

StageProof proofIn(const fs::path& root, const std::string& operation = kOperation,
                   const std::string& filesystem = kFilesystem) {
  // The proof is given the root's descriptor and the stage's name, not a full path; the descriptor
  // stays open until the call has returned.
  const UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return proveStage(fd.get(), kStage, operation, filesystem);
}

TEST(GuestStageRecord, TheRecordReadsBackAsWrittenAndNothingElse) {
  // The reading is strict: what `stageRecordText` writes must come back equal, and one line feed
  // more or less is enough to make the same text no record.
  const StageRecord record = ownRecord();
  const std::string text = stageRecordText(record);
  EXPECT_EQ(readStageRecord(text), record);
  EXPECT_EQ(readStageRecord(text + "\n"), std::nullopt) << "an empty line added";
  EXPECT_EQ(readStageRecord(text.substr(0, text.size() - 1)), std::nullopt) << "no final line feed";
  EXPECT_EQ(readStageRecord(text + "link=2e2e\n"), std::nullopt) << "a line of no known form";
  EXPECT_EQ(readStageRecord(text + "file=zz\n"), std::nullopt) << "a path that is no hexadecimal";
  // Shared by the records below, so that they differ only in their first line and their `stage`
  // line.
  const std::string head = "operation=" + kOperation + "\nfilesystem=" + kFilesystem + "\n";
  EXPECT_EQ(readStageRecord("MORVE_APPEND_STAGE_V1\n" + head), std::nullopt) << "the earlier form, naming no folder";
  // Each is refused for its own reason: zero, a leading zero, two signs, a trailing letter,
  // nothing at all, and a number one above the largest that 64 bits hold.
  for (const char* stage : {"0", "012", "-12", "+12", "12a", "", "18446744073709551616"}) {
    EXPECT_EQ(readStageRecord("MORVE_APPEND_STAGE_V2\n" + head + "stage=" + stage + "\n"), std::nullopt) << stage;
  }
  // The largest 64-bit number is still accepted, and so is a record that lists no entries.
  EXPECT_EQ(readStageRecord("MORVE_APPEND_STAGE_V2\n" + head + "stage=18446744073709551615\n")->stage,
            18446744073709551615ULL);
  EXPECT_EQ(readStageRecord(""), std::nullopt);
}

// A user of -1 tells `lchown` to leave the owner as it is, so only the group changes.
void group(const fs::path& path, gid_t to) {
  if (::lchown(path.c_str(), static_cast<uid_t>(-1), to) != 0) throw std::runtime_error("lchown " + path.string());
}

// The writer's own stage on a root of the group `kPerson` that passes its
// group down, each folder below the stage's top of mode `below`.
void stageOnAGroupRoot(const fs::path& root, mode_t below) {
  // With the bit set on the root, the stage made below takes the group `kPerson` though root makes
  // it. If `below` is 0755, `reels` still takes that group but passes none down, so `reel_1.mxf`
  // gets the process's own group instead.
  group(root, kPerson);
  ::chmod(root.c_str(), 02775);
  folder(stageIn(root), 02755);
  write(recordIn(root), stageRecordText(ownRecord(inodeOf(stageIn(root)))), 0600);
  write(stageIn(root) / "ASSETMAP.xml", "<AssetMap/>");
  folder(stageIn(root) / "reels", below);
  write(stageIn(root) / "reels/reel_1.mxf", "essence");
}

// Each folder of a stage's name, made from the writer's own stage by one
// change, as the product leaves it or as someone else may (a person who may
// write the drive's root, as on a shared drive), and the word the guest
// prints for it. Only "own" and "empty" may be removed.
TEST(GuestStageRecord, AFolderIsRemovedOnlyWhenItIsProvablyTheOperationsOwnStageAsTheProductMadeIt) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root: the entries are made root's and other users'";
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> make;
    // The proof expected. The operation and file system below are what the proof is asked about,
    // not what the record says: `ownStage` writes the default ones, so overriding one here makes a
    // mismatch.
    StageProof proof;
    std::string operation = kOperation;
    std::string filesystem = kFilesystem;
  };
  const auto stage = stageIn;
  const auto record = recordIn;
  // Another DCP the product published on the drive: root's, of the product's modes.
  const auto publishedFolder = [](const fs::path& path) {
    folder(path);
    ownEntries(path);
  };
  const std::vector<Case> cases = {
      // As the product leaves it.
      {"the writer's own stage", ownStage, StageProof::own},
      // Cut between the record's move and the rename: the same on the drive
      // as the DCP it publishes renamed back to the stage's name.
      {"the record moved beside it by the commit", committingStage, StageProof::commitBegun},
      {"the commit's rename done, the record still beside it",
       [&](const fs::path& root) {
         // Nothing has the stage's name any more, yet the answer is `own` and not `absent`,
         // because the product's own record is left beside it. A stranger's record in the same
         // place gives `absent`.
         committingStage(root);
         fs::rename(stage(root), root / "SHOW_B");
       },
       StageProof::own},
      {"a removal stopped once the stage was empty, the record beside it",
       [&](const fs::path& root) {
         // The record beside it still lists three entries and the stage holds none. Being empty is
         // what sets this apart from `commitBegun`, where the same record stands beside a full
         // stage.
         committingStage(root);
         fs::remove_all(stage(root) / "reels");
         fs::remove(stage(root) / "ASSETMAP.xml");
       },
       StageProof::own},
      {"a removal stopped part-way, the record still in it",
       [&](const fs::path& root) {
         // The record lists `reels` and the reel in it, and both are gone: a listed entry may be
         // missing, whereas an unlisted one may not be present.
         ownStage(root);
         fs::remove_all(stage(root) / "reels");
       },
       StageProof::own},
      {"a writer stopped before its record (as a root folder renamed into place)",
       [&](const fs::path& root) { folder(stage(root)); }, StageProof::recordMissing},
      {"a writer stopped while writing its record",
       [&](const fs::path& root) {
         // An empty record file of the right owner and mode gives `empty`, which may be removed.
         // The folder without even that file, in the case before, gives `recordMissing`, which may
         // not.
         folder(stage(root));
         write(record(root), "", 0600);
       },
       StageProof::empty},
      {"on a root whose set-group-ID bit the stage took",
       [&](const fs::path& root) {
         ::chmod(root.c_str(), 02777);
         // `folder` clears the bit the new folders inherit from the root, so it is put back on
         // both afterwards.
         ownStage(root);
         ::chmod(stage(root).c_str(), 02755);
         ::chmod((stage(root) / "reels").c_str(), 02755);
       },
       StageProof::own},
      {"on a set-group-ID root of another group, the stage given root's group and mode as the writer does",
       [&](const fs::path& root) {
         group(root, kPerson);
         ::chmod(root.c_str(), 02775);
         // Made with the root's group `kPerson` and, after `folder` sets 0755, without the bit.
         // Its group is then set to 0, and what is made in it takes the process's group and no
         // longer `kPerson`.
         folder(stage(root));
         group(stage(root), 0);
         write(record(root), stageRecordText(ownRecord(inodeOf(stage(root)))), 0600);
         ownEntries(stage(root));
       },
       StageProof::own},
      {"on a set-group-ID root of another group, every folder keeping the bit",
       [&](const fs::path& root) { stageOnAGroupRoot(root, 02755); }, StageProof::own},
      {"on a set-group-ID root, as an earlier release left it: the bit dropped below the top",
       [&](const fs::path& root) { stageOnAGroupRoot(root, 0755); }, StageProof::own},
      {"a stranger's file of the record's name beside the writer's own stage, on a sticky root",
       [&](const fs::path& root) {
         ::chmod(root.c_str(), 01777);
         ownStage(root);
         // The text and mode are just what the product would write; the owner alone gives it away.
         // It must not turn the answer into `commitBegun`, as the product's own record there does.
         write(besideIn(root), stageRecordText(ownRecord(inodeOf(stage(root)))), 0600);
         own(besideIn(root), kPerson);
       },
       StageProof::own},
      {"a stranger's folder of the record's name beside the writer's own stage",
       [&](const fs::path& root) {
         ownStage(root);
         folder(besideIn(root));
         own(besideIn(root), kPerson);
       },
       StageProof::own},
      {"nothing of that name", [](const fs::path&) {}, StageProof::absent},
      {"nothing of that name, a stranger's record beside it",
       [&](const fs::path& root) {
         write(besideIn(root), stageRecordText(ownRecord()), 0600);
         own(besideIn(root), kPerson);
       },
       StageProof::absent},
      // Not the product's stage of this operation here.
      {"a folder of the stage's name holding no record",
       [&](const fs::path& root) {
         folder(stage(root));
         write(stage(root) / "notes.txt", "mine");
       },
       StageProof::recordMissing},
      {"a record of another operation", ownStage, StageProof::otherOperation, "0f6e2a41-9b3c-4d5e-8f70-a1b2c3d4e5f6"},
      {"a record of another file system", ownStage, StageProof::otherFilesystem, kOperation,
       "b2d4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b"},
      {"a record out of form",
       [&](const fs::path& root) {
         ownStage(root);
         // The mode stays 0600, so that the text is the only thing wrong with this record.
         write(record(root), "operation=" + kOperation + "\n", 0600);
       },
       StageProof::recordUnreadable},
      {"a record with a second name",
       [&](const fs::path& root) {
         ownStage(root);
         // The record's text, owner and mode are all in order; only its count of names, now two,
         // differs.
         fs::create_hard_link(record(root), root / "kept-record");
       },
       StageProof::recordUnreadable},
      {"a record in it and the product's beside it",
       [&](const fs::path& root) {
         ownStage(root);
         // The record beside the stage decides even while one is still inside: the answer is
         // `commitBegun`, not `own`.
         fs::copy_file(record(root), besideIn(root));
       },
       StageProof::commitBegun},
      {"a record written in another folder",
       [&](const fs::path& root) {
         ownStage(root);
         // A well-formed record in the right place, its number one off the folder's own, as if it
         // had been written for a neighbour.
         write(record(root), stageRecordText(ownRecord(inodeOf(stage(root)) + 1)), 0600);
       },
       StageProof::otherStage},
      {"an entry the record does not list",
       [&](const fs::path& root) {
         ownStage(root);
         write(stage(root) / "CPL_show.xml", "<CompositionPlaylist/>");
       },
       StageProof::unlistedEntry},
      {"a hard link to a file outside it",
       [&](const fs::path& root) {
         ownStage(root);
         // The name in the stage is one the record lists and the file is root's, so only its
         // second name, outside the stage, tells it from the writer's own reel.
         write(root / "held.mxf", "a held reel");
         fs::remove(stage(root) / "reels/reel_1.mxf");
         fs::create_hard_link(root / "held.mxf", stage(root) / "reels/reel_1.mxf");
       },
       StageProof::linkedEntry},
      {"a symbolic link in it",
       [&](const fs::path& root) {
         ownStage(root);
         fs::remove(stage(root) / "ASSETMAP.xml");
         // The link has a listed name, and its target does not exist: it is refused for being a
         // link, whatever it points to.
         fs::create_symlink("../held.xml", stage(root) / "ASSETMAP.xml");
       },
       StageProof::notPlainEntry},
      {"a nested folder the record does not list",
       [&](const fs::path& root) {
         ownStage(root);
         folder(stage(root) / "reels/extra");
       },
       StageProof::unlistedEntry},
      {"a listed file that is a folder",
       [&](const fs::path& root) {
         ownStage(root);
         fs::remove(stage(root) / "ASSETMAP.xml");
         // The path is listed, but as a file: the kind of an entry has to match the record as well
         // as its path.
         folder(stage(root) / "ASSETMAP.xml");
       },
       StageProof::unlistedEntry},
      {"a symbolic link of the stage's name",
       [&](const fs::path& root) {
         folder(root / "elsewhere");
         fs::create_directory_symlink("elsewhere", stage(root));
       },
       StageProof::notFolder},
      // Made or moved into place by someone who may write the drive's root.
      {"a person's folder renamed to the stage's name, a record of theirs beside it",
       [&](const fs::path& root) {
         ::chmod(root.c_str(), 0777);
         folder(root / "holiday");
         ownEntries(root / "holiday");
         // The empty path stands for `holiday` itself. Folder and entries belong to one person and
         // the record to another, although the record's text names the folder's true inode number.
         for (const char* path : {"", "ASSETMAP.xml", "reels", "reels/reel_1.mxf"}) own(root / "holiday" / path, kPerson);
         fs::rename(root / "holiday", stage(root));
         write(besideIn(root), stageRecordText(ownRecord(inodeOf(stage(root)))), 0600);
         own(besideIn(root), kOtherPerson);
       },
       StageProof::foreignStage},
      {"a person's empty folder of the stage's name",
       [&](const fs::path& root) {
         folder(stage(root));
         own(stage(root), kPerson);
       },
       StageProof::foreignStage},
      {"a stage its writer's modes do not fit", [&](const fs::path& root) {
         ownStage(root);
         ::chmod(stage(root).c_str(), 0775);
       },
       StageProof::foreignStage},
      {"a stage with the set-group-ID bit its root does not pass down",
       [&](const fs::path& root) {
         // The reverse of the set-group-ID roots above: the same mode 02755 is refused here
         // because this root does not carry the bit.
         ownStage(root);
         ::chmod(stage(root).c_str(), 02755);
       },
       StageProof::foreignStage},
      {"a record beside it that a person wrote",
       [&](const fs::path& root) {
         committingStage(root);
         // A record beside the stage that is not root's counts for nothing, so the answer is the
         // same as if there were no record at all.
         own(besideIn(root), kPerson);
       },
       StageProof::recordMissing},
      {"the DCP the commit published renamed back to the stage's name, the commit's record beside it",
       [&](const fs::path& root) {
         committingStage(root);
         // Both renames keep the inode number and the entries, so the drive ends up exactly as
         // `committingStage` left it. The two states cannot be told apart, and `commitBegun` must
         // therefore not be removable, or a published DCP could be deleted.
         fs::rename(stage(root), root / "SHOW_B");
         fs::rename(root / "SHOW_B", stage(root));
       },
       StageProof::commitBegun},
      {"the DCP the commit published renamed to the stage's name, its record gone",
       [&](const fs::path& root) {
         committingStage(root);
         fs::remove(besideIn(root));
       },
       StageProof::recordMissing},
      {"a root's empty folder the product never made, renamed to the stage's name",
       [&](const fs::path& root) {
         folder(root / "spare");
         fs::rename(root / "spare", stage(root));
       },
       StageProof::recordMissing},
      {"a record in a group its folder does not pass down",
       [&](const fs::path& root) {
         ownStage(root);
         // Owner and mode still fit. The stage has no set-group-ID bit, so nothing in it could
         // have come by the group `kPerson` from its folder.
         group(record(root), kPerson);
       },
       StageProof::foreignRecord},
      {"a file in a group its folder does not pass down",
       [&](const fs::path& root) {
         ownStage(root);
         group(stage(root) / "ASSETMAP.xml", kPerson);
       },
       StageProof::foreignEntry},
      {"a set-group-ID root's stage in another group than the root's",
       [&](const fs::path& root) {
         group(root, kPerson);
         ::chmod(root.c_str(), 02775);
         ownStage(root);
         // The stage took the group `kPerson` from the root when it was made. A third group is
         // neither that nor the 0 the writer may set, which a case above accepts.
         group(stage(root), kOtherPerson);
       },
       StageProof::foreignStage},
      {"a record others may read", [&](const fs::path& root) {
         ownStage(root);
         ::chmod(record(root).c_str(), 0644);
       },
       StageProof::foreignRecord},
      {"a person's folder of the name a record beside it names",
       [&](const fs::path& root) {
         committingStage(root);
         // Moved aside and not deleted, so that its inode number stays in use and the folder made
         // next cannot be given the number the record names.
         fs::rename(stage(root), root / "aside");
         folder(stage(root));
         own(stage(root), kPerson);
       },
       StageProof::foreignStage},
      {"another DCP of the product's renamed to the stage's name, the commit's record beside it",
       [&](const fs::path& root) {
         committingStage(root);
         fs::rename(stage(root), root / "aside");
         // Owner, modes and entries are all as the product makes them. Only the inode number shows
         // that the record beside it is about another folder, the one now called `aside`.
         publishedFolder(stage(root));
       },
       StageProof::recordMissing},
      {"a person's file in it", [&](const fs::path& root) {
         ownStage(root);
         own(stage(root) / "reels/reel_1.mxf", kPerson);
       },
       StageProof::foreignEntry},
      {"a person's folder in it", [&](const fs::path& root) {
         ownStage(root);
         // Only the folder changes hands; the reel in it stays root's, so the folder itself has to
         // be checked.
         own(stage(root) / "reels", kPerson);
       },
       StageProof::foreignEntry},
      {"a file others may write", [&](const fs::path& root) {
         ownStage(root);
         ::chmod((stage(root) / "ASSETMAP.xml").c_str(), 0666);
       },
       StageProof::foreignEntry},
      {"a file that runs as root", [&](const fs::path& root) {
         ownStage(root);
         ::chmod((stage(root) / "ASSETMAP.xml").c_str(), 04644);
       },
       StageProof::foreignEntry},
      {"a folder only its owner may read", [&](const fs::path& root) {
         // A mode tighter than the writer's is refused just as a looser one is: the test is
         // whether the product made the entry so, not whether others can reach it.
         ownStage(root);
         ::chmod((stage(root) / "reels").c_str(), 0700);
       },
       StageProof::foreignEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root for each case, since cases change the root's own mode and group and leave
    // entries beside the stage.
    const testing::TemporaryFolder root;
    c.make(root.path());
    const StageProof proof = proofIn(root.path(), c.operation, c.filesystem);
    // Compared as words, so that a failure prints the guest's word for each proof. The check of
    // `removable` after it takes its expectation from the table, and holds it to the two proofs
    // that allow removal.
    EXPECT_EQ(proofWord(proof), proofWord(c.proof));
    const bool mayRemove = c.proof == StageProof::own || c.proof == StageProof::empty;
    EXPECT_EQ(removable(proof), mayRemove);
  }
}

// Runs `command` through the shell; its status.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// An ext2 file system in a file, made from a tree, mounted while it lives;
// debugfs changes it while it is not mounted (it links a folder a second
// time, as no system call does).
class DriveImage {
 public:
  // Both paths are built from `folder_`, which must therefore stay declared before them.
  explicit DriveImage(const fs::path& tree) : image_(folder_.path() / "drive.img"), mount_(folder_.path() / "mounted") {
    fs::create_directory(mount_);
    made_ = run("mke2fs -q -F -t ext2 -d '" + tree.string() + "' '" + image_.string() + "' 8M") == 0;
  }
  // Runs before the members are destroyed, so the image is unmounted before `folder_` goes, which
  // holds both the image and its mount point.
  ~DriveImage() { unmount(); }
  // A copy would hold the same mount and unmount it a second time.
  DriveImage(const DriveImage&) = delete;
  DriveImage& operator=(const DriveImage&) = delete;

  bool made() const { return made_; }
  bool debugfs(const std::string& request) const {
    // Refused while mounted, because the kernel keeps its own view of the file system and would
    // not see, or might overwrite, what is changed in the image beneath it.
    return !mounted_ && run("debugfs -w -R '" + request + "' '" + image_.string() + "'") == 0;
  }
  bool mount(bool readOnly) {
    mounted_ = run("mount -o loop," + std::string(readOnly ? "ro" : "rw") + " '" + image_.string() + "' '" +
                   mount_.string() + "'") == 0;
    return mounted_;
  }
  void unmount() {
    // If unmounting fails, `mounted_` stays true, so `debugfs` goes on refusing and the destructor
    // tries again.
    if (mounted_ && ::umount(mount_.c_str()) == 0) mounted_ = false;
  }
  const fs::path& root() const { return mount_; }

 private:
  testing::TemporaryFolder folder_{"morve-drive-image"};
  fs::path image_;
  fs::path mount_;
  bool made_ = false;
  bool mounted_ = false;
};

// A folder linked twice inside the stage, or a folder of the drive linked
// into it: removing the stage would go on through the other name. The
// stage is the writer's own, its record written on the mounted image.
TEST(GuestStageRecord, AFolderLinkedTwiceIsRefusedByTheProofItself) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root: loop mounts";
  if (run("command -v debugfs") != 0 || run("command -v mke2fs") != 0) GTEST_SKIP() << "no e2fsprogs";
  struct Case {
    const char* what;
    // A path in it is relative to the image's own root, not the host's. Left empty, no request is
    // made and the stage stays as it was written.
    std::string link;  // debugfs's "link" request
    StageProof proof;
  };
  const std::vector<Case> cases = {
      {"the stage as the writer left it", "", StageProof::own},
      {"a folder of the stage linked twice in it", "link /" + kStage + "/reels /" + kStage + "/reels2",
       StageProof::linkedFolder},
      {"a folder of the drive linked into it", "link /HELD /" + kStage + "/reels/held", StageProof::linkedFolder},
      {"the stage linked into itself", "link /" + kStage + " /" + kStage + "/reels/loop", StageProof::linkedFolder},
      {"a file of the stage linked twice in it, its count of names left at one",
       "link /" + kStage + "/ASSETMAP.xml /" + kStage + "/reels/ASSETMAP.xml", StageProof::linkedEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::TemporaryFolder tree;
    // Made in every case, so that the drives differ only by the link, and `HELD` is there to be
    // linked into the stage.
    folder(tree.path() / "HELD");
    write(tree.path() / "HELD" / "kept.mxf", "held");
    folder(stageIn(tree.path()));
    ownEntries(stageIn(tree.path()));
    DriveImage image(tree.path());
    ASSERT_TRUE(image.made());
    ASSERT_TRUE(image.mount(false));
    // The record cannot be part of the tree `mke2fs` copies, because the stage gets its inode
    // number on the image only when the image is made. It is written through a writable mount,
    // which is then released for `debugfs`.
    write(recordIn(image.root()), stageRecordText(ownRecord(inodeOf(stageIn(image.root())))), 0600);
    image.unmount();
    if (!c.link.empty()) ASSERT_TRUE(image.debugfs(c.link));
    // Mounted anew so that the proof sees what `debugfs` changed, and read-only because the proof
    // needs only to read.
    ASSERT_TRUE(image.mount(true));
    EXPECT_EQ(proofWord(proofIn(image.root())), proofWord(c.proof));
  }
}

}  // namespace
}  // namespace morve::guest::append
