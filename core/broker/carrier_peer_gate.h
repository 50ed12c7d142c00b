// Whether a process may act as a carrier of one operation: it runs as the
// user and in the audit session of the client that owns the operation, both
// are real users in a real session with a real process, it asks for exactly
// the operation's binding, and no carrier holds that binding yet. A plain
// value built per request; the check has no side effects and logs nothing.
#pragma once

#include "core/protocol/carrier_operation_binding.h"
#include "core/broker/carrier_peer_facts.h"
#include "platform/error.h"

namespace morve {

// Declaration order is the error's position; never reorder.
enum class V2CarrierPeerGateErrorCode {
  rootOrInvalidUser,  // either side is root, or lacks an audit session or a real process id
  wrongUserSession,   // the carrier is another user or in another audit session
  wrongOperation,     // the carrier asked for another binding
  replay,             // the binding already has a registered carrier
};

const char* name(V2CarrierPeerGateErrorCode code);

using V2CarrierPeerGateError = FamilyError<V2CarrierPeerGateErrorCode>;

struct V2CarrierPeerGate {
  // The client that owns the operation; never carries a role.
  V2CarrierPeerFacts requestingUser;
  V2CarrierOperationBinding binding;

  // Returns when `carrier`, presenting `requestedBinding`, is admitted;
  // throws the first failing test's error otherwise. `alreadyRegistered`:
  // whether the caller already holds a registered carrier for the binding.
  // Audit session 0 and 4294967295 (no session) count as no session; the
  // two pids are never compared with each other, and no role is examined.
  void check(const V2CarrierPeerFacts& carrier, const V2CarrierOperationBinding& requestedBinding,
             bool alreadyRegistered) const;
};

}  // namespace morve
