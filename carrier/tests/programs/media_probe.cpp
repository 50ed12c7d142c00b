// The standalone read-only media probe as a program of its own, for the
// tests (no delivered program starts it), permitting the stand-in stick the
// build names.
#include <string>
#include <vector>

#include "carrier/probe_vm.h"

int main(int argc, char** argv) {
  const morve::V2ReadOnlyMediaProbe::PermittedDrive standIn{MORVE_STAND_IN_SERIAL_SHA256, MORVE_STAND_IN_BYTES,
                                                            MORVE_STAND_IN_PRODUCT_NAME, MORVE_STAND_IN_VENDOR_ID,
                                                            MORVE_STAND_IN_PRODUCT_ID};
  return morve::V2ReadOnlyMediaProbe::main(std::vector<std::string>(argv, argv + argc), standIn);
}
