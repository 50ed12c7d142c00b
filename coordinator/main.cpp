// Marnock: see coordinator.h for its command line, append_mode.h for its
// append mode, machine_mode.h for its machine mode, and initrd_check.h for the broker's "validate-initrd" command.
#include <iostream>
#include <span>
#include <string_view>
#include <vector>

#include "coordinator/append_mode.h"
#include "coordinator/append_plan.h"
#include "coordinator/coordinator.h"
#include "coordinator/initrd_check.h"
#include "coordinator/machine_mode.h"
#include "core/protocol/machine_batch.h"
#include "program-help/program_help.h"

int main(int argc, char** argv) {
  if (const auto answered = morve::answerHelpOrVersion(argc, argv, {.name = "Marnock", .usage = morve::coordinator::help()})) {
    return *answered;
  }
  // "Marnock append --version"; the append mode answers its own --help.
  if (argc >= 2 && std::string_view(argv[1]) == morve::coordinator::kAppendCommand) {
    if (const auto answered = morve::answerVersion(argc - 1, argv + 1, "Marnock")) return *answered;
  }
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == morve::coordinator::kValidateInitrdCommand) {
    return morve::coordinator::validateInitrdInstalled(std::span(arguments).subspan(1), std::cerr);
  }
  if (!arguments.empty() && arguments.front() == morve::coordinator::kAppendCommand) {
    return morve::coordinator::runAppend(std::span(arguments).subspan(1));
  }
  if (!arguments.empty() && arguments.front() == morve::MachineBatch::kCommandWord) {
    return morve::coordinator::runMachine(std::span(arguments).subspan(1));
  }
  return morve::coordinator::runCoordinator(arguments);
}
