// morve-authopen: see authopen.h for the exchange.

#include <cstdlib>
#include <span>

#include "authopen/authopen.h"

int main(int argc, char** argv) {
  // Nothing of the caller's environment may steer a tool that opens disks.
  ::clearenv();
  const auto request = morve::authopen::parseArguments(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  const int error = morve::authopen::runAuthorizedOpen(request, 0, 1, morve::authopen::toolSystemRoot());
  return error == 0 ? morve::authopen::kExitOpened : morve::authopen::kExitRefused;
}
