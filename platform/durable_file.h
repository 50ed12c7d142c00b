// Durable files: the one place that writes, publishes, appends to and reads
// the files that hold the system's state. A published file is either absent
// or complete; names are never resolved through a symbolic link at their
// last component; modes are exact whatever the process umask.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/unique_fd.h"

namespace morve {

enum class DurableFileErrorCode {
  alreadyExists,     // the name is taken and may not be replaced
  notFound,          // the name or a folder on its path does not exist
  invalidName,       // empty, ".", "..", or not a single path component
  symbolicLink,      // a symbolic link stands where a file or folder must
  notRegularFile,    // a FIFO, device, folder... where a file must be
  notDirectory,      // something other than a folder where one must be
  wrongOwnerOrMode,  // owner or permission bits differ from what is required
  tooLarge,          // the file exceeds the caller's byte cap
  shortWrite,        // one write call wrote only part of a row
  ioFailure,         // any other failing system call
};

const char* name(DurableFileErrorCode code);

// The text names the failing step, the file and the errno name with its
// description, such as "fsync state.json: EIO (Input/output error)".
using DurableFileError = FamilyError<DurableFileErrorCode>;

// Who must own a file or folder and its exact permission bits (07777).
struct OwnerAndMode {
  uid_t owner = 0;
  mode_t mode = 0;

  bool operator==(const OwnerAndMode&) const = default;
};

enum class IfExists {
  replace,  // rename over whatever holds the name
  refuse,   // a rename that never replaces; an existing name is alreadyExists
};

inline constexpr std::string_view kTemporaryPrefix = ".morve-";

enum class TemporaryCase { lower, upper };

struct PublishOptions {
  mode_t mode = 0600;
  // Temporaries are this prefix and a random UUID (in `temporaryCase`),
  // beside the target.
  std::string temporaryPrefix = std::string(kTemporaryPrefix);
  TemporaryCase temporaryCase = TemporaryCase::lower;
};

// Writes `content` to a temporary file beside `path`, flushes it, sets the
// mode, moves it into place under `path` and flushes the folder. On every
// failure the temporary is removed and `path` is left as it was.
void publishFile(const std::filesystem::path& path, ByteView content, IfExists ifExists,
                 const PublishOptions& options = {});

// The same inside a held folder; `name` is a single path component.
void publishFileAt(int directoryFd, std::string_view name, ByteView content, IfExists ifExists,
                   const PublishOptions& options = {});

// Creates `name` in the held folder once, whole or not at all: publishes
// `content` with mode 0600 and IfExists::refuse, so that a crash or a
// failed write never leaves an empty or partial file under the name. The
// name stays free after every failure but one: when only the final flush
// of the folder failed, the complete file stands under it.
void createFileOnceAt(int directoryFd, std::string_view name, ByteView content);

// The names in the held folder, "." and ".." left out, in no set order. A
// failed read of the folder is ioFailure with its errno, never a short list.
std::vector<std::string> listFolder(int directoryFd);

// Removes the temporaries that interrupted publishes left in the held
// folder: regular files named `prefix` and a UUID (either case), never
// following a link. Whoever owns a folder calls this when it opens it,
// before any publish of its own is in progress there. Returns how many
// were removed; a failure to list or remove is ioFailure with its errno.
std::size_t removeStaleTemporaries(int directoryFd, std::string_view prefix = kTemporaryPrefix);

enum class FileAccess { read, append };

// Opens an existing regular file in the held folder without following a
// link and without blocking on a FIFO. `append` opens write-only at the end.
UniqueFd openFileAt(int directoryFd, std::string_view name, FileAccess access);

// Appends one row with exactly one write call, then fsync. A partly written
// row is shortWrite and stays in the file: the reader must treat a torn last
// row as damage, never as data.
void appendRow(int fd, ByteView row);

// Reads the whole of an open file, refusing it when it is not a regular file
// or holds more than `maxBytes`.
Bytes readWholeFile(int fd, std::size_t maxBytes);

// openFileAt(read) and readWholeFile in one step.
Bytes readSmallFileAt(int directoryFd, std::string_view name, std::size_t maxBytes);

// Checks an open file or folder against the required owner and exact mode.
void requireOwnerAndMode(int fd, const OwnerAndMode& expected);

// Opens a folder for use as an anchor; a symbolic link at `path` is refused.
UniqueFd openDirectory(const std::filesystem::path& path);

// Flushes a folder's entries (after creating, renaming or linking in it).
void syncDirectory(int directoryFd);

// Opens the state folder at `path` and checks it: a real folder (not a
// link) owned by `expected.owner` with exactly `expected.mode`, never
// writable by group or others. Returns the held descriptor.
UniqueFd openStateDirectory(const std::filesystem::path& path, const OwnerAndMode& expected);

// As openStateDirectory, first creating the folder with `expected.mode`
// when it is absent (its parent must exist).
UniqueFd createStateDirectory(const std::filesystem::path& path, const OwnerAndMode& expected);

}  // namespace morve
