// Yarrel: the source volume probe.
#include <iostream>
#include <string>
#include <vector>

#include "program-help/program_help.h"
#include "volume-probe/volume_probe.h"

int main(int argc, char** argv) {
  if (const auto answered = morve::answerHelpOrVersion(argc, argv, {.name = "Yarrel", .usage = morve::kVolumeProbeHelp})) {
    return *answered;
  }
  // The program's own name is left out, so the probe counts only the user's arguments. Its result
  // becomes the exit status.
  return morve::runVolumeProbe(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                               std::cerr);
}
