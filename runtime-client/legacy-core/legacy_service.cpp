/*
 * Builds the listener configurations of this build's two services and starts the one that is
 * served. start() goes in a fixed order, own signature, state folder, ledger, core and listener,
 * so a failed step leaves no listener behind and a bad signature not even a folder. The handlers
 * of both services run on the state queue of the core they were given, which is what lets that
 * core do without a lock.
 */
#include "runtime-client/legacy-core/legacy_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/broker_signature_policy.h"
#include "core/protocol/broker_interfaces.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "runtime-client/legacy-core/legacy_xpc_connection.h"

namespace morve::legacy {
namespace {

// The broker's journals belong to root.
constexpr std::uint32_t kStateOwner = 0;

const Logger& entryLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "entry");
  return log;
}

}  // namespace

XpcListenerConfiguration V2BrokerXPCListener::configuration(XpcServiceAddress address) const {
  return v2RuntimeClientListener<V2BrokerXPCConnection>(core_, requirement_, std::move(address));
}

XpcListenerConfiguration V2SourceProducerXPCListener::configuration(XpcServiceAddress address) const {
  XpcListenerConfiguration configuration{.address = std::move(address),
                                         .interface = V2AlphaSourceProducerXPC::interface(),
                                         .acceptance = v2BrokerAdmission(requirement_)};
  // The connection object is made anew for each record because it holds no state. No closing
  // handler is set, so a lost source producer does not touch the core's session.
  configuration.handlers = v2QueuedHandlers(*configuration.interface, core_->stateQueue(),
                                            [](const XpcPeer&, std::string_view, const XpcRecord& record, int) {
                                              return V2SourceProducerXPCConnection().submitSourceEvidence(record);
                                            });
  return configuration;
}

V2BrokerServiceEntrypoint::Options V2BrokerServiceEntrypoint::installedProduct() {
  return {.validateOwnSignature = [] { V2BrokerSignaturePolicy::validateOwnSignature(); },
          .runtimeClient = [] { return V2BrokerSignaturePolicy::exactAppRequirement(); }};
}

V2BrokerServiceEntrypoint::Serving V2BrokerServiceEntrypoint::start(const Options& options) {
  options.validateOwnSignature();
  const std::string stateRoot = brokerStateRoot();
  // EEXIST passes whatever the path is, even a plain file; it is then the ledger's constructor
  // that throws journalIO.
  if (::mkdir(stateRoot.c_str(), 0700) != 0 && errno != EEXIST) throw V2BrokerError(V2BrokerErrorCode::journalIO);
  // The ledger refuses a folder that is no directory of root's closed to others.
  auto ledger = std::make_shared<V2BrokerLedger>(stateRoot, kStateOwner);
  Serving serving{.core = V2BrokerCore::create(std::move(ledger), V2BrokerTrustClass::productionSigned)};
  serving.listener = XpcListener::start(V2BrokerXPCListener(serving.core, options.runtimeClient)
                                            .configuration(systemServiceAddress(V2BrokerConstants::machService())));
  return serving;
}

void V2BrokerServiceEntrypoint::run() {
  // Held for the life of the process, since letting it go would destroy the listener it owns.
  const Serving serving = start(installedProduct());
  // pause() returns after each caught signal, so the wait is repeated.
  for (;;) ::pause();
  entryLog().error("broker run loop returned");
  std::abort();
}

}  // namespace morve::legacy
