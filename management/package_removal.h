// The product as Debian's package manager knows it. On Debian the package
// manager is the installer and the uninstaller: a removal asked for
// outside it (the uninstaller through pkexec, an administrator's Vindle)
// asks dpkg to remove the product's package, whose pre-removal script runs
// Vindle once more, inside dpkg, for the product's own removal. So dpkg's
// record, the menu entries, the unit, the polkit actions and the disk end
// in one state, and the next install of the package is a fresh one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "management/child_command.h"

namespace morve::management {

// The package that installs the product (scripts/package names it too,
// and the uninstaller, which asks dpkg about it).
inline constexpr std::string_view kDebianPackage = "qel-dcp-morve";

// The command that puts a damaged installation right, for a person to run.
inline constexpr std::string_view kPackageRepairCommand = "apt-get install --reinstall qel-dcp-morve";

// True when this tool runs below dpkg (its parent chain holds a process
// running the system's dpkg): the package's own script asked for this run.
bool runByPackageManager();

// dpkg's state of the product's package ("installed", "half-configured",
// "unpacked", ...) while dpkg holds it, so that removing the package is
// what removes the product; nothing when dpkg does not know it, knows it
// removed ("not-installed", "config-files") or cannot tell, and always
// nothing in a test tree, whose product no package installed.
std::optional<std::string> packageHoldingProduct();

// dpkg removing the product's package, waited for (its pre-removal script
// does the product's removal, which may wait on the daemon's retirement).
CommandResult removePackage();

// What a failed removal of the package said, in one line for a person:
// the lines its scripts wrote (the removal tool's sentence first), without
// dpkg's own framing, and what to do.
std::string packageRemovalFailure(const CommandResult& removal);

}  // namespace morve::management
