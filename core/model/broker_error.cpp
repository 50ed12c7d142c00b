/*
 * Gives both error families their texts and their domain with numeric code. The constructors and
 * factories of V2BrokerError all end in the private two-argument constructor, which forms the text
 * once from the case name and the unmount code. withDetail adds its detail afterwards, apart from
 * that text.
 */
#include "core/model/broker_error.h"

#include <utility>

namespace morve {

// There is no default label, so a compiler that warns of unhandled enumerators can point out a
// case left out here. v2BrokerErrorCodeOf matches reasons against these same spellings.
const char* name(V2BrokerErrorCode code) {
  switch (code) {
    case V2BrokerErrorCode::targetUnmountFailed: return "targetUnmountFailed";
    case V2BrokerErrorCode::invalidRequest: return "invalidRequest";
    case V2BrokerErrorCode::wrongProtocol: return "wrongProtocol";
    case V2BrokerErrorCode::untrustedPeer: return "untrustedPeer";
    case V2BrokerErrorCode::bindingDrift: return "bindingDrift";
    case V2BrokerErrorCode::replay: return "replay";
    case V2BrokerErrorCode::outOfOrder: return "outOfOrder";
    case V2BrokerErrorCode::journalMismatch: return "journalMismatch";
    case V2BrokerErrorCode::journalIO: return "journalIO";
    case V2BrokerErrorCode::productionUnavailable: return "productionUnavailable";
    case V2BrokerErrorCode::sourceShareMismatch: return "sourceShareMismatch";
    case V2BrokerErrorCode::capacitySessionMismatch: return "capacitySessionMismatch";
    case V2BrokerErrorCode::capacityNativeObservationUnavailable:
      return "capacityNativeObservationUnavailable";
    case V2BrokerErrorCode::capacityModelMismatch: return "capacityModelMismatch";
    case V2BrokerErrorCode::capacityGeometryUnsupported: return "capacityGeometryUnsupported";
  }
  // Reached only by a value cast from outside the enumeration.
  return "unknown";
}

namespace {

std::string brokerErrorText(V2BrokerErrorCode code, std::int32_t unmountCode) {
  std::string text = name(code);
  // Tests the case and not the number, so a zero result still shows, as "targetUnmountFailed(0)".
  if (code == V2BrokerErrorCode::targetUnmountFailed) {
    text += "(" + std::to_string(unmountCode) + ")";
  }
  return text;
}

}  // namespace

V2BrokerError::V2BrokerError(V2BrokerErrorCode code) : V2BrokerError(code, 0) {}

// The base is initialised before unmountCode_, so the text has to come from the parameter, not the
// member.
V2BrokerError::V2BrokerError(V2BrokerErrorCode code, std::int32_t unmountCode)
    : FamilyError(code, brokerErrorText(code, unmountCode)), unmountCode_(unmountCode) {}

// Goes through the public constructor, so targetUnmountFailed passed here carries code 0.
V2BrokerError V2BrokerError::withDetail(V2BrokerErrorCode code, std::string detail) {
  V2BrokerError error(code);
  error.setDetail(std::move(detail));
  return error;
}

V2BrokerError V2BrokerError::targetUnmountFailed(std::int32_t nativeCode) {
  return V2BrokerError(V2BrokerErrorCode::targetUnmountFailed, nativeCode);
}

ErrorDomainAndCode errorDomainAndCode(const V2BrokerError& error) {
  return enumerationDomainAndCode("morve::V2BrokerError", error.code());
}

// outOfOrder and replay are spelled the same in the broker family, so a name alone does not tell
// which family it came from.
const char* name(V2EffectErrorCode code) {
  switch (code) {
    case V2EffectErrorCode::invalidBinding: return "invalidBinding";
    case V2EffectErrorCode::outOfOrder: return "outOfOrder";
    case V2EffectErrorCode::replay: return "replay";
    case V2EffectErrorCode::identityDrift: return "identityDrift";
    case V2EffectErrorCode::sourceLost: return "sourceLost";
    case V2EffectErrorCode::carrierActive: return "carrierActive";
    case V2EffectErrorCode::carrierAbnormal: return "carrierAbnormal";
    case V2EffectErrorCode::fdOpen: return "fdOpen";
    case V2EffectErrorCode::daClaimed: return "daClaimed";
    case V2EffectErrorCode::journalFailure: return "journalFailure";
    case V2EffectErrorCode::failedPartial: return "failedPartial";
    case V2EffectErrorCode::liveUnavailable: return "liveUnavailable";
  }
  return "unknown";
}

// Its own domain keeps equal names and numbers apart: outOfOrder is 1 in this family and 6 in
// V2BrokerError.
ErrorDomainAndCode errorDomainAndCode(const V2EffectError& error) {
  return enumerationDomainAndCode("morve::V2EffectError", error.code());
}

}  // namespace morve
