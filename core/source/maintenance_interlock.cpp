#include "core/source/maintenance_interlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/canonical_json.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve::R4MaintenanceInterlock {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr uid_t kMaintenanceOwner = 0;
constexpr off_t kMaxLeaseBytes = 8192;
constexpr mode_t kLeaseMode = 0644;
constexpr std::string_view kLeaseSchema = "morve_maintenance_lease_v4";

enum class ChainState {
  missing,  // a folder of the chain does not exist: there can be no lease
  unsound,  // something stands in the chain that must not, or cannot be seen
  sound,
};

struct ChainWalk {
  ChainState state = ChainState::unsound;
  UniqueFd lastFolder;
};

// The lease folder below the system root. The root itself ("/" in
// production, a test tree otherwise) is where the product's chain starts,
// not a part of it.
std::string leaseFolderBelowSystemRoot() {
  return maintenanceFolder().substr(systemRoot().size());
}

UniqueFd openSystemRoot() {
  const std::string root = systemRoot();
  return UniqueFd(::open(root.empty() ? "/" : root.c_str(), kFolderFlags));
}

bool isSoundFolder(int folderFd, uid_t owner) {
  struct stat status {};
  return ::fstat(folderFd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == owner &&
         (status.st_mode & 022) == 0;
}

// Each folder is checked through the descriptor that was opened, never
// through a status of its name taken beforehand, so that a folder swapped
// between the look and the open cannot pass. The no-follow directory-only
// open refuses a link or a non-folder; only its absence reads as "missing".
ChainWalk walkFolderChain(std::string_view path, uid_t owner) {
  UniqueFd current = openSystemRoot();
  if (!current) return {};
  for (const std::string& component : pathComponents(path)) {
    UniqueFd next(::openat(current.get(), component.c_str(), kFolderFlags));
    if (!next) return {errno == ENOENT ? ChainState::missing : ChainState::unsound, UniqueFd()};
    if (!isSoundFolder(next.get(), owner)) return {};
    current = std::move(next);
  }
  return {ChainState::sound, std::move(current)};
}

// The blocked decision for a lease named `name` in the folder at `path`
// (below the system root) whose chain must belong to `owner`.
bool inspect(std::string_view path, uid_t owner) {
  const ChainWalk walk = walkFolderChain(path, owner);
  if (walk.state != ChainState::sound) return walk.state != ChainState::missing;
  struct stat status {};
  const std::string lease(name);
  if (::fstatat(walk.lastFolder.get(), lease.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  return errno != ENOENT;
}

bool isWellFormedLease(const struct stat& status) {
  return status.st_uid == kMaintenanceOwner && status.st_nlink == 1 && S_ISREG(status.st_mode) &&
         (status.st_mode & 0777) == kLeaseMode && status.st_size >= 1 &&
         status.st_size <= kMaxLeaseBytes;
}

bool isSameUnchangedFile(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// The lease's whole bytes as they were when examined, or nothing. Only a
// regular file is ever opened, and without blocking, so a FIFO or device
// put at the name can neither stall the broker nor be touched by it.
std::optional<std::string> readLease(int folderFd) {
  const std::string lease(name);
  struct stat entry {};
  if (::fstatat(folderFd, lease.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(entry.st_mode)) {
    return std::nullopt;
  }
  const UniqueFd file(
      ::openat(folderFd, lease.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat examined {};
  if (::fstat(file.get(), &examined) != 0 || !isWellFormedLease(examined)) return std::nullopt;

  // One byte more than the size seen, so that a lease that grew is noticed.
  std::string content(static_cast<std::size_t>(examined.st_size) + 1, '\0');
  ssize_t count = 0;
  do {
    count = ::read(file.get(), content.data(), content.size());
  } while (count < 0 && errno == EINTR);
  if (count != examined.st_size) return std::nullopt;
  content.resize(static_cast<std::size_t>(count));

  struct stat afterRead {};
  if (::fstat(file.get(), &afterRead) != 0 || !isSameUnchangedFile(examined, afterRead)) {
    return std::nullopt;
  }
  return content;
}

bool leaseNames(std::string_view content, std::string_view transaction) {
  const std::optional<Json> lease = parseJsonStrict(content);
  if (!lease || !lease->is_object()) return false;
  for (const auto& [key, value] : lease->items()) {
    if (!value.is_string()) return false;
  }
  const auto schema = lease->find("schema");
  const auto named = lease->find("transaction");
  return schema != lease->end() && named != lease->end() &&
         schema->get_ref<const std::string&>() == kLeaseSchema &&
         named->get_ref<const std::string&>() == transaction;
}

bool leaseInForceNames(std::string_view transaction) {
  if (!Uuid::parse(transaction)) return false;
  if (!blocked()) return false;
  const ChainWalk walk = walkFolderChain(leaseFolderBelowSystemRoot(), kMaintenanceOwner);
  if (walk.state != ChainState::sound) return false;
  const std::optional<std::string> content = readLease(walk.lastFolder.get());
  return content && leaseNames(*content, transaction);
}

}  // namespace

bool blocked() noexcept {
  try {
    return inspect(leaseFolderBelowSystemRoot(), kMaintenanceOwner);
  } catch (...) {
    // An unusable system root or no memory to look: the lease cannot be
    // ruled out.
    return true;
  }
}

bool matches(std::string_view transaction) noexcept {
  try {
    return leaseInForceNames(transaction);
  } catch (...) {
    return false;
  }
}

}  // namespace morve::R4MaintenanceInterlock
