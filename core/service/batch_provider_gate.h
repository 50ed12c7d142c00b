// The activation gate of one admitted batch: which targets (members) the
// batch has, which slots captured their target master, which may run now,
// which were stopped and which returned durably to the host. A member's index
// is its broker slot.
//
// Nothing of the batch runs until every member captured. A "Serial" batch
// then runs its slots one at a time in slot order, each only after every
// earlier slot returned with a terminal digest; a "Parallel" batch runs its
// captured slots side by side up to its active budget. A stopped slot keeps
// its place in the budget until its return is recorded. A gate is never
// reused: each slot starts at most once and returns at most once.
//
// State under the gate's own recursive lock; every operation holds it for
// its whole run and calls nothing else meanwhile. Every refusal is an
// S4GateError and changes nothing. The provider calls the gate while holding
// its own lock (provider lock first, gate lock second).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/batch/batch_records.h"
#include "core/live/batch_road.h"
#include "platform/error.h"

namespace morve {

enum class S4GateErrorCode { membership, duplicate, binding, outOfOrder, revoked, resources, terminal };
const char* name(S4GateErrorCode code);
using S4GateError = FamilyError<S4GateErrorCode>;

class S4SerialActivationGate {
 public:
  // One target of the batch as its capture must show it.
  struct Member {
    std::string readerSerial;
    std::uint64_t bytes = 0;
    std::uint32_t sector = 0;

    bool operator==(const Member&) const = default;
  };

  // membership: a count the policy does not permit ("Serial" 1-4,
  // "Parallel" 2-4), two members with one reader serial, a reader serial
  // that is not 64 characters long, no bytes, a sector other than 512 or
  // 4096, or bytes that are not whole sectors.
  explicit S4SerialActivationGate(std::vector<Member> members,
                                  BatchExecutionPolicy execution = BatchExecutionPolicy::serial);

  S4SerialActivationGate(const S4SerialActivationGate&) = delete;
  S4SerialActivationGate& operator=(const S4SerialActivationGate&) = delete;

  const std::vector<Member>& members() const { return members_; }
  BatchExecutionPolicy execution() const { return execution_; }

  // Records the slot's captured master. revoked; membership (slot, target
  // facts or client do not fit the member); duplicate (slot captured, or
  // another slot holds the operation or target); binding (a malformed
  // digest, an operation that is not a UUID, facts differing from the
  // batch's other captures).
  void capture(const S4CapturedAdmission& admission);
  // Lets the slot run. revoked; resources (not every member captured,
  // budget full, slot already started or stopped, `current` differs from
  // the recorded capture); outOfOrder (a "Serial" slot whose turn has not
  // come).
  void activate(int slot, const S4CapturedAdmission& current);
  // The normal end of an active, unstopped slot; terminal otherwise.
  void durableReturn(int slot, const std::string& operation, const std::string& terminalDigest);
  // The return of a slot that was stopped, never ran, or belongs to a
  // revoked or "Parallel" batch; terminal when it may not return now.
  void capturedReturned(int slot, const std::string& operation, const std::string& terminalDigest);
  // Revokes the gate and stops every member. Never refuses.
  void fail();
  // Stops one slot; outOfOrder when it cannot be stopped now.
  void failTarget(int slot);
  // The slot is the one next due in a "Serial" batch of more than one
  // member, every member captured, and nothing runs.
  bool canCancelWaiting(int slot) const;

  bool isActive(int slot) const;
  bool isStopped(int slot) const;
  bool allCaptured() const;
  bool complete() const;
  // The lowest active slot.
  std::optional<int> active() const;

  // Snapshots, each read under the lock.
  std::map<int, S4CapturedAdmission> captures() const;
  std::set<int> activeSlots() const;
  std::set<int> stoppedSlots() const;
  std::set<int> returned() const;
  bool revoked() const;
  // The terminal digest recorded at the slot's return.
  std::optional<std::string> terminalDigest(int slot) const;

  // 64 characters of 0-9 and a-f.
  static bool validDigest(const std::string& text);

 private:
  bool isMember(int slot) const;
  // `returned` is exactly {0 … slot-1}, each with a terminal digest.
  bool earlierReturned(int slot) const;
  bool canCancelWaitingLocked(int slot) const;

  const std::vector<Member> members_;
  const BatchExecutionPolicy execution_;
  mutable std::recursive_mutex lock_;
  std::map<int, S4CapturedAdmission> captures_;
  std::set<int> activeSlots_;
  std::set<int> stoppedSlots_;
  std::set<int> returned_;
  bool revoked_ = false;
  std::set<int> consumed_;
  std::map<int, std::string> terminalDigests_;
};

}  // namespace morve
