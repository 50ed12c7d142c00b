#include <string>
#include <vector>

#include "source-reader/source_session.h"

int main(int argc, char** argv) { return morve::hathel::runSession(std::vector<std::string>(argv, argv + argc)); }
