// The runtime client's road to the broker's ".XPC" service of the process's
// current slot: one connection per exchange, made for the slot configured
// at that moment, and the three methods the client's commands call. A call
// ends in exactly one of three ways: the broker's reply, a transport
// failure (the connection broke, or the broker refused the connection or
// the request as such), or the wait running out. The commands decide what
// each way means for them.
//
// The broker's records are passed in their decoded record form (keys as the
// broker's interface names them), so that the one definition of each record
// stays with the broker's interface.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/canonical_json.h"

namespace morve {

enum class BrokerCallEnd { replied, transportFailure, timedOut };

struct BrokerControlOutcome {
  BrokerCallEnd end = BrokerCallEnd::timedOut;
  Bytes reply;         // the reply document's bytes when replied
  std::string detail;  // the transport's own description of a failure
};

struct BrokerStepOutcome {
  BrokerCallEnd end = BrokerCallEnd::timedOut;
  Json reply;  // the reply record when replied
  std::string detail;
};

// One live connection to the slot's client service.
class BrokerConnection {
 public:
  virtual ~BrokerConnection() = default;

  // The JSON control method: one document's bytes in, one document's bytes
  // back, waiting at most `wait` from the call.
  virtual BrokerControlOutcome s4BridgeControl(ByteView document, std::chrono::milliseconds wait) = 0;
  // One broker step (the request record of a step) and its reply record.
  virtual BrokerStepOutcome submit(const Json& request, std::chrono::milliseconds wait) = 0;
  // A cancellation request record and its reply record.
  virtual BrokerStepOutcome requestCancellation(const Json& request, std::chrono::milliseconds wait) = 0;
  // Any method of the service (V2AlphaBrokerXPC's names) with its request
  // record and, for the methods that take one, a descriptor passed with it
  // (-1 for none); the reply record. Calls from several threads are served
  // one after another, each wait counted from the moment it is sent.
  virtual BrokerStepOutcome call(std::string_view method, const Json& request, std::chrono::milliseconds wait,
                                 int descriptor) = 0;
  // Closes the connection; later calls end in a transport failure.
  virtual void invalidate() = 0;
};

// Makes the signed connection to the broker service of the process's
// current slot (S4EndpointScope). Throws when the broker cannot be reached
// or trusted: the broker errors' untrustedPeer for a failed signature
// check, productionUnavailable when nothing answers.
using BrokerConnector = std::function<std::unique_ptr<BrokerConnection>()>;

// The connector every command uses: the installed broker by default.
const BrokerConnector& brokerConnector();
// Replaces it, for a process that talks to another broker (tests); an
// empty function restores the installed one.
void setBrokerConnector(BrokerConnector connector);

}  // namespace morve
