/*
 * Keeps at most one registered carrier peer, with its socket and a watch on its process. admit
 * checks role, operation and channel before filling the place; registeredPeerPID then vouches for
 * the peer while the registration is unspent, its connection valid and its process alive.
 * invalidatePeer withdraws that without emptying the place, which releaseRegistered does. The
 * public calls check that they run on the core's state queue, which guards the shared state.
 */
#include "core/carrier/rendezvous_registry.h"

#include <sys/stat.h>

#include <utility>

#include "core/model/broker_error.h"
#include "core/scope/handoff_log.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

// Proves that the descriptor is open and a socket, not that its other end is still connected.
bool isOpenSocket(const UniqueFd& channel) {
  struct stat status {};
  return channel.valid() && ::fstat(channel.get(), &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

V2CarrierRendezvousRegistry::V2CarrierRendezvousRegistry(std::shared_ptr<V2BrokerCore> core)
    : core_(std::move(core)) {
  if (!core_) throw V2BrokerError(Code::invalidRequest);
}

V2CarrierRendezvousRegistry::~V2CarrierRendezvousRegistry() { releaseRegistered(); }

void V2CarrierRendezvousRegistry::requireOnStateQueue(std::string_view member) const {
  core_->stateQueue()->requireCurrent("V2CarrierRendezvousRegistry." + std::string(member));
}

// A writer is admitted until one has been sealed or cancelled. A verifier needs a sealed writer,
// which also lets admit read sealedWriter_ for that role. Any other role text is refused.
bool V2CarrierRendezvousRegistry::roleFitsState(std::string_view role) const {
  if (role == roleWrite) return !sealedWriter_ && !sealedCancelledWriter_;
  if (role == roleVerify) return verifierEligible_ && sealedWriter_ && !sealedCancelledVerifier_;
  return false;
}

Uuid V2CarrierRendezvousRegistry::admit(const V2CarrierOperationBinding& binding,
                                        const V2CarrierPeerFacts& peer, std::string_view role,
                                        UniqueFd channel) {
  requireOnStateQueue("admit");
  if (registered_ || !roleFitsState(role)) throw V2BrokerError(Code::invalidRequest);
  if (retiredOperations_.contains(binding.operationUUID)) throw V2BrokerError(Code::replay);
  // The verifier must be another process than the one that wrote.
  if (role == roleVerify && sealedWriter_->pid() == peer.pid) throw V2BrokerError(Code::replay);
  if (!isOpenSocket(channel)) throw V2BrokerError(Code::invalidRequest);

  // Created after every check, so a refused request leaves no watch to destroy. From here the
  // registration owns it until releaseRegistered.
  v2_peer_exit_watch* exitWatch = nullptr;
  if (v2_peer_exit_watch_create(peer.pid, &exitWatch) != V2_EXIT_WATCH_CREATED ||
      exitWatch == nullptr) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  const Uuid nonce = Uuid::random();
  registered_.emplace(Registered{.binding = binding,
                                 .peer = peer,
                                 .nonce = nonce,
                                 .role = std::string(role),
                                 .channel = std::move(channel),
                                 .exitWatch = exitWatch});
  return nonce;
}

std::int32_t V2CarrierRendezvousRegistry::registeredPeerPID(
    const V2CarrierOperationBinding& binding, std::string_view role) const {
  requireOnStateQueue("registeredPeerPID");
  // The order matters: the tests before the poll establish that a registration, and so its watch,
  // exists. Each failed test gives the same replay error, so the caller cannot tell which one it
  // was.
  const bool usable = registered_ && !registered_->spent && registered_->connectionValid &&
                      registered_->role == role && registered_->binding == binding &&
                      v2_peer_exit_watch_poll(registered_->exitWatch) == V2_EXIT_WATCH_ALIVE;
  if (!usable) {
    throw h8Reject(V2BrokerError(Code::replay), "V2CarrierRendezvous_registeredPeerPID_14");
  }
  return registered_->peer.pid;
}

bool V2CarrierRendezvousRegistry::peerExitObserved() const {
  requireOnStateQueue("peerExitObserved");
  // False also when nothing is registered or the poll gives any other result, so false does not
  // prove that the peer is alive.
  return registered_ && v2_peer_exit_watch_poll(registered_->exitWatch) == V2_EXIT_WATCH_EXITED;
}

void V2CarrierRendezvousRegistry::invalidatePeer(std::int32_t pid) {
  requireOnStateQueue("invalidatePeer");
  // Channel and watch stay in place, so peerExitObserved can still report the exit of an
  // invalidated peer. A pid that is not the registered one changes nothing.
  if (registered_ && registered_->peer.pid == pid) registered_->connectionValid = false;
}

void V2CarrierRendezvousRegistry::releaseRegistered() {
  // Makes a repeated call harmless, including the destructor's after an earlier release.
  if (!registered_) return;
  registered_->channel.reset();
  v2_peer_exit_watch_destroy(&registered_->exitWatch);
  registered_.reset();
}

}  // namespace morve
