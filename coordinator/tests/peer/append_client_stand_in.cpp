// A runtime client reduced to the lines of its append run, for Marnock's
// append mode tests: "--initialize-execution-cycle" and
// "--recover-operation-service" succeed; "--append-single
// <configuration>" writes its arguments to "stand-in-arguments" beside the
// configuration and prints the stage, phase, progress and terminal lines of
// an append of the configuration's operation, as the outcome file
// "<program>.outcome" says: "complete" (exit 0), "writer-refused" (the
// WRITER phase not accepted, exit 1), "interrupt-at-copy" (it interrupts
// its parent while copying, waits for the cancel request beside its
// configuration however long that takes, and ends cancelled, exit 1), or
// "interrupt-at-cycle" (the same, but the interrupt comes while the execution
// cycle begins, before the append's client runs).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/model/append_phase.h"
#include "platform/canonical_json.h"

namespace {

namespace fs = std::filesystem;
using morve::Json;
namespace append_phase = morve::append_phase;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::string terminal(const std::string& operation, const std::string& result, int accepted, int run) {
  Json consumers = Json::array();
  for (int phase = 0; phase < run; ++phase) {
    consumers.push_back({{"phase", std::string(append_phase::idOf(phase))}, {"accepted", phase < accepted}});
  }
  const Json report{{"binding", {{"operationId", operation}}},
                    {"finalResult", result},
                    {"bytesWritten", accepted >= 2 ? 8192 : 0},
                    {"commitState", result == "COMPLETE" ? "COMMIT_DURABLE" : "PRE_COMMIT"},
                    {"hostReturn", "PASS_CANONICAL_60S"},
                    {"consumers", consumers}};
  return "APPEND_NATIVE_TERMINAL " + report.dump();
}

int appendRun(const fs::path& program, const fs::path& configuration) {
  std::ofstream(configuration.parent_path() / "stand-in-arguments") << "--append-single\n" << configuration.string() << "\n";
  const std::string outcome = fileText(program.string() + ".outcome");
  const Json document = Json::parse(fileText(configuration));
  const std::string operation = document.at("operation_uuid").get<std::string>();
  const std::string op = " operation=" + operation;
  say("RORO_MORV_STAGE=AUTHORIZING" + op);
  for (int phase = 0; phase < append_phase::kRunCount; ++phase) {
    const append_phase::Phase& each = append_phase::kPhases[static_cast<std::size_t>(phase)];
    say("RORO_MORV_STAGE=" + std::string(each.stage) + op + " phase=" + std::to_string(phase) + " phase_id=" +
        std::string(each.id));
    say("APPEND_NATIVE_PHASE_START" + op + " phase=" + std::to_string(phase));
    if (phase != 1) continue;
    say("RORO_MORV_PROGRESS=COPYING completed_bytes=4096 total_bytes=8192" + op + " phase=1 phase_id=WRITER");
    if (outcome.starts_with("writer-refused")) {
      say(terminal(operation, "FAILED_PRE_COMMIT", 1, 2));
      return 1;
    }
    if (outcome.starts_with("interrupt-at-copy") || outcome.starts_with("interrupt-at-cycle")) {
      if (outcome.starts_with("interrupt-at-copy")) ::kill(::getppid(), SIGINT);
      const fs::path request = configuration.parent_path() / "CLIENT_CANCEL_REQUEST";
      while (fileText(request) != "CANCEL " + operation + "\n") std::this_thread::sleep_for(std::chrono::milliseconds(20));
      say(terminal(operation, "CANCELLED_PRE_COMMIT", 1, 2));
      return 1;
    }
  }
  say("RORO_MORV_STAGE=HOST_RETURNING" + op);
  say(terminal(operation, "COMPLETE", 5, 5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--initialize-execution-cycle" && argc == 2) {
    if (fileText(std::string(argv[0]) + ".outcome").starts_with("interrupt-at-cycle")) ::kill(::getppid(), SIGINT);
    return 0;
  }
  if (command == "--recover-operation-service" && argc == 2) return 0;
  if (command == "--append-single" && argc == 3) return appendRun(argv[0], argv[2]);
  std::cerr << "append client stand-in: unexpected command line\n";
  return 64;
}
