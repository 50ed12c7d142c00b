/*
 * Hands the command line to vindleMain and exits with its result.
 */
#include "management/management_main.h"

int main(int argc, char** argv) { return morve::management::vindleMain(argc, argv); }
