// The runner's source selection: the DCP folders the application added,
// each checked by the DCP source policy of the core when it is added, and
// the source rows and items the replies carry.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/protocol/runner_messages.h"
#include "disk-listing/media_listing.h"

namespace morve::runner {

enum class FolderAddition { added, alreadySelected, refused };

class SourceSelection {
 public:
  // Checks the folder `path` and adds it as one source item; a folder
  // already selected (the same folder by its resolved path) is not added
  // twice. A path that is not an absolute path to a folder (a link is not
  // followed) is refused without an item.
  FolderAddition addFolder(const std::string& path, std::string& diagnostic);

  // Adds the source disk's item (ext_source.h); at most one disk is a
  // source at a time, so false while one is held.
  bool addDisk(nlohmann::json item);

  // Lets go of every source disk that `listed` (a fresh listing) no longer
  // shows with the same name and registry entries: one pulled out or
  // plugged in again is no longer the disk the user chose.
  void keepListedDisks(const std::vector<app::MediaItem>& listed);

  // The serial digests of the source disks held.
  std::vector<std::string> physicalSerials() const;

  // Removes the item `sourceId`; false when there is none.
  bool exclude(const std::string& sourceId);

  // {"id", "name"} per item, in the order of selection.
  std::vector<RunnerMessages::SourceRow> rows() const;
  // Each item: "id", "name", "provider" ("FolderSource"), "sourcePath",
  // "bytes" and "sourceClassification" ("state" "READY" with the
  // "excludedFiles" that are not part of the package, or "REFUSED" with one
  // detail: "reason" and "path") and "sourceLocation" ("state" "READY"
  // with the folder's filesystem identity as "selection" and its "digest",
  // or "UNAVAILABLE" with the "reason").
  nlohmann::json items() const;

 private:
  std::vector<nlohmann::json> items_;
};

}  // namespace morve::runner
