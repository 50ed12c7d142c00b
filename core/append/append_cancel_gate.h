// The pre-commit cancel gate: from the broker's "status" reply and the
// operation's job context alone, whether a cancel confirmed before the
// commit lets the staged verifier be left out, and whether the writer's own
// run already removed the staging so that the cleanup phase may be left
// out. Pure; shared by the broker and the runtime client so both decide
// alike. AppendCancelGateError binding when the documents do not describe
// one operation, closure when a confirmed cancel's writer is not proven
// closed and stopped; never an error for "no".
#pragma once

#include <string>
#include <string_view>

#include "core/append/append_records.h"
#include "platform/canonical_json.h"

namespace morve {

struct AppendPrecommitCancelGate {
  // "EXT3" or "EXT2" for the two pinned profile pairs; binding otherwise.
  static std::string filesystem(std::string_view profileID, std::string_view digest);

  static bool skipStagedVerifier(const Json& status, const Json& context, std::string_view source,
                                 std::string_view profile, std::string_view filesystem);
  static bool sameWriterCleanupComplete(const Json& status, const Json& context, std::string_view source,
                                        std::string_view profile, std::string_view filesystem);
};

}  // namespace morve
