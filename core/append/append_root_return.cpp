/*
 * Proves that a disk observed now is the one captured earlier, and turns that proof into a
 * host-return sample. A sample first asks two of the supplied checks, then observes the disk until
 * the picture settles or the time bound passes. The result is compared with the snapshot twice, as
 * a native observation and as the identity built from it, and a difference ends in bindingDrift.
 * The witness's fields are const, so a sample leaves nothing behind in it for the next one.
 */
#include "core/append/append_root_return.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "core/append/append_durable.h"
#include "core/model/broker_error.h"
#include "core/native/device_roots.h"
#include "core/target/target_token.h"
#include "platform/canonical_json.h"
#include "platform/uuid.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

[[noreturn]] void drift() { throw V2BrokerError(Code::bindingDrift); }

// The witness keeps its own strings, so the caller's roots need not outlive the constructor. Null
// stays distinct from an empty text.
std::optional<std::string> copied(const char* place) {
  return place != nullptr ? std::optional<std::string>(place) : std::nullopt;
}

// The pointer is valid only as long as `place` is; observe() passes members, which outlive its
// call.
const char* placeOf(const std::optional<std::string>& place) { return place ? place->c_str() : nullptr; }

bool sameChild(const v2_phaseb_child& a, const v2_phaseb_child& b) {
  return std::strncmp(a.bsd, b.bsd, V2_PHASEB_NAME_BYTES) == 0 && a.media_registry_id == b.media_registry_id &&
         a.exact_bytes == b.exact_bytes;
}

bool listsChild(const v2_phaseb_target_observation& record, const v2_phaseb_child& wanted) {
  // The count is capped at the array's size, so a larger count cannot lead the search past its
  // end.
  const v2_phaseb_child* const end = record.children + std::min(record.child_count, V2_PHASEB_MAX_CHILDREN);
  return std::any_of(record.children, end, [&](const v2_phaseb_child& child) { return sameChild(child, wanted); });
}

// The snapshot's disk caught while the kernel re-reads its partition table:
// unchanged but for partitions not listed (yet), every listed one as before.
bool onlyPartitionsMissing(const v2_phaseb_target_observation& snapshot, const v2_phaseb_target_observation& fresh) {
  // An equal or higher count is not a disk with partitions still to come; it goes straight to the
  // full comparison in sample().
  if (fresh.child_count >= snapshot.child_count) return false;
  for (std::size_t i = 0; i < fresh.child_count; ++i) {
    if (!listsChild(snapshot, fresh.children[i])) return false;
  }
  // The copy gets the snapshot's partition list, so the comparison judges everything else. If the
  // snapshot has three partitions and the fresh view one of them, a match here means that only the
  // other two are missing.
  v2_phaseb_target_observation completed = fresh;
  completed.child_count = snapshot.child_count;
  std::copy(std::begin(snapshot.children), std::end(snapshot.children), std::begin(completed.children));
  return v2_phaseb_compare_target(&snapshot, &completed) == V2_PHASEB_OK;
}

bool samePartitions(const V2TargetIdentityV2& snapshot, const V2TargetIdentityV2& fresh) {
  // One direction is enough because sample() has already found the counts equal.
  return std::all_of(snapshot.children().begin(), snapshot.children().end(), [&](const V2TargetChildV2& child) {
    return std::any_of(fresh.children().begin(), fresh.children().end(), [&](const V2TargetChildV2& other) {
      return other.bsd == child.bsd && other.exactBytes == child.exactBytes;
    });
  });
}

}  // namespace

AppendRootReturnWitness::AppendRootReturnWitness(v2_phaseb_target_observation snapshot,
                                                 std::function<bool()> sourceAfter,
                                                 std::function<bool()> sourceStable,
                                                 std::function<bool()> serviceClosed, const v2_phaseb_roots* roots,
                                                 AppendReturnSettling settling)
    : snapshot_(snapshot),
      sourceAfter_(std::move(sourceAfter)),
      sourceStable_(std::move(sourceStable)),
      serviceClosed_(std::move(serviceClosed)),
      roots_(roots != nullptr ? Roots{copied(roots->sysfs), copied(roots->dev), copied(roots->boot_id_path)} : Roots{}),
      settling_(std::move(settling)) {}

void AppendRootReturnWitness::verifySourceAfter() const {
  if (!sourceAfter_()) throw V2BrokerError(Code::sourceShareMismatch);
}

V2HostReturnSample AppendRootReturnWitness::sample(const AppendDispatchBinding& binding) const {
  if (!serviceClosed_()) throw V2BrokerError(Code::outOfOrder);
  if (!sourceStable_()) throw V2BrokerError(Code::outOfOrder);
  const v2_phaseb_target_observation fresh = observeSettled();
  if (v2_phaseb_compare_target(&snapshot_, &fresh) != V2_PHASEB_OK) drift();

  const V2TargetIdentityV2 before = V2TargetIdentityV2::fromNative(snapshot_);
  const V2TargetIdentityV2 after = V2TargetIdentityV2::fromNative(fresh);
  if (before.children().size() != after.children().size()) drift();
  const std::string beforeGeneration = before.generationDigest();
  if (after.generationDigest() != beforeGeneration) drift();
  if (!samePartitions(before, after)) drift();
  // The canonical form gives equal identities equal text, and so the same digest.
  const std::string topology = appendDigest(asBytes(canonicalJson(after.toJson(), CanonicalForm::escapedSlash)));

  const std::optional<Uuid> operation = Uuid::parse(binding.operationId);
  if (!operation) drift();
  // The flags are constants, reached only after the checks above have passed. The target digest
  // and generation are the binding's; only the topology digest comes from the fresh observation.
  return {.operation = *operation,
          .targetDigest = binding.targetIdentity,
          .generation = binding.generation,
          .topologyDigest = topology,
          .writerSealed = true,
          .verifierSealed = true,
          .exactCarriersExited = true,
          .targetFDsClosed = true,
          .daReleased = true,
          .taskOwnedProcessesGone = true,
          .authorityQuiescent = true,
          .sourceStable = true};
}

std::int32_t AppendRootReturnWitness::observe(v2_phaseb_target_observation& fresh) const {
  fresh = {};
  const v2_phaseb_roots roots{placeOf(roots_.sysfs), placeOf(roots_.dev), placeOf(roots_.bootIdPath)};
  return v2_phaseb_observe_target_at(&roots, snapshot_.whole_disk, &fresh);
}

bool AppendRootReturnWitness::diskPresent() const {
  const std::string sysfs = roots_.sysfs.value_or(native::systemDeviceRoots().sysfs);
  // A name that fills the whole array has no terminator, so its length is bounded.
  const std::string name(snapshot_.whole_disk, ::strnlen(snapshot_.whole_disk, V2_PHASEB_NAME_BYTES));
  struct stat status {};
  return ::lstat((sysfs + "/block/" + name).c_str(), &status) == 0;
}

// A failed observation while the disk is still there is waited out too: a
// partition the kernel drops between listing and reading fails the whole
// observation.
v2_phaseb_target_observation AppendRootReturnWitness::observeSettled() const {
  // A steady clock keeps the bound independent of changes to the system time. The defaults of
  // 10,000 ms and 200 ms allow about 50 pauses.
  const auto deadline = std::chrono::steady_clock::now() + settling_.bound;
  while (true) {
    v2_phaseb_target_observation fresh{};
    const bool observed = observe(fresh) == V2_PHASEB_OK;
    // A different disk, or a failed observation with the disk gone, counts as settled, since
    // waiting would not help. Only missing partitions, or a failure while the disk is still
    // present, are waited out.
    const bool settled = observed ? !onlyPartitionsMissing(snapshot_, fresh) : !diskPresent();
    // The deadline is tested after observing, so even a bound of zero gives one observation. A
    // view still lacking partitions at the bound is returned, and sample() refuses it.
    if (settled || std::chrono::steady_clock::now() >= deadline) {
      if (!observed) drift();
      return fresh;
    }
    pause();
  }
}

void AppendRootReturnWitness::pause() const {
  if (settling_.pause) {
    settling_.pause();
  } else {
    std::this_thread::sleep_for(settling_.interval);
  }
}

}  // namespace morve
