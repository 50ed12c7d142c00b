// The records of the serial multiple-target pipeline: what the job queue is
// told to run, what a preparation step hands back, how a target and a job
// end, what an observer sees, and what the fresh hand-off binds between its
// steps. All live in memory only. The pipeline is switched off in the
// product: nothing creates its queue.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/uuid.h"

namespace morve::app {

inline constexpr bool kRoroSerialQueueEnabledInProduct = false;

struct RoroSerialTargetIntent {
  std::string id;
  std::string selectionReference;

  bool operator==(const RoroSerialTargetIntent&) const = default;
};

// True when the list is not empty and no id or selection reference is empty
// or repeated.
bool validTargetSet(const std::vector<RoroSerialTargetIntent>& intents);

template <typename Payload>
struct RoroSerialPrepared {
  Uuid operation;
  std::string targetToken;
  Payload payload;
};

template <typename Payload>
struct RoroSerialPreparation {
  enum class Kind { ready, cancelledBeforeEffect };
  Kind kind = Kind::ready;
  RoroSerialPrepared<Payload> prepared;

  static RoroSerialPreparation ready(RoroSerialPrepared<Payload> prepared) { return {Kind::ready, std::move(prepared)}; }
  static RoroSerialPreparation cancelledBeforeEffect(RoroSerialPrepared<Payload> prepared) {
    return {Kind::cancelledBeforeEffect, std::move(prepared)};
  }
};

enum class RoroSerialContinuation { stopJob, continueJob };

struct RoroSerialQueuePolicy {
  RoroSerialContinuation afterCancelled = RoroSerialContinuation::stopJob;
  RoroSerialContinuation afterSafeFailure = RoroSerialContinuation::stopJob;

  static RoroSerialQueuePolicy conservative() { return {}; }
  bool operator==(const RoroSerialQueuePolicy&) const = default;
};

// How one target's run ended.
class RoroSerialTerminal {
 public:
  enum class Kind {
    success,
    cancelled,
    failed,
    authorizationCancelledBeforeEffect,
    destructiveConfirmationCancelledBeforeEffect,
  };

  static RoroSerialTerminal success(bool hostReturned, bool complete, bool ready) {
    return {Kind::success, hostReturned, complete, ready};
  }
  static RoroSerialTerminal cancelled(bool hostReturned) { return {Kind::cancelled, hostReturned, false, false}; }
  static RoroSerialTerminal failed(bool hostReturned) { return {Kind::failed, hostReturned, false, false}; }
  static RoroSerialTerminal authorizationCancelledBeforeEffect() {
    return {Kind::authorizationCancelledBeforeEffect, false, false, false};
  }
  static RoroSerialTerminal destructiveConfirmationCancelledBeforeEffect() {
    return {Kind::destructiveConfirmationCancelledBeforeEffect, false, false, false};
  }

  Kind kind() const { return kind_; }
  // The payload's hostReturned, for success, cancelled and failed only.
  std::optional<bool> hostReturned() const;
  bool complete() const { return complete_; }
  bool ready() const { return ready_; }
  // Whether another target may start after this one.
  bool safeToAdvance() const;

  bool operator==(const RoroSerialTerminal&) const = default;

 private:
  RoroSerialTerminal(Kind kind, bool hostReturned, bool complete, bool ready)
      : kind_(kind), hostReturned_(hostReturned), complete_(complete), ready_(ready) {}

  Kind kind_;
  bool hostReturned_;
  bool complete_;
  bool ready_;
};

inline constexpr const char* kDuplicateOrEmptyOperationIdentity = "DUPLICATE_OR_EMPTY_OPERATION_IDENTITY";

struct RoroSerialTargetReport {
  std::string targetID;
  std::optional<Uuid> operation;
  std::optional<std::string> targetToken;
  std::optional<RoroSerialTerminal> terminal;
  std::optional<std::string> problem;

  bool operator==(const RoroSerialTargetReport&) const = default;
};

enum class RoroSerialQueueErrorCode {
  featureDisabled,
  invalidTargetSet,
  duplicateOperationOrToken,
  handoffRejected,
  unsafePreviousTerminal,
  stoppedByPolicy,
};
const char* name(RoroSerialQueueErrorCode code);
using RoroSerialQueueError = FamilyError<RoroSerialQueueErrorCode>;

struct RoroSerialJobResult {
  std::vector<RoroSerialTargetReport> targets;
  std::optional<RoroSerialQueueErrorCode> blocker;

  bool operator==(const RoroSerialJobResult&) const = default;
};

enum class RoroSerialTargetState { waiting, preparing, running, success, cancelled, failed };
enum class RoroSerialAggregateState { waiting, running, complete, stopped };

struct RoroSerialTargetSnapshot {
  std::string targetID;
  std::string selectionReference;
  std::optional<Uuid> operation;
  std::optional<std::string> targetToken;
  RoroSerialTargetState state = RoroSerialTargetState::waiting;
  std::optional<RoroSerialTerminal> canonicalResult;
  std::optional<bool> hostReturned;

  bool operator==(const RoroSerialTargetSnapshot&) const = default;
};

struct RoroSerialJobSnapshot {
  Uuid jobID;
  std::optional<std::string> sourceSetReference;
  std::vector<RoroSerialTargetSnapshot> orderedTargets;
  std::optional<std::string> currentTargetID;
  RoroSerialAggregateState aggregateState = RoroSerialAggregateState::waiting;

  bool operator==(const RoroSerialJobSnapshot&) const = default;
};

struct RoroSerialTargetObservation {
  std::string targetID;
  std::string physicalIdentityFingerprint;
  Uuid observationID;

  bool operator==(const RoroSerialTargetObservation&) const = default;
};

template <typename Payload>
struct RoroSerialBoundProposal {
  std::string targetID;
  std::string physicalIdentityFingerprint;
  Uuid discoveryID;
  RoroSerialPrepared<Payload> prepared;
};

struct RoroSerialDestructiveConfirmation {
  std::string targetID;
  std::string physicalIdentityFingerprint;
  Uuid discoveryID;
  Uuid operation;
  std::string targetToken;
  bool approved = false;

  bool operator==(const RoroSerialDestructiveConfirmation&) const = default;
};

enum class RoroSerialHandoffErrorCode {
  discoveryIdentity,
  repeatedObservation,
  staleProposal,
  confirmationBinding,
  targetIdentityDrift,
};
const char* name(RoroSerialHandoffErrorCode code);
using RoroSerialHandoffError = FamilyError<RoroSerialHandoffErrorCode>;

// A step's answer: its value or the error it failed with.
template <typename Value>
using RoroSerialStepResult = std::variant<Value, std::exception_ptr>;

template <typename Value>
using RoroSerialCompletion = std::function<void(RoroSerialStepResult<Value>)>;

// The text a report keeps for a step's error: the case name of the
// pipeline's own errors, the error's text otherwise.
std::string problemText(const std::exception_ptr& error);

}  // namespace morve::app
