// The slot core's side of handing a captured target to an append
// dispatcher: the frozen source the capture provider gives the dispatcher,
// the hand-over of the retained descriptor and the claim, the return
// witness, the release of the context once the dispatcher closed its
// owners, and the finish of the source context once the append receipt
// exists. All run on the slot core's state queue.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/append/append_dispatcher.h"
#include "core/append/append_root_return.h"
#include "core/broker/broker_core.h"
#include "core/live/live_lifetime.h"
#include "platform/bytes.h"

namespace morve {

struct V2AppendHandOver {
  V2AppendHandOver() = delete;

  // The journal row that closes an append operation once its owners were
  // closed and its carriers retired.
  static constexpr std::string_view terminalPhase = "APPEND_OWNERS_CLOSED_TERMINAL";

  // The qualified manifest's canonical bytes and the target's raw device
  // number; (empty, 0) without an unrevoked manifest and a lifetime.
  static std::pair<Bytes, std::uint64_t> appendFrozenSource(const V2BrokerCore& core);

  // Checks the binding against the bound operation, re-observes anchor and
  // (unless the source producer vouched for it) the source, re-checks the
  // captured admission and moves the descriptor and the claim into a new
  // dispatcher. bindingDrift for any mismatch, nothing changed.
  static std::shared_ptr<AppendDispatcher> appendTakeCaptured(const std::shared_ptr<V2BrokerCore>& core,
                                                              const AppendDispatchBinding& binding);
  // The lifetime's move: outOfOrder unless at daClaimed with the descriptor
  // and the claim held and no dispatcher or carrier; the dispatcher's
  // refusal leaves both handles with the lifetime.
  static std::shared_ptr<AppendDispatcher> appendTransfer(V2BrokerLiveLifetime& lifetime,
                                                          const AppendDispatchBinding& binding);

  // The witness the capture provider keeps: evaluates nothing now.
  // outOfOrder without a lifetime holding a dispatcher, for another
  // operation, or without coordinator, manifest or session.
  static std::shared_ptr<AppendRootReturnWitness> appendReturnWitness(const std::shared_ptr<V2BrokerCore>& core,
                                                                      const AppendDispatchBinding& binding);

  // After the dispatcher closed its owners: sets the owners-closed flag,
  // retires the operation's carriers, journals the terminal row and then
  // terminalizes the operation.
  // outOfOrder for another dispatcher or owners still open; once the flag is
  // set, a registry that cannot retire yet leaves it set for a later call.
  static void appendReleaseContext(const std::shared_ptr<V2BrokerCore>& core,
                                   const std::shared_ptr<AppendDispatcher>& dispatcher);

  // Clears the append observations and the whole per-operation state once
  // the owners were closed and the receipt exists; otherwise nothing.
  static void appendFinishSourceContext(const std::shared_ptr<V2BrokerCore>& core);

  static bool appendNativeOwnersTransferredAndClosed(const V2BrokerLiveLifetime& lifetime);
  static std::uint64_t appendRawRdev(const V2BrokerLiveLifetime& lifetime);

  // The lifetime's dispatcher, if one was handed the target.
  static std::shared_ptr<AppendDispatcher> dispatcherOf(const V2BrokerLiveLifetime& lifetime);

  // Whether the core's operation may take its source-after report: the
  // lifetime's dispatcher belongs to the observed operation, every consumer
  // is closed, and a final read was accepted or the run finished.
  static bool appendSourceAfterEligible(const V2BrokerCore& core);

  static bool consumerClosed(const AppendConsumerRecord& record) { return record.closedAt.has_value(); }
  static bool consumerAcceptedFinalRead(const AppendConsumerRecord& record) {
    return record.phase == "FINAL_READ" && record.accepted;
  }
};

}  // namespace morve
