/*
 * Keeps one access entry per normalised folder path and gives it back when nothing needs it.
 * beginSelection opens entries and lists them under an owner, observeSelectedPaths replaces the
 * selected set, and finishSelection drops an owner; the last two end in releaseUnused. Nothing is
 * released there until observeSelectedPaths has allowed it, and uncertain owners block it until
 * ownersDidClose.
 */
#include "app/model/source_folder_access.h"

#include <filesystem>
#include <stdexcept>

#include "app/model/runner_json.h"
#include "platform/uuid.h"

namespace morve::app {
namespace {

// Works on the text alone, without resolving symbolic links: "/a/b/../c/" becomes "/a/c", so both
// spellings share one key. The root "/" keeps its slash.
std::string standardized(const std::string& path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

}  // namespace

SourceFolderAccess::SourceFolderAccess(Start start, Stop stop) : start_(std::move(start)), stop_(std::move(stop)) {
  // The default reports success, so entries count as started and later get their stop_ call.
  if (!start_) start_ = [](const std::string&) { return true; };
  if (!stop_) stop_ = [](const std::string&) {};
}

SourceFolderAccess::~SourceFolderAccess() {
  for (const auto& [key, entry] : access_) {
    if (entry.started) stop_(entry.original);
  }
}

std::string SourceFolderAccess::beginSelection(const std::vector<std::string>& folders) {
  if (folders.empty()) throw std::invalid_argument("fileReadUnsupportedScheme");
  // All paths are checked before anything is recorded, so a bad one leaves neither an owner nor an
  // opened folder behind.
  for (const auto& folder : folders) {
    if (!folder.starts_with("/")) throw std::invalid_argument("fileReadUnsupportedScheme");
  }
  const std::string owner = Uuid::random().uppercase();
  auto& chosen = pending_[owner];
  for (const auto& folder : folders) chosen.insert(standardized(folder));
  for (const auto& folder : folders) {
    const std::string key = standardized(folder);
    const auto found = access_.find(key);
    // A started folder is not started again, even for another owner, so a single stop_ balances
    // it.
    if (found != access_.end() && found->second.started) continue;
    const bool started = start_(folder);
    // A failed retry leaves the earlier entry alone. A first failure is still recorded, with
    // started false: cleanup can name the folder, but stop_ is not called for it.
    if (found != access_.end() && !started) continue;
    access_[key] = Access{folder, started};
  }
  return owner;
}

void SourceFolderAccess::finishSelection(const std::string& owner) {
  pending_.erase(owner);
  releaseUnused();
}

void SourceFolderAccess::observeSelectedPaths(const std::vector<std::string>& paths, bool mayRelease) {
  selected_.clear();
  for (const auto& path : paths) selected_.insert(standardized(path));
  releasesAllowed_ = mayRelease;
  releaseUnused();
}

void SourceFolderAccess::ownersDidClose() {
  for (const auto& [key, entry] : access_) {
    if (entry.started) stop_(entry.original);
  }
  access_.clear();
  pending_.clear();
  selected_.clear();
  // The next use must be allowed to release anew by observeSelectedPaths.
  releasesAllowed_ = false;
  uncertainOwners_ = false;
}

std::vector<std::string> SourceFolderAccess::selectedPathsForCleanup() const {
  // While a hand-over is open or ownership is uncertain, the answer is an empty list, the same as
  // for no selection.
  if (!pending_.empty() || uncertainOwners_) return {};
  std::vector<std::string> paths;
  for (const auto& path : selected_) {
    if (const auto found = access_.find(path); found != access_.end()) paths.push_back(found->second.original);
  }
  return paths;
}

void SourceFolderAccess::releaseUnused() {
  if (!releasesAllowed_ || uncertainOwners_) return;
  std::set<std::string> keep = selected_;
  for (const auto& [owner, paths] : pending_) keep.insert(paths.begin(), paths.end());
  // The keys are copied first because the loop below erases from the map.
  std::vector<std::string> keys;
  for (const auto& [key, entry] : access_) keys.push_back(key);
  for (const auto& key : keys) {
    if (keep.contains(key)) continue;
    // The entry is copied so that its original path outlives the erase and stop_ gets the spelling
    // that start_ got.
    const Access entry = access_.at(key);
    access_.erase(key);
    if (entry.started) stop_(entry.original);
  }
}

// An empty list and nothing differ: items that are all "ExtMediaSource" give an empty list, while
// one unknown provider or relative path makes the whole answer nothing.
std::optional<std::vector<std::string>> SourceFolderAccess::selectedFolderPaths(const nlohmann::json* items) {
  if (items == nullptr || !items->is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& item : *items) {
    if (!item.is_object()) return std::nullopt;
    const auto provider = RunnerJson::text(item, "provider");
    if (!provider) return std::nullopt;
    if (*provider == "ExtMediaSource") continue;
    if (*provider != "FolderSource") return std::nullopt;
    const auto path = RunnerJson::text(item, "sourcePath");
    if (!path || !path->starts_with("/")) return std::nullopt;
    paths.push_back(*path);
  }
  return paths;
}

}  // namespace morve::app
