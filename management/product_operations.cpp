/*
 * Installs the product from its stage and removes it again, reporting either as a ManagementReply.
 * Both hold the deployment lock, retire the daemon before touching the product's files, and clear
 * the lease before the stage is cleaned. A removal asked for outside dpkg while dpkg holds the
 * package is handed to dpkg, whose script comes back to the direct path. Refusals are thrown;
 * items that merely could not be removed are gathered by path, and an empty list is what separates
 * "installed" or "removed" from "partial".
 */
#include "management/product_operations.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <set>

#include "management/child_command.h"
#include "management/deployment_lock.h"
#include "management/management_error.h"
#include "management/native_boundary.h"
#include "management/package_removal.h"
#include "management/user_data_cleanup.h"
#include "platform/codeid.h"
#include "platform/durable_file.h"
#include "platform/lines.h"
#include "platform/paths.h"

namespace morve::management {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// The manifest's locations are those of a real system. Calls that take a plain path need this
// mapped form, while protectedDirectory is given the location itself.
std::string real(std::string_view location) { return underSystemRoot(location); }

// The code manifest names every file of the product once: far below this.
constexpr std::size_t kMaxCodeManifestBytes = 64 * 1024 * 1024;

// Flushes a folder's entries after a rename in it; `code` on failure.
void flushFolder(int folderFd, CodeText code) {
  try {
    syncDirectory(folderFd);
  } catch (const DurableFileError& error) {
    throw ManagementError(code, error.what());
  }
}

// "Docs" becomes ".Docs.replacement", beside the component in the same folder, so publishing is a
// rename and not a second copy. validate admits only component paths that are a single name, so no
// slash ends up inside.
std::string replacementName(const Component& component) { return "." + component.path + ".replacement"; }

void append(std::vector<std::string>& list, const std::vector<std::string>& more) {
  list.insert(list.end(), more.begin(), more.end());
}

// std::unique drops only neighbours that are equal, so the sort must come first.
std::vector<std::string> sortedOnce(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// Copies the item at `source` (a real path in the validated stage) as `name`
// in `folderFd`, keeping each item's kind, permission bits and owner, and
// links as links.
void copyItem(const std::string& source, int folderFd, const std::string& name) {
  struct stat status {};
  if (::lstat(source.c_str(), &status) != 0) throw errnoError("COMPONENT_COPY_", errno);
  if (S_ISLNK(status.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t size = ::readlink(source.c_str(), target.data(), target.size());
    // readlink cuts a long target without an error and adds no NUL. A result that fills the whole
    // buffer may therefore be cut, and is refused.
    if (size <= 0 || size >= 4096) throw ManagementError("COMPONENT_COPY_LINK");
    target.resize(static_cast<std::size_t>(size));
    // AT_SYMLINK_NOFOLLOW gives the link itself its owner; without it the file the link points to
    // would change hands.
    if (::symlinkat(target.c_str(), folderFd, name.c_str()) != 0 ||
        ::fchownat(folderFd, name.c_str(), status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
      throw errnoError("COMPONENT_COPY_", errno);
    }
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    // The folder stays closed to others while it fills up; its real owner and mode follow once the
    // children are in.
    if (::mkdirat(folderFd, name.c_str(), 0700) != 0) throw errnoError("COMPONENT_COPY_", errno);
    const UniqueFd folder(::openat(folderFd, name.c_str(), kFolderFlags));
    if (!folder) throw errnoError("COMPONENT_COPY_", errno);
    const UniqueFd sourceFolder(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!sourceFolder) throw errnoError("COMPONENT_COPY_", errno);
    const std::vector<std::string> names =
        folderEntries(sourceFolder.get(), "COMPONENT_COPY_READ", "COMPONENT_COPY_READ");
    // Each level keeps two descriptors open until its children are done, so the depth of the tree
    // costs descriptors.
    for (const std::string& child : names) copyItem(source + "/" + child, folder.get(), child);
    // The owner is set before the mode because a change of owner can clear the set-user-ID and
    // set-group-ID bits, which the mask 07777 is meant to carry over.
    if (::fchown(folder.get(), status.st_uid, status.st_gid) != 0 || ::fchmod(folder.get(), status.st_mode & 07777) != 0) {
      throw errnoError("COMPONENT_COPY_", errno);
    }
    return;
  }
  // Sockets, pipes and devices have no content to copy and end the copy.
  if (!S_ISREG(status.st_mode)) throw ManagementError("COMPONENT_COPY_TYPE");
  const UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // O_EXCL makes an existing name a failure rather than something to write into, which is why
  // leftovers are cleared before a copy starts.
  const UniqueFd out(::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!in || !out) throw errnoError("COMPONENT_COPY_", errno);
  // sendfile moves offset forward itself and may send less than asked: Linux sends at most
  // 2147479552 bytes a call, so a file of 5 GiB takes at least three. Zero bytes before the end
  // means the file shrank; it counts as EIO, as the loop would otherwise never finish. An empty
  // file skips the loop.
  for (off_t offset = 0; offset < status.st_size;) {
    const ssize_t sent = ::sendfile(out.get(), in.get(), &offset, static_cast<std::size_t>(status.st_size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw errnoError("COMPONENT_COPY_", sent < 0 ? errno : EIO);
  }
  if (::fchown(out.get(), status.st_uid, status.st_gid) != 0 || ::fchmod(out.get(), status.st_mode & 07777) != 0 ||
      ::fsync(out.get()) != 0) {
    throw errnoError("COMPONENT_COPY_", errno);
  }
}

// Removes only what the manifest lists for the component, looked up under the replacement name.
// The result is what stayed; it is empty too when there was no replacement.
std::vector<std::string> clearReplacement(const FileScope& scope, const ProductManifest& manifest,
                                          const Component& component) {
  if (!metadata(scope.path() + "/" + replacementName(component))) return {};
  return removeKnown(scope, componentNodes(manifest, component, replacementName(component)));
}

// Puts one component in place: leftovers of an interrupted run go, the new content is copied under
// the replacement name, and a rename publishes it. Until that rename the installed component is
// untouched. The result names what could not be removed of the content that was replaced.
std::vector<std::string> copyComponent(const FileScope& scope, const ProductManifest& manifest,
                                       const Component& component, const std::string& source) {
  require(clearReplacement(scope, manifest, component).empty(), "UNLISTED_REPLACEMENT_ITEMS_RETAINED");
  const std::string replacement = replacementName(component);
  copyItem(source, scope.fd(), replacement);
  // The new content is on disk before it takes the component's name.
  if (::syncfs(scope.fd()) != 0) throw errnoError("COMPONENT_COPY_", errno);
  // The rename has already run when its outcome arrives here as `done`; the flush then makes the
  // changed names last through a crash.
  const auto renamed = [&](bool done, CodeText code) {
    require(done, code);
    flushFolder(scope.fd(), code);
  };
  scope.verify();
  const std::optional<struct stat> destination = metadata(scope.path() + "/" + component.path);
  // A first install has nothing to exchange with, so a plain rename is enough and no old content
  // is left to clear.
  if (!destination) {
    renamed(::renameat(scope.fd(), replacement.c_str(), scope.fd(), component.path.c_str()) == 0,
            "COMPONENT_PUBLISH");
    return {};
  }
  const auto node = std::find_if(manifest.nodes.begin(), manifest.nodes.end(), [&](const PayloadNode& candidate) {
    return candidate.root == component.root && candidate.path == component.path;
  });
  require(node != manifest.nodes.end(), "COMPONENT_DEFINITION");
  // The old item must be what the manifest says it is. One on another device, such as a mount
  // point, could not be exchanged by a rename.
  require(node->kind == kind(*destination) && destination->st_uid == scope.expectedUID() &&
              destination->st_dev == scope.identity().st_dev,
          "COMPONENT_DESTINATION_TYPE_OR_OWNER");
  // The exchange is atomic, so the component's path never goes missing, and a plain rename could
  // not replace a folder with content. Afterwards the old content bears the replacement name, and
  // the clearing below removes it.
  renamed(::renameat2(scope.fd(), replacement.c_str(), scope.fd(), component.path.c_str(), RENAME_EXCHANGE) == 0,
          "COMPONENT_SWAP");
  return clearReplacement(scope, manifest, component);
}

// Builds before this one kept the manifest in /etc/morve, a folder of
// nothing else: both go once the manifest they served is replaced or gone.
// Nonzero errno of the unlink when the file stays.
int removeFormerCodeManifest() {
  const std::filesystem::path former = formerCodeManifestPath();
  // A file already gone counts as success. The folder's removal may fail unnoticed: rmdir leaves a
  // folder that still holds something else.
  if (::unlink(former.c_str()) != 0 && errno != ENOENT) return errno;
  ::rmdir(former.parent_path().c_str());
  return 0;
}

// The build's code manifest takes the place of the one before, whole: the
// programs of the old build verify up to this moment, the new ones after it.
void publishCodeManifest(const std::string& staged) {
  const std::filesystem::path published = publishedCodeManifestPath();
  const std::string folder = published.parent_path().string();
  std::error_code ignored;
  // The error is ignored because a folder that could not be made fails to open on the next line
  // and is refused below.
  std::filesystem::create_directories(folder, ignored);
  const UniqueFd folderFd(::open(folder.c_str(), kFolderFlags));
  const UniqueFd source(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  require(folderFd && source && ::fstat(source.get(), &status) == 0, "CODE_MANIFEST_PUBLISH");
  const std::string name = published.filename().string();
  const std::string temporaries = "." + name + ".new-";
  try {
    // What an interrupted publish left goes first.
    removeStaleTemporaries(folderFd.get(), temporaries);
    // The published file takes the permission bits of the staged one, not a fixed mode.
    publishFileAt(folderFd.get(), name, readWholeFile(source.get(), kMaxCodeManifestBytes), IfExists::replace,
                  {.mode = static_cast<mode_t>(status.st_mode & 07777), .temporaryPrefix = temporaries});
  } catch (const DurableFileError& error) {
    throw ManagementError("CODE_MANIFEST_PUBLISH", error.what());
  }
  // An older build's manifest in /etc served it until this moment.
  removeFormerCodeManifest();
}

// Clears the lease this operation published when it fails: the broker must
// not stay blocked by a run that ended. What the failure left (a retired
// unit, a replacement folder) is what the next run starts from.
template <typename Work>
auto leaseReleasedOnFailure(NativeBoundary& boundary, Work work) {
  // When the work succeeds it has cleared the lease itself. published() limits the clearing here
  // to a failure that came after the lease was published.
  try {
    return work();
  } catch (...) {
    // A lease that cannot be cleared is the failure to report instead: the
    // broker then stays blocked until someone clears it.
    if (boundary.lease().published()) boundary.lease().clearCurrentInterlock();
    // Rethrows the first failure with its own type and code.
    throw;
  }
}

}  // namespace

// Only removals set a mode; an install's reply has no "removalMode" key at all.
Json ManagementReply::json() const {
  Json reply{{"status", status}, {"build", build}, {"remaining", remaining}, {"message", message}};
  if (removalMode) reply["removalMode"] = rawValue(*removalMode);
  return reply;
}

// Swaps the component's path at the front of each node for the replacement: "Docs/a/b" becomes
// ".Docs.replacement/a/b", and the component's own node becomes ".Docs.replacement". Legacy nodes
// are included, so content of an earlier release is recognised as well.
std::vector<PayloadNode> componentNodes(const ProductManifest& manifest, const Component& component,
                                        const std::optional<std::string>& replacement) {
  std::vector<PayloadNode> nodes;
  for (const PayloadNode& node : manifest.allRemovalNodes()) {
    if (node.root != component.root) continue;
    if (node.path != component.path && !node.path.starts_with(component.path + "/")) continue;
    PayloadNode copy = node;
    copy.path = replacement.value_or(component.path) + node.path.substr(component.path.size());
    nodes.push_back(std::move(copy));
  }
  return nodes;
}

// A manifest that fails validation throws here, so the other methods can rely on its paths, roots
// and components without checking again.
ProductOperations::ProductOperations(ProductManifest manifest) : m_(std::move(manifest)) { m_.validate(); }

// A missing stage is no fault: the parents are still tried, so a run after an interrupted cleanup
// finishes the job.
std::vector<std::string> ProductOperations::cleanStage() {
  std::vector<std::string> remaining;
  if (metadata(real(m_.stagingRoot))) {
    const FileScope stage = protectedDirectory(m_.stagingRoot, false);
    append(remaining, removeKnown(stage, stagingNodes(m_)));
    if (!stage.removeRootIfEmpty()) remaining.push_back(m_.stagingRoot);
  }
  // Climbs from ".../InstallPayload/1234567890r12/arm64" to the build's folder, then to
  // "InstallPayload". A second architecture's stage keeps both of them, and they are reported as
  // remaining.
  std::string folder = m_.stagingRoot;
  for (int level = 0; level < 2; ++level) {
    folder.resize(folder.rfind('/'));
    if (!metadata(real(folder))) continue;
    if (!protectedDirectory(folder, false).removeRootIfEmpty()) remaining.push_back(folder);
  }
  return remaining;
}

// The console user's own data, cleaned by this tool run as that user,
// before anything of the product changes: a failed cleanup leaves the
// product whole and serving.
void ProductOperations::cleanConsoleUsersData(NativeBoundary& boundary, const UninstallRequest& request) {
  const auto requireConsoleUser = [&] {
    require(request.uid.has_value() && boundary.consoleUID() == *request.uid, "USER_CONTEXT_CHANGED");
  };
  // The daemon is allowed here, since it is retired only after this cleanup.
  boundary.processGuard(true);
  requireConsoleUser();
  const std::string vindle = real(m_.managementRoot + "/Vindle");
  // `checked` has to stay open until command returns, because its descriptor is passed along.
  const UniqueFd checked = verifyCode(vindle, kVindleIdentifier);
  const UserEntry user = *userEntry(*request.uid);
  const CommandResult result = command(vindle, {"--clean-user-data"}, std::chrono::seconds(180), checked.get(),
                                       ChildIdentity{user.uid, user.gid, user.home});
  if (result.status != 0) {
    std::string last;
    for (const std::string_view line : splitLines(result.stderrBytes)) {
      if (!line.empty()) last = line;
    }
    // Only a last line that looks like a code is joined to the refusal: "NOT_FOUND" gives
    // "USER_CLEANUP_FAILED_NOT_FOUND", while a sentence in lower case is dropped for the plain
    // code.
    if (std::regex_match(last, std::regex("[A-Z0-9_]{1,128}"))) throw ManagementError::continued("USER_CLEANUP_FAILED_", last);
    throw ManagementError("USER_CLEANUP_FAILED");
  }
  const UserDataReply reply = UserDataReply::decode(result.stdoutBytes);
  const auto& trees = m_.uninstallPolicy.userTrees;
  bool treesKnown = true;
  for (const std::string& root : reply.retainedReportRoots) {
    // A report folder the tool names must be one of the policy's user trees; a single unknown one
    // refuses the whole reply.
    treesKnown = treesKnown && std::find(trees.begin(), trees.end(), root) != trees.end();
  }
  require(reply.schema == "morve_user_cleanup_v1" && reply.uid == *request.uid && reply.status == "cleared" &&
              treesKnown,
          "USER_CLEANUP_RESULT");
  // The cleanup may take up to three minutes, and another user can have come to the console in
  // that time.
  requireConsoleUser();
}

ManagementReply ProductOperations::uninstall(const UninstallRequest& request) {
  // Inside dpkg's script the package is still held, so without the first test that run would hand
  // the removal to dpkg again. The choice comes before the lock, as the other path takes its own.
  if (!runByPackageManager() && packageHoldingProduct()) return uninstallThroughPackage(request);
  DeploymentLock lock;
  NativeBoundary boundary(m_, installedCodeManifest());
  if (request.mode == UninstallMode::complete) {
    require(request.uid.has_value() && boundary.consoleUID() == *request.uid, "USER_CONTEXT_CHANGED");
  }
  std::vector<std::string> remaining;
  leaseReleasedOnFailure(boundary, [&] {
    if (request.mode == UninstallMode::complete) cleanConsoleUsersData(boundary, request);

    boundary.retire();

    // A run after a partial removal may find no product folder; the service checks below still
    // apply.
    if (metadata(real(m_.productRoot))) {
      const FileScope product = protectedDirectory(m_.productRoot, false);
      for (const Component& component : m_.components) {
        if (component.root == "product") append(remaining, clearReplacement(product, m_, component));
      }
      const std::string uninstaller(ProductManifest::uninstaller);
      const auto inUninstaller = [&](const PayloadNode& node) {
        return node.path == uninstaller || node.path.starts_with(uninstaller + "/");
      };
      std::vector<PayloadNode> items, uninstallerItems;
      for (const PayloadNode& node : m_.allRemovalNodes()) {
        if (node.root != "product") continue;
        (inUninstaller(node) ? uninstallerItems : items).push_back(node);
      }
      append(remaining, removeKnown(product, items));
      // The uninstaller goes last, and only once everything else in the folder is gone. While any
      // other item stays, a person still has the program that asks for a removal.
      if (remaining.empty()) {
        append(remaining, removeKnown(product, uninstallerItems));
        if (!product.removeRootIfEmpty()) remaining.push_back(m_.productRoot);
      }
    }
    // Both are checked after the files are gone and before the lease is cleared, so a unit enabled
    // again or a program started meanwhile ends the run as a failure.
    require(boundary.serviceAbsent(), "SERVICE_REAPPEARED");
    boundary.processGuard(false);
    boundary.lease().clearCurrentInterlock();
    return 0;
  });
  append(remaining, cleanStage());
  // The management folder is touched only when nothing else remains, so a partial removal keeps
  // the tool for the next try.
  if (remaining.empty()) {
    const FileScope management = protectedDirectory(m_.managementRoot, false);
    for (const Component& component : m_.components) {
      if (component.root == "management") append(remaining, clearReplacement(management, m_, component));
    }
    std::vector<PayloadNode> files;
    // The current nodes are enough here: validate lets legacy nodes live only under "product".
    for (const PayloadNode& node : m_.nodes) {
      if (node.root == "management" && node.path != "Vindle") files.push_back(node);
    }
    append(remaining, removeKnown(management, files));
    if (remaining.empty()) {
      // The tool's own program is the last file of this folder to go. Linux lets a running
      // program's file be unlinked, so the run can carry on.
      management.remove(PayloadNode{"management", "Vindle", "file", {}});
      if (!management.removeRootIfEmpty()) remaining.push_back(m_.managementRoot);
    }
  }
  // Starts as "partial" and becomes "removed" only at the last step, when the support folder
  // itself has gone.
  ManagementReply reply{"partial", m_.build, {}, "", request.mode};
  if (remaining.empty()) {
    // The code manifest names this build's programs, now gone.
    if (::unlink(publishedCodeManifestPath().c_str()) != 0 && errno != ENOENT) {
      remaining.push_back(std::string(kCodeManifestLocation));
    } else {
      ::rmdir(publishedCodeManifestPath().parent_path().c_str());
    }
    if (removeFormerCodeManifest() != 0) remaining.push_back(std::string(kFormerCodeManifestLocation));
  }
  if (remaining.empty()) {
    // The lock is held through all the steps above and given up only when nothing remains, just
    // before its folder is removed.
    lock.removeLast();
    if (lock.scope().removeRootIfEmpty()) {
      reply.status = "removed";
    } else {
      remaining.push_back(std::string(ProductManifest::supportFolder));
    }
  }
  reply.remaining = sortedOnce(remaining);
  reply.message = reply.status == "removed" ? "Selected removal completed."
                                            : "Unlisted or nonempty items retained. Use Installer to repair.";
  return reply;
}

// The product's removal through dpkg: what the package's own removal would
// refuse for is refused first with nothing changed, the user's data of a
// complete removal is cleaned (the package's removal is a normal one), then
// dpkg removes the package, whose pre-removal script removes the product.
// The reply is what is left on disk and in dpkg's record.
ManagementReply ProductOperations::uninstallThroughPackage(const UninstallRequest& request) {
  {
    // The lock lives only in this block. dpkg's script starts the tool again and that run takes
    // the same lock, so it must be free before removePackage.
    DeploymentLock lock;
    NativeBoundary boundary(m_, installedCodeManifest());
    if (request.mode == UninstallMode::complete) {
      require(request.uid.has_value() && boundary.consoleUID() == *request.uid, "USER_CONTEXT_CHANGED");
    }
    boundary.preflight();
    if (request.mode == UninstallMode::complete) cleanConsoleUsersData(boundary, request);
  }
  const CommandResult removal = removePackage();
  // The data of a complete removal is already cleaned when dpkg fails; the product itself is what
  // the message says stays installed.
  if (removal.status != 0) throw ManagementError("PACKAGE_REMOVAL_FAILED", packageRemovalFailure(removal));
  std::vector<std::string> remaining;
  for (const std::string& location : {m_.productRoot, m_.managementRoot, std::string(ProductManifest::supportFolder)}) {
    if (metadata(real(location))) remaining.push_back(location);
  }
  if (metadata(publishedCodeManifestPath().string())) remaining.push_back(std::string(kCodeManifestLocation));
  if (metadata(formerCodeManifestPath().string())) remaining.push_back(std::string(kFormerCodeManifestLocation));
  // A package left half-configured is reported as "dpkg: qel-dcp-morve half-configured", which
  // makes the reply "partial" even with the disk empty.
  if (const std::optional<std::string> state = packageHoldingProduct()) {
    remaining.push_back("dpkg: " + std::string(kDebianPackage) + " " + *state);
  }
  ManagementReply reply{remaining.empty() ? "removed" : "partial", m_.build, sortedOnce(remaining), "", request.mode};
  reply.message = reply.status == "removed" ? "Selected removal completed."
                                            : "Unlisted or nonempty items retained. Use Installer to repair.";
  return reply;
}

// The lock keeps an install or a removal from changing the product while it is looked at.
void ProductOperations::preflight() {
  DeploymentLock lock;
  NativeBoundary(m_, installedCodeManifest()).preflight();
}

ManagementReply ProductOperations::install() {
  DeploymentLock lock;
  // The stage is validated before anything in it is verified or copied; copyItem relies on this
  // for its source paths.
  validateExistingStage(m_, true);
  const std::string stage = real(m_.stagingRoot);
  const std::string payload = stage + "/Payload";
  const std::string stagedCode = stage + "/code-manifest.json";
  // The staged programs are checked against the staged code manifest, because the published one,
  // if any, still belongs to the installed build. appPath begins with a slash, so the payload
  // mirrors the real tree: "Payload/opt/...".
  verifyCode(payload + m_.appPath(), m_.ownerBundleID, stagedCode);
  verifyCode(payload + m_.productRoot + "/" + std::string(ProductManifest::uninstaller), kUninstallerIdentifier,
             stagedCode);
  verifyCode(payload + m_.managementRoot + "/Vindle", kVindleIdentifier, stagedCode);

  // The installed build (if any) is retired under its own code manifest.
  const bool installed = metadata(installedCodeManifest()).has_value();
  NativeBoundary boundary(m_, installed ? installedCodeManifest() : stagedCode);
  std::vector<std::string> remaining;
  leaseReleasedOnFailure(boundary, [&] {
    boundary.retire();
    const FileScope product = protectedDirectory(m_.productRoot, true);
    const FileScope management = protectedDirectory(m_.managementRoot, true);
    for (const Component& component : m_.components) {
      const FileScope& scope = component.root == "product" ? product : management;
      const std::string source = payload + m_.root(component.root) + "/" + component.path;
      // A missing component stops the run here, with the components before it already exchanged.
      if (!metadata(source)) throw ManagementError::continued("PAYLOAD_COMPONENT_MISSING_", component.id);
      append(remaining, copyComponent(scope, m_, component, source));
    }
    // The order matters: the code manifest is published once all components are in place, the
    // application is verified where it will run, and only then is the unit enabled. A failed check
    // leaves the retired service off.
    publishCodeManifest(stagedCode);
    boundary.useCodeManifest(installedCodeManifest());
    verifyCode(real(m_.appPath()), m_.ownerBundleID);
    boundary.registerService();
    boundary.lease().clearCurrentInterlock();
    return 0;
  });
  // Reached only on success, so a failed install keeps its stage for another try.
  append(remaining, cleanStage());
  // "partial" still means a working install: old items or parts of the stage could not be removed.
  ManagementReply reply{remaining.empty() ? "installed" : "partial", m_.build, sortedOnce(remaining),
                        "Software installed; live Morve QA pending.", std::nullopt};
  return reply;
}

}  // namespace morve::management
