/*
 * Hands out the admitted batch's gate, stopping the process when there is none, and empties the
 * per-batch tables.
 */
#include "core/service/batch_provider_state.h"

#include <cstdlib>

#include "platform/log.h"

namespace morve {

S4SerialActivationGate& S4BatchState::gate() const {
  if (!admittedGate) {
    Logger("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "provider").write(LogLevel::fault, "Batch not admitted");
    std::abort();
  }
  return *admittedGate;
}

void S4BatchState::clearBatch() {
  // Drops only this reference; the gate lives on while another shared_ptr holds it.
  admittedGate.reset();
  bindings.clear();
  admissions.clear();
  registrations.clear();
  nativeStages.clear();
  witnesses.clear();
  terminalReasons.clear();
  terminalResults.clear();
  observers.clear();
  receipts.clear();
  observerFailures.clear();
  cancelTerminalsSeenAt.clear();
  nativeFailures.clear();
}

}  // namespace morve
