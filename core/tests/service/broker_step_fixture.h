// A well-formed state step for the service tests, shaped for one method by
// its phase and journal state.
#pragma once

#include <string>

#include "core/model/broker_binding.h"
#include "core/protocol/broker_step_records.h"

namespace morve::testing {

inline const std::string kStepDigest(64, 'a');
inline const std::string kStepOperation = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
inline const std::string kStepSession = "11111111-2222-4333-8444-555555555555";

inline V2AlphaBrokerRequest stepRequest(std::string phase, std::string journalState) {
  return {.version = 1,
          .operationUUID = kStepOperation,
          .targetTokenDigest = kStepDigest,
          .targetGeneration = kStepDigest,
          .profileID = "ext3",
          .profileVersion = 1,
          .profileDigest = kStepDigest,
          .manifestDigest = kStepDigest,
          .sourceJournalAnchor = kStepDigest,
          .sessionID = kStepSession,
          .sequence = 2,
          .phase = std::move(phase),
          .journalState = std::move(journalState),
          .journalDigest = kStepDigest};
}

// The step of `binding`'s operation.
inline V2AlphaBrokerRequest stepRequest(const V2BrokerBinding& binding, std::string phase, std::string journalState) {
  V2AlphaBrokerRequest request = stepRequest(std::move(phase), std::move(journalState));
  request.operationUUID = binding.operationUUID.lowercase();
  request.targetTokenDigest = binding.targetTokenDigest;
  request.targetGeneration = binding.targetGeneration;
  request.profileID = binding.profileID;
  request.profileVersion = binding.profileVersion;
  request.profileDigest = binding.profileDigest;
  request.manifestDigest = binding.manifestDigest;
  request.sourceJournalAnchor = binding.sourceJournalAnchor;
  request.sourceIdentityDigest = binding.sourceIdentityDigest;
  request.payloadPolicyDigest = binding.payloadPolicyDigest;
  request.sourceShareDigest = binding.sourceShareDigest;
  request.volumeLabelHex = binding.volumeLabelHex;
  request.volumeLabelCapacityEvidenceSHA256 = binding.volumeLabelCapacityEvidenceSHA256;
  return request;
}

}  // namespace morve::testing
