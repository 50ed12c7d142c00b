#include "preparation-runner/runner.h"

#include "preparation-runner/runner_frame.h"

namespace morve::runner {
namespace {

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

int runPreparationRunner(const std::vector<std::string>& arguments, int input, int output) {
  if (arguments.size() != 2 || !absolute(arguments[0]) || !absolute(arguments[1])) return kExitUsage;
  if (!writeLine(output, startupLine())) return kExitProtocol;
  std::string buffer;
  std::string line;
  for (;;) {
    const LineRead read = readRequestLine(input, buffer, line);
    if (read == LineRead::end) return 0;
    if (read != LineRead::line) {
      writeLine(output, refusal(nlohmann::json(), "RUNNER_REQUEST_INVALID"));
      return kExitProtocol;
    }
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    const auto action = request.is_object() ? request.find("action") : request.end();
    if (!request.is_object() || action == request.end() || !action->is_string()) {
      if (!writeLine(output, refusal(request, "RUNNER_REQUEST_INVALID"))) return kExitProtocol;
      continue;
    }
    if (*action == "close") {
      nlohmann::json reply = replyEnvelope(request);
      reply["accepted"] = true;
      return writeLine(output, reply) ? 0 : kExitProtocol;
    }
    if (!writeLine(output, refusal(request, "RUNNER_ACTION_UNAVAILABLE"))) return kExitProtocol;
  }
}

}  // namespace morve::runner
