// Tozzle: asks the user to confirm an append; 0 for "start", 2 for any
// other answer, 3 for --help and --version, 64 for a wrong command line
// (confirmation_dialog.h).
#include "append-tools/confirmation_dialog.h"
#include "program-help/program_help.h"

int main(int argc, char** argv) {
  if (const auto answered = morve::answerHelpOrVersion(
          argc, argv, {.name = "Tozzle", .usage = morve::kConfirmationHelp, .status = morve::kConfirmationHelpShown})) {
    return *answered;
  }
  return morve::runConfirmation(argc, argv);
}
