// The application's model without a window, as the session user runs it:
// the workspace of the installed bundle with the disk services, the
// service's admission and the verified foreground hand-over Ambrel gives
// it, driven as the user drives the main screen: the DCP folder added, the
// disks listed, the named sticks selected in Parallel, the start, the
// destructive confirmation accepted, optionally one target cancelled, and
// the result with its reports and timings. With --append the one named
// stick, which already holds ext3, gets the DCP added instead: the append
// chosen, its confirmation with the free space the runner read accepted,
// and the presented result (with --cancel-first, the user's cancel once
// the copy began; with --probe, the stick is first read by the writer
// carrier's read-only probe, as the window reads a drive whose Linux file
// system it cannot tell). With --source-stick NAME in place of --dcp the listed
// stick NAME is loaded as the source disk (the runner reads its packages)
// and written in Serial onto the one target. Each milestone is one line
// "MODEL <name> <json>" on standard output; a failure ends with
// "MODEL_FAIL <why>" and status 1.
//
//   morve-e2e-model --bundle APP --work DIR --dcp DIR|--source-stick NAME --target NAME...
//                   [--label LABEL] [--cancel-first] [--append [--probe]]
#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "disk-listing/media_listing.h"
#include "disk-listing/read_only_probe.h"
#include "strings/localization.h"
#include "app/system/distribution_runtime.h"
#include "e2e/tests/model/session_workspace.h"
#include "platform/clock.h"
#include "app/model/testing/published_state.h"

namespace {

using morve::app::testing::publishedState;
namespace runner_phase = morve::runner_phase;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using morve::app::CanonicalWorkspace;
using morve::e2e::session::say;

struct Arguments {
  std::string bundle;
  std::string work;
  std::string dcp;
  std::string sourceStick;
  std::vector<std::string> targets;
  std::string label = "MORVE_E2E";
  bool cancelFirst = false;
  bool append = false;
  bool probe = false;
};

Arguments parse(int argc, char** argv) {
  Arguments parsed;
  for (int n = 1; n < argc; ++n) {
    const std::string word = argv[n];
    const auto value = [&]() -> std::string {
      if (n + 1 >= argc) throw std::runtime_error("no value after " + word);
      return argv[++n];
    };
    if (word == "--bundle") parsed.bundle = value();
    else if (word == "--work") parsed.work = value();
    else if (word == "--dcp") parsed.dcp = value();
    else if (word == "--source-stick") parsed.sourceStick = value();
    else if (word == "--target") parsed.targets.push_back(value());
    else if (word == "--label") parsed.label = value();
    else if (word == "--cancel-first") parsed.cancelFirst = true;
    else if (word == "--append") parsed.append = true;
    else if (word == "--probe") parsed.probe = true;
    else throw std::runtime_error("unknown argument " + word);
  }
  if (parsed.bundle.empty() || parsed.work.empty() || parsed.dcp.empty() == parsed.sourceStick.empty() ||
      parsed.targets.empty()) {
    throw std::runtime_error("--bundle, --work, --dcp or --source-stick, and --target are needed");
  }
  if (!parsed.sourceStick.empty() && (parsed.append || parsed.targets.size() != 1)) {
    throw std::runtime_error("a source stick is written onto one target");
  }
  if (parsed.append && parsed.targets.size() != 1) throw std::runtime_error("an append has one target");
  if (parsed.probe && !parsed.append) throw std::runtime_error("--probe reads the append's stick");
  return parsed;
}

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Road {
 public:
  Road(const Arguments& arguments) : arguments_(arguments), workspace_(morve::e2e::session::workspaceOptions(arguments.bundle, arguments.work, handedTo_)) {}

  void run() {
    workspace_.inspectServiceOnStartup();
    turnUntil("the service's inspection", [&] { return !workspace_.startupInspectionInProgress(); });
    if (arguments_.sourceStick.empty()) {
      workspace_.addFolderURLs({arguments_.dcp});
      turnUntil("the folder",
                [this] { return !workspace_.requesting() && workspace_.sources().pendingFolderSelections() == 0; });
      if (!workspace_.sourceClassificationReady()) fail("the DCP folder is not ready");
    }
    workspace_.refreshMedia();
    turnUntil("the media", idle());
    say("media", morve::RunnerMessages::toJson(workspace_.media()));
    if (!arguments_.sourceStick.empty()) loadSourceStick();
    std::vector<std::string> serials;
    for (const std::string& name : arguments_.targets) serials.push_back(serialOf(name));
    if (arguments_.probe) probe(arguments_.targets.front());
    if (arguments_.append) return runAppend(serials.front());
    workspace_.setFilesystem("EXT3");
    using morve::RunnerMessages::JobExecution;
    workspace_.setExecution(arguments_.sourceStick.empty() ? JobExecution::parallel : JobExecution::serial);
    workspace_.setVolumeLabel(arguments_.label);
    workspace_.setOrderedTargets(serials);
    workspace_.observeSelectionIdentity("e2e-selection");
    workspace_.start();
    turnUntil("the start", [&] {
      return !workspace_.service().admissionInProgress() && !workspace_.targetSnapshotInProgress() && idle()();
    });
    if (!workspace_.busy()) fail("the start did not begin");
    pollUntil("the confirmation", [&] { return workspace_.destructiveConfirmation().has_value() || ended(); });
    if (ended()) fail("the job ended before its confirmation");
    const std::string request = workspace_.destructiveConfirmation()->id;
    say("confirmation", {{"id", request},
                         {"targets", workspace_.destructiveConfirmation()->targets.size()},
                         {"namesRequester", workspace_.destructiveConfirmation()->activationRequester.has_value()}});
    workspace_.decideDestructiveConfirmation(true);
    pollUntil("the activation", [&] { return workspace_.yieldedMorvRequest() == request || ended(); });
    say("activation", {{"yielded", workspace_.yieldedMorvRequest() == request}, {"handedTo", handedTo_}});
    if (arguments_.cancelFirst) cancelFirst(serials.front());
    pollUntil("the result", [&] { return ended() && !workspace_.busy(); });
    say("result", resultOf(serials));
  }

  // As the main screen's Append: the one stick and its own file system.
  void runAppend(const std::string& serial) {
    workspace_.setOrderedTargets({serial});
    workspace_.setExistingFilesystem("EXT3");
    workspace_.setOperation(morve::RunnerMessages::JobOperation::append);
    workspace_.observeSelectionIdentity("e2e-selection");
    workspace_.start();
    turnUntil("the start", [&] { return !workspace_.service().admissionInProgress() && idle()(); });
    if (!workspace_.busy()) fail("the start did not begin");
    pollUntil("the confirmation", [&] { return workspace_.destructiveConfirmation().has_value() || ended(); });
    if (ended()) fail("the job ended before its confirmation");
    const auto& confirmation = *workspace_.destructiveConfirmation();
    const auto& observed = workspace_.appendCapacityObservation();
    say("confirmation", {{"id", confirmation.id},
                         {"operation", confirmation.operation},
                         {"targets", confirmation.targets.size()},
                         {"availableBytes", confirmation.availableBytes ? Json(*confirmation.availableBytes) : Json()},
                         {"observed", observed ? Json(observed->available) : Json()}});
    workspace_.decideDestructiveConfirmation(true);
    // --cancel-first: the user's cancel once the copy began.
    if (arguments_.cancelFirst) {
      pollUntil("the copy", [&] { return runner_phase::text(workspace_.phase()) == "Copying" || ended(); });
      say("cancel", {{"phase", runner_phase::text(workspace_.phase())}});
      workspace_.cancel();
    }
    pollUntil("the result", [&] { return ended() && !workspace_.busy(); });
    const auto& presented = workspace_.presentedReport();
    say("result", {{"state", publishedState(workspace_)},
                   {"presented", presented ? Json(presented->operation()) : Json()},
                   {"handedTo", handedTo_}});
  }

  // As the window's read-only inspection of a chosen drive: Falvane's probe
  // of the listed disk, through the daemon, under the user's authorization.
  void probe(const std::string& name) {
    morve::app::SystemDiskMemo systemDisks;
    std::optional<morve::app::MediaItem> item;
    for (const morve::app::MediaItem& listed : morve::app::availableMedia({}, systemDisks)) {
      if (listed.wholeDisk == name) item = listed;
    }
    if (!item) fail("the disk " + name + " is not listed for the probe");
    const std::string runtime = morve::app::DistributionRuntime::component(
        arguments_.bundle, std::string(morve::app::DistributionRuntime::kRuntimeApp), false);
    const auto metadata =
        morve::app::inspectReadOnly(morve::native::systemDeviceRoots(), *item, {.runtimeBundle = runtime});
    if (!metadata) fail("the read-only probe of " + name + " gave nothing");
    say("probe", {{"listedFormat", item->currentFormat.text()},
                  {"filesystem", metadata->filesystem},
                  {"totalBytes", metadata->totalBytes},
                  {"availableBytes", metadata->availableBytes},
                  {"entries", metadata->entries}});
  }

  // As the source media sheet's addition: the listed stick as the source
  // disk, whose packages the runner reads before it answers.
  void loadSourceStick() {
    std::optional<morve::RunnerMessages::MediaEntry> chosen;
    for (const morve::RunnerMessages::MediaEntry& disk : workspace_.media()) {
      if (disk.wholeDisk == arguments_.sourceStick) chosen = disk;
    }
    if (!chosen) fail("the source stick " + arguments_.sourceStick + " is not offered");
    workspace_.loadSource(*chosen);
    turnUntil("the source stick", idle());
    say("source", {{"items", publishedState(workspace_)["items"]},
                   {"ready", workspace_.sourceClassificationReady()},
                   {"problems", workspace_.sourceClassificationProblems()}});
    if (!workspace_.sourceClassificationReady()) fail("the source stick is not ready");
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw Failure(why + "; state " + publishedState(workspace_).dump());
  }

 private:
  std::function<bool()> idle() const {
    return [this] { return !workspace_.requesting(); };
  }
  bool ended() const { return !publishedState(workspace_)["lastResult"].is_null(); }

  // Turns the event loop until `done`: as long as the job needs; the cap
  // only turns a hang into a failure.
  void turnUntil(const std::string& what, const std::function<bool()>& done) {
    const double giveUp = morve::uptimeSeconds() + 1800;
    while (!done()) {
      if (morve::uptimeSeconds() > giveUp) fail("no end of " + what);
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      // The events come from the workspace's own threads: a short pause
      // keeps the wait from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // As the main screen does: a poll about every second while nothing is
  // in flight.
  void pollUntil(const std::string& what, const std::function<bool()>& done) {
    double next = 0;
    turnUntil(what, [&] {
      if (!idle()()) return false;
      if (done()) return true;
      if (morve::uptimeSeconds() >= next) {
        workspace_.poll();
        next = morve::uptimeSeconds() + 0.5;
      }
      return false;
    });
  }

  std::string serialOf(const std::string& name) {
    for (const morve::RunnerMessages::MediaEntry& disk : workspace_.media()) {
      if (disk.wholeDisk == name) return disk.identity.serialSHA256;
    }
    fail("the disk " + name + " is not offered");
  }

  void cancelFirst(const std::string& serial) {
    std::string key;
    pollUntil("the first target's cancel", [&] {
      for (const auto& [row, progress] : workspace_.targetProgress()) {
        if (progress.serialSHA256 == serial && progress.canCancel) key = row;
      }
      return !key.empty() || ended();
    });
    say("cancel", {{"row", key}});
    workspace_.cancelTarget(key);
  }

  Json resultOf(const std::vector<std::string>& serials) const {
    static const morve::app::AlphaStrings strings;
    Json targets = Json::array();
    for (const std::string& serial : serials) {
      const morve::app::CanonicalCompletionTimings timings = workspace_.targetCompletionTimings(serial);
      Json measured = Json::object();
      for (const auto& [stage, duration] : timings.measured) measured[stage] = duration;
      const auto report = workspace_.existingTargetReport(serial);
      targets.push_back({{"serialSHA256", serial},
                         {"report", report ? Json(*report) : Json()},
                         {"timings", measured},
                         {"notPerformed", timings.notPerformed}});
    }
    // The runner's presented result, as the model took it and saved it.
    Json presented;
    if (const auto& report = workspace_.presentedReport()) {
      presented = {{"result", report->result()},
                   {"reports", report->reports().size()},
                   {"saved", workspace_.reports().url() ? Json(*workspace_.reports().url()) : Json()},
                   {"error", workspace_.reports().error() ? Json(*workspace_.reports().error()) : Json()}};
    }
    return {{"state", publishedState(workspace_)}, {"targets", targets}, {"presented", presented}};
  }

  Arguments arguments_;
  std::vector<Json> handedTo_;
  CanonicalWorkspace workspace_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  try {
    const Arguments arguments = parse(argc, argv);
    Road road(arguments);
    road.run();
    return 0;
  } catch (const std::exception& error) {
    std::cout << "MODEL_FAIL " << error.what() << std::endl;
    return 1;
  }
}
