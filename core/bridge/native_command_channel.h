// Where the batch engine's requests to the native side go: one command per
// operation, each naming the job by its stored context. The host of the
// engine implements it (the serial adapter library collects the commands and
// hands them to its caller). A command cannot fail from the engine's point
// of view: once sent, nothing the engine does later withdraws it.
#pragma once

#include "core/bridge/job_context.h"

namespace morve {

class S4NativeCommandChannel {
 public:
  virtual ~S4NativeCommandChannel() = default;
  // Start the job's writer.
  virtual void writer(const S4JobContext& job) noexcept = 0;
  // Start the job's separate verifier.
  virtual void verifier(const S4JobContext& job) noexcept = 0;
  // Stop whatever runs for the job.
  virtual void cancel(const S4JobContext& job) noexcept = 0;
  // Let go of the job's target and return it to the host.
  virtual void release(const S4JobContext& job) noexcept = 0;
};

}  // namespace morve
