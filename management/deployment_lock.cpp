/*
 * Guards a change to the product with two files that are checked through open descriptors as well
 * as by name. The constructor takes an exclusive flock that lasts while fd_ stays open;
 * inhibitNewOperations publishes a JSON lease and keeps its folder and transaction, and
 * clearCurrentInterlock uses both to prove that the file it unlinks is that lease. The lease code
 * relies on its caller holding the lock, because it clears leftover temporaries without asking
 * whose they are.
 */
#include "management/deployment_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "management/child_command.h"
#include "management/management_error.h"
#include "platform/canonical_json.h"
#include "platform/json_fields.h"
#include "platform/uuid.h"
#include "platform/durable_file.h"

namespace morve::management {
namespace {

constexpr const char* kLockName = ".deployment.lock";
constexpr const char* kLeaseOwner = "zero-base-current-deployment";

}  // namespace

DeploymentLock::DeploymentLock() : scope_(protectedDirectory(ProductManifest::supportFolder, true)) {
  fd_ = UniqueFd(::openat(scope_.fd(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  require(static_cast<bool>(fd_), "DEPLOYMENT_LOCK_OPEN");
  struct stat status {};
  // Checked before locking: a link count above one would mean the same file is also reachable
  // under another name.
  require(::fstat(fd_.get(), &status) == 0 && std::string_view(kind(status)) == "file" && status.st_uid == 0 &&
              status.st_nlink == 1 && (status.st_mode & 0077) == 0,
          "DEPLOYMENT_LOCK_PROTECTION");
  require(::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0, "ANOTHER_CURRENT_MANAGEMENT_OPERATION");
}

void DeploymentLock::removeLast() {
  scope_.verify();
  struct stat held {}, named {};
  // The lock belongs to the open file, not to its name, so the name must still lead to the locked
  // file before it is unlinked.
  require(::fstat(fd_.get(), &held) == 0 &&
              ::fstatat(scope_.fd(), kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(held, named),
          "DEPLOYMENT_LOCK_CHANGED");
  require(::unlinkat(scope_.fd(), kLockName, 0) == 0, "DEPLOYMENT_LOCK_REMOVE");
}

void MaintenanceLease::inhibitNewOperations() {
  FileScope folder = protectedDirectory(ProductManifest::nativeInterlock, true);
  const std::string name(ProductManifest::marker);
  if (const auto existing = metadata(folder.path() + "/" + name)) {
    require(std::string_view(kind(*existing)) == "file" && existing->st_uid == 0 && existing->st_nlink == 1 &&
                !writableByOthers(*existing),
            "LEGACY_INTERLOCK_TYPE_OR_PROTECTION");
  }
  const std::string transaction = Uuid::random().uppercase();
  const std::string body = canonicalJson(
      Json{{"build", build_}, {"owner", kLeaseOwner}, {"schema", "morve_maintenance_lease_v4"},
           {"transaction", transaction}},
      CanonicalForm::targetToken);
  // Published whole, exactly 0644 whatever the umask, its folder flushed:
  // the broker never sees a partial lease, nor the lease vanish again after
  // a crash.
  try {
    // What an interrupted publish left goes first (the deployment lock
    // keeps any other publisher away).
    removeStaleTemporaries(folder.fd(), ".deployment-");
    publishFileAt(folder.fd(), name, asBytes(body), IfExists::replace,
                  {.mode = 0644, .temporaryPrefix = ".deployment-", .temporaryCase = TemporaryCase::upper});
  } catch (const DurableFileError& error) {
    throw ManagementError("INTERLOCK_PUBLISH", error.what());
  }
  // Set only after the publish succeeded, so a throw above leaves a fresh instance with
  // published() false.
  marker_.emplace(std::move(folder));
  markerID_ = transaction;
}

void MaintenanceLease::clearCurrentInterlock() {
  require(marker_.has_value() && markerID_.has_value(), "NO_CURRENT_INTERLOCK");
  marker_->verify();
  const std::string name(ProductManifest::marker);
  const UniqueFd fd(::openat(marker_->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  require(static_cast<bool>(fd), "INTERLOCK_READ");
  struct stat status {};
  require(::fstat(fd.get(), &status) == 0 && status.st_uid == 0 && status.st_nlink == 1 && S_ISREG(status.st_mode) &&
              status.st_size >= 1 && status.st_size <= 8192,
          "INTERLOCK_CHANGED");
  // One byte more than the size just measured: a 100-byte lease is read with room for 101, so a
  // file that grew meanwhile returns 101 and fails the length check.
  std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
  const ssize_t size = ::read(fd.get(), bytes.data(), bytes.size());
  require(size == status.st_size, "INTERLOCK_READ_LENGTH");
  bytes.resize(static_cast<std::size_t>(size));
  const Json lease = jsonObject(bytes);
  // A well-formed lease of another transaction stops here and stays on disk.
  require(jsonTextIs(lease, "transaction", *markerID_) && jsonTextIs(lease, "owner", kLeaseOwner),
          "INTERLOCK_OWNER_CHANGED");
  // The content came through the descriptor but the unlink goes by name; this ties the two
  // together.
  struct stat named {};
  require(::fstatat(marker_->fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(named, status),
          "INTERLOCK_REPLACED");
  require(::unlinkat(marker_->fd(), name.c_str(), 0) == 0, "INTERLOCK_REMOVE");
  try {
    syncDirectory(marker_->fd());
  } catch (const DurableFileError& error) {
    throw ManagementError("INTERLOCK_REMOVE", error.what());
  }
  // Reached only after the folder sync, so published() stays true when a step above fails; a
  // second call after success ends at NO_CURRENT_INTERLOCK.
  markerID_.reset();
}

}  // namespace morve::management
