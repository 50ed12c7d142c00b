/*
 * Decides a carrier's admission by a fixed sequence of tests, throwing at the first that fails and
 * returning normally when none does. Each side's facts are tested on their own before the two are
 * compared, so equal but unusable values, such as uid 0 on both sides, never reach the equality
 * tests.
 */
#include "core/broker/carrier_peer_gate.h"

#include "platform/process_identity.h"

namespace morve {

namespace {

bool isSession(std::uint32_t auditSession) { return auditSession != 0 && auditSession != kNoAuditSession; }

[[noreturn]] void refuse(V2CarrierPeerGateErrorCode code) { throw V2CarrierPeerGateError(code); }

}  // namespace

const char* name(V2CarrierPeerGateErrorCode code) {
  switch (code) {
    case V2CarrierPeerGateErrorCode::rootOrInvalidUser: return "rootOrInvalidUser";
    case V2CarrierPeerGateErrorCode::wrongUserSession: return "wrongUserSession";
    case V2CarrierPeerGateErrorCode::wrongOperation: return "wrongOperation";
    case V2CarrierPeerGateErrorCode::replay: return "replay";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

void V2CarrierPeerGate::check(const V2CarrierPeerFacts& carrier, const V2CarrierOperationBinding& requestedBinding,
                              bool alreadyRegistered) const {
  using Code = V2CarrierPeerGateErrorCode;
  if (requestingUser.uid == 0) refuse(Code::rootOrInvalidUser);
  if (carrier.uid == 0) refuse(Code::rootOrInvalidUser);
  if (!isSession(requestingUser.auditSession)) refuse(Code::rootOrInvalidUser);
  if (!isSession(carrier.auditSession)) refuse(Code::rootOrInvalidUser);
  // The pid is signed, so negative values fail here as well as 0, the facts' default, and 1.
  if (requestingUser.pid <= 1) refuse(Code::rootOrInvalidUser);
  if (carrier.pid <= 1) refuse(Code::rootOrInvalidUser);
  if (carrier.uid != requestingUser.uid) refuse(Code::wrongUserSession);
  if (carrier.auditSession != requestingUser.auditSession) refuse(Code::wrongUserSession);
  if (!(requestedBinding == binding)) refuse(Code::wrongOperation);
  // Tested last, so replay is reported only to a carrier whose user, session and binding all
  // matched.
  if (alreadyRegistered) refuse(Code::replay);
}

}  // namespace morve
