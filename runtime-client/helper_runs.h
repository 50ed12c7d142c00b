// The programs the runtime client starts from its own application bundle
// ("Contents/Library/Helpers/<identifier>"): the source producer, the carrier
// peer probe and the writer and verifier carriers. The bundle is found from
// /proc/self/exe. Each program is opened once, checked against the installed
// code manifest through that descriptor, and that very descriptor is
// executed, with nothing of the client's environment but a fixed one.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codeid.h"
#include "platform/process.h"

namespace morve {

// The running program's application bundle (the ".app" folder around its
// "Contents"); untrustedPeer when it lies in none.
std::filesystem::path runtimeAppURL();

// "<appURL>/Contents/Library/Helpers/<identifier>".
std::filesystem::path helperProgramPath(const std::filesystem::path& appURL, std::string_view identifier);

// The environment of every started helper: "PATH=/usr/bin:/bin:/usr/sbin:/sbin"
// and "LC_ALL=C", and the system root (MORVE_SYSROOT) when one is set, so that
// a helper finds the same services the client does; and the carriers' bound
// on a silent guest (MORVE_GUEST_SILENCE_SECONDS) when one is set.
std::vector<std::string> helperEnvironment();

// The helper `identifier`, open and checked against the installed manifest
// (the product's team); untrustedPeer when it is missing or not the
// manifest's file.
UniqueFd openCheckedHelper(const std::filesystem::path& appURL, std::string_view identifier);

// A helper that was run to its end (or stopped at its time limit).
struct HelperRun {
  std::optional<ExitStatus> status;  // nothing when it ran out of time
  std::string standardOutput;
  std::string standardError;
};

// Runs the checked helper with `arguments` (after the program) and standard
// input inherited, its standard output and error each into a pipe that is
// drained while it runs. At `limit` the helper is sent SIGTERM and the run
// returns without a status; the helper does not outlive the call.
HelperRun runCheckedHelper(const std::filesystem::path& appURL, std::string_view identifier,
                           const std::vector<std::string>& arguments, std::chrono::milliseconds limit);

// `bytes` when they are valid UTF-8, the empty text otherwise: how the
// client reads a helper's streams.
std::string decodedUtf8(std::string bytes);

}  // namespace morve
