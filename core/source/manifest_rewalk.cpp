/*
 * Reopens manifest entries to compare them with the disk, and separately walks the share roots to
 * list what is present. An entry check opens the object once below its root, then takes status,
 * content digest and a second identity check from that one descriptor. The walk keeps its state in
 * one object shared by the roots, and its closing step must come last because it moves the result
 * out. Paths are matched in composed form but returned as spelled on disk. A mismatch leaves as an
 * exception, so callers get no partial result.
 */
#include "core/source/manifest_rewalk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/dcp/dcp_classification.h"
#include "core/source/filesystem_identity.h"
#include "core/source/frozen_manifest.h"
#include "core/source/manifest_entry_checks.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/unicode.h"

namespace morve {

namespace {

using Code = V2FrozenManifestErrorCode;
using Checks = V2FrozenManifestEntryChecks;
using Inspection = V2FrozenManifestInspection;
using Root = V2SourceShareContract::Root;
using Rewalk = V2FrozenManifestRewalk;

[[noreturn]] void fail(Code code) { throw V2FrozenManifestError(code); }

void require(bool condition, Code code) {
  if (!condition) fail(code);
}

// Asks the descriptor, not the path, so the answer concerns the object being read even if the path
// is renamed or replaced meanwhile.
struct stat descriptorStatus(int fd) {
  struct stat status {};
  require(::fstat(fd, &status) == 0, Code::sourceDrift);
  return status;
}

// A symbolic link is reported as itself, so it fails the callers' directory and regular-file
// tests. Whatever the reason for a failed lstat, the result is empty, which both callers turn into
// sourceDrift.
std::optional<struct stat> linkStatus(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

bool onRootDevice(const struct stat& status, const Root& root) {
  return sourceDeviceNumber(status.st_dev) == root.device;
}

// Paths are compared as canonically equivalent text: the composed form is
// the key. Every path reaching here is valid UTF-8 (clean, or listed by the
// inventory, which refuses other names), so composition cannot fail.
std::string composed(const std::string& path) {
  try {
    return toNfc(path);
  } catch (const UnicodeError&) {
    fail(Code::sourceDrift);
  }
}

// Two spellings of one path, such as a precomposed "é" and "e" with a combining accent, become one
// key, so excluding either spelling excludes both.
std::set<std::string> composedSet(const std::set<std::string>& paths) {
  std::set<std::string> keys;
  for (const std::string& path : paths) keys.insert(composed(path));
  return keys;
}

std::map<std::string, std::vector<std::string>> composedMap(const Rewalk::MetadataNames& names) {
  std::map<std::string, std::vector<std::string>> keyed;
  for (const auto& [path, list] : names) keyed.emplace(composed(path), list);
  return keyed;
}

// A folder passes on its status alone; its "sha256" must still say so.
void checkFolder(const Json& entry) {
  const Json* sha = jsonMember(entry, "sha256");
  require(sha != nullptr && sha->is_null(), Code::inventory);
}

// Runs after the content was read: a write during the read moves the file's times, so it shows
// here even if the digest matched.
void checkFileAgain(int fd, const Json& identity) {
  Checks::sourceIdentity(identity, descriptorStatus(fd));
}

void checkMetadataOnlyFile(int fd, const Json& entry, const Json& identity,
                           std::uint64_t sizeBytes) {
  const Json* sha = jsonMember(entry, "sha256");
  require(sha != nullptr && sha->is_null(), Code::inventory);
  const Json* structure = jsonMember(entry, "structure_sha256");
  // Absent and null both mean no structure digest; any other kind of value
  // is a malformed member, never silently "no digest".
  require(structure == nullptr || structure->is_null() || structure->is_string(), Code::inventory);
  if (structure != nullptr && structure->is_string()) {
    const auto& expected = structure->get_ref<const std::string&>();
    // Checked before any read: 16,777,216 bytes pass, one more is refused as inventory. Without a
    // structure digest no content is read at all.
    require(sizeBytes <= Rewalk::maxStructureBytes && Inspection::validSHA(expected),
            Code::inventory);
    Rewalk::requireContent(fd, sizeBytes, expected, Rewalk::structureReadBytes);
  }
  checkFileAgain(fd, identity);
}

// The reference points into `entry` and is valid only while that entry lives unchanged.
const std::string& fullContentDigest(const Json& entry) {
  const Json* sha = jsonMember(entry, "sha256");
  require(sha != nullptr && sha->is_string() &&
              Inspection::validSHA(sha->get_ref<const std::string&>()),
          Code::inventory);
  return sha->get_ref<const std::string&>();
}

void checkFullContent(int fd, std::string_view expected, const Json& identity,
                      std::uint64_t sizeBytes) {
  Rewalk::requireContent(fd, sizeBytes, expected, Rewalk::contentReadBytes);
  checkFileAgain(fd, identity);
}

// A null result means only that there is no metadata inventory. A path missing from an existing
// inventory throws, and a path listed with no attributes gives a pointer to an empty list.
const std::vector<std::string>* namesFor(
    const std::optional<std::map<std::string, std::vector<std::string>>>& metadata,
    const std::string& key) {
  if (!metadata) return nullptr;
  const auto found = metadata->find(key);
  require(found != metadata->end(), Code::inventory);
  return &found->second;
}

std::optional<std::vector<std::string>> expectedNames(const std::vector<std::string>* names) {
  if (names == nullptr) return std::nullopt;
  return *names;
}

// The state of one walk over every root.
class IncludedWalk {
 public:
  IncludedWalk(const std::set<std::string>& excluded,
               const std::optional<Rewalk::MetadataNames>& metadataNames)
      : excluded_(composedSet(excluded)) {
    if (metadataNames) metadata_ = composedMap(*metadataNames);
  }

  // The root counts as a path under its own name and is reported even when that name is among the
  // excluded ones.
  void walkRoot(const Root& root) {
    const auto status = linkStatus(root.path);
    require(status && S_ISDIR(status->st_mode), Code::sourceDrift);
    const std::vector<std::string>* names = namesFor(metadata_, composed(root.name));
    inventoried_.insert(composed(root.name));
    Checks::rejectUnqualifiedXattrs(root.path, *status, expectedNames(names));
    found(root.name);
    for (const std::string& path : V2DCPSourceClassification::entries(root.path)) {
      walkEntry(root, path);
    }
  }

  std::set<std::string> finish() {
    if (metadata_) {
      std::set<std::string> keys;
      for (const auto& item : *metadata_) keys.insert(item.first);
      // walkEntry and walkRoot already refuse a path on disk that the inventory lacks, so this
      // comparison catches the reverse: an inventoried path the walk did not meet.
      require(keys == inventoried_, Code::inventory);
    }
    return std::move(result_);
  }

 private:
  // Exclusion only keeps a path out of the result. Its key still enters `inventoried_`, so with
  // metadata names an excluded path needs its inventory record too. For root "A" and relative path
  // "B/c", the key is the composed "A/B/c".
  void walkEntry(const Root& root, const std::string& path) {
    const Checks::EnumeratedEntry listed = Checks::enumeratedEntry(path, root);
    const std::string full = root.name + "/" + listed.relative;
    require(Inspection::cleanPath(full), Code::sourceDrift);
    const std::string key = composed(full);
    if (!excluded_.contains(key)) found(full);
    const auto status = linkStatus(path);
    require(status && onRootDevice(*status, root) &&
                (S_ISDIR(status->st_mode) || S_ISREG(status->st_mode)),
            Code::sourceDrift);
    Checks::rejectFinderAlias(path, *status);
    const std::vector<std::string>* names = namesFor(metadata_, key);
    inventoried_.insert(key);
    Checks::rejectUnqualifiedXattrs(path, *status, expectedNames(names));
  }

  void found(const std::string& path) {
    // A failed insert means two reported paths are equal once composed, for example two spellings
    // side by side in one folder or two roots of the same name.
    require(foundKeys_.insert(composed(path)).second, Code::sourceDrift);
    result_.insert(path);
  }

  const std::set<std::string> excluded_;
  std::optional<std::map<std::string, std::vector<std::string>>> metadata_;
  // Composed keys of the roots and entries met, excluded ones included; compared with the
  // inventory in finish().
  std::set<std::string> inventoried_;
  // Composed keys of reported paths only, kept beside `result_` because that set holds the disk's
  // spelling and would not notice equivalent names.
  std::set<std::string> foundKeys_;
  std::set<std::string> result_;
};

}  // namespace

// The entry's type and identity members are checked before anything is opened, so an entry
// malformed there fails as inventory without touching the disk.
void V2FrozenManifestRewalk::inspectEntry(const Json& entry, const Root& root,
                                          const std::vector<std::string>& relative,
                                          bool metadataOnly, FileReads* reads) {
  require(entry.is_object(), Code::inventory);
  const Json* type = jsonMember(entry, "type");
  const Json* identity = jsonMember(entry, "source_identity");
  require(type != nullptr && type->is_string(), Code::inventory);
  require(identity != nullptr && identity->is_object(), Code::inventory);
  const bool folder = *type == "directory";
  require(folder || *type == "regular_file", Code::inventory);

  UniqueFd opened = Checks::openRelative(root, relative, folder);
  const struct stat status = descriptorStatus(opened.get());
  require(onRootDevice(status, root), Code::sourceDrift);
  require(folder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode), Code::sourceDrift);
  Checks::sourceIdentity(*identity, status);
  const std::uint64_t sizeBytes = Inspection::unsignedInteger(jsonMember(entry, "size_bytes"));
  const bool sizeMatches = sizeBytes == static_cast<std::uint64_t>(status.st_size);
  // A folder may record size 0 instead of its status size: with st_size 4096, both 4096 and 0
  // pass. A regular file must match exactly.
  require(sizeMatches || (folder && sizeBytes == 0), Code::sourceDrift);

  if (folder) {
    checkFolder(entry);
  } else if (metadataOnly) {
    checkMetadataOnlyFile(opened.get(), entry, *identity, sizeBytes);
  } else if (reads != nullptr) {
    // The check may run after this call returns, so it takes over the descriptor and holds its own
    // copies of digest and identity. The digest member is validated while the capture is built, so
    // a malformed one still fails here and not at reads.finish().
    reads->read(std::move(opened), sizeBytes,
                [sizeBytes, expected = fullContentDigest(entry), identity = *identity](int fd) {
                  checkFullContent(fd, expected, identity, sizeBytes);
                });
  } else {
    checkFullContent(opened.get(), fullContentDigest(entry), *identity, sizeBytes);
  }
}

std::set<std::string> V2FrozenManifestRewalk::enumerateIncluded(
    const std::vector<Root>& roots, const std::set<std::string>& excluded,
    const std::optional<MetadataNames>& metadataNames) {
  IncludedWalk walk(excluded, metadataNames);
  // One walk serves all roots, so that duplicates across roots are noticed and the inventory is
  // compared once, as a whole.
  for (const Root& root : roots) walk.walkRoot(root);
  return walk.finish();
}

std::optional<Bytes> V2FrozenManifestRewalk::hexString(std::string_view text) {
  return decodeLowerHex(text);
}

// Reads by explicit offset and leaves the descriptor's own position alone. With 2,500,000 bytes
// and a 1,048,576-byte buffer, full reads return 1,048,576, 1,048,576 and 402,848, then 0 ends the
// loop. `bufferBytes` must not be zero, since an empty read would look like the end of the file.
void V2FrozenManifestRewalk::requireContent(int fd, std::uint64_t sizeBytes,
                                            std::string_view expected, std::size_t bufferBytes) {
  Sha256 digest;
  Bytes buffer(bufferBytes);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (count < 0) {
      // A signal is not a change of the source: read the same bytes again.
      if (errno == EINTR) continue;
      fail(Code::sourceDrift);
    }
    if (count == 0) break;
    total += static_cast<std::uint64_t>(count);
    require(total <= sizeBytes, Code::sourceDrift);
    digest.update(ByteView(buffer.data(), static_cast<std::size_t>(count)));
  }
  // Growth was caught inside the loop; the size test here catches a file that ended early, before
  // its digest is even computed.
  require(total == sizeBytes && digest.finishHex() == expected, Code::sourceDrift);
}

}  // namespace morve
