/*
 * Checks a manifest against the binding of one operation and against the source it lists, and
 * returns a record only when every check has passed; a failed requirement throws at once. One
 * InspectionRun carries the parsed document and the sets and totals gathered on the way, and later
 * steps read what earlier ones proved or stored, so their order in run() matters. The source is
 * judged in one of three ways: a signed producer snapshot and a lent source are checked against
 * recorded facts, while a source on the host is examined on disk and walked again.
 */
#include "core/source/frozen_manifest_inspection.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/source/exclusion_policy.h"
#include "core/source/classification_crosscheck.h"
#include "core/source/manifest_entry_checks.h"
#include "core/source/manifest_rewalk.h"
#include "core/source/reference_manifest.h"
#include "platform/crypto.h"
#include "platform/file_reads.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace morve {

namespace {

// The domain is the first text hashed into the inspection digest, so a change of its length stops
// the build instead of silently changing digests.
static_assert(V2FrozenManifestInspector::inspectionDomain.size() == 37);

using Code = V2FrozenManifestErrorCode;
using Inspection = V2FrozenManifestInspection;
using Manifest = V2ReferenceManifest;
using Rewalk = V2FrozenManifestRewalk;
using Root = V2SourceShareContract::Root;

[[noreturn]] void fail(Code code) { throw V2FrozenManifestError(code); }

// The condition is evaluated before the call, so a pointer must be tested earlier in the same &&
// chain or in an earlier require.
void require(bool condition, Code code) {
  if (!condition) fail(code);
}

bool wholeNumberIs(const Json* value, std::uint64_t expected) {
  // An empty optional never equals a number, so a member that is no strict unsigned integer gives
  // false instead of throwing.
  return value != nullptr && readStrictUnsigned(*value) == expected;
}

// The limit is inclusive and an empty array passes; callers that need at least one item test for
// that themselves. SIZE_MAX means no practical limit.
bool arrayOfObjects(const Json* value, std::size_t maxItems) {
  if (value == nullptr || !value->is_array() || value->size() > maxItems) return false;
  for (const Json& item : *value) {
    if (!item.is_object()) return false;
  }
  return true;
}

// Texts are the same text when they are canonically equivalent; the
// composed form is the key of every path and name set.
std::optional<std::string> composedKey(std::string_view text) {
  // "e" followed by U+0301 and the single character U+00E9 give the same key. Text that cannot be
  // normalized has no key, and callers treat that as a mismatch or a refusal.
  try {
    return toNfc(text);
  } catch (const UnicodeError&) {
    return std::nullopt;
  }
}

bool sameText(std::string_view a, std::string_view b) {
  // Identical bytes match without being normalized. Otherwise both sides need a key, so two texts
  // that both fail to normalize do not count as equal.
  if (a == b) return true;
  const auto left = composedKey(a);
  const auto right = composedKey(b);
  return left && right && *left == *right;
}

// The "dev" text a source identity records for the recorded device: the
// same signed 32-bit reading the full check applies to a status, so both
// forms of the inspection agree on every device number.
std::string deviceText(std::uint64_t device) {
  // 2049 gives "2049", while 4294967295 is read as signed 32-bit and gives "-1". A number beyond
  // 32 bits, such as 4294967296, keeps its unsigned decimal form.
  if (device > UINT32_MAX) return std::to_string(device);
  return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(device)));
}

std::string joinedDigest(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The zero byte stands between texts and not after the last. It keeps {"ab", "c"} and {"a",
    // "bc"} apart, which holds only for texts that contain no zero byte themselves.
    if (i != 0) joined += '\0';
    joined += texts[i];
  }
  return Inspection::sha(joined);
}

// One inspection call: its inputs, the parsed document and what the walk
// over the entries accumulates.
class InspectionRun {
 public:
  // Binding and source are kept by reference and must outlive the run. The sets and counters are
  // not reset, so one object serves one call of run().
  InspectionRun(const V2FrozenManifestInspectionBinding& binding,
                const V2SourceShareContract& source, V2FrozenManifestInspector::Options options)
      : binding_(binding), source_(source), options_(options) {}

  V2FrozenManifestInspection run(ByteView data) {
    const std::string_view body = Manifest::body(data);
    root_ = Manifest::parseCanonical(body);
    // checkDocument stores the schema that metadataOnly() depends on, and checkBinding proves the
    // JSON kinds that the later at() lookups take for granted. Neither may move below the steps
    // that follow.
    checkDocument();
    checkBinding();
    if (metadataOnly()) readMetadataInventory();
    // checkBinding only compared the recorded digest with the binding; here it must also equal the
    // digest computed from the document. Because the metadata inventory is read first, a bad row
    // is reported as inventory or policy rather than as binding.
    require(Manifest::manifestDigest(root_, schema_) == manifestDigest(), Code::binding);
    // Without a signed snapshot the source is observed here and again at the end of rewalkSource,
    // so the entry walk and the disk checks lie between two observations.
    if (!options_.signedSourceProducerSnapshot) source_.reobserve();
    if (source_.lentSource) checkLentCopyAccess();
    checkSourceRoots();
    walkEntries();
    checkTotals();
    const std::vector<std::string> churn =
        options_.signedSourceProducerSnapshot ? checkAttested() : rewalkSource();
    return result(body, churn);
  }

 private:
  // The schema, kind and state of the document.
  void checkDocument() {
    // readStrictUnsigned takes a reference, so an absent member is replaced by a JSON null, which
    // yields no number and is refused as binding.
    const auto schema = readStrictUnsigned(*orNull(jsonMember(root_, "schema_version")));
    require(schema.has_value() && Manifest::knownSchema(*schema), Code::binding);
    // Stored before the state is compared, since the expected state text depends on the schema.
    schema_ = *schema;
    require(jsonTextIs(root_, "kind", Manifest::kind) &&
                jsonTextIs(root_, "state", Manifest::stateFor(schema_)),
            Code::binding);
  }

  // The document and the share contract name this operation, and the
  // members every later check reads have their JSON kinds.
  void checkBinding() {
    require(jsonTextIs(root_, "operation_uuid", binding_.operationUUID.lowercase()), Code::binding);
    const std::string* digest = jsonTextMember(root_, "manifest_sha256");
    // The text must be a well-formed digest as well as equal to the binding's, so a malformed
    // value present on both sides is still refused.
    require(
        digest != nullptr && Inspection::validSHA(*digest) && *digest == binding_.manifestDigest,
        Code::binding);
    checkPayloadPolicy();
    checkDeliveryProfile();
    const Json* roots = jsonMember(root_, "source_roots");
    const Json* included = jsonMember(root_, "included");
    require(arrayOfObjects(roots, SIZE_MAX) && included != nullptr && included->is_object(),
            Code::binding);
    const Json* entries = jsonMember(*included, "entries");
    // At least one and at most 100,000 entries. The ledger entries and the warnings below may be
    // empty, and only their kinds are checked here.
    require(arrayOfObjects(entries, Inspection::maxEntries) && !entries->empty(), Code::binding);
    const Json* ledger = jsonMember(root_, "exclusion_ledger");
    require(ledger != nullptr && ledger->is_object() &&
                arrayOfObjects(jsonMember(*ledger, "entries"), SIZE_MAX) &&
                arrayOfObjects(jsonMember(root_, "warnings"), SIZE_MAX),
            Code::binding);
    // Together with the tests above, this ties manifest, binding and contract to one operation and
    // one manifest digest. The share digest is computed afresh from the contract, and only after
    // the two cheaper comparisons have held.
    require(
        source_.operationUUID == binding_.operationUUID && source_.manifestDigest == *digest &&
            V2FrozenManifestInspector::currentShareDigest(source_) == binding_.sourceShareDigest &&
            source_.payloadPolicyDigest == Inspection::pinnedPolicy(),
        Code::binding);
  }

  void checkPayloadPolicy() {
    const Json* policy = jsonMember(root_, "payload_policy");
    // Manifest and binding are each compared with the pinned digest, not just with each other, so
    // agreeing on some other policy does not pass.
    require(policy != nullptr && policy->is_object() &&
                jsonTextIs(*policy, "id", Manifest::payloadPolicyID) &&
                wholeNumberIs(jsonMember(*policy, "version"), Manifest::payloadPolicyVersion) &&
                jsonTextIs(*policy, "canonical_sha256", Inspection::pinnedPolicy()) &&
                binding_.payloadPolicyDigest == Inspection::pinnedPolicy(),
            Code::binding);
  }

  void checkDeliveryProfile() {
    const Json* profile = jsonMember(root_, "delivery_profile");
    require(profile != nullptr && profile->is_object(), Code::binding);
    const std::string* id = jsonTextMember(*profile, "id");
    const std::string* digest = jsonTextMember(*profile, "canonical_sha256");
    const std::string* version = jsonTextMember(*profile, "version");
    require(id != nullptr && digest != nullptr && version != nullptr, Code::binding);
    // All four values must come from the same row: the id of one known profile with the digest or
    // version of another matches nothing and ends in the failure below.
    for (const Manifest::DeliveryProfile& known : Manifest::deliveryProfiles()) {
      if (binding_.profileDigest == known.bindingProfileDigest && *id == known.id &&
          *digest == known.canonicalDigest && *version == known.version) {
        // Kept because the content digest is started with this id.
        profileID_ = *id;
        return;
      }
    }
    fail(Code::binding);
  }

  // The metadata inventory of a metadata-only manifest.
  void readMetadataInventory() {
    const Json* inventory = jsonMember(root_, "source_metadata_inventory");
    require(arrayOfObjects(inventory, Inspection::maxEntries) && !inventory->empty(),
            Code::inventory);
    Rewalk::MetadataNames names;
    std::set<std::string> keys;
    for (const Json& item : *inventory) {
      // The path is taken from its hexadecimal bytes and checked by cleanPath only after decoding.
      // Missing text and text that does not decode are refused alike.
      const std::string* hex = jsonTextMember(item, "path_utf8_hex");
      const auto bytes = hex != nullptr ? Rewalk::hexString(*hex) : std::nullopt;
      require(bytes.has_value(), Code::policy);
      std::string path = toText(*bytes);
      require(Inspection::cleanPath(path), Code::policy);
      std::vector<std::string> xattrs = attributeNames(jsonMember(item, "xattr_names"));
      // Only rows that record no resource fork are accepted: the state must be one of these two
      // texts and the size must be exactly 0.
      require(jsonTextIs(item, "resource_fork_state", "NONE") ||
                  jsonTextIs(item, "resource_fork_state", "NOT_APPLICABLE"),
              Code::policy);
      require(wholeNumberIs(jsonMember(item, "resource_fork_size_bytes"), 0), Code::policy);
      const auto key = composedKey(path);
      // Uniqueness is judged on the composed form, so two spellings of one path are refused. The
      // exact spelling is what the map keeps.
      require(key && keys.insert(*key).second, Code::policy);
      names.emplace(std::move(path), std::move(xattrs));
    }
    // Assigned only after every row has passed. For schemas that are not metadata-only it stays
    // empty, and enumerateIncluded receives it that way.
    metadataNames_ = std::move(names);
  }

  static std::vector<std::string> attributeNames(const Json* list) {
    require(list != nullptr && list->is_array(), Code::policy);
    std::vector<std::string> names;
    for (const Json& name : *list) {
      require(name.is_string(), Code::policy);
      const auto& text = name.get_ref<const std::string&>();
      require(V2FrozenManifestEntryChecks::nonPayloadXattrNames().contains(text), Code::policy);
      // Names must rise strictly in byte order, which also rules out duplicates: "a", "b" passes,
      // while "b", "a" and "a", "a" are refused. An empty list is valid.
      require(names.empty() || names.back() < text, Code::policy);
      names.push_back(text);
    }
    return names;
  }

  // The manifest's roots are the contract's roots.
  void checkSourceRoots() {
    const Json& items = root_.at("source_roots");
    // Equal counts, together with the distinct roots that checkSourceRoot demands, mean each
    // contract root is matched exactly once. If two contract roots had equivalent names, the map
    // would keep only the first and the second manifest item would be refused as a repeat.
    require(items.size() == source_.roots.size(), Code::inventory);
    for (const Root& root : source_.roots) {
      const auto key = composedKey(root.name);
      require(key.has_value(), Code::inventory);
      // The map points into the contract's root list, which must not be changed while the run
      // lasts.
      rootsByName_.emplace(*key, &root);
    }
    std::set<std::string> seen;
    for (const Json& item : items) checkSourceRoot(item, seen);
  }

  void checkSourceRoot(const Json& item, std::set<std::string>& seen) {
    const std::string* name = jsonTextMember(item, "destination_root");
    const Root* root = name != nullptr ? rootNamed(*name) : nullptr;
    // The contract's own name goes into `seen`, so naming one root twice in different but
    // equivalent spellings is still caught.
    require(root != nullptr && seen.insert(root->name).second, Code::inventory);
    const std::string* path = jsonTextMember(item, "source_path");
    // The readable path may differ from the contract's in composition, but the hexadecimal form
    // must carry the contract's exact bytes.
    require(path != nullptr && sameText(*path, root->path) &&
                jsonTextIs(item, "source_path_utf8_hex", Inspection::hex(asBytes(root->path))),
            Code::inventory);
    const Json* identity = jsonMember(item, "root_identity");
    require(identity != nullptr && identity->is_object(), Code::inventory);
    // Tested before the snapshot option, so a lent source is held to its lent identity even under
    // a signed snapshot. The whole object is compared, which refuses extra members too.
    if (source_.lentSource) {
      require(*identity == lentIdentity(), Code::inventory);
      return;
    }
    if (options_.signedSourceProducerSnapshot) {
      // The device and inode come from the contract rather than from a status call, so the root
      // folder is not looked up on this host.
      require(jsonTextIs(*identity, "dev", deviceText(root->device)) &&
                  jsonTextIs(*identity, "ino", std::to_string(root->inode)),
              Code::inventory);
      return;
    }
    struct stat status {};
    // lstat does not follow a symbolic link, so a link put in the folder's place is seen as a
    // link. A root that can no longer be examined counts as drift, not as a bad manifest.
    require(::lstat(root->path.c_str(), &status) == 0, Code::sourceDrift);
    V2FrozenManifestEntryChecks::sourceIdentity(*identity, status);
  }

  // Null stands both for an unknown name and for one that cannot be normalized.
  const Root* rootNamed(std::string_view name) const {
    const auto key = composedKey(name);
    if (!key) return nullptr;
    const auto found = rootsByName_.find(*key);
    return found == rootsByName_.end() ? nullptr : found->second;
  }

  // One pass over the entries: order, folding, totals, the content digest
  // and, unless a signed snapshot is trusted, the file itself.
  void walkEntries() {
    const Json& entries = root_.at("included").at("entries");
    // The digest is given the schema, the profile and the entry count before any entry, so the
    // count must be that of the whole list.
    Manifest::ContentDigest content(schema_, profileID_, entries.size());
    std::vector<std::string> rootPaths;
    for (const Root& root : source_.roots) rootPaths.push_back(root.path);
    FileReads reads(rootPaths);
    try {
      for (const Json& entry : entries) walkEntry(entry, content, reads);
    } catch (...) {
      // A file listed before the failing entry may have failed first.
      reads.finish();
      // Rethrows the entry's own error, which is reached only if finish() has not thrown; an error
      // from finish() takes its place.
      throw;
    }
    // The walk counts as passed only once finish() has returned, because inspectEntry was handed
    // `reads` and a failure may surface only here.
    reads.finish();
    contentDigest_ = content.finishHex();
  }

  void walkEntry(const Json& entry, Manifest::ContentDigest& content, FileReads& reads) {
    const std::string* path = jsonTextMember(entry, "path");
    require(path != nullptr && Inspection::cleanPath(*path), Code::inventory);
    const auto key = composedKey(*path);
    // includedKeys_ holds composed forms for the comparison with the disk, while included_ holds
    // the exact spellings the exclusion policy receives.
    require(key && includedKeys_.insert(*key).second, Code::inventory);
    included_.insert(*path);
    require(jsonTextIs(entry, "path_utf8_hex", Inspection::hex(asBytes(*path))), Code::inventory);
    const std::string* type = jsonTextMember(entry, "type");
    require(type != nullptr, Code::inventory);
    // Two paths that differ as written but fold to the same text cannot both be listed.
    require(foldedPaths_.insert(folded(*path)).second, Code::inventory);
    // Paths must rise strictly in byte order, so "a" comes before "a/b", with "a-b" between them
    // because "-" sorts below "/". cleanPath refuses an empty path, so an empty previousPath_ can
    // only mean the first entry.
    require(previousPath_.empty() || previousPath_ < *path, Code::inventory);
    previousPath_ = *path;

    const std::vector<std::string> components = pathComponents(*path);
    // The first component names the root. An entry with only that component is the root folder
    // itself and leaves `relative` empty below.
    const Root* root = rootNamed(components.front());
    require(root != nullptr, Code::inventory);
    const bool directory = *type == Manifest::directoryType;
    require(directory || *type == Manifest::regularFileType, Code::inventory);
    // A missing or unusable size leaves as invalidJSON, unlike the neighbouring checks, which
    // report inventory. It is required of directories too.
    const std::uint64_t size = Inspection::unsignedInteger(jsonMember(entry, "size_bytes"));
    count(directory, size);
    // Entries enter the digest in listing order, which the ascending-path rule has already fixed.
    content.add(directory, *path, size, contentSha(entry, directory));

    // Everything above needs only the document and the contract; a signed snapshot therefore still
    // gets the order, folding, count and digest checks.
    if (options_.signedSourceProducerSnapshot) return;
    if (source_.lentSource) {
      // Listed, never read by the host: the entry names the lent disk.
      Json identity = lentIdentity();
      // The recorded identity must repeat the entry's own size. An entry of 10 bytes whose
      // identity says 11, or whose identity has an additional member, is refused as drift.
      identity["size_bytes"] = size;
      // A lent source is accepted only with a metadata-only manifest, whose entries carry no file
      // digest to compare.
      require(metadataOnly(), Code::inventory);
      const Json* recorded = jsonMember(entry, "source_identity");
      require(recorded != nullptr && *recorded == identity, Code::sourceDrift);
      return;
    }
    // The root is passed separately, so its name is dropped: "Reel/audio/a.wav" becomes "audio",
    // "a.wav".
    const std::vector<std::string> relative(components.begin() + 1, components.end());
    Rewalk::inspectEntry(entry, *root, relative, metadataOnly(), &reads);
  }

  static std::string folded(const std::string& path) {
    try {
      // A path that cannot be folded is the manifest's error, so the Unicode failure is turned
      // into inventory.
      return Manifest::foldedPath(path);
    } catch (const UnicodeError&) {
      fail(Code::inventory);
    }
  }

  void count(bool directory, std::uint64_t size) {
    // The size of a directory is not added to the payload total, though the content digest does
    // receive it.
    if (directory) {
      ++directoryCount_;
      return;
    }
    ++fileCount_;
    // Each size is at most 2^53 - 1, so the sum cannot wrap before this
    // refuses it; a larger total could never match "total_payload_bytes".
    payloadBytes_ += size;
    require(payloadBytes_ <= Inspection::maxInteger, Code::inventory);
  }

  // The 32 digest bytes the content digest takes for the entry.
  Bytes contentSha(const Json& entry, bool directory) const {
    const Json* sha = jsonMember(entry, "sha256");
    if (directory || metadataOnly()) {
      // The member must be present as an explicit null; leaving it out is refused. The empty
      // result is what the content digest receives for such an entry.
      require(sha != nullptr && sha->is_null(), Code::inventory);
      return {};
    }
    auto bytes = sha != nullptr && sha->is_string()
                     ? Rewalk::hexString(sha->get_ref<const std::string&>())
                     : std::nullopt;
    // 32 bytes correspond to 64 hexadecimal characters; shorter or longer digests are refused even
    // when they decode.
    require(bytes && bytes->size() == 32, Code::inventory);
    return std::move(*bytes);
  }

  // The writer's totals against the entries.
  void checkTotals() {
    require(directoryCount_ >= static_cast<std::int64_t>(source_.roots.size()), Code::inventory);
    const Json& included = root_.at("included");
    const auto files = Inspection::unsignedInteger(jsonMember(included, "file_count"));
    const auto directories = Inspection::unsignedInteger(jsonMember(included, "directory_count"));
    const auto payload = Inspection::unsignedInteger(jsonMember(included, "total_payload_bytes"));
    // The counters start at zero and only grow, so the casts to unsigned keep their values. The
    // recorded content digest must match the one computed over the entries, so an altered path or
    // size shows even when the totals agree.
    require(files == static_cast<std::uint64_t>(fileCount_) &&
                directories == static_cast<std::uint64_t>(directoryCount_) &&
                payload == payloadBytes_ && jsonTextIs(included, "content_sha256", contentDigest_),
            Code::inventory);
  }

  // The signed producer vouched for the disk; only the ledger's
  // shape can be checked here.
  std::vector<std::string> checkAttested() {
    const Json& ledger = root_.at("exclusion_ledger");
    const Json& ledgerEntries = ledger.at("entries");
    // Also used for lent sources. Warnings are refused for every schema, and a manifest that is
    // not metadata-only must have an empty ledger as well.
    require(root_.at("warnings").empty(), Code::policy);
    if (!metadataOnly()) {
      require(ledgerEntries.empty(), Code::policy);
      return {};
    }
    std::set<std::string> metadata;
    // metadataNames_ is set whenever the schema is metadata-only, because run() reads the
    // inventory before it can get here; the dereference relies on that.
    for (const auto& item : *metadataNames_) metadata.insert(item.first);
    V2AcceptedExclusionPolicy::validateAttestedShape(ledger, ledgerEntries, included_, metadata);
    return {};
  }

  // The writer borrows the disk its manifest's copy access names: that must
  // be the lent disk the listing was taken from.
  void checkLentCopyAccess() const {
    // Called only when the contract has a lent source. A manifest without a generator or without
    // its source access is refused like one that names another identity or generation.
    const Json* generator = jsonMember(root_, "generator");
    const Json* access = generator != nullptr ? jsonMember(*generator, "source_access") : nullptr;
    require(access != nullptr && jsonTextIs(*access, "sourceIdentity", source_.lentSource->identity) &&
                jsonTextIs(*access, "sourceGeneration", source_.lentSource->generation),
            Code::binding);
  }

  // The identity every root and entry of a lent source's manifest records.
  Json lentIdentity() const {
    // Both roots and entries are compared with this object as a whole; walkEntry adds the entry's
    // size before comparing.
    return Json{{"sourceGeneration", source_.lentSource->generation},
                {"sourceIdentity", source_.lentSource->identity}};
  }

  // The source on disk is exactly the manifest's payload. A lent source is
  // not on the host's disk: its listing was frozen and is proven by the
  // manifest's digests, its disk by the reader; the ledger keeps its shape.
  std::vector<std::string> rewalkSource() {
    if (source_.lentSource) {
      // Kept only to be returned after the second observation, so a source that reobserve()
      // rejects yields no result.
      std::vector<std::string> churn = checkAttested();
      source_.reobserve();
      return churn;
    }
    const Json& ledger = root_.at("exclusion_ledger");
    const Json& ledgerEntries = ledger.at("entries");
    if (metadataOnly()) {
      validateClassification(source_.roots, root_.at("included").at("entries"), ledgerEntries);
    }
    // Must precede the enumeration below, which needs the excluded paths this validation yields to
    // tell them from payload.
    V2AcceptedExclusionPolicy::Validation validation = V2AcceptedExclusionPolicy::validateDetailed(
        ledger, ledgerEntries, root_.at("warnings"), source_.roots, included_,
        {.allowExcludedContentChurn = options_.allowExcludedContentChurn,
         .classified = metadataOnly()});
    const std::set<std::string> present =
        Rewalk::enumerateIncluded(source_.roots, validation.excludedPaths, metadataNames_);
    std::set<std::string> presentKeys;
    for (const std::string& path : present) {
      const auto key = composedKey(path);
      require(key.has_value(), Code::sourceDrift);
      presentKeys.insert(*key);
    }
    // Equality works in both directions: a file on disk that the manifest lacks and a listed file
    // that is gone both count as drift. Composed keys let a name stored in another equivalent
    // spelling still match.
    require(presentKeys == includedKeys_, Code::sourceDrift);
    source_.reobserve();
    // The churn paths move into the returned record as excludedChurnPaths; the local validation is
    // not used again.
    return std::move(validation.churnPaths);
  }

  V2FrozenManifestInspection result(std::string_view body, std::vector<std::string> churn) const {
    const std::string shareDigest = V2FrozenManifestInspector::currentShareDigest(source_);
    // The order of these texts and the decimal form of the counts are part of the digest, so
    // reordering or reformatting them changes every inspection digest.
    const std::string inspectionDigest = joinedDigest({
        std::string(V2FrozenManifestInspector::inspectionDomain),
        binding_.operationUUID.lowercase(),
        manifestDigest(),
        shareDigest,
        binding_.profileDigest,
        std::to_string(fileCount_),
        std::to_string(directoryCount_),
        std::to_string(payloadBytes_),
    });
    // canonicalBytes is a copy of the body that was parsed, so the record does not depend on the
    // caller's buffer.
    return {.canonicalBytes = toBytes(body),
            .digest = manifestDigest(),
            .operation = binding_.operationUUID,
            .sourceShareDigest = shareDigest,
            .profileDigest = binding_.profileDigest,
            .policyDigest = Inspection::pinnedPolicy(),
            .fileCount = fileCount_,
            .directoryCount = directoryCount_,
            .payloadBytes = payloadBytes_,
            .inspectionDigest = inspectionDigest,
            .excludedChurnPaths = std::move(churn)};
  }

  const std::string& manifestDigest() const {
    // Relies on checkBinding having proved the member to be text. The reference points into root_
    // and lasts only as long as the run.
    return root_.at("manifest_sha256").get_ref<const std::string&>();
  }

  // Meaningful only after checkDocument, since schema_ is 0 until then.
  bool metadataOnly() const { return Manifest::metadataOnly(schema_); }

  static const Json* orNull(const Json* value) {
    // A static null keeps the returned pointer valid after the call.
    static const Json kNull;
    return value != nullptr ? value : &kNull;
  }

  const V2FrozenManifestInspectionBinding& binding_;
  const V2SourceShareContract& source_;
  const V2FrozenManifestInspector::Options options_;

  Json root_;
  std::uint64_t schema_ = 0;
  std::string profileID_;
  std::optional<Rewalk::MetadataNames> metadataNames_;
  std::map<std::string, const Root*> rootsByName_;
  std::set<std::string> included_;
  std::set<std::string> includedKeys_;
  std::set<std::string> foldedPaths_;
  std::string previousPath_;
  std::int64_t fileCount_ = 0;
  std::int64_t directoryCount_ = 0;
  std::uint64_t payloadBytes_ = 0;
  std::string contentDigest_;
};

}  // namespace

V2FrozenManifestInspection V2FrozenManifestInspector::inspect(
    ByteView data, const V2FrozenManifestInspectionBinding& binding,
    const V2SourceShareContract& source, Options options) {
  // Each call builds its own run, so two inspections share none of the sets or counters. The
  // temporary lives until run() has returned its record by value.
  return InspectionRun(binding, source, options).run(data);
}

V2FrozenManifestInspection V2FrozenManifestInspector::inspect(ByteView data,
                                                              const V2BrokerBinding& binding,
                                                              const V2SourceShareContract& source,
                                                              Options options) {
  // Copies the five values an inspection compares. The local outlives the nested call, which keeps
  // only a reference to it.
  const V2FrozenManifestInspectionBinding inspectionBinding{
      .operationUUID = binding.operationUUID,
      .manifestDigest = binding.manifestDigest,
      .profileDigest = binding.profileDigest,
      .payloadPolicyDigest = binding.payloadPolicyDigest,
      .sourceShareDigest = binding.sourceShareDigest};
  return inspect(data, inspectionBinding, source, options);
}

std::string V2FrozenManifestInspector::currentShareDigest(const V2SourceShareContract& source) {
  try {
    // Computed from the contract on each call and not cached, so checkBinding and result() each
    // digest the contract as it stands at that moment.
    return Inspection::sha(source.canonicalText());
  } catch (const CanonicalJsonError&) {
    // A contract that cannot be written cannot be the bound one.
    fail(Code::binding);
  }
}

}  // namespace morve
