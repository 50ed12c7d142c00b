// Tozzle: asks the user to confirm an append; 0 for "start", 2 for any
// other answer, 64 for a wrong command line (confirmation_dialog.h).
#include "append-tools/confirmation_dialog.h"

int main(int argc, char** argv) { return morve::runConfirmation(argc, argv); }
