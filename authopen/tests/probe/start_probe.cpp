// Installed in place of the authorized-open tool by the tests: writes what it
// was started with (arguments, environment, the bytes of standard input)
// into "<its own file>.report", then answers as the device path asks:
//   /dev/sdx  the device opened read-write, replied as a success, and then
//             the probe kills itself;
//   /dev/sdy  no reply at all;
//   /dev/sdz  a success reply carrying a descriptor, but exit status 1;
//   otherwise a refusal (0, EPERM) and exit status 1.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/native/descriptor_frame.h"

extern char** environ;

namespace {

void reply(std::uint8_t error, int fd) {
  const std::uint8_t body[2] = {0, error};
  morve::sendFrame(1, body, fd);
}

}  // namespace

int main(int argc, char** argv) {
  char self[PATH_MAX + 1] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, PATH_MAX);
  if (length <= 0) return 2;
  std::string report;
  for (int index = 0; index < argc; ++index) report += std::string("arg=") + argv[index] + "\n";
  for (char** entry = environ; *entry != nullptr; ++entry) report += std::string("env=") + *entry + "\n";
  std::string input;
  unsigned char buffer[64];
  ssize_t got;
  while ((got = ::read(0, buffer, sizeof buffer)) > 0 && input.size() < 4096) {
    input.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
  }
  report += "input=";
  for (const char c : input) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
    report += hex;
  }
  report += "\n";
  FILE* file = std::fopen((std::string(self) + ".report").c_str(), "w");
  if (file == nullptr) return 2;
  std::fputs(report.c_str(), file);
  std::fclose(file);

  const std::string path = argc == 6 ? argv[5] : "";
  if (path == "/dev/sdx") {
    const std::string installed = "/usr/libexec/morve-authopen";
    const std::string root = std::string(self).substr(0, std::strlen(self) - installed.size());
    reply(0, ::open((root + path).c_str(), O_RDWR | O_CLOEXEC));
    ::kill(::getpid(), SIGKILL);
  }
  if (path == "/dev/sdy") return 1;
  if (path == "/dev/sdz") {
    reply(0, 0);
    return 1;
  }
  reply(1, -1);
  return 1;
}
