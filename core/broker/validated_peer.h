// The identity of one accepted connection after the service has checked it:
// its connection UUID, trust class, pinned signing identity and process
// facts. One instance stands for one connection for the connection's life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/broker_phase.h"
#include "platform/uuid.h"

namespace morve {

class V2ValidatedPeer {
 public:
  V2ValidatedPeer(Uuid connectionID, V2BrokerTrustClass trustClass, std::string signingIdentity,
                  std::optional<std::uint32_t> effectiveUID,
                  std::optional<std::uint32_t> auditSessionID,
                  std::optional<std::int32_t> processID);

  // A production peer. The service makes one only for a connection that
  // passed its code-signing requirement and isAdmissibleConnection(), under a
  // fresh connection UUID.
  static V2ValidatedPeer signedPeer(Uuid connectionID, std::string identity,
                                    std::uint32_t effectiveUID, std::uint32_t auditSessionID,
                                    std::int32_t processID);

  // The development fixture: trust class developmentTest, identity
  // "DEV_UNQUALIFIED", no process facts. No broker core of the daemon
  // accepts it.
  static V2ValidatedPeer developmentFixture(Uuid connectionID = Uuid::random());

  // The process facts a connection must have before it gets a peer: not root,
  // inside a real audit session (4294967295 is the kernel's "no session"),
  // and not process 0 or 1.
  static bool isAdmissibleConnection(std::uint32_t effectiveUID, std::uint32_t auditSessionID,
                                     std::int32_t processID);

  const Uuid& connectionID() const { return connectionID_; }
  V2BrokerTrustClass trustClass() const { return trustClass_; }
  const std::string& signingIdentity() const { return signingIdentity_; }
  std::optional<std::uint32_t> effectiveUID() const { return effectiveUID_; }
  std::optional<std::uint32_t> auditSessionID() const { return auditSessionID_; }
  std::optional<std::int32_t> processID() const { return processID_; }

 private:
  Uuid connectionID_;
  V2BrokerTrustClass trustClass_;
  std::string signingIdentity_;
  std::optional<std::uint32_t> effectiveUID_;
  std::optional<std::uint32_t> auditSessionID_;
  std::optional<std::int32_t> processID_;
};

}  // namespace morve
