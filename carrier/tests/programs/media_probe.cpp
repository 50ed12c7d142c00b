// The standalone read-only media probe as a program of its own, for the
// tests (no delivered program starts it).
#include <string>
#include <vector>

#include "carrier/probe_vm.h"

int main(int argc, char** argv) {
  return morve::V2ReadOnlyMediaProbe::main(std::vector<std::string>(argv, argv + argc));
}
