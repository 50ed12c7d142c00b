// Proves, from the verified rows of one operation's journal and nothing
// else, that the journal ends in a complete live success: the host-return
// row, then the gates, candidate and terminal rows directly after it, all
// bound to the expected operation, with a gate set digest that recomputes
// from the gates row. Writes and keeps nothing, so a terminal journal can be
// replayed at any later time, in any process, with the same result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/broker_binding.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

enum class V2LiveTerminalReplayErrorCode {
  // The journal does not end in a complete live success of the expected
  // operation. Carries no detail.
  mismatch,
};

// The case name, which is the error's text.
const char* name(V2LiveTerminalReplayErrorCode code);

using V2LiveTerminalReplayError = FamilyError<V2LiveTerminalReplayErrorCode>;

struct V2LiveTerminalReplayProof {
  // The terminal row's "sequence" and "digest".
  std::uint64_t sequence = 0;
  std::string digest;

  bool operator==(const V2LiveTerminalReplayProof&) const = default;

  // What the journal's closing rows must repeat. Texts are compared
  // exactly, letter case included.
  struct Expected {
    // The operation's binding, every field as the ledger writes it into the
    // rows (the operation UUID in lowercase text).
    V2BrokerBinding binding;
    // The broker session in lowercase UUID text, when the caller knows it.
    std::optional<std::string> session;

    // As the broker core fills it: the session in lowercase text.
    static Expected fromBinding(const V2BrokerBinding& binding, const std::optional<Uuid>& session);
  };

  // Checks the last four of `verifiedRows` (as V2BrokerLedger::rows returns
  // them, the digest chain already verified) against `expected` and
  // returns the terminal row's sequence and digest. Throws
  // V2LiveTerminalReplayError mismatch at the first check that fails.
  static V2LiveTerminalReplayProof validate(const std::vector<Json>& verifiedRows,
                                            const Expected& expected);
};

}  // namespace morve
