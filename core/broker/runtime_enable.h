// The broker's durable per-operation switch for physical effects: a small
// root-owned record in the state root naming one operation and the digest of
// its target token. It is written once, when the operation marker is
// installed, never replaced or removed, and read back before every step that
// crosses into a new physical phase; without it each such step is refused.
#pragma once

#include <string>
#include <string_view>

#include "platform/uuid.h"

namespace morve::V2BrokerRuntimeEnable {

// The broker's state root (brokerStateRoot()), which the daemon creates at
// start as root with mode 0700. It also holds the live operation's failure
// records and the writer transcripts.
std::string root();

// Writes "physical-qualification-<operation, lowercase>.json" into `root()`:
// exactly {"operation_uuid":...,"schema":1,"target_token_digest":...}, 157
// bytes, owner root, mode 0600, created exclusively under its final name and
// flushed with its folder. Throws V2BrokerError productionUnavailable,
// writing nothing, while a maintenance lease is in force, when the process
// is not root, when `targetDigest` is not 64 lowercase hexadecimal
// characters, when the state root is not a root-owned private folder or when
// the name is already taken (the existing entry is left untouched). A
// record that cannot be written is refused the same way, with the failing
// step and errno in the error's detail, and leaves the name free, unless
// only the final flush of the state root failed: the complete record then
// stands.
void install(const Uuid& operation, std::string_view targetDigest);

// Returns when the record for `operation` exists in a root-owned private
// state root, is a root-owned regular file without group or other
// permissions, 1 to 1023 bytes, and holds exactly the three keys with
// "schema" the integer 1, "operation_uuid" the operation's lowercase text
// and "target_token_digest" exactly `targetDigest` (other spacing and key
// order are accepted). Throws CanonicalJsonError when the body is not JSON,
// and V2BrokerError productionUnavailable on every other refusal.
void requireEnabled(const Uuid& operation, std::string_view targetDigest);

}  // namespace morve::V2BrokerRuntimeEnable
