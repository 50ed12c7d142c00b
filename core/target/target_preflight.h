// The target preflight: one read-only observation of a whole disk, before any
// operation exists on it, handing back what an operation will be bound to:
// the disk's target token, its operation target token for a chosen operation
// and its attachment generation digest. It opens, claims and writes nothing.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/native/native.h"
#include "core/target/target_token.h"
#include "platform/uuid.h"

namespace morve {

// What a preflight found, fields in declaration order. Only observeReadOnly
// makes one that means anything; the record itself checks nothing.
struct V2NativePreflightToken {
  Uuid operationUUID;
  // The whole-disk name that was asked for; equal to identity.wholeDisk().
  std::string wholeDiskLocator;
  // identity.operationToken(operationUUID).
  std::string targetTokenDigest;
  // identity.generationDigest().
  std::string targetGeneration;
  V2TargetIdentityV2 identity;
};

// A namespace for the one operation; nothing of it is ever constructed.
struct V2TargetPreflightV2 {
  V2TargetPreflightV2() = delete;

  // Observes the whole disk `wholeDiskLocator` ("sdb", no "/dev/", no
  // partition) and computes its token and digests for `operation`. The
  // caller must name at least one whole disk that may never be a target: an
  // empty `excludedWholeDisks`, or one that holds `wholeDiskLocator`, throws
  // invalidField before anything is observed. A failed observation or a
  // token that fails validation throws invalidField; an observation of
  // another disk than the one asked for throws identityDrift. Keeps no
  // state; safe on any thread.
  static V2NativePreflightToken observeReadOnly(const Uuid& operation, std::string_view wholeDiskLocator,
                                                const std::set<std::string>& excludedWholeDisks);

  // The same under explicit observation roots (a fixture tree in tests); a
  // null `roots` means the system's.
  static V2NativePreflightToken observeReadOnly(const Uuid& operation, std::string_view wholeDiskLocator,
                                                const std::set<std::string>& excludedWholeDisks,
                                                const v2_phaseb_roots* roots);
};

}  // namespace morve
