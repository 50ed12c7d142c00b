/*
 * Answers each request for a transport with null and drops the hook uncalled.
 */
#include "broker-daemon/append_transport_factory.h"

namespace morve::QuenlowDaemon {

std::shared_ptr<AppendPhaseTransport> makeAppendPhaseTransport(AppendPhaseRetiredHook) { return nullptr; }

}  // namespace morve::QuenlowDaemon
