// The carrier's side of its rendezvous with the broker: the signed
// connection to the slot's carrier service, the registration that hands the
// broker one end of a fresh socket pair (the channel), the lent target
// descriptor received on the other end, and the peer probe. An append phase
// instead fetches its descriptor from the phase's consumer socket.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "carrier/carrier_options.h"
#include "core/protocol/carrier_xpc_records.h"
#include "platform/canonical_json.h"
#include "platform/unique_fd.h"

namespace morve {

// One live connection to the slot's carrier service, as the rendezvous uses
// it. `call` throws CarrierError rendezvous for every transport failure,
// time-out or refused request.
class CarrierBrokerLink {
 public:
  virtual ~CarrierBrokerLink() = default;
  virtual Json call(std::string_view method, const Json& record, std::span<const int> descriptors,
                    std::chrono::milliseconds wait) = 0;
  // True once the broker's side of the connection has gone.
  virtual bool peerGone() = 0;
  virtual void invalidate() = 0;
};

// Makes the signed connection to the broker daemon of the carrier's own
// bundle, for the process's slot. Throws CarrierError signature when the
// daemon cannot be found or pinned, rendezvous when it does not answer.
using CarrierBrokerConnector = std::function<std::unique_ptr<CarrierBrokerLink>()>;

// The connection to the broker daemon installed beside this carrier
// ("Contents/Library/PrivilegedHelperTools/Quenlow" of its bundle).
std::unique_ptr<CarrierBrokerLink> installedCarrierBroker();

// The installed broker by default; tests put another in.
const CarrierBrokerConnector& carrierBrokerConnector();
void setCarrierBrokerConnector(CarrierBrokerConnector connector);

namespace CarrierRendezvous {

inline constexpr std::string_view registerMethod = V2AlphaCarrierRendezvousXPC::registerCarrier;
inline constexpr std::string_view probeMethod = V2AlphaCarrierRendezvousXPC::probeCarrier;
inline constexpr std::string_view payloadTag = V2AlphaCarrierRendezvousXPC::payloadTag;
inline constexpr std::string_view probeReason = V2AlphaCarrierRendezvousXPC::probeAcceptedReason;

// The carrier's broker session. Owns the target descriptor until the
// machine takes it, its end of the channel and the broker connection.
struct Session {
  UniqueFd targetFD;
  UniqueFd transcriptSocket;  // invalid when the session has none
  std::unique_ptr<CarrierBrokerLink> brokerConnection;
  std::optional<std::map<std::string, std::string>> payloadRoots;
  std::optional<std::string> controlPath;
  std::optional<std::string> sourceShareDigest;
};

// The runtime application bundle of a carrier executable at `executable`:
// four path components up, which must end in ".app". Nothing otherwise.
std::optional<std::string> bundleOfExecutable(const std::string& executable);

// The whole rendezvous (registration, reply check, descriptor receipt); the
// append and test kinds go to testReceive instead.
Session receive(const CarrierOptions& options);

// The append phase's descriptor receipt over its consumer socket.
Session testReceive(const CarrierOptions& options);

// The peer probe: one question, one answer, no descriptor.
void probe(const CarrierOptions& options);

// The registration record and the probe record of `options`.
Json registrationRecord(const CarrierOptions& options);
Json probeRecord(const CarrierOptions& options);

// Whether `reply` is an accepted registration reply for `record` (every row
// of the contract, in order), and whether `reply` is an accepted probe
// answer for `record`.
bool registrationReplyAccepted(const Json& reply, const Json& record);
bool probeReplyAccepted(const Json& reply, const Json& record);

}  // namespace CarrierRendezvous

}  // namespace morve
