/*
 * Builds, reads back and rechecks a contract that records which folders of a source are shared
 * read-only with a guest, plus one private control folder. A contract comes either from a request,
 * checked against the live filesystem, or from a canonical JSON snapshot, whose fields must agree
 * with each other and with the caller's digests. Both ways fill the same fields and end by hashing
 * the canonical text into a stored digest, so later changes to those fields show. Reobservation
 * then compares the recorded device and inode numbers with the disk. A lent source follows a
 * parallel path in which its disk and roots are never opened on the host.
 */
#include "core/source/source_share_contract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <set>

#include "core/source/filesystem_identity.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

using Code = V2SourceShareErrorCode;
using Identity = V2SourceFilesystemIdentity;

// This number is part of the canonical text and so of the stored digest, while the producer schema
// below is added only to the snapshot. The reader accepts exactly these values, so raising either
// one makes earlier snapshots malformed.
constexpr std::uint32_t kSchema = 1;
constexpr std::uint32_t kProducerSnapshotSchema = 1;
// Length in hex digits of the filesystem id recorded as the mount identity; 16 digits cover 64
// bits.
constexpr std::size_t kMountIdentityLength = 16;

[[noreturn]] void fail(Code code) { throw V2SourceShareError(code); }

// Folders that hold every user's or every volume's files: sharing one of
// them exposes far more than a selected source. The first three are the
// system's own names; the rest are where this host keeps the same.
bool isBroadBase(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kBroad = {
      "/", "/Users", "/Volumes", "/home", "/media", "/run/media", "/mnt"};
  // Only an exact match counts: "/home" is refused, but "/home/x" is not. The comparison is
  // textual, so the path must already be normalized, or a link to "/home" would pass.
  return std::find(kBroad.begin(), kBroad.end(), path) != kBroad.end();
}

// `path` lies strictly below `folder`.
bool isBelow(std::string_view path, std::string_view folder) {
  // The inequality is needed because containment also holds for a folder and itself. The argument
  // order is the inner path first and the outer folder second, which is easy to swap by mistake.
  return path != folder && Identity::contains(path, folder);
}

struct FolderStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  uid_t owner = 0;
  mode_t mode = 0;
};

// A folder that must exist as a directory, opened once without following a
// link: its status and its filesystem identity both come from this one
// descriptor, never from a second resolution of the path.
struct OpenedFolder {
  UniqueFd descriptor;
  FolderStatus status;

  Identity identity(const std::string& path) const { return Identity::observe(descriptor.get(), path); }
};

OpenedFolder openedDirectory(const std::string& path) {
  // With O_PATH, O_NOFOLLOW does not fail on a final symbolic link but opens the link itself, so
  // the S_ISDIR test below is what refuses it. Links in earlier components are still followed;
  // normalizing the path is what rules those out.
  UniqueFd descriptor(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!descriptor || ::fstat(descriptor.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    // A missing path, a link and a plain file all end here, so drift is reported even when a
    // contract is being made for the first time.
    fail(Code::sourceDrift);
  }
  return {std::move(descriptor),
          {sourceDeviceNumber(status.st_dev), status.st_ino, status.st_uid, status.st_mode}};
}

FolderStatus directory(const std::string& path) { return openedDirectory(path).status; }

bool privateTo(const FolderStatus& folder, std::uint32_t user) {
  // No group or other bit may be set: 0700 & 077 is 0 and passes, while 0750 & 077 is 050 and
  // fails. The owner must be the user itself.
  return folder.owner == user && (folder.mode & 077) == 0;
}

void requireNormalized(std::string_view path) {
  // Normalization consults the live filesystem, so this also refuses an existing path that runs
  // through a symbolic link.
  if (!V2SourceShareContract::normalized(path)) fail(Code::malformed);
}

// The control folder must not be a root or lie inside one.
void requireControlOutsideRoot(std::string_view controlPath, std::string_view rootPath) {
  // Reads as "the control path lies in the root path", equality included. Were it allowed, the
  // control folder would be reachable through the payload share as well.
  if (Identity::contains(controlPath, rootPath)) fail(Code::broadShare);
}

bool isNfcName(std::string_view name) {
  try {
    // The normalization check can throw on text it cannot process; such a name counts as not
    // normalized, so the caller reports one error code for both.
    return isNfc(name);
  } catch (const UnicodeError&) {
    return false;
  }
}

void requireNameForm(std::string_view name) {
  // The name becomes a single path component under the source base, so a slash or dot name would
  // move the root elsewhere. UTF-8 validity is tested before the NFC form, and short-circuiting
  // keeps invalid bytes from reaching the Unicode code.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || !isValidUtf8(name) || !isNfcName(name)) {
    fail(Code::malformed);
  }
}

// Names that differ only in letter case or diacritics would meet on a
// case-insensitive guest view; the second is refused.
void requireUnseenFolding(std::string_view name, std::set<std::string>& folded) {
  std::string key;
  try {
    key = foldForComparison(name);
  } catch (const UnicodeError&) {
    fail(Code::malformed);
  }
  // The set must live as long as one whole contract is being built, since it carries the keys of
  // the earlier roots. Insertion fails for a second name with the same key, for example "Data"
  // after "data".
  if (!folded.insert(std::move(key)).second) fail(Code::malformed);
}

void requireUnseenFolder(std::uint64_t device, std::uint64_t inode, std::set<std::string>& seen,
                         Code code) {
  // Device and inode together identify a folder, so one folder reached by two paths is caught
  // although the paths differ. The colon keeps pairs apart: 1 and 23 give "1:23", 12 and 3 give
  // "12:3". The caller picks the code, drift for a live folder and malformed for a snapshot.
  if (!seen.insert(std::to_string(device) + ":" + std::to_string(inode)).second) fail(code);
}

std::string shaOf(const std::string& text) { return Identity::hash(asBytes(text)); }


// --- snapshot reading ---------------------------------------------------

// Every member of a snapshot is required; one that is missing or of another
// type makes the snapshot malformed.
JsonFields snapshotFields(const Json& object) {
  return JsonFields(object, [](std::string_view) { fail(Code::malformed); });
}

// The integer-from-text rule of device and inode texts: an optional sign,
// one or more digits, a value that fits 64 bits; "-" only before zero.
std::uint64_t unsignedText(std::string_view text) {
  // Traced: "+5" gives 5, "-0" gives 0, and "-5" fails because its digits are not zero.
  const bool negative = text.starts_with("-");
  if (negative || text.starts_with("+")) text.remove_prefix(1);
  const auto value = parseStrictDecimal(text);
  if (!value || (negative && *value != 0)) fail(Code::malformed);
  return *value;
}

bool isLowerHex(std::string_view text) {
  // Empty text passes, so a caller that needs a certain length must test it separately, as the
  // mount identity check does.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void requireExactKeys(const Json& object, std::initializer_list<std::string_view> keys) {
  // Equal size plus the presence of each listed key leaves no room for an extra one, so an unknown
  // member is refused instead of ignored. This relies on the list itself holding no duplicates.
  if (!object.is_object() || object.size() != keys.size()) fail(Code::malformed);
  for (const std::string_view key : keys) {
    if (!object.contains(std::string(key))) fail(Code::malformed);
  }
}

Json parseCanonicalSnapshot(ByteView snapshot) {
  // The size limit comes before the copy and the parse, so oversized input costs neither.
  if (snapshot.empty() || snapshot.size() > V2SourceShareContract::maxSnapshotBytes) {
    fail(Code::malformed);
  }
  const std::string text = toText(snapshot);
  auto parsed = parseJsonStrict(text);
  // Text that is not JSON at all raises a different exception type from the other failures here;
  // callers that catch only the share error will not see it.
  if (!parsed) throw CanonicalJsonError(CanonicalJsonErrorCode::invalidJSON);
  if (!parsed->is_object()) fail(Code::malformed);
  try {
    // Encoding the parsed value again must give back the same bytes. Spaces between tokens or
    // another spelling of the same value therefore fail, and one document has just one accepted
    // text.
    if (canonicalJson(*parsed, CanonicalForm::escapedSlash) != text) fail(Code::malformed);
  } catch (const CanonicalJsonError&) {
    fail(Code::malformed);
  }
  return std::move(*parsed);
}

V2SourceShareContract::Root rootFromSnapshot(const Json& entry, std::size_t position,
                                             const std::string& sourceBase,
                                             const std::string& controlPath,
                                             std::set<std::string>& names,
                                             std::set<std::string>& folded,
                                             std::set<std::string>& folders) {
  // These are the six keys that the canonical form writes for a root; a key added there must be
  // added here and in the lent reader too.
  requireExactKeys(entry, {"device", "inode", "name", "path", "runtime_name", "tag"});
  const JsonFields fields = snapshotFields(entry);
  V2SourceShareContract::Root root;
  root.name = fields.text("name");
  requireNameForm(root.name);
  if (!names.insert(root.name).second) fail(Code::malformed);
  requireUnseenFolding(root.name, folded);
  // The runtime name is derived from the position and then compared, so a snapshot cannot choose
  // its own: the entry at position 3 must say "dcp_0003".
  root.runtimeName = V2SourceShareContract::runtimeNameAt(position);
  if (fields.text("runtime_name") != root.runtimeName) fail(Code::malformed);
  root.path = fields.text("path");
  // Containment below is decided on text, so both sides have to be normalized first. The control
  // path and source base were checked by the caller before the roots are read.
  requireNormalized(root.path);
  if (Identity::contains(controlPath, root.path)) fail(Code::malformed);
  if (!isBelow(root.path, sourceBase)) fail(Code::malformed);
  root.device = unsignedText(fields.text("device"));
  root.inode = unsignedText(fields.text("inode"));
  // The numbers are only checked against the other roots here; comparing them with the folder on
  // disk is left to reobservation.
  requireUnseenFolder(root.device, root.inode, folders, Code::malformed);
  if (fields.text("tag") != V2SourceShareContract::payloadTag) fail(Code::malformed);
  root.tag = std::string(V2SourceShareContract::payloadTag);
  return root;
}

// --- a lent source ------------------------------------------------------

using Lent = V2SourceShareContract::Lent;

bool isLentClass(std::string_view sourceClass) { return sourceClass == V2SourceShareContract::lentClass; }

bool isLentForm(const Lent& lent) {
  return isLowerHexDigest(lent.identity) && isLowerHexDigest(lent.generation);
}

// An absolute path as written, never resolved: nothing on the host lies
// behind a lent source's paths, so a link there must not change them.
bool isPlainAbsolute(std::string_view path) {
  // The minimum of two bytes excludes "/" itself, and a trailing slash is refused so that one
  // place has one spelling.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/' || !isValidUtf8(path) ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  for (const std::string& component : pathComponents(path.substr(1))) {
    if (component.empty() || component == "." || component == "..") return false;
  }
  // Doubled slashes are searched for in the text directly, so the answer does not depend on how
  // the split treats empty components.
  return path.find("//") == std::string_view::npos;
}

void requirePlainAbsolute(std::string_view path) {
  if (!isPlainAbsolute(path)) fail(Code::malformed);
}

V2SourceShareContract::Root lentRoot(const std::string& name, std::size_t position) {
  // The path is the root's place on the lent disk, not on the host: "photos" becomes "/photos".
  // Device and inode stay 0 because no host folder stands behind it.
  return {.name = name,
          .runtimeName = V2SourceShareContract::runtimeNameAt(position),
          .path = "/" + name,
          .device = 0,
          .inode = 0,
          .tag = std::string(V2SourceShareContract::payloadTag)};
}

Json lentCanonical(const Lent& lent) { return {{"identity", lent.identity}, {"generation", lent.generation}}; }

// A lent root is exactly the form `lentRoot` makes.
V2SourceShareContract::Root lentRootFromSnapshot(const Json& entry, std::size_t position,
                                                 std::set<std::string>& names, std::set<std::string>& folded) {
  requireExactKeys(entry, {"device", "inode", "name", "path", "runtime_name", "tag"});
  const JsonFields fields = snapshotFields(entry);
  const std::string& name = fields.text("name");
  requireNameForm(name);
  if (!names.insert(name).second) fail(Code::malformed);
  requireUnseenFolding(name, folded);
  // The expected root is rebuilt from name and position alone, and the entry has to agree with it;
  // the rebuilt value is what gets returned. A change to the form of lent roots thus applies to
  // making and reading alike.
  V2SourceShareContract::Root root = lentRoot(name, position);
  if (fields.text("runtime_name") != root.runtimeName || fields.text("path") != root.path ||
      unsignedText(fields.text("device")) != 0 || unsignedText(fields.text("inode")) != 0 ||
      fields.text("tag") != V2SourceShareContract::payloadTag) {
    fail(Code::malformed);
  }
  return root;
}

Lent lentFromSnapshot(const Json& document) {
  // The member is looked up as required, so the caller must first decide whether the source is
  // lent.
  const Json& lent = snapshotFields(document).member("lent_source");
  requireExactKeys(lent, {"generation", "identity"});
  const JsonFields fields = snapshotFields(lent);
  Lent out{.identity = fields.text("identity"), .generation = fields.text("generation")};
  if (!isLentForm(out)) fail(Code::malformed);
  return out;
}

// --- making -----------------------------------------------------------------

void requireRequestForm(const V2SourceShareContract::Request& request) {
  const auto& names = request.selectedNames;
  // The request is checked as a whole before any folder is opened. The lent class is accepted only
  // together with a lent source, user 0 is refused, and the set's smaller size reveals a repeated
  // name. The read-only flags and the network count are demands: a request for anything else fails
  // rather than being corrected.
  if (!isLowerHexDigest(request.manifestDigest) ||
      !isLowerHexDigest(request.sourceIdentityDigest) ||
      !isLowerHexDigest(request.payloadPolicyDigest) ||
      !(request.lentSource ? isLentClass(request.sourceClass) && isLentForm(*request.lentSource)
                           : Identity::classes().contains(request.sourceClass)) ||
      request.requestingUID == 0 ||
      names.empty() || names.size() > V2SourceShareContract::maxRoots ||
      std::set<std::string>(names.begin(), names.end()).size() != names.size() ||
      !request.payloadReadOnly || !request.controlReadOnly || request.networkDeviceCount != 0) {
    fail(Code::malformed);
  }
}

// The caller's positions of the selected names, in ascending byte order of
// the names.
std::vector<std::size_t> byteOrderOf(const std::vector<std::string>& names) {
  // Positions are sorted instead of names so that an explicit root path can still be found at its
  // name's original index. For the names "b", "a" the result is 1, 0.
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return order;
}

void takeLeases(V2SourceShareContract& contract) {
  const auto lease = [&](const std::string& path) {
    // Each lease is taken against an identity observed at this moment, by path, and is owned by
    // the contract, so it lasts as long as the contract holds it.
    contract.leases.push_back({V2SourceDirectoryLease::take(path, Identity::observe(path))});
  };
  // The base is leased along with the roots, since recorded identities of both are compared again
  // on reobservation.
  lease(contract.sourceBase);
  for (const auto& root : contract.roots) lease(root.path);
}

// A lent source's contract: the control folder observed as for any source,
// the disk named and never opened, its roots its packages' places on it.
V2SourceShareContract makeLent(const V2SourceShareContract::Request& request) {
  // The base is checked as written because it names a place on the lent disk, while the control
  // path is a host path and gets the resolving check.
  requirePlainAbsolute(request.sourceBase);
  requireNormalized(request.controlPath);
  // Lent root paths follow from the names, so a separate list of paths would contradict them.
  if (request.selectedRootPaths) fail(Code::malformed);
  const FolderStatus controlFolder = directory(request.controlPath);
  if (!privateTo(controlFolder, request.requestingUID)) fail(Code::controlNotOwned);
  V2SourceShareContract contract;
  std::set<std::string> folded;
  for (const std::size_t position : byteOrderOf(request.selectedNames)) {
    const std::string& rootName = request.selectedNames[position];
    requireNameForm(rootName);
    requireUnseenFolding(rootName, folded);
    // The current root count is the next position, so runtime names follow the byte order of the
    // names and not the caller's order.
    contract.roots.push_back(lentRoot(rootName, contract.roots.size()));
  }
  contract.operationUUID = request.operationUUID;
  contract.manifestDigest = request.manifestDigest;
  contract.sourceIdentityDigest = request.sourceIdentityDigest;
  contract.payloadPolicyDigest = request.payloadPolicyDigest;
  contract.sourceClass = request.sourceClass;
  contract.sourceBase = request.sourceBase;
  contract.controlPath = request.controlPath;
  contract.controlDevice = controlFolder.device;
  contract.controlInode = controlFolder.inode;
  contract.requestingUID = request.requestingUID;
  contract.lentSource = request.lentSource;
  // The digest covers the canonical text, so every field that enters that text must be set before
  // this line, the lent source included.
  contract.storedDigest = shaOf(contract.canonicalText());
  return contract;
}

}  // namespace

const char* name(V2SourceShareErrorCode code) {
  switch (code) {
    case Code::malformed: return "malformed";
    case Code::broadShare: return "broadShare";
    case Code::writablePayload: return "writablePayload";
    case Code::sourceDrift: return "sourceDrift";
    case Code::controlNotOwned: return "controlNotOwned";
    case Code::networkEnabled: return "networkEnabled";
    case Code::unsupportedSource: return "unsupportedSource";
  }
  // Reached by a value that matches none of the cases above.
  return "malformed";
}

V2SourceShareContract V2SourceShareContract::make(const Request& request) {
  // This runs ahead of the lent branch because both ways rely on its checks, such as at least one
  // name and no duplicates.
  requireRequestForm(request);
  if (request.lentSource) return makeLent(request);
  const std::string& base = request.sourceBase;
  const std::string& control = request.controlPath;
  // The broad-folder and containment checks compare text, so normalization has to come first;
  // otherwise a link could hide where a path really leads.
  requireNormalized(base);
  requireNormalized(control);
  // A control folder that holds the source base would lend the guest every
  // folder beside the selection.
  if (isBroadBase(base) || Identity::contains(base, control)) fail(Code::broadShare);

  V2SourceShareContract contract;
  const OpenedFolder openedBase = openedDirectory(base);
  // A reference into the opened folder, which must therefore outlive it; the same descriptor
  // supplies the identity on the next line.
  const FolderStatus& baseFolder = openedBase.status;
  const Identity baseIdentity = openedBase.identity(base);
  // The class claimed in the request has to agree with the filesystem actually found under the
  // base, and every root is held to the same class later.
  if (!Identity::matches(request.sourceClass, baseIdentity.filesystem)) {
    fail(Code::unsupportedSource);
  }
  const FolderStatus controlFolder = directory(control);
  if (!privateTo(controlFolder, request.requestingUID)) fail(Code::controlNotOwned);

  const auto& names = request.selectedNames;
  const auto& explicitPaths = request.selectedRootPaths;
  std::set<std::string> folded;
  std::set<std::string> folders;
  for (const std::size_t position : byteOrderOf(names)) {
    const std::string& rootName = names[position];
    requireNameForm(rootName);
    std::string rootPath = base + "/" + rootName;
    if (explicitPaths) {
      // At least one name is guaranteed, so this test runs before the first indexing. The lists
      // must have equal length because they are matched by position.
      if (explicitPaths->size() != names.size()) fail(Code::malformed);
      rootPath = (*explicitPaths)[position];
      requireNormalized(rootPath);
      requireControlOutsideRoot(control, rootPath);
    }
    requireUnseenFolding(rootName, folded);
    // For a path derived from the base this is where a selected name that is a symbolic link
    // fails: its resolved form differs from the text, so it is malformed before it is opened.
    requireNormalized(rootPath);
    requireControlOutsideRoot(control, rootPath);

    const OpenedFolder openedRoot = openedDirectory(rootPath);
    const FolderStatus& folder = openedRoot.status;
    const Identity identity = openedRoot.identity(rootPath);
    // Every root lies inside the source base, on whatever filesystem: a root
    // elsewhere would lend a folder the base does not hold.
    const bool sameShare = !identity.remote() || (identity.fsid == baseIdentity.fsid &&
                                                  identity.mountSource == baseIdentity.mountSource);
    // On a remote filesystem a root must share both the filesystem id and the mount source of the
    // base; a local one may sit on another filesystem as long as its class matches and its path
    // lies below the base.
    if (!Identity::matches(request.sourceClass, identity.filesystem) || !sameShare ||
        !isBelow(rootPath, base)) {
      fail(Code::sourceDrift);
    }
    // Two selected names leading to one directory, for example through a bind mount, have the same
    // device and inode and are refused here.
    requireUnseenFolder(folder.device, folder.inode, folders, Code::sourceDrift);
    contract.roots.push_back({.name = rootName,
                              .runtimeName = runtimeNameAt(contract.roots.size()),
                              .path = rootPath,
                              .device = folder.device,
                              .inode = folder.inode,
                              .tag = std::string(payloadTag)});
  }

  contract.operationUUID = request.operationUUID;
  contract.manifestDigest = request.manifestDigest;
  contract.sourceIdentityDigest = request.sourceIdentityDigest;
  contract.payloadPolicyDigest = request.payloadPolicyDigest;
  contract.sourceClass = request.sourceClass;
  contract.sourceBase = base;
  contract.baseDevice = baseFolder.device;
  contract.baseInode = baseFolder.inode;
  contract.mountIdentity = baseIdentity.fsidHex();
  contract.controlPath = control;
  contract.controlDevice = controlFolder.device;
  contract.controlInode = controlFolder.inode;
  contract.requestingUID = request.requestingUID;
  contract.payloadReadOnly = true;
  contract.controlReadOnly = true;
  contract.networkDeviceCount = 0;
  // Must follow all assignments above that feed the canonical text, or reobservation would compute
  // another digest and report drift.
  contract.storedDigest = shaOf(contract.canonicalText());
  // Leases are taken last and are not part of the digest. Only a remote base gets them; otherwise
  // the list stays empty and reobservation relies on the recorded numbers.
  if (baseIdentity.remote()) takeLeases(contract);
  return contract;
}

// Rebuilds a contract from snapshot bytes while the caller supplies the operation, digests and
// user that the snapshot must name. Device and inode numbers are accepted as recorded and no lease
// is taken, so agreement with the disk is established only by reobserving afterwards. Path
// normalization does consult the disk, though, so a path that now runs through a link is refused.
V2SourceShareContract V2SourceShareContract::fromProducerSnapshot(
    ByteView snapshot, const Uuid& operationUUID, std::string_view manifestDigest,
    std::string_view sourceIdentityDigest, std::string_view payloadPolicyDigest,
    std::uint32_t requestingUID) {
  const Json document = parseCanonicalSnapshot(snapshot);
  const JsonFields fields = snapshotFields(document);
  const bool lent = document.contains("lent_source");
  if (lent) {
    // The canonical form has 18 keys and the producer adds 3, giving 21 for a host source; the
    // lent source makes it 22. A key added on the writing side has to appear in both lists.
    requireExactKeys(document, {"base_device",           "base_inode",        "control_device",
                                "control_inode",         "control_mode",      "control_owner_uid",
                                "control_path",          "control_read_only", "lent_source",
                                "manifest_digest",       "mount_identity",    "network_device_count",
                                "operation_uuid",        "payload_policy_digest", "payload_read_only",
                                "producer_snapshot_schema", "requesting_uid", "roots",
                                "schema",                "source_base",       "source_class",
                                "source_identity_digest"});
  } else requireExactKeys(document, {"base_device",
                              "base_inode",
                              "control_device",
                              "control_inode",
                              "control_mode",
                              "control_owner_uid",
                              "control_path",
                              "control_read_only",
                              "manifest_digest",
                              "mount_identity",
                              "network_device_count",
                              "operation_uuid",
                              "payload_policy_digest",
                              "payload_read_only",
                              "producer_snapshot_schema",
                              "requesting_uid",
                              "roots",
                              "schema",
                              "source_base",
                              "source_class",
                              "source_identity_digest"});
  if (fields.unsignedInteger("producer_snapshot_schema", UINT32_MAX) != kProducerSnapshotSchema ||
      fields.unsignedInteger("schema", UINT32_MAX) != kSchema) {
    fail(Code::malformed);
  }
  // The snapshot must belong to this very operation, manifest, source and policy, so one produced
  // for another operation cannot be reused. The UUID is compared in its lowercase spelling.
  if (fields.text("operation_uuid") != operationUUID.lowercase() ||
      fields.text("manifest_digest") != manifestDigest ||
      fields.text("source_identity_digest") != sourceIdentityDigest ||
      fields.text("payload_policy_digest") != payloadPolicyDigest) {
    fail(Code::malformed);
  }

  V2SourceShareContract contract;
  contract.sourceClass = fields.text("source_class");
  if (lent ? !isLentClass(contract.sourceClass) : !Identity::classes().contains(contract.sourceClass)) {
    fail(Code::malformed);
  }
  contract.sourceBase = fields.text("source_base");
  contract.controlPath = fields.text("control_path");
  requireNormalized(contract.controlPath);
  if (lent) {
    requirePlainAbsolute(contract.sourceBase);
    contract.lentSource = lentFromSnapshot(document);
    // No host folder or mount backs a lent source, so values that would describe one contradict
    // the document and are refused.
    if (unsignedText(fields.text("base_device")) != 0 || unsignedText(fields.text("base_inode")) != 0 ||
        !fields.text("mount_identity").empty()) {
      fail(Code::malformed);
    }
  } else {
    requireNormalized(contract.sourceBase);
    // Repeats the checks made on a request, but reports malformed: a producer bound by them could
    // not have written such a document.
    if (isBroadBase(contract.sourceBase) || Identity::contains(contract.sourceBase, contract.controlPath)) {
      fail(Code::malformed);
    }
    contract.baseDevice = unsignedText(fields.text("base_device"));
    contract.baseInode = unsignedText(fields.text("base_inode"));
    contract.mountIdentity = fields.text("mount_identity");
    if (contract.mountIdentity.size() != kMountIdentityLength || !isLowerHex(contract.mountIdentity)) {
      fail(Code::malformed);
    }
  }
  contract.controlDevice = unsignedText(fields.text("control_device"));
  contract.controlInode = unsignedText(fields.text("control_inode"));
  // The recorded owner of the control folder must be the requesting user, and that user may not be
  // 0, as in a request.
  if (requestingUID == 0 ||
      fields.unsignedInteger("control_owner_uid", UINT32_MAX) != requestingUID) {
    fail(Code::malformed);
  }
  const std::uint64_t controlMode = fields.unsignedInteger("control_mode", UINT32_MAX);
  // The recorded mode includes the file type bits. Octal 040700, written as 16832, is a directory
  // private to its owner and passes; 040750, written as 16872, leaves 050 under the mask and
  // fails.
  if ((controlMode & S_IFMT) != S_IFDIR || (controlMode & 077) != 0) fail(Code::malformed);
  if (fields.unsignedInteger("requesting_uid", UINT32_MAX) != requestingUID) fail(Code::malformed);
  // The limit of 0 makes zero the one acceptable count, and a value that cannot be read as such
  // also compares unequal and fails.
  if (!fields.flag("payload_read_only") ||
      !fields.flag("control_read_only") ||
      readStrictUnsigned(fields.member("network_device_count"), 0) != 0u) {
    fail(Code::malformed);
  }

  const Json& roots = fields.member("roots");
  if (!roots.is_array() || roots.empty() || roots.size() > maxRoots) fail(Code::malformed);
  std::set<std::string> names;
  std::set<std::string> folded;
  std::set<std::string> folders;
  // The position passed on decides the expected runtime name, so the array must be read in order.
  // The sets are shared by all entries, which is how duplicates across roots are found.
  for (std::size_t position = 0; position < roots.size(); ++position) {
    if (lent) {
      contract.roots.push_back(lentRootFromSnapshot(roots[position], position, names, folded));
      continue;
    }
    contract.roots.push_back(rootFromSnapshot(roots[position], position, contract.sourceBase,
                                              contract.controlPath, names, folded, folders));
  }
  // Runtime names depend on position, so a different order would give the same folders other
  // names. Repeated names were refused above, which makes the order strictly ascending.
  if (!std::is_sorted(contract.roots.begin(), contract.roots.end(),
                      [](const Root& a, const Root& b) { return a.name < b.name; })) {
    fail(Code::malformed);
  }

  contract.operationUUID = operationUUID;
  contract.manifestDigest = std::string(manifestDigest);
  contract.sourceIdentityDigest = std::string(sourceIdentityDigest);
  contract.payloadPolicyDigest = std::string(payloadPolicyDigest);
  contract.requestingUID = requestingUID;
  // Computed from the rebuilt fields and not from the received bytes, which also carry three
  // producer members outside the canonical form.
  contract.storedDigest = shaOf(contract.canonicalText());
  return contract;
}

std::optional<Lent> V2SourceShareContract::lentSourceOf(const Json& configuration) {
  // Absence means the configuration is not for a lent source. A member that is present but
  // malformed throws instead, so it is never mistaken for absence.
  if (!configuration.is_object() || !configuration.contains("lent_source")) return std::nullopt;
  return lentFromSnapshot(configuration);
}

Bytes V2SourceShareContract::producerSnapshot() const {
  Json document = canonical();
  struct stat status {};
  // The control folder is examined anew, without following a final link, because its owner and
  // mode are not stored in the contract. If it has become accessible to others since, no snapshot
  // is produced.
  if (::lstat(controlPath.c_str(), &status) != 0 || status.st_uid != requestingUID ||
      (status.st_mode & 077) != 0) {
    fail(Code::controlNotOwned);
  }
  // These three members are added after the canonical form is built, so they travel in the
  // snapshot without changing the stored digest. The mode keeps its type bits, which the reader
  // tests for a directory.
  document["producer_snapshot_schema"] = kProducerSnapshotSchema;
  document["control_owner_uid"] = static_cast<std::uint32_t>(status.st_uid);
  document["control_mode"] = static_cast<std::uint32_t>(status.st_mode);
  return toBytes(canonicalJson(document, CanonicalForm::escapedSlash));
}

// Confirms that the contract still describes what is on disk, throwing on the first difference.
// Held leases are checked first, then the host folders unless the source is lent, then the control
// folder, the sharing flags and the digest.
void V2SourceShareContract::reobserve() const {
  for (const Lease& held : leases) {
    if (held.lease) held.lease->check();
  }
  if (!lentSource) reobserveHostSource();
  const FolderStatus control = directory(controlPath);
  // A control folder deleted and created again at the same path normally has another inode and
  // fails here. Recomputing the digest catches a contract field altered after making, even where
  // the disk still agrees. Loss of privacy is reported as drift at this point, not as an ownership
  // error.
  if (control.device != controlDevice || control.inode != controlInode ||
      !privateTo(control, requestingUID) || !payloadReadOnly || !controlReadOnly ||
      networkDeviceCount != 0 || shaOf(canonicalText()) != storedDigest) {
    fail(Code::sourceDrift);
  }
}

void V2SourceShareContract::reobserveHostSource() const {
  const OpenedFolder base = openedDirectory(sourceBase);
  if (base.status.device != baseDevice || base.status.inode != baseInode) fail(Code::sourceDrift);
  // Device numbers can be assigned anew when something is mounted, so the filesystem id is
  // compared as well as the base's device and inode.
  if (base.identity(sourceBase).fsidHex() != mountIdentity) fail(Code::sourceDrift);
  for (const Root& root : roots) {
    // Opening refuses a link only in the last component, so the path is normalized again to notice
    // a link put in place of a parent folder. That case raises malformed rather than drift.
    requireNormalized(root.path);
    const FolderStatus folder = directory(root.path);
    if (folder.device != root.device || folder.inode != root.inode) fail(Code::sourceDrift);
  }
}

std::map<std::string, std::string> V2SourceShareContract::selectedRootRuntimePaths() const {
  std::map<std::string, std::string> paths;
  // A root at position 0 yields "dcp_0000" mapped to "/source/payload/dcp_0000"; neither the host
  // path nor the selected name appears.
  for (const Root& root : roots) paths[root.runtimeName] = "/source/payload/" + root.runtimeName;
  return paths;
}

// The single source of both the digest text and the snapshot. Adding, renaming or retyping a
// member changes every digest and needs the same change in the key lists and checks of the
// snapshot reader.
Json V2SourceShareContract::canonical() const {
  Json rootObjects = Json::array();
  for (const Root& root : roots) {
    rootObjects.push_back({{"name", root.name},
                           {"runtime_name", root.runtimeName},
                           {"path", root.path},
                           {"device", std::to_string(root.device)},
                           {"inode", std::to_string(root.inode)},
                           {"tag", root.tag}});
  }
  Json document = {{"schema", kSchema},
          {"operation_uuid", operationUUID.lowercase()},
          {"manifest_digest", manifestDigest},
          {"source_identity_digest", sourceIdentityDigest},
          {"payload_policy_digest", payloadPolicyDigest},
          {"source_class", sourceClass},
          {"source_base", sourceBase},
          {"base_device", std::to_string(baseDevice)},
          {"base_inode", std::to_string(baseInode)},
          {"mount_identity", mountIdentity},
          {"roots", std::move(rootObjects)},
          {"control_path", controlPath},
          {"control_device", std::to_string(controlDevice)},
          {"control_inode", std::to_string(controlInode)},
          {"requesting_uid", requestingUID},
          {"payload_read_only", payloadReadOnly},
          {"control_read_only", controlReadOnly},
          {"network_device_count", networkDeviceCount}};
  // The member is added only when there is a lent source, because its mere presence makes the
  // reader treat the document as lent.
  if (lentSource) document["lent_source"] = lentCanonical(*lentSource);
  return document;
}

std::string V2SourceShareContract::canonicalText() const {
  return canonicalJson(canonical(), CanonicalForm::escapedSlash);
}

std::string V2SourceShareContract::canonicalPath(std::string_view path) {
  // A parent reference is refused rather than resolved, since dropping it from the text and
  // following it through a link can lead to different folders. A final "/." is let through and
  // dropped in the loop, so "/a/." becomes "/a".
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos ||
      path.ends_with("/..") || path.find("/../") != std::string_view::npos ||
      path.find("/./") != std::string_view::npos || !isValidUtf8(path)) {
    fail(Code::malformed);
  }
  // Resolve component by component while the path exists; the part that
  // does not exist yet is kept as written, without "." or empty components.
  std::string resolved = "/";
  // Once one component cannot be resolved, nothing beneath it is looked up. If "/a" is a link to
  // "/c" and "/c/new" is missing, "/a/new/x" becomes "/c/new/x".
  bool existing = true;
  for (const std::string& component : pathComponents(path)) {
    if (component == ".") continue;
    // The root is treated apart so that the first component gives "/a" and not "//a".
    std::string candidate = (resolved == "/" ? "/" : resolved + "/") + component;
    if (existing) {
      // With a null buffer realpath allocates the result, which has to be released with free; the
      // smart pointer does so on each way out of the block.
      const std::unique_ptr<char, decltype(&std::free)> real(::realpath(candidate.c_str(), nullptr),
                                                             &std::free);
      if (real) {
        resolved = real.get();
        continue;
      }
      // Reached on any failure of realpath, such as a component that may not be searched, and not
      // just on a missing one.
      existing = false;
    }
    resolved = std::move(candidate);
  }
  return resolved;
}

bool V2SourceShareContract::normalized(std::string_view path) {
  try {
    // A path is normalized when resolving it changes nothing, so links, doubled or trailing
    // slashes and dot components all fail. The answer depends on the disk at the time of the call:
    // a path not yet created passes, and may fail later if a link appears in it.
    return canonicalPath(path) == path;
  } catch (const V2SourceShareError&) {
    return false;
  }
}

std::string V2SourceShareContract::runtimeNameAt(std::size_t position) {
  char buffer[32];
  // Four digits are a minimum width: 12 gives "dcp_0012" and 12345 gives "dcp_12345". The largest
  // 64-bit position takes 20 digits, so prefix, digits and terminator need 25 of the 32 bytes.
  std::snprintf(buffer, sizeof buffer, "dcp_%04zu", position);
  return buffer;
}

}  // namespace morve
