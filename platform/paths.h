// Where things live on this system. Locations are written the macOS way in
// the product's documents and settings; these functions give the Linux
// place for each, below the system root prefix MORVE_SYSROOT (empty in
// production, a temporary tree in tests; read at every call).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace morve {

enum class SystemPathErrorCode {
  invalidSystemRoot,      // MORVE_SYSROOT is set but not an absolute path
  executableUnavailable,  // /proc/self/exe cannot be read or no longer names this program
};

const char* name(SystemPathErrorCode code);

using SystemPathError = FamilyError<SystemPathErrorCode>;

// The Linux path for a macOS-style path text, without the system root:
//   /var/db/X, /private/var/db/X           -> /var/lib/X
//   /Library/Application Support/X         -> /var/lib/X
//   /private/tmp, /private/var, /private/etc -> /tmp, /var, /etc
//   /Applications/N.app/Contents/...       -> /opt/N.app/Contents/...
//   /Users/U/...                           -> /home/U/...
//   ~/Library/Application Support/X        -> HOME/.local/share/X
//   ~/Library/Logs/X                       -> HOME/.local/state/X
//   ~/Library/Caches/X                     -> HOME/.cache/X
//   ~/X                                    -> HOME/X
// Prefixes match whole path components. "~" forms use `homeFolder` and stay
// unchanged when it is empty; "/Users/U/Library/..." maps like "~" with
// HOME "/home/U". "/Volumes" has three Linux roots (volumeRoots()) and so
// stays unchanged, like every other path.
std::string linuxPathFor(std::string_view macPath, std::string_view homeFolder);

// The "/"-separated pieces of a path text in order, empty ones included:
// "a//b/" gives "a", "", "b", "" and "" gives one empty piece. For callers
// that refuse empty, "." or ".." components and must see them.
std::vector<std::string> splitPath(std::string_view path);

// The non-empty "/"-separated components of a path text: "/a//b/" gives
// "a", "b".
std::vector<std::string> pathComponents(std::string_view path);

// MORVE_SYSROOT without a trailing "/", or empty.
std::string systemRoot();

// `location` (an absolute Linux path) below the system root.
std::string underSystemRoot(std::string_view location);

// The broker's state root, holding one ledger folder per slot.
std::string brokerStateRoot();

// Root-owned folder of the service sockets, one per service name.
std::string serviceRunDirectory();

// The product's folder on a machine and the bundles inside it, as
// locations without the system root (the install step lays them out the
// same way). The folder also holds the uninstaller, the documents and the
// folder icon.
inline constexpr std::string_view kProductFolderLocation = "/opt/QEL DCP Morve v2";
inline constexpr std::string_view kApplicationBundleLocation =
    "/opt/QEL DCP Morve v2/QEL DCP Morve v2.app";
inline constexpr std::string_view kRuntimeBundleLocation =
    "/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Helpers/MorveRuntime.app";

// The source reader and the writing carrier that borrows from it, each
// below the application's helper folder ("<application>/Contents/Helpers").
inline constexpr std::string_view kSourceReaderInHelpers = "Hathel.app/Contents/MacOS/Hathel";
inline constexpr std::string_view kWriterCarrierInHelpers = "MorveRuntime.app/Contents/Library/Helpers/Falvane";

// The application's helper folder of a program in a bundle that lies
// directly in it, given that bundle's "Contents" folder.
std::string applicationHelpersOf(std::string_view bundleContents);

// The product's folder below the system root.
std::string productFolder();

// The product support folder: deployment lock, management tools and the
// installer's staging payload.
std::string productSupportFolder();

// Folder of the management tools (Vindle), below the product support folder.
std::string managementFolder();

// The root-owned folder of the installer's maintenance lease.
std::string maintenanceFolder();

std::string temporaryFolder();

// The roots below which removable volumes are mounted, in place of /Volumes.
std::vector<std::string> volumeRoots();

// The folder holding the users' home folders, in place of /Users.
std::string usersRoot();

// The running program's own file, from /proc/self/exe (never argv[0]);
// refused when that name no longer leads to the running file (removed or
// replaced since start). Not below the system root: it is the real file.
std::string currentExecutablePath();

// The "Contents" folder of the innermost bundle ("<name>.app") that holds
// `executablePath` below its "Contents"; nothing when it lies in none.
std::optional<std::string> bundleContentsFolder(std::string_view executablePath);

// bundleContentsFolder(currentExecutablePath()).
std::optional<std::string> currentBundleContentsFolder();

}  // namespace morve
