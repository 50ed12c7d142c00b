/*
 * Holds the rules the serial job relies on: which target sets are valid and which terminals allow
 * the next target to start. It also turns error codes and exceptions into text for reports.
 */
#include "app/pipeline/serial_records.h"

#include <set>

namespace morve::app {

// Identifiers and selection references must each be unique and not empty, but the two sets are
// separate, so one target's identifier may equal another's reference. An empty list is refused.
bool validTargetSet(const std::vector<RoroSerialTargetIntent>& intents) {
  std::set<std::string> ids;
  std::set<std::string> references;
  for (const RoroSerialTargetIntent& intent : intents) {
    if (intent.id.empty() || intent.selectionReference.empty()) return false;
    if (!ids.insert(intent.id).second || !references.insert(intent.selectionReference).second) return false;
  }
  return !intents.empty();
}

std::optional<bool> RoroSerialTerminal::hostReturned() const {
  // The stored flag has a meaning only for a run that took place; the cancellations before any
  // effect give no value instead of false.
  switch (kind_) {
    case Kind::success:
    case Kind::cancelled:
    case Kind::failed: return hostReturned_;
    default: return std::nullopt;
  }
}

bool RoroSerialTerminal::safeToAdvance() const {
  switch (kind_) {
    // Success needs all three flags, while a cancelled or failed run needs only the host to have
    // returned.
    case Kind::success: return hostReturned_ && complete_ && ready_;
    case Kind::cancelled:
    case Kind::failed: return hostReturned_;
    case Kind::authorizationCancelledBeforeEffect:
    case Kind::destructiveConfirmationCancelledBeforeEffect: return true;
  }
  return false;
}

const char* name(RoroSerialQueueErrorCode code) {
  switch (code) {
    case RoroSerialQueueErrorCode::featureDisabled: return "featureDisabled";
    case RoroSerialQueueErrorCode::invalidTargetSet: return "invalidTargetSet";
    case RoroSerialQueueErrorCode::duplicateOperationOrToken: return "duplicateOperationOrToken";
    case RoroSerialQueueErrorCode::handoffRejected: return "handoffRejected";
    case RoroSerialQueueErrorCode::unsafePreviousTerminal: return "unsafePreviousTerminal";
    case RoroSerialQueueErrorCode::stoppedByPolicy: return "stoppedByPolicy";
  }
  return "invalidTargetSet";
}

const char* name(RoroSerialHandoffErrorCode code) {
  switch (code) {
    case RoroSerialHandoffErrorCode::discoveryIdentity: return "discoveryIdentity";
    case RoroSerialHandoffErrorCode::repeatedObservation: return "repeatedObservation";
    case RoroSerialHandoffErrorCode::staleProposal: return "staleProposal";
    case RoroSerialHandoffErrorCode::confirmationBinding: return "confirmationBinding";
    case RoroSerialHandoffErrorCode::targetIdentityDrift: return "targetIdentityDrift";
  }
  return "staleProposal";
}

std::string problemText(const std::exception_ptr& error) {
  // An exception_ptr cannot be inspected directly, so it is rethrown to reach its message;
  // exceptions outside std::exception get a fixed text.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace morve::app
