/*
 * Locates the carrier program from the running program's own path and decides whether it is
 * accepted. installed() resolves that path, derives the carrier's path from it, checks the file's
 * metadata and finally consults the code manifest, and each stage runs only when the one before it
 * passed. The two free functions report a refusal in their return value, while installed() turns
 * it into a log note and an exception.
 */
#include "core/broker/pinned_carrier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/broker_signature_policy.h"
#include "core/scope/handoff_log.h"
#include "platform/paths.h"

namespace morve {

namespace {

namespace fs = std::filesystem;

// "/a/b" gives "b", and a path ending in a slash gives an empty view. The result points into the
// caller's text.
std::string_view lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view fileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

V2CarrierProgramCheck refuse(std::string_view path, std::string_view why) {
  return V2CarrierProgramCheck{.accepted = false,
                               .refusal = std::string(path) + ": " + std::string(why)};
}

// Each refusal throws the same code, so the reason can be told only from the note written first.
[[noreturn]] void refuseInstalled(std::string_view reason) {
  h8Note("PINNED_CARRIER_REFUSED", "reason=" + std::string(reason));
  throw V2BrokerError(V2BrokerErrorCode::productionUnavailable);
}

// The running program's own file with every link resolved.
std::string resolvedExecutablePath() {
  std::string executable;
  try {
    executable = currentExecutablePath();
  } catch (const SystemPathError& error) {
    refuseInstalled(error.what());
  }
  // Links must be resolved because the bundle is found by counting folders upwards, and a link
  // elsewhere would start the count in the wrong place. With a null buffer realpath() allocates
  // the result with malloc, hence the free() deleter.
  const std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(executable.c_str(), nullptr), &std::free);
  if (!resolved) {
    // Saved at once, since building the message may change errno.
    const int error = errno;
    refuseInstalled(executable + ": " + std::strerror(error));
  }
  return std::string(resolved.get());
}

}  // namespace

std::optional<std::string> pinnedCarrierPathFor(std::string_view executablePath) {
  try {
    const fs::path app = V2BrokerSignaturePolicy::containingAppURL(fs::path(executablePath));
    return (app / std::string(V2BrokerSignaturePolicy::helpersFolder) / std::string(V2BrokerConstants::carrierID))
        .string();
  } catch (const V2BrokerError&) {
    // Only V2BrokerError means that no bundle was found; other exceptions pass through.
    return std::nullopt;
  }
}

V2CarrierProgramCheck verifyInstalledCarrierProgram(std::string_view path,
                                                   std::string_view expectedIdentifier) {
  if (!path.starts_with('/')) return refuse(path, "not an absolute path");
  // Without the empty test, an empty identifier would match a path ending in a slash.
  if (expectedIdentifier.empty() || lastComponent(path) != expectedIdentifier) {
    return refuse(path, "not named for the identifier \"" + std::string(expectedIdentifier) + "\"");
  }
  struct stat status {};
  // lstat() describes a final link itself, so a link is refused even when its target would pass.
  if (::lstat(std::string(path).c_str(), &status) != 0) {
    return refuse(path, std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return refuse(path, "not a regular file but " + std::string(fileKind(status.st_mode)));
  }
  // An owner can change the mode bits at will, so another user's file is refused whatever its
  // mode.
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    return refuse(path, "owned by uid " + std::to_string(status.st_uid));
  }
  // Whoever may rewrite the program may run anything in its place.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Mode 0755 passes, while 0775 and 0757 end here.
    return refuse(path, "writable by group or others");
  }
  return V2CarrierProgramCheck{.accepted = true, .refusal = ""};
}

V2BrokerPinnedCarrier V2BrokerPinnedCarrier::installed() {
  const std::string executable = resolvedExecutablePath();
  std::optional<std::string> carrier = pinnedCarrierPathFor(executable);
  if (!carrier) refuseInstalled(executable + ": not four levels below an \".app\" folder");
  const V2CarrierProgramCheck check =
      verifyInstalledCarrierProgram(*carrier, V2BrokerConstants::carrierID);
  if (!check.accepted) refuseInstalled(check.refusal);
  // What the file system vouches for is not enough: the file must be the
  // writer build named by the installed, signed code manifest.
  try {
    // Called for its throw alone. It receives the app folder, not the carrier's path; both derive
    // from `executable` and so name the same bundle.
    V2BrokerSignaturePolicy::exactCarrierRoleRequirement(V2BrokerSignaturePolicy::writeRole,
                                                        V2BrokerSignaturePolicy::containingAppURL(executable));
  } catch (const V2BrokerError&) {
    refuseInstalled(*carrier + ": not the writer carrier of the installed code manifest");
  }
  return V2BrokerPinnedCarrier(std::move(*carrier));
}

}  // namespace morve
