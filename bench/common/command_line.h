// The benchmarks' command lines, in the GNU form: "--help" prints the usage
// and what the benchmark measures on standard output and ends with 0; a
// wrong command line prints why and the usage on standard error and ends
// with 64.
#pragma once

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace morve::bench {

inline constexpr int kExitUsage = 64;

struct CommandLine {
  const char* usage;        // "usage: <program> ..."
  const char* description;  // what it measures and needs, lines ended by "\n"
};

// 0 after printing the help when the one argument is "--help" or "-h";
// nothing otherwise.
inline std::optional<int> answeredHelp(int argc, char** argv, const CommandLine& line) {
  if (argc != 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0)) return std::nullopt;
  std::printf("%s\n\n%s", line.usage, line.description);
  return 0;
}

inline int usageError(const CommandLine& line, const std::string& why) {
  std::fprintf(stderr, "%s\n%s\nTry '--help' for more.\n", why.c_str(), line.usage);
  return kExitUsage;
}

}  // namespace morve::bench
