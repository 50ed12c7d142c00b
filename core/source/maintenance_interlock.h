// Reader of the installer's maintenance lease. While the product management
// tool works on the installed product it leaves "maintenance-active.json" in
// the product's root-owned support folder; the broker starts no physical
// operation while it is there. Every call looks at the file system afresh
// and fails closed: what cannot be examined safely counts as a lease in
// force, and never as a lease naming a given transaction.
#pragma once

#include <string_view>

namespace morve::R4MaintenanceInterlock {

// The lease's folder as the product names it; on this system it lies at
// maintenanceFolder() (platform/paths.h), below the system root.
inline constexpr std::string_view directory =
    "/Library/Application Support/Brindlemoss/QEL DCP Morve v2";

// The lease file's name inside `directory`.
inline constexpr std::string_view name = "maintenance-active.json";

// True while a lease is in force or its absence cannot be shown safely:
// any entry named `name` in the folder, or a folder of the chain that is a
// symbolic link, not a directory, not owned by root, writable by group or
// others, or cannot be opened or examined. False only when the lease or a
// folder of the chain does not exist. Never throws; only reads.
bool blocked() noexcept;

// True only when `transaction` is a UUID text (either letter case), the
// folder chain is sound and the lease is a root-owned regular file with one
// link, mode 0644, 1 to 8192 bytes, holding a JSON object of text values
// whose "schema" is "morve_maintenance_lease_v4" and whose "transaction" is
// exactly `transaction`, character for character. Never throws.
bool matches(std::string_view transaction) noexcept;

}  // namespace morve::R4MaintenanceInterlock
