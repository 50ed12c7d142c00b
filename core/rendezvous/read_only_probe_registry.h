// The slot's registry of read-only product probes: a signed carrier in probe
// mode may look at an existing whole disk while the broker holds the disk
// claimed for it (nobody mounts it, nobody else opens it exclusively). The
// broker never opens, lends or reads the disk here: the carrier opens it
// read-only itself, with the user's authorization, between begin and
// finish. Every reply says "physical_authority": false.
//
// One per slot, made at daemon start on the slot core's state queue and
// shared by the core (its retirement check), the carrier rendezvous
// listener and its connections; every member runs on that queue.
//
// A probe may claim a disk for the operation bound in the slot to the
// requesting user's own session (same uid and audit session), or, while the
// slot binds no operation at all, for the operation the carrier names
// itself: the application shows what a disk the user just picked holds
// before any operation exists. Either way it holds the disk
// for a limited time: when the limit passes, or once the carrier's process
// is gone after its connection ended, the claim is released. A session
// whose release failed is quarantined: no probe begins while one is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/slot_ports.h"
#include "core/broker/carrier_peer_facts.h"
#include "core/native/disk_claim.h"
#include "core/native/exit_watch.h"
#include "core/native/native.h"
#include "platform/canonical_json.h"
#include "platform/dispatch.h"
#include "platform/process_identity.h"
#include "platform/uuid.h"

namespace morve {

class V2BrokerCore;

class V2ProductReadOnlyProbeRegistry : public V2BrokerProbeRegistryPort {
 public:
  struct Options {
    // Where disks are observed and claimed; null members mean the system's.
    v2_phaseb_da_options native{};
    // True while the service retires or the installer's maintenance lease
    // is present. Unset: the maintenance lease alone.
    std::function<bool()> retiring;
    // True when `operation` is the operation the slot has bound to the
    // session of the requesting user `peer`. Unset: no probe may begin.
    std::function<bool(const Uuid& operation, const V2CarrierPeerFacts& peer)> boundToPeerSession;
    // True while the slot binds no operation, so that a probe of a disk the
    // user just picked may begin for the operation the carrier names. Unset:
    // only a bound operation may be probed.
    std::function<bool()> slotIdle;
    // The longest a probe may hold its claim.
    std::chrono::milliseconds timeLimit = std::chrono::minutes(10);
    // How often a probe whose connection ended looks for its process.
    std::chrono::milliseconds exitPollInterval = std::chrono::seconds(1);
  };

  // `queue` is the slot core's state queue; every member runs on it.
  explicit V2ProductReadOnlyProbeRegistry(std::shared_ptr<SerialQueue> queue);
  V2ProductReadOnlyProbeRegistry(std::shared_ptr<SerialQueue> queue, Options options);
  // Releases an active probe's claim; quarantined sessions stay as they are.
  ~V2ProductReadOnlyProbeRegistry();

  V2ProductReadOnlyProbeRegistry(const V2ProductReadOnlyProbeRegistry&) = delete;
  V2ProductReadOnlyProbeRegistry& operator=(const V2ProductReadOnlyProbeRegistry&) = delete;

  const std::shared_ptr<SerialQueue>& queue() const override { return queue_; }

  // The session check of a slot core: its active session binds `operation`
  // and was opened by the user (uid and audit session) of `peer`.
  static std::function<bool(const Uuid&, const V2CarrierPeerFacts&)> coreSessionCheck(
      std::weak_ptr<V2BrokerCore> core);
  // True while the slot core has no active session.
  static std::function<bool()> coreIdleCheck(std::weak_ptr<V2BrokerCore> core);

  // The begin request {"schema":1,"operation_uuid","bsd_locator" (a whole
  // disk: "sdb"),"target_token","target_generation"}. Returns the begin
  // reply with the probe nonce and the disk's device number, size and
  // sector size. Throws V2BrokerError (invalidRequest, bindingDrift,
  // productionUnavailable) or V2TargetTokenError.
  Json begin(const Json& request, const V2CarrierPeerFacts& peer);
  // The finish request {"schema":1,"operation_uuid","probe_nonce",
  // "transcript" (bytes, at most 65536),"before_samples","after_samples"}.
  // Returns the selection metadata the probe found, with
  // "bounded_samples_unchanged" true only when the broker's own samples of
  // the disk, taken at begin and now, equal each other and the carrier's.
  // Request faults refuse with invalidRequest and keep the probe; a
  // transcript that does not parse, a changed disk or a failed release end
  // the probe and refuse with productionUnavailable.
  Json finish(const Json& request, const V2CarrierPeerFacts& peer);
  // The connection of carrier `pid` ended: while it holds the active probe,
  // its process is watched and the claim released once it is gone.
  void invalidatePeer(std::int32_t pid);

  // True exactly when no probe holds a claim and no session is quarantined.
  // Throws DispatchError off the queue.
  bool retirementReady() const override;

  // The refusal reply for an error thrown by begin or finish.
  static Json refusalReply(const std::exception& error);

 private:
  struct Active {
    Uuid operation;
    Uuid nonce;
    V2CarrierPeerFacts peer;
    v2_phaseb_target_observation before{};
    std::string token;
    std::string generation;
    std::string wholeDisk;
    v2_phaseb_da_handle* owner = nullptr;
    v2_peer_exit_watch* exitWatch = nullptr;
    // A second view of the peer's life, for when the exit watch cannot
    // answer.
    std::shared_ptr<PinnedProcess> process;
    // The broker's bounded sample digest of the disk once claimed; nothing
    // when it could not read it.
    std::optional<std::string> samplesBefore;
  };

  // A session whose release failed, with the process it was claimed for.
  struct Quarantined {
    v2_phaseb_da_handle* handle = nullptr;
    std::shared_ptr<PinnedProcess> process;
  };

  void requireOnQueue(const char* member) const;
  int32_t observe(const std::string& name, v2_phaseb_target_observation* out) const;
  // The bounded sample digest of `disk`, read through the broker's own
  // read-only open of its node; nothing when the node is not that disk or
  // cannot be read.
  std::optional<std::string> sampleDigest(const v2_phaseb_target_observation& disk) const;
  // Releases the active probe's claim and exit watch, quarantines a session
  // whose release failed, stops the timers and forgets the probe. Returns
  // the release code.
  int32_t endActive();
  void quarantineIfHeld(int32_t code, v2_phaseb_da_handle*& handle,
                        std::shared_ptr<PinnedProcess> process);
  void startPolling();
  void poll();
  void retryQuarantined();
  void timeLimitPassed(const Uuid& nonce);

  const std::shared_ptr<SerialQueue> queue_;
  Options options_;
  std::optional<Active> active_;
  // Set when the active probe's connection ended: its process is watched.
  std::optional<std::int32_t> watchedPid_;
  std::vector<Quarantined> quarantinedOwners_;
  std::unique_ptr<DispatchTimer> exitPoll_;
  std::unique_ptr<DispatchTimer> timeLimit_;
  // For the timers' handlers, which must not keep the registry alive.
  std::shared_ptr<V2ProductReadOnlyProbeRegistry*> self_;
};

}  // namespace morve
