// Yarrel: the source volume probe.
#include <iostream>
#include <string>
#include <vector>

#include "volume-probe/volume_probe.h"

int main(int argc, char** argv) {
  return morve::runVolumeProbe(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                               std::cerr);
}
