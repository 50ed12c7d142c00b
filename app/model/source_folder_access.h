// The bookkeeping of access to the source folders the user chose: every
// hand-over opens its folders' access under an owner of its own, the
// runner's replies tell which folders are selected, and a folder's access is
// given back once no open owner and no selected source needs it, only while
// the workspace allows releases and is sure who owns the folders.
//
// On Linux a chosen folder needs no grant to be read; `start` and `stop`
// stand where the platform's scoped access would be taken and given back,
// and are injected.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morve::app {

class SourceFolderAccess {
 public:
  using Start = std::function<bool(const std::string& path)>;
  using Stop = std::function<void(const std::string& path)>;

  explicit SourceFolderAccess(Start start = {}, Stop stop = {});
  ~SourceFolderAccess();
  SourceFolderAccess(const SourceFolderAccess&) = delete;
  SourceFolderAccess& operator=(const SourceFolderAccess&) = delete;

  // Opens the chosen folders (absolute paths) under a new owner; throws
  // std::invalid_argument for an empty list or a path that is not absolute.
  std::string beginSelection(const std::vector<std::string>& folders);
  void finishSelection(const std::string& owner);
  void observeSelectedPaths(const std::vector<std::string>& paths, bool mayRelease);
  void holdForUncertainOwners() { uncertainOwners_ = true; }
  void ownersDidClose();

  std::vector<std::string> selectedPathsForCleanup() const;
  bool referencesReleased() const { return access_.empty() && pending_.empty(); }
  bool uncertainOwners() const { return uncertainOwners_; }

  // The "FolderSource" paths of a reply's items; none when any item is not
  // understood.
  static std::optional<std::vector<std::string>> selectedFolderPaths(const nlohmann::json* items);

 private:
  struct Access {
    std::string original;
    bool started = false;
  };

  void releaseUnused();

  Start start_;
  Stop stop_;
  std::map<std::string, Access> access_;
  std::map<std::string, std::set<std::string>> pending_;
  std::set<std::string> selected_;
  bool releasesAllowed_ = false;
  bool uncertainOwners_ = false;
};

}  // namespace morve::app
