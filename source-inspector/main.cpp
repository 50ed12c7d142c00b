// Ombrin: the source inspector.
#include <iostream>
#include <string>
#include <vector>

#include "source-inspector/inspector.h"

int main(int argc, char** argv) {
  return morve::runInspector(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
