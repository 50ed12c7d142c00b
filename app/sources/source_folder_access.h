// The chosen source folders as the application hands them to the
// preparation runner: the access it holds to each chosen folder while a
// hand-over runs or the runner lists it, whether a newly chosen folder is
// new, already selected or a possible duplicate, and the check of the
// folder panel's result. Folders are absolute paths; on Linux a folder's
// access is a descriptor of it held open (the stand-in of security-scoped
// access), so the folder chosen is the folder kept.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/protocol/source_item.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve::app {

enum class SourceFolderErrorCode { fileReadUnsupportedScheme };
const char* name(SourceFolderErrorCode code);
using SourceFolderError = FamilyError<SourceFolderErrorCode>;

// "." and ".." resolved, no trailing slash; links are not followed.
std::string standardizedPath(const std::string& path);

class SourceFolderAccess {
 public:
  using Start = std::function<bool(const std::string& chosen)>;
  using Stop = std::function<void(const std::string& chosen)>;

  // With neither function: a descriptor of each folder held from start to
  // stop. With one: the missing start grants without holding anything, the
  // missing stop gives nothing back.
  explicit SourceFolderAccess(Start start = {}, Stop stop = {});
  ~SourceFolderAccess();
  SourceFolderAccess(const SourceFolderAccess&) = delete;
  SourceFolderAccess& operator=(const SourceFolderAccess&) = delete;

  // Opens access to the chosen folders under a new owner. Throws
  // fileReadUnsupportedScheme for an empty list or a path that is not
  // absolute, changing nothing.
  Uuid beginSelection(const std::vector<std::string>& folders);
  void finishSelection(const Uuid& owner);
  void observeSelectedPaths(const std::vector<std::string>& paths, bool mayRelease);
  void holdForUncertainOwners();
  void ownersDidClose();

  std::vector<std::string> selectedPathsForCleanup() const;
  bool referencesReleased() const;
  bool uncertainOwners() const { return uncertainOwners_; }

  // The "FolderSource" paths of a reply's items; nothing when the reply
  // named none in their form (absent, not a list of objects), or an item
  // has no provider, an unknown one or a folder path that is not absolute.
  static std::optional<std::vector<std::string>> selectedFolderPaths(
      const std::optional<std::vector<RunnerMessages::SourceItem>>& items);

 private:
  struct Access {
    std::string chosen;
    bool started = false;
  };

  void releaseUnused();

  Start start_;
  Stop stop_;
  std::map<std::string, Access> access_;
  // By the owner's lowercase text.
  std::map<std::string, std::set<std::string>> pending_;
  std::set<std::string> selected_;
  bool releasesAllowed_ = false;
  bool uncertainOwners_ = false;
};

enum class FolderDisposition { add, alreadySelected, possibleDuplicate };

// Against the runner's source items: the very folder of a selected source
// the runner located on a local filesystem (same device and inode, by any
// path) is already selected; one that cannot be shown to be it is a
// possible duplicate; anything else is new.
FolderDisposition folderDisposition(const std::string& folder, const std::vector<RunnerMessages::SourceItem>& items);

// The runner's refusal of a duplicate source package.
bool isDuplicateRejection(const std::string& domain, const Json& userInfo);

// The folder panel's result: nothing when cancelled or empty; the list
// unchanged when every path is absolute; else fileReadUnsupportedScheme.
std::optional<std::vector<std::string>> acceptedFolders(bool confirmed, const std::vector<std::string>& folders);

}  // namespace morve::app
