/*
 * Decides at startup whether operations may begin, and keeps that verdict for later requests.
 * Process table readings and the service status go through `evaluate`, which gives a preliminary
 * reason; `inspectStartup` then may register a missing service, asks the broker about its four
 * slots and resets them if needed. `inspectStartupBounded` puts a time limit on this and commits
 * the outcome to a mutex-guarded variable. `requireStartupAdmission` reads that variable and
 * throws until a committed observation permits entry, so the inspection has to be committed before
 * an operation is prepared.
 */
#include "app/system/distribution_startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "app/system/distribution_diagnostics.h"
#include "app/system/distribution_runtime.h"
#include "app/system/distribution_service.h"
#include "app/system/distribution_stop_control.h"
#include "app/system/roro_error.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "platform/xpc.h"

namespace morve::app::DistributionStartup {

namespace {

using Failure = DistributionServiceFailure;

constexpr const char* kObservationUnavailable = "SERVICE_OBSERVATION_UNAVAILABLE";

std::mutex startupLock;
// Guarded by startupLock. Empty means that no inspection has been committed, which
// `requireStartupAdmission` treats as a refusal.
std::optional<nlohmann::json> startupObservation;

// Owns the open directory stream. A failed opendir leaves a null pointer, for which unique_ptr
// does not call closedir.
struct ProcessTable {
  std::unique_ptr<DIR, int (*)(DIR*)> folder;
  explicit ProcessTable(const std::string& procRoot) : folder(::opendir(procRoot.c_str()), &::closedir) {}
};

// A process's program as it was started: its first argument, when that is
// an absolute path.
std::optional<std::string> startedProgramOf(int process) {
  const UniqueFd cmdline(::openat(process, "cmdline", O_RDONLY | O_CLOEXEC));
  if (!cmdline) return std::nullopt;
  char text[PATH_MAX];
  ssize_t length = 0;
  do {
    length = ::read(cmdline.get(), text, sizeof text);
  } while (length < 0 && errno == EINTR);
  // Zero bytes is a normal reading: kernel threads have an empty command line.
  if (length <= 0) return std::nullopt;
  const std::string_view read(text, static_cast<std::size_t>(length));
  const std::size_t end = read.find('\0');
  // Arguments are separated by NUL bytes, so "/opt/a", NUL, "--x", NUL gives "/opt/a". Without a
  // NUL in the buffer the first argument may be cut short, and a shortened path could name another
  // program; it is dropped.
  if (end == std::string_view::npos || !read.starts_with("/")) return std::nullopt;
  return std::string(read.substr(0, end));
}

// What one process runs. The kernel hides the exe link of another user's
// process from an ordinary user (the broker runs as root), but not its
// command line. Only root can start a process under a path of its
// choosing, so a root process's first argument stands for its program
// (`proven`); any other user's may name what it likes, which is enough to
// count it as a product program still running (a false count only refuses
// work) but never to take it for the broker.
struct RunningProgram {
  std::string path;
  bool proven = false;
};

// What the kernel appends to the exe link of a program whose file is gone.
constexpr std::string_view kReplacedMark = " (deleted)";

// Every reading goes through the process's own folder, held open: a process
// that ends meanwhile fails the reading instead of lending its number to
// another.
std::optional<RunningProgram> programOf(int procRoot, const char* pid) {
  const UniqueFd process(::openat(procRoot, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process) return std::nullopt;
  char target[PATH_MAX];
  // readlinkat adds no terminating NUL, so the string below is built from the returned length.
  const ssize_t length = ::readlinkat(process.get(), "exe", target, sizeof target - 1);
  if (length > 0) {
    std::string path(target, static_cast<std::size_t>(length));
    // A program replaced on disk while it runs (an update) still runs.
    if (path.ends_with(kReplacedMark)) path.resize(path.size() - kReplacedMark.size());
    return RunningProgram{std::move(path), true};
  }
  // errno must still be that of readlinkat here. A refused permission leads to the command line;
  // other errors, such as ENOENT for an ended process or a kernel thread, leave the process out.
  if (errno != EACCES && errno != EPERM) return std::nullopt;
  std::optional<std::string> started = startedProgramOf(process.get());
  struct stat owner {};
  // fstat on the held folder gives the owner of this very process, even if its number has been
  // given to another one meanwhile.
  if (!started || ::fstat(process.get(), &owner) != 0) return std::nullopt;
  return RunningProgram{*std::move(started), owner.st_uid == 0};
}

// The programs of every process below `procRoot`; a process that ends
// meanwhile, or whose program cannot be read, is left out.
std::optional<std::vector<RunningProgram>> runningPrograms(const std::string& procRoot) {
  const ProcessTable table(procRoot);
  // An unreadable table is reported as nullopt and not as an empty list, which would read as proof
  // that nothing runs.
  if (!table.folder) return std::nullopt;
  std::vector<RunningProgram> programs;
  while (const dirent* entry = ::readdir(table.folder.get())) {
    const std::string_view name = entry->d_name;
    int pid = 0;
    const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number: "self" fails to parse, and "12a" parses as 12 but
    // stops before its end.
    if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size() || pid <= 0) continue;
    if (std::optional<RunningProgram> program = programOf(::dirfd(table.folder.get()), entry->d_name)) {
      programs.push_back(*std::move(program));
    }
  }
  return programs;
}

// A process table that hides other users' processes (/proc mounted with
// hidepid) lists no process 1 to an ordinary user, or lists it and keeps
// its folder shut.
bool otherUsersHidden(const std::string& procRoot) {
  // Root is not subject to hidepid, so for root a broker absent from the table really is absent.
  if (::getuid() == 0) return false;
  const UniqueFd first(::open((procRoot + "/1/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  // Other errors, such as running out of descriptors, say nothing about hidden processes and do
  // not open the way to the socket check.
  return !first && (errno == ENOENT || errno == EACCES || errno == EPERM);
}

// The socket at `path` is one root made, in the root-owned run folder no
// one else may write.
bool rootsSocket(const std::string& path) {
  struct stat folder {};
  struct stat socket {};
  // lstat makes a symbolic link in either place fail the type test. The mask 022 covers writing by
  // group and others: mode 0755 passes, while 0775 leaves 020 and is refused.
  return ::lstat(serviceRunDirectory().c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == 0 &&
         (folder.st_mode & 022) == 0 && ::lstat(path.c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode) &&
         socket.st_uid == 0;
}

// The paths of the listening sockets the kernel lists in `procRoot`/net/unix
// ("Num RefCount Protocol Flags Type St Inode Path"; the listening flag is
// 0x10000).
std::set<std::string> listeningSocketPaths(const std::string& procRoot) {
  // If the file cannot be opened, the loop does not run and the set stays empty, so
  // `brokerListens` answers false.
  std::ifstream table(procRoot + "/net/unix");
  std::set<std::string> paths;
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode, path;
    fields >> number >> references >> protocol >> flags >> type >> state >> inode;
    // The rest of the line is taken whole because a path may contain spaces. Unnamed sockets leave
    // it empty and abstract ones begin with "@"; the test for a leading slash below drops both.
    std::getline(fields >> std::ws, path);
    unsigned long value = 0;
    // The flags are hexadecimal without a prefix: "00010000" parses to 0x10000 and marks a
    // listener.
    const auto parsed = std::from_chars(flags.data(), flags.data() + flags.size(), value, 16);
    if (parsed.ec == std::errc() && (value & 0x10000) != 0 && path.starts_with("/")) paths.insert(path);
  }
  return paths;
}

// Where the broker itself cannot be seen, its twelve service sockets stand
// for it: only root can listen in the root-owned run folder, and a socket
// left by a daemon that ended is listed by no listener.
bool brokerListens(const std::string& procRoot) {
  const std::set<std::string> listening = listeningSocketPaths(procRoot);
  for (int slot = 0; slot < 4; ++slot) {
    for (const char* kind : {"XPC", "CarrierXPC", "SourceXPC"}) {
      // Four slots with three kinds give names from "Quenlow.Slot0.XPC" to
      // "Quenlow.Slot3.SourceXPC". A single one that is not listening, or not root's, makes the
      // whole answer false.
      const std::string name =
          std::string(DistributionService::kServiceID) + ".Slot" + std::to_string(slot) + "." + kind;
      const std::string path = systemServiceAddress(name).socketPath();
      if (!listening.contains(path) || !rootsSocket(path)) return false;
    }
  }
  return true;
}

bool isProductProgram(std::string_view executable, std::string_view bundle) {
  // The character after the prefix must be a slash, or a program in /opt/A.app2 would count as
  // part of /opt/A.app. The size test keeps the index within the text.
  if (!executable.starts_with(bundle) || executable.size() <= bundle.size() || executable[bundle.size()] != '/') return false;
  for (const std::string_view name : kProductProgramNames) {
    // With the slash in front, the complete file name has to match, not merely its ending.
    const std::string suffix = "/" + std::string(name);
    if (executable.ends_with(suffix)) return true;
  }
  return false;
}

using DistributionService::memberIs;
using DistributionService::parseDocument;

bool isUuidText(const nlohmann::json& object, const char* key) {
  const std::string* text = jsonTextMember(object, key);
  return text != nullptr && Uuid::parse(*text).has_value();
}

// One slot as the broker reports it. The flags are judged in two ways: `validateObservation` asks
// for readiness and no activity, `observationNeedsReset` for anything that has to be cleared.
struct SlotState {
  bool ready = false;
  bool cycleResetNeeded = false;
  bool active = false;
  bool orphaned = false;
  bool lifetime = false;
  bool coordinator = false;
};

// Checks the complete answer before a caller looks at a slot. The result follows the order of the
// document, so an index into it is not a slot number.
std::vector<SlotState> checkedSlots(const std::string& bytes) {
  const nlohmann::json observation = parseDocument(bytes, Failure::Case::queryFailed);
  const auto fail = [](const char* what) { return Failure::of(Failure::Case::queryFailed, what); };
  if (!memberIs(observation, "schema", "morve_service_observation_v1")) throw fail("schema");
  if (!memberIs(observation, "signedTransport", true)) throw fail("signedTransport");
  if (!memberIs(observation, "slots", 4)) throw fail("slots");
  if (!memberIs(observation, "serviceIdentity", "Quenlow")) throw fail("serviceIdentity");
  if (!memberIs(observation, "clientIdentity", "com.brindlemoss.qel-dcp-morve.roro.Runtime")) throw fail("clientIdentity");
  if (!memberIs(observation, "physicalEffects", false)) throw fail("physicalEffects");
  if (!isUuidText(observation, "epoch")) throw fail("epoch");
  const auto states = observation.find("slotStates");
  if (states == observation.end() || !states->is_array() || states->size() != 4) throw fail("slotStates");
  std::set<std::int64_t> seen;
  std::vector<SlotState> slots;
  for (const nlohmann::json& state : *states) {
    if (!state.is_object()) throw fail("slot state");
    const std::optional<std::int64_t> slot = jsonSigned(state, "slot", 0, 3);
    // Exactly four entries, numbers limited to 0 to 3 and no repetition together mean that each
    // slot is described once; a second entry for slot 2 fails here.
    if (!slot || !seen.insert(*slot).second) {
      throw fail("slot");
    }
    // A missing or non-boolean flag is an error. Read as false, a lacking "orphaned" would make
    // the slot look idle.
    const auto flag = [&](const char* key) {
      const std::optional<bool> value = jsonFlag(state, key);
      if (!value) throw fail(key);
      return *value;
    };
    SlotState parsed;
    parsed.ready = flag("ready");
    parsed.cycleResetNeeded = flag("cycleResetNeeded");
    parsed.active = flag("active");
    parsed.orphaned = flag("orphaned");
    parsed.lifetime = flag("lifetime");
    parsed.coordinator = flag("coordinator");
    slots.push_back(parsed);
  }
  return slots;
}

// The inner scope ends the lock before the event is logged, so the diagnostics code does not run
// while startupLock is held. A timeout document has no service_status, and its event then carries
// none.
void commit(const nlohmann::json& observation) {
  {
    const std::lock_guard held(startupLock);
    startupObservation = observation;
  }
  const auto reason = observation.find("reason_code");
  const auto status = observation.find("service_status");
  DistributionDiagnostics::event("service_startup_observation",
                                 reason != observation.end() && reason->is_string() ? reason->get<std::string>()
                                                                                     : kObservationUnavailable,
                                 std::string(DistributionService::kBrokerRelative),
                                 status != observation.end() && status->is_number_integer()
                                     ? std::optional<std::int64_t>(status->get<std::int64_t>())
                                     : std::nullopt);
}

}  // namespace

// Gives one of three answers: the broker runs, it is missing, or the table could not be read.
// `evaluate` relies on the third being distinct, since a missing job can lead to a registration.
JobReading readJob(const std::string& bundle, const std::string& procRoot) {
  JobReading job;
  const auto programs = runningPrograms(procRoot);
  // Unreadable process table: neither observed nor missing.
  if (!programs) return job;
  const JobReading running{true, false, true, true, "running", std::nullopt};
  const std::string broker = bundle + "/" + std::string(DistributionService::kBrokerRelative);
  // Only this bundle's broker is the job: brokers of other copies (other
  // system roots, a stale install) do not answer for this one.
  for (const RunningProgram& program : *programs) {
    // Both conditions are needed: an unproven path comes from a command line that its user may
    // have written freely.
    if (program.proven && program.path == broker) return running;
  }
  // Tried after the direct search has failed, and only where processes are hidden; elsewhere the
  // table itself settles that the broker is missing.
  if (otherUsersHidden(procRoot) && brokerListens(procRoot)) return running;
  job.missing = true;
  return job;
}

std::optional<int> countProductProcesses(const std::string& bundle, const std::string& procRoot) {
  const auto programs = runningPrograms(procRoot);
  if (!programs) return std::nullopt;
  int count = 0;
  for (const RunningProgram& program : *programs) {
    // Unproven programs count as well, so a doubtful process leads to a refusal, not to an
    // admission.
    if (isProductProgram(program.path, bundle)) ++count;
  }
  return count;
}

// Makes the decision from its arguments alone, without asking the system. The order of the
// branches is the priority of the reasons: unreadable facts first, then leftover processes, then
// the job and the service status. Two branches set `admission`: a service cleanly absent (status 0
// or 3, job missing) and a broker running under status 1. With status 1, a running job and two
// product processes, the answer is still NATIVE_RESIDUAL_UNCONFIRMED.
nlohmann::json evaluate(int serviceStatus, const JobReading& job, std::optional<int> productProcesses) {
  const bool consistent = job.observed || job.missing;
  const bool stateKnown = job.state == "running" || job.state == "waiting" || job.state == "spawn scheduled";
  // An unknown count is shown as 0 in the document, so 0 alone does not prove that nothing runs;
  // the reason tells the two apart.
  const int candidates = productProcesses.value_or(0);
  bool admission = false;
  std::string reason;
  if (!productProcesses || !consistent) {
    reason = kObservationUnavailable;
  } else if (candidates > 0) {
    reason = "NATIVE_RESIDUAL_UNCONFIRMED";
  } else if (job.missing) {
    if (serviceStatus == 0 || serviceStatus == 3) {
      reason = "SERVICE_NOT_REGISTERED";
      admission = true;
    } else if (serviceStatus == 1) {
      reason = "SERVICE_BROKER_UNAVAILABLE";
    } else if (serviceStatus == 2) {
      reason = "SERVICE_REQUIRES_APPROVAL";
    } else {
      reason = "SERVICE_STATE_UNKNOWN";
    }
  } else if (serviceStatus == 0 || serviceStatus == 3) {
    reason = "SERVICE_REGISTRATION_INCONSISTENT";
  } else if (serviceStatus == 2) {
    reason = "SERVICE_REQUIRES_APPROVAL";
  } else if (serviceStatus != 1) {
    reason = "SERVICE_STATE_UNKNOWN";
  } else if (!job.parentMatches || !job.programMatches) {
    reason = "SERVICE_PARENT_UNRESOLVED";
  } else if (job.lastExit && *job.lastExit != "0" && *job.lastExit != "(never exited)") {
    reason = "SERVICE_BROKER_START_FAILED";
  } else if (!stateKnown) {
    reason = "SERVICE_BROKER_START_FAILED";
  } else {
    reason = "BROKER_RESPONSE_NOT_YET_VERIFIED";
    admission = true;
  }
  return {
      {"schema", kObservationSchema},
      {"stage", "STARTUP_OBSERVATION"},
      {"service_status", serviceStatus},
      {"reason_code", reason},
      {"job_observed", job.observed},
      {"parent_matches", job.parentMatches},
      {"program_matches", job.programMatches},
      {"job_state", stateKnown ? job.state : "UNKNOWN"},
      {"last_exit_78", job.lastExit.has_value() && job.lastExit->starts_with("78:")},
      {"native_path_candidates", candidates},
      {"native_stop_confirmed", false},
      {"broker_response_verified", false},
      {"may_enter_existing_admission", admission},
      {"repair_attempted", false},
      {"physicalEffects", false},
  };
}

bool canRegisterMissing(const nlohmann::json& review) {
  const std::optional<std::int64_t> status = jsonSigned(review, "service_status");
  // An absent or non-integer status is an empty optional, which differs from both numbers and
  // therefore gives false.
  if (status != 0 && status != 3) return false;
  return memberIs(review, "reason_code", "SERVICE_NOT_REGISTERED") && memberIs(review, "may_enter_existing_admission", true) &&
         memberIs(review, "job_observed", false) && memberIs(review, "native_path_candidates", 0);
}

// A pending cycleResetNeeded is ignored here. A slot that is ready with just that flag set passes
// this check and still makes `observationNeedsReset` true, which selects the mild way of
// resetting.
bool validateObservation(const std::string& bytes) {
  for (const SlotState& slot : checkedSlots(bytes)) {
    if (!slot.ready || slot.active || slot.orphaned || slot.lifetime || slot.coordinator) return false;
  }
  return true;
}

// `ready` is not considered: a slot that is neither ready nor busy needs no reset, yet it fails
// `validateObservation` and so blocks admission in the end.
bool observationNeedsReset(const std::string& bytes) {
  for (const SlotState& slot : checkedSlots(bytes)) {
    if (slot.cycleResetNeeded || slot.active || slot.orphaned || slot.lifetime || slot.coordinator) return true;
  }
  return false;
}

void validateCycleProof(const std::string& bytes, const std::string& previousEpoch) {
  const nlohmann::json proof = parseDocument(bytes, Failure::Case::ownersUnconfirmed);
  const bool proven = memberIs(proof, "schema", "morve_execution_cycle_v1") && memberIs(proof, "slots", 4) &&
                      memberIs(proof, "cycleInitialized", true) && memberIs(proof, "stopped", true) &&
                      memberIs(proof, "previousEpoch", previousEpoch) && isUuidText(proof, "epoch") &&
                      memberIs(proof, "mediaWriteAuthorized", false);
  if (!proven) throw Failure::of(Failure::Case::ownersUnconfirmed, "execution cycle not proven");
}

std::pair<std::string, bool> initializeObservedCycle(const std::string& observation, const std::function<void()>& closeIdle,
                                                     const std::function<std::string()>& abandon,
                                                     const std::function<std::string()>& observe) {
  if (!observationNeedsReset(observation)) return {observation, false};
  // Slots that are idle and merely await a reset are closed in the ordinary way. With an active,
  // orphaned or otherwise held slot, the cycle is abandoned, and the answer must prove it for the
  // epoch just observed.
  if (validateObservation(observation)) {
    closeIdle();
  } else {
    // The checks above have already accepted this text, including a UUID in "epoch", so the parse
    // and the lookup do not fail here.
    const nlohmann::json parsed = nlohmann::json::parse(observation);
    validateCycleProof(abandon(), parsed.at("epoch").get<std::string>());
  }
  // The old observation is void after a reset. The new one must pass both tests: the first demands
  // ready slots, the second also rules out a cycleResetNeeded that is still set.
  std::string fresh = observe();
  if (!validateObservation(fresh) || observationNeedsReset(fresh)) {
    throw Failure::of(Failure::Case::ownersUnconfirmed, "slots not clean after the reset");
  }
  return {std::move(fresh), true};
}

// Turns the exception into a document while keeping the members gathered before it, so the report
// shows how far the inspection came. Reason, stage and permission are overwritten, whatever the
// earlier steps had put there.
nlohmann::json failureObservation(nlohmann::json running, const std::exception_ptr& error) {
  std::string code = kObservationUnavailable;
  std::optional<std::int32_t> exitStatus;
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    if (!failure.reasonCode().empty()) code = failure.reasonCode();
    if (failure.failureCase() == Failure::Case::queryExit) exitStatus = failure.status();
  } catch (...) {
    // Another error carries no reason code: the observation is unavailable.
  }
  // Setting members by key needs an object; nlohmann throws for an array or a text.
  if (!running.is_object()) running = nlohmann::json::object();
  running["query_reason"] = code;
  running["schema"] = kObservationSchema;
  running["stage"] = "STARTUP_OBSERVATION";
  running["reason_code"] = code;
  running["may_enter_existing_admission"] = false;
  // -1 stands for an unreadable status and is used when the failure came before the first
  // evaluation.
  if (!running.contains("service_status")) running["service_status"] = -1;
  if (exitStatus) running["runtime_query_exit"] = *exitStatus;
  return running;
}

namespace {

std::string runtimeApplication(const std::string& bundle) {
  return DistributionRuntime::alphaApp(
      bundle, std::map<std::string, std::string>{{"alpha_app", std::string(DistributionRuntime::kRuntimeApp)}});
}

std::string runtimeClient(const std::string& bundle) {
  return DistributionRuntime::component(
      bundle, std::string(DistributionRuntime::kRuntimeApp) + "/" + std::string(DistributionRuntime::kRuntimeClient), true);
}

}  // namespace

nlohmann::json inspectStartup(const std::string& bundle) {
  // Declared outside the try block so that the handler can pass on what was already learned.
  nlohmann::json result = nlohmann::json::object();
  try {
    // The owner check precedes every other step, so a unit file that does not start this
    // application's broker ends the inspection before anything is registered or asked.
    DistributionService::validateOwner(bundle);
    int status = DistributionService::status(bundle);
    JobReading job = readJob(bundle);
    std::optional<int> processes = countProductProcesses(bundle);
    result = evaluate(status, job, processes);
    if (canRegisterMissing(result)) {
      // Set before the call so that the member survives if registration throws. The evaluation
      // after it replaces the whole document, which is why it is set a second time.
      result["registration_attempted"] = true;
      DistributionService::ensureRegistered(bundle, runtimeApplication(bundle));
      status = DistributionService::status(bundle);
      job = readJob(bundle);
      result = evaluate(status, job, processes);
      result["registration_attempted"] = true;
    }
    // `evaluate` reports leftover processes before it looks at status or job, so that reason alone
    // does not show that a broker is there to be asked; the remaining conditions do. Asking in
    // this case can still end in a reset that clears the leftovers.
    const bool askBroker = (memberIs(result, "reason_code", "BROKER_RESPONSE_NOT_YET_VERIFIED") ||
                            memberIs(result, "reason_code", "NATIVE_RESIDUAL_UNCONFIRMED")) &&
                           status == 1 && memberIs(result, "job_observed", true) &&
                           memberIs(result, "parent_matches", true) && memberIs(result, "program_matches", true);
    if (!askBroker) {
      // Without an answer from the broker the preliminary permission of `evaluate` does not stand.
      result["may_enter_existing_admission"] = false;
      return result;
    }
    const std::string client = runtimeClient(bundle);
    const auto observe = [&] {
      return DistributionService::boundedRuntimeQuery(client, {"--observe-operation-service"}, std::chrono::seconds(15));
    };
    const std::string first = observe();
    result["broker_response_verified"] = true;
    // Also checks the complete answer: a malformed observation throws here and ends in the
    // handler, before any reset is begun.
    result["cycle_reset_attempted"] = observationNeedsReset(first);
    const auto [observation, initialized] = initializeObservedCycle(
        first, [&] { DistributionService::recoverIdle(bundle, std::chrono::seconds(15)); },
        [&] {
          return DistributionService::boundedRuntimeQuery(client, {"--initialize-execution-cycle"}, std::chrono::seconds(35));
        },
        observe);
    // The reset may have ended product processes, so they are counted again and the members that
    // depend on the count are renewed. Status and job are taken over from before; the reason is
    // settled further below.
    if (initialized) {
      result["cycle_initialized"] = true;
      result["native_stop_confirmed"] = true;
      processes = countProductProcesses(bundle);
      const nlohmann::json fresh = evaluate(1, job, processes);
      for (const char* key : {"native_path_candidates", "may_enter_existing_admission", "reason_code"}) {
        if (fresh.contains(key)) {
          result[key] = fresh[key];
        } else {
          result.erase(key);
        }
      }
    }
    const bool slotsReady = validateObservation(observation);
    // The count must be known as well as zero, because `evaluate` writes an unknown one as 0
    // candidates.
    const bool noResidue = memberIs(result, "native_path_candidates", 0) && processes.has_value();
    result["native_slots_ready"] = slotsReady;
    // Both halves are required: four idle slots with a product process still running, or no
    // process but a slot that is not ready, give NATIVE_RESIDUAL_UNCONFIRMED and no admission.
    result["may_enter_existing_admission"] = slotsReady && noResidue;
    result["reason_code"] = slotsReady && noResidue ? "BROKER_SIGNED_IDLE_OBSERVED" : "NATIVE_RESIDUAL_UNCONFIRMED";
    return result;
  } catch (...) {
    // Exceptions from the steps above end as a refusing document, so the caller has a verdict to
    // commit in this case too.
    return failureObservation(std::move(result), std::current_exception());
  }
}

void prepareOperationAdmission(const std::string& bundle) {
  // Comes first, so a blocked startup throws before registration can change anything. The service
  // is then checked again, since it may have been disabled after the inspection.
  requireStartupAdmission();
  DistributionService::ensureRegistered(bundle, runtimeApplication(bundle));
}

nlohmann::json inspectStartupBounded(std::chrono::milliseconds limit, std::function<nlohmann::json()> observer,
                                     std::stop_token quit) {
  nlohmann::json outcome = DistributionStopControl::attempt(limit, std::move(observer), quit);
  // Whatever comes back without the observation schema counts as no verdict and is replaced by a
  // refusal with the timeout reason. It has no service_status, because none is known.
  if (!memberIs(outcome, "schema", kObservationSchema)) {
    outcome = {
        {"schema", kObservationSchema},
        {"stage", "STARTUP_OBSERVATION"},
        {"reason_code", "SERVICE_STARTUP_QUERY_TIMEOUT"},
        {"may_enter_existing_admission", false},
        {"broker_response_verified", false},
        {"native_stop_confirmed", false},
        {"repair_attempted", false},
        {"physicalEffects", false},
    };
  }
  // Both outcomes are committed, so after a timeout later requests meet the timeout reason and not
  // the one for a missing observation.
  commit(outcome);
  return outcome;
}

std::optional<nlohmann::json> startupSnapshot() {
  // The copy is made under the lock, so the caller can read it while another inspection is being
  // committed.
  const std::lock_guard held(startupLock);
  return startupObservation;
}

void requireStartupAdmission() {
  const std::optional<nlohmann::json> observation = startupSnapshot();
  // No verdict yet is no admission: a start must never slip in before the
  // inspection has spoken.
  if (!observation) throw Failure::of(Failure::Case::startupBlocked, kObservationUnavailable);
  // The member must be the boolean true; a missing one, or a text "true", is a refusal.
  if (memberIs(*observation, "may_enter_existing_admission", true)) return;
  const auto reason = observation->find("reason_code");
  const std::string code = reason != observation->end() && reason->is_string() ? reason->get<std::string>() : kObservationUnavailable;
  // Kept apart from the other refusals because an administrator can resolve it; the remaining
  // reasons are passed on as the text of startupBlocked.
  if (code == "SERVICE_REQUIRES_APPROVAL") throw Failure::of(Failure::Case::approvalRequired, "service requires approval");
  throw Failure::of(Failure::Case::startupBlocked, code);
}

void resetForTesting() {
  const std::lock_guard held(startupLock);
  // Afterwards admission is refused again until another observation is committed.
  startupObservation.reset();
}

}  // namespace morve::app::DistributionStartup
