// A well-formed state step for the service tests, shaped for one method by
// its phase and journal state.
#pragma once

#include <string>

#include "core/service/broker_step_records.h"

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

}  // namespace morve::testing
