#include <string>
#include <vector>

#include "append-inspector/inspector.h"

int main(int argc, char** argv) {
  return morve::sabrette::run(std::vector<std::string>(argv, argv + argc));
}
