// What the broker core reads of a live operation's append dispatcher: whose
// operation it serves and how far its phase consumers and the target's host
// return have come, as the dispatcher's current report says.
#pragma once

#include <string>

namespace morve {

struct V2AppendSourceReport {
  // The dispatcher binding's operation, as lowercase UUID text.
  std::string operationId;
  // Every consumer record has its closing time (none counts as all).
  bool consumersClosed = false;
  // Some consumer of phase "FINAL_READ" was accepted.
  bool finalReadAccepted = false;
  // "RUNNING" while the run has no final result.
  std::string finalResult = "RUNNING";
  // The dispatcher accepted the target's return to the host.
  bool hostReturnAccepted = false;
};

}  // namespace morve
