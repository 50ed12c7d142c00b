/*
 * Reduces one snapshot of the append dispatcher's report to a V2AppendSourceReport, or gives none
 * while the lifetime has no dispatcher.
 */
#include <algorithm>

#include "core/append/append_dispatcher.h"
#include "core/live/append_handover.h"
#include "core/live/live_lifetime.h"

namespace morve {

std::optional<V2AppendSourceReport> V2BrokerLiveLifetime::appendSourceReport() const {
  if (!appendDispatcher_) return std::nullopt;
  const AppendDispatchReport report = appendDispatcher_->snapshot();
  const auto& consumers = report.consumers;
  // Without consumers all_of is true and any_of false: such a report reads as closed, with no
  // final read accepted.
  return V2AppendSourceReport{
      .operationId = report.binding.operationId,
      .consumersClosed = std::all_of(consumers.begin(), consumers.end(), V2AppendHandOver::consumerClosed),
      .finalReadAccepted =
          std::any_of(consumers.begin(), consumers.end(), V2AppendHandOver::consumerAcceptedFinalRead),
      .finalResult = report.finalResult,
      .hostReturnAccepted = report.hostReturnAccepted()};
}

}  // namespace morve
