// A program of the coordinator's tests run to its end, its standard output
// and error read together.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace morve::testing {

struct ProgramRun {
  // The exit status, -1 when a signal ended it.
  int status = -1;
  std::string output;

  // Whether a line of the output begins with `text`.
  bool hasLineStartingWith(std::string_view text) const {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(text)) return true;
    }
    return false;
  }
};

// `arguments` hold the program name first.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ChildProcess process = ChildProcess::spawn(
      program, {.arguments = arguments, .environment = environment, .descriptors = {{1, out[1]}, {2, out[1]}}});
  ::close(out[1]);
  ProgramRun run;
  std::array<char, 4096> buffer{};
  for (ssize_t count; (count = ::read(out[0], buffer.data(), buffer.size())) > 0;) run.output.append(buffer.data(), count);
  ::close(out[0]);
  const ExitStatus status = process.wait();
  run.status = status.kind == ExitStatus::Kind::exited ? status.value : -1;
  return run;
}

}  // namespace morve::testing
