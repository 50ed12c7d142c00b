// The read-only product probe of a whole disk the application names
// ("--v2-readonly-probe <sdX> --no-interaction|--interactive-authorization").
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace morve {

enum class ProbeErrorCode { arguments, identity, authorization, fd, timeout, transcript, vm };
const char* name(ProbeErrorCode code);
using ProbeError = FamilyError<ProbeErrorCode>;

namespace V2ProductProbeCarrier {

// Checks the command line and runs the probe; returns 0 after printing the
// verdict line. Throws ProbeError or passes other errors up.
int run(const std::vector<std::string>& arguments);

}  // namespace V2ProductProbeCarrier

}  // namespace morve
