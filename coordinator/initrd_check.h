// Marnock's "validate-initrd" command: the broker's check of a phase's
// staged initial RAM disk before the phase's carrier boots it. It accepts
// only the application bundle's own pinned image of that phase: a gzip
// stream of a newc cpio archive whose SHA-256 is the code manifest's for
// that image, staged for a well-formed operation.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "platform/codeid.h"

namespace morve::coordinator {

inline constexpr std::string_view kValidateInitrdCommand = "validate-initrd";

// The application bundle's entry in the code manifest.
inline constexpr std::string_view kApplicationBundleIdentifier = "com.brindlemoss.qel-dcp-morve.roro";

// Where phase `phase`'s pinned image lies below the application's Contents
// folder: "Resources/Append/initrd-append-<role>.cpio.gz"; nothing for a
// phase outside 0 to 5.
std::optional<std::string> appendPhaseImage(int phase);

// Checks the staged image named by `arguments` (after the command: image,
// phase, operation id, source digest, profile digest, capacity, reference
// document, baseline listing) against the manifest's bundle entry. Returns
// the exit status: 0 when acceptable, else 1 after one line on `errors`
// saying why.
int validateInitrd(std::span<const std::string_view> arguments, const VerifiedCodeManifest& manifest,
                   std::ostream& errors);

// The same with the installed code manifest: what Marnock runs.
int validateInitrdInstalled(std::span<const std::string_view> arguments, std::ostream& errors);

}  // namespace morve::coordinator
