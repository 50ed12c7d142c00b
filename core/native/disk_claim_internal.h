// The disk claim's own seam below its public face: a task queued on one
// handle's callback queue, behind whatever the handle is doing. The claim's
// tests hold the queue through it (disk_claim_testing.h); nothing else
// should need it.
#pragma once

#include <functional>

// The handle of core/native/disk_claim.h; a pointer is all this seam passes.
struct v2_phaseb_da_handle;

namespace morve::disk_claim_internal {

// Queues `task` on the handle's callback queue; requests made afterwards run
// only once it has returned. False for an unknown handle.
bool runOnHandleQueue(v2_phaseb_da_handle* handle, std::function<void()> task);

}  // namespace morve::disk_claim_internal
