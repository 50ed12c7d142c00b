// The append mode's run: the plan, the job's folder, one runtime client and
// its lines watched to the final report.
#include "coordinator/append_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "coordinator/append_inspection_run.h"
#include "coordinator/append_plan.h"
#include "coordinator/append_report.h"
#include "coordinator/append_watch.h"
#include "coordinator/batch_plan.h"
#include "coordinator/coordinator_error.h"
#include "coordinator/interrupts.h"
#include "coordinator/job_preparation.h"
#include "coordinator/printed_text.h"
#include "coordinator/runtime_client_start.h"
#include "core/model/entry_names.h"
#include "core/native/device_roots.h"
#include "core/protocol/cancel_request.h"
#include "core/source/reference_manifest.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/lines.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve::coordinator {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHelpBody =
    "\n"
    "Adds the DCP folder DIR onto the drive NAME, which already holds an ext2 or ext3\n"
    "file system, without replacing anything on it.\n"
    "\n"
    "  --source DIR         one DCP folder\n"
    "  --target NAME        the drive's kernel name (sdb)\n"
    "  --filesystem FS      the drive's file system: ext2 or ext3\n"
    "  --inspection FILE    the read inspector Sabrette's output from an inspection of the\n"
    "                       drive made before (default: Marnock runs the inspection itself)\n"
    "  --work DIR           where the job's folder, the inspection and the client's log go\n"
    "                       (default: a new folder below the temporary folder)\n"
    "  --check-only         only check the DCP against the inspector's report; write nothing\n"
    "                       onto the drive\n"
    "  --await-go           tell the plan (APPEND_PLANNED) and run only on the agreed request (APPEND_GO)\n"
    "  --machine            the run's progress in machine lines, for programs, not sentences\n"
    "  --batch, --operation the batch and operation UUIDs the append runs under\n"
    "  --sysfs-root DIR --dev-root DIR --boot-id-file FILE\n"
    "                       observe the drive in this stand-in device tree\n"
    "  --help               this text\n"
    "\n"
    "One command from a DCP and a drive, as the user who runs the application (not root):\n"
    "  Marnock append --source DIR --target NAME --filesystem FS\n"
    "Marnock first has the read inspector Sabrette (in the application's helpers) read the\n"
    "drive read-only in its own guest: what the drive holds and its free space (its report\n"
    "is kept in the work folder); then it checks the DCP against that report and appends.\n"
    "\n"
    "Refused before anything is written: a DCP that is invalid, already on the drive or\n"
    "does not fit its free space, and a failed inspection.\n"
    "\n"
    "An inspection made before, as its report: run\n"
    "  <app>/Contents/Helpers/Hathel.app/Contents/Library/Helpers/Sabrette REQUEST > REPORT\n"
    "on a request for the drive (the build's morve-append-inspection writes one) and give\n"
    "--inspection REPORT; Marnock takes it only for the drive as it is connected now.\n"
    "<app> is the installed application (QEL DCP Morve v2.app).\n"
    "Status: 0 the append completed, 1 it did not, 64 a wrong command line, 65 refused,\n"
    "70 the append could not start.\n";

// The MORV plan of one Serial target that the append's operation, target
// identity and job context come from: no label is written, and no batch is
// admitted from it.
Options planOptions(const AppendOptions& options) {
  Options plan;
  plan.source = options.source;
  plan.targets = {options.target};
  plan.mode = "Serial";
  plan.filesystem = options.filesystem;
  plan.label = "APPEND";
  if (!options.operation.empty()) plan.operationIds = {options.operation};
  plan.sysfsRoot = options.sysfsRoot;
  plan.devRoot = options.devRoot;
  plan.bootIdFile = options.bootIdFile;
  return plan;
}

AppendCarrierFacts carrierFacts(const AppendOptions& options, const BatchPlan& plan, const Bundle& bundle) {
  const std::string node =
      (options.devRoot.empty() ? native::systemDeviceRoots().dev : options.devRoot) + "/" + options.target;
  struct stat status {};
  if (::stat(node.c_str(), &status) != 0) {
    throw Refusal("TARGET_UNAVAILABLE: " + escapedName(options.target) + " (stat: " + errnoDescription(errno) + ")");
  }
  if (!S_ISBLK(status.st_mode)) throw Refusal("TARGET_UNAVAILABLE: " + escapedName(options.target) + " (no disk)");
  const FrozenSource& source = plan.source;
  return AppendCarrierFacts{.uid = ::getuid(),
                            .gid = ::getgid(),
                            .rdev = static_cast<std::uint64_t>(status.st_rdev),
                            .bytes = plan.jobs.front().job.target.capacity,
                            .node = node,
                            .nodeDevice = static_cast<std::uint64_t>(status.st_dev),
                            .nodeInode = static_cast<std::uint64_t>(status.st_ino),
                            .kernel = (bundle.guest / "vmlinuz").string(),
                            .payload = source.layout.base + "/" + source.layout.roots.front()};
}

void publishJson(const fs::path& path, const Json& document) {
  publishFile(path, asBytes(document.dump()), IfExists::replace, {.mode = 0600});
}

// One line of the standard input, at most a go line long; nothing at its
// end, on a read failure or for a longer line.
std::optional<std::string> inputLine() {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, &c, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    if (c == '\n') return line;
    if (line.size() >= AppendAgreement::goLineBytes) return std::nullopt;
    line.push_back(c);
  }
}

// Writes the job's folder and returns its configuration's path.
fs::path prepareAppend(const AppendOptions& options, const BatchPlan& plan, const AppendSource& source,
                       const Bundle& bundle, const fs::path& folder, const std::optional<AppendGo>& go) {
  const PlannedJob& planned = plan.jobs.front();
  const fs::path control = folder / "control";
  fs::create_directories(control);
  fs::permissions(folder, fs::perms::owner_all);
  fs::permissions(control, fs::perms::owner_all);
  publishFile(control / V2ReferenceManifest::fileName, planned.manifest.bytes, IfExists::replace, {.mode = 0600});
  const fs::path phases = folder / "APPEND_PHASES.json";
  publishJson(phases, appendPhaseManifest(planned, appendPhaseImages(bundle.contents),
                                          carrierFacts(options, plan, bundle), profileDigestOf(plan)));
  const fs::path configuration = folder / "APPEND_CONFIG.json";
  publishJson(configuration, appendConfiguration(plan, source, bundle, options.target, control, phases, go));
  return configuration;
}

// The longest line of the client's the watch reads (its terminal line holds
// the whole dispatch report); the log keeps longer ones whole.
constexpr std::size_t kClientLineBytes = 16 << 20;

// Reads the client's standard output to its end, line by line, into the
// watch and the log; answers the user's interrupts meanwhile, counted from
// when the run began to watch them: one that came while the execution cycle
// began or the client started is answered as soon as the client runs.
void watchClient(ChildProcess& client, int output, int log, AppendWatch& watch, const fs::path& cancelRequest,
                 const std::string& operation) {
  int interruptsHandled = 0;
  LineReader lines(kClientLineBytes);
  char buffer[8192];
  for (;;) {
    const int interrupts = interruptsSeen();
    if (interrupts > interruptsHandled) {
      if (interruptsHandled == 0) {
        watch.cancelRequested();
        writeCancelRequest(cancelRequest, CancelRequest::jobText(operation));
      } else {
        client.signal(SIGTERM);
      }
      interruptsHandled = interrupts;
    }
    watch.tick();
    pollfd entry{output, POLLIN, 0};
    if (::poll(&entry, 1, 250) <= 0) continue;
    const ssize_t count = ::read(output, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) break;
    (void)!::write(log, buffer, static_cast<std::size_t>(count));
    lines.append(buffer, static_cast<std::size_t>(count));
    for (;;) {
      if (const std::optional<std::string> line = lines.next()) {
        watch.line(*line);
      } else if (lines.overfull()) {
        lines.cutLine();  // in the log whole; no record the watch reads
      } else {
        break;
      }
    }
  }
  if (const std::string last = lines.rest(); !last.empty()) watch.line(last);
}

struct ClientEnd {
  int status = 1;
  bool daemonLost = false;
};

ClientEnd runClient(const Bundle& bundle, const fs::path& configuration, const std::string& operation,
                    AppendWatch::Form form, const fs::path& work, AppendReportFacts report) {
  const fs::path folder = configuration.parent_path();
  const fs::path logPath = folder / "client.log";
  const UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (!log) throw hostCallError("open " + logPath.string(), errno);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw hostCallError("pipe", errno);
  UniqueFd mine(pipe[0]);
  UniqueFd theirs(pipe[1]);
  // One reading of each clock for the start and one for the end, which the
  // terminal's lines and the text report share.
  const auto started = std::chrono::steady_clock::now();
  report.started = std::time(nullptr);
  ChildProcess client = ChildProcess::spawn(
      bundle.runtimeClient, {.arguments = {bundle.runtimeClient, "--append-single", configuration.string()},
                             .environment = passedEnvironment(),
                             .descriptors = {{1, theirs.get()}, {2, log.get()}},
                             .ownProcessGroup = true});
  theirs.reset();
  std::cout << "APPEND operation " << operation << ": the runtime client runs (log: " << printable(logPath.string())
            << ")\n"
            << std::flush;
  AppendWatch watch(operation, std::cout, form);
  watchClient(client, mine.get(), log.get(), watch, folder / CancelRequest::jobFileName, operation);
  const ExitStatus status = client.wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  report.ended = std::time(nullptr);
  report.seconds = seconds;
  const bool completed = watch.finish(status, seconds);
  // The machine form's reader takes only its own lines.
  keepAppendReport(work, report, watch.report(), form == AppendWatch::Form::person ? &std::cout : nullptr);
  return {.status = completed ? 0 : 1, .daemonLost = watch.daemonLost()};
}

// The one-command road: Sabrette's inspection of the drive run here, in a
// folder of its own below the work folder (or the temporary folder), its
// report read as one given with --inspection.
fs::path inspectDrive(const AppendOptions& options) {
  const std::string name = "morve-append-inspection-" + Uuid::random().lowercase();
  const fs::path folder = options.work.empty() ? fs::path(temporaryFolder()) / name : fs::path(options.work) / name;
  return runAppendInspection(options, Bundle::locateFolders(), folder);
}

}  // namespace

int runAppend(std::span<const std::string_view> arguments) {
  AppendOptions options;
  try {
    options = parseAppendOptions(arguments);
  } catch (const UsageError& error) {
    std::cerr << "MARNOCK_USAGE " << printable(error.what()) << '\n' << appendUsage() << std::flush;
    return kExitUsage;
  }
  if (options.help) {
    std::cout << appendUsage() << kHelpBody << std::flush;
    return 0;
  }
  try {
    AppendSource source = checkAppendSource(options);
    const InspectorReport inspection = readInspectorReport(
        options.inspection.empty() ? inspectDrive(options).string() : options.inspection);
    if (inspection.journalRecoveryRequired) {
      if (options.checkOnly) {
        throw Refusal("APPEND_INSPECTION_INVALID: the inspection guest failed: " +
                      std::string(kJournalRecoveryRequired) + " (nothing to check the DCP against)");
      }
      std::cout << "APPEND the drive's journal needs replaying: if an earlier append that did not finish left it so, "
                   "the daemon brings the drive back first and checks the DCP against it then\n"
                << std::flush;
    } else {
      checkAgainstDrive(source, inspection);
      std::cout << "APPEND source " << printable(source.frozen.layout.roots.front()) << " (" << source.payloadBytes
                << " bytes, " << source.documents.size()
                << " XML documents) is not on the drive and fits its free space\n"
                << std::flush;
    }
    if (options.checkOnly) return 0;

    const Bundle bundle = Bundle::locate();
    const BatchPlan plan = planBatch(planOptions(options), source.frozen);
    checkInspectedDrive(inspection.drive, options.target, plan.jobs.front().token);
    const std::string& operation = plan.jobs.front().job.operationId;
    std::optional<AppendGo> go;
    if (options.awaitGo) {
      std::cout << AppendAgreement::plannedLine(appendPlannedRecord(plan)) << std::flush;
      const std::optional<std::string> line = inputLine();
      go = line ? AppendAgreement::readGoLine(*line) : std::nullopt;
      if (!go) {
        std::cout << "APPEND_NOT_STARTED operation=" << operation << '\n' << std::flush;
        return 1;
      }
    }
    const fs::path work =
        options.work.empty() ? fs::path(temporaryFolder()) / ("morve-append-" + operation) : fs::path(options.work);
    fs::create_directories(work);
    const fs::path configuration = prepareAppend(options, plan, source, bundle, work / ("append-" + operation), go);
    // From here an interrupt is the run's to answer; the client runs in a
    // process group of its own.
    watchInterrupts();
    beginExecutionCycle(bundle, work, "APPEND", options.machine);
    const ClientEnd end = runClient(bundle, configuration, operation,
                                    options.machine ? AppendWatch::Form::machine : AppendWatch::Form::person, work,
                                    {.operationId = operation,
                                     .dcpName = source.frozen.layout.roots.front(),
                                     .source = options.source,
                                     .target = options.target,
                                     .filesystem = options.filesystem,
                                     .payloadBytes = source.payloadBytes});
    // The daemon keeps an append's state until its service is recovered;
    // the append's own outcome stands whatever the recovery says. A daemon
    // that was lost keeps nothing of it: there is nothing to recover, and
    // no failure of a recovery to report.
    if (end.daemonLost) {
      std::cout << "APPEND: the daemon was lost, so no service of it holds this append or the drive; it seals the "
                   "append when it starts again\n"
                << std::flush;
    } else {
      recoverOperationService(bundle, work, "APPEND");
    }
    return end.status;
  } catch (const Refusal& refusal) {
    // The words first, for the person; the machine form's reader takes only
    // its own lines.
    if (!options.machine && !refusal.words().empty()) std::cout << printable(refusal.words()) << '\n';
    std::cout << "APPEND_REFUSED " << printableEscaped(refusal.what()) << '\n' << std::flush;
    return kExitRefused;
  } catch (const std::exception& error) {
    std::cerr << "MARNOCK_FAIL " << printable(error.what()) << '\n';
    return kExitUnavailable;
  }
}

}  // namespace morve::coordinator
