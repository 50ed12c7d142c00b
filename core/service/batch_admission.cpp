/*
 * Checks a Base64 batch document against one registering slot's job context and source digests,
 * then returns the targets as members in document order with the execution policy. The path is
 * fixed: decode, bound and hash the bytes, parse them, check the batch-wide members, settle the
 * source digests, test the host for a parallel batch, then walk the targets. Any mismatch throws,
 * so no partly filled result gets out. Two further readers take the source manifest, one answering
 * yes or no and one hashing a chosen subset. The only shared state is the replaceable host facts,
 * kept behind a mutex.
 */
#include "core/service/batch_admission.h"

#include <unistd.h>

#include <limits>
#include <mutex>
#include <set>

#include "core/model/broker_error.h"
#include "core/model/pinned_digests.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/xpc_record.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

[[noreturn]] void drift() { throw V2BrokerError(Code::bindingDrift); }

void require(bool condition) {
  if (!condition) drift();
}

std::mutex& hostFactsLock() {
  static std::mutex mutex;
  return mutex;
}

// Empty until a test sets it. The reference is to shared state, so callers hold hostFactsLock()
// for as long as they use it.
std::optional<CanonicalBatchAdmission::HostFacts>& hostFactsOverride() {
  static std::optional<CanonicalBatchAdmission::HostFacts> facts;
  return facts;
}

// A text member of exactly 64 characters.
std::string digestMember(const Json& object, std::string_view key) {
  // Only the length is tested here. Later comparisons are exact, so a digest in another letter
  // case does not match.
  std::optional<std::string> value = jsonText(object, key);
  require(value.has_value() && value->size() == 64);
  return *value;
}

// A JSON number read as a whole number inside [0, maximum]: a fraction, a
// sign or a value beyond the type refuses the document rather than being
// cut to fit.
std::uint64_t wholeNumber(const Json& object, std::string_view key, std::uint64_t maximum) {
  const Json* value = jsonMember(object, key);
  require(value != nullptr && value->is_number());
  // Tested first because the integer test below is also true for unsigned values, and reading one
  // above 2^63-1 as signed would turn it negative.
  if (value->is_number_unsigned()) {
    const std::uint64_t number = value->get<std::uint64_t>();
    require(number <= maximum);
    return number;
  }
  if (value->is_number_integer()) {
    const std::int64_t number = value->get<std::int64_t>();
    // The sign is tested before the cast: -1 would otherwise become 18446744073709551615 and pass
    // the largest maximum.
    require(number >= 0 && static_cast<std::uint64_t>(number) <= maximum);
    return static_cast<std::uint64_t>(number);
  }
  // 512.0 is accepted as 512, while 512.5 truncates to 512 and no longer compares equal. The range
  // tests come first because casting a double outside the type's range is undefined.
  const double number = value->get<double>();
  // 2^64 is exact as a double; anything at or above it does not fit.
  require(number >= 0 && number < 18446744073709551616.0 && number == static_cast<double>(static_cast<std::uint64_t>(number)));
  const auto whole = static_cast<std::uint64_t>(number);
  require(whole <= maximum);
  return whole;
}

// Every name other than EXT3 gets the ext2 digest, so decode() first refuses anything but the two
// known filesystems.
std::string_view pinnedProfileDigest(std::string_view filesystem) {
  return filesystem == "EXT3" ? kProfile7FeatureDigest : kProfileExt2SingleMediaDigest;
}

}  // namespace

const std::vector<std::string_view>& CanonicalBatchAdmission::sourceSnapshotKeys() {
  static const std::vector<std::string_view> keys = {
      "schema_version", "state",          "kind",     "payload_policy", "delivery_profile",
      "source_roots",   "included",       "exclusion_ledger", "warnings",       "source_metadata_inventory"};
  return keys;
}

CanonicalBatchAdmission::HostFacts CanonicalBatchAdmission::hostFacts() {
  {
    const std::lock_guard guard(hostFactsLock());
    if (hostFactsOverride()) return *hostFactsOverride();
  }
  // sysconf returns -1 on failure. That becomes 0 below, which fails the parallel rule instead of
  // passing as a huge unsigned amount.
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  HostFacts facts;
  facts.activeProcessors = processors > 0 ? static_cast<int>(processors) : 0;
  facts.physicalMemory =
      pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
  return facts;
}

// Passing nullopt brings back the real host's values.
void CanonicalBatchAdmission::setHostFactsForTesting(std::optional<HostFacts> facts) {
  const std::lock_guard guard(hostFactsLock());
  hostFactsOverride() = facts;
}

// Four targets need 8 processors and 4 + 2 = 6 GiB; two need 4 processors and 4 GiB. One target is
// never eligible.
bool CanonicalBatchAdmission::parallelResourcesEligible(int activeProcessors, std::uint64_t physicalMemory,
                                                        int targetCount) {
  if (targetCount < 2 || targetCount > parallelVMCount) return false;
  if (activeProcessors < targetCount * parallelCPUPerVM) return false;
  return physicalMemory >= static_cast<std::uint64_t>(targetCount) * parallelMemoryPerVM + parallelHostRecoveryMemory;
}

bool CanonicalBatchAdmission::parallelFolderSourceAllowed(const Bytes& qualifiedManifest) {
  std::optional<Json> parsed;
  try {
    parsed = parseJsonStrict(std::string_view(reinterpret_cast<const char*>(qualifiedManifest.data()),
                                              qualifiedManifest.size()));
  } catch (const std::exception&) {
    return false;
  }
  if (!parsed || !parsed->is_object()) return false;
  const Json* schema = jsonMember(*parsed, "schema_version");
  if (schema == nullptr || readStrictSigned(*schema, 4, 4) != 4) return false;
  if (jsonText(*parsed, "state") != "METADATA_READY") return false;
  const Json* generator = jsonMember(*parsed, "generator");
  if (generator == nullptr || !generator->is_object()) return false;
  const Json* access = jsonMember(*generator, "source_access");
  // An absent member and a JSON null both count as no source access; any other value, even an
  // empty object, refuses.
  return access == nullptr || access->is_null();
}

std::string CanonicalBatchAdmission::sourceSnapshotDigest(const Bytes& qualifiedManifest) {
  const std::optional<Json> parsed = parseJsonStrictOrThrow(
      std::string_view(reinterpret_cast<const char*>(qualifiedManifest.data()), qualifiedManifest.size()));
  require(parsed.has_value() && parsed->is_object());
  const Json* schema = jsonMember(*parsed, "schema_version");
  require(schema != nullptr && readStrictSigned(*schema, 4, 4) == 4);
  Json snapshot = Json::object();
  for (const std::string_view key : sourceSnapshotKeys()) {
    const Json* value = jsonMember(*parsed, key);
    require(value != nullptr);
    snapshot[std::string(key)] = *value;
  }
  // Members outside the chosen keys do not affect the digest, but changing the key list changes
  // the digest of every manifest.
  return sha256Hex(canonicalJson(snapshot, CanonicalForm::platformWriter));
}

CanonicalBatchAdmission::Admission CanonicalBatchAdmission::decode(
    std::string_view base64, const S4JobContext& context, const std::string& sourceDigest,
    const std::string& profileDigest, const std::string& volumeLabelHex,
    const std::optional<std::string>& normalizedSourceDigest, const std::optional<std::string>& sourceIdentityDigest) {
  const std::optional<Bytes> bytes = base64DecodeStrict(base64);
  require(bytes.has_value());
  require(bytes->size() <= maximumDocumentBytes);
  // Hashed before parsing, so the parser sees only the exact bytes the job context froze; even a
  // changed space is refused.
  require(sha256Hex(ByteView(bytes->data(), bytes->size())) == context.freezeDigest);

  const std::optional<Json> parsed =
      parseJsonStrictOrThrow(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  require(parsed.has_value() && parsed->is_object());
  const Json& document = *parsed;

  require(jsonText(document, "batchId") == context.key.batchId);
  const std::optional<std::string> executionText = jsonText(document, "execution");
  require(executionText.has_value());
  const std::optional<BatchExecutionPolicy> execution = batchExecutionPolicyFromText(*executionText);
  require(execution.has_value());
  require(jsonText(document, "operation") == "MORV");
  const std::optional<std::string> filesystem = jsonText(document, "filesystem");
  require(filesystem == "EXT2" || filesystem == "EXT3");
  const std::string documentSourceDigest = digestMember(document, "sourceDigest");
  require(pinnedProfileDigest(*filesystem) == profileDigest);
  // With volumeLabelHex "44415441" the document must say exactly "UTF8-hex:44415441".
  require(jsonText(document, "volumeLabelPolicy") == "UTF8-hex:" + volumeLabelHex);

  const Json* targets = jsonMember(document, "targets");
  require(targets != nullptr && targets->is_array() && !targets->empty() && targets->size() <= 4);
  for (const Json& target : *targets) require(target.is_object());
  const std::size_t count = targets->size();
  // Keeps manifests[slot] in range and ensures the loop below meets this slot. With two targets,
  // slot 2 is refused here; otherwise its target would never be compared with the context.
  require(context.slot >= 0 && static_cast<std::size_t>(context.slot) < count);
  const auto slot = static_cast<std::size_t>(context.slot);
  const bool parallel = *execution == BatchExecutionPolicy::parallel;
  // A parallel batch of one is a faulty document, so it is refused as drift before the host rule
  // can report it as unavailable.
  if (parallel) require(count >= 2);

  // One qualifying member anywhere makes the whole document qualified, and then all are required.
  // If one of three targets has a manifestDigest, the other two must have one too.
  bool qualified = document.contains("sourceSnapshotDigest") || document.contains("sourceIdentityDigest");
  for (const Json& target : *targets) qualified = qualified || target.contains("manifestDigest");
  if (qualified) {
    require(normalizedSourceDigest.has_value() &&
            digestMember(document, "sourceSnapshotDigest") == *normalizedSourceDigest);
    require(sourceIdentityDigest.has_value() &&
            digestMember(document, "sourceIdentityDigest") == *sourceIdentityDigest);
    std::vector<std::string> manifests;
    for (const Json& target : *targets) manifests.push_back(digestMember(target, "manifestDigest"));
    // The document's source digest is tied to the first target's manifest, the caller's to its own
    // slot's. For slot 2 the two may therefore differ; for slot 0 they must be equal.
    require(manifests.front() == documentSourceDigest);
    require(manifests[slot] == sourceDigest);
  } else {
    // Without per-target manifests there is one source digest for the batch, and only serial
    // execution is allowed.
    require(!parallel && documentSourceDigest == sourceDigest);
  }

  if (parallel) {
    const HostFacts host = hostFacts();
    if (!parallelResourcesEligible(host.activeProcessors, host.physicalMemory, static_cast<int>(count))) {
      throw V2BrokerError(Code::productionUnavailable);
    }
  }

  Admission admission;
  admission.execution = *execution;
  std::set<std::string> stableDigests;
  std::set<std::string> generations;
  for (std::size_t index = 0; index < count; ++index) {
    const Json& target = (*targets)[index];
    const std::string stable = digestMember(target, "stableDigest");
    // insert() reports false for a repeat, so two entries for one target refuse the batch,
    // whichever slot is registering.
    require(stableDigests.insert(stable).second);
    const std::string generation = digestMember(target, "generation");
    require(generations.insert(generation).second);
    const std::string serial = digestMember(target, "serialSHA256");
    const std::uint64_t capacity = wholeNumber(target, "capacity", std::numeric_limits<std::uint64_t>::max());
    // The 32-bit maximum makes the cast lossless: 4294967808 would otherwise be cut to 512.
    const auto sector =
        static_cast<std::uint32_t>(wholeNumber(target, "logicalSector", std::numeric_limits<std::uint32_t>::max()));
    const Json* external = jsonMember(target, "external");
    const Json* systemOrSource = jsonMember(target, "systemOrSource");
    // The type is tested before get<bool>(), which throws the JSON library's own error for a
    // non-boolean such as 1.
    require(external != nullptr && external->is_boolean() && external->get<bool>());
    require(systemOrSource != nullptr && systemOrSource->is_boolean() && !systemOrSource->get<bool>());
    // Only the registering slot can be compared with the context; the other targets' values come
    // from the document, whose bytes matched freezeDigest.
    if (index == slot) {
      require(stable == context.target.stableDigest && generation == context.target.generation &&
              capacity == context.target.capacity && sector == context.target.logicalSector);
    }
    // Appended in document order, so a member's index is its slot number.
    admission.members.push_back(S4SerialActivationGate::Member{serial, capacity, sector});
  }
  return admission;
}

}  // namespace morve
