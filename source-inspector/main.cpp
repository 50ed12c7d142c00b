// Ombrin: the source inspector.
#include <iostream>
#include <string>
#include <vector>

#include "program-help/program_help.h"
#include "source-inspector/inspector.h"

// Answers help and version requests first with their own status, then passes the arguments after
// the program name to runInspector.
int main(int argc, char** argv) {
  if (const auto answered = morve::answerHelpOrVersion(argc, argv, {.name = "Ombrin", .usage = morve::kInspectorHelp})) {
    return *answered;
  }
  return morve::runInspector(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
