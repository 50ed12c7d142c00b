// What the application shows as the free space of an append target: the
// runner's reading for the current operation (taken from the append
// confirmation), or the application's own read-only probe, each only while
// it can still be trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/model/destructive_confirmation.h"
#include "app/model/operation_projection.h"

namespace morve::app {

// The runner's reading of the append target's free space for one operation.
struct CanonicalAppendCapacityObservation {
  CanonicalOperationProjection scope;
  std::string target;      // the target's serial digest
  std::uint64_t capacity;  // the target's size in bytes
  std::string generation;  // the target's attachment generation
  std::uint64_t available; // bytes available for new DCPs

  // Nothing unless the confirmation names exactly one target and its
  // available bytes.
  static std::optional<CanonicalAppendCapacityObservation> from(const CanonicalDestructiveConfirmation& confirmation,
                                                                const CanonicalOperationProjection& scope);
  bool operator==(const CanonicalAppendCapacityObservation&) const = default;
};

// The disk an append would go onto, as the views identify it.
struct AppendCapacityTarget {
  std::string serialSHA256;
  std::uint64_t exactBytes = 0;
  std::uint64_t mediaRegistryID = 0;
};

// The application's own read-only probe of that disk.
struct AppendCapacityProbe {
  AppendCapacityTarget identity;
  double observedAt = 0;  // seconds since 1970
  std::string filesystem;
  std::uint64_t totalBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint64_t freeBytes = 0;
  std::uint64_t availableBytes = 0;
};

inline constexpr double kAppendProbeLifetimeSeconds = 300.0;

struct CanonicalAppendCapacityPresentation {
  enum class Kind { observed, beforeStart, unchecked, checking };
  Kind kind = Kind::unchecked;
  std::uint64_t bytes = 0;  // for observed and beforeStart only

  static CanonicalAppendCapacityPresentation unchecked() { return {Kind::unchecked, 0}; }
  static CanonicalAppendCapacityPresentation checking() { return {Kind::checking, 0}; }
  bool operator==(const CanonicalAppendCapacityPresentation& other) const {
    const bool counted = kind == Kind::observed || kind == Kind::beforeStart;
    return kind == other.kind && (!counted || bytes == other.bytes);
  }
};

// The probe's own rules: a current reading of the same disk, of an ext2 or
// ext3 file system, whose figures agree with each other and with the disk.
bool probeUsable(const AppendCapacityProbe& probe, const AppendCapacityTarget& target, double notBefore, double now);

}  // namespace morve::app
