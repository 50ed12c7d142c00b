#include "management/management_main.h"

int main(int argc, char** argv) { return morve::management::gorrinMain(argc, argv); }
