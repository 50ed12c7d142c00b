// Stands in for the append runner (the batch coordinator Marnock's append
// mode) in the launcher's tests: prints each
// argument and each environment entry on a line of its own, and ends with
// the status an argument "exit-status=N" names (0 without one). With the
// argument "wait-for-signal" it then prints "ready <pid>" and waits until a
// signal ends it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  int status = 0;
  bool waitForSignal = false;
  for (int index = 0; index < argc; ++index) {
    std::printf("argument %s\n", argv[index]);
    if (std::strncmp(argv[index], "exit-status=", 12) == 0) status = std::atoi(argv[index] + 12);
    if (std::strcmp(argv[index], "wait-for-signal") == 0) waitForSignal = true;
  }
  for (char** entry = environ; *entry != nullptr; ++entry) std::printf("environment %s\n", *entry);
  if (waitForSignal) {
    std::printf("ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return status;
}
