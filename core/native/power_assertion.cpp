/*
 * Asks logind over a newly opened system bus connection for a sleep inhibitor and sorts the result
 * into three outcomes. Failures while connecting and while calling pass through the same test,
 * which separates a machine without a sleep manager from one whose manager did not answer as
 * needed. Scoped owners release the connection, error and reply on every return path and on an
 * exception, so only a duplicate of the inhibitor descriptor leaves the function.
 */
#include "core/native/power_assertion.h"

#include <errno.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/native/native_log.h"

namespace morve {

namespace {

constexpr const char* kLoginService = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kInhibitWhat = "sleep:idle";
constexpr const char* kInhibitMode = "block";
constexpr std::uint64_t kCallLimitMicroseconds = 10'000'000;

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageReleaser {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// Not copyable, because the sd_bus_error may own allocated strings, and a second owner would free
// them twice.
class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &error_; }
  bool named(const char* name) const { return sd_bus_error_has_name(&error_, name) != 0; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

bool systemdBooted(const std::string& systemdRunPath) { return ::access(systemdRunPath.c_str(), F_OK) == 0; }

// The bus socket is missing or nobody listens on it.
bool busAbsent(int result) { return result == -ENOENT || result == -ECONNREFUSED; }

PowerAssertion noSleepManager(std::string_view name, std::string_view why) {
  writeNativeLine(std::string(name) + ": no sleep manager on this machine (" + std::string(why) +
                  "); idle sleep is not held off");
  return {PowerAssertion::Outcome::noSleepManager, UniqueFd()};
}

PowerAssertion failed() { return {PowerAssertion::Outcome::failed, UniqueFd()}; }

}  // namespace

PowerAssertion takePowerAssertion(std::string_view name, const std::string& systemdRunPath) noexcept {
  try {
    const std::string reason(name);
    sd_bus* opened = nullptr;
    const int openResult = sd_bus_open_system(&opened);
    const std::unique_ptr<sd_bus, BusCloser> bus(opened);
    if (openResult < 0) {
      // With -ENOENT, an existing systemdRunPath gives failed and a missing one gives
      // noSleepManager; other errors, such as -EACCES, give failed either way.
      if (busAbsent(openResult) && !systemdBooted(systemdRunPath)) {
        return noSleepManager(name, "no system bus");
      }
      return failed();
    }
    // The limit is 10 seconds; a call that runs into it returns a negative result without either
    // error name tested below, and so ends as failed.
    sd_bus_set_method_call_timeout(bus.get(), kCallLimitMicroseconds);

    BusError error;
    sd_bus_message* replied = nullptr;
    const int callResult = sd_bus_call_method(bus.get(), kLoginService, kLoginPath, kLoginManager, "Inhibit",
                                              error.get(), &replied, "ssss", kInhibitWhat,
                                              program_invocation_short_name, reason.c_str(), kInhibitMode);
    const std::unique_ptr<sd_bus_message, MessageReleaser> reply(replied);
    if (callResult < 0) {
      // Here the bus itself answered that nobody owns the login name, so systemdRunPath is not
      // consulted.
      if (error.named(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.named(SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
        return noSleepManager(name, "logind is not on the system bus");
      }
      if (busAbsent(callResult) && !systemdBooted(systemdRunPath)) {
        return noSleepManager(name, "no system bus");
      }
      return failed();
    }
    int inhibitor = -1;
    if (sd_bus_message_read(reply.get(), "h", &inhibitor) < 0 || inhibitor < 0) return failed();
    // The message owns the descriptor it carried; keep a copy of our own.
    UniqueFd held(::fcntl(inhibitor, F_DUPFD_CLOEXEC, 3));
    // The copy is numbered 3 or above, so it cannot land on a standard stream, and it stays open
    // when the reply frees its own.
    if (!held) return failed();
    return {PowerAssertion::Outcome::held, std::move(held)};
  } catch (...) {
    return failed();
  }
}

}  // namespace morve
