/*
 * Lets another program drive a batch: JSON events go out one per line on what was standard output,
 * commands come in on standard input, and text for people goes to standard error. With --job, the
 * job file is turned into Options, the source is checked, and the batch is planned and announced;
 * only a "go" read after that leads to the run. With --inspect, a stick's source is read and told,
 * and no batch follows. A refusal or error caught at the top becomes an event with its reason and
 * an exit status. Standard output is redirected before any of this work starts.
 */
#include "coordinator/machine_mode.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "coordinator/batch_run.h"
#include "coordinator/interrupts.h"
#include "coordinator/printed_text.h"
#include "coordinator/runtime_client_start.h"
#include "coordinator/stick_source.h"
#include "platform/bytes.h"
#include "platform/durable_file.h"
#include "platform/lines.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace morve::coordinator {

namespace {

namespace fs = std::filesystem;
namespace event = MachineBatch::event;

constexpr std::size_t kMaxJobFileBytes = 65536;

// Event lines on the descriptor that was standard output; standard output
// itself now leads to standard error, so no human line can enter them.
class EventLines {
 public:
  // The copy must be taken before the body points standard output elsewhere, or the runner's
  // stream would be lost. It is numbered 3 or higher, clear of the standard streams, and closes on
  // exec, so started programs do not inherit it.
  EventLines() : descriptor_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  void write(const Json& line) {
    // dump() without indentation escapes line breaks inside strings, so one event is exactly one
    // line.
    const std::string text = line.dump() + "\n";
    // A runner that is gone is no failure here: the end of its commands says so.
    writeAll(descriptor_.get(), text);
  }

 private:
  UniqueFd descriptor_;
};

// The next command line of standard input before the batch runs; nothing
// at its end.
std::optional<MachineBatch::Command> nextCommand(LineReader& lines) {
  // Lines already buffered are used up before more is read, and a line that readCommand does not
  // accept is skipped, not answered.
  for (;;) {
    if (const std::optional<std::string> text = lines.next()) {
      if (auto command = MachineBatch::readCommand(*text)) return command;
      continue;
    }
    if (lines.overfull()) {
      lines.cutLine();
      continue;
    }
    char chunk[4096];
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) {
      // The handlers are installed without SA_RESTART, so SIGINT or SIGTERM breaks the read. A
      // counted one ends the wait as if the input had ended; any other signal just reads again.
      if (interruptsSeen() > 0) return std::nullopt;
      continue;
    }
    if (count <= 0) return std::nullopt;
    lines.append(chunk, static_cast<std::size_t>(count));
  }
}

// What the user accepted before anything is written: "go" alone; a target
// cancel before the run cancels the whole batch, which cannot start without it.
std::optional<MachineBatch::Command> awaitGo() {
  LineReader lines(MachineBatch::kLongestCommandLine);
  const std::optional<MachineBatch::Command> command = nextCommand(lines);
  // The first readable command decides: anything but "go", or none, makes runMachine report the
  // batch as cancelled.
  if (!command || command->kind != MachineBatch::CommandKind::go) return std::nullopt;
  return command;
}

MachineBatch::Job readJob(std::span<const std::string_view> arguments) {
  if (arguments.size() != 2 || arguments[0] != "--job") throw UsageError("machine --job FILE");
  const fs::path path(arguments[1]);
  const UniqueFd folder = openDirectory(path.parent_path());
  const Bytes bytes = readSmallFileAt(folder.get(), path.filename().string(), kMaxJobFileBytes);
  // The last argument turns exceptions off: malformed text yields a discarded value, which
  // fromJson is then given in place of a document.
  const Json document = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  try {
    return MachineBatch::Job::fromJson(document);
  } catch (const std::invalid_argument& error) {
    // Turned into a usage error so that runMachine tells it as MARNOCK_USAGE; other exceptions
    // from here end as MARNOCK_JOB_UNREADABLE. Both exit with kExitUsage.
    throw UsageError(error.what());
  }
}

Json notStarted(const BatchPlan& plan, const std::string& state) {
  BatchReport report{.batchState = state, .targets = {}};
  for (std::size_t n = 0; n < plan.jobs.size(); ++n) {
    report.targets.push_back({.slot = static_cast<int>(n), .name = plan.jobs[n].job.humanName, .result = "skipped"});
  }
  return finishedEvent(report);
}

}  // namespace

// Rewrites the job as command-line words and lets parseOptions read them, so a job passes the same
// checks as typed arguments. A stick "sdc" with target "sdb" gives --source-stick sdc, the mode,
// file system, label and work words, then --target sdb.
Options machineOptions(const MachineBatch::Job& job) {
  std::vector<std::string> words{job.sourceStick.empty() ? "--source" : "--source-stick",
                                 job.sourceStick.empty() ? job.source : job.sourceStick,
                                 "--mode", job.execution, "--filesystem", job.filesystem,
                                 "--label", job.label, "--work", job.session};
  for (const MachineBatch::Target& target : job.targets) {
    words.insert(words.end(), {"--target", target.name});
  }
  // One of the three being set passes all three, empty ones included, so parseOptions sees them
  // together.
  if (!job.sysfsRoot.empty() || !job.devRoot.empty() || !job.bootIdFile.empty()) {
    words.insert(words.end(), {"--sysfs-root", job.sysfsRoot, "--dev-root", job.devRoot, "--boot-id-file", job.bootIdFile});
  }
  // The views point into words, which must not change from here until parseOptions returns.
  const std::vector<std::string_view> views(words.begin(), words.end());
  Options options = parseOptions(views);
  if (options.help) throw UsageError("a job is no request for help");
  options.batchId = job.operationId;
  // The ids do not pass through parseOptions. They are appended in the same order as the --target
  // words above, so position ties an id to its target.
  for (const MachineBatch::Target& target : job.targets) options.operationIds.push_back(target.operationId);
  return options;
}

Json plannedEvent(const BatchPlan& plan, const Json& requester) {
  Json targets = Json::array();
  for (std::size_t n = 0; n < plan.jobs.size(); ++n) {
    const PlannedJob& planned = plan.jobs[n];
    const JobSpec& job = planned.job;
    targets.push_back({{"slot", n},
                       {"operationId", job.operationId},
                       {"jobId", job.jobId},
                       {"attemptId", job.attemptId},
                       {"stableIdentity", job.target.stableDigest},
                       {"generation", job.target.generation},
                       {"targetToken", job.target.stableDigest},
                       {"serialSHA256", planned.token.serialSHA256()},
                       {"capacity", job.target.capacity},
                       {"logicalSector", job.target.logicalSector},
                       {"model", planned.token.usbModel()},
                       {"currentBSD", planned.token.wholeDisk()}});
  }
  // The byte total is read from the first job's manifest, so the plan needs at least one job.
  const Json& included = plan.jobs.front().manifest.document.at("included");
  return MachineBatch::eventOf(event::planned, {{"batchId", plan.spec.batchId},
                                                {"batchDigest", plan.batchDigest},
                                                {"execution", plan.spec.executionPolicy},
                                                {"filesystem", plan.spec.filesystem},
                                                {"sourceNames", plan.source.layout.roots},
                                                {"sourceBytes", included.at("total_payload_bytes")},
                                                {"targets", targets},
                                                {"requester", requester}});
}

// Repeats the id and digest that came with "go" and puts the batch's own id and digest beside
// them, tying the acceptance to this one plan.
Json activationRequest(const BatchPlan& plan, const MachineBatch::Command& go, const Json& requester) {
  return {{"schema", MachineBatch::kActivationSchema},
          {"requestId", go.requestId},
          {"requestDigest", go.requestDigest},
          {"batchId", plan.spec.batchId},
          {"batchDigest", plan.batchDigest},
          {"requester", requester}};
}

namespace {

Options inspectionOptions(std::span<const std::string_view> arguments) {
  // Two words are --inspect and the name; eight add three flag and value pairs, 2 + 3 * 2.
  // runMachine has already matched the first word.
  if (arguments.size() != 2 && arguments.size() != 8) throw UsageError("machine --inspect NAME [device roots]");
  Options options;
  options.sourceStick = std::string(arguments[1]);
  // "sdb" is accepted; an empty name and "/dev/sdb" are not.
  if (options.sourceStick.empty() || options.sourceStick.find('/') != std::string::npos) {
    throw UsageError("machine --inspect NAME: a disk's kernel name");
  }
  // The inspection freezes nothing the batch keeps; a file system is named
  // only because the listing is read as the batch would read it.
  options.filesystem = "ext3";
  if (arguments.size() == 8) {
    if (arguments[2] != "--sysfs-root" || arguments[4] != "--dev-root" || arguments[6] != "--boot-id-file") {
      throw UsageError("machine --inspect NAME --sysfs-root DIR --dev-root DIR --boot-id-file FILE");
    }
    options.sysfsRoot = std::string(arguments[3]);
    options.devRoot = std::string(arguments[5]);
    options.bootIdFile = std::string(arguments[7]);
  }
  return options;
}

Json inspectedEvent(const FrozenSource& source, const std::string& stick) {
  return MachineBatch::eventOf(event::inspected,
                               {{"sourceStick", stick},
                                {"sourceNames", source.layout.roots},
                                {"sourceBytes", source.manifest.document.at("included").at("total_payload_bytes")}});
}

int runInspection(std::span<const std::string_view> arguments) {
  ::signal(SIGPIPE, SIG_IGN);
  EventLines events;
  const auto failed = [&](std::string_view name, const std::string& reason, int status) {
    events.write(MachineBatch::eventOf(name, {{"reason", reason}}));
    return status;
  };
  Options options;
  try {
    options = inspectionOptions(arguments);
  } catch (const UsageError& error) {
    return failed(event::failed, std::string("MARNOCK_USAGE ") + error.what(), kExitUsage);
  }
  try {
    watchInterrupts();
    std::unique_ptr<SourceReaderRun> reader;
    const FrozenSource source = inspectStickSource(options, reader);
    // The stick is let go before the event is written, so the inspected event is sent only once
    // release() has succeeded. The result is kept in a variable because reset() destroys the
    // reader.
    const bool released = reader->release();
    reader.reset();
    if (!released) return failed(event::failed, "SOURCE_READER_RELEASE_FAILED", kExitUnavailable);
    events.write(inspectedEvent(source, options.sourceStick));
    return 0;
  } catch (const Refusal& refusal) {
    return failed(event::refused, refusal.what(), kExitRefused);
  } catch (const std::exception& error) {
    return failed(event::failed, std::string("MARNOCK_FAIL ") + error.what(), kExitUnavailable);
  }
}

}  // namespace

int runMachine(std::span<const std::string_view> arguments) {
  if (!arguments.empty() && arguments[0] == "--inspect") return runInspection(arguments);
  // A runner that stops reading must not end Marnock while it holds the
  // targets: a failed event write is ignored, and the end of the commands
  // cancels the batch.
  ::signal(SIGPIPE, SIG_IGN);
  EventLines events;
  const auto failed = [&](std::string_view name, const std::string& reason, int status) {
    events.write(MachineBatch::eventOf(name, {{"reason", reason}}));
    return status;
  };
  MachineBatch::Job job;
  Options options;
  try {
    job = readJob(arguments);
    options = machineOptions(job);
  } catch (const UsageError& error) {
    return failed(event::failed, std::string("MARNOCK_USAGE ") + error.what(), kExitUsage);
  } catch (const std::exception& error) {
    return failed(event::failed, std::string("MARNOCK_JOB_UNREADABLE ") + error.what(), kExitUsage);
  }
  try {
    // From here an interrupt is Marnock's to answer, as on its command line.
    watchInterrupts();
    const Bundle bundle = Bundle::locate();
    LunketLibrary lunket(bundle.lunket);
    // Held for the whole batch: the writer borrows the stick from it.
    std::unique_ptr<SourceReaderRun> reader;
    // The reader stays null for a folder source, and the later checks of the stick test for that.
    // source is moved into the plan on the next line and not used again.
    FrozenSource source = options.sourceStick.empty() ? checkSource(options) : checkStickSource(options, reader);
    const BatchPlan plan = planBatch(options, std::move(source));
    // The start time goes with the process id because ids are reused; together they single out
    // this process.
    const ProcessStartTime started = processStartTime(::getpid());
    const Json requester = MachineBatch::requesterRecord(::getpid(), started.seconds, started.microseconds);
    events.write(plannedEvent(plan, requester));
    const std::optional<MachineBatch::Command> go = awaitGo();
    if (!go) {
      events.write(notStarted(plan, "cancelled"));
      return 1;
    }
    // The wait for "go" has no time limit, so the stick is checked again before the run.
    if (reader) requireSourceHeld(*reader);
    const fs::path work(options.work);
    fs::create_directories(work);
    beginExecutionCycle(bundle, work, "MORV batch", true);
    // The lambdas hold references to events, plan, go and requester, which live until driveBatch
    // has returned.
    const BatchRunHooks hooks{.events = [&](const Json& line) { events.write(line); },
                              .commands = STDIN_FILENO,
                              .beforeAuthorization =
                                  [&] {
                                    events.write(MachineBatch::eventOf(
                                        event::activation, {{"request", activationRequest(plan, *go, requester)}}));
                                  },
                              .reportsInJobFolders = true};
    const BatchReport report = driveBatch(options, plan, bundle, lunket, work, std::cerr, hooks);
    // The stick every job copied from is still the one that was checked;
    // "finished" was the last event, so a lost stick is told in the status.
    if (reader) {
      try {
        requireSourceHeld(*reader);
      } catch (const Refusal& lost) {
        // Caught here and not by the outer handler, which would write a refused event after
        // "finished".
        std::cerr << printable(lost.what()) << '\n';
        return 1;
      }
    }
    return report.allSucceeded() ? 0 : 1;
  } catch (const Refusal& refusal) {
    // A Refusal has its own handler ahead of the general one, so it is told as refused with
    // kExitRefused and not as MARNOCK_FAIL.
    return failed(event::refused, refusal.what(), kExitRefused);
  } catch (const std::exception& error) {
    return failed(event::failed, std::string("MARNOCK_FAIL ") + error.what(), kExitUnavailable);
  }
}

}  // namespace morve::coordinator
