// What Klevin checks before and after the removal it asks for: its own
// bundle and the product manifest inside it, the removal tool Vindle with
// every folder on its path, and Vindle's reply. Every check only reads.
// Codes beginning "MANIFEST_" or "COMMAND_" mean nothing was removed.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace morve::uninstaller {

class UninstallerFailure : public std::exception {
 public:
  explicit UninstallerFailure(std::string code, std::string detail = {})
      : code_(std::move(code)), detail_(std::move(detail)), text_(detail_.empty() ? code_ : code_ + ": " + detail_) {}

  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }
  // The code, then ": " and the detail when there is one.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string code_;
  std::string detail_;
  std::string text_;
};

inline constexpr const char* kUninstallerIdentifier = "com.brindlemoss.qel-dcp-morve.v2.uninstaller";
inline constexpr const char* kRemovalToolIdentifier = "com.brindlemoss.qel-dcp-morve.v2.vindle";
inline constexpr std::string_view kManagementRoot = "/var/lib/QEL DCP Morve v2/Management";
inline constexpr std::string_view kProductRoot = "/opt/QEL DCP Morve v2";
inline constexpr std::string_view kOwnerBundleID = "com.brindlemoss.qel-dcp-morve.roro";
// The removal tool's place on the machine (below the system root in a test tree).
inline constexpr std::string_view kRemovalTool = "/var/lib/QEL DCP Morve v2/Management/Vindle";
// Every component identifier the product manifest holds.
inline constexpr std::string_view kComponentIdentifiers[] = {"morve",       "uninstaller", "docs",
                                                             "folder-icon", "remover",     "manifest"};

// `text` cut to its first `bytes` bytes of UTF-8 followed by "…" when it is
// longer; every invalid or cut sequence becomes U+FFFD either way.
std::string bounded(std::string_view text, std::size_t bytes);

enum class UninstallMode { normal, complete };
const char* rawValue(UninstallMode mode);

struct UninstallPolicy {
  std::vector<std::string> normalComponents;
  std::vector<std::string> completeAdditional;
  std::string userScope;
  std::string preferencesDomain;
  std::vector<std::string> preservedPreferenceKeys;
  std::vector<std::string> userTrees;
  std::string reportPreferenceKey;
  std::string defaultReportRelative;

  bool operator==(const UninstallPolicy&) const = default;
  static const UninstallPolicy& current();
};

// The static code check of the file or bundle at `path` against the
// installed signed code manifest: prefix + "REQUIREMENT_INVALID" when the
// manifest does not load or verify, "SIGNATURE_UNAVAILABLE" when the path
// cannot be opened, "SIGNATURE_REJECTED" when the code is not the
// manifest's; the detail names the code identity error.
void verifySignature(const std::string& path, std::string_view identifier, std::string_view prefix);
// The same for an open regular file.
void verifySignature(int fd, std::string_view identifier, std::string_view prefix);

// The uninstaller's own check of its bundle ("MANIFEST_GUI_" codes).
void verifyUninstallerBundle(const std::string& bundlePath);

struct GUIProductManifest {
  std::int64_t schema = 0;
  std::string managementRoot;
  std::string productRoot;
  std::string ownerBundleID;
  std::vector<std::string> components;  // the components' identifiers
  UninstallPolicy uninstallPolicy;

  // Checks the bundle's signature, reads "Contents/Resources/
  // ProductComponents.json" without following links, checks the bundle again
  // and that nothing on the way changed, decodes and validates. `verify` is
  // the signature check of the bundle at a path (a test's own, to reach the
  // checks behind it).
  static GUIProductManifest preload(const std::string& bundlePath,
                                    const std::function<void(const std::string&)>& verify = verifyUninstallerBundle);
  // "MANIFEST_JSON_INVALID" for a document that does not decode.
  static GUIProductManifest decode(std::string_view bytes);
  // "MANIFEST_CONTRACT_INVALID" for any broken rule.
  void validate() const;
};

// The bundle holding the running program (its "Contents/MacOS/<name>").
std::string ownBundle();

// The "CFBundleVersion" string of the bundle's "Contents/Info.plist", if any.
std::optional<std::string> bundleVersion(const std::string& bundle);

// The package that installs the product (scripts/package and Vindle name
// it too).
inline constexpr std::string_view kProductPackage = "qel-dcp-morve";

// True when dpkg holds the product's package (dpkg-query says so): the
// package manager installed the product and is what repairs it. Never in
// a test tree, whose product no package installed.
bool productInstalledByPackage();

// The removal tool and each folder above it, open, checked and held until
// the instance goes: root-owned, written by nobody else, no ACL, one link,
// executable, signed as Vindle.
class VerifiedRemovalCommand {
 public:
  static VerifiedRemovalCommand openAndVerify();
  static void checkMetadata(const struct stat& status, const std::string& path, bool command);
  static void checkNoACL(int fd, const std::string& path);

  // The tool's real path (below the system root in a test tree).
  static std::string toolPath();
  const std::vector<UniqueFd>& descriptors() const { return descriptors_; }

 private:
  std::vector<UniqueFd> descriptors_;
};

// Vindle's reply. A removal may leave more items than the reply list holds:
// the first kMaxListedRemaining are kept in `remaining`, `remainingCount`
// says how many there were.
struct RemovalReply {
  static constexpr std::size_t kMaxReplyBytes = 65536;
  static constexpr std::size_t kMaxListedRemaining = 128;

  std::string status;
  std::string build;
  std::vector<std::string> remaining;
  std::size_t remainingCount = 0;
  std::optional<std::string> message;
  UninstallMode removalMode = UninstallMode::normal;

  static bool validText(std::string_view text, std::size_t limit, bool allowEmpty);
  // "RESULT_SIZE_INVALID", "RESULT_JSON_INVALID" or "RESULT_SCHEMA_INVALID".
  static RemovalReply parse(std::string_view text);
};

}  // namespace morve::uninstaller
