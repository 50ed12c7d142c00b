// The product manifest: where an installation lives, its six components,
// every file, folder and link of the current release and of earlier ones,
// and the user-data policy of a removal. Fixed at build time and built into
// Vindle and Gorrin, which decode and validate it before anything else.
// Locations are this machine's: the product folder under /opt, the
// management and staging folders under /var/lib.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "management/uninstall_request.h"

namespace morve::management {

struct Component {
  std::string id;
  std::string root;  // "product" or "management"
  std::string path;
  std::string kind;
  std::string remove;
};

struct PayloadNode {
  std::string root;
  std::string path;
  std::string kind;  // "file", "directory" or "symlink"
  std::optional<std::string> linkTarget;

  bool operator==(const PayloadNode&) const = default;
  std::string key() const { return root + "/" + path; }
};

struct ProductManifest {
  // Fixed places and names of the management tools.
  static constexpr std::string_view product = "/opt/QEL DCP Morve v2";
  static constexpr std::string_view management = "/var/lib/QEL DCP Morve v2/Management";
  static constexpr std::string_view supportFolder = "/var/lib/QEL DCP Morve v2";
  static constexpr std::string_view nativeInterlock = "/var/lib/Brindlemoss/QEL DCP Morve v2";
  static constexpr std::string_view marker = "maintenance-active.json";
  static constexpr std::string_view app = "QEL DCP Morve v2.app";
  static constexpr std::string_view uninstaller = "Uninstall QEL DCP Morve.app";
  static constexpr std::string_view stagingPrefix = "/var/lib/QEL DCP Morve v2/InstallPayload/";

  int schema = 0;
  std::string build;
  std::string architecture;
  std::string team;
  std::string productRoot;
  std::string managementRoot;
  std::string stagingRoot;
  std::string ownerBundleID;
  std::string serviceLabel;
  std::vector<Component> components;
  std::vector<PayloadNode> nodes;
  std::vector<PayloadNode> legacyNodes;
  UninstallPolicy uninstallPolicy;

  // Decodes the document; a document that is no manifest throws
  // "MANAGEMENT_OPERATION_FAILED" (the decoding failure of the entries).
  static ProductManifest decode(std::string_view text);

  void validate() const;
  std::vector<PayloadNode> allRemovalNodes() const;
  // productRoot or managementRoot; any other name: "MANIFEST_ROOT".
  const std::string& root(std::string_view name) const;
  std::string appPath() const { return productRoot + "/" + std::string(app); }
  std::string executable() const { return appPath() + "/Contents/MacOS/Ambrel"; }
  // The broker daemon the service's unit starts.
  std::string brokerPath() const {
    return appPath() + "/Contents/Helpers/MorveRuntime.app/Contents/Library/PrivilegedHelperTools/" + serviceLabel;
  }
  // The uninstaller's program, which asks for a removal through pkexec.
  std::string uninstallerExecutable() const { return productRoot + "/" + std::string(uninstaller) + "/Contents/MacOS/Klevin"; }
  // The runtime client, the daemon's signed client.
  std::string runtimeClientPath() const {
    return appPath() + "/Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath";
  }
};

// The relative-path rule of node paths: non-empty pieces, none "." or "..",
// no NUL, under 4096 bytes; else "RELATIVE_PATH".
void validateRelative(std::string_view path);

// The built-in document, as the build wrote it (one newline at its end).
std::string_view generatedManifestText();

}  // namespace morve::management
