/*
 * Builds the anchor of a source volume and ties it to the share contract by digest. For a host
 * source, the entries come from observing the folders or from a producer's snapshot; either way
 * `build` checks them against the contract before hashing, and its caller compares the digest with
 * the contract's source identity digest. For a lent source both routes end in `lentAnchor`, which
 * works from the contract alone and makes that comparison itself.
 */
#include "core/source/source_volume_anchor.h"

#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>

#include "platform/crypto.h"

namespace morve {

namespace {

using Code = V2NativeSourceAnchorErrorCode;
using Anchor = V2NativeSourceVolumeAnchor;
using FilesystemIdentity = V2SourceFilesystemIdentity;

constexpr std::string_view kAnchorSchema = "v2_alpha_source_anchor_v1";
constexpr std::string_view kRemoteSourcePrefix = "remote-sha256:";
constexpr std::uint64_t kProducerSnapshotSchema = 1;
constexpr std::size_t kFsidBytes = 8;

[[noreturn]] void fail(Code code) { throw V2NativeSourceAnchorError(code); }

void require(bool condition, Code code) {
  if (!condition) fail(code);
}

// Equal size plus the presence of each listed name rules out an extra member, provided the list
// holds no name twice. Callers run it before `at`, which throws the JSON library's own error for
// an absent member.
bool hasExactKeys(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(),
                     [&](const char* key) { return object.contains(key); });
}

bool isStringEqualTo(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool isNonEmptyString(const Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// A zero byte precedes each part, so text cannot move between neighbours unnoticed: "ab", "c" and
// "a", "bc" give different results as long as no part holds a zero byte itself. The order of the
// parts is fixed by the digest made from them.
std::string authorityText(const V2SourceShareContract& source, const std::string& anchorDigest) {
  std::string text(kSourceAnchorAuthorityDomain);
  for (const std::string& part :
       {source.operationUUID.lowercase(), source.digest(), source.manifestDigest,
        source.payloadPolicyDigest, anchorDigest}) {
    text.push_back('\0');
    text += part;
  }
  return text;
}

void requireLocalEntries(const V2SourceShareContract& source, const Anchor::Located& base,
                         const std::vector<Anchor::Located>& roots) {
  const auto& identity = base.identity;
  require(FilesystemIdentity::classes().contains(source.sourceClass), Code::sourceDrift);
  require(base.path == source.sourceBase, Code::sourceDrift);
  require(FilesystemIdentity::matches(source.sourceClass, identity.filesystem),
          Code::sourceDrift);
  require(!identity.mountPoint.empty() && !identity.mountSource.empty() && !identity.fsid.empty(),
          Code::sourceDrift);
  require(lowerHex(identity.fsid) == source.mountIdentity, Code::sourceDrift);
  require(identity.device == source.baseDevice && identity.inode == source.baseInode,
          Code::sourceDrift);
  // The counts must agree before the loops below index `source.roots`. Roots are paired by
  // position, so the right folders in another order fail.
  require(roots.size() == source.roots.size(), Code::sourceDrift);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    require(roots[i].path == source.roots[i].path, Code::sourceDrift);
  }
  // Device and inode tie a root to the contract. Its fsid and mount are compared with the base's
  // in `requireOneShare`, for network classes only.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto& root = roots[i].identity;
    require(root.device == source.roots[i].device && root.inode == source.roots[i].inode &&
                FilesystemIdentity::matches(source.sourceClass, root.filesystem) &&
                !root.mountPoint.empty() && !root.mountSource.empty(),
            Code::sourceDrift);
  }
}

// A network source is one share: the base and every root on the same mount
// of the same server, the roots inside the base.
void requireOneShare(const Anchor::Located& base, const std::vector<Anchor::Located>& roots) {
  const auto& identity = base.identity;
  const std::string_view source = identity.mountSource;
  // A valid mount source is the 14-character prefix followed by 64 lowercase hexadecimal
  // characters, 78 in all. Without the prefix the view is empty, which is no digest, so the next
  // check refuses it.
  const std::string_view endpointDigest = source.starts_with(kRemoteSourcePrefix)
                                              ? source.substr(kRemoteSourcePrefix.size())
                                              : std::string_view();
  require(isLowerHexDigest(endpointDigest), Code::sourceDrift);
  require(identity.fsid.size() == kFsidBytes, Code::sourceDrift);
  require(FilesystemIdentity::contains(base.path, identity.mountPoint), Code::sourceDrift);
  for (const auto& root : roots) {
    require(root.identity.fsid == identity.fsid &&
                root.identity.mountPoint == identity.mountPoint &&
                root.identity.mountSource == identity.mountSource &&
                FilesystemIdentity::contains(root.path, base.path),
            Code::sourceDrift);
  }
}

// The anchor of a lent source, from the contract alone: the reader proves
// the disk, the manifest what was listed on it.
Anchor lentAnchor(const V2SourceShareContract& source) {
  // `lentSource` is dereferenced below without a test, so a caller must have found it set, as
  // `captureNative` and `fromProducerSnapshot` do. Neither of them repeats the digest comparison
  // made here.
  require(source.sourceClass == V2SourceShareContract::lentClass, Code::sourceDrift);
  Anchor anchor;
  std::vector<std::string> names;
  for (const auto& root : source.roots) {
    names.push_back(root.name);
    anchor.roots.push_back({.path = root.path, .identity = {}});
  }
  anchor.digest = Anchor::lentDigest(*source.lentSource, std::move(names));
  require(anchor.digest == source.sourceIdentityDigest, Code::binding);
  anchor.authorityDigest = Anchor::sha(authorityText(source, anchor.digest));
  anchor.operation = source.operationUUID;
  anchor.sourceShareDigest = source.digest();
  anchor.sourceClass = source.sourceClass;
  anchor.base = {.path = source.sourceBase, .identity = {}};
  return anchor;
}

// Starts from the row that is hashed and sets `fsid_hex` whatever `anchor()` wrote, since
// `decodeRow` requires that member.
Json snapshotRow(const Anchor::Located& located) {
  Json row = located.canonical();
  row["identity"]["fsid_hex"] = lowerHex(located.identity.fsid);
  return row;
}

// Turns one snapshot row back into a located entry, refusing an absent, extra or wrongly typed
// member. It proves form only; whether path, device and inode are the contract's is decided later
// by `build`.
Anchor::Located decodeRow(const Json& row, const std::string& sourceClass) {
  require(hasExactKeys(row, {"path", "identity"}), Code::missingIdentity);
  const Json& path = row.at("path");
  const Json& identity = row.at("identity");
  require(path.is_string(), Code::missingIdentity);
  require(hasExactKeys(identity, {"filesystem_type", "fsid_hex", "mount_point", "mount_source",
                                  "st_dev", "st_ino", "st_mode"}),
          Code::missingIdentity);
  const Json& fsidText = identity.at("fsid_hex");
  // A value that is not text becomes an empty optional, refused by the next check. Sixteen
  // hexadecimal characters give the eight bytes required.
  const std::optional<Bytes> fsid =
      fsidText.is_string() ? decodeLowerHex(fsidText.get_ref<const std::string&>()) : std::nullopt;
  require(fsid && fsid->size() == kFsidBytes, Code::missingIdentity);
  const Json& type = identity.at("filesystem_type");
  require(type.is_string() &&
              FilesystemIdentity::matches(sourceClass, type.get_ref<const std::string&>()),
          Code::missingIdentity);
  require(
      isNonEmptyString(identity.at("mount_point")) && isNonEmptyString(identity.at("mount_source")),
      Code::missingIdentity);
  const auto device = readStrictUnsigned(identity.at("st_dev"));
  const auto inode = readStrictUnsigned(identity.at("st_ino"));
  const auto mode = readStrictUnsigned(identity.at("st_mode"), UINT32_MAX);
  // Only a folder's mode passes: 16877 (octal 040755) masked with S_IFMT gives 16384, which is
  // S_IFDIR, while 33188 (octal 0100644, a regular file) gives 32768. The numbers are tested for
  // presence, not value, so this line does not refuse a device of 0.
  require(device && inode && mode && (*mode & S_IFMT) == S_IFDIR, Code::missingIdentity);
  return {.path = path.get<std::string>(),
          .identity = {.filesystem = type.get<std::string>(),
                       .mountPoint = identity.at("mount_point").get<std::string>(),
                       .mountSource = identity.at("mount_source").get<std::string>(),
                       .device = *device,
                       .inode = *inode,
                       .mode = static_cast<std::uint32_t>(*mode),
                       .fsid = *fsid}};
}

// The size is limited before any parsing. The parsed value is then written out again and must
// equal the input byte for byte, so `{ "a":1}` is refused for its extra space. The form used must
// be the one `producerSnapshot` writes.
Json parseCanonicalSnapshot(ByteView snapshot) {
  require(!snapshot.empty() && snapshot.size() <= Anchor::maxSnapshotBytes, Code::binding);
  const std::string text = toText(snapshot);
  auto parsed = parseJsonStrict(text);
  if (!parsed) throw CanonicalJsonError(CanonicalJsonErrorCode::invalidJSON);
  require(parsed->is_object(), Code::binding);
  // A value that parses but has no canonical form becomes binding, which leaves CanonicalJsonError
  // to mean that the bytes were not JSON.
  try {
    require(canonicalJson(*parsed, CanonicalForm::escapedSlash) == text, Code::binding);
  } catch (const CanonicalJsonError&) {
    fail(Code::binding);
  }
  return std::move(*parsed);
}

}  // namespace

const char* name(V2NativeSourceAnchorErrorCode code) {
  switch (code) {
    case Code::missingIdentity: return "missingIdentity";
    case Code::sourceDrift: return "sourceDrift";
    case Code::binding: return "binding";
  }
  return "missingIdentity";
}

Json Anchor::Located::canonical() const {
  return {{"path", path}, {"identity", identity.anchor()}};
}

// The names are taken by value because they are sorted in place: {"b", "a"} and {"a", "b"} give
// one digest. The canonical form differs from the one used for the other documents here and is
// part of what the digest depends on.
std::string Anchor::lentDigest(const V2SourceShareContract::Lent& lent, std::vector<std::string> rootNames) {
  std::sort(rootNames.begin(), rootNames.end());
  const Json document = {{"identity", {{"sourceGeneration", lent.generation}, {"sourceIdentity", lent.identity}}},
                         {"roots", rootNames}};
  return sha(canonicalJson(document, CanonicalForm::platformWriter));
}

// For a host source, two calls of `source.reobserve()` enclose the observations, so a folder
// replaced while they are made, and still replaced at the second call, is caught. A lent source
// needs one call, as no host observation follows it.
Anchor Anchor::captureNative(const V2SourceShareContract& source) {
  source.reobserve();
  if (source.lentSource) return lentAnchor(source);
  Located base{source.sourceBase, observe(source.sourceBase)};
  std::vector<Located> roots;
  for (const auto& root : source.roots) roots.push_back({root.path, observe(root.path)});
  Anchor anchor = build(source, std::move(base), std::move(roots));
  source.reobserve();
  // Compared after the second pass, so a change which that pass detects surfaces as the contract's
  // own error and not as binding.
  require(anchor.digest == source.sourceIdentityDigest, Code::binding);
  return anchor;
}

// The equality covers the operation and the share digest too, so checking against another
// operation's contract fails even when the volume is the same.
void Anchor::reobserve(const V2SourceShareContract& source) const {
  require(captureNative(source) == *this, Code::sourceDrift);
}

Anchor::Identity Anchor::observe(const std::string& path) { return FilesystemIdentity::observe(path); }

// The digests are computed while `base` and `roots` are still whole; only then are both moved into
// the anchor. The authority digest needs the anchor digest and so follows it. Comparing the result
// with the contract's source identity digest is left to the caller.
Anchor Anchor::build(const V2SourceShareContract& source, Located base,
                     std::vector<Located> roots) {
  requireLocalEntries(source, base, roots);
  if (source.sourceClass.starts_with("REMOTE_")) requireOneShare(base, roots);
  Anchor anchor;
  anchor.digest = sha(canonical(base, roots));
  anchor.authorityDigest = sha(authorityText(source, anchor.digest));
  anchor.operation = source.operationUUID;
  anchor.sourceShareDigest = source.digest();
  anchor.sourceClass = source.sourceClass;
  anchor.base = std::move(base);
  anchor.roots = std::move(roots);
  return anchor;
}

// Roots enter the array in the order given, so swapping two of them changes the digest, unlike in
// `lentDigest`. Text without a canonical form is reported as missingIdentity.
std::string Anchor::canonical(const Located& base, const std::vector<Located>& roots) {
  Json selected = Json::array();
  for (const Located& root : roots) selected.push_back(root.canonical());
  const Json document = {{"schema", kAnchorSchema},
                         {"base", base.canonical()},
                         {"selected_roots", std::move(selected)}};
  try {
    return canonicalJson(document, CanonicalForm::escapedSlash);
  } catch (const CanonicalJsonError&) {
    fail(Code::missingIdentity);
  }
}

std::string Anchor::sha(std::string_view bytes) { return sha256Hex(bytes); }

Bytes Anchor::producerSnapshot() const {
  // A lent anchor's identities are empty, so it sends its digest in place of rows.
  if (sourceClass == V2SourceShareContract::lentClass) {
    return toBytes(canonicalJson(Json{{"producer_snapshot_schema", kProducerSnapshotSchema},
                                      {"operation_uuid", operation.lowercase()},
                                      {"source_share_digest", sourceShareDigest},
                                      {"source_class", sourceClass},
                                      {"lent_anchor_digest", digest}},
                                 CanonicalForm::escapedSlash));
  }
  Json selected = Json::array();
  for (const Located& root : roots) selected.push_back(snapshotRow(root));
  const Json document = {{"producer_snapshot_schema", kProducerSnapshotSchema},
                         {"operation_uuid", operation.lowercase()},
                         {"source_share_digest", sourceShareDigest},
                         {"source_class", sourceClass},
                         {"base", snapshotRow(base)},
                         {"selected_roots", std::move(selected)}};
  return toBytes(canonicalJson(document, CanonicalForm::escapedSlash));
}

// Operation, share digest and class must equal those of the receiver's contract before any row is
// decoded. For a lent source the document is only compared; the anchor itself is built from the
// contract.
Anchor Anchor::fromProducerSnapshot(ByteView snapshot, const V2SourceShareContract& source) {
  const Json document = parseCanonicalSnapshot(snapshot);
  if (source.lentSource) {
    // The key test stands first in the chain, so the `at` calls run only when every member exists.
    // An unreadable schema number gives an empty optional, which is unequal to 1.
    require(hasExactKeys(document, {"producer_snapshot_schema", "operation_uuid", "source_share_digest",
                                    "source_class", "lent_anchor_digest"}) &&
                readStrictUnsigned(document.at("producer_snapshot_schema")) == kProducerSnapshotSchema &&
                isStringEqualTo(document.at("operation_uuid"), source.operationUUID.lowercase()) &&
                isStringEqualTo(document.at("source_share_digest"), source.digest()) &&
                isStringEqualTo(document.at("source_class"), source.sourceClass) &&
                isStringEqualTo(document.at("lent_anchor_digest"), source.sourceIdentityDigest),
            Code::binding);
    return lentAnchor(source);
  }
  require(hasExactKeys(document, {"producer_snapshot_schema", "operation_uuid",
                                  "source_share_digest", "source_class", "base", "selected_roots"}),
          Code::binding);
  require(readStrictUnsigned(document.at("producer_snapshot_schema")) == kProducerSnapshotSchema,
          Code::binding);
  require(isStringEqualTo(document.at("operation_uuid"), source.operationUUID.lowercase()) &&
              isStringEqualTo(document.at("source_share_digest"), source.digest()) &&
              isStringEqualTo(document.at("source_class"), source.sourceClass),
          Code::binding);
  const Json& base = document.at("base");
  const Json& selected = document.at("selected_roots");
  require(base.is_object(), Code::binding);
  require(selected.is_array() && std::all_of(selected.begin(), selected.end(),
                                             [](const Json& row) { return row.is_object(); }),
          Code::binding);
  // `build` checks the count again; testing it here reports a wrong count as binding instead of
  // sourceDrift.
  require(selected.size() == source.roots.size(), Code::binding);
  Located decodedBase = decodeRow(base, source.sourceClass);
  std::vector<Located> decodedRoots;
  for (const Json& row : selected) decodedRoots.push_back(decodeRow(row, source.sourceClass));
  Anchor anchor = build(source, std::move(decodedBase), std::move(decodedRoots));
  // The digest was recomputed from the decoded rows, so an altered field that passed `build` is
  // refused here if it belongs to the hashed document.
  require(anchor.digest == source.sourceIdentityDigest, Code::binding);
  return anchor;
}

}  // namespace morve
