/*
 * Tracks each slot of one batch through capture, start, stop and return, and refuses any step
 * taken out of turn. Every member is captured first, then activate starts a slot, and either
 * durableReturn or capturedReturned ends it. The sets overlap on purpose: captures, starts, stops
 * and returns are only ever added, while activeSlots_ alone shrinks, when a return is recorded.
 * Public methods that touch this state take the lock, and the mutating ones finish their checks
 * before the first write.
 */
#include "core/service/batch_provider_gate.h"

#include <utility>

#include "core/scope/endpoint_scope.h"
#include "platform/uuid.h"

namespace morve {

namespace {

using Code = S4GateErrorCode;
using Lock = std::lock_guard<std::recursive_mutex>;

[[noreturn]] void refuse(Code code) { throw S4GateError(code); }

void require(bool condition, Code code) {
  if (!condition) refuse(code);
}

}  // namespace

const char* name(S4GateErrorCode code) {
  switch (code) {
    case Code::membership: return "membership";
    case Code::duplicate: return "duplicate";
    case Code::binding: return "binding";
    case Code::outOfOrder: return "outOfOrder";
    case Code::revoked: return "revoked";
    case Code::resources: return "resources";
    case Code::terminal: return "terminal";
  }
  return "unknown";
}

// Uppercase hex is refused, so two digests of the same value are always equal as strings and can
// be compared directly.
bool S4SerialActivationGate::validDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

S4SerialActivationGate::S4SerialActivationGate(std::vector<Member> members, BatchExecutionPolicy execution)
    : members_(std::move(members)), execution_(execution) {
  // The count comes from members_ because the parameter has already been moved from.
  require(S4QualificationPolicy::permits(text(execution_), static_cast<int>(members_.size())), Code::membership);
  for (std::size_t a = 0; a < members_.size(); ++a) {
    for (std::size_t b = a + 1; b < members_.size(); ++b) {
      require(members_[a].readerSerial != members_[b].readerSerial, Code::membership);
    }
  }
  for (const Member& member : members_) {
    // The sector test comes before the modulus, so a zero sector is refused and never divides. For
    // example, 6144 bytes is 12 whole sectors of 512, but at 4096 it leaves 2048 over and is
    // refused.
    require(member.readerSerial.size() == 64 && member.bytes > 0 && (member.sector == 512 || member.sector == 4096) &&
                member.bytes % member.sector == 0,
            Code::membership);
  }
}

bool S4SerialActivationGate::isMember(int slot) const {
  return slot >= 0 && slot < static_cast<int>(members_.size());
}

// The caller holds the lock. The size test rules out later slots that returned early, and the loop
// rules out gaps: for slot 2, {0, 1} passes, {0} fails on size and {0, 2} fails in the loop
// because 1 is missing. Slot 0 needs an empty set.
bool S4SerialActivationGate::earlierReturned(int slot) const {
  if (static_cast<int>(returned_.size()) != slot) return false;
  for (int earlier = 0; earlier < slot; ++earlier) {
    if (!returned_.contains(earlier) || !terminalDigests_.contains(earlier)) return false;
  }
  return true;
}

void S4SerialActivationGate::capture(const S4CapturedAdmission& admission) {
  const Lock guard(lock_);
  require(!revoked_, Code::revoked);
  require(isMember(admission.slot), Code::membership);
  const Member& member = members_[static_cast<std::size_t>(admission.slot)];
  require(admission.readerSerial == member.readerSerial && admission.bytes == member.bytes &&
              admission.sector == member.sector && admission.uid > 0 && admission.auditSession > 0,
          Code::membership);
  require(!captures_.contains(admission.slot), Code::duplicate);
  // The slot itself is known to be uncaptured here, so every entry belongs to another slot.
  for (const auto& [slot, recorded] : captures_) {
    require(recorded.operation != admission.operation && recorded.targetIdentity != admission.targetIdentity,
            Code::duplicate);
  }
  require(validDigest(admission.batchDigest) && validDigest(admission.authorizationDigest) &&
              validDigest(admission.sourceIdentity) && validDigest(admission.targetIdentity) &&
              validDigest(admission.generation),
          Code::binding);
  require(Uuid::parse(admission.operation).has_value(), Code::binding);
  // Comparing with one recorded capture is enough: each was matched against an earlier one when it
  // was added, so all already agree on these fields. Slots may be captured in any order, so the
  // first entry need not be the oldest.
  if (!captures_.empty()) {
    const S4CapturedAdmission& recorded = captures_.begin()->second;
    require(recorded.batchDigest == admission.batchDigest &&
                recorded.authorizationDigest == admission.authorizationDigest &&
                recorded.sourceIdentity == admission.sourceIdentity && recorded.uid == admission.uid &&
                recorded.auditSession == admission.auditSession,
            Code::binding);
  }
  captures_.emplace(admission.slot, admission);
}

void S4SerialActivationGate::activate(int slot, const S4CapturedAdmission& current) {
  const Lock guard(lock_);
  require(!revoked_, Code::revoked);
  // The slot number is not range-checked here; a number outside the batch is refused by the lookup
  // below, since captures_ holds only members.
  require(captures_.size() == members_.size() &&
              static_cast<int>(activeSlots_.size()) < maxActiveJobs(execution_) && !consumed_.contains(slot) &&
              !stoppedSlots_.contains(slot),
          Code::resources);
  const auto recorded = captures_.find(slot);
  require(recorded != captures_.end() && recorded->second == current, Code::resources);
  // With slot 0 still running, returned_ is empty and slot 1 is refused; once returned_ is {0},
  // slot 1 may start.
  if (execution_ == BatchExecutionPolicy::serial) require(earlierReturned(slot), Code::outOfOrder);
  activeSlots_.insert(slot);
  // Unlike the active mark, this one is never erased, so a slot that has returned cannot start
  // again.
  consumed_.insert(slot);
}

void S4SerialActivationGate::durableReturn(int slot, const std::string& operation, const std::string& terminalDigest) {
  const Lock guard(lock_);
  // A slot stopped while running is refused here and has to end through capturedReturned.
  require(!revoked_ && activeSlots_.contains(slot) && !stoppedSlots_.contains(slot), Code::terminal);
  const auto recorded = captures_.find(slot);
  require(recorded != captures_.end() && recorded->second.operation == operation, Code::terminal);
  require(validDigest(terminalDigest) && !returned_.contains(slot), Code::terminal);
  // The digest and the return mark are written together because earlierReturned needs both before
  // the next slot may start.
  terminalDigests_[slot] = terminalDigest;
  returned_.insert(slot);
  activeSlots_.erase(slot);
}

void S4SerialActivationGate::capturedReturned(int slot, const std::string& operation,
                                              const std::string& terminalDigest) {
  const Lock guard(lock_);
  require(isMember(slot), Code::terminal);
  // A stopped slot may itself still be active, so activeSlots_ == {1} does not block the return of
  // a stopped slot 1. An active slot that was not stopped does not pass.
  const bool nothingElseRuns =
      activeSlots_.empty() || (stoppedSlots_.contains(slot) && activeSlots_ == std::set<int>{slot});
  // Revocation lifts the slot order: after fail(), slot 2 may return before slot 0. The checks
  // below still apply, so a slot that was never captured cannot return even then.
  const bool mayReturn =
      execution_ == BatchExecutionPolicy::parallel || revoked_ || (nothingElseRuns && earlierReturned(slot));
  require(mayReturn, Code::terminal);
  const auto recorded = captures_.find(slot);
  require(recorded != captures_.end() && recorded->second.operation == operation, Code::terminal);
  require(!returned_.contains(slot) && validDigest(terminalDigest), Code::terminal);
  returned_.insert(slot);
  terminalDigests_[slot] = terminalDigest;
  // Does nothing for a slot that never ran.
  activeSlots_.erase(slot);
}

void S4SerialActivationGate::fail() {
  const Lock guard(lock_);
  revoked_ = true;
  // Running slots stay in activeSlots_ until capturedReturned records them, since durableReturn
  // refuses once the gate is revoked.
  for (int slot = 0; slot < static_cast<int>(members_.size()); ++slot) stoppedSlots_.insert(slot);
}

void S4SerialActivationGate::failTarget(int slot) {
  const Lock guard(lock_);
  require(!revoked_ && isMember(slot), Code::outOfOrder);
  // In a serial batch, a slot that has not started can be stopped only when its turn has come:
  // slot 2 is refused while slot 0 runs. Stopping an already stopped slot again is accepted and
  // changes nothing until it returns.
  require(execution_ == BatchExecutionPolicy::parallel || activeSlots_.contains(slot) ||
              stoppedSlots_.contains(slot) || canCancelWaitingLocked(slot),
          Code::outOfOrder);
  require(captures_.contains(slot) && !returned_.contains(slot), Code::outOfOrder);
  stoppedSlots_.insert(slot);
}

// The caller holds the lock. Once the slot is stopped this turns false, and the next slot becomes
// due only after the stopped one has returned with its digest.
bool S4SerialActivationGate::canCancelWaitingLocked(int slot) const {
  return execution_ == BatchExecutionPolicy::serial && members_.size() > 1 && !revoked_ && isMember(slot) &&
         captures_.size() == members_.size() && captures_.contains(slot) && activeSlots_.empty() &&
         !consumed_.contains(slot) && !stoppedSlots_.contains(slot) && earlierReturned(slot);
}

bool S4SerialActivationGate::canCancelWaiting(int slot) const {
  const Lock guard(lock_);
  return canCancelWaitingLocked(slot);
}

bool S4SerialActivationGate::isActive(int slot) const {
  const Lock guard(lock_);
  return activeSlots_.contains(slot);
}

bool S4SerialActivationGate::isStopped(int slot) const {
  const Lock guard(lock_);
  return revoked_ || stoppedSlots_.contains(slot);
}

bool S4SerialActivationGate::allCaptured() const {
  const Lock guard(lock_);
  return captures_.size() == members_.size() && !revoked_;
}

bool S4SerialActivationGate::complete() const {
  const Lock guard(lock_);
  // Stops are never erased, so a batch with even one stopped slot never counts as complete,
  // although all its slots may have returned.
  if (revoked_ || !activeSlots_.empty() || !stoppedSlots_.empty()) return false;
  if (returned_.size() != members_.size()) return false;
  for (int slot = 0; slot < static_cast<int>(members_.size()); ++slot) {
    if (!returned_.contains(slot)) return false;
  }
  return true;
}

std::optional<int> S4SerialActivationGate::active() const {
  const Lock guard(lock_);
  if (activeSlots_.empty()) return std::nullopt;
  return *activeSlots_.begin();
}

std::map<int, S4CapturedAdmission> S4SerialActivationGate::captures() const {
  const Lock guard(lock_);
  return captures_;
}

std::set<int> S4SerialActivationGate::activeSlots() const {
  const Lock guard(lock_);
  return activeSlots_;
}

std::set<int> S4SerialActivationGate::stoppedSlots() const {
  const Lock guard(lock_);
  return stoppedSlots_;
}

std::set<int> S4SerialActivationGate::returned() const {
  const Lock guard(lock_);
  return returned_;
}

bool S4SerialActivationGate::revoked() const {
  const Lock guard(lock_);
  return revoked_;
}

std::optional<std::string> S4SerialActivationGate::terminalDigest(int slot) const {
  const Lock guard(lock_);
  const auto found = terminalDigests_.find(slot);
  if (found == terminalDigests_.end()) return std::nullopt;
  return found->second;
}

}  // namespace morve
