// Wembry: starts the append runner of its bundle with a fixed environment
// and its own arguments, and ends with the runner's status
// (entry_launcher.h).
#include "append-tools/entry_launcher.h"

int main(int argc, char** argv) { return morve::runEntryLauncher(argc, argv); }
