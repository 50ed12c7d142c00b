// The record an append's writer puts into its stage before anything else,
// and the proof, before a stage is removed, that a folder of a stage's name
// is the product's own stage of that operation on this very file system:
// its record names the operation and the file system, every entry in it is
// one the record lists, of the kind listed, and none is linked to anything
// outside it (no regular file with a second name, no symbolic link, device
// or pipe). A folder that fails the proof is left as it is.
#pragma once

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
  std::vector<Entry> entries;
  bool operator==(const StageRecord&) const = default;
};

// "MORVE_APPEND_STAGE_V1", "operation=<id>", "filesystem=<uuid>", then one
// "folder=<path hex>" or "file=<path hex>" line per entry; each line ends
// with a line feed.
std::string stageRecordText(const StageRecord& record);
// The record of a text of exactly that form; nothing for any other.
std::optional<StageRecord> readStageRecord(std::string_view text);

// The names in the open folder `fd` ("." and ".." left out), in byte
// order; nothing when it cannot be read.
std::optional<std::vector<std::string>> namesIn(int fd);

// What the proof found, with the word the guest prints for it.
enum class StageProof {
  own,              // the operation's stage, provably: it may be removed
  empty,            // nothing in it but, at most, an empty record: removing it loses nothing
  absent,           // no folder of that name, and no record beside it
  notFolder,        // the name is something other than a folder
  recordMissing,    // no record in it or beside it
  recordUnreadable, // a record that is no regular file of one name, or not of its form
  otherOperation,   // the record names another operation
  otherFilesystem,  // the record names another file system
  unlistedEntry,    // an entry the record does not list, or not of the kind it lists
  linkedEntry,      // a regular file with more than one name
  notPlainEntry,    // a symbolic link, device, pipe or socket
  unreadable,       // it could not be read through
};
std::string_view proofWord(StageProof proof);
// Whether the stage may be removed after this proof.
inline bool removable(StageProof proof) { return proof == StageProof::own || proof == StageProof::empty; }

// Proves the folder `stageName` right under the open folder `rootFd` (the
// target's root) against `operation` and `filesystem`. The record is looked
// for in the stage, else beside it.
StageProof proveStage(int rootFd, const std::string& stageName, std::string_view operation,
                      std::string_view filesystem);

}  // namespace morve::guest::append
