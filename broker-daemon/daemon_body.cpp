/*
 * Brings the broker up slot by slot and then holds it there. start() checks its own signature and
 * the state folder, clears what the last run left of its appends, and only then builds each slot:
 * ledger, core, return store, three listeners, two registries and a monitor timer. Cores and
 * stores go into S4BProvider's shared lists under its lock, where callbacks and timers reach them;
 * listeners, registries and timers go into Services. serve() must then keep that object, because
 * releasing it takes the listeners and timers down.
 */
#include "broker-daemon/daemon_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "core/append/append_interrupted.h"
#include "core/append/append_phase_admission.h"
#include "core/append/append_root_transport.h"
#include "core/append/append_status_watch.h"
#include "core/bridge/native_callback.h"
#include "core/broker/ledger.h"
#include "core/model/broker_error.h"
#include "core/model/broker_signature_policy.h"
#include "core/protocol/broker_interfaces.h"
#include "core/rendezvous/read_only_probe_registry.h"
#include "core/rendezvous/rendezvous_registry.h"
#include "core/scope/endpoint_scope.h"
#include "core/service/append_capture_provider.h"
#include "core/service/s4b_provider.h"
#include "platform/dispatch.h"
#include "platform/errno_text.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "platform/xpc.h"

namespace morve::QuenlowDaemon {

namespace {

using Code = V2BrokerErrorCode;

// The broker's files belong to root.
constexpr uid_t kStateOwner = 0;
// Serves both as the delay before a slot's first monitor pass and as the gap between passes.
constexpr std::chrono::seconds kMonitorInterval{1};

const Logger& providerLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "provider");
  return log;
}

// The thrown error carries only the journalIO code, so the folder and the reason are found in the
// log alone.
[[noreturn]] void stateRootRefused(const std::string& stateRoot, const std::string& why) {
  providerLog().error("broker state root " + stateRoot + " refused: " + why);
  throw V2BrokerError(Code::journalIO);
}

// mkdir with `mode` exactly, whatever the umask; an existing entry is left
// for the checks that follow.
bool makeFolder(const std::string& path, mode_t mode) {
  // An existing entry counts as success whatever its kind, owner or mode, so true doesn't mean
  // that the path is a usable folder.
  if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST;
  // mkdir takes the umask's bits away: under umask 0277 a 0700 folder would come out as 0500. The
  // chmod puts the asked mode back.
  return ::chmod(path.c_str(), mode) == 0;
}

// A daemon that starts runs no phase: what its last run left of the
// appends a crash ended goes before anything is served.
void endAppendsOfTheLastRun(const std::string& stateRoot) {
  // This stands outside the try below, so an exception here ends start(), while a failure to seal
  // receipts is only logged.
  for (const std::string& name : AppendPhaseAdmission::removeStagingOfEndedOperations()) {
    providerLog().notice("removed the append staging " + name + " of an operation that ended with the last run");
  }
  // Their receipts, too: an append the last run never sealed is sealed now,
  // so that nothing waits for it and its result is on record.
  try {
    // Each seal returned is an append closed by this call, and the log gets one line for each.
    for (const AppendInterruptedSeal& seal : sealInterruptedAppends(stateRoot)) {
      providerLog().notice("sealed the append " + seal.operationId + " that the last run left open: " +
                           seal.terminalReason + " (" + std::string(kAppendBrokerLost) + ")");
    }
  } catch (const std::exception& error) {
    // An AppendDispatchError has a detail of its own, which is logged in place of what(). Start-up
    // goes on either way.
    const auto* failure = dynamic_cast<const AppendDispatchError*>(&error);
    providerLog().error(std::string(kJournalIoFailure) + " the receipts of appends the last run left open cannot be "
                        "written to the state folder: " + (failure != nullptr ? failure->detail() : error.what()));
  }
}

}  // namespace

// Members are destroyed in reverse order after the destructor's body: the timers go first, so no
// new monitor pass is started by them, then the registries, then the listeners.
struct Services {
  // The waiting status calls end first, before the listeners stop.
  ~Services() {
    // Null when start() failed before slot 0 was given its watch.
    if (appendStatusWatch) appendStatusWatch->close();
  }

  std::shared_ptr<AppendStatusWatch> appendStatusWatch;
  std::vector<std::unique_ptr<XpcListener>> listeners;
  std::vector<std::shared_ptr<V2CarrierRendezvousRegistry>> carrierRegistries;
  std::vector<std::shared_ptr<V2ProductReadOnlyProbeRegistry>> probeRegistries;
  std::vector<std::unique_ptr<DispatchTimer>> timers;
};

// The four are callables, not results: start() calls the first at once and hands the other three
// uncalled to the listeners of each slot.
StartOptions installedProductOptions() {
  return {.validateOwnSignature = [] { V2BrokerSignaturePolicy::validateOwnSignature(); },
          .runtimeClient = [] { return V2BrokerSignaturePolicy::exactAppRequirement(); },
          .sourceProducer = [] { return V2BrokerSignaturePolicy::exactEmbeddedSourceProducerRequirement(); },
          .carriers = [] { return V2BrokerSignaturePolicy::exactEmbeddedCarrierRequirement(); }};
}

void requireSafeStateRoot(const std::string& stateRoot) {
  // The checks below use this one descriptor, so they judge the folder that was opened even if the
  // path is renamed meanwhile. O_NOFOLLOW refuses a link only as the last part of the path.
  const UniqueFd folder(::open(stateRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) stateRootRefused(stateRoot, "not a folder that opens without following a link (" + errnoDescription(errno) + ")");
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) stateRootRefused(stateRoot, "fstat " + errnoDescription(errno));
  if (status.st_uid != ::geteuid()) {
    stateRootRefused(stateRoot, "owned by uid " + std::to_string(status.st_uid) + ", not the broker's");
  }
  // Any bit for group or others is enough: 0750 & 077 leaves 050 and is refused, 0700 leaves 0 and
  // passes.
  if ((status.st_mode & 077) != 0) stateRootRefused(stateRoot, "open to group or others");
}

std::shared_ptr<Services> start(const StartOptions& options) {
  // Comes before the first folder is made, so a throw here leaves the disk untouched.
  options.validateOwnSignature();

  const std::string stateRoot = brokerStateRoot();
  if (!makeFolder(stateRoot, 0700)) stateRootRefused(stateRoot, "cannot be created (" + errnoDescription(errno) + ")");
  requireSafeStateRoot(stateRoot);
  prepareXpcRunDirectory(serviceRunDirectory());
  // Must stay ahead of the listeners: once they run, a new append could have staging and open
  // receipts of its own, which this would take for leftovers.
  endAppendsOfTheLastRun(stateRoot);

  auto services = std::make_shared<Services>();
  // Made first: slot 0's listener parks the append's waiting status calls on
  // its watch.
  const std::shared_ptr<AppendRootTransport> appendTransport =
      AppendRootTransport::production(appendPhaseRetirementHook());
  // Held until start() returns, as the loop fills the provider's shared cores and stores.
  const std::lock_guard guard(S4BProvider::lock());
  for (int slot = 0; slot < S4QualificationPolicy::targetCount; ++slot) {
    const std::string slotFolder = stateRoot + "/slot" + std::to_string(slot);
    // A throw from here on releases services, and with it the listeners and timers of the slots
    // already built.
    if (!makeFolder(slotFolder, 0700)) throw V2BrokerError(Code::journalIO);
    auto ledger = std::make_shared<V2BrokerLedger>(slotFolder, kStateOwner);
    // The core doesn't exist yet when these callbacks are made, so they take it as an argument.
    // Capturing it strongly would also make the core own itself and never be freed.
    V2BrokerCore::Environment environment;
    environment.providerRetiring = [] { return S4BProvider::retiring(); };
    environment.ownerInvalidated = [](const std::shared_ptr<V2BrokerCore>& core) {
      S4BProvider::ownerInvalidated(core);
    };
    environment.nativeFailure = [](const std::shared_ptr<V2BrokerCore>& core,
                                   const std::optional<std::string>& targetReason) {
      S4BProvider::nativeFailure(core, targetReason);
    };
    // The return receipt follows the durable terminal at once; the monitor's
    // own second stays for everything else. Queued, so that the pass runs
    // after the tick that wrote the terminal.
    environment.liveTerminalDurable = [](const std::shared_ptr<V2BrokerCore>& core) {
      // The weak pointer keeps the queued pass from prolonging the core's life; if the core is
      // gone by then, nothing runs.
      core->stateQueue()->async([weakCore = std::weak_ptr<V2BrokerCore>(core)] {
        if (const std::shared_ptr<V2BrokerCore> held = weakCore.lock()) S4BProvider::monitor(held);
      });
    };
    const std::shared_ptr<V2BrokerCore> core =
        V2BrokerCore::create(ledger, V2BrokerTrustClass::productionSigned, std::move(environment));
    // Appended in slot order while stores are set by index, so the loop's order matters here. Slot
    // 1's receipts lie in slot1/returns below the state root.
    S4BProvider::cores().push_back(core);
    S4BProvider::stores()[slot] =
        std::make_shared<S4DurableReceiptStore>(std::filesystem::path(slotFolder) / "returns", kStateOwner);

    XpcListenerConfiguration runtimeClient = V2BrokerXPCListener(core, options.runtimeClient)
                                                 .configuration(systemServiceAddress(
                                                     brokerServiceName(slot, V2AlphaBrokerXPC::serviceSuffix)));
    // Only slot 0 runs an append.
    if (slot == 0) {
      // Has to happen before the start below, which moves the configuration away.
      parkAppendStatusWaits(runtimeClient, appendTransport->statusWatch());
      services->appendStatusWatch = appendTransport->statusWatch();
    }
    services->listeners.push_back(XpcListener::start(std::move(runtimeClient)));
    services->listeners.push_back(XpcListener::start(
        V2SourceProducerXPCListener(core, options.sourceProducer)
            .configuration(systemServiceAddress(brokerServiceName(slot, V2AlphaSourceProducerXPC::serviceSuffix)))));

    auto registry = std::make_shared<V2CarrierRendezvousRegistry>(core);
    auto probes = std::make_shared<V2ProductReadOnlyProbeRegistry>(
        core->stateQueue(),
        V2ProductReadOnlyProbeRegistry::Options{.retiring = [] { return S4BProvider::retiring(); },
                                                .boundToPeerSession = V2ProductReadOnlyProbeRegistry::coreSessionCheck(core),
                                                .slotIdle = V2ProductReadOnlyProbeRegistry::coreIdleCheck(core)});
    // Runs on the core's own queue and waits for it, so the registry and the probes are in place
    // before the carrier listener starts.
    core->stateQueue()->sync([&] {
      v2WireCarrierRegistry(*registry, core);
      core->installCarrierRegistry(registry);
      core->installCarrierRetirement(registry);
      core->installRetirementProbe(probes);
      return 0;
    });
    services->listeners.push_back(XpcListener::start(
        V2CarrierRendezvousListener(registry, probes, options.carriers)
            .configuration(systemServiceAddress(brokerServiceName(slot, V2AlphaCarrierRendezvousXPC::serviceSuffix)))));
    services->carrierRegistries.push_back(std::move(registry));
    services->probeRegistries.push_back(std::move(probes));

    // The timer's handler holds the core strongly, so the core lives at least as long as the
    // timer.
    auto timer = std::make_unique<DispatchTimer>(core->stateQueue(), [core] { S4BProvider::monitor(core); });
    timer->startRepeating(kMonitorInterval, kMonitorInterval);
    services->timers.push_back(std::move(timer));
  }
  installAppendCaptureProvider(appendTransport);
  return services;
}

// Taking the pointer by value keeps the services alive while this thread sleeps. pause() returns
// after each handled signal, hence the loop.
void serve(std::shared_ptr<Services> services) {
  for (;;) ::pause();
  (void)services;
  providerLog().error("S4B provider returned");
  std::abort();
}

}  // namespace morve::QuenlowDaemon
