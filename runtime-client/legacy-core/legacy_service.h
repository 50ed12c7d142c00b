// The runtime client's own build of the broker's listeners and of its
// single-slot service entry, over its own core build. The entry serves the
// ".XPC" service alone; no program of the product calls it, and the runtime
// client only ever speaks the client side of the protocol.
#pragma once

#include <functional>
#include <memory>

#include "core/broker/broker_admission.h"
#include "platform/xpc.h"
#include "runtime-client/legacy-core/legacy_broker_core.h"

namespace morve::legacy {

// What both listeners hold: the core and the requirement of their peer.
class V2ListenerBase {
 public:
  V2ListenerBase(std::shared_ptr<V2BrokerCore> core, V2PeerRequirementSource requirement)
      : core_(std::move(core)), requirement_(std::move(requirement)) {}

  // The core's state queue, where every request is answered.
  const std::shared_ptr<SerialQueue>& queue() const { return core_->stateQueue(); }

 protected:
  std::shared_ptr<V2BrokerCore> core_;
  V2PeerRequirementSource requirement_;
};

// The ".XPC" listener: the daemon's admission, each request answered on the
// core's state queue by this build's connection object, and a closed
// connection's session invalidated.
class V2BrokerXPCListener : public V2ListenerBase {
 public:
  using V2ListenerBase::V2ListenerBase;
  XpcListenerConfiguration configuration(XpcServiceAddress address) const;
};

// The ".SourceXPC" listener: every evidence is refused; the entry makes none.
class V2SourceProducerXPCListener : public V2ListenerBase {
 public:
  using V2ListenerBase::V2ListenerBase;
  XpcListenerConfiguration configuration(XpcServiceAddress address) const;
};

class V2BrokerServiceEntrypoint {
 public:
  struct Options {
    std::function<void()> validateOwnSignature;
    V2PeerRequirementSource runtimeClient;
  };
  // The installed product's checks: the daemon's own signature and the
  // runtime application's exact requirement.
  static Options installedProduct();

  struct Serving {
    std::shared_ptr<V2BrokerCore> core;
    std::unique_ptr<XpcListener> listener;
  };
  // The own signature checked (its failure thrown), the state folder
  // brokerStateRoot() made with mode 0700 (an existing one taken; any other
  // failure journalIO), the ledger on it for root and a productionSigned
  // core, and one listener on the ".XPC" service.
  static Serving start(const Options& options);
  // start() with the installed product's checks, then serves for ever.
  [[noreturn]] static void run();
};

}  // namespace morve::legacy
