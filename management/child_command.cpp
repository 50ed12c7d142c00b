/*
 * Checks product code against a signed manifest and runs child programs, reporting refusals as
 * ManagementError codes. The verify functions return an open descriptor, and a program's
 * descriptor can be passed to command as executableFd, so the file that was checked is the one
 * that runs. Verification must therefore come first. The captured standard output of a run can
 * then go to jsonObject. Nothing is cached between calls: each check loads the manifest again.
 */
#include "management/child_command.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "management/management_error.h"
#include "platform/bounded_run.h"
#include "platform/codeid.h"
#include "platform/paths.h"

namespace morve::management {
namespace {

constexpr std::size_t kOutputBound = 4194304;

// A manifest may list further programs, but an identifier outside these four is refused before any
// file is opened.
bool productIdentifier(const std::string& identifier) {
  return identifier == kApplicationIdentifier || identifier == kUninstallerIdentifier ||
         identifier == kVindleIdentifier || identifier == kGorrinIdentifier;
}

// The caller chooses the manifest, yet the key comes from the installed key path. A key that
// cannot be loaded and a manifest that fails to load give the same code.
VerifiedCodeManifest loadManifest(const std::string& codeManifest) {
  try {
    return VerifiedCodeManifest::load(codeManifest, loadCodeVerifyingKey(codeVerifyingKeyPath()));
  } catch (const std::exception&) {
    throw ManagementError("CODE_REQUIREMENT");
  }
}

std::vector<std::string> childEnvironment(const std::optional<ChildIdentity>& user) {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=en_US.UTF-8"};
  // Without a user the child gets no HOME at all, since nothing is inherited from the parent here.
  if (user) environment.push_back("HOME=" + user->home);
  // A test tree's product runs inside its tree; production has no root.
  if (!systemRoot().empty()) environment.push_back("MORVE_SYSROOT=" + systemRoot());
  return environment;
}

// An exit with 3 gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137.
int statusNumber(const ExitStatus& status) {
  return status.kind == ExitStatus::Kind::exited ? status.value : 128 + status.value;
}

ManagementError childFailure(const BoundedRunError& error) {
  switch (error.code()) {
    case BoundedRunErrorCode::timedOut:
      return ManagementError("CHILD_TIMEOUT", error.what());
    case BoundedRunErrorCode::outputTooLarge:
      return ManagementError("CHILD_OUTPUT_BOUND", error.what());
    case BoundedRunErrorCode::pipeFailed:
      return ManagementError("CHILD_READ", error.what());
    case BoundedRunErrorCode::launchFailed:
      break;
  }
  return ManagementError("CHILD_START", error.what());
}

}  // namespace

std::string installedCodeManifest() { return installedCodeManifestPath().string(); }

UniqueFd verifyCode(const std::string& path, const std::string& identifier, const std::string& codeManifest,
                    const std::string& team) {
  require(productIdentifier(identifier) && team == kTeamIdentifier, "CODE_ID");
  const VerifiedCodeManifest manifest = loadManifest(codeManifest);
  const CodeRequirement requirement{identifier, std::string(kTeamIdentifier)};
  // O_NOFOLLOW makes a symbolic link as the last path component fail here with CODE_CREATE. A
  // read-only open also accepts a folder, which the bundle branch below needs.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  require(static_cast<bool>(fd), "CODE_CREATE");
  struct stat status {};
  require(::fstat(fd.get(), &status) == 0, "CODE_CREATE");
  try {
    if (S_ISDIR(status.st_mode)) {
      // A bundle is checked through its path, a single file through the open descriptor. For a
      // bundle the returned descriptor is the folder's, not a program's.
      requireBundleIdentity(path, manifest, requirement);
    } else {
      requireStaticCodeIdentity(fd.get(), manifest, requirement);
    }
  } catch (const CodeIdentityError&) {
    throw ManagementError("CODE_SIGNATURE");
  }
  return fd;
}

UniqueFd verifyCode(const std::string& path, const std::string& identifier, const std::string& codeManifest) {
  return verifyCode(path, identifier, codeManifest, std::string(kTeamIdentifier));
}

UniqueFd verifyBundleExecutable(const std::string& bundle, const std::string& executable,
                                const std::string& identifier, const std::string& codeManifest) {
  require(productIdentifier(identifier), "CODE_ID");
  // Opened before the bundle check and hashed afterwards through the same descriptor, so replacing
  // the path in between cannot change which file is returned.
  UniqueFd fd(::open((bundle + "/" + executable).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  require(static_cast<bool>(fd), "CODE_CREATE");
  verifyCode(bundle, identifier, codeManifest);
  // The file held open is the bundle's: its content is the manifest's entry.
  const VerifiedCodeManifest manifest = loadManifest(codeManifest);
  const auto entry = manifest.manifest().bundles.find(identifier);
  require(entry != manifest.manifest().bundles.end(), "CODE_SIGNATURE");
  // The key is the path relative to the bundle, spelled as in the manifest; "./Contents/x" would
  // open but not match an entry "Contents/x".
  const auto file = entry->second.find(executable);
  require(file != entry->second.end() && file->second == sha256OfOpenFile(fd.get()), "CODE_SIGNATURE");
  return fd;
}

CommandResult command(const std::string& path, const std::vector<std::string>& arguments,
                      std::chrono::seconds deadline, int executableFd, const std::optional<ChildIdentity>& user) {
  std::optional<ChildUser> runAs;
  if (user) runAs = ChildUser{user->uid, user->gid};
  try {
    BoundedRunResult run = runBounded({.program = path,
                                       .arguments = arguments,
                                       .deadline = deadline,
                                       .maxOutputBytes = kOutputBound,
                                       .maxErrorBytes = kOutputBound,
                                       .environment = childEnvironment(user),
                                       .executableFd = executableFd,
                                       .runAs = runAs,
                                       .ownProcessGroup = true});
    // A nonzero status is returned, not thrown, so callers must check it themselves.
    return CommandResult{statusNumber(run.status), std::move(run.output), std::move(run.errors)};
  } catch (const BoundedRunError& error) {
    throw childFailure(error);
  }
}

Json jsonObject(const std::string& bytes) {
  Json value;
  try {
    value = Json::parse(bytes);
  } catch (const std::exception&) {
    throw ManagementError("CHILD_JSON");
  }
  // Text such as "[1]" or "null" parses but is no object, so it ends in the same code as malformed
  // text.
  require(value.is_object(), "CHILD_JSON");
  return value;
}

}  // namespace morve::management
