#include "broker-daemon/quenlow.h"

#include <exception>
#include <memory>

#include "broker-daemon/daemon_body.h"
#include "platform/authz.h"
#include "platform/authz_service.h"

namespace morve::QuenlowMain {

bool acceptsCommandLine(const std::vector<std::string>& arguments) {
  return arguments.size() == 2 && arguments[1] == serviceOption;
}

int run(const std::vector<std::string>& arguments) {
  if (!acceptsCommandLine(arguments)) return wrongCommandLine;
  try {
    std::shared_ptr<QuenlowDaemon::Services> services = QuenlowDaemon::start(QuenlowDaemon::installedProductOptions());
    // The forms the users' sessions hand the broker are minted and checked
    // here, in the one root process that imports them.
    static AuthorizationRegistry forms;
    static const std::unique_ptr<AuthorizationService> authorization =
        AuthorizationService::start(forms, AuthorizationServicePolicy{});
    QuenlowDaemon::serve(std::move(services));
  } catch (const std::exception&) {
    // The failing step has logged what it refused; the entry only ends.
    return startupFailed;
  }
}

}  // namespace morve::QuenlowMain
