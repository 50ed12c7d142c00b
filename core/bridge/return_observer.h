// Watches one released batch target until it is back with the host. Each
// sample asks the slot's ownership witness whether every native owner let
// go and for a fresh digest of the target's topology, and feeds a host-return
// window; when the window completes, the success cleanup receipt is written
// through the slot's receipt store. When a sample fails while ownership is
// closed, a failure receipt is written instead. Either is written once, and
// `receipt` is set only after its persist succeeded.
//
// Not locked: every call for a slot comes from that slot's serial queue.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/cleanup_receipt.h"
#include "core/bridge/durable_receipt_store.h"
#include "core/bridge/job_context.h"
#include "core/target/host_return_window.h"
#include "platform/error.h"

namespace morve {

inline constexpr std::string_view kHostReturnFailed = "HOST_RETURN_FAILED";

// One sample of the slot's native and service ownership of the target.
struct S4OwnershipObservation {
  bool masterClosed = false;
  bool borrowersClosed = false;
  bool vmStopped = false;
  bool daReleased = false;
  bool exlockReleased = false;
  bool serviceOwnershipReleased = false;
  bool sourceUnchanged = false;

  // All seven.
  bool complete() const;

  bool operator==(const S4OwnershipObservation&) const = default;
};

// The target is not ready to be judged yet; sample again later. Never ends
// an observation.
enum class S4ReturnPendingCode { topologyNotYetRestored };
const char* name(S4ReturnPendingCode code);
using S4ReturnPending = FamilyError<S4ReturnPendingCode>;

// What the broker knows of a slot's ownership of its target.
class S4NativeOwnershipWitness {
 public:
  virtual ~S4NativeOwnershipWitness() = default;
  // May throw.
  virtual S4OwnershipObservation closedOwnership() = 0;
  // SHA-256 of the freshly observed target's identity, 64 lowercase
  // hexadecimal characters. Throws S4ReturnPending when the target is not
  // ready yet, anything else to refuse it.
  virtual std::string nativeTopologyDigest() = 0;
};

// A cleanup receipt of `context` under `epoch`, its ownership flags as
// `observation` saw them, issued at `issuedAt` (monotonic seconds) and now:
// durable, with no result, reason, proof digest or host-return flag yet.
S4CleanupReceipt ownershipReceipt(const S4JobContext& context, const std::string& epoch,
                                  const S4OwnershipObservation& observation, double issuedAt);

class S4ReturnObserver {
 public:
  // Throws S4ReceiptError binding when the context's operation id is not
  // UUID text (the broker registers no other).
  S4ReturnObserver(S4JobContext context, std::string epoch, std::shared_ptr<S4NativeOwnershipWitness> witness,
                   std::shared_ptr<const S4DurableReceiptStore> store);

  // `now`: the caller's monotonic seconds, strictly increasing and at most
  // 5 s apart while ownership is closed. `result` and `reason` are the job's
  // terminal result and reason. After a failure every call throws
  // S4ReceiptError evidence; otherwise a failed sample throws its first
  // error, after writing the failure receipt when ownership is closed.
  void sample(double now, std::string_view result, const std::optional<std::string>& reason);

  // The job the observer watches.
  const S4JobContext& context() const { return context_; }
  // The receipt this observer persisted, if any.
  const std::optional<S4CleanupReceipt>& receipt() const { return receipt_; }
  bool failed() const { return failed_; }

 private:
  void observe(double now, std::string_view result, const std::optional<std::string>& reason);
  [[noreturn]] void failWith(std::exception_ptr first, double now);
  S4CleanupReceipt makeReceipt(const S4OwnershipObservation& observation, double now) const;

  const S4JobContext context_;
  const std::string epoch_;
  const std::shared_ptr<S4NativeOwnershipWitness> witness_;
  const std::shared_ptr<const S4DurableReceiptStore> store_;
  const Uuid operation_;
  V2HostReturnWindow window_;
  bool failed_ = false;
  std::optional<S4CleanupReceipt> receipt_;
};

}  // namespace morve
