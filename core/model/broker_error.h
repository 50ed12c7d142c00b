// The broker's two error families. `V2BrokerError` refuses requests; its case
// names travel as the reason of refused replies and the runtime client
// compares them, so they are part of the wire protocol. `V2EffectError`
// refuses physical effects that come out of order or against a changed
// target.
#pragma once

#include <cstdint>
#include <string>

#include "core/model/error_domain.h"
#include "platform/error.h"

namespace morve {

// Declaration order is the error's numeric code (from 0); never reorder.
enum class V2BrokerErrorCode {
  targetUnmountFailed,
  invalidRequest,
  wrongProtocol,
  untrustedPeer,
  bindingDrift,
  replay,
  outOfOrder,
  journalMismatch,
  journalIO,
  productionUnavailable,
  sourceShareMismatch,
  capacitySessionMismatch,
  capacityNativeObservationUnavailable,
  capacityModelMismatch,
  capacityGeometryUnsupported,
};

// The case name exactly, as it appears in refused replies.
const char* name(V2BrokerErrorCode code);

// A broker error value. Only `targetUnmountFailed` carries a payload: the
// native unmount's result code. Its text is the case name, and for
// `targetUnmountFailed` the case name followed by the code in parentheses,
// such as "targetUnmountFailed(105)".
class V2BrokerError : public FamilyError<V2BrokerErrorCode> {
 public:
  // Any case; `targetUnmountFailed` made this way carries code 0, so an
  // unmount failure is made with targetUnmountFailed() instead.
  explicit V2BrokerError(V2BrokerErrorCode code);
  static V2BrokerError targetUnmountFailed(std::int32_t nativeCode);
  // `code` with what exactly failed (the step, the file, the errno) kept in
  // the detail; the text stays the case name, which callers compare.
  static V2BrokerError withDetail(V2BrokerErrorCode code, std::string detail);

  // The native unmount code of `targetUnmountFailed`; 0 for every other case.
  std::int32_t unmountCode() const { return unmountCode_; }
  const char* name() const { return morve::name(code()); }
  std::string text() const { return what(); }

  // Same case and, for `targetUnmountFailed`, the same code.
  friend bool operator==(const V2BrokerError& a, const V2BrokerError& b) {
    return a.code() == b.code() && a.unmountCode_ == b.unmountCode_;
  }

 private:
  V2BrokerError(V2BrokerErrorCode code, std::int32_t unmountCode);

  std::int32_t unmountCode_ = 0;
};

ErrorDomainAndCode errorDomainAndCode(const V2BrokerError& error);

// Declaration order is the error's numeric code (from 0); never reorder.
enum class V2EffectErrorCode {
  invalidBinding,
  outOfOrder,
  replay,
  identityDrift,
  sourceLost,
  carrierActive,
  carrierAbnormal,
  fdOpen,
  daClaimed,
  journalFailure,
  failedPartial,
  liveUnavailable,
};

// The case name exactly, as it appears in reply reasons.
const char* name(V2EffectErrorCode code);

using V2EffectError = FamilyError<V2EffectErrorCode>;

inline bool operator==(const V2EffectError& a, const V2EffectError& b) {
  return a.code() == b.code();
}

ErrorDomainAndCode errorDomainAndCode(const V2EffectError& error);

}  // namespace morve
