// The progress of one multiple-target job as the user would see it: a row
// per target in job order with its phase, the job's state and a snapshot
// with counts. Every event is checked against the serial order and the
// current target; a refused event changes nothing. It shows no text of its
// own, and only the serial mode is served.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/pipeline/serial_confirmation.h"
#include "app/pipeline/serial_records.h"

namespace morve::app {

inline constexpr bool kRoroMultipleTargetEnabledInProduct = false;

// Any mode can be given to the model, but receive refuses events unless it is serial.
enum class RoroMultipleTargetMode { serial, automatic, parallel };

// The label override is optional; without it the target takes the job's default label.
struct RoroMultipleTargetItem {
  RoroSerialTargetIntent intent;
  std::optional<std::string> volumeLabelOverride;
};

// The usual path runs from waiting to complete in the order listed, with verifying optional. The
// last three are ends as well, and no event leads out of any of the four.
enum class RoroMultipleTargetPhase {
  waiting,
  preparing,
  confirmationRequired,
  authorized,
  copying,
  verifying,
  hostReturning,
  complete,
  cancelled,
  failed,
  blocked,
};

// The job state follows the current target: the first one that ends other than complete ends the
// job in the matching state.
enum class RoroMultipleTargetJobState { waiting, running, complete, cancelled, failed, blocked };

struct RoroMultipleTargetRow {
  std::string targetID;
  std::string selectionReference;
  std::string effectiveVolumeLabel;
  RoroMultipleTargetPhase phase = RoroMultipleTargetPhase::waiting;
  // Empty until the proposal arrives, then fixed; later events for this target must name the same
  // operation.
  std::optional<Uuid> operation;
  std::optional<std::string> targetToken;
  std::optional<RoroSerialConfirmationDetails> confirmation;
  // The terminal as it was received, kept beside the phase derived from it.
  std::optional<RoroSerialTerminal> canonicalResult;
  // Three states: empty means no terminal has given a value, which differs from a host known not
  // to have returned.
  std::optional<bool> hostReturned;

  bool operator==(const RoroMultipleTargetRow&) const = default;
};

// A copy taken at one moment; it holds no reference into the model and doesn't change with later
// events.
struct RoroMultipleTargetPresentation {
  Uuid jobID;
  std::string sourceSetReference;
  std::size_t total = 0;
  std::size_t completed = 0;
  std::size_t waiting = 0;
  std::size_t failed = 0;
  std::size_t cancelled = 0;
  // Zero-based position in the rows, set together with the id below and only while the job is
  // running.
  std::optional<std::size_t> currentTargetIndex;
  std::optional<std::string> currentTargetID;
  RoroMultipleTargetJobState state = RoroMultipleTargetJobState::waiting;
  std::vector<RoroMultipleTargetRow> rows;

  bool operator==(const RoroMultipleTargetPresentation&) const = default;
};

namespace RoroMultipleTargetEvent {
struct Preparing { std::string targetID; };
// Wraps the proposal, confirmation and approval events of the preparation, which carry their own
// target ids.
struct Preparation { RoroSerialPreparationEvent event; };
struct Copying { std::string targetID; Uuid operation; };
struct Verifying { std::string targetID; Uuid operation; };
struct HostReturning { std::string targetID; Uuid operation; };
struct Terminal { std::string targetID; Uuid operation; RoroSerialTerminal result; };
// Has no operation, as the preparation can be rejected before one is known.
struct PreparationRejected { std::string targetID; };
using Any = std::variant<Preparing, Preparation, Copying, Verifying, HostReturning, Terminal, PreparationRejected>;
}  // namespace RoroMultipleTargetEvent

// The first two come from the constructor, the others from receive. A wrong target is also
// reported when an event comes out of serial order.
enum class RoroMultipleTargetModelErrorCode {
  invalidTargets,
  invalidVolumeLabel,
  unsupportedMode,
  wrongTarget,
  wrongOperation,
  invalidTransition,
};
const char* name(RoroMultipleTargetModelErrorCode code);
using RoroMultipleTargetModelError = FamilyError<RoroMultipleTargetModelErrorCode>;

// Can be shared between threads: the events and the reads of the rows take one mutex. The order of
// events still matters, since each is checked against the state the last one left.
class RoroMultipleTargetPrepViewModel {
 public:
  // Throws RoroMultipleTargetModelError (invalidTargets, invalidVolumeLabel).
  RoroMultipleTargetPrepViewModel(Uuid jobID, std::string sourceSetReference, const std::string& defaultVolumeLabel,
                                  RoroMultipleTargetMode mode, const std::vector<RoroMultipleTargetItem>& targets);

  std::optional<std::string> effectiveVolumeLabel(const std::string& targetID) const;

  template <typename Medium>
  std::optional<RoroSerialTargetSelection<Medium>> preparationSelection(const RoroSerialTargetIntent& intent,
                                                                        Medium mediaAtSelection) const {
    // The label is looked up first, and an intent that matches no row gives nothing. The medium is
    // moved into the selection, so it may be a type that can't be copied.
    const std::optional<std::string> label = labelOfIntent(intent);
    if (!label) return std::nullopt;
    return RoroSerialTargetSelection<Medium>{intent, std::move(mediaAtSelection), *label};
  }

  // Throws RoroMultipleTargetModelError and then changes nothing.
  void receive(const RoroMultipleTargetEvent::Any& event);
  RoroMultipleTargetPresentation snapshot() const;

 private:
  std::optional<std::string> labelOfIntent(const RoroSerialTargetIntent& intent) const;
  // Expects the caller to hold the lock, as do row and the apply overloads.
  std::size_t current(const std::string& targetID, const std::optional<Uuid>& operation) const;
  // Gives the head row only if its phase is one of those required; a caller that changes the row
  // does so after this check, which keeps refused events without effect.
  RoroMultipleTargetRow& row(const std::string& targetID, const std::optional<Uuid>& operation,
                             std::initializer_list<RoroMultipleTargetPhase> required);
  void apply(const RoroMultipleTargetEvent::Preparing& event);
  void apply(const RoroMultipleTargetEvent::Preparation& event);
  void apply(const RoroMultipleTargetEvent::Copying& event);
  void apply(const RoroMultipleTargetEvent::Verifying& event);
  void apply(const RoroMultipleTargetEvent::HostReturning& event);
  void apply(const RoroMultipleTargetEvent::Terminal& event);
  void apply(const RoroMultipleTargetEvent::PreparationRejected& event);

  // Mutable so that the const reads can lock too.
  mutable std::mutex lock_;
  const Uuid jobID_;
  const std::string sourceSetReference_;
  const RoroMultipleTargetMode mode_;
  // Filled in the constructor and never resized, so positions and references to rows stay valid.
  std::vector<RoroMultipleTargetRow> rows_;
  RoroMultipleTargetJobState jobState_ = RoroMultipleTargetJobState::waiting;
  // Empty until the first Preparing event, then the row of the latest one; it never moves back.
  std::optional<std::size_t> headIndex_;
};

}  // namespace morve::app
