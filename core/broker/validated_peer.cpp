/*
 * Builds the peer value and holds the admission rule for connections. The rule is a separate
 * static check that neither the constructor nor the factories call, so the caller must apply it
 * before making a signed peer.
 */
#include "core/broker/validated_peer.h"

#include <utility>

namespace morve {

namespace {

constexpr std::uint32_t kNoAuditSession = 4294967295U;

}  // namespace

// Stores what it is given without checking it; an empty optional means the fact is not known.
V2ValidatedPeer::V2ValidatedPeer(Uuid connectionID, V2BrokerTrustClass trustClass,
                                 std::string signingIdentity,
                                 std::optional<std::uint32_t> effectiveUID,
                                 std::optional<std::uint32_t> auditSessionID,
                                 std::optional<std::int32_t> processID)
    : connectionID_(connectionID),
      trustClass_(trustClass),
      signingIdentity_(std::move(signingIdentity)),
      effectiveUID_(effectiveUID),
      auditSessionID_(auditSessionID),
      processID_(processID) {}

// Takes plain values where the constructor takes optionals, so a signed peer has all three process
// facts.
V2ValidatedPeer V2ValidatedPeer::signedPeer(Uuid connectionID, std::string identity,
                                            std::uint32_t effectiveUID,
                                            std::uint32_t auditSessionID,
                                            std::int32_t processID) {
  return V2ValidatedPeer(connectionID, V2BrokerTrustClass::productionSigned, std::move(identity),
                         effectiveUID, auditSessionID, processID);
}

V2ValidatedPeer V2ValidatedPeer::developmentFixture(Uuid connectionID) {
  return V2ValidatedPeer(connectionID, V2BrokerTrustClass::developmentTest, "DEV_UNQUALIFIED",
                         std::nullopt, std::nullopt, std::nullopt);
}

// User 501 in audit session 100003 with process 812 passes; changing the user to 0, the session to
// 0 or the process to 1 fails it.
bool V2ValidatedPeer::isAdmissibleConnection(std::uint32_t effectiveUID,
                                             std::uint32_t auditSessionID,
                                             std::int32_t processID) {
  return effectiveUID != 0 && auditSessionID > 0 && auditSessionID != kNoAuditSession &&
         processID > 1;
}

}  // namespace morve
