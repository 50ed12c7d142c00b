/*
 * Holds the chosen sources as finished JSON items in one list, folders and a source disk side by
 * side, told apart by their "provider" text. A folder goes through the path checks, the resolving
 * of its path and the duplicate check before it is classified; a disk's item arrives already
 * built. A policy or identity error becomes part of the folder's item instead of stopping the
 * addition, so an added folder may still carry a refusal.
 */
#include "preparation-runner/source_selection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/dcp/dcp_classification.h"
#include "core/protocol/source_classification.h"
#include "core/protocol/source_item.h"
#include "core/source/filesystem_identity.h"
#include "platform/crypto.h"
#include "platform/unique_fd.h"

namespace morve::runner {
namespace {

namespace fs = std::filesystem;

struct Classification {
  RunnerMessages::SourceClassification verdict;
  std::uint64_t bytes = 0;
};

// The policy's verdict on the package folder `root`; every file below it
// that is not the package's own is listed as excluded.
Classification classify(const std::string& root) {
  Classification result;
  // Only the policy's own error becomes a verdict, with bytes left at 0; another exception leaves
  // addFolder before an item is stored.
  try {
    const V2DCPPackageFiles package = V2DCPSourceClassification::package(root);
    result.bytes = package.bytes;
    result.verdict = RunnerMessages::SourceClassification::ready(package.unnamed());
  } catch (const V2SourceClassificationError& error) {
    result.verdict = RunnerMessages::SourceClassification::refused(error.reasonCode(), error.detail());
  }
  return result;
}

// Where the folder lies, as the start's source-target separation checks it
// again: "READY" with the folder's filesystem identity and its digest, or
// "UNAVAILABLE" with the reason the identity could not be taken.
RunnerMessages::SourceLocation sourceLocation(const std::string& folder) {
  using RunnerMessages::SourceLocation;
  try {
    const V2SourceFilesystemIdentity identity = V2SourceFilesystemIdentity::observe(folder);
    return SourceLocation::ready(RunnerMessages::SourceFolderIdentity::of(identity), identity.selectionDigest());
  } catch (const V2SourceIdentityError& error) {
    return SourceLocation::unavailable(error.what());
  }
}

// The same resolved path gives the same id, so the id serves as the duplicate key too: 7
// characters of prefix and 32 hex digits, 39 in all.
std::string itemId(const std::string& resolved) {
  return "folder-" + sha256Hex(resolved).substr(0, 32);
}

}  // namespace

FolderAddition SourceSelection::addFolder(const std::string& path, std::string& diagnostic) {
  if (path.empty() || path.front() != '/') {
    diagnostic = "SOURCE_PATH_INVALID";
    return FolderAddition::refused;
  }
  struct stat status {};
  // lstat looks at the entry itself, so a path ending in a link's name fails S_ISDIR; links among
  // the parent folders are still resolved by canonical below.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    diagnostic = "SOURCE_FOLDER_UNAVAILABLE";
    return FolderAddition::refused;
  }
  std::error_code error;
  const std::string resolved = fs::canonical(path, error).string();
  if (error) {
    diagnostic = "SOURCE_FOLDER_UNAVAILABLE";
    return FolderAddition::refused;
  }
  const std::string id = itemId(resolved);
  for (const nlohmann::json& item : items_) {
    // The earlier item keeps its verdict and `diagnostic` stays untouched. The key is read without
    // a fallback, so a disk's item needs an "id" as well.
    if (item["id"] == id) return FolderAddition::alreadySelected;
  }
  Classification classification = classify(resolved);
  items_.push_back(RunnerMessages::SourceItem::folder(id, fs::path(resolved).filename().string(), resolved,
                                                     classification.bytes, std::move(classification.verdict),
                                                     sourceLocation(resolved))
                       .toJson());
  return FolderAddition::added;
}

bool SourceSelection::addDisk(nlohmann::json item) {
  // Each held disk yields one entry even if its serial is missing, so an empty list means no disk;
  // folders do not count.
  if (!physicalSerials().empty()) return false;
  items_.push_back(std::move(item));
  return true;
}

void SourceSelection::keepListedDisks(const std::vector<app::MediaItem>& listed) {
  std::erase_if(items_, [&](const nlohmann::json& item) {
    if (item.value("provider", "") != "ExtMediaSource") return false;
    return std::none_of(listed.begin(), listed.end(), [&](const app::MediaItem& disk) {
      // All four values must agree: the serial alone would also match the same stick plugged in
      // again. An empty listing drops the held disk.
      return item.value("serialSHA256", "") == disk.physicalID.serialSHA256 &&
             item.value("wholeDisk", "") == disk.wholeDisk &&
             item.value("mediaRegistryID", std::uint64_t{0}) == disk.physicalID.mediaRegistryID &&
             item.value("usbRegistryID", std::uint64_t{0}) == disk.physicalID.usbRegistryID;
    });
  });
}

std::vector<std::string> SourceSelection::physicalSerials() const {
  std::vector<std::string> serials;
  for (const nlohmann::json& item : items_) {
    if (item.value("provider", "") == "ExtMediaSource") serials.push_back(item.value("serialSHA256", ""));
  }
  return serials;
}

bool SourceSelection::exclude(const std::string& sourceId) {
  for (auto item = items_.begin(); item != items_.end(); ++item) {
    if ((*item)["id"] == sourceId) {
      // erase invalidates the iterator, so the loop must end here.
      items_.erase(item);
      return true;
    }
  }
  return false;
}

std::vector<RunnerMessages::SourceRow> SourceSelection::rows() const {
  std::vector<RunnerMessages::SourceRow> rows;
  for (const nlohmann::json& item : items_) rows.push_back({item.value("id", ""), item.value("name", "")});
  return rows;
}

// Parentheses turn the vector into a JSON array, [] when nothing is selected; braces could wrap it
// in a second array.
nlohmann::json SourceSelection::items() const { return nlohmann::json(items_); }

}  // namespace morve::runner
