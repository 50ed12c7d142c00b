// Tarrow, the preparation runner (runner.h).
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "preparation-runner/runner.h"
#include "program-help/program_help.h"

int main(int argc, char** argv) {
  if (const auto answered =
          morve::answerHelpOrVersion(argc, argv, {.name = "Tarrow", .usage = morve::runner::kPreparationRunnerHelp})) {
    return *answered;
  }
  // Every write is checked: a reader gone (the application, or a Marnock
  // that ended) is an answer, not the end of the runner and its job.
  ::signal(SIGPIPE, SIG_IGN);
  return morve::runner::runPreparationRunner(std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO,
                                             STDOUT_FILENO);
}
