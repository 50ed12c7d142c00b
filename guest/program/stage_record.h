// The record an append's writer puts into its stage before anything else,
// and the proof, before a stage is removed, that a folder of a stage's name
// is the product's own stage of that operation on this very file system, as
// the product made it: its record in it (root's, mode 0600, one name) names
// the operation, the file system and the folder it was written in; the
// folder and every entry in it are as the product makes them (see
// `asTheProductMakes`); every entry is one the record lists, of the kind
// listed, and none is linked to anything else (no regular file with a
// second name, no folder with a second name, no symbolic link, device or
// pipe). A folder that fails the proof is left as it is.
//
// Only root can make an entry root's, so a folder someone else made or
// renamed into place never passes for a stage. An empty folder is the
// product's only with its record: a root folder anybody may have renamed
// into place says nothing of who made it.
//
// The commit moves the record beside the stage just before the rename that
// publishes it, and removes it once the DCP is published. A folder of the
// stage's name found with that record beside it is the verified copy whose
// commit had begun, or the DCP it published renamed back by someone who
// may write the drive's root: nothing on the drive tells the two apart, so
// such a folder is never removed (unless empty, which no published DCP is).
// The record beside counts only where it is the product's own; a file of
// that name that is not (a stranger's) is no part of any proof, and stays.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morve::guest::append {

struct StageRecord {
  struct Entry {
    std::string path;  // relative to the stage, "/" between components
    bool folder = false;
    bool operator==(const Entry&) const = default;
  };
  std::string operation;
  std::string filesystem;  // the superblock's UUID, canonical lowercase
  // The inode of the stage folder it was written in: a record beside a
  // stage (where the commit moves it) names the one folder it belongs to.
  std::uint64_t stage = 0;
  std::vector<Entry> entries;
  bool operator==(const StageRecord&) const = default;
};

// "MORVE_APPEND_STAGE_V2", "operation=<id>", "filesystem=<uuid>",
// "stage=<inode, decimal>", then one "folder=<path hex>" or
// "file=<path hex>" line per entry; each line ends with a line feed.
std::string stageRecordText(const StageRecord& record);
// The record of a text of exactly that form; nothing for any other.
std::optional<StageRecord> readStageRecord(std::string_view text);

// The names in the open folder `fd` ("." and ".." left out), in byte
// order; nothing when it cannot be read.
std::optional<std::vector<std::string>> namesIn(int fd);

// The owner, group and mode (type bits included) of an entry on the drive.
struct Ownership {
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::uint64_t mode = 0;
};
Ownership ownershipOf(const struct stat& status);

// The one rule for what the product makes on the drive, for the proof and
// for the read-back alike: root's, in root's group, of `permissions` (0755
// for a folder, 0644 for a file, 0600 for the record). The writer gives its
// stage that group and mode even where the drive's root would pass its own
// group and set-group-ID bit down; an earlier release left them there, so an
// entry in the group its folder `parent` passes down, and a folder that kept
// the bit, are taken as the product's too. Only root can give an entry to
// root, or to a group at will.
bool asTheProductMakes(const Ownership& entry, const Ownership& parent, std::uint64_t permissions);

// What the proof found, with the word the guest prints for it.
enum class StageProof {
  own,              // the operation's stage, provably, or only its record beside it: it may be removed
  empty,            // nothing in it but an empty record of the product's: removing it loses nothing
  absent,           // no folder of that name, and no record of the product's beside it
  commitBegun,      // the product's record beside a folder that is not empty: its commit had begun
  notFolder,        // the name is something other than a folder
  foreignStage,     // the folder is not root's, or not of the product's mode
  recordMissing,    // no record in it (an empty folder included), and none of the product's beside it
  recordUnreadable, // a record that is no regular file of one name, or not of its form
  foreignRecord,    // a record that is not root's with mode 0600
  otherOperation,   // the record names another operation
  otherFilesystem,  // the record names another file system
  otherStage,       // the record was written in another folder
  unlistedEntry,    // an entry the record does not list, or not of the kind it lists
  foreignEntry,     // an entry that is not root's, or not of the product's mode
  linkedEntry,      // a regular file with more than one name
  linkedFolder,     // a folder with a second name in it, or whose parent is elsewhere
  notPlainEntry,    // a symbolic link, device, pipe or socket
  unreadable,       // it could not be read through
};
std::string_view proofWord(StageProof proof);
// Whether the stage may be removed after this proof.
inline bool removable(StageProof proof) { return proof == StageProof::own || proof == StageProof::empty; }

// Proves the folder `stageName` right under the open folder `rootFd` (the
// target's root) against `operation` and `filesystem`. The record is looked
// for in the stage, and beside it (".record" after the stage's name).
StageProof proveStage(int rootFd, const std::string& stageName, std::string_view operation,
                      std::string_view filesystem);

// Whether the entry beside `stageName` under `rootFd` is the product's own
// record of `operation` on `filesystem` (the one thing of that name a
// removal may take with the stage).
bool ownRecordBeside(int rootFd, const std::string& stageName, std::string_view operation,
                     std::string_view filesystem);

}  // namespace morve::guest::append
