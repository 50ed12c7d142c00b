// The broker daemon's body. start() checks the daemon's own code, creates
// the broker state root and builds the four slots (each a journal folder, a
// broker core, a receipt store, its services and a one-second monitor timer
// on the core's state queue); serve() then keeps them for the life of the
// process. The slots' cores and receipt stores go into the batch provider's
// tables (core/service/s4b_provider.h), where the slots' services find them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/service/broker_xpc_service.h"
#include "core/service/carrier_rendezvous_service.h"

namespace morve::QuenlowDaemon {

// How start-up checks code; the defaults are the installed product's.
struct StartOptions {
  std::function<void()> validateOwnSignature;
  V2PeerRequirementSource runtimeClient;
  V2PeerRequirementSource sourceProducer;
  V2CarrierRequirementSource carriers;
};
StartOptions installedProductOptions();

// What start-up made and keeps for the life of the process: per slot its
// listeners, registries and timer. Dropping it stops the services.
struct Services;

// Start-up, in order: the own code check (V2BrokerError untrustedPeer),
// the state root (created 0700; an existing one must be a real folder of
// this user with no group or other permission bit, else journalIO), then
// slots 0 to 3 under the provider's lock: slot folder (journalIO), journal
// (its journalIO), core, receipt store (S4ReceiptError evidence), the ".XPC"
// (slot 0's parking the append's waiting status calls on the append phase
// transport's watch, made before the slots), ".SourceXPC" and ".CarrierXPC"
// services, the carrier and read-only probe registries and the monitor
// timer; then the append capture provider over the append phase transport,
// when there is one. A failing slot leaves the earlier ones in the
// provider's cores and stores.
std::shared_ptr<Services> start(const StartOptions& options);

// Keeps `services` alive for ever; if it ever returns, the process stops
// with "S4B provider returned".
[[noreturn]] void serve(std::shared_ptr<Services> services);

// The state root's folder check, the same on every start.
void requireSafeStateRoot(const std::string& stateRoot);

}  // namespace morve::QuenlowDaemon
