// Marnock's command line and its run: the plan of the batch, its jobs
// prepared, and the batch driven to its report.
#include "coordinator/coordinator.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>

#include "coordinator/batch_driver.h"
#include "coordinator/batch_run.h"
#include "coordinator/batch_plan.h"
#include "coordinator/coordinator_error.h"
#include "coordinator/interrupts.h"
#include "coordinator/job_preparation.h"
#include "coordinator/printed_text.h"
#include "coordinator/runtime_client_start.h"
#include "coordinator/stick_source.h"
#include "core/protocol/cancel_request.h"
#include "core/source/reference_manifest.h"
#include "platform/authz_service.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::coordinator {

namespace {

namespace fs = std::filesystem;

// One form for the whole batch: for every target what its runtime client
// opens with it (the disk read-only and read-write, each partition
// read-only); nothing when the user refused or no form could be had.
std::optional<AuthorizationForm> batchAuthorization(const BatchPlan& plan) {
  std::vector<std::string> rights;
  for (const PlannedJob& planned : plan.jobs) {
    const std::string disk = "/dev/" + planned.job.humanName;
    rights.push_back(readOnlyRight(disk));
    for (const V2TargetChildV2& partition : planned.token.children()) {
      rights.push_back(readOnlyRight("/dev/" + partition.bsd));
    }
    rights.push_back(readWriteRight(disk));
  }
  rights = withoutDuplicateRights(rights);
  try {
    const AuthorizationGrant grant = AuthorizationClient().requestForm(rights);
    if (grant.verdict != AuthorizationVerdict::granted) return std::nullopt;
    return grant.form;
  } catch (const std::exception& error) {
    std::cerr << "MARNOCK_AUTHORIZATION_FAILED " << printable(error.what()) << '\n';
    return std::nullopt;
  }
}

// The folder a report names its DCP by: the DCP folder itself when the
// source is one, the folder of DCPs otherwise, the stick's device for a
// stick.
std::string reportedSource(const BatchPlan& plan) {
  const SourceLayout& layout = plan.source.layout;
  if (plan.source.copyAccess || layout.roots.size() != 1) return plan.spec.source;
  return (fs::path(layout.base) / layout.roots.front()).string();
}

// The check's verdict as a person reads it: the DCP (or DCPs) by name.
std::string fitsLine(const FrozenSource& source) {
  const SourceLayout& layout = source.layout;
  if (layout.roots.size() == 1) {
    const std::string where =
        source.copyAccess ? layout.base : (fs::path(layout.base) / layout.roots.front()).string();
    return "MORV source " + printable(where) + " (the DCP " + printable(layout.roots.front()) +
           ") fits every target";
  }
  std::string names;
  for (const std::string& root : layout.roots) names += (names.empty() ? "" : ", ") + printable(root);
  return "MORV source " + printable(layout.base) + " (" + std::to_string(layout.roots.size()) + " DCPs: " + names +
         ") fits every target";
}

// What the report writer is told of each job: its sealed manifest in the
// job's control folder and its target as planned.
ReportWriterSetup reportWriterSetup(const Options& options, const BatchPlan& plan, const Bundle& bundle,
                                    const fs::path& folder) {
  ReportWriterSetup setup{.program = bundle.reportWriter, .jobs = {}};
  for (std::size_t n = 0; n < plan.jobs.size(); ++n) {
    const PlannedJob& planned = plan.jobs[n];
    const Json& included = planned.manifest.document.at("included");
    setup.jobs.push_back({.operationId = planned.job.operationId,
                          .source = reportedSource(plan),
                          .sourceStick = plan.source.copyAccess ? options.sourceStick : std::string(),
                          .manifest = (jobFolder(folder, n) / "control" / V2ReferenceManifest::fileName).string(),
                          .payloadBytes = included.at("total_payload_bytes").get<std::uint64_t>(),
                          .targetModel = planned.token.usbModel(),
                          .targetCapacity = planned.job.target.capacity,
                          .targetName = planned.token.wholeDisk(),
                          .mediaRegistryID = planned.token.mediaRegistryID(),
                          .usbRegistryID = planned.token.usbRegistryID(),
                          .filesystem = options.filesystem,
                          .volumeLabel = options.label,
                          .executionPolicy = options.mode});
  }
  return setup;
}

}  // namespace

// Prepares every job, starts its runtime client on its slot's socket and
// drives the batch through Lunket to its report.
BatchReport driveBatch(const Options& options, const BatchPlan& plan, const Bundle& bundle,
                       const LunketLibrary& lunket, const fs::path& work, std::ostream& out,
                       const BatchRunHooks& hooks) {
  const fs::path folder = batchFolder(work, plan);
  const auto authorization = [&] {
    if (hooks.beforeAuthorization) hooks.beforeAuthorization();
    return batchAuthorization(plan);
  };
  BatchDriver driver(lunket, plan.spec, plan.contexts(), options.targets, authorization,
                     reportWriterSetup(options, plan, bundle, folder), hooks.reportsInJobFolders ? folder : work, out);
  driver.answerEveryInterruptSinceTheWatchBegan();
  if (hooks.reportsInJobFolders) {
    driver.reportIntoJobFolders();
  } else {
    driver.reportIntoTargetFolders();
  }
  if (hooks.events) driver.reportEvents(hooks.events);
  if (hooks.commands >= 0) driver.takeCommands(hooks.commands);
  driver.cancelOnInterrupt(CancelRequests{
      .batch = [&] { writeCancelRequest(folder / CancelRequest::batchStopFileName, CancelRequest::batchStopText); },
      .target =
          [&](int slot) {
            const PlannedJob& planned = plan.jobs.at(static_cast<std::size_t>(slot));
            writeCancelRequest(jobFolder(folder, static_cast<std::size_t>(slot)) / CancelRequest::jobFileName,
                               CancelRequest::jobText(planned.job.operationId));
          }});
  for (std::size_t n = 0; n < plan.jobs.size(); ++n) {
    const fs::path configuration = prepareJob(plan, n, options, bundle, folder);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      throw hostCallError("socketpair", errno);
    }
    UniqueFd mine(pair[0]);
    UniqueFd theirs(pair[1]);
    const fs::path logPath = configuration.parent_path() / "client.log";
    const UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log) throw hostCallError("open " + logPath.string(), errno);
    ChildProcess client = ChildProcess::spawn(
        bundle.runtimeClient, {.arguments = {bundle.runtimeClient, "--s4-job", configuration.string()},
                               .environment = passedEnvironment(),
                               .descriptors = {{1, log.get()}, {2, log.get()}, {3, theirs.get()}},
                               .ownProcessGroup = true});
    driver.addClient(static_cast<int>(n), std::move(client), std::move(mine));
  }
  return driver.run();
}

int runCoordinator(std::span<const std::string_view> arguments) {
  Options options;
  try {
    options = parseOptions(arguments);
  } catch (const UsageError& error) {
    std::cerr << "MARNOCK_USAGE " << printable(error.what()) << '\n' << usage() << std::flush;
    return kExitUsage;
  }
  if (options.help) {
    std::cout << help() << std::flush;
    return 0;
  }
  try {
    // The product around this program, its guest images hashed while the
    // source is checked. Its failure is told after the source's verdict, as
    // if it had been located only then; a refused source waits for it and
    // ends with its own refusal.
    std::future<Bundle> located;
    if (!options.checkOnly) located = std::async(std::launch::async, Bundle::locate);
    // Held for the whole batch: the writer borrows the stick from it.
    std::unique_ptr<SourceReaderRun> reader;
    FrozenSource source = options.sourceStick.empty() ? checkSource(options) : checkStickSource(options, reader);
    std::cout << fitsLine(source) << '\n' << std::flush;
    if (options.checkOnly) return 0;
    if (reader) requireSourceHeld(*reader);

    const Bundle bundle = located.get();
    LunketLibrary lunket(bundle.lunket);
    const BatchPlan plan = planBatch(options, std::move(source));
    const fs::path work = options.work.empty() ? fs::path(temporaryFolder()) / ("morve-batch-" + plan.spec.batchId)
                                               : fs::path(options.work);
    fs::create_directories(work);
    // From here an interrupt is the batch driver's to answer; the children
    // run in process groups of their own, so a terminal's interrupt reaches
    // only Marnock.
    watchInterrupts();
    beginExecutionCycle(bundle, work, "MORV batch");
    const BatchReport report = driveBatch(options, plan, bundle, lunket, work, std::cout);
    // The stick every job copied from is still the one that was checked.
    if (reader) requireSourceHeld(*reader);
    return report.allSucceeded() ? 0 : report.cancelled() ? kExitCancelled : 1;
  } catch (const Refusal& refusal) {
    // The words first, for the person; then the machine form, which quotes
    // the classification's reasons, whose names are escaped already.
    if (!refusal.words().empty()) std::cout << printable(refusal.words()) << '\n';
    std::cout << "MORV_REFUSED " << printableEscaped(refusal.what()) << '\n' << std::flush;
    return kExitRefused;
  } catch (const std::exception& error) {
    std::cerr << "MARNOCK_FAIL " << printable(error.what()) << '\n';
    return kExitUnavailable;
  }
}

}  // namespace morve::coordinator
