// Descriptor-anchored work in the product's protected folders. Every folder
// and item the tools create, replace or delete is reached from an open
// folder without following links, and must be owned by the expected user,
// not writable by group or others, free of POSIX ACL entries and on the
// root folder's device; a folder swapped or moved between two steps stops
// the work instead of redirecting it.
//
// Locations ("/opt/QEL DCP Morve v2") are the machine's; the functions act
// on them below the system root (platform/paths.h), and a scope's `path`
// is the real path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "management/management_code.h"
#include "management/product_manifest.h"
#include "platform/unique_fd.h"

namespace morve::management {

// "directory", "file", "symlink" or "other".
const char* kind(const struct stat& status);
// Device, mode, inode and owner equal.
bool sameObject(const struct stat& a, const struct stat& b);
// lstat of the real path; nothing when it does not exist ("PATH_STAT_" + errno).
std::optional<struct stat> metadata(const std::string& path);
// Refuses any POSIX ACL beyond the owner, group and other bits, access or
// default ("ACL_PRESENT"); "ACL_READ" when the attributes cannot be read.
void noWritableACL(int fd);
// Group- or other-writable.
bool writableByOthers(const struct stat& status);
// The names in the open folder `fd` (read through a duplicate from its
// start), "." and ".." left out: `openCode` when it cannot be listed,
// `readCode` when the listing ends in an error.
std::vector<std::string> folderEntries(int fd, CodeText openCode, CodeText readCode);

class FileScope {
 public:
  // Opens `path` (a real path) as a root folder owned by `owner`.
  explicit FileScope(std::string path, uid_t owner = 0);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  const struct stat& identity() const { return identity_; }
  uid_t expectedUID() const { return expectedUID_; }

  void verify() const;
  // Parent folder descriptor and last component of a relative path; nothing
  // when a folder on the way does not exist.
  std::optional<std::pair<UniqueFd, std::string>> parent(std::string_view relative) const;
  // True when the item is gone; false for a folder that is not empty.
  bool remove(const PayloadNode& node) const;
  bool empty() const;
  bool removeRootIfEmpty() const;

 private:
  std::string path_;
  UniqueFd fd_;
  struct stat identity_ {};
  uid_t expectedUID_ = 0;
};

// Opens (and with `create` makes) the product folder or a folder below
// /var/lib by walking from the system root; `location` is the machine's.
FileScope protectedDirectory(std::string_view location, bool create);

// Children before their folders; one depth in reverse path order.
std::vector<PayloadNode> removalOrder(std::vector<PayloadNode> nodes);
// Removes the nodes through the scope, deepest first; the paths of folders
// that stayed (they hold undeclared items).
std::vector<std::string> removeKnown(const FileScope& scope, const std::vector<PayloadNode>& nodes);

// The staging area: Gorrin and the build's code manifest at its top, and
// under "Payload" a mirror of every absolute product path.
std::vector<PayloadNode> stagingNodes(const ProductManifest& manifest);
// What lies under the staging root is a subset of the staging nodes (with
// `complete`, exactly that set).
void validateExistingStage(const ProductManifest& manifest, bool complete);

}  // namespace morve::management
