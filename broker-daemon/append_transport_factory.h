// The append phase transport the daemon installs its append capture
// provider over. While this build has no transport, none is made and no
// provider is installed: an append "register" is then refused with
// productionUnavailable, as before.
#pragma once

#include <memory>

#include "core/append/append_phase_transport.h"

namespace morve::QuenlowDaemon {

// A transport that hands each retired phase's transcript to `onRetired`,
// or none.
std::shared_ptr<AppendPhaseTransport> makeAppendPhaseTransport(AppendPhaseRetiredHook onRetired);

}  // namespace morve::QuenlowDaemon
