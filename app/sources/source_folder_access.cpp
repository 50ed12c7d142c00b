#include "app/sources/source_folder_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "app/sources/held_folder_access.h"
#include "core/source/filesystem_identity.h"
#include "platform/json_fields.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;

const std::set<std::string>& localSourceClasses() {
  static const std::set<std::string> classes = {"LOCAL_APFS", "LOCAL_APFS_EXTERNAL", "LOCAL_HFS"};
  return classes;
}

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

struct Directory {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

std::optional<std::string> canonicalForm(const std::string& path) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return standardizedPath(resolved.string());
}

// The device number in the encoding the runner reports ("st_dev").
std::optional<Directory> directoryOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  const std::uint64_t device = sourceDeviceNumber(status.st_dev);
  if (device == 0 || status.st_ino == 0) return std::nullopt;
  return Directory{path, device, static_cast<std::uint64_t>(status.st_ino)};
}

bool locatedLocally(const RunnerMessages::SourceItem& item, const Directory& directory) {
  if (!item.location || !item.location->isReady() || !item.location->selection) return false;
  const RunnerMessages::SourceFolderIdentity& selection = *item.location->selection;
  return localSourceClasses().contains(selection.sourceClass) && selection.device == directory.device &&
         selection.inode == directory.inode;
}

}  // namespace

const char* name(SourceFolderErrorCode) { return "fileReadUnsupportedScheme"; }

std::string standardizedPath(const std::string& path) {
  std::string normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

SourceFolderAccess::SourceFolderAccess(Start start, Stop stop) : start_(std::move(start)), stop_(std::move(stop)) {
  if (!start_ && !stop_) {
    HeldFolderAccess held = heldFolderAccess();
    start_ = std::move(held.start);
    stop_ = std::move(held.stop);
  }
  if (!start_) start_ = [](const std::string&) { return true; };
  if (!stop_) stop_ = [](const std::string&) {};
}

SourceFolderAccess::~SourceFolderAccess() {
  for (const auto& [key, entry] : access_) {
    if (entry.started) stop_(entry.chosen);
  }
}

Uuid SourceFolderAccess::beginSelection(const std::vector<std::string>& folders) {
  if (folders.empty()) throw SourceFolderError(SourceFolderErrorCode::fileReadUnsupportedScheme);
  for (const std::string& folder : folders) {
    if (!absolute(folder)) throw SourceFolderError(SourceFolderErrorCode::fileReadUnsupportedScheme);
  }
  const Uuid owner = Uuid::random();
  std::set<std::string>& keys = pending_[owner.lowercase()];
  for (const std::string& folder : folders) keys.insert(standardizedPath(folder));
  for (const std::string& folder : folders) {
    const std::string key = standardizedPath(folder);
    const auto existing = access_.find(key);
    if (existing != access_.end() && existing->second.started) continue;
    const bool started = start_(folder);
    if (existing != access_.end() && !started) continue;
    access_[key] = Access{folder, started};
  }
  return owner;
}

void SourceFolderAccess::finishSelection(const Uuid& owner) {
  pending_.erase(owner.lowercase());
  releaseUnused();
}

void SourceFolderAccess::observeSelectedPaths(const std::vector<std::string>& paths, bool mayRelease) {
  selected_.clear();
  for (const std::string& path : paths) selected_.insert(standardizedPath(path));
  releasesAllowed_ = mayRelease;
  releaseUnused();
}

void SourceFolderAccess::holdForUncertainOwners() { uncertainOwners_ = true; }

void SourceFolderAccess::ownersDidClose() {
  for (const auto& [key, entry] : access_) {
    if (entry.started) stop_(entry.chosen);
  }
  access_.clear();
  pending_.clear();
  selected_.clear();
  releasesAllowed_ = false;
  uncertainOwners_ = false;
}

void SourceFolderAccess::releaseUnused() {
  if (!releasesAllowed_ || uncertainOwners_) return;
  std::set<std::string> keep = selected_;
  for (const auto& [owner, keys] : pending_) keep.insert(keys.begin(), keys.end());
  for (auto entry = access_.begin(); entry != access_.end();) {
    if (keep.contains(entry->first)) {
      ++entry;
      continue;
    }
    const Access released = entry->second;
    entry = access_.erase(entry);
    if (released.started) stop_(released.chosen);
  }
}

std::vector<std::string> SourceFolderAccess::selectedPathsForCleanup() const {
  if (!pending_.empty() || uncertainOwners_) return {};
  std::vector<std::string> paths;
  for (const std::string& key : selected_) {  // a set: ascending order
    if (const auto entry = access_.find(key); entry != access_.end()) paths.push_back(entry->second.chosen);
  }
  return paths;
}

bool SourceFolderAccess::referencesReleased() const { return access_.empty() && pending_.empty(); }

std::optional<std::vector<std::string>> SourceFolderAccess::selectedFolderPaths(
    const std::optional<std::vector<RunnerMessages::SourceItem>>& items) {
  if (!items) return std::nullopt;
  std::vector<std::string> paths;
  for (const RunnerMessages::SourceItem& item : *items) {
    if (item.isDisk()) continue;
    const std::string* path = item.folderPath();
    if (path == nullptr || !absolute(*path)) return std::nullopt;
    paths.push_back(*path);
  }
  return paths;
}

FolderDisposition folderDisposition(const std::string& folder, const std::vector<RunnerMessages::SourceItem>& items) {
  if (!absolute(folder)) return FolderDisposition::add;
  const auto canonical = canonicalForm(folder);
  if (!canonical) return FolderDisposition::add;
  const auto directory = directoryOf(*canonical);
  for (const RunnerMessages::SourceItem& item : items) {
    const std::string* path = item.folderPath();
    if (path == nullptr || !absolute(*path)) continue;
    const auto itemCanonical = canonicalForm(*path);
    if (!itemCanonical) continue;
    const auto itemDirectory = directoryOf(*itemCanonical);
    const bool sameIdentity = directory && itemDirectory && directory->device == itemDirectory->device &&
                              directory->inode == itemDirectory->inode;
    const bool samePath = *canonical == *itemCanonical;
    if (samePath && !sameIdentity) return FolderDisposition::possibleDuplicate;
    if (!sameIdentity) continue;
    return locatedLocally(item, *directory) ? FolderDisposition::alreadySelected : FolderDisposition::possibleDuplicate;
  }
  return FolderDisposition::add;
}

bool isDuplicateRejection(const std::string& domain, const Json& userInfo) {
  if (domain != "DUPLICATE_SOURCE_PACKAGE" || !userInfo.is_object()) return false;
  const auto flag = userInfo.find("workspaceRequestRejected");
  return flag != userInfo.end() && flag->is_boolean() && flag->get<bool>();
}

std::optional<std::vector<std::string>> acceptedFolders(bool confirmed, const std::vector<std::string>& folders) {
  if (!confirmed || folders.empty()) return std::nullopt;
  for (const std::string& folder : folders) {
    if (!absolute(folder)) throw SourceFolderError(SourceFolderErrorCode::fileReadUnsupportedScheme);
  }
  return folders;
}

}  // namespace morve::app
