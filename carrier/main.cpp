// Falvane (the writer build) and Drisk (the verifier build): one source,
// built twice. Each build carries its own identifier in its file, so the two
// files differ and each has its own code hash, from which the broker learns
// the role a carrier may take.
#include <unistd.h>

#include <string>
#include <vector>

#include "carrier/carrier_main.h"
#include "program-help/program_help.h"

#ifndef MORVE_CARRIER_IDENTIFIER
#error "MORVE_CARRIER_IDENTIFIER names the build: Falvane or Drisk"
#endif

// Kept in the file whatever the optimiser does: the build's identity.
[[gnu::used]] static const char kBuildIdentity[] = "MORVE_CARRIER_BUILD=" MORVE_CARRIER_IDENTIFIER;

namespace {

// The runtime client and the application start the carriers with a
// command line of their own making; a person asking gets it in words, with
// the status of any command line the carrier refuses.
constexpr int kCarrierFailed = 79;
constexpr std::string_view kHelp =
    "usage: " MORVE_CARRIER_IDENTIFIER " --v2-carrier --operation UUID --broker-session UUID --target-digest HEX\n"
    "         --target-generation HEX --profile-digest HEX --manifest-digest HEX --expected-uid UID\n"
    "         --expected-gid GID --expected-asid ASID --expected-rdev DEVICE --expected-bytes BYTES\n"
    "         --logical-sector 512 --kernel FILE --initrd FILE --mode MODE --s4-slot 0-3\n"
    "       " MORVE_CARRIER_IDENTIFIER " --v2-peer-probe (the same options)\n"
    "       " MORVE_CARRIER_IDENTIFIER " --v2-readonly-probe ...\n"
    "The product's carrier: bound to one operation of the daemon, it runs the Linux guest\n"
    "that writes or verifies the drive the daemon lends it. Only the product's runtime\n"
    "client and application start it. Status 79: a command line it refuses (also for\n"
    "--help and --version, whose text goes to standard error).\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = morve::answerHelpOrVersion(
          argc, argv, {.name = MORVE_CARRIER_IDENTIFIER, .usage = kHelp, .status = kCarrierFailed, .commandLineFixed = true})) {
    ::_exit(*answered);
  }
  const std::vector<std::string> arguments(argv, argv + argc);
  const morve::CarrierBuild build{MORVE_CARRIER_IDENTIFIER, MORVE_CARRIER_VERIFIER_ONLY != 0};
  const int status = morve::V2UserCarrierMain::main(arguments, build);
  ::_exit(status);
}
