// A stand-in for Marnock's append mode in the runner's tests, with its
// command line ("Marnock append --source DIR --target NAME --inspection
// FILE --filesystem ext2|ext3 --work DIR --batch UUID --operation UUID",
// the three device roots, then "--machine --await-go") and the machine
// lines it prints (core/protocol/append_progress_record.h): it tells its plan of the drive it observes
// and waits for the agreed request (the go line), it refuses a report
// that is no passed inspection as Marnock does (naming the file of an
// unfinished DCP the inspection found), runs the phases of a
// completed append and ends with its report. Its first SIGINT is the
// user's cancel: a run still before its commit ends FAILED_PRE_COMMIT. By
// the DCP folder's name: "HOLD…" holds the copy until a SIGINT comes,
// "ASKS…" has the runtime client ask for the foreground, with the agreed
// request and the plan as the real client does, and wait for it until the
// SIGINT, "FULL…" does not fit the drive, "STALE…" plans for another
// generation of the drive than the one Tarrow inspected, "STEP…" first
// brings back an earlier attempt (CLEANUP), then runs every phase, each
// held until the test opens its step (step_gate.h), and ends after the
// step "END"; "GONE…" ends before its plan, "GARBLED…" tells a plan out of
// form, and "LONG…" first prints a line of 3 MiB (far past any record).
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "core/native/target_observation.h"
#include "core/protocol/append_agreement.h"
#include "core/target/target_token.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/process_identity.h"
#include "platform/uuid.h"
#include "preparation-runner/testing/step_gate.h"

namespace {

namespace fs = std::filesystem;

volatile sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }

void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

// The file of an unfinished DCP the inspection's report names.
std::optional<std::string> unfinishedFile(const std::string& path) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (const auto found = morve::append_events::readUnfinishedDcpLine(line)) return found->path;
  }
  return std::nullopt;
}

bool passedInspection(const std::string& path) {
  std::ifstream file(path);
  std::map<std::string, bool> seen;
  for (std::string line; std::getline(file, line);) seen[line] = true;
  return seen["APPEND_READ_STATE READ_AUTHORIZATION_BEGIN"] && seen["APPEND_READ_STATE READ_AUTHORIZATION_PASS"] &&
         seen["NATIVE_APPEND_EVENT RESULT=PASS"];
}

void verdicts(const std::vector<const char*>& given) {
  for (std::size_t index = 0; index < given.size(); ++index) {
    const std::string id(morve::append_phase::kPhases.at(index).id);
    say("APPEND_PHASE_VERDICT " + std::to_string(index) + " " + id + " " + given[index]);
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

// The end of an append whose every phase passed.
int completed(const std::string& operation) {
  say("APPEND_STAGE HOST_RETURNING");
  verdicts({"ACCEPTED", "ACCEPTED", "ACCEPTED", "ACCEPTED", "ACCEPTED"});
  say("APPEND_REPORT result=COMPLETE bytes=8192 seconds=3.0 commit=COMMIT_DURABLE "
      "host_return=PASS_NATIVE_POST_RELEASE");
  say("APPEND_PASS operation=" + operation);
  return 0;
}

// The cleanup of an earlier attempt, then every phase of a completed
// append, each after its step; a cancel ends it as before the commit.
int runInSteps(const std::string& operation) {
  const auto stopped = [] { return interrupted != 0; };
  const auto phaseLine = [](int number, const std::string& said) {
    const morve::append_phase::Phase& phase = morve::append_phase::kPhases.at(static_cast<std::size_t>(number));
    say("APPEND_PHASE " + std::to_string(number) + " " + std::string(phase.id) + " " + said);
  };
  std::vector<int> order{morve::append_phase::kCleanup};
  for (int number = 0; number < morve::append_phase::kRunCount; ++number) order.push_back(number);
  for (std::size_t step = 0; step < order.size(); ++step) {
    const int number = order[step];
    if (!morve::runner::testing::awaitStep(morve::append_phase::idOf(number), stopped)) {
      return stoppedBeforeTheCommit(operation);
    }
    if (step > 0) phaseLine(order[step - 1], "RETIRED");
    phaseLine(number, "STARTED");
    if (morve::append_phase::kPhases.at(static_cast<std::size_t>(number)).countsBytes) {
      phaseLine(number, "4096/8192 BYTES");
    }
  }
  if (!morve::runner::testing::awaitStep("END", stopped)) return stoppedBeforeTheCommit(operation);
  phaseLine(order.back(), "RETIRED");
  return completed(operation);
}

// The plan's record of the drive as observed now, as Marnock tells it.
std::optional<morve::Json> plannedRecord(std::map<std::string, std::string>& named) {
  const bool given = named.contains("--sysfs-root");
  const v2_phaseb_roots roots{named["--sysfs-root"].c_str(), named["--dev-root"].c_str(),
                              named["--boot-id-file"].c_str()};
  v2_phaseb_target_observation observation{};
  if (v2_phaseb_observe_target_at(given ? &roots : nullptr, named["--target"].c_str(), &observation) != V2_PHASEB_OK) {
    return std::nullopt;
  }
  const morve::V2TargetIdentityV2 drive = morve::V2TargetIdentityV2::fromNative(observation);
  return morve::Json{{"operationId", named["--operation"]},
                     {"batchId", named["--batch"]},
                     {"batchDigest", morve::sha256Hex(std::string_view("stand-in plan " + named["--batch"]))},
                     {"targetIdentity", drive.serialSHA256()},
                     {"generation", drive.generationDigest()}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool awaitGo = !arguments.empty() && arguments.back() == "--await-go";
  if (awaitGo) arguments.pop_back();
  const bool machine = !arguments.empty() && arguments.back() == "--machine";
  if (machine) arguments.pop_back();
  std::map<std::string, std::string> named;
  for (std::size_t n = 1; n + 1 < arguments.size(); n += 2) named[arguments[n]] = arguments[n + 1];
  const bool roots = named.contains("--sysfs-root");
  if (!awaitGo || !machine || arguments.empty() || arguments[0] != "append" || arguments.size() != (roots ? 21u : 15u) ||
      named.size() != (roots ? 10u : 7u)) {
    std::cerr << "MARNOCK_USAGE the append mode's command line\n";
    return 64;
  }
  for (const char* key : {"--source", "--target", "--inspection", "--filesystem", "--work", "--batch", "--operation"}) {
    if (!named.contains(key)) return 64;
  }
  std::cerr << "stand-in arguments:";
  for (const std::string& argument : arguments) std::cerr << ' ' << argument;
  std::cerr << '\n' << std::flush;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  ::sigaction(SIGINT, &action, nullptr);

  const std::string name = fs::path(named["--source"]).filename().string();
  if (const std::optional<std::string> file = unfinishedFile(named["--inspection"])) {
    say("APPEND_REFUSED APPEND_EXISTING_DCP_UNFINISHED: " + *file + " is not whole");
    return 65;
  }
  if (!passedInspection(named["--inspection"])) {
    say("APPEND_REFUSED APPEND_INSPECTION_INVALID: the read inspector's report is no passed inspection");
    return 65;
  }
  if (name.starts_with("FULL")) {
    say("APPEND_REFUSED APPEND_DOES_NOT_FIT: " + name + " needs more than the drive's free space");
    return 65;
  }
  say("APPEND source " + name + " (8192 bytes, 3 XML documents) is not on the drive and fits its free space");
  if (name.starts_with("GONE")) {
    std::cerr << "MARNOCK_FAIL the stand-in ends before its plan\n";
    return 70;
  }
  if (name.starts_with("LONG")) say("APPEND_PLANNED " + std::string(3u << 20, '{'));
  if (name.starts_with("GARBLED")) {
    say("APPEND_PLANNED {\"operationId\":");
    std::string line;
    std::getline(std::cin, line);
    say("APPEND_NOT_STARTED operation=" + named["--operation"]);
    return 1;
  }
  std::optional<morve::Json> planned = plannedRecord(named);
  if (!planned) {
    std::cerr << "MARNOCK_FAIL the drive cannot be observed\n";
    return 70;
  }
  const std::string operation = named["--operation"];
  if (name.starts_with("STALE")) (*planned)["generation"] = std::string(64, '0');
  std::cout << morve::AppendAgreement::plannedLine(*planned) << std::flush;
  std::string line;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  const std::optional<morve::AppendAgreement::Go> go = read ? morve::AppendAgreement::readGoLine(line) : std::nullopt;
  if (!go) {
    say("APPEND_NOT_STARTED operation=" + operation);
    return 1;
  }
  const fs::path job = fs::path(named["--work"]) / ("append-" + operation);
  fs::create_directories(job);
  say("APPEND operation " + operation + ": the runtime client runs (log: " + (job / "client.log").string() + ")");
  say("APPEND_STAGE AUTHORIZING");
  if (name.starts_with("ASKS")) {
    morve::Json request = *planned;
    request["requestId"] = go->requestId;
    request["requestDigest"] = go->requestDigest;
    const morve::ProcessStartTime started = morve::processStartTime(::getpid());
    request["requester"] = {{"schema", "morve_cooperative_activation_v1"},
                            {"pid", ::getpid()},
                            {"startSeconds", started.seconds},
                            {"startMicroseconds", started.microseconds}};
    say("APPEND_ACTIVATION_REQUEST " + request.dump());
    while (!interrupted) ::usleep(20000);
    return stoppedBeforeTheCommit(operation);
  }
  say("APPEND_STAGE PREPARING");
  if (name.starts_with("STEP")) return runInSteps(operation);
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
  return completed(operation);
}
