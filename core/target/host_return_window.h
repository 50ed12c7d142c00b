// The host-return window: after a physical operation let go of its target,
// the disk counts as handed back to the host only after one unbroken minute
// of fully released samples with an unchanged host-side topology. The window
// is fed one sample per tick and either completes or fails for good; a caller
// that wants to try again starts a new window.
#pragma once

#include <optional>
#include <string>

#include "core/model/error_domain.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

// Declaration order is the error's numeric code (from 0); never reorder.
enum class V2HostReturnWindowErrorCode {
  binding,   // the sample belongs to another operation, target or generation
  resource,  // a required release flag is not set
  time,      // bad, repeated, backwards or too widely spaced time; or the window is finished
  drift,     // the topology digest is malformed or changed
};

// The case name exactly.
const char* name(V2HostReturnWindowErrorCode code);

using V2HostReturnWindowError = FamilyError<V2HostReturnWindowErrorCode>;

inline bool operator==(const V2HostReturnWindowError& a, const V2HostReturnWindowError& b) {
  return a.code() == b.code();
}

ErrorDomainAndCode errorDomainAndCode(const V2HostReturnWindowError& error);

// One snapshot of an operation's release state. Each caller answers for the
// truth of the flags it sets; the window only checks that they are set.
struct V2HostReturnSample {
  Uuid operation;
  std::string targetDigest;
  std::string generation;
  std::string topologyDigest;  // 64 lowercase hexadecimal characters
  bool writerSealed = false;
  bool verifierSealed = false;  // not looked at when the window needs no verifier
  bool exactCarriersExited = false;
  bool targetFDsClosed = false;
  bool daReleased = false;
  bool taskOwnedProcessesGone = false;
  bool authorityQuiescent = false;
  bool sourceStable = false;

  bool operator==(const V2HostReturnSample&) const = default;
};

// One window per operation, owned and serialised by its caller. It never
// reads a clock: every time comes with its sample, in seconds on the caller's
// monotonic clock.
class V2HostReturnWindow {
 public:
  V2HostReturnWindow(Uuid operation, std::string targetDigest, std::string generation,
                     bool requiresVerifier = true);

  // Accepts `sample` taken at `monotonicSeconds` or throws
  // V2HostReturnWindowError. Samples must be strictly increasing in time and
  // at most 5 s apart; the window completes on the first sample 60 s or more
  // after the first accepted one. Any rejection fails the window; once failed
  // or complete, every call throws `time` and changes nothing.
  void observe(const V2HostReturnSample& sample, double monotonicSeconds);

  bool dataOnlyWindowComplete() const { return dataOnlyWindowComplete_; }

  // Whether a released sample taken at `monotonicSeconds` would complete the
  // window: it is open, and that time is a minute or more after its first
  // sample and a valid step after its last.
  bool completesAt(double monotonicSeconds) const;

 private:
  void check(const V2HostReturnSample& sample, double t);
  void requireBinding(const V2HostReturnSample& sample) const;
  void requireReleased(const V2HostReturnSample& sample) const;
  void requireSameTopology(const V2HostReturnSample& sample);
  void requireSpacing(double t);

  const Uuid operation_;
  const std::string targetDigest_;
  const std::string generation_;
  const bool requiresVerifier_;
  std::optional<std::string> topology_;
  std::optional<double> first_;
  std::optional<double> previous_;
  bool sawThirty_ = false;
  bool failed_ = false;
  bool dataOnlyWindowComplete_ = false;
};

}  // namespace morve
