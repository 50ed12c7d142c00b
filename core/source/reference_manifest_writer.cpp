// Freezing a source base into its reference manifest.
#include "core/source/reference_manifest_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/model/entry_names.h"
#include "core/source/exclusion_policy.h"
#include "core/source/frozen_manifest_inspection.h"
#include "core/source/manifest_entry_checks.h"
#include "core/source/source_volume_anchor.h"
#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/file_reads.h"
#include "platform/unique_fd.h"

namespace morve::V2ReferenceManifestWriter {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFullContentSchema = V2ReferenceManifest::fullContentSchema;

// "<step> <path>: <errno name> (<description>)", from errno as the failing
// call left it.
[[noreturn]] void failWithErrno(std::string_view step, const std::string& path) {
  // errno is copied before the message is built, because the string allocations below may
  // overwrite it.
  const int error = errno;
  throw FreezeError(FreezeErrorCode::unreadable, std::string(step) + " " + path + ": " + errnoDescription(error));
}

// lstat reports a symbolic link as the link itself, so the type test in payloadPaths sees neither
// a folder nor a regular file and rejects it.
struct stat statusOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) failWithErrno("lstat", path);
  return status;
}

UniqueFd openForDigest(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path component has become a symbolic link since the
  // entry was examined; that surfaces as unreadable, not as the digest of some other file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) failWithErrno("open", path);
  return fd;
}

// Hashes in pieces of 1 MiB until read returns 0, so memory use doesn't grow with the file. A file
// of 2.5 MiB may arrive as 1, 1 and 0.5 MiB, and short reads are harmless because just `count`
// bytes of the buffer are fed on.
std::string fileDigest(int fd, const std::string& path) {
  Sha256 digest;
  Bytes buffer(1 << 20);
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) failWithErrno("read", path);
    if (count == 0) break;
    digest.update(ByteView(buffer.data(), static_cast<std::size_t>(count)));
  }
  return digest.finishHex();
}

// Hexadecimal of the raw bytes, without any Unicode normalisation: "A/x" becomes "412f78".
std::string hexOf(const std::string& text) { return lowerHex(asBytes(text)); }

// An absent identity record ends the freeze here, so no entry or root is written with an empty
// identity.
Json identityOf(const struct stat& status, const std::string& path) {
  const std::optional<Json> identity = V2FrozenManifestEntryChecks::sourceIdentityRecord(status);
  if (!identity) throw FreezeError(FreezeErrorCode::noIdentity, "no source identity for " + path);
  return *identity;
}

// Every root and every folder and regular file below it, as paths relative
// to the base, in byte order.
std::vector<std::string> payloadPaths(const std::string& base, const std::vector<std::string>& rootNames) {
  std::vector<std::string> paths;
  for (const std::string& name : rootNames) {
    // Checked before the name is joined to the base, so an unsafe root name never starts a walk.
    if (!isSafeEntryName(name)) throw FreezeError(FreezeErrorCode::unsafeName, "unsafe name: " + escapedName(name));
    paths.push_back(name);
    const fs::path root = fs::path(base) / name;
    // The iterator doesn't descend into symbolic links to folders by default. It yields what lies
    // below the root but not the root itself, which is why the name was pushed separately above.
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
      // Puts the root's name back in front: for the root "FILM", the item "<base>/FILM/sub/a.mxf"
      // is relative to the root as "sub/a.mxf" and is recorded as "FILM/sub/a.mxf".
      const std::string relative = name + "/" + fs::relative(item.path(), root).string();
      // Nothing the guest or the broker would refuse is ever frozen.
      if (!isSafeEntryPath(relative)) {
        throw FreezeError(FreezeErrorCode::unsafeName, "unsafe name: " + escapedName(relative));
      }
      const struct stat status = statusOf(item.path().string());
      if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
        throw FreezeError(FreezeErrorCode::unsupportedEntry,
                          "neither folder nor regular file: " + escapedName(item.path().string()));
      }
      paths.push_back(relative);
    }
  }
  // The content digest takes entries in array order, so the order the filesystem lists them in
  // must not show. Comparison is by bytes over the whole path: a folder precedes what it holds,
  // but "A-b" sorts between "A" and "A/x", since '-' is 0x2d and '/' is 0x2f. Entries of one root
  // therefore need not be adjacent.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

const char* name(FreezeErrorCode code) {
  switch (code) {
    case FreezeErrorCode::unreadable:
      return "unreadable";
    case FreezeErrorCode::noIdentity:
      return "noIdentity";
    case FreezeErrorCode::unsafeName:
      return "unsafeName";
    case FreezeErrorCode::unsupportedEntry:
      return "unsupportedEntry";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new code is left out.
  return "unreadable";
}

namespace {

// The sealed document over its entries, inventory and roots.
Frozen sealed(Json entries, Json inventory, Json roots, const Uuid& operation, bool ext2, bool metadataOnly) {
  const std::uint64_t schema = metadataOnly ? V2ReferenceManifest::metadataOnlySchema : kFullContentSchema;
  const auto& profiles = V2ReferenceManifest::deliveryProfiles();
  // Index 1 is the ext2 profile and the front is ext3, which ties this line to the order
  // deliveryProfiles() promises.
  const auto& profile = ext2 && profiles.size() > 1 ? profiles[1] : profiles.front();
  // The ledger is empty in both forms; its digest below is computed from this same array, so the
  // two members agree.
  const Json ledger = Json::array();
  Frozen frozen;
  frozen.document = {
      {"delivery_profile",
       {{"canonical_sha256", profile.canonicalDigest}, {"id", profile.id}, {"version", profile.version}}},
      {"exclusion_ledger",
       {{"entries", ledger}, {"ledger_sha256", V2AcceptedExclusionPolicy::ledgerDigest(ledger)}, {"schema_version", 1}}},
      {"included", {{"entries", std::move(entries)}}},
      {"kind", V2ReferenceManifest::kind},
      {"operation_uuid", operation.lowercase()},
      {"payload_policy",
       {{"canonical_sha256", V2FrozenManifestInspection::pinnedPolicy()},
        {"id", V2ReferenceManifest::payloadPolicyID},
        {"version", V2ReferenceManifest::payloadPolicyVersion}}},
      {"schema_version", schema},
      {"source_roots", std::move(roots)},
      {"state", V2ReferenceManifest::stateFor(schema)},
      {"warnings", Json::array()}};
  // The presence of "generator" is what withCopyAccess later uses to tell the two forms apart, so
  // the full-content form must not gain one.
  if (metadataOnly) {
    // A source read in place: no source access of its own.
    frozen.document["generator"] = {{"name", "morve-reference-manifest-writer"}, {"version", 1}};
    // In the full-content form the inventory passed in is dropped, although freeze() builds it
    // either way.
    frozen.document["source_metadata_inventory"] = std::move(inventory);
  }
  // The order matters: seal() digests the other members, so they must be final by now, and
  // render() must follow it so that the file bytes contain "manifest_sha256". A member changed
  // after this point would leave the digest stale.
  V2ReferenceManifest::seal(frozen.document);
  frozen.bytes = V2ReferenceManifest::render(frozen.document);
  frozen.manifestDigest = frozen.document.at("manifest_sha256").get<std::string>();
  return frozen;
}

// A payload carries no extended attributes or resource forks of its own
// (the inspection refuses any it finds).
Json inventoryRecord(const std::string& relative) {
  // The hexadecimal path is the same text as the entry's "path_utf8_hex", which links the
  // inventory record to its entry.
  return {{"path_utf8_hex", hexOf(relative)},
          {"resource_fork_size_bytes", 0},
          {"resource_fork_state", "NOT_APPLICABLE"},
          {"xattr_names", Json::array()}};
}

}  // namespace

Frozen freeze(const std::string& base, const std::vector<std::string>& rootNames, const Uuid& operation, bool ext2,
              Form form) {
  const bool metadataOnly = form == Form::metadataOnly;
  Json entries = Json::array();
  Json inventory = Json::array();
  const std::vector<std::string> paths = payloadPaths(base, rootNames);
  std::vector<std::string> rootPaths;
  for (const std::string& name : rootNames) rootPaths.push_back(base + "/" + name);
  // Filled beside the walk, one slot per path; read only after finish().
  std::vector<std::string> digests(paths.size());
  // Each queued read writes into its own element of `digests`, which has its final size already,
  // so the references handed out below stay valid.
  FileReads reads(rootPaths);
  try {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string path = base + "/" + paths[i];
      // Type, size and identity all come from this one lstat, so they describe the same moment;
      // the status taken during the listing is not reused.
      const struct stat status = statusOf(path);
      const bool folder = S_ISDIR(status.st_mode);
      entries.push_back({{"path", paths[i]},
                         {"path_utf8_hex", hexOf(paths[i])},
                         {"type", folder ? V2ReferenceManifest::directoryType : V2ReferenceManifest::regularFileType},
                         {"size_bytes", folder ? 0 : static_cast<std::uint64_t>(status.st_size)},
                         {"source_identity", identityOf(status, path)},
                         {"sha256", Json()}});
      inventory.push_back(inventoryRecord(paths[i]));
      // Entries skipped here keep an empty digest slot, and so a null "sha256".
      if (folder || metadataOnly) continue;
      // The file is opened here, so a failed open stops the walk at once, while the hashing may
      // run later. `path` is therefore captured by value, as it ends with this iteration, and
      // `digest` by reference to its slot.
      reads.read(openForDigest(path), static_cast<std::uint64_t>(status.st_size),
                 [&digest = digests[i], path](int fd) { digest = fileDigest(fd, path); });
    }
  } catch (...) {
    // A file listed before the failing path may have failed first.
    reads.finish();
    // Passes on the walk's own error, unless finish() threw first and replaced it.
    throw;
  }
  reads.finish();
  // Index i means the same path in `digests` and `entries`, because the walk pushed one entry per
  // path. An empty slot can't be a zero-byte file, whose digest still has 64 characters.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!digests[i].empty()) entries[i]["sha256"] = std::move(digests[i]);
  }
  // Roots keep the caller's order, unlike the sorted entries, and their identities are taken anew
  // after the reads have finished.
  Json roots = Json::array();
  for (const std::string& name : rootNames) {
    const std::string path = base + "/" + name;
    roots.push_back({{"destination_root", name},
                     {"root_identity", identityOf(statusOf(path), path)},
                     {"source_path", path},
                     {"source_path_utf8_hex", hexOf(path)}});
  }
  return sealed(std::move(entries), std::move(inventory), std::move(roots), operation, ext2, metadataOnly);
}

Frozen freezeListed(const std::vector<ListedEntry>& listed, const std::vector<std::string>& rootNames,
                    const Json& sourceIdentity, const Uuid& operation, bool ext2) {
  if (!sourceIdentity.is_object()) throw std::invalid_argument("a listed source's identity is an object");
  std::vector<ListedEntry> ordered = listed;
  // The same byte order as payloadPaths gives, so the result doesn't depend on how the reader
  // listed its entries.
  std::sort(ordered.begin(), ordered.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
  Json entries = Json::array();
  Json inventory = Json::array();
  for (const ListedEntry& entry : ordered) {
    // A fresh copy for each entry: the size is written into it, and the shared `sourceIdentity`
    // must stay as given for the other entries and for the roots. A file of 4096 bytes gets 4096
    // in its identity and in its own "size_bytes"; a folder gets 0 in both.
    Json identity = sourceIdentity;
    identity["size_bytes"] = entry.directory ? 0 : entry.sizeBytes;
    entries.push_back({{"path", entry.path},
                       {"path_utf8_hex", hexOf(entry.path)},
                       {"type", entry.directory ? V2ReferenceManifest::directoryType
                                                : V2ReferenceManifest::regularFileType},
                       {"size_bytes", entry.directory ? 0 : entry.sizeBytes},
                       {"source_identity", std::move(identity)},
                       {"sha256", Json()}});
    inventory.push_back(inventoryRecord(entry.path));
  }
  Json roots = Json::array();
  for (const std::string& name : rootNames) {
    // The root's place in the lent disk's volume, not on the host.
    const std::string path = "/" + name;
    roots.push_back({{"destination_root", name},
                     {"root_identity", sourceIdentity},
                     {"source_path", path},
                     {"source_path_utf8_hex", hexOf(path)}});
  }
  // The fixed `true` selects schema 4, as no content was read and each "sha256" is null.
  return sealed(std::move(entries), std::move(inventory), std::move(roots), operation, ext2, true);
}

Frozen freezeInto(const std::string& base, const std::vector<std::string>& rootNames, const Uuid& operation,
                  bool ext2, const std::string& folder, Form form) {
  // A freeze that throws leaves an earlier manifest in `folder` as it was, since publishing comes
  // after it.
  Frozen frozen = freeze(base, rootNames, operation, ext2, form);
  publishFile(fs::path(folder) / V2ReferenceManifest::fileName, frozen.bytes, IfExists::replace, {.mode = 0600});
  return frozen;
}

Frozen forOperation(const Frozen& frozen, const Uuid& operation) {
  Frozen sealed;
  // Works on a copy, so one `frozen` can serve many operations. Sealing again recomputes both
  // digests: the content digest comes out the same, as the operation is not part of it, while the
  // manifest digest changes. A "source_access" set earlier is carried along.
  sealed.document = frozen.document;
  sealed.document["operation_uuid"] = operation.lowercase();
  V2ReferenceManifest::seal(sealed.document);
  sealed.bytes = V2ReferenceManifest::render(sealed.document);
  sealed.manifestDigest = sealed.document.at("manifest_sha256").get<std::string>();
  return sealed;
}

Frozen withCopyAccess(const Frozen& frozen, const Json& access) {
  // Both checks run before the copy, so a refused call changes nothing.
  const auto generator = frozen.document.find("generator");
  if (generator == frozen.document.end() || !generator->is_object()) {
    throw std::invalid_argument("a copy access needs the metadata-only form");
  }
  if (!access.is_object()) throw std::invalid_argument("a copy access is an object");
  Frozen sealed;
  sealed.document = frozen.document;
  // Replaces an access set before. The generator is covered by the manifest digest, so the result
  // has a new digest and a binding must carry that one.
  sealed.document["generator"]["source_access"] = access;
  V2ReferenceManifest::seal(sealed.document);
  sealed.bytes = V2ReferenceManifest::render(sealed.document);
  sealed.manifestDigest = sealed.document.at("manifest_sha256").get<std::string>();
  return sealed;
}

std::string sourceIdentityDigest(const std::string& base, std::vector<std::string> rootNames) {
  using Anchor = V2NativeSourceVolumeAnchor;
  // Sorted in the function's own copy, so {"B", "A"} and {"A", "B"} give the same digest and the
  // caller's list keeps its order.
  std::sort(rootNames.begin(), rootNames.end());
  const Anchor::Located located{base, Anchor::observe(base)};
  std::vector<Anchor::Located> roots;
  for (const std::string& name : rootNames) {
    const std::string path = base + "/" + name;
    roots.push_back({path, Anchor::observe(path)});
  }
  // The base is passed apart from the roots, so it keeps its own role whatever the names sort to.
  return Anchor::sha(Anchor::canonical(located, roots));
}

}  // namespace morve::V2ReferenceManifestWriter
