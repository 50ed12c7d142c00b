// Nottle, the guest's copy-transaction tool: one step of an append's
// transaction per call, reported as lines on standard output; the exit
// status is 0, 64 (usage, and --help and --version, answered on standard
// error), 70, 74 or the error number of the failure.
#include <cstring>

#include "guest-copy-tool/output.h"
#include "guest-copy-tool/streams.h"
#include "guest-copy-tool/transaction.h"
#include "program-help/program_help.h"

namespace {

constexpr std::string_view kHelp =
    "usage: Nottle STEP ARGUMENT...\n"
    "The append guest's copy-transaction tool: each call runs one step of an\n"
    "append's transaction (stage, copy, copy-stream, verify-stream,\n"
    "flush-stage, commit, remove-file, remove-stage, flush-root) on the\n"
    "target's root and reports it as lines on standard output.\n"
    "Status: 0 the step was done, 64 a wrong command line (--help and --version\n"
    "too), 70 an internal failure, 74 output lost, otherwise the error number.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace nottle;
  if (const auto answered = morve::answerHelpOrVersion(
          argc, argv, {.name = "Nottle", .usage = kHelp, .status = kStatusUsage, .commandLineFixed = true})) {
    return *answered;
  }
  if (argc < 3) return kStatusUsage;
  if (!installCancelSignal()) return kStatusSoftware;
  const char* step = argv[1];
  if (std::strcmp(step, "copy-stream") == 0) return runCopyStream(argc - 1, argv + 1);
  if (std::strcmp(step, "verify-stream") == 0) return runVerifyStream(argc - 1, argv + 1);
  return runTransaction(argc - 1, argv + 1);
}
