// Falvane (the writer build) and Drisk (the verifier build): one source,
// built twice. Each build carries its own identifier in its file, so the two
// files differ and each has its own code hash, from which the broker learns
// the role a carrier may take.
#include <unistd.h>

#include <string>
#include <vector>

#include "carrier/carrier_main.h"

#ifndef MORVE_CARRIER_IDENTIFIER
#error "MORVE_CARRIER_IDENTIFIER names the build: Falvane or Drisk"
#endif

// Kept in the file whatever the optimiser does: the build's identity.
[[gnu::used]] static const char kBuildIdentity[] = "MORVE_CARRIER_BUILD=" MORVE_CARRIER_IDENTIFIER;

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const morve::CarrierBuild build{MORVE_CARRIER_IDENTIFIER, MORVE_CARRIER_VERIFIER_ONLY != 0};
  const int status = morve::V2UserCarrierMain::main(arguments, build);
  ::_exit(status);
}
