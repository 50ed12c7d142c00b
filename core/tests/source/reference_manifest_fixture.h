// A frozen DCP source for tests: DCP folders written below a temporary
// source base, a "REFERENCE_MANIFEST.json" frozen from what lies on disk the
// way its writer freezes it, the share contract lent for it and the binding
// of its operation. Tests change the disk or the document afterwards.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/dcp/dcp_classification.h"
#include "core/source/exclusion_policy.h"
#include "core/source/frozen_manifest_inspection.h"
#include "core/source/manifest_entry_checks.h"
#include "core/source/reference_manifest.h"
#include "core/source/source_volume_anchor.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "core/tests/source/source_tree.h"
#include "platform/crypto.h"

namespace morve::testing {

// What `action` fails with: "manifest:<case>", "classification:<code>",
// "share:<case>", "anchor:<case>", "after:<case>", "broker:<case>", or "".
template <typename Action>
std::string inspectionFailureOf(Action&& action) {
  try {
    action();
    return "";
  } catch (const V2SourceClassificationError& error) {
    return "classification:" + error.reasonCode() + ":" + error.detail();
  } catch (const V2FrozenManifestError& error) {
    return std::string("manifest:") + error.what();
  } catch (const V2SourceShareError& error) {
    return std::string("share:") + error.what();
  } catch (const V2NativeSourceAnchorError& error) {
    return std::string("anchor:") + error.what();
  }
}

inline struct stat statusOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat " + path);
  return status;
}

// The SHA-256 of a file, read in pieces so that large files cost no memory.
inline std::string fileSha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  Sha256 digest;
  Bytes buffer(1 << 20);
  ssize_t count = 0;
  while ((count = ::read(fd, buffer.data(), buffer.size())) > 0) {
    digest.update(ByteView(buffer.data(), static_cast<std::size_t>(count)));
  }
  ::close(fd);
  if (count < 0) throw std::runtime_error("read " + path);
  return digest.finishHex();
}

inline std::string hexOf(const std::string& text) { return lowerHex(asBytes(text)); }

// The source identity digest an operation's configuration carries for the
// source base and roots, as its writer computes it beforehand.
inline std::string sourceIdentityDigestFor(const std::string& base,
                                           std::vector<std::string> names) {
  using Anchor = V2NativeSourceVolumeAnchor;
  std::sort(names.begin(), names.end());
  const Anchor::Located located{base, Anchor::observe(base)};
  std::vector<Anchor::Located> roots;
  for (const std::string& name : names) {
    const std::string path = base + "/" + name;
    roots.push_back({path, Anchor::observe(path)});
  }
  return Anchor::sha(Anchor::canonical(located, roots));
}

// How the document is frozen.
// How a FrozenSource freezes its document.
struct FreezeOptions {
  std::uint64_t schema = 2;
  // Full paths on disk left out of "included" (as if added after the
  // freeze), and the ledger's entries (built by the test).
  std::set<std::string> unlisted;
  Json ledgerEntries = Json::array();
  Json warnings = Json::array();
  // Full paths whose entry carries a structure digest (schema 4).
  std::set<std::string> structureDigests;
  // Last edit of the document before it is sealed.
  std::function<void(Json&)> edit;
};

class FrozenSource {
 public:
  using Freeze = FreezeOptions;

  explicit FrozenSource(std::vector<std::string> rootNames = {"DCP_A"})
      : rootNames_(std::move(rootNames)) {
    if (!tree_.usable()) return;
    for (const std::string& name : rootNames_) tree_.makeFolder("source/" + name);
  }

  bool usable() const { return tree_.usable(); }
  const SourceTree& tree() const { return tree_; }
  std::string base() const { return tree_.base(); }
  std::string at(const std::string& fullPath) const { return base() + "/" + fullPath; }

  // An SMPTE package with `notes.txt` (which no asset names) in every root.
  void writePackages(bool withNotes = true) const {
    PackageFiles files = dcpPackage(DcpStandard::smpte);
    if (!withNotes) files.erase("notes.txt");
    for (const std::string& name : rootNames_) writePackage(at(name), files);
  }

  // Freezes the document from the disk as it is now, writes it into the
  // source base as "REFERENCE_MANIFEST.json" and makes the share contract
  // and binding for it.
  void freeze(const Freeze& how = {}) {
    document_ = documentFor(how);
    reseal();
  }

  // After a test edited the document: seal it again (totals, content and
  // manifest digests), or only its manifest digest, or nothing; then write
  // it and make the contract and binding for its digest anew.
  void reseal() {
    V2ReferenceManifest::seal(document_);
    rerender();
  }
  void redigest() {
    // A document whose schema is not one of the three is hashed as schema
    // 2: the inspection refuses it before it compares the digest.
    const auto read = readStrictUnsigned(document_.value("schema_version", Json()));
    const std::uint64_t schema = read && V2ReferenceManifest::knownSchema(*read) ? *read : 2;
    document_["manifest_sha256"] = V2ReferenceManifest::manifestDigest(document_, schema);
    rerender();
  }
  void rerender() {
    bytes_ = V2ReferenceManifest::render(document_);
    writeFile(fs::path(base()) / V2ReferenceManifest::fileName,
              std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
    makeContract();
  }

  Json& document() { return document_; }
  Bytes& bytes() { return bytes_; }
  const V2SourceShareContract& contract() const { return contract_; }
  V2FrozenManifestInspectionBinding& binding() { return binding_; }

  V2FrozenManifestInspection inspect(V2FrozenManifestInspectionOptions options = {}) const {
    return V2FrozenManifestInspector::inspect(bytes_, binding_, contract_, options);
  }

  // The identity an entry of `fullPath` records now.
  Json identityOf(const std::string& fullPath) const {
    return *V2FrozenManifestEntryChecks::sourceIdentityRecord(statusOf(at(fullPath)));
  }

  // The included entry of `fullPath` in the document.
  Json& entry(const std::string& fullPath) {
    for (Json& item : document_["included"]["entries"]) {
      if (item["path"] == fullPath) return item;
    }
    throw std::logic_error("no entry " + fullPath);
  }

  Json entryFor(const std::string& fullPath, const Freeze& how) const {
    const struct stat status = statusOf(at(fullPath));
    const bool folder = S_ISDIR(status.st_mode);
    Json item = {{"path", fullPath},
                 {"path_utf8_hex", hexOf(fullPath)},
                 {"type", folder ? "directory" : "regular_file"},
                 {"size_bytes", folder ? 0 : static_cast<std::uint64_t>(status.st_size)},
                 {"source_identity", identityOf(fullPath)},
                 {"sha256", nullptr}};
    if (!folder && !V2ReferenceManifest::metadataOnly(how.schema)) {
      item["sha256"] = fileSha256(at(fullPath));
    }
    if (how.structureDigests.contains(fullPath))
      item["structure_sha256"] = fileSha256(at(fullPath));
    return item;
  }

  // Every root name and every folder and regular file below the roots.
  std::vector<std::string> pathsOnDisk() const {
    std::vector<std::string> paths;
    for (const std::string& name : rootNames_) {
      paths.push_back(name);
      for (const auto& item : fs::recursive_directory_iterator(at(name))) {
        const struct stat status = statusOf(item.path().string());
        if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) continue;
        paths.push_back(name + "/" + fs::relative(item.path(), at(name)).string());
      }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  Json documentFor(const Freeze& how) const {
    Json entries = Json::array();
    Json inventory = Json::array();
    std::set<std::string> excluded;
    for (const Json& item : how.ledgerEntries) excluded.insert(item["path"].get<std::string>());
    for (const std::string& path : pathsOnDisk()) {
      if (how.unlisted.contains(path)) continue;
      inventory.push_back({{"path_utf8_hex", hexOf(path)},
                           {"resource_fork_size_bytes", 0},
                           {"resource_fork_state", "NOT_APPLICABLE"},
                           {"xattr_names", Json::array()}});
      if (!excluded.contains(path)) entries.push_back(entryFor(path, how));
    }
    Json roots = Json::array();
    for (const std::string& name : rootNames_) {
      roots.push_back({{"destination_root", name},
                       {"root_identity", identityOf(name)},
                       {"source_path", at(name)},
                       {"source_path_utf8_hex", hexOf(at(name))}});
    }
    const auto& profile = V2ReferenceManifest::deliveryProfiles().front();
    Json document = {
        {"delivery_profile",
         {{"canonical_sha256", profile.canonicalDigest},
          {"id", profile.id},
          {"version", profile.version}}},
        {"exclusion_ledger",
         {{"entries", how.ledgerEntries},
          {"ledger_sha256", V2AcceptedExclusionPolicy::ledgerDigest(how.ledgerEntries)},
          {"schema_version", 1}}},
        {"included", {{"entries", entries}}},
        {"kind", V2ReferenceManifest::kind},
        {"operation_uuid", tree_.operation.lowercase()},
        {"payload_policy",
         {{"canonical_sha256", V2FrozenManifestInspection::pinnedPolicy()},
          {"id", V2ReferenceManifest::payloadPolicyID},
          {"version", 1}}},
        {"schema_version", how.schema},
        {"source_roots", roots},
        {"state", V2ReferenceManifest::stateFor(how.schema)},
        {"warnings", how.warnings}};
    if (V2ReferenceManifest::metadataOnly(how.schema)) {
      document["source_metadata_inventory"] = inventory;
    }
    if (how.edit) how.edit(document);
    return document;
  }

  void makeContract() {
    auto request = tree_.request(rootNames_);
    request.manifestDigest = document_["manifest_sha256"].get<std::string>();
    request.payloadPolicyDigest = V2FrozenManifestInspection::pinnedPolicy();
    request.sourceIdentityDigest = sourceIdentityDigestFor(base(), rootNames_);
    contract_ = V2SourceShareContract::make(request);
    binding_ = {.operationUUID = tree_.operation,
                .manifestDigest = request.manifestDigest,
                .profileDigest = V2FrozenManifestInspection::pinnedEXT3AlphaProfile(),
                .payloadPolicyDigest = V2FrozenManifestInspection::pinnedPolicy(),
                .sourceShareDigest = contract_.digest()};
  }

 private:
  SourceTree tree_;
  std::vector<std::string> rootNames_;
  Json document_;
  Bytes bytes_;
  V2SourceShareContract contract_;
  V2FrozenManifestInspectionBinding binding_;
};

#define MORVE_REQUIRE_FROZEN_SOURCE(source)                                               \
  if (!(source).usable())                                                                 \
  GTEST_SKIP() << "no temporary folder on an accepted source filesystem (ext2/3/4, xfs, " \
                  "btrfs, f2fs); set TMPDIR to one"

}  // namespace morve::testing
