// The two guards of a change to the installed product: the deployment lock
// (one management operation at a time, across Vindle and Gorrin; a second
// one fails at once) and the maintenance lease "maintenance-active.json",
// which keeps the broker from admitting new operations while it exists.
#pragma once

#include <optional>
#include <string>

#include "management/file_scope.h"
#include "management/product_manifest.h"
#include "platform/unique_fd.h"

namespace morve::management {

class DeploymentLock {
 public:
  // Opens the product support folder (made when missing), opens or creates
  // ".deployment.lock" (root's, mode 0600, one link) and locks it without
  // waiting: "ANOTHER_CURRENT_MANAGEMENT_OPERATION" when another holds it.
  DeploymentLock();

  const FileScope& scope() const { return scope_; }
  // Removes the lock file while still holding it (the end of a removal that
  // left nothing behind).
  void removeLast();

 private:
  FileScope scope_;
  UniqueFd fd_;
};

// The published lease of one management operation.
class MaintenanceLease {
 public:
  explicit MaintenanceLease(std::string build) : build_(std::move(build)) {}

  // Publishes a new lease (fresh transaction) by rename, its folder synced.
  void inhibitNewOperations();
  // Removes the lease this instance published, after checking it is still
  // the same file with the same owner and transaction; the folder is synced.
  void clearCurrentInterlock();
  bool published() const { return markerID_.has_value(); }
  const std::optional<std::string>& markerID() const { return markerID_; }

 private:
  std::string build_;
  std::optional<FileScope> marker_;
  std::optional<std::string> markerID_;
};

}  // namespace morve::management
