/*
 * Deletes one user's product trees and trims the settings, in two passes: run first opens, checks
 * and lists each tree that has to go, and starts deleting once all of them have passed.
 * UserDataParent holds open the folders above a target, and inventory records what a tree
 * contains. ProductPreferences supplies the chosen report folder before the trees are selected and
 * rewrites the settings at the end. Refusals are thrown as ManagementError codes, while a missing
 * tree or parent is skipped.
 */
#include "management/user_data_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

#include "management/file_scope.h"
#include "management/management_error.h"
#include "management/native_boundary.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"
#include "platform/lines.h"
#include "platform/paths.h"

namespace morve::management {
namespace {

// O_NOFOLLOW guards just the last component of a path, which is why the chain below opens one
// piece at a time.
constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// The limit applies to each tree by itself, as each has its own node list.
constexpr std::size_t kMaxEntries = 20000;
constexpr int kMaxDepth = 64;

// The chain of folders from a home folder down to the parent of one
// home-relative path, each opened from the one before without following links.
class UserDataParent {
 public:
  // The last piece is left to the caller: for "a/b/c" the chain holds the home, "a" and "a/b". A
  // null result means that a parent does not exist, so the target cannot exist either; other
  // trouble throws.
  static std::unique_ptr<UserDataParent> open(const std::string& home, const std::string& relative, uid_t uid) {
    validateRelative(relative);
    auto chain = std::unique_ptr<UserDataParent>(new UserDataParent(home));
    UniqueFd first(::open(home.c_str(), kFolderFlags));
    require(static_cast<bool>(first), "USER_HOME_OPEN");
    struct stat status {};
    require(::fstat(first.get(), &status) == 0 && status.st_uid == uid, "USER_HOME_OWNER");
    // Each folder in the chain must be on the home's own file system, so a mount in between is
    // refused.
    const dev_t device = status.st_dev;
    chain->fds_.push_back(std::move(first));
    std::vector<std::string> pieces = pathComponents(relative);
    pieces.pop_back();
    for (const std::string& piece : pieces) {
      UniqueFd next(::openat(chain->fds_.back().get(), piece.c_str(), kFolderFlags));
      if (!next) {
        // A link or a plain file in this place gives a different error and must stop the run,
        // since treating it as absent would skip the tree without notice.
        if (errno == ENOENT) return nullptr;
        throw ManagementError("USER_DATA_PARENT_OPEN");
      }
      require(::fstat(next.get(), &status) == 0 && status.st_uid == uid && status.st_dev == device,
              "USER_DATA_PARENT_OWNER_OR_VOLUME");
      chain->fds_.push_back(std::move(next));
      chain->names_.push_back(piece);
    }
    chain->verify();
    return chain;
  }

  int fd() const { return fds_.back().get(); }

  // Compares each held descriptor with what its name leads to now, so a folder renamed or replaced
  // since it was opened is noticed. There is one more descriptor than there are names: names_[0]
  // is looked up in fds_[0], the home, and must still be fds_[1].
  void verify() const {
    struct stat held {}, named {};
    require(::fstat(fds_[0].get(), &held) == 0 && ::lstat(home_.c_str(), &named) == 0 && sameObject(held, named),
            "USER_HOME_CHANGED");
    for (std::size_t index = 0; index < names_.size(); ++index) {
      require(::fstat(fds_[index + 1].get(), &held) == 0 &&
                  ::fstatat(fds_[index].get(), names_[index].c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                  sameObject(held, named),
              "USER_DATA_PARENT_CHANGED");
    }
  }

 private:
  explicit UserDataParent(std::string home) : home_(std::move(home)) {}
  std::string home_;
  std::vector<UniqueFd> fds_;
  std::vector<std::string> names_;
};

// Appends a folder before its contents, with paths relative to the tree's root. It deletes nothing
// and throws at the first entry that does not fit, so a completed list covers the whole tree as it
// was read.
void inventory(int folderFd, const std::string& prefix, int depth, uid_t uid, dev_t device,
               std::vector<PayloadNode>& nodes) {
  // The root counts as depth 0, so a folder 64 levels below it is still read and one at 65 is
  // refused.
  require(depth < kMaxDepth + 1, "USER_CACHE_BOUND");
  for (const std::string& name : folderEntries(folderFd, "USER_CACHE_READ", "USER_CACHE_READ")) {
    struct stat status {};
    // An entry that cannot be examined is treated as "other" and so meets the same refusal as an
    // unsupported type.
    const std::string itemKind =
        ::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? kind(status) : "other";
    require(itemKind != "other" && status.st_uid == uid && status.st_dev == device, "USER_CACHE_TYPE_OWNER_OR_VOLUME");
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    nodes.push_back(PayloadNode{"user", path, itemKind, {}});
    require(nodes.size() <= kMaxEntries, "USER_CACHE_BOUND");
    if (itemKind == "directory") {
      const UniqueFd child(::openat(folderFd, name.c_str(), kFolderFlags));
      require(static_cast<bool>(child), "USER_CACHE_OPEN");
      struct stat opened {};
      // The name could have been given to another folder between the look and the open, so both
      // must be the same object.
      require(::fstat(child.get(), &opened) == 0 && sameObject(opened, status), "USER_CACHE_CHANGED");
      inventory(child.get(), path, depth + 1, uid, device, nodes);
    }
  }
}

// Resolves links in the part of the path that exists, so a report folder not yet created still
// gets an answer. On an error the path is only tidied as text.
std::string resolved(const std::string& path) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::path(path).lexically_normal().string() : real.string();
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

Json UserDataReply::json() const {
  return Json{{"schema", schema}, {"uid", uid}, {"status", status}, {"retainedReportRoots", retainedReportRoots}};
}

UserDataReply UserDataReply::decode(const std::string& text) {
  // The reply comes from a child run as the user: read strictly, so a
  // repeated key, another schema, a status of neither kind or a uid that is
  // not a plain unsigned number is no reply.
  try {
    const std::optional<Json> parsed = parseJsonStrict(text);
    if (!parsed) throw ManagementError("USER_CLEANUP_RESULT");
    const JsonFields fields(*parsed, [](std::string_view) { throw ManagementError("USER_CLEANUP_RESULT"); });
    UserDataReply reply;
    reply.schema = fields.text("schema");
    // The limit passed here makes the narrowing cast lossless.
    reply.uid = static_cast<std::uint32_t>(fields.unsignedInteger("uid", UINT32_MAX));
    reply.status = fields.text("status");
    reply.retainedReportRoots = fields.texts("retainedReportRoots");
    if (reply.schema != UserDataReply{}.schema || (reply.status != "cleared" && reply.status != "unchanged")) {
      throw ManagementError("USER_CLEANUP_RESULT");
    }
    return reply;
  } catch (const std::exception&) {
    // Whatever went wrong in parsing or field reading, callers see this one code.
    throw ManagementError("USER_CLEANUP_RESULT");
  }
}

std::string ProductPreferences::relative() const { return ".config/" + policy_.preferencesDomain + ".conf"; }

std::optional<std::string> ProductPreferences::reportDirectory() const {
  const auto chain = UserDataParent::open(home_, relative(), uid_);
  if (!chain) return std::nullopt;
  const UniqueFd fd(::openat(chain->fd(), (policy_.preferencesDomain + ".conf").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(65536, '\0');
  const ssize_t size = ::read(fd.get(), text.data(), text.size());
  if (size <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(size));
  const std::string key = policy_.reportPreferenceKey + "=";
  for (const std::string_view line : splitLines(text)) {
    // The first matching line decides: with the key followed by "=/home/u/Reports", the result is
    // "/home/u/Reports".
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
  }
  return std::nullopt;
}

// Builds the new file from the lines to keep instead of editing the old one, so unknown keys and
// sections go as well. Without a settings file it returns and creates none.
void ProductPreferences::clear() const {
  const auto chain = UserDataParent::open(home_, relative(), uid_);
  if (!chain) return;
  const std::string name = policy_.preferencesDomain + ".conf";
  const UniqueFd fd(::openat(chain->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    require(errno == ENOENT, "USER_PREFERENCES_READ");
    return;
  }
  std::string text;
  char chunk[8192];
  for (ssize_t size; (size = ::read(fd.get(), chunk, sizeof chunk)) != 0;) {
    // A read error or a file beyond about 4 MiB stops here, before anything is written, because
    // rewriting from partial text could lose a preserved key.
    require(size > 0 && text.size() < (1u << 22), "USER_PREFERENCES_READ");
    text.append(chunk, static_cast<std::size_t>(size));
  }
  std::string kept;
  std::string section;
  for (const std::string_view line : splitLines(text)) {
    if (line.starts_with("[")) {
      section = line;
      // Headers are not copied; the one that is needed is put back after the loop.
      continue;
    }
    const std::string key(line.substr(0, line.find('=')));
    // The original line is kept whole, so its value stays byte for byte. A line without "=" counts
    // as a key in full, so blank lines and comments are dropped.
    if (section == "[General]" && policy_.removablePreferenceKeys({key}).empty()) kept += std::string(line) + "\n";
  }
  // With nothing to keep, the file is replaced by an empty one and not deleted.
  if (!kept.empty()) kept = "[General]\n" + kept;
  // Time has passed while reading, so the parents are checked again right before the write.
  chain->verify();
  const std::string temporaries = "." + name + ".cleanup-";
  try {
    // Both calls use the same prefix, so temporaries left by an interrupted run are the ones
    // looked for here.
    removeStaleTemporaries(chain->fd(), temporaries);
    publishFileAt(chain->fd(), name, asBytes(kept), IfExists::replace, {.mode = 0600, .temporaryPrefix = temporaries});
  } catch (const DurableFileError& error) {
    throw ManagementError("USER_PREFERENCES_WRITE", error.what());
  }
  // What is there now holds only the kept keys.
  const UniqueFd check(::openat(chain->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  require(static_cast<bool>(check), "USER_PREFERENCES_REMAIN");
  // The spare byte exposes a longer file: if 50 bytes were kept, a file of 51 or more reads as 51
  // and the comparison fails.
  std::string now(kept.size() + 1, '\0');
  require(::read(check.get(), now.data(), now.size()) == static_cast<ssize_t>(kept.size()), "USER_PREFERENCES_REMAIN");
}

UserDataCleanup::UserDataCleanup(std::string home, uid_t uid, UninstallPolicy policy)
    : home_(std::move(home)), uid_(uid), policy_(std::move(policy)) {
  // Requiring the built-in policy means that a caller cannot have other folders deleted by passing
  // different trees.
  require(policy_ == UninstallPolicy::current() && ::getuid() == uid && ::geteuid() == uid &&
              uid >= ordinaryUserMinimum() && uid != 65534,
          "USER_DATA_CONTEXT");
}

UserDataCleanup UserDataCleanup::forCurrentUser(const UninstallPolicy& policy) {
  const std::optional<UserEntry> user = userEntry(::getuid());
  // An empty home would turn the tree paths into paths directly below "/".
  require(user.has_value() && !user->home.empty(), "USER_HOME_UNAVAILABLE");
  return UserDataCleanup(user->home, ::getuid(), policy);
}

// True when the paths are equal or one contains the other. The added slash keeps "/home/u/Rep"
// from matching "/home/u/Reports", and "/" gets none because "//" would match nothing. It compares
// text alone, so callers pass normalized paths.
bool UserDataCleanup::overlaps(const std::string& a, const std::string& b) {
  const std::string left = withoutTrailingSlash(a), right = withoutTrailingSlash(b);
  return left == right || left.starts_with(right == "/" ? right : right + "/") ||
         right.starts_with(left == "/" ? left : left + "/");
}

UserDataReply UserDataCleanup::run(UninstallMode mode) {
  UserDataReply reply;
  reply.uid = uid_;
  if (mode == UninstallMode::normal) {
    reply.status = "unchanged";
    return reply;
  }
  const ProductPreferences preferences(home_, uid_, policy_);
  // The default report folder is protected even when the user has chosen another.
  std::vector<std::string> candidates{home_ + "/" + policy_.defaultReportRelative};
  if (const auto chosen = preferences.reportDirectory(); chosen && chosen->starts_with("/")) {
    // A chosen folder is a machine path; in a test tree it lies in the tree.
    candidates.push_back(underSystemRoot(*chosen));
  }
  std::vector<std::string> protectedPaths;
  for (const std::string& candidate : candidates) {
    // Both spellings count. If the report folder is a link into the cache tree, only the resolved
    // path overlaps that tree; if a link inside the tree leads elsewhere, only the written path
    // does.
    protectedPaths.push_back(std::filesystem::path(candidate).lexically_normal().string());
    protectedPaths.push_back(resolved(candidate));
  }

  struct Tree {
    std::unique_ptr<UserDataParent> chain;
    std::unique_ptr<FileScope> scope;
    std::vector<PayloadNode> nodes;
  };
  // The descriptors stay open from the checks to the deletion, so the second pass works on the
  // very folders that were listed.
  std::vector<Tree> trees;
  for (const std::string& relative : policy_.userTrees) {
    const std::string path = home_ + "/" + relative;
    bool kept = false;
    for (const std::string& report : protectedPaths) kept = kept || overlaps(path, report);
    // A retained tree is not opened, so its contents cannot cause a refusal.
    if (kept) {
      reply.retainedReportRoots.push_back(relative);
      continue;
    }
    auto chain = UserDataParent::open(home_, relative, uid_);
    if (!chain) continue;
    const std::optional<struct stat> status = metadata(path);
    if (!status) continue;
    require(S_ISDIR(status->st_mode), "USER_CACHE_TYPE");
    auto scope = std::make_unique<FileScope>(path, uid_);
    // The scope was opened by its full path, so the parents are verified once more and its
    // identity is compared with the folder examined above.
    chain->verify();
    require(sameObject(*status, scope->identity()), "USER_CACHE_CHANGED");
    std::vector<PayloadNode> nodes;
    inventory(scope->fd(), "", 0, uid_, scope->identity().st_dev, nodes);
    trees.push_back(Tree{std::move(chain), std::move(scope), std::move(nodes)});
  }
  // Nothing has been deleted up to this point. A failure from here on can leave earlier trees
  // already gone.
  for (const Tree& tree : trees) {
    tree.chain->verify();
    require(removeKnown(*tree.scope, tree.nodes).empty(), "USER_CACHE_REMAINS");
    tree.chain->verify();
    // The root goes only when it is empty, so an entry added after the listing ends the run with
    // an error.
    require(tree.scope->removeRootIfEmpty(), "USER_CACHE_REMAINS");
  }
  preferences.clear();
  reply.status = "cleared";
  return reply;
}

}  // namespace morve::management
