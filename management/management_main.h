// The entries of the removal tool Vindle and of its installation build
// Gorrin: one fixed operation per run, one answer (a JSON reply on standard
// output, or one failure code on standard error and status 78).
#pragma once

namespace morve::management {

int vindleMain(int argc, char** argv);
int gorrinMain(int argc, char** argv);

}  // namespace morve::management
