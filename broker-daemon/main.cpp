#include <string>
#include <vector>

#include "broker-daemon/quenlow.h"

int main(int argc, char** argv) {
  return morve::QuenlowMain::run(std::vector<std::string>(argv, argv + argc));
}
