/*
 * Opens, checks and empties the product's folders without following links below the system root. A
 * FileScope holds one folder open with the identity it had at that moment; parent walks down from
 * that descriptor, remove deletes one manifest item, and removeKnown runs a whole list from the
 * deepest item up. protectedDirectory checks or makes the folders leading to a scope.
 * validateExistingStage compares a staging tree with the nodes the manifest implies. A failed
 * check throws at once, and what was removed before it stays removed.
 */
#include "management/file_scope.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "management/management_error.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace morve::management {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// The POSIX ACL attribute: a 4-byte version, then 8-byte entries whose first
// two bytes are the tag. The owner, owning group and other entries are the
// mode bits themselves; any other entry, or any default entry, is an ACL.
constexpr std::uint16_t kUserObj = 0x01, kGroupObj = 0x04, kOther = 0x20;

// Entries of one ACL attribute: nothing when it is absent.
std::optional<std::vector<std::uint16_t>> aclTags(int fd, const char* attribute) {
  // Room for 512 entries; a longer attribute makes fgetxattr fail and is reported as ACL_READ
  // instead of being judged in part.
  std::array<unsigned char, 4 + 8 * 512> buffer{};
  const ssize_t size = ::fgetxattr(fd, attribute, buffer.data(), buffer.size());
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
    throw ManagementError("ACL_READ");
  }
  // A whole attribute is 4 + 8n bytes: 28 bytes are three entries, while 30 are refused.
  if (size < 4 || (size - 4) % 8 != 0) throw ManagementError("ACL_READ");
  std::vector<std::uint16_t> tags;
  for (ssize_t at = 4; at < size; at += 8) {
    std::uint16_t tag = 0;
    std::memcpy(&tag, buffer.data() + at, sizeof tag);
    tags.push_back(tag);
  }
  return tags;
}

std::string real(std::string_view location) { return underSystemRoot(location); }

}  // namespace

const char* kind(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return "directory";
  if (S_ISREG(status.st_mode)) return "file";
  if (S_ISLNK(status.st_mode)) return "symlink";
  return "other";
}

// The mode holds the permission bits as well as the type, so a chmod between two looks also counts
// as a different object.
bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_mode == b.st_mode && a.st_ino == b.st_ino && a.st_uid == b.st_uid;
}

bool writableByOthers(const struct stat& status) { return (status.st_mode & 022) != 0; }

std::optional<struct stat> metadata(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return status;
  if (errno == ENOENT) return std::nullopt;
  throw errnoError("PATH_STAT_", errno);
}

// Refuses more than writable lists: a named user or group with read access alone is refused too. A
// default list passes only when it is absent or has no entries.
void noWritableACL(int fd) {
  if (const auto tags = aclTags(fd, "system.posix_acl_access")) {
    for (const std::uint16_t tag : *tags) {
      if (tag != kUserObj && tag != kGroupObj && tag != kOther) throw ManagementError("ACL_PRESENT");
    }
  }
  if (const auto tags = aclTags(fd, "system.posix_acl_default"); tags && !tags->empty()) {
    throw ManagementError("ACL_PRESENT");
  }
}

std::vector<std::string> folderEntries(int fd, CodeText openCode, CodeText readCode) {
  // fdopendir takes over the descriptor and closedir closes it, so a duplicate is used and the
  // caller's stays open. The two share one read position, hence the rewind, without which a second
  // listing of the same folder would start at the end.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
  if (stream == nullptr) {
    if (copy >= 0) ::close(copy);
    throw ManagementError(openCode);
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) throw ManagementError(readCode);
  return names;
}

FileScope::FileScope(std::string path, uid_t owner) : path_(std::move(path)), expectedUID_(owner) {
  fd_ = UniqueFd(::open(path_.c_str(), kFolderFlags));
  if (!fd_) throw errnoError("ROOT_OPEN_", errno);
  require(::fstat(fd_.get(), &identity_) == 0, "ROOT_STAT");
  require(identity_.st_uid == expectedUID_ && !writableByOthers(identity_), "ROOT_PROTECTION");
  noWritableACL(fd_.get());
}

// Compares what the path leads to now with what was opened: the descriptor would go on working in
// a folder that had been moved away.
void FileScope::verify() const {
  const std::optional<struct stat> now = metadata(path_);
  require(now.has_value(), "ROOT_MOVED");
  require(now->st_dev == identity_.st_dev && now->st_ino == identity_.st_ino &&
              now->st_mode == identity_.st_mode && now->st_uid == identity_.st_uid,
          "ROOT_CHANGED");
}

// For "a/b/c" this opens a, then b, and returns b's descriptor with the name "c"; for "c" alone it
// returns a duplicate of the root. Nothing is returned when a folder on the way is missing. Each
// step must have the same owner and lie on the same device, so a mount inside the tree is refused.
std::optional<std::pair<UniqueFd, std::string>> FileScope::parent(std::string_view relative) const {
  validateRelative(relative);
  verify();
  UniqueFd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  require(static_cast<bool>(current), "ROOT_DUP");
  const std::vector<std::string> components = pathComponents(relative);
  for (std::size_t index = 0; index + 1 < components.size(); ++index) {
    UniqueFd next(::openat(current.get(), components[index].c_str(), kFolderFlags));
    if (!next) {
      if (errno == ENOENT) return std::nullopt;
      throw errnoError("PARENT_OPEN_", errno);
    }
    struct stat status {};
    require(::fstat(next.get(), &status) == 0 && status.st_uid == expectedUID_ && !writableByOthers(status) &&
                status.st_dev == identity_.st_dev,
            "PARENT_PROTECTION");
    noWritableACL(next.get());
    current = std::move(next);
  }
  return std::make_pair(std::move(current), components.back());
}

// True means the item is gone, including when it or its parent was absent already, so a repeated
// removal succeeds. False means just one thing: a folder that still holds something.
bool FileScope::remove(const PayloadNode& node) const {
  auto folder = parent(node.path);
  if (!folder) return true;
  const auto& [parentFd, name] = *folder;
  struct stat status {};
  if (::fstatat(parentFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    throw errnoError("NODE_STAT_", errno);
  }
  // An item of another kind than the manifest's, such as a file where a link belongs, is left
  // alone and stops the removal.
  require(node.kind == kind(status) && status.st_dev == identity_.st_dev && status.st_uid == expectedUID_,
          "NODE_TYPE_OR_OWNER");
  verify();
  const bool folderNode = node.kind == "directory";
  if (::unlinkat(parentFd.get(), name.c_str(), folderNode ? AT_REMOVEDIR : 0) == 0) return true;
  if (errno == ENOENT) return true;
  if (errno == ENOTEMPTY && folderNode) return false;
  throw errnoError("NODE_REMOVE_", errno);
}

bool FileScope::empty() const { return folderEntries(fd_.get(), "READDIR_OPEN", "READDIR_FAILED").empty(); }

bool FileScope::removeRootIfEmpty() const {
  verify();
  if (!empty()) return false;
  if (::rmdir(path_.c_str()) == 0) return true;
  // Something may have been added after the check above; rmdir refuses a folder that is not empty,
  // so that counts as kept, not as a failure.
  if (errno == ENOTEMPTY) return false;
  throw errnoError("ROOT_REMOVE_", errno);
}

FileScope protectedDirectory(std::string_view location, bool create) {
  require(location.starts_with("/var/lib/") || location == ProductManifest::product, "PROTECTED_ROOT_SCOPE");
  const std::string rootPath = systemRoot().empty() ? std::string("/") : systemRoot();
  UniqueFd current(::open(rootPath.c_str(), kFolderFlags));
  require(static_cast<bool>(current), "ANCESTOR_OPEN");
  std::string walked;
  for (const std::string& component : pathComponents(location)) {
    walked += "/" + component;
    // These three are not created even when create is set; their absence ends in ANCESTOR_MISSING.
    const bool systemFolder = walked == "/var" || walked == "/var/lib" || walked == "/opt";
    struct stat status {};
    if (::fstatat(current.get(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      require(errno == ENOENT && create && !systemFolder, "ANCESTOR_MISSING");
      require(::mkdirat(current.get(), component.c_str(), 0755) == 0, "DIRECTORY_CREATE");
    }
    // A folder made just above goes through the same open and checks as one found in place, since
    // the name could have been taken by something else in between.
    UniqueFd next(::openat(current.get(), component.c_str(), kFolderFlags));
    require(static_cast<bool>(next), "ANCESTOR_LINK_OR_TYPE");
    current = std::move(next);
    require(::fstat(current.get(), &status) == 0 && status.st_uid == 0, "ANCESTOR_OWNER");
    // /opt, like /Applications, may be shared with a group; only its owner counts.
    if (walked != "/opt") {
      require(!writableByOthers(status), "ANCESTOR_WRITABLE");
      noWritableACL(current.get());
    }
  }
  return FileScope(real(location), 0);
}

// Children come before their folder: "a", "a/b" and "a/b/c" are returned as "a/b/c", "a/b", "a".
// Otherwise each folder would still be full when its turn came. Equal depths go in descending path
// order, which makes the order repeatable.
std::vector<PayloadNode> removalOrder(std::vector<PayloadNode> nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const PayloadNode& a, const PayloadNode& b) {
    const std::size_t depthA = pathComponents(a.path).size(), depthB = pathComponents(b.path).size();
    if (depthA != depthB) return depthA > depthB;
    return a.path > b.path;
  });
  return nodes;
}

// The result lists the folders kept because they hold items outside the list.
std::vector<std::string> removeKnown(const FileScope& scope, const std::vector<PayloadNode>& nodes) {
  std::vector<std::string> kept;
  for (const PayloadNode& node : removalOrder(nodes)) {
    if (!scope.remove(node)) kept.push_back(node.path);
  }
  return kept;
}

std::vector<PayloadNode> stagingNodes(const ProductManifest& manifest) {
  std::map<std::string, PayloadNode> staged;
  const auto add = [&](PayloadNode node) {
    // Copied before the node is moved from, as the loop below still needs the path. With a root of
    // "/opt/x" and a path "bin/t", it adds Payload/opt/x/bin, Payload/opt/x, Payload/opt and
    // Payload as folders; the map keeps one node for each path.
    std::string ancestor = node.path;
    staged[node.path] = std::move(node);
    for (std::size_t slash = ancestor.rfind('/'); slash != std::string::npos; slash = ancestor.rfind('/')) {
      ancestor.resize(slash);
      if (ancestor.empty()) break;
      staged[ancestor] = PayloadNode{"stage", ancestor, "directory", {}};
    }
  };
  add(PayloadNode{"stage", "Gorrin", "file", {}});
  add(PayloadNode{"stage", "code-manifest.json", "file", {}});
  for (const PayloadNode& node : manifest.nodes) {
    add(PayloadNode{"stage", "Payload" + manifest.root(node.root) + "/" + node.path, node.kind, node.linkTarget});
  }
  std::vector<PayloadNode> nodes;
  for (auto& [path, node] : staged) nodes.push_back(std::move(node));
  return nodes;
}

namespace {

// Refuses an item that is not expected before descending into it, so the depth is bounded by the
// manifest. The device is the stage root's, passed down unchanged.
void visitStage(int folderFd, const std::string& prefix, dev_t device,
                const std::unordered_map<std::string, PayloadNode>& expected, std::set<std::string>& seen) {
  for (const std::string& name : folderEntries(folderFd, "STAGING_READDIR", "STAGING_READDIR_FAILED")) {
    const std::string relative = prefix + name;
    const auto node = expected.find(relative);
    require(node != expected.end(), "UNEXPECTED_STAGING_ITEM");
    struct stat status {};
    require(::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                node->second.kind == kind(status) && status.st_uid == 0 && status.st_dev == device,
            "STAGING_ITEM_PROTECTION");
    seen.insert(relative);
    if (node->second.kind == "symlink") {
      std::array<char, 4096> target{};
      const ssize_t size = ::readlinkat(folderFd, name.c_str(), target.data(), target.size());
      // readlinkat cuts a long target silently and adds no terminator, so a full buffer is treated
      // as unreadable.
      require(size >= 1 && size < 4096, "STAGING_LINK_READ");
      // A declared target is text; the link's bytes are read as UTF-8, an
      // ill-formed part as U+FFFD, before the two are compared.
      require(node->second.linkTarget ==
                  withIllFormedUtf8Replaced(std::string_view(target.data(), static_cast<std::size_t>(size))),
              "STAGING_LINK_CHANGED");
      // Links stop here: the open below uses O_NOFOLLOW and would fail on them, and a link's own
      // mode bits say nothing useful about who may change it.
      continue;
    }
    require(!writableByOthers(status), "STAGING_ITEM_WRITABLE");
    const UniqueFd item(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    require(static_cast<bool>(item), "STAGING_ITEM_OPEN");
    noWritableACL(item.get());
    if (node->second.kind == "directory") visitStage(item.get(), relative + "/", device, expected, seen);
  }
}

}  // namespace

// With complete unset, a missing or half-filled stage is accepted, but whatever is present must
// still pass each check. With it set, the stage must exist and hold every expected node.
void validateExistingStage(const ProductManifest& manifest, bool complete) {
  const std::string rootPath = systemRoot().empty() ? std::string("/") : systemRoot();
  UniqueFd current(::open(rootPath.c_str(), kFolderFlags));
  require(static_cast<bool>(current), "PREFLIGHT_ROOT");
  for (const std::string& component : pathComponents(manifest.stagingRoot)) {
    UniqueFd next(::openat(current.get(), component.c_str(), kFolderFlags));
    if (!next) {
      if (errno == ENOENT) {
        require(!complete, "STAGING_PAYLOAD_MISSING");
        return;
      }
      throw ManagementError("STAGING_ANCESTOR_TYPE");
    }
    current = std::move(next);
    struct stat status {};
    require(::fstat(current.get(), &status) == 0 && status.st_uid == 0 && !writableByOthers(status),
            "STAGING_ANCESTOR_PROTECTION");
    noWritableACL(current.get());
  }
  const FileScope stage(real(manifest.stagingRoot), 0);
  std::unordered_map<std::string, PayloadNode> expected;
  for (PayloadNode& node : stagingNodes(manifest)) expected.emplace(node.path, std::move(node));
  std::set<std::string> seen;
  visitStage(stage.fd(), "", stage.identity().st_dev, expected, seen);
  // seen receives only paths found in expected, so equal sizes mean that none is missing.
  require(!complete || seen.size() == expected.size(), "STAGING_PAYLOAD_INCOMPLETE");
}

}  // namespace morve::management
