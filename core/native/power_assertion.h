// The machine kept from idle sleep while the broker owns a target: logind's
// "sleep:idle" block inhibitor, held as long as its descriptor is open.
#pragma once

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace morve {

inline constexpr std::string_view kSystemdRunPath = "/run/systemd/system";

struct PowerAssertion {
  enum class Outcome {
    // The inhibitor is held through `inhibitor`.
    held,
    // No sleep manager runs on this machine (no system bus, or no logind on
    // it), so there is no idle sleep to hold off; a line says so in the log.
    noSleepManager,
    // A sleep manager is there and did not grant the inhibitor.
    failed,
  };

  Outcome outcome = Outcome::failed;
  UniqueFd inhibitor;
};

// Asks logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) for a
// "sleep:idle" block inhibitor with `name` as its reason. `systemdRunPath`
// present means systemd booted this machine, so logind is expected and a
// missing system bus is a failure rather than the absence of a sleep
// manager. Closing the returned descriptor gives the inhibitor back. Never
// throws.
PowerAssertion takePowerAssertion(std::string_view name, const std::string& systemdRunPath) noexcept;

}  // namespace morve
