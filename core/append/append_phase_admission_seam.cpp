// The production admission of the root transport, apart from the transport
// itself so that a program or test that never admits a real phase does not
// need the admission.
#include <memory>
#include <utility>

#include "core/append/append_phase_admission.h"
#include "core/append/append_root_transport.h"

namespace morve {

AppendPhaseAdmissionSeam AppendPhaseAdmissionSeam::production() {
  using Validate = AppendPhaseAdmission (*)(const Json&, const AppendDispatchBinding&, int, std::uint32_t,
                                            std::uint32_t, const Bytes&, const std::optional<Bytes>&, std::uint64_t,
                                            bool, const std::optional<Bytes>&);
  return {.validate = static_cast<Validate>(&AppendPhaseAdmission::validate),
          .accept = [](AppendPhaseAdmission& admission) { return admission.acceptSignedConsumer(); },
          .cleanup = [](const AppendPhaseAdmission& admission) { admission.cleanupFiles(); }};
}

std::shared_ptr<AppendRootTransport> AppendRootTransport::production(AppendPhaseRetiredHook retired) {
  return std::make_shared<AppendRootTransport>(std::move(retired), AppendPhaseAdmissionSeam::production());
}

}  // namespace morve
