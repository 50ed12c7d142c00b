// The broker daemon's process-wide state and its body. `run()` checks the
// daemon's own code, creates the broker state root, builds the four slots
// (each a journal folder, a broker core, a receipt store, its services and a
// one-second monitor timer on the core's state queue) and then serves for
// the life of the process. The provider's tables are read and written only
// under `lock()`; no provider operation waits for a queue while it holds it.
//
// The batch provider's operations (admission, activation, failure and
// cleanup, the JSON batch control, the return monitor) join here: until they
// do, `control` refuses every batch document and `monitor` finds nothing to do.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/durable_receipt_store.h"
#include "core/broker/broker_core.h"
#include "core/broker/validated_peer.h"
#include "core/service/broker_xpc_service.h"
#include "core/service/carrier_rendezvous_service.h"
#include "platform/bytes.h"
#include "platform/xpc.h"

namespace morve {

class S4BProvider {
 public:
  S4BProvider() = delete;

  // How start-up checks code; the defaults are the installed product's.
  struct StartOptions {
    std::function<void()> validateOwnSignature;
    V2PeerRequirementSource runtimeClient;
    V2PeerRequirementSource sourceProducer;
    V2CarrierRequirementSource carriers;
  };
  static StartOptions installedProductOptions();

  // What start-up made and keeps for the life of the process: per slot its
  // listeners, registries and timer. Dropping it stops the services.
  struct Services;

  // The body of the daemon: start(), then serve(). Throws the error of the
  // first start-up step that fails; never returns otherwise.
  [[noreturn]] static void run();

  // Start-up, in order: the own code check (V2BrokerError untrustedPeer),
  // the state root (created 0700; an existing one must be a real folder of
  // this user with no group or other permission bit, else journalIO), then
  // slots 0 to 3 under the lock: slot folder (journalIO), journal (its
  // journalIO), core, receipt store (S4ReceiptError evidence), the ".XPC",
  // ".SourceXPC" and ".CarrierXPC" services, the carrier and read-only probe
  // registries and the monitor timer. A failing slot leaves the earlier ones
  // in `cores` and `stores`.
  static std::shared_ptr<Services> start(const StartOptions& options);

  // Keeps `services` alive for ever; if it ever returns, the process stops
  // with "S4B provider returned".
  [[noreturn]] static void serve(std::shared_ptr<Services> services);

  static std::recursive_mutex& lock();

  // Under lock(): the core of each slot in slot order, and each slot's
  // receipt store.
  static std::vector<std::shared_ptr<V2BrokerCore>>& cores();
  static std::map<int, std::shared_ptr<S4DurableReceiptStore>>& stores();

  // The slot of `core` (its index in cores()), nothing for a core of no slot.
  static std::optional<int> slot(const V2BrokerCore& core);

  // The provider epoch: a lowercase UUID drawn at first read in each process.
  static std::string epoch();

  // The batch control of a JSON document that is not a service document.
  // Refuses with V2BrokerError productionUnavailable until the batch
  // provider serves it.
  static Bytes control(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer, const Bytes& data);

  // The one-second monitor of a slot, on its core's state queue.
  static void monitor(const std::shared_ptr<V2BrokerCore>& core);

  // The state root's folder check, the same on every start.
  static void requireSafeStateRoot(const std::string& stateRoot);
};

}  // namespace morve
