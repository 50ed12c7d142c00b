// Stands in for the append runner (the bundle's private interpreter on its
// runner script), which the product does not ship yet: prints each
// argument and each environment entry on a line of its own, and ends with
// the status an argument "exit-status=N" names (0 without one).
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  int status = 0;
  for (int index = 0; index < argc; ++index) {
    std::printf("argument %s\n", argv[index]);
    if (std::strncmp(argv[index], "exit-status=", 12) == 0) status = std::atoi(argv[index] + 12);
  }
  for (char** entry = environ; *entry != nullptr; ++entry) std::printf("environment %s\n", *entry);
  return status;
}
