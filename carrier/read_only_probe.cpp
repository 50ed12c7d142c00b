#include "carrier/read_only_probe.h"

#include <unistd.h>

#include <regex>

namespace morve {

const char* name(ProbeErrorCode code) {
  switch (code) {
    case ProbeErrorCode::arguments: return "arguments";
    case ProbeErrorCode::identity: return "identity";
    case ProbeErrorCode::authorization: return "authorization";
    case ProbeErrorCode::fd: return "fd";
    case ProbeErrorCode::timeout: return "timeout";
    case ProbeErrorCode::transcript: return "transcript";
    case ProbeErrorCode::vm: return "vm";
  }
  return "arguments";
}

namespace V2ProductProbeCarrier {

int run(const std::vector<std::string>& arguments) {
  static const std::regex wholeDisk("^sd[a-z]+$");
  if (arguments.size() != 4 || arguments[1] != "--v2-readonly-probe" ||
      !std::regex_search(arguments[2], wholeDisk) ||
      (arguments[3] != "--no-interaction" && arguments[3] != "--interactive-authorization") || ::getuid() == 0 ||
      ::geteuid() == 0) {
    throw ProbeError(ProbeErrorCode::arguments);
  }
  // The probe guest's run over the claimed disk is not part of this build
  // yet: refuse rather than report anything about the disk.
  throw ProbeError(ProbeErrorCode::vm);
}

}  // namespace V2ProductProbeCarrier

}  // namespace morve
