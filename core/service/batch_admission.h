// The broker's reader of the canonical batch document: the batch
// coordinator's description of one batch (one source onto one to four
// targets, "Serial" or "Parallel"), which each slot's runtime client hands
// over, Base64-encoded, when it registers. For the registering slot the
// document is checked against what the broker already holds: the job
// context, the bound operation's binding and the slot's qualified source
// manifest. The result is the batch's members, in target order, and its
// execution policy, from which the activation gate is made.
//
// Also the fixed budget of a parallel batch and the host rule that decides
// whether it fits, and two reads of the qualified frozen reference manifest:
// whether its source may feed a parallel batch, and its source snapshot
// digest. No state; pure functions of their arguments and of the host's
// processor count and memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch/batch_records.h"
#include "core/bridge/job_context.h"
#include "core/service/batch_provider_gate.h"
#include "platform/bytes.h"

namespace morve {

struct CanonicalBatchAdmission {
  CanonicalBatchAdmission() = delete;

  // The largest decoded document.
  static constexpr std::size_t maximumDocumentBytes = 262144;

  static constexpr int parallelVMCount = 4;
  static constexpr int parallelCPUPerVM = 2;
  static constexpr std::uint64_t parallelMemoryPerVM = 1073741824ULL;
  static constexpr std::uint64_t parallelHostRecoveryMemory = 2147483648ULL;

  // The ten members of the qualified manifest that make up the source
  // snapshot.
  static const std::vector<std::string_view>& sourceSnapshotKeys();

  struct Admission {
    std::vector<S4SerialActivationGate::Member> members;
    BatchExecutionPolicy execution = BatchExecutionPolicy::serial;

    bool operator==(const Admission&) const = default;
  };

  // Decodes and checks the document for the registering slot of `context`.
  // Throws V2BrokerError bindingDrift for every refusal of the document,
  // productionUnavailable for a "Parallel" batch this host cannot carry,
  // and the JSON reader's error for bytes that do not parse.
  static Admission decode(std::string_view base64, const S4JobContext& context, const std::string& sourceDigest,
                          const std::string& profileDigest, const std::string& volumeLabelHex,
                          const std::optional<std::string>& normalizedSourceDigest,
                          const std::optional<std::string>& sourceIdentityDigest);

  // Two processors and 1 GiB per target plus 2 GiB for the host, for two
  // to four targets.
  static bool parallelResourcesEligible(int activeProcessors, std::uint64_t physicalMemory, int targetCount = 4);

  // A manifest of schema 4, METADATA_READY, whose generator names no
  // source access. Never throws.
  static bool parallelFolderSourceAllowed(const Bytes& qualifiedManifest);

  // SHA-256 (lowercase hexadecimal) of the ten snapshot members written
  // compact with sorted keys. bindingDrift for a manifest that is not a
  // schema-4 object holding all ten.
  static std::string sourceSnapshotDigest(const Bytes& qualifiedManifest);

  // The host's facts the parallel rule reads; replaceable by tests.
  struct HostFacts {
    int activeProcessors = 0;
    std::uint64_t physicalMemory = 0;
  };
  static HostFacts hostFacts();
  static void setHostFactsForTesting(std::optional<HostFacts> facts);
};

}  // namespace morve
