// Where the native layer looks for disks when a caller names no place: the
// kernel's sysfs ("/sys"), device nodes ("/dev") and boot ID file
// ("/proc/sys/kernel/random/boot_id").
//
// Inside a system root (MORVE_SYSROOT) that root set up as a described
// device tree, that tree instead: "<root>/sys", "<root>/dev" and
// "<root>/proc/sys/kernel/random/boot_id". This is how the demonstration and
// the end-to-end tests present image files attached as loop devices as USB
// sticks to every program of an installed product (daemon, runtime client,
// carriers, the authorized-open tool), which the kernel's own sysfs would
// refuse as virtual disks. The tree counts only when all three exist and
// each of them, and every folder above them, belongs to root and is
// writable by nobody else (a world-writable folder only with its sticky
// bit, like /tmp); never in a program running set-user-ID. Without such a
// tree the kernel's places hold, so a real system never sees one: the
// daemon's unit sets no system root, and what a user's own programs see
// below a root changes nothing the daemon observes itself.
#pragma once

#include <string>

namespace morve::native {

struct DeviceRoots {
  std::string sysfs;
  std::string dev;
  std::string bootIdPath;
};

// The kernel's places, or a described device tree below the system root as
// above. Read at every call (the system root is).
DeviceRoots systemDeviceRoots();

// True when `path` (absolute) and every folder above it belong to root and
// none of them is writable by group or others, except a folder with its
// sticky bit. Symbolic links on the way are followed and their targets
// checked the same way.
bool rootOwnedPath(const std::string& path);

}  // namespace morve::native
