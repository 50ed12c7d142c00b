// The read-only product probe of a whole disk the application names:
//
//   Falvane --v2-readonly-probe <sdX> --no-interaction|--interactive-authorization
//
// The user's authorization to open exactly that disk read-only, the broker's
// claim of it (slot 0's carrier service), the disk opened read-only through
// the authorized-open tool, the pinned probe guest booted over it, three
// 1 MiB samples before and after as the proof that nothing changed, and the
// broker's verdict printed as one JSON line with sorted keys. Progress lines
// go to standard error ("PROBE_EVENT PRODUCT_... <time>").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/probe_error.h"
#include "platform/error.h"

namespace morve {

// The SHA-256 of the pinned probe kernel and initial RAM disk, fixed by the
// build from the guest images it installs; empty when it built none.
namespace V2ProbeRuntimePins {
extern const std::string_view kernel;
extern const std::string_view initrd;
}  // namespace V2ProbeRuntimePins

namespace V2ProductProbeCarrier {

// The pinned resources below the bundle's "Contents/Resources".
inline constexpr std::string_view kKernelResource = "guest/vmlinuz";
inline constexpr std::string_view kInitrdResource = "guest/initrd-probe.cpio";
inline constexpr std::string_view kSerialID = "ALPHA_RO_PROBE";

// Checks the command line and runs the probe; returns 0 after printing the
// verdict line. Throws ProbeError or passes other errors up.
int run(const std::vector<std::string>& arguments);

// The file `name` below "Contents/Resources" of the bundle holding this
// program ("Contents/Library/Helpers/<program>"), once its SHA-256 is
// `expectedSHA`: arguments otherwise (also for an empty pin).
std::string resource(std::string_view name, std::string_view expectedSHA);

}  // namespace V2ProductProbeCarrier

}  // namespace morve
