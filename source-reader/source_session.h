// Hathel, the source reader: holds one DCP source read-only for one
// preparation and speaks JSON lines with the preparation runner.
//
//   Hathel <configuration file>
//
// At start it captures the source (source_master.h), opens the borrow
// socket (borrow_transport.h) and writes "SOURCE_CAPTURED_READONLY"; then it
// answers "status", "inspect" and "release", one line each, until
// "release", the end of standard input or the first failed action.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/canonical_json.h"

namespace morve::hathel {

// One request line from standard input without its line feed, or nothing
// at the end of input between lines. Throws SessionFailure: "RPC_POLL",
// "RPC_READ", "RPC_PARTIAL_EOF", "RPC_BOUND" (over 65536 bytes), "RPC_UTF8",
// "RPC_IDLE_OR_NOPROGRESS_TIMEOUT" (8 hours before a line begins, 30 s to
// finish one once it has).
std::optional<std::string> readRPC();

// Writes `line` to standard output as one line: sorted keys, no blanks,
// "/" written "\/", in one write.
void emit(const Json& line);

// The whole program for `arguments` (its own path first); the exit status.
int runSession(const std::vector<std::string>& arguments);

}  // namespace morve::hathel
