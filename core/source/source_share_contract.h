// The read-only source share of one operation, as lent to a carrier: the
// digests that fix what may be read, the folders with the identities they
// had when the share was made, and the share's safety settings. Its digest
// (the source share digest) binds every later step; `reobserve()` proves
// before each such step that the folders are still the recorded ones.
//
// A contract is made by `make` from the caller's selection (reading the
// file system) or by `fromProducerSnapshot` from the source producer's bytes
// (reading nothing but the symbolic-link resolution of its paths). The
// fields are public so that holders can read them; a contract changed after
// it was made no longer matches its digest and fails `reobserve()`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/directory_lease.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

enum class V2SourceShareErrorCode {
  malformed,
  broadShare,
  writablePayload,
  sourceDrift,
  controlNotOwned,
  networkEnabled,
  unsupportedSource,
};

// The case name, which is the error's text; the case's position is its
// numeric code.
const char* name(V2SourceShareErrorCode code);

using V2SourceShareError = FamilyError<V2SourceShareErrorCode>;

struct V2SourceShareContract {
  // One selected DCP folder and the name under which the guest sees it.
  struct Root {
    std::string name;
    std::string runtimeName;
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string tag;

    bool operator==(const Root&) const = default;
  };

  // A source the host does not read: a disk the source reader lends the
  // writer read-only, known by the identity and generation it was captured
  // with. Its roots are the packages' places on that disk ("/<name>"), with
  // no host folder behind them.
  struct Lent {
    std::string identity;
    std::string generation;

    bool operator==(const Lent&) const = default;
  };

  // A directory lease held on a folder of a network source. Copies of a
  // contract share their leases; the last copy releases them.
  struct Lease {
    std::shared_ptr<V2SourceDirectoryLease> lease;
  };

  // What a caller selects to make a contract.
  struct Request {
    Uuid operationUUID;
    std::string manifestDigest;
    std::string sourceIdentityDigest;
    std::string payloadPolicyDigest;
    std::string sourceClass;
    std::string sourceBase;
    std::vector<std::string> selectedNames;
    std::string controlPath;
    // One path per selected name, in the order of `selectedNames`; without
    // them each root is the folder of that name directly in the source base.
    std::optional<std::vector<std::string>> selectedRootPaths;
    std::uint32_t requestingUID = 0;
    bool payloadReadOnly = true;
    bool controlReadOnly = true;
    std::int64_t networkDeviceCount = 0;
    // Set for a lent source (class `lentClass`); its base is the lent disk's
    // name ("/dev/sdb"), which nothing opens.
    std::optional<Lent> lentSource;
  };

  Uuid operationUUID;
  std::string manifestDigest;
  std::string sourceIdentityDigest;
  std::string payloadPolicyDigest;
  std::string sourceClass;
  std::string sourceBase;
  std::uint64_t baseDevice = 0;
  std::uint64_t baseInode = 0;
  std::string mountIdentity;
  std::vector<Root> roots;
  std::string controlPath;
  std::uint64_t controlDevice = 0;
  std::uint64_t controlInode = 0;
  std::uint32_t requestingUID = 0;
  bool payloadReadOnly = true;
  bool controlReadOnly = true;
  std::int64_t networkDeviceCount = 0;
  std::string storedDigest;
  std::vector<Lease> leases;
  std::optional<Lent> lentSource;

  // The share tag under which the guest sees the payload.
  static constexpr std::string_view payloadTag = "morve_payload";
  // The class of a lent source.
  static constexpr std::string_view lentClass = "LENT_READ_ONLY";
  // Most and fewest selected folders.
  static constexpr std::size_t maxRoots = 64;
  // Largest producer snapshot.
  static constexpr std::size_t maxSnapshotBytes = 65536;

  // Makes the contract for `request`, observing the source base, the
  // control folder and every selected folder, and leasing the folders of a
  // network source. Throws V2SourceShareError, or the V2SourceIdentityError
  // of an observation or a lease.
  static V2SourceShareContract make(const Request& request);

  // Rebuilds the producer's contract from its snapshot bytes with the
  // values the receiver expects. Throws malformed for any snapshot not in
  // canonical form or not matching, and CanonicalJsonError for bytes that
  // are not JSON at all. The rebuilt contract holds no lease.
  static V2SourceShareContract fromProducerSnapshot(ByteView snapshot, const Uuid& operationUUID,
                                                    std::string_view manifestDigest,
                                                    std::string_view sourceIdentityDigest,
                                                    std::string_view payloadPolicyDigest,
                                                    std::uint32_t requestingUID);

  // The snapshot the source producer sends: the canonical text with the
  // control folder's present owner and mode. Throws controlNotOwned when the
  // control folder cannot be examined, is another user's or is open to group
  // or others.
  Bytes producerSnapshot() const;

  // The lent source an operation's configuration names: its member
  // "lent_source", {"identity": <64 hex>, "generation": <64 hex>}; nothing
  // when the member is absent. Throws malformed for a member out of form.
  static std::optional<Lent> lentSourceOf(const Json& configuration);

  // Proves the leases, the source base, its mount, every root and the
  // control folder are unchanged and the record still matches its digest.
  // A lent source has no host folder to prove: only the control folder and
  // the record are (the reader proves the disk by its identity and
  // generation, the manifest its content).
  // Throws sourceDrift (or malformed for a root path no longer normalized),
  // or the V2SourceIdentityError of a lease or an observation.
  void reobserve() const;

  // The base and every root still the folders recorded (a host source).
  void reobserveHostSource() const;

  // The source share digest stored when the contract was made.
  const std::string& digest() const { return storedDigest; }

  // Contracts are the same contract exactly when their digests are equal.
  bool operator==(const V2SourceShareContract& other) const {
    return storedDigest == other.storedDigest;
  }

  // Each root's runtime name and its folder inside the guest
  // ("/source/payload/dcp_0000").
  std::map<std::string, std::string> selectedRootRuntimePaths() const;

  // The eighteen-member canonical dictionary (a nineteenth, "lent_source",
  // for a lent source) and its canonical JSON text.
  Json canonical() const;
  std::string canonicalText() const;

  // The canonical form of an absolute path: every symbolic link along its
  // existing part resolved, "." components, repeated and trailing "/"
  // dropped. Throws malformed for a path that is relative, holds a zero byte
  // or a ".." component, or is not UTF-8.
  static std::string canonicalPath(std::string_view path);

  // True when `canonicalPath` accepts `path` and returns it unchanged.
  static bool normalized(std::string_view path);

  // "dcp_%04d" of `position`.
  static std::string runtimeNameAt(std::size_t position);
};

}  // namespace morve
