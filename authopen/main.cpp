// morve-authopen: see authopen.h for the exchange.
#include <cstddef>
#include <span>

#include "authopen/authopen.h"

int main(int argc, char** argv) {
  return morve::authopen::runProgram(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}
