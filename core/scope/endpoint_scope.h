// The slot scope of a process: which of the broker's parallel endpoint sets
// (slot 0 to 3) it talks to or serves, and the digest of the batch it
// belongs to; plus the policy of how many targets a batch may have.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/canonical_json.h"
#include "platform/error.h"

namespace morve {

namespace S4QualificationPolicy {

// Most targets one batch may have.
inline constexpr int maximumTargets = 4;
// Number of broker slots, each with its own endpoints.
inline constexpr int targetCount = 4;

// True for "Serial" with 1 to 4 targets and "Parallel" with 2 to 4; modes are
// matched exactly, case included.
bool permits(std::string_view mode, int count);

}  // namespace S4QualificationPolicy

// Process-wide scope state. It is set once at start-up, before any endpoint
// name is formed or connection made, and only read afterwards.
namespace S4EndpointScope {

enum class ScopeErrorCode { invalid };
const char* name(ScopeErrorCode code);
using ScopeError = FamilyError<ScopeErrorCode>;

// This process's slot, 0 before configuration.
int slot();
// The batch digest, empty before configuration.
std::string batchDigest();
// ".Slot" followed by the current slot in decimal: appended to the broker's
// service identifier it forms the stem of the slot's service names.
std::string suffix();

// Reads "s4_slot" (a JSON integer 0 to 3) and "s4_batch_digest" (64
// lowercase hexadecimal characters) from a JSON object and records both.
// Throws ScopeError invalid, recording nothing, when `configuration` is not an
// object or either value is missing or malformed.
void configure(const Json& configuration);

// Reads the slot from the parsed command-line option "--s4-slot" (keyed by
// its full name, dashes included), decimal digits 0 to 3. Throws ScopeError
// invalid, recording nothing, when it is missing or malformed. The batch
// digest is left as it is.
void fromArguments(const std::map<std::string, std::string>& options);

// Returns the scope to its initial state (slot 0, empty digest). For tests
// and start-up only: no endpoint may have been named from the old scope.
void reset();

}  // namespace S4EndpointScope

}  // namespace morve
