#include "guest/program/stage_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/model/append_events.h"
#include "core/model/entry_names.h"
#include "guest/program/events.h"
#include "platform/lines.h"
#include "platform/unique_fd.h"

namespace morve::guest::append {

namespace {

namespace ev = append_events;

constexpr std::string_view kHeader = "MORVE_APPEND_STAGE_V1";
constexpr std::string_view kOperationKey = "operation=";
constexpr std::string_view kFilesystemKey = "filesystem=";
constexpr std::string_view kFolderKey = "folder=";
constexpr std::string_view kFileKey = "file=";
// A record lists at most what a DCP holds; far below this.
constexpr off_t kRecordLimit = 4 << 20;

struct Found {
  std::string path;
  struct stat status {};
};

// Every entry below the folder `fd`, paths relative to it; false when one
// cannot be read.
bool entriesBelow(int fd, const std::string& prefix, std::vector<Found>& found) {
  const std::optional<std::vector<std::string>> names = namesIn(fd);
  if (!names) return false;
  for (const std::string& name : *names) {
    Found entry{.path = prefix.empty() ? name : prefix + "/" + name};
    if (::fstatat(fd, name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const bool folder = S_ISDIR(entry.status.st_mode);
    const std::string path = entry.path;
    found.push_back(std::move(entry));
    if (folder) {
      const UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid() || !entriesBelow(child.get(), path, found)) return false;
    }
  }
  return true;
}

// The record's text at `name` under `fd`: nothing when there is no such
// entry; `bad` when it is there but no regular file of one name within the
// limit, or cannot be read.
std::optional<std::string> recordAt(int fd, const std::string& name, bool& bad) {
  const UniqueFd file(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    bad = errno != ENOENT;
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      status.st_size > kRecordLimit) {
    bad = true;
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      bad = true;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace

std::optional<std::vector<std::string>> namesIn(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool listed = errno == 0;
  ::closedir(dir);
  if (!listed) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

std::string stageRecordText(const StageRecord& record) {
  std::string text = std::string(kHeader) + "\n" + std::string(kOperationKey) + record.operation + "\n" +
                     std::string(kFilesystemKey) + record.filesystem + "\n";
  for (const StageRecord::Entry& entry : record.entries) {
    text += std::string(entry.folder ? kFolderKey : kFileKey) + hexOf(entry.path) + "\n";
  }
  return text;
}

std::optional<StageRecord> readStageRecord(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const std::vector<std::string_view> lines = splitLines(text.substr(0, text.size() - 1));
  if (lines.size() < 3 || lines[0] != kHeader || !lines[1].starts_with(kOperationKey) ||
      !lines[2].starts_with(kFilesystemKey)) {
    return std::nullopt;
  }
  StageRecord record{.operation = std::string(lines[1].substr(kOperationKey.size())),
                     .filesystem = std::string(lines[2].substr(kFilesystemKey.size())),
                     .entries = {}};
  if (record.operation.empty() || record.filesystem.empty()) return std::nullopt;
  for (std::size_t at = 3; at < lines.size(); ++at) {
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
    case StageProof::notFolder: return "NOT_A_FOLDER";
    case StageProof::recordMissing: return "RECORD_MISSING";
    case StageProof::recordUnreadable: return "RECORD_UNREADABLE";
    case StageProof::otherOperation: return "RECORD_OTHER_OPERATION";
    case StageProof::otherFilesystem: return "RECORD_OTHER_FILESYSTEM";
    case StageProof::unlistedEntry: return "ENTRY_UNLISTED";
    case StageProof::linkedEntry: return "ENTRY_LINKED";
    case StageProof::notPlainEntry: return "ENTRY_NOT_PLAIN";
    case StageProof::unreadable: return "UNREADABLE";
  }
  return "UNREADABLE";
}

StageProof proveStage(int rootFd, const std::string& stageName, std::string_view operation,
                      std::string_view filesystem) {
  const std::string sibling = stageName + std::string(ev::kStageRecordSiblingSuffix);
  const std::string recordName(ev::kStageRecordName);
  struct stat top {};
  const bool stageThere = ::fstatat(rootFd, stageName.c_str(), &top, AT_SYMLINK_NOFOLLOW) == 0;
  if (!stageThere && errno != ENOENT) return StageProof::unreadable;
  bool bad = false;
  std::optional<std::string> text;
  std::vector<Found> found;
  if (stageThere) {
    if (!S_ISDIR(top.st_mode)) return StageProof::notFolder;
    const UniqueFd stage(::openat(rootFd, stageName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stage.valid() || !entriesBelow(stage.get(), "", found)) return StageProof::unreadable;
    text = recordAt(stage.get(), recordName, bad);
    if (bad) return StageProof::recordUnreadable;
  }
  // The commit moved the record beside the stage just before its rename.
  const bool besideThere = [&] {
    struct stat status {};
    return ::fstatat(rootFd, sibling.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  }();
  if (!text && besideThere) {
    text = recordAt(rootFd, sibling, bad);
    if (bad || !text) return StageProof::recordUnreadable;
  }
  if (!stageThere && !besideThere) return StageProof::absent;
  const bool onlyRecord = std::all_of(found.begin(), found.end(), [&](const Found& entry) {
    return entry.path == recordName;
  });
  // A writer stopped between making its stage and writing its record
  // leaves an empty folder, or one holding nothing but an empty record.
  if (stageThere && onlyRecord && !besideThere && (!text || text->empty())) return StageProof::empty;
  if (!text) return StageProof::recordMissing;
  const std::optional<StageRecord> record = readStageRecord(*text);
  if (!record) return StageProof::recordUnreadable;
  if (record->operation != operation) return StageProof::otherOperation;
  if (record->filesystem != filesystem) return StageProof::otherFilesystem;
  std::set<std::pair<std::string, bool>> listed;
  for (const StageRecord::Entry& entry : record->entries) listed.insert({entry.path, entry.folder});
  for (const Found& entry : found) {
    if (entry.path == recordName) continue;
    const bool folder = S_ISDIR(entry.status.st_mode);
    if (!folder && !S_ISREG(entry.status.st_mode)) return StageProof::notPlainEntry;
    if (!folder && entry.status.st_nlink != 1) return StageProof::linkedEntry;
    if (!listed.contains({entry.path, folder})) return StageProof::unlistedEntry;
  }
  return StageProof::own;
}

}  // namespace morve::guest::append
