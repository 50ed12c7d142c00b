// Wembry: starts the append runner of its bundle with a fixed environment
// and its own arguments, and ends with the runner's status
// (entry_launcher.h). A sole "--version" is the one argument it reads: it
// names itself, not the runner that would answer it.
#include "append-tools/entry_launcher.h"
#include "program-help/program_help.h"

int main(int argc, char** argv) {
  if (const auto answered = morve::answerVersion(argc, argv, "Wembry")) return *answered;
  return morve::runEntryLauncher(argc, argv);
}
