// The check that binds a prepared proposal to what preparation left in its
// work folder: the prepared configuration (by its digest), the target
// evidence and the frozen manifest must name the observed disk, the
// operation, its token and generation, and the job's source and label.
#pragma once

#include <cstdint>
#include <string>

#include "app-records/morv_proposal.h"
#include "app/pipeline/serial_confirmation.h"
#include "platform/error.h"

namespace morve::app {

// The disk the proposal must name, as it was observed for it.
struct RoroObservedDisk {
  std::string wholeDisk;
  std::uint64_t mediaRegistryID = 0;
  std::uint64_t usbRegistryID = 0;
  std::uint64_t exactBytes = 0;
};

// The source set a proposal carries: three 64-character digests.
struct RoroSerialSourceBinding {
  std::string sourceIdentityDigest;
  std::string includedContentDigest;
  std::string payloadPolicyDigest;

  bool operator==(const RoroSerialSourceBinding&) const = default;
};

struct RoroSerialVerifiedProposal {
  std::string token;
  RoroSerialSourceBinding sourceBinding;
};

enum class RoroSerialFactoryErrorCode {
  selectionMissing,
  selectionIdentityDrift,
  proposalEvidenceDrift,
  sourceSetDrift,
  confirmationReplay,
  invalidVolumeLabel,
};
const char* name(RoroSerialFactoryErrorCode code);
using RoroSerialFactoryError = FamilyError<RoroSerialFactoryErrorCode>;

// Throws RoroSerialFactoryError(proposalEvidenceDrift) on the first
// difference, missing key, wrong type or unreadable file.
RoroSerialVerifiedProposal requireExistingProposalBinding(const RoroMorvProposal& proposal, const RoroObservedDisk& disk,
                                                          const RoroSerialJobSource& source,
                                                          const std::string& effectiveLabel);

// The label's UTF-8 bytes as lower-case hexadecimal, two digits a byte.
std::string volumeLabelHex(const std::string& label);

}  // namespace morve::app
