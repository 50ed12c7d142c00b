// A stand-in for Marnock's machine mode in the runner's tests: it reads the
// job file, says two lines that are no event of their form (which the
// runner must leave aside), then "planned" for its targets (itself as the
// requester), and
// after "go" says "activation" and runs every target to its return, writing
// each job's configuration and report where Marnock does. With the label
// "HOLD" it holds every target in its copy until a command comes: a
// target's cancel returns that target cancelled and lets the others
// complete; "cancel" or the end of the input returns all cancelled. With
// the label "VANISH" it ends after "activation" without a word more. With
// the label "STEP" it runs its one target through every stage the runtime
// client tells, from PREPARING to HOST_RETURNING, each held until the test
// opens its step (step_gate.h), its drive's return waited on as Marnock
// says it ("waiting", 20 s of 180 s), and ends after the step "END".
//
// "machine --inspect NAME [device roots]" says "inspected" for a stick the
// device tree shows, with one DCP folder "Feature_FTR", or "refused" with
// the text of the file "inspection-refusal" beside the stand-in when there
// is one, or never ends beside a file "inspection-hang"; a name the tree
// does not show is refused as Marnock refuses it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "core/model/carrier_progress.h"
#include "core/protocol/machine_batch.h"
#include "platform/process_identity.h"
#include "preparation-runner/testing/step_gate.h"

namespace {

namespace fs = std::filesystem;
using morve::Json;
namespace MachineBatch = morve::MachineBatch;
namespace CarrierProgress = morve::CarrierProgress;
namespace event = MachineBatch::event;

void say(const Json& line) { std::cout << line.dump() << '\n' << std::flush; }

std::optional<MachineBatch::Command> nextCommand() {
  for (std::string line; std::getline(std::cin, line);) {
    if (auto command = MachineBatch::readCommand(line)) return command;
  }
  return std::nullopt;
}

Json jobEvent(std::string_view name, std::size_t slot, const MachineBatch::Job& job, Json fields = Json::object()) {
  fields["slot"] = slot;
  fields["operationId"] = job.targets[slot].operationId;
  return MachineBatch::eventOf(name, std::move(fields));
}

// The first target through every stage, each after its step; the others
// are skipped.
int runInSteps(const MachineBatch::Job& job, const fs::path& folder) {
  namespace testing = morve::runner::testing;
  const fs::path jobFolder = folder / "job0";
  fs::create_directories(jobFolder);
  std::ofstream(jobFolder / "S4_CONFIG.json") << Json{{"operation_uuid", job.targets[0].operationId}}.dump();
  for (const char* stage : {"PREPARING", "FORMATTING", "COPYING", "VERIFYING", "HOST_RETURNING"}) {
    testing::awaitStep(stage);
    say(jobEvent(event::stage, 0, job, {{"stage", stage}}));
    if (std::string_view(stage) == "COPYING" || std::string_view(stage) == "VERIFYING") {
      const CarrierProgress::Phase phase =
          std::string_view(stage) == "COPYING" ? CarrierProgress::Phase::writer : CarrierProgress::Phase::verifier;
      say(jobEvent(event::progress, 0, job, CarrierProgress::Sample{phase, 4096, 8192}.toJson()));
    }
  }
  say(jobEvent(event::waiting, 0, job, {{"wait", "HOST_RETURN"}, {"waitedSeconds", 20}, {"limitSeconds", 180}}));
  testing::awaitStep("END");
  const fs::path report = jobFolder / "report.txt";
  std::ofstream(report) << "written and verified\n";
  say(jobEvent(event::report, 0, job, {{"path", report.string()}, {"outcome", "success"}}));
  say(jobEvent(event::returned, 0, job, {{"result", "success"}}));
  Json finished = Json::array({{{"slot", 0}, {"result", "success"}, {"reason", ""}}});
  for (std::size_t slot = 1; slot < job.targets.size(); ++slot) {
    finished.push_back({{"slot", slot}, {"result", "skipped"}, {"reason", ""}});
  }
  say(MachineBatch::eventOf(event::finished, {{"batchState", "closed"}, {"passed", true}, {"targets", finished}}));
  return 0;
}

int run(const MachineBatch::Job& job) {
  const std::string digest(64, 'f');
  const auto started = morve::processStartTime(::getpid());
  const Json requester = MachineBatch::requesterRecord(::getpid(), started.seconds, started.microseconds);
  Json targets = Json::array();
  for (std::size_t slot = 0; slot < job.targets.size(); ++slot) {
    targets.push_back({{"slot", slot},
                       {"operationId", job.targets[slot].operationId},
                       {"jobId", "job" + std::to_string(slot)},
                       {"attemptId", "attempt-1"},
                       {"stableIdentity", std::string(63, 'c') + std::to_string(slot)},
                       {"generation", std::string(63, 'd') + std::to_string(slot)},
                       {"targetToken", std::string(63, 'c') + std::to_string(slot)},
                       {"serialSHA256", job.targets[slot].serialSHA256},
                       {"capacity", 67108864},
                       {"logicalSector", 512},
                       {"model", "Stick"},
                       {"currentBSD", job.targets[slot].name}});
  }
  // Lines that are no event of their form come first: the runner leaves
  // them aside (a word of text, and a progress whose slot is a text).
  std::cout << "MORV preparing the batch\n" << std::flush;
  say(MachineBatch::eventOf(event::progress, {{"slot", "0"}, {"completedBytes", 1}, {"totalBytes", 2}}));
  say(MachineBatch::eventOf(event::planned, {{"batchId", job.operationId},
                                             {"batchDigest", digest},
                                             {"execution", job.execution},
                                             {"filesystem", job.filesystem == "ext2" ? "EXT2" : "EXT3"},
                                             {"sourceNames", {job.sourceStick.empty() ? fs::path(job.source).filename().string()
                                                                                 : std::string("Feature_FTR")}},
                                             {"sourceBytes", 8192},
                                             {"targets", targets},
                                             {"requester", requester}}));
  const std::optional<MachineBatch::Command> go = nextCommand();
  const fs::path folder = fs::path(job.session) / ("operation-" + job.operationId);
  Json finished = Json::array();
  const auto end = [&](std::size_t slot, const std::string& result) {
    say(jobEvent(event::returned, slot, job, {{"result", result}}));
    finished.push_back({{"slot", slot}, {"result", result}, {"reason", result == "cancelled" ? "TARGET_CANCEL" : ""}});
  };
  if (!go || go->kind != MachineBatch::CommandKind::go) {
    for (std::size_t slot = 0; slot < job.targets.size(); ++slot) {
      finished.push_back({{"slot", slot}, {"result", "skipped"}, {"reason", ""}});
    }
    say(MachineBatch::eventOf(event::finished, {{"batchState", "cancelled"}, {"passed", false}, {"targets", finished}}));
    return 1;
  }
  say(MachineBatch::eventOf(event::activation, {{"request", {{"schema", MachineBatch::kActivationSchema},
                                                             {"requestId", go->requestId},
                                                             {"requestDigest", go->requestDigest},
                                                             {"batchId", job.operationId},
                                                             {"batchDigest", digest},
                                                             {"requester", requester}}}}));
  if (job.label == "VANISH") return 9;
  if (job.label == "STEP") return runInSteps(job, folder);
  for (std::size_t slot = 0; slot < job.targets.size(); ++slot) {
    const fs::path jobFolder = folder / ("job" + std::to_string(slot));
    fs::create_directories(jobFolder);
    std::ofstream(jobFolder / "S4_CONFIG.json") << Json{{"operation_uuid", job.targets[slot].operationId}}.dump();
    for (const char* stage : {"FORMATTING", "COPYING"}) say(jobEvent(event::stage, slot, job, {{"stage", stage}}));
    say(jobEvent(event::progress, slot, job,
                 CarrierProgress::Sample{CarrierProgress::Phase::writer, 4096, 8192}.toJson()));
  }
  std::optional<std::size_t> cancelled;
  bool all = false;
  if (job.label == "HOLD") {
    const std::optional<MachineBatch::Command> command = nextCommand();
    all = !command || command->kind != MachineBatch::CommandKind::cancelTarget;
    for (std::size_t slot = 0; command && !all && slot < job.targets.size(); ++slot) {
      if (job.targets[slot].operationId == command->operationId) cancelled = slot;
    }
  }
  bool passed = true;
  for (std::size_t slot = 0; slot < job.targets.size(); ++slot) {
    if (all || cancelled == slot) {
      passed = false;
      end(slot, "cancelled");
      continue;
    }
    say(jobEvent(event::stage, slot, job, {{"stage", "VERIFYING"}}));
    const fs::path report = folder / ("job" + std::to_string(slot)) / "report.txt";
    std::ofstream(report) << "written and verified\n";
    say(jobEvent(event::report, slot, job, {{"path", report.string()}, {"outcome", "success"}}));
    end(slot, "success");
  }
  say(MachineBatch::eventOf(event::finished,
                            {{"batchState", "closed"}, {"passed", passed}, {"targets", finished}}));
  return passed ? 0 : 1;
}

int inspect(const fs::path& self, const std::string& name, const std::string& sysfsRoot) {
  // An inspection that never ends, until it is stopped.
  if (fs::exists(self.parent_path() / "inspection-hang")) {
    for (;;) ::pause();
  }
  std::ifstream refusal(self.parent_path() / "inspection-refusal");
  if (std::string reason; refusal && std::getline(refusal, reason)) {
    say(MachineBatch::eventOf(event::refused, {{"reason", reason}}));
    return 65;
  }
  if (!fs::exists(fs::path(sysfsRoot) / "block" / name)) {
    say(MachineBatch::eventOf(event::refused, {{"reason", "SOURCE_NOT_A_USB_DISK: " + name}}));
    return 65;
  }
  say(MachineBatch::eventOf(event::inspected,
                            {{"sourceStick", name}, {"sourceNames", {"Feature_FTR"}}, {"sourceBytes", 8192}}));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == MachineBatch::kCommandWord && std::string(argv[2]) == "--inspect") {
    if (argc != 4 && argc != 10) return 64;
    return inspect(argv[0], argv[3], argc == 10 ? argv[5] : "/sys");
  }
  if (argc != 4 || std::string(argv[1]) != MachineBatch::kCommandWord) return 64;
  std::ifstream file(argv[3]);
  std::stringstream text;
  text << file.rdbuf();
  return run(MachineBatch::Job::fromJson(Json::parse(text.str())));
}
