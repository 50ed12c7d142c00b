// A stand-in for Marnock's append mode in the runner's tests, with its
// command line ("Marnock append --source DIR --target NAME --inspection
// FILE --filesystem ext2|ext3 --work DIR" and the three device roots) and
// the lines it prints (coordinator/append_watch.h): it refuses a report
// that is no passed inspection as Marnock does, runs the phases of a
// completed append and ends with its report. Its first SIGINT is the
// user's cancel: a run still before its commit ends FAILED_PRE_COMMIT. By
// the DCP folder's name: "HOLD…" holds the copy until a SIGINT comes,
// "ASKS…" has the runtime client ask for the foreground and wait for it
// until the SIGINT, "FULL…" does not fit the drive.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/uuid.h"

namespace {

namespace fs = std::filesystem;

volatile sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }

void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

bool passedInspection(const std::string& path) {
  std::ifstream file(path);
  std::map<std::string, bool> seen;
  for (std::string line; std::getline(file, line);) seen[line] = true;
  return seen["APPEND_READ_STATE READ_AUTHORIZATION_BEGIN"] && seen["APPEND_READ_STATE READ_AUTHORIZATION_PASS"] &&
         seen["NATIVE_APPEND_EVENT RESULT=PASS"];
}

void verdicts(const std::vector<const char*>& given) {
  const char* ids[] = {"INSPECTOR", "WRITER", "VERIFIER", "COMMIT", "FINAL_READ", "CLEANUP"};
  for (std::size_t index = 0; index < given.size(); ++index) {
    say("APPEND_PHASE_VERDICT " + std::to_string(index) + " " + ids[index] + " " + given[index]);
  }
}

int stoppedBeforeTheCommit(const std::string& operation) {
  say("APPEND_CANCEL_REQUESTED operation=" + operation);
  say("APPEND_STAGE HOST_RETURNING");
  verdicts({"ACCEPTED", "REFUSED", "NOT_RUN", "NOT_RUN", "NOT_RUN", "ACCEPTED"});
  say("APPEND_REPORT result=FAILED_PRE_COMMIT bytes=4096 seconds=2.0 commit=PRE_COMMIT "
      "host_return=PASS_NATIVE_POST_RELEASE");
  say("APPEND_FAILED operation=" + operation + " reason=the append ended FAILED_PRE_COMMIT");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::map<std::string, std::string> named;
  for (std::size_t n = 1; n + 1 < arguments.size(); n += 2) named[arguments[n]] = arguments[n + 1];
  const bool roots = named.contains("--sysfs-root");
  if (arguments.empty() || arguments[0] != "append" || arguments.size() != (roots ? 17u : 11u) ||
      named.size() != (roots ? 8u : 5u)) {
    std::cerr << "MARNOCK_USAGE the append mode's command line\n";
    return 64;
  }
  for (const char* key : {"--source", "--target", "--inspection", "--filesystem", "--work"}) {
    if (!named.contains(key)) return 64;
  }
  std::cerr << "stand-in arguments:";
  for (const std::string& argument : arguments) std::cerr << ' ' << argument;
  std::cerr << '\n' << std::flush;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  ::sigaction(SIGINT, &action, nullptr);

  const std::string name = fs::path(named["--source"]).filename().string();
  if (!passedInspection(named["--inspection"])) {
    say("APPEND_REFUSED APPEND_INSPECTION_INVALID: the read inspector's report is no passed inspection");
    return 65;
  }
  if (name.starts_with("FULL")) {
    say("APPEND_REFUSED APPEND_DOES_NOT_FIT: " + name + " needs more than the drive's free space");
    return 65;
  }
  say("APPEND source " + name + " (8192 bytes, 3 XML documents) is not on the drive and fits its free space");
  const std::string operation = morve::Uuid::random().lowercase();
  const fs::path job = fs::path(named["--work"]) / ("append-" + operation);
  fs::create_directories(job);
  say("APPEND operation " + operation + ": the runtime client runs (log: " + (job / "client.log").string() + ")");
  say("APPEND_STAGE AUTHORIZING");
  if (name.starts_with("ASKS")) {
    say("APPEND_ACTIVATION_REQUEST {\"batchDigest\":\"" + std::string(64, 'b') + "\",\"batchId\":\"" + operation +
        "\",\"generation\":\"" + std::string(64, 'd') + "\",\"operationId\":\"" + operation +
        "\",\"requestDigest\":\"" + std::string(64, 'e') + "\",\"requestId\":\"" + operation +
        "\",\"requester\":{\"pid\":" + std::to_string(::getpid()) +
        ",\"schema\":\"morve_cooperative_activation_v1\",\"startMicroseconds\":1,\"startSeconds\":2},"
        "\"targetIdentity\":\"" + std::string(64, 'c') + "\"}");
    while (!interrupted) ::usleep(20000);
    return stoppedBeforeTheCommit(operation);
  }
  say("APPEND_STAGE PREPARING");
  say("APPEND_PHASE 0 INSPECTOR STARTED");
  say("APPEND_PHASE 0 INSPECTOR RETIRED");
  say("APPEND_PHASE 1 WRITER STARTED");
  say("APPEND_PHASE 1 WRITER 4096/8192 BYTES");
  if (name.starts_with("HOLD")) {
    while (!interrupted) ::usleep(20000);
  }
  if (interrupted) return stoppedBeforeTheCommit(operation);
  say("APPEND_PHASE 1 WRITER 8192/8192 BYTES");
  const char* phases[] = {"2 VERIFIER", "3 COMMIT", "4 FINAL_READ"};
  say("APPEND_PHASE 1 WRITER RETIRED");
  for (const char* phase : phases) {
    say(std::string("APPEND_PHASE ") + phase + " STARTED");
    say(std::string("APPEND_PHASE ") + phase + " RETIRED");
  }
  say("APPEND_STAGE HOST_RETURNING");
  verdicts({"ACCEPTED", "ACCEPTED", "ACCEPTED", "ACCEPTED", "ACCEPTED"});
  say("APPEND_REPORT result=COMPLETE bytes=8192 seconds=3.0 commit=COMMIT_DURABLE "
      "host_return=PASS_NATIVE_POST_RELEASE");
  say("APPEND_PASS operation=" + operation);
  return 0;
}
