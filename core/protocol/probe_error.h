// The error family of the two read-only probes of a whole drive: the
// carrier's product probe (Falvane --v2-readonly-probe) and the append's
// read inspection (Sabrette). Its case names are the failure words both
// print, so they are part of what their callers read. The carrier's probe
// has no cancel; only the inspection ends as `cancelled`.
#pragma once

#include "platform/error.h"

namespace morve {

// Declaration order is the error's numeric code (from 0); never reorder.
enum class ProbeErrorCode { arguments, identity, authorization, fd, vm, timeout, transcript, cancelled };

// The case name exactly.
const char* name(ProbeErrorCode code);

using ProbeError = FamilyError<ProbeErrorCode>;

}  // namespace morve
