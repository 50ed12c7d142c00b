// For tests of the disk claim only: lets a test hold a handle's callback
// queue, so that a request waits behind it and outlasts its limit the way a
// request stuck in the kernel would.
#pragma once

#include <functional>
#include <utility>

#include "core/native/disk_claim_internal.h"

namespace morve::testing {

// Queues `task` on the handle's callback queue; requests made afterwards run
// only once it has returned. False for an unknown handle.
inline bool runOnDiskClaimQueue(v2_phaseb_da_handle* handle, std::function<void()> task) {
  return disk_claim_internal::runOnHandleQueue(handle, std::move(task));
}

}  // namespace morve::testing
