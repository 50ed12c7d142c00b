/*
 * Follows one run of samples by its first time, its last accepted time and the topology digest of
 * its first sample. `observe` runs the checks first and moves the last time and the completion
 * flag only when they pass; an error from a check sets `failed_`, after which no sample is
 * accepted.
 */
#include "core/target/host_return_window.h"

#include <cmath>
#include <utility>

#include "platform/crypto.h"

namespace morve {

const char* name(V2HostReturnWindowErrorCode code) {
  switch (code) {
    case V2HostReturnWindowErrorCode::binding: return "binding";
    case V2HostReturnWindowErrorCode::resource: return "resource";
    case V2HostReturnWindowErrorCode::time: return "time";
    case V2HostReturnWindowErrorCode::drift: return "drift";
  }
  return "time";
}

ErrorDomainAndCode errorDomainAndCode(const V2HostReturnWindowError& error) {
  return enumerationDomainAndCode("morve::V2HostReturnWindowError", error.code());
}

namespace {

// A gap of exactly 5 s is accepted, so the shortest run that completes has 13 samples: 0, 5, 10
// and so on to 60 s.
constexpr double kMaximumGapSeconds = 5.0;
constexpr double kMidpointSeconds = 30.0;
constexpr double kWindowSeconds = 60.0;

void require(bool condition, V2HostReturnWindowErrorCode code) {
  if (!condition) throw V2HostReturnWindowError(code);
}

}  // namespace

V2HostReturnWindow::V2HostReturnWindow(Uuid operation, std::string targetDigest, std::string generation,
                                       bool requiresVerifier)
    : operation_(operation),
      targetDigest_(std::move(targetDigest)),
      generation_(std::move(generation)),
      requiresVerifier_(requiresVerifier) {}

void V2HostReturnWindow::observe(const V2HostReturnSample& sample, double monotonicSeconds) {
  // This refusal lies outside the try block, so a call after completion throws without setting
  // `failed_`.
  require(!failed_ && !dataOnlyWindowComplete_, V2HostReturnWindowErrorCode::time);
  try {
    check(sample, monotonicSeconds);
  } catch (const V2HostReturnWindowError&) {
    failed_ = true;
    throw;
  }
  previous_ = monotonicSeconds;
  const double elapsed = monotonicSeconds - *first_;
  // Set before the completion test, so a sample at 60 s or later always finds it true;
  // `completesAt` can therefore leave it out.
  if (elapsed >= kMidpointSeconds) sawThirty_ = true;
  if (elapsed >= kWindowSeconds && sawThirty_) dataOnlyWindowComplete_ = true;
}

// With the first sample at 100 and the last at 157, a time of 159 is too early, 160 to 162
// complete, and 163 leaves too wide a gap. Before the first sample the answer is false.
bool V2HostReturnWindow::completesAt(double t) const {
  return !failed_ && !dataOnlyWindowComplete_ && first_ && previous_ && t > *previous_ &&
         t - *previous_ <= kMaximumGapSeconds && t - *first_ >= kWindowSeconds;
}

// The order of the checks decides which error a sample with several faults
// reports; callers rely on it.
void V2HostReturnWindow::check(const V2HostReturnSample& sample, double t) {
  // Coming first, this keeps another operation's sample from fixing the topology.
  requireBinding(sample);
  requireReleased(sample);
  requireSameTopology(sample);
  requireSpacing(t);
}

void V2HostReturnWindow::requireBinding(const V2HostReturnSample& sample) const {
  require(sample.operation == operation_ && sample.targetDigest == targetDigest_ &&
              sample.generation == generation_,
          V2HostReturnWindowErrorCode::binding);
}

void V2HostReturnWindow::requireReleased(const V2HostReturnSample& sample) const {
  require(sample.writerSealed && (sample.verifierSealed || !requiresVerifier_) && sample.exactCarriersExited &&
              sample.targetFDsClosed && sample.daReleased && sample.taskOwnedProcessesGone &&
              sample.authorityQuiescent && sample.sourceStable,
          V2HostReturnWindowErrorCode::resource);
}

// The first sample's digest becomes the reference for the rest, so its form is checked before it
// is stored.
void V2HostReturnWindow::requireSameTopology(const V2HostReturnSample& sample) {
  require(isLowerHexDigest(sample.topologyDigest), V2HostReturnWindowErrorCode::drift);
  if (!topology_) topology_ = sample.topologyDigest;
  require(*topology_ == sample.topologyDigest, V2HostReturnWindowErrorCode::drift);
}

// Written so that every comparison with NaN or an infinity fails.
void V2HostReturnWindow::requireSpacing(double t) {
  // `previous_` is empty only until a sample is accepted, so `first_` is set once. After 100, a
  // time of 105 passes, while 100 or 105.5 fails.
  if (!previous_) {
    require(std::isfinite(t), V2HostReturnWindowErrorCode::time);
    first_ = t;
  } else {
    require(t > *previous_ && t - *previous_ <= kMaximumGapSeconds, V2HostReturnWindowErrorCode::time);
  }
  require(std::isfinite(t) && t >= *first_, V2HostReturnWindowErrorCode::time);
}

}  // namespace morve
