// What the service commands share: the connection to one slot and the
// JSON control exchange with its bounded wait.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/canonical_json.h"
#include "runtime-client/broker_link.h"

namespace morve {

// Points the process at `slot` (batch digest of 64 zeros) and connects to
// its broker service. The scope's and the connector's errors pass through.
std::unique_ptr<BrokerConnection> connectSlot(int slot);

// Invalidates a connection when it goes out of scope.
struct InvalidateOnExit {
  BrokerConnection* connection;
  ~InvalidateOnExit() {
    if (connection != nullptr) connection->invalidate();
  }
};

// 64 zeros: the batch digest of a process that serves no batch.
inline const std::string kNoBatchDigest(64, '0');

// A lowercase random UUID.
std::string freshLowercaseUuid();

// Whether `text` is a UUID in its standard 36-character form.
bool parsesAsUuid(const std::string* text);

}  // namespace morve
