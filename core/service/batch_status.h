// The status reply of the batch control: one snapshot of a slot's batch
// state as the provider's tables and the slot's core know it, written
// compact with sorted keys. It carries the provider epoch, the live phase,
// the captured master's facts, the slot's stage receipts and, once written,
// its cleanup receipt; the core's diagnostics are added only when they fit.
//
// Size. A runtime client forwards a status it asked for while waiting for
// activation to its batch coordinator inside one control frame of
// controlFrameBytes, wrapped in a small envelope, and reads no broker reply
// larger than replyLimitBytes. Diagnostics are therefore added only when
// the snapshot is at most diagnosticsBytes and the whole reply with them
// stays within forwardBudgetBytes; a status never grows past what its
// forwarding frame carries because of diagnostics, so asking for it cannot
// end the slot.
//
// Flags are written only as the broker observed them; what it did not
// observe is named under "notObserved" instead of being claimed. When the
// captured master's facts cannot be observed at all, "capturedFacts" holds
// only "notObserved" (every flag) and "refusal" (why).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/cleanup_receipt.h"
#include "core/bridge/stage_receipt.h"
#include "core/broker/broker_core.h"
#include "core/live/batch_control.h"
#include "core/service/batch_provider_state.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/uuid.h"

namespace morve {

struct S4BatchStatus {
  S4BatchStatus() = delete;

  // The batch control frame between a runtime client and its coordinator.
  static constexpr std::size_t controlFrameBytes = 4096;
  // What the client's forwarding envelope may add around the status.
  static constexpr std::size_t forwardingAllowanceBytes = 512;
  static constexpr std::size_t forwardBudgetBytes = controlFrameBytes - forwardingAllowanceBytes;
  // The largest broker reply a runtime client reads.
  static constexpr std::size_t replyLimitBytes = 8192;
  // The largest diagnostics snapshot added.
  static constexpr std::size_t diagnosticsBytes = 2048;
  // Room kept for the member name when the two parts are measured apart.
  static constexpr std::size_t diagnosticsJoinBytes = 32;

  // Everything the reply shows, gathered under the provider lock.
  struct Snapshot {
    std::string epoch;
    // The request's "context" as it was parsed.
    Json context;
    std::string phase;
    // Present for a "Parallel" batch: the gate's member count.
    std::optional<std::size_t> parallelMembers;
    std::optional<S4NativeFailure> nativeFailure;
    std::optional<S4CapturedFacts> capturedFacts;
    // Set instead when the core reports the captured stage but its facts
    // could not be observed now: the refusal's text.
    std::optional<std::string> capturedFactsRefusal;
    std::map<std::string, S4NativeStageReceipt> nativeStages;
    std::optional<S4CleanupReceipt> receipt;
    std::optional<std::string> terminalReason;
    // The core's diagnostics of the request's operation.
    std::optional<Json> diagnostics;
  };

  // Gathers the snapshot of `slot` for the request. Call on the core's state
  // queue with S4BProvider::lock() held. A captured master whose facts cannot
  // be observed now is reported as such: asking for the status never fails
  // because of it, so a client that asks while it waits is not ended by it.
  static Snapshot gather(const std::shared_ptr<V2BrokerCore>& core, int slot, const Json& context,
                         const Uuid& operation);

  // The reply object without diagnostics, members in the order they are
  // added.
  static Json document(const Snapshot& snapshot);

  // The reply's bytes: sorted keys, compact; diagnostics added only within
  // the budgets above. A writer failure throws.
  static Bytes render(const Snapshot& snapshot);

  // gather, then render.
  static Bytes reply(const std::shared_ptr<V2BrokerCore>& core, int slot, const Json& context, const Uuid& operation);
};

}  // namespace morve
