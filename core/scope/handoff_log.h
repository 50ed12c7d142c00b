// The hand-off log: one line per hand-off step of a target or descriptor
// between processes, in its own log category, so that a failed hand-off can
// be followed across the broker, the carriers and the runtime client.
#pragma once

#include <string>
#include <string_view>

namespace morve {

// Writes "H8 phase=<phase> pid=<pid> uid=<uid> euid=<euid> <detail>" at the
// default level; an empty detail leaves the final blank. Never fails.
void h8Note(std::string_view phase, std::string_view detail = "");

// Logs a REJECT line naming `site` and hands the error back for the caller to
// throw: `throw h8Reject(error, "site")`.
template <typename Error>
Error h8Reject(Error error, std::string_view site) {
  h8Note("REJECT", "site=" + std::string(site));
  return error;
}

}  // namespace morve
