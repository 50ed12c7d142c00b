#include "core/append/append_root_return.h"

#include "core/model/broker_error.h"

namespace morve {

void AppendRootReturnWitness::verifySourceAfter() const {
  if (!sourceAfter_()) throw V2BrokerError(V2BrokerErrorCode::sourceShareMismatch);
}

}  // namespace morve
