// Sabrette: the append read inspector (inspector.h).
#include <string>
#include <vector>

#include "append-inspector/inspector.h"
#include "program-help/program_help.h"

// An answered --help or --version ends the program here, before run() could refuse the caller or
// look for a request file.
int main(int argc, char** argv) {
  if (const auto answered =
          morve::answerHelpOrVersion(argc, argv, {.name = "Sabrette", .usage = morve::sabrette::kSabretteHelp})) {
    return *answered;
  }
  return morve::sabrette::run(std::vector<std::string>(argv, argv + argc));
}
