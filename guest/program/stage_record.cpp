#include "guest/program/stage_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include "core/model/append_events.h"
#include "core/model/entry_names.h"
#include "guest/program/events.h"
#include "platform/lines.h"
#include "platform/unique_fd.h"

namespace morve::guest::append {

namespace {

namespace ev = append_events;

constexpr std::string_view kHeader = "MORVE_APPEND_STAGE_V2";
constexpr std::string_view kOperationKey = "operation=";
constexpr std::string_view kFilesystemKey = "filesystem=";
constexpr std::string_view kStageKey = "stage=";
constexpr std::string_view kFolderKey = "folder=";
constexpr std::string_view kFileKey = "file=";
// A record lists at most what a DCP holds; far below this.
constexpr off_t kRecordLimit = 4 << 20;
// The modes the product gives what it makes in a stage.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kRecordMode = 0600;

struct Found {
  std::string path;
  struct stat status {};
};

bool productsFolder(const struct stat& folder, const struct stat& parent) {
  return asTheProductMakes(ownershipOf(folder), ownershipOf(parent), kFolderMode);
}

bool productsFile(const struct stat& file, const struct stat& parent, mode_t permissions) {
  return asTheProductMakes(ownershipOf(file), ownershipOf(parent), permissions);
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names in the open folder `fd` and the inode its ".." entry names,
// as the folder itself lists it: on ext2 and ext3 the entry on the drive,
// where a folder linked in from elsewhere (debugfs can) keeps its first
// parent. (Its status through "..", which the kernel takes from the path
// it was opened by, would say nothing.)
struct Listing {
  std::vector<std::string> names;
  std::map<std::string, ino_t> inodes;  // as each entry names it
  ino_t parent = 0;
};

std::optional<Listing> listingOf(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  Listing listing;
  errno = 0;
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "..") listing.parent = item->d_ino;
    if (name != "." && name != "..") {
      listing.names.push_back(name);
      listing.inodes[name] = item->d_ino;
    }
  }
  const bool listed = errno == 0;
  ::closedir(dir);
  if (!listed) return std::nullopt;
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

// The folder `name` in the open folder `parentFd`, opened when it is still
// the entry `listed`.
UniqueFd openFolder(int parentFd, const std::string& name, const struct stat& listed) {
  UniqueFd folder(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 || !sameInode(opened, listed)) return UniqueFd();
  return folder;
}

// Every entry below a stage, paths relative to it, each checked on the way
// against what the product makes there; the stage's record right inside
// it is listed but left to the record's own checks.
class StageWalk {
 public:
  // The first fault below the open folder `fd` (of status `folder`, found
  // in the folder of inode `parent`), or nothing.
  std::optional<StageProof> walk(int fd, const struct stat& folder, ino_t parent, const std::string& prefix = {});
  const std::vector<Found>& found() const { return found_; }

 private:
  std::optional<StageProof> check(int fd, const struct stat& folder, const std::string& name, const Found& entry);

  std::vector<Found> found_;
  std::set<std::pair<dev_t, ino_t>> folders_;
  std::set<std::pair<dev_t, ino_t>> files_;
};

std::optional<StageProof> StageWalk::walk(int fd, const struct stat& folder, ino_t parent, const std::string& prefix) {
  if (!folders_.insert({folder.st_dev, folder.st_ino}).second) return StageProof::linkedFolder;
  const std::optional<Listing> listing = listingOf(fd);
  if (!listing) return StageProof::unreadable;
  if (listing->parent != parent) return StageProof::linkedFolder;
  for (const std::string& name : listing->names) {
    // A folder linked into itself cannot even be looked up: its inode as
    // the entry names it tells.
    if (folders_.contains({folder.st_dev, listing->inodes.at(name)})) return StageProof::linkedFolder;
    Found entry{.path = prefix.empty() ? name : prefix + "/" + name};
    if (::fstatat(fd, name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) return StageProof::unreadable;
    found_.push_back(entry);
    if (prefix.empty() && name == ev::kStageRecordName) continue;
    if (const std::optional<StageProof> fault = check(fd, folder, name, entry)) return fault;
  }
  return std::nullopt;
}

std::optional<StageProof> StageWalk::check(int fd, const struct stat& folder, const std::string& name,
                                           const Found& entry) {
  const struct stat& status = entry.status;
  if (S_ISREG(status.st_mode)) {
    if (status.st_nlink != 1 || !files_.insert({status.st_dev, status.st_ino}).second) return StageProof::linkedEntry;
    if (!productsFile(status, folder, kFileMode)) return StageProof::foreignEntry;
    return std::nullopt;
  }
  if (!S_ISDIR(status.st_mode)) return StageProof::notPlainEntry;
  if (!productsFolder(status, folder)) return StageProof::foreignEntry;
  const UniqueFd child = openFolder(fd, name, status);
  if (!child.valid()) return StageProof::unreadable;
  return walk(child.get(), status, folder.st_ino, entry.path);
}

// The record's text at `name` under `fd` (of status `folder`): nothing when
// there is no such entry; `fault` set when it is there but no regular file
// of one name within the limit, not as the product makes its record (root's
// with mode 0600), or cannot be read.
std::optional<std::string> recordAt(int fd, const struct stat& folder, const std::string& name,
                                    std::optional<StageProof>& fault) {
  const UniqueFd file(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    if (errno != ENOENT) fault = StageProof::recordUnreadable;
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      status.st_size > kRecordLimit) {
    fault = StageProof::recordUnreadable;
    return std::nullopt;
  }
  if (!productsFile(status, folder, kRecordMode)) {
    fault = StageProof::foreignRecord;
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fault = StageProof::recordUnreadable;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  return text;
}

// Whether anything of `name` is under `fd`.
std::optional<bool> entryThere(int fd, const std::string& name, struct stat& status) {
  if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return std::nullopt;
}

// The proof against the record found, once the folder and its entries passed.
StageProof provenByRecord(const std::string& text, const struct stat& stage, const std::vector<Found>& found,
                          std::string_view operation, std::string_view filesystem) {
  const std::optional<StageRecord> record = readStageRecord(text);
  if (!record) return StageProof::recordUnreadable;
  if (record->operation != operation) return StageProof::otherOperation;
  if (record->filesystem != filesystem) return StageProof::otherFilesystem;
  if (record->stage != stage.st_ino) return StageProof::otherStage;
  std::set<std::pair<std::string, bool>> listed;
  for (const StageRecord::Entry& entry : record->entries) listed.insert({entry.path, entry.folder});
  for (const Found& entry : found) {
    if (entry.path == ev::kStageRecordName) continue;
    if (!listed.contains({entry.path, S_ISDIR(entry.status.st_mode)})) return StageProof::unlistedEntry;
  }
  return StageProof::own;
}

// The product's own record of `operation` on `filesystem` beside the stage
// `stageName`, or nothing: whatever else is of that name (a stranger's
// file, a link, a folder, a text of no known form) is nobody's record here.
std::optional<StageRecord> recordBeside(int rootFd, const std::string& stageName, std::string_view operation,
                                        std::string_view filesystem) {
  struct stat root {};
  if (::fstat(rootFd, &root) != 0) return std::nullopt;
  std::optional<StageProof> fault;
  const std::optional<std::string> text =
      recordAt(rootFd, root, stageName + std::string(ev::kStageRecordSiblingSuffix), fault);
  if (!text || fault) return std::nullopt;
  std::optional<StageRecord> record = readStageRecord(*text);
  if (!record || record->operation != operation || record->filesystem != filesystem) return std::nullopt;
  return record;
}

}  // namespace

std::optional<std::vector<std::string>> namesIn(int fd) {
  std::optional<Listing> listing = listingOf(fd);
  if (!listing) return std::nullopt;
  return std::move(listing->names);
}

Ownership ownershipOf(const struct stat& status) {
  return {.uid = status.st_uid, .gid = status.st_gid, .mode = status.st_mode};
}

bool asTheProductMakes(const Ownership& entry, const Ownership& parent, std::uint64_t permissions) {
  const bool passedDown = (parent.mode & S_ISGID) != 0;
  const std::uint64_t bits = entry.mode & 07777;
  const bool folder = S_ISDIR(entry.mode);
  const bool groupFits = entry.gid == 0 || (passedDown && entry.gid == parent.gid);
  const bool modeFits = bits == permissions || (folder && passedDown && bits == (S_ISGID | permissions));
  return entry.uid == 0 && groupFits && modeFits;
}

std::string stageRecordText(const StageRecord& record) {
  std::string text = std::string(kHeader) + "\n" + std::string(kOperationKey) + record.operation + "\n" +
                     std::string(kFilesystemKey) + record.filesystem + "\n" + std::string(kStageKey) +
                     std::to_string(record.stage) + "\n";
  for (const StageRecord::Entry& entry : record.entries) {
    text += std::string(entry.folder ? kFolderKey : kFileKey) + hexOf(entry.path) + "\n";
  }
  return text;
}

std::optional<StageRecord> readStageRecord(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const std::vector<std::string_view> lines = splitLines(text.substr(0, text.size() - 1));
  if (lines.size() < 4 || lines[0] != kHeader || !lines[1].starts_with(kOperationKey) ||
      !lines[2].starts_with(kFilesystemKey) || !lines[3].starts_with(kStageKey)) {
    return std::nullopt;
  }
  StageRecord record{.operation = std::string(lines[1].substr(kOperationKey.size())),
                     .filesystem = std::string(lines[2].substr(kFilesystemKey.size())),
                     .stage = 0,
                     .entries = {}};
  const std::string_view stage = lines[3].substr(kStageKey.size());
  const auto [end, error] = std::from_chars(stage.data(), stage.data() + stage.size(), record.stage);
  if (record.operation.empty() || record.filesystem.empty() || error != std::errc() ||
      end != stage.data() + stage.size() || record.stage == 0) {
    return std::nullopt;
  }
  for (std::size_t at = 4; at < lines.size(); ++at) {
    const std::string_view line = lines[at];
    const bool folder = line.starts_with(kFolderKey);
    if (!folder && !line.starts_with(kFileKey)) return std::nullopt;
    const std::optional<std::string> path =
        pathFromHexField(std::string(kPathHexKey) + std::string(line.substr((folder ? kFolderKey : kFileKey).size())));
    if (!path || path->empty()) return std::nullopt;
    record.entries.push_back({.path = *path, .folder = folder});
  }
  // Exactly the text the writer writes: nothing added, nothing left out.
  if (stageRecordText(record) != text) return std::nullopt;
  return record;
}

std::string_view proofWord(StageProof proof) {
  switch (proof) {
    case StageProof::own: return "OWN";
    case StageProof::empty: return "EMPTY";
    case StageProof::absent: return "ABSENT";
    case StageProof::commitBegun: return "COMMIT_BEGUN";
    case StageProof::notFolder: return "NOT_A_FOLDER";
    case StageProof::foreignStage: return "FOREIGN";
    case StageProof::recordMissing: return "RECORD_MISSING";
    case StageProof::recordUnreadable: return "RECORD_UNREADABLE";
    case StageProof::foreignRecord: return "RECORD_FOREIGN";
    case StageProof::otherOperation: return "RECORD_OTHER_OPERATION";
    case StageProof::otherFilesystem: return "RECORD_OTHER_FILESYSTEM";
    case StageProof::otherStage: return "RECORD_OTHER_STAGE";
    case StageProof::unlistedEntry: return "ENTRY_UNLISTED";
    case StageProof::foreignEntry: return "ENTRY_FOREIGN";
    case StageProof::linkedEntry: return "ENTRY_LINKED";
    case StageProof::linkedFolder: return "FOLDER_LINKED";
    case StageProof::notPlainEntry: return "ENTRY_NOT_PLAIN";
    case StageProof::unreadable: return "UNREADABLE";
  }
  return "UNREADABLE";
}

StageProof proveStage(int rootFd, const std::string& stageName, std::string_view operation,
                      std::string_view filesystem) {
  struct stat root {};
  struct stat top {};
  const std::optional<bool> stageThere = entryThere(rootFd, stageName, top);
  if (::fstat(rootFd, &root) != 0 || !stageThere) return StageProof::unreadable;
  const std::optional<StageRecord> beside = recordBeside(rootFd, stageName, operation, filesystem);
  // The commit's rename done, its record not yet removed.
  if (!*stageThere) return beside ? StageProof::own : StageProof::absent;
  if (!S_ISDIR(top.st_mode)) return StageProof::notFolder;
  if (!productsFolder(top, root)) return StageProof::foreignStage;
  const UniqueFd stage = openFolder(rootFd, stageName, top);
  if (!stage.valid()) return StageProof::unreadable;
  StageWalk walk;
  if (const std::optional<StageProof> fault = walk.walk(stage.get(), top, root.st_ino)) return *fault;
  // The folder the record beside names: the copy whose commit had begun, or
  // the DCP it published renamed back; only an empty one (a removal of an
  // earlier release stopped part-way) may go.
  if (beside && beside->stage == top.st_ino) {
    return walk.found().empty() ? StageProof::own : StageProof::commitBegun;
  }
  std::optional<StageProof> fault;
  const std::optional<std::string> text = recordAt(stage.get(), top, std::string(ev::kStageRecordName), fault);
  if (fault) return *fault;
  if (!text) return StageProof::recordMissing;
  // A writer stopped while writing its record leaves it empty, alone in
  // its stage: only root makes such a file there.
  if (text->empty() && walk.found().size() == 1) return StageProof::empty;
  return provenByRecord(*text, top, walk.found(), operation, filesystem);
}

bool ownRecordBeside(int rootFd, const std::string& stageName, std::string_view operation,
                     std::string_view filesystem) {
  return recordBeside(rootFd, stageName, operation, filesystem).has_value();
}

}  // namespace morve::guest::append
