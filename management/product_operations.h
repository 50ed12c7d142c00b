// The changes to an installation: Gorrin's install of the staged payload and
// Vindle's normal and complete removal. They act only on what the manifest
// declares, deepest first, leave anything undeclared in place and report it,
// and publish each component complete under a replacement name before it
// takes its own name (a rename, or an exchange for an update). Around the
// file work they hold the deployment lock, publish the maintenance lease and
// retire, then re-register, the broker daemon's unit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "management/file_scope.h"
#include "management/native_boundary.h"
#include "management/product_manifest.h"
#include "management/uninstall_request.h"
#include "platform/canonical_json.h"

namespace morve::management {

struct ManagementReply {
  std::string status;  // "removed", "installed" or "partial"
  std::string build;
  std::vector<std::string> remaining;
  std::string message;
  std::optional<UninstallMode> removalMode;

  Json json() const;
};

class ProductOperations {
 public:
  explicit ProductOperations(ProductManifest manifest);

  // On Debian, asked outside the package manager while dpkg holds the
  // product, the removal of the product's package (package_removal.h);
  // otherwise the product's own removal.
  ManagementReply uninstall(const UninstallRequest& request);
  ManagementReply install();
  // Refuses, changing nothing, what would stop a removal or an upgrade
  // (a running product program, a daemon nobody can retire).
  void preflight();
  std::vector<std::string> cleanStage();

  const ProductManifest& manifest() const { return m_; }

 private:
  ManagementReply uninstallThroughPackage(const UninstallRequest& request);
  void cleanConsoleUsersData(NativeBoundary& boundary, const UninstallRequest& request);

  ProductManifest m_;
};

// The removal nodes of a component, re-rooted under `replacement` when given.
std::vector<PayloadNode> componentNodes(const ProductManifest& manifest, const Component& component,
                                        const std::optional<std::string>& replacement);

}  // namespace morve::management
