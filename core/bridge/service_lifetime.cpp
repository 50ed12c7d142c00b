/*
 * Keeps three sets of operation ids: the batch, fixed at construction, and the accepted receipts
 * and exited clients, which take only ids of that batch, so that comparing the sets for equality
 * shows whether the batch is complete.
 */
#include "core/bridge/service_lifetime.h"

namespace morve {

S4ServiceLifetime::S4ServiceLifetime(const std::vector<S4JobContext>& contexts) {
  for (const S4JobContext& context : contexts) operations_.insert(context.key.operationId);
}

void S4ServiceLifetime::receiptAccepted(const S4JobContext& context) {
  if (operations_.contains(context.key.operationId)) receipts_.insert(context.key.operationId);
}

void S4ServiceLifetime::clientExited(std::string_view operationId) {
  const auto found = operations_.find(operationId);
  if (found != operations_.end()) exits_.insert(*found);
}

std::vector<std::string> S4ServiceLifetime::closedOperationIds() const {
  std::vector<std::string> closed;
  for (const std::string& operation : receipts_) {
    if (exits_.contains(operation)) closed.push_back(operation);
  }
  return closed;
}

bool S4ServiceLifetime::mayUnregister() const {
  // Without the emptiness test three empty sets would compare equal, and an empty batch would
  // answer true.
  return !operations_.empty() && receipts_ == operations_ && exits_ == operations_;
}

}  // namespace morve
