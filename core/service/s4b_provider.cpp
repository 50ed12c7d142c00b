/*
 * Hands out references into one process-wide tables object and builds the slot lookup and the
 * epoch on it. The plain accessors take no lock, so a caller holds lock() while using what they
 * return; slot(), epoch() and renewEpoch() take it themselves.
 */
#include "core/service/s4b_provider.h"

#include <cstddef>
#include <mutex>

#include "platform/clock.h"
#include "platform/uuid.h"

namespace morve {

std::function<double()> S4ProviderTables::systemMonitorClock() {
  return [] { return uptimeSeconds(); };
}

S4ProviderTables& S4BProvider::tables() {
  static S4ProviderTables instance;
  return instance;
}

std::recursive_mutex& S4BProvider::lock() { return tables().lock; }

std::vector<std::shared_ptr<V2BrokerCore>>& S4BProvider::cores() { return tables().cores; }

std::map<int, std::shared_ptr<S4DurableReceiptStore>>& S4BProvider::stores() { return tables().stores; }

S4BatchState& S4BProvider::batchState() { return tables().batch; }

std::optional<int> S4BProvider::slot(const V2BrokerCore& core) {
  // The mutex is recursive, so a caller already holding it may come here.
  const std::lock_guard guard(lock());
  const auto& all = cores();
  for (std::size_t index = 0; index < all.size(); ++index) {
    // Matched by address, not by content.
    if (all[index].get() == &core) return static_cast<int>(index);
  }
  return std::nullopt;
}

std::string S4BProvider::epoch() {
  const std::lock_guard guard(lock());
  std::optional<std::string>& epoch = tables().epoch;
  if (!epoch) epoch = Uuid::random().lowercase();
  return *epoch;
}

std::string S4BProvider::renewEpoch() {
  const std::lock_guard guard(lock());
  tables().epoch = Uuid::random().lowercase();
  return *tables().epoch;
}

}  // namespace morve
