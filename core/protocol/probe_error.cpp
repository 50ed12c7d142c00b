/*
 * Gives the word for a probe error's code; the switch has no default, and a value outside the
 * enumeration comes back as "arguments".
 */
#include "core/protocol/probe_error.h"

namespace morve {

const char* name(ProbeErrorCode code) {
  switch (code) {
    case ProbeErrorCode::arguments: return "arguments";
    case ProbeErrorCode::identity: return "identity";
    case ProbeErrorCode::authorization: return "authorization";
    case ProbeErrorCode::fd: return "fd";
    case ProbeErrorCode::vm: return "vm";
    case ProbeErrorCode::timeout: return "timeout";
    case ProbeErrorCode::transcript: return "transcript";
    case ProbeErrorCode::cancelled: return "cancelled";
  }
  return "arguments";
}

}  // namespace morve
