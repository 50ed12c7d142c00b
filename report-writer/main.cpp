// Pellory: the report writer.
#include <unistd.h>

#include <string>
#include <vector>

#include "program-help/program_help.h"
#include "report-writer/command_stream.h"

namespace {

// Its command line is the report writer's own, fixed: "--help" and
// "--version" are refused as any other argument is, with their answer.
constexpr std::string_view kHelp =
    "usage: Pellory --operation-record\n"
    "Writes one operation's diagnostic and text report: Marnock and the\n"
    "application start it and tell it each stage as one JSON command line on\n"
    "standard input; it answers each with one JSON line.\n"
    "Status: 0 at the end of its input, 64 a wrong command line (--help and\n"
    "--version too), 65 to 68 a refused input line.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = morve::answerHelpOrVersion(
          argc, argv,
          {.name = "Pellory", .usage = kHelp, .status = morve::kReportWriterUsage, .commandLineFixed = true})) {
    return *answered;
  }
  return morve::runReportWriter(std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO, STDOUT_FILENO);
}
