/*
 * Turns a start request into an operation folder and a running Marnock process, then follows that
 * process through two pipes. A reader thread folds its event lines into one row per target and a
 * few batch-wide fields, all under lock_, and status() builds its reply from them under the same
 * lock. answer(), cancel() and cancelTarget() write command lines to the other pipe. A normal run
 * goes from the planned event through the confirmation and the go command to stage, progress and
 * returned events and then finished. A result is shown only after the event pipe has ended and the
 * process has been waited for.
 */
#include "preparation-runner/morv_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/model/carrier_progress.h"
#include "core/protocol/append_progress_record.h"
#include "core/protocol/destructive_confirmation.h"
#include "core/protocol/source_classification.h"
#include "core/protocol/target_selection.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/uuid.h"
#include "preparation-runner/marnock_lines.h"

namespace morve::runner {

namespace {

namespace fs = std::filesystem;
namespace event = MachineBatch::event;
using Json = nlohmann::json;

// The attribute matters to the callers: lowerFilesystem ends on this call without a return value,
// and others dereference an optional straight after their check.
[[noreturn]] void refuse(const char* code) { throw StartRefusal(code); }

// A failed target's cause when its drive is gone at the batch's end.
constexpr std::string_view kTargetVanished = "TARGET_VANISHED";

// An absent label and an empty one differ: absent or undecodable hexadecimal refuses the start,
// while hexadecimal that decodes to no bytes takes the default. For example "4449534b" becomes
// "DISK".
std::string labelOf(const RunnerMessages::JobSpec& spec) {
  if (!spec.volumeLabelHex) refuse("RUNNER_REQUEST_INVALID");
  const std::optional<Bytes> bytes = decodeLowerHex(*spec.volumeLabelHex);
  if (!bytes) refuse("RUNNER_REQUEST_INVALID");
  // A label the user left empty: the batch still needs one for the drive.
  if (bytes->empty()) return std::string(RunnerMessages::JobSpec::kDefaultVolumeLabel);
  return std::string(bytes->begin(), bytes->end());
}

// The snapshot entry of `serial`: its disk's name and its operation.
MachineBatch::Target snapshotTarget(const RunnerMessages::TargetSnapshot& snapshot, const std::string& serial) {
  const RunnerMessages::SnapshotTarget* target = snapshot.targetOf(serial);
  if (target == nullptr) refuse("TARGET_SNAPSHOT_BINDING");
  const std::optional<Uuid> operation = Uuid::parse(target->operationUUID);
  // The disk must be a bare name, so "sdb" passes and "/dev/sdb" is refused, as is an operation
  // that does not parse as a UUID.
  if (target->wholeDisk.empty() || target->wholeDisk.find('/') != std::string::npos || !operation) {
    refuse("TARGET_SNAPSHOT_BINDING");
  }
  return {target->wholeDisk, operation->lowercase(), serial};
}

// Each item is checked before the count, so one unsuitable item refuses the whole selection even
// when a ready folder stands beside it.
std::string onlyReadyFolder(const Json& items) {
  std::vector<std::string> folders;
  for (const Json& item : items) {
    // A held source disk is no folder this batch can read.
    if (!item.is_object() || item.value("provider", "") != "FolderSource") refuse("SOURCE_SELECTION_UNSUPPORTED");
    const auto classification = RunnerMessages::SourceClassification::ofItem(item);
    if (!classification || !classification->isReady()) refuse("SOURCE_SELECTION_UNSUPPORTED");
    folders.push_back(requestFields(item).text("sourcePath"));
  }
  if (folders.size() != 1) refuse("SOURCE_SELECTION_UNSUPPORTED");
  return folders.front();
}

// The match is exact and in capitals. machineJobOf runs this on the spec before a job exists,
// which presentedBatch relies on later.
std::string lowerFilesystem(const std::string& filesystem) {
  if (filesystem == "EXT2") return "ext2";
  if (filesystem == "EXT3") return "ext3";
  refuse("RUNNER_REQUEST_INVALID");
}

// Makes only the last part of the path, so the parent must be there already. A folder that exists
// is accepted, but it is then checked like a new one.
void ownerOnlyFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    // Kept before the text is built, since building it may change errno.
    const int error = errno;
    jobUnavailable("mkdir " + path.string(), errnoDescription(error));
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    const int error = errno;
    jobUnavailable("lstat " + path.string(), errnoDescription(error));
  }
  // lstat does not follow a symbolic link, so a link under this name is refused as no directory.
  // The mask tests the write bits of group and others: mode 0755 passes, while 0775 leaves 020 and
  // is refused.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
    jobUnavailable("check " + path.string(), "no folder of this user's alone");
  }
}

std::string stateOfResult(const std::string& result) {
  if (result == "success") return "COMPLETE";
  if (result == "cancelled") return "CANCELLED";
  if (result == "skipped") return "SKIPPED";
  // Any other word, and the empty text of a missing result, counts as a failure, so an unknown
  // outcome never reads as success.
  return "FAILED";
}

}  // namespace

// One target's row as the application's snapshot gate reads it.
struct MorvJob::Row {
  // What the application's cancelTarget names the row by.
  std::map<std::string, std::string> binding;
  std::string serialSHA256;
  // Goes up when an event or a cancelTarget changes the row. A waiting event sets `wait` without
  // raising it.
  std::uint64_t sequence = 1;
  runner_phase::Id phase = runner_phase::Id::waiting;
  std::string state = "WAITING";
  std::optional<std::uint64_t> completedBytes;
  std::optional<std::uint64_t> totalBytes;
  // Set when the target's returned event, or else the finished event, is applied. After that,
  // events for its slot are dropped and cancelTarget is refused; only a cause in the finished
  // event still changes the diagnostic.
  bool recovered = false;
  bool cancelPending = false;
  // Whether Marnock told any stage of the target.
  bool started = false;
  std::string diagnostic;
  std::string reportPath;
  // What the target waits for, until its next event says it moved on.
  std::optional<AppendProgressRecord::Waiting> wait;
  // For the presented result: the target as the confirmation named it.
  std::string label;
  std::uint64_t capacity = 0;

  RunnerMessages::TargetRow record() const {
    RunnerMessages::TargetRow row;
    row.binding = binding;
    row.serialSHA256 = serialSHA256;
    row.sequence = sequence;
    row.phase = runner_phase::text(phase);
    row.state = state;
    row.resourceRecoveryComplete = recovered;
    // A row still WAITING offers no cancel of its own, nor does one whose cancel has been sent or
    // whose target has ended.
    row.canCancel = !recovered && state != "WAITING" && !cancelPending;
    row.cancelPending = cancelPending;
    row.diagnostic = diagnostic;
    // The two counts are told together or not at all, so a reader never gets an amount without its
    // total.
    if (completedBytes && totalBytes) {
      row.completedBytes = completedBytes;
      row.totalBytes = totalBytes;
    }
    if (!reportPath.empty()) row.reportPath = reportPath;
    // Tells a target that was cancelled with no stage event from one that was stopped at work.
    if (state == "CANCELLED" && !started) row.cancelledBeforeStart = true;
    return row;
  }
};

std::vector<std::string> marnockEnvironment() {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
  // The source reader's inspection machine runs as the carriers' do.
  for (const char* name : {"MORVE_SYSROOT", "MORVE_CARRIER_ACCEL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable that is not set is left out rather than passed on as empty text.
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

std::string readyFolderOf(const Json& sourceItems) { return onlyReadyFolder(sourceItems); }

std::optional<std::string> readyStickOf(const Json& sourceItems) {
  // A selection of another shape is no error here: the caller goes on to onlyReadyFolder, which
  // decides. A disk together with a folder gives nothing here and is then refused there because of
  // the disk.
  if (sourceItems.size() != 1 || !sourceItems[0].is_object()) return std::nullopt;
  const Json& item = sourceItems[0];
  if (item.value("provider", "") != "ExtMediaSource") return std::nullopt;
  const auto classification = RunnerMessages::SourceClassification::ofItem(item);
  if (!classification || !classification->isReady()) refuse("SOURCE_SELECTION_UNSUPPORTED");
  const std::string name = item.value("wholeDisk", "");
  if (name.empty() || name.find('/') != std::string::npos) refuse("SOURCE_SELECTION_UNSUPPORTED");
  return name;
}

void ownerOnly(const std::string& folder) { ownerOnlyFolder(folder); }

// The job cannot be started: the refusal's code for the window, and the
// failing step with its errno (or error) for the runner's log.
void jobUnavailable(const std::string& step, const std::string& cause) {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "preparation-runner");
  log.error("RUNNER_JOB_UNAVAILABLE " + step + ": " + cause);
  throw StartRefusal("RUNNER_JOB_UNAVAILABLE");
}

void publishJobFile(const std::string& path, ByteView content) {
  try {
    publishFile(path, content, IfExists::refuse);
  } catch (const DurableFileError& error) {
    // A full or read-only work storage: a refusal like the others, never
    // the runner's end.
    jobUnavailable("publish", error.what());
  }
}

JsonFields requestFields(const Json& object) {
  return JsonFields(object, [](std::string_view) { refuse("RUNNER_REQUEST_INVALID"); });
}

RunnerMessages::OperationScope scopeOf(const RunnerMessages::RequestEnvelope& request, std::string operationId,
                                       std::string operation, std::string execution, std::string filesystem) {
  RunnerMessages::OperationScope scope;
  scope.workspaceOperationId = std::move(operationId);
  scope.operation = std::move(operation);
  scope.execution = std::move(execution);
  scope.filesystem = std::move(filesystem);
  scope.selectionGeneration = request.selectionGeneration;
  scope.selectionIdentity = request.selectionIdentity;
  scope.startIntent = request.startIntent;
  return scope;
}

bool answersConfirmation(const RunnerMessages::ConfirmationReply& decision, const Json& confirmation) {
  const Json* binding = jsonMember(confirmation, "binding");
  // All four parts must agree, the last being the whole binding compared by value. The request id
  // is drawn afresh in applyPlanned, so an answer meant for another confirmation does not match.
  return binding != nullptr && jsonTextIs(confirmation, "requestDigest", decision.requestDigest) &&
         jsonTextIs(confirmation, "canonicalBinding", decision.canonicalBinding) &&
         jsonTextIs(*binding, "requestId", decision.requestId) && decision.binding == *binding;
}

// Checks the form of the request first and the drives of this computer last. On return exactly one
// of job.source and job.sourceStick has been set, and job.targets keeps the order of spec.targets.
MachineBatch::Job machineJobOf(const RunnerMessages::JobSpec& spec, const Json& sourceItems, JobPlaces& places,
                               app::SystemDiskMemo& systemDisks, const std::string& operationId) {
  if (spec.operation == "APPEND") refuse("APPEND_UNAVAILABLE");
  if (spec.operation != "MORV") refuse("RUNNER_REQUEST_INVALID");
  MachineBatch::Job job;
  job.operationId = operationId;
  job.session = places.session;
  // A missing execution becomes empty text and is refused by the next check together with unknown
  // words.
  job.execution = spec.execution.value_or("");
  if (job.execution != "Serial" && job.execution != "Parallel") refuse("RUNNER_REQUEST_INVALID");
  if (!spec.filesystem) refuse("RUNNER_REQUEST_INVALID");
  job.filesystem = lowerFilesystem(*spec.filesystem);
  job.label = labelOf(spec);
  // A batch has one to four targets.
  if (spec.targets.empty() || spec.targets.size() > 4 || !spec.targetSnapshot) refuse("RUNNER_REQUEST_INVALID");
  if (!spec.targetSnapshot->wellFormed) refuse("TARGET_SNAPSHOT_BINDING");
  for (const std::string& serial : spec.targets) job.targets.push_back(snapshotTarget(*spec.targetSnapshot, serial));
  for (const Json& item : sourceItems) {
    for (const MachineBatch::Target& target : job.targets) {
      // Runs for folders and disks alike. An item without a serial reads as empty text, which
      // matches no target that has one.
      if (item.value("serialSHA256", "") == target.serialSHA256) refuse("SOURCE_TARGET_SEPARATION");
    }
  }
  if (const std::optional<std::string> stick = readyStickOf(sourceItems)) {
    // Only the source reader reads the stick, one target after another.
    if (job.execution != "Serial") refuse("SOURCE_SELECTION_UNSUPPORTED");
    job.sourceStick = *stick;
  } else {
    job.source = onlyReadyFolder(sourceItems);
  }
  for (const MachineBatch::Target& target : job.targets) {
    if (!app::separateFromSystemAndWork(places.media, systemDisks, target.name)) refuse("SOURCE_TARGET_SEPARATION");
  }
  // The three paths go into the job only when sysfs is somewhere other than /sys; otherwise those
  // members keep their defaults.
  if (places.media.roots.sysfs != "/sys") {
    job.sysfsRoot = places.media.roots.sysfs;
    job.devRoot = places.media.roots.dev;
    job.bootIdFile = places.media.roots.bootIdPath;
  }
  return job;
}

std::unique_ptr<MorvJob> MorvJob::start(const RunnerMessages::RequestEnvelope& request,
                                        const RunnerMessages::JobSpec& spec, const Json& sourceItems,
                                        JobPlaces& places, app::SystemDiskMemo& systemDisks) {
  const std::string operationId = Uuid::random().lowercase();
  // Comes before any folder is made, so a request refused here leaves nothing on disk.
  const MachineBatch::Job job = machineJobOf(spec, sourceItems, places, systemDisks, operationId);
  // Dereferencing the filesystem needs no check of its own, as machineJobOf has refused a spec
  // without one.
  RunnerMessages::OperationScope scope = scopeOf(request, operationId, "MORV", job.execution, *spec.filesystem);
  for (const MachineBatch::Target& target : job.targets) scope.targetSerials.push_back(target.serialSHA256);

  // The session folder goes first because ownerOnlyFolder makes one level at a time.
  ownerOnlyFolder(places.session);
  const fs::path folder = fs::path(places.session) / ("operation-" + operationId);
  ownerOnlyFolder(folder);
  publishJobFile(folder / "INTAKE.json", asBytes(spec.toJson().dump()));
  const fs::path jobFile = folder / MachineBatch::kJobFileName;
  // Both files are complete before Marnock is spawned, since its command line names this one.
  publishJobFile(jobFile, asBytes(job.toJson().dump()));

  int commands[2];
  int events[2];
  // With O_CLOEXEC the child gets only the three descriptors listed at the spawn. If it inherited
  // the writing end of its own command pipe, it would not see that pipe end when the runner closes
  // its side.
  if (::pipe2(commands, O_CLOEXEC) != 0) jobUnavailable("pipe2 Marnock commands", errnoDescription(errno));
  UniqueFd commandsRead(commands[0]);
  UniqueFd commandsWrite(commands[1]);
  if (::pipe2(events, O_CLOEXEC) != 0) jobUnavailable("pipe2 Marnock events", errnoDescription(errno));
  UniqueFd eventsRead(events[0]);
  // The child's ends belong to locals and close when start returns. If this one stayed open in the
  // runner, readEvents would never reach the end of the events and the destructor would wait for
  // ever.
  UniqueFd eventsWrite(events[1]);
  // O_EXCL demands a new file, which fits a folder named by a fresh UUID. This becomes Marnock's
  // standard error, so its free text stays out of the event lines on standard output.
  const UniqueFd log(::open((folder / "marnock.log").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!log) jobUnavailable("open marnock.log", errnoDescription(errno));
  const std::string marnock = places.bundle + "/Contents/Helpers/Marnock";
  try {
    ChildProcess child = ChildProcess::spawn(
        marnock, {.arguments = {marnock, std::string(MachineBatch::kCommandWord), "--job", jobFile.string()},
                  .environment = marnockEnvironment(),
                  .descriptors = {{0, commandsRead.get()}, {1, eventsWrite.get()}, {2, log.get()}},
                  .ownProcessGroup = true});
    // std::make_unique cannot reach the private constructor, hence the plain new. From here the
    // job owns the process and the runner's two pipe ends.
    return std::unique_ptr<MorvJob>(new MorvJob(std::move(scope), spec, folder.string(), std::move(child),
                                                std::move(commandsWrite), std::move(eventsRead), places.media));
  } catch (const std::exception& error) {
    jobUnavailable("spawn " + marnock, error.what());
  }
}

MorvJob::MorvJob(RunnerMessages::OperationScope scope, RunnerMessages::JobSpec spec, std::string operationFolder, ChildProcess marnock, UniqueFd commands,
                 UniqueFd events, app::MediaListingPlaces media)
    : scope_(std::move(scope)), spec_(std::move(spec)), media_(std::move(media)), operationFolder_(std::move(operationFolder)),
      marnock_(std::move(marnock)), commands_(std::move(commands)), events_(std::move(events)),
      startedAt_(iso8601UtcNow()) {
  // Started in the body, not in the initializer list: the lock, the rows and the other state the
  // thread uses are declared after reader_ and would not be constructed yet.
  reader_ = std::thread([this] { readEvents(); });
}

// The order matters. Closing the commands lets Marnock end its batch, its end closes the event
// pipe, and that lets the reader finish. Joining first could wait on a Marnock that still waits
// for an answer. The join may take as long as the batch needs to end, and it must come before the
// members go, as the thread uses them.
MorvJob::~MorvJob() {
  commands_.reset();
  if (reader_.joinable()) reader_.join();
}

// Lists the drives anew on each call, with a fresh memo. Its callers, apply and markVanished, run
// on the reader thread with lock_ held, so status() waits while the listing is made.
bool MorvJob::attached(const std::string& serial) const {
  app::SystemDiskMemo systemDisks;
  const std::vector<app::MediaItem> listed = app::availableMedia(media_, systemDisks);
  return std::any_of(listed.begin(), listed.end(),
                     [&](const app::MediaItem& item) { return item.physicalID.serialSHA256 == serial; });
}

// Body of the reader thread. One read may bring part of a line or several lines, so the chunks are
// gathered in `lines` and each complete line is taken out before the next read.
void MorvJob::readEvents() {
  MarnockLines lines;
  char chunk[8192];
  for (;;) {
    const ssize_t count = ::read(events_.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    // Zero is the end of the pipe; a read error other than an interruption ends the loop in the
    // same way.
    if (count <= 0) break;
    lines.append(std::string_view(chunk, static_cast<std::size_t>(count)));
    while (const std::optional<std::string> text = lines.next()) {
      const std::optional<Json> line = MachineBatch::readEvent(*text);
      // A line that is no event of its form is Marnock's fault, never the
      // runner's end: it is left aside.
      if (!line) continue;
      // Locked for each line and not around the read, so status() and the commands get their turn
      // while Marnock is silent.
      const std::lock_guard guard(lock_);
      apply(*line);
    }
  }
  // Marnock's events end with it: every disk it held is given back.
  marnock_.wait();
  // Taken only after the wait, so status() can still answer while Marnock exits. Setting
  // eventsEnded_ last means that a result appears only when no further event can change it.
  const std::lock_guard guard(lock_);
  eventsEnded_ = true;
}

// Builds the confirmation and the rows in one pass over the planned targets. Later events use
// their slot as an index into rows_, so the targets must be listed in slot order from zero.
void MorvJob::applyPlanned(const Json& planned) {
  // Kept because presentedBatch needs the batch id and the source names, which it reads from here
  // and not from the finished event.
  planned_ = planned;
  // The planned event is of its form (MachineBatch::readEvent): each member
  // read here is there, of its type.
  const std::string filesystem = spec_.filesystem.value_or("");
  const RunnerMessages::TargetSnapshot snapshot = spec_.targetSnapshot.value_or(RunnerMessages::TargetSnapshot{});
  RunnerMessages::ConfirmationBinding binding{
      .operation = RunnerMessages::ConfirmedOperation::morv,
      .requestId = Uuid::random().uppercase(),
      .batchId = planned.value("batchId", ""),
      .batchDigest = planned.value("batchDigest", ""),
      .filesystem = filesystem,
      .sourceNames = planned.value("sourceNames", std::vector<std::string>{}),
      .sourceBytes = planned.value("sourceBytes", std::uint64_t{0}),
      .activationRequester = RunnerMessages::ActivationRequester::read(planned.value("requester", Json::object()))};
  for (const Json& target : planned.value("targets", Json::array())) {
    std::string label;
    // The label comes from the start snapshot, matched by operation id. Without a match, or with
    // an empty label there, the model stands in for it.
    for (const RunnerMessages::SnapshotTarget& entry : snapshot.targets) {
      if (entry.operationUUID == target.value("operationId", "")) label = entry.label;
    }
    binding.targets.push_back({.slot = target.value("slot", std::int64_t{0}),
                               .operationId = target.value("operationId", ""),
                               .stableIdentity = target.value("stableIdentity", ""),
                               .generation = target.value("generation", ""),
                               .targetToken = target.value("targetToken", ""),
                               .capacity = target.value("capacity", std::uint64_t{0}),
                               .logicalSector = target.value("logicalSector", std::uint32_t{0}),
                               .label = label.empty() ? target.value("model", "") : label,
                               .model = target.value("model", ""),
                               .wholeDisk = target.value("currentBSD", ""),
                               .existingFilesystem = "UNKNOWN"});
    Row row;
    // This map is the row's key: cancelTarget compares it whole, so a caller must send back all
    // ten members unchanged. The batch id and the batch digest each fill two of them.
    row.binding = {{"providerEpoch", planned.value("batchId", "")},
                   {"batchId", planned.value("batchId", "")},
                   {"batchDigest", planned.value("batchDigest", "")},
                   {"jobId", target.value("jobId", "")},
                   {"attemptId", target.value("attemptId", "")},
                   {"operationId", target.value("operationId", "")},
                   {"targetStableDigest", target.value("stableIdentity", "")},
                   {"targetGeneration", target.value("generation", "")},
                   {"sourceGeneration", planned.value("batchDigest", "")},
                   {"filesystemIntent", filesystem}};
    row.serialSHA256 = target.value("serialSHA256", "");
    row.label = binding.targets.back().label;
    row.capacity = target.value("capacity", std::uint64_t{0});
    rows_.push_back(std::move(row));
  }
  // Built after the loop because it covers every target.
  confirmation_ = RunnerMessages::ConfirmationRequest::of(binding).toJson();
  phase_ = runner_phase::Id::confirming;
}

// Runs with lock_ held by readEvents. Events about the whole batch return early; what follows them
// concerns the one row named by the slot.
void MorvJob::apply(const Json& line) {
  const std::string name = MachineBatch::eventName(line);
  if (name == event::planned) return applyPlanned(line);
  if (name == event::activation) {
    // Only stored here; status() shows it once the user has confirmed.
    activation_ = line.value("request", Json::object());
    return;
  }
  if (name == event::finished) {
    finished_ = markVanished(line);
    // Set before presentedBatch is called below, which copies it into the report.
    completedAt_ = iso8601UtcNow();
    for (const Json& target : finished_->value("targets", Json::array())) {
      const std::size_t slot = target.value("slot", std::size_t{0});
      if (slot >= rows_.size()) continue;
      Row& row = rows_[slot];
      row.wait.reset();
      // The true cause, when Marnock knows one, says more than the class;
      // it is known only at the end, after the drive's return.
      const std::string cause = target.value("cause", "");
      if (row.recovered) {
        // A returned event has already settled this row's state, so only the cause is added, and
        // the sequence rises just when there is one.
        if (!cause.empty()) row.diagnostic = cause, ++row.sequence;
        continue;
      }
      // Reached by a target that had no returned event. One reported "cancelled" with no stage
      // told becomes CANCELLED here, and its record then says it was cancelled before its start.
      row.state = stateOfResult(target.value("result", ""));
      row.diagnostic = cause.empty() ? target.value("reason", "") : cause;
      row.recovered = true;
      ++row.sequence;
    }
    morvReport_ = presentedMorvResult(presentedBatch(*finished_));
    return;
  }
  if (name == event::refused || name == event::failed) {
    // The reason waits here until the pipe ends; resultLocked then puts it before a finished
    // event.
    endedWith_ = line;
    return;
  }
  // A missing slot defaults to the number of rows, which the next check drops. An event that comes
  // before the plan is dropped as well, since there are no rows yet.
  const std::size_t slot = line.value("slot", rows_.size());
  if (slot >= rows_.size()) return;
  Row& row = rows_[slot];
  if (row.recovered) return;
  // Any further event for the target ends its wait; a waiting event sets it again just below with
  // the new times.
  row.wait.reset();
  if (name == event::waiting) {
    const std::optional<AppendProgressRecord::Wait> wait = AppendProgressRecord::waitOfWord(line.value("wait", ""));
    if (wait) row.wait = {*wait, line.value("waitedSeconds", std::uint64_t{0}), line.value("limitSeconds", std::uint64_t{0})};
    return;
  }
  ++row.sequence;
  if (name == event::stage) {
    // A stage no phase answers leaves the row where it was.
    if (const runner_phase::Phase* told = runner_phase::byClientStage(line.value("stage", ""))) row.phase = told->id;
    row.started = true;
    // Depends on the phase set just above.
    row.state = row.phase == runner_phase::Id::verifying ? "VERIFYING" : "ACTIVE";
    // The batch shows the phase of the target that spoke last, so in a Parallel batch it can move
    // back and forth between targets.
    phase_ = row.phase;
  } else if (name == event::progress) {
    // A line that gives no sample leaves the earlier counts standing.
    if (const std::optional<CarrierProgress::Sample> sample = CarrierProgress::Sample::read(line)) {
      row.completedBytes = sample->completedBytes;
      row.totalBytes = sample->totalBytes;
    }
  } else if (name == event::report) {
    row.reportPath = line.value("path", "");
  } else if (name == event::returned) {
    row.state = stateOfResult(line.value("result", ""));
    // A target that did not complete keeps the phase in which it stopped.
    row.phase = row.state == "COMPLETE" ? runner_phase::Id::complete : row.phase;
    row.recovered = true;
    // A drive that failed because it went away says so as it fails, not
    // only once the whole batch has ended.
    if (row.state == "FAILED" && row.diagnostic.empty() && !attached(row.serialSHA256)) {
      row.diagnostic = std::string(kTargetVanished);
    }
  }
}

// The finished batch with the cause of each failed target whose drive is
// no longer attached: it was pulled out (or went away) during its run, and
// Marnock, which saw only its client fail, names no cause for it.
Json MorvJob::markVanished(Json finished) const {
  auto targets = finished.find("targets");
  if (targets == finished.end() || !targets->is_array()) return finished;
  for (Json& target : *targets) {
    const std::size_t slot = target.value("slot", rows_.size());
    // Only a failed target without a cause goes on to the drive listing. One that succeeded and
    // was then unplugged keeps its success.
    if (slot >= rows_.size() || target.value("result", "") != "failed" || !target.value("cause", "").empty()) continue;
    if (!attached(rows_[slot].serialSHA256)) target["cause"] = std::string(kTargetVanished);
  }
  return finished;
}

// The finished batch as the presented result tells it: each planned target
// with Marnock's end of it and the report writer's record of its operation.
PresentedBatch MorvJob::presentedBatch(const Json& finished) const {
  PresentedBatch batch;
  batch.batchId = planned_.value("batchId", "");
  for (const Json& name : planned_.value("sourceNames", Json::array())) {
    if (name.is_string()) batch.dcpNames.push_back(name.get<std::string>());
  }
  // lowerFilesystem throws on other names, but start has already passed this same spec through it,
  // so the reader thread meets no refusal here.
  batch.filesystem = lowerFilesystem(spec_.filesystem.value_or("")) == "ext2" ? "EXT2" : "EXT3";
  batch.startedAt = startedAt_;
  batch.completedAt = completedAt_;
  for (std::size_t slot = 0; slot < rows_.size(); ++slot) {
    const Row& row = rows_[slot];
    // The unknown result and the zero counts stand when the finished event has no entry for this
    // slot.
    PresentedTarget target{.operationId = row.binding.at("operationId"),
                           .model = row.label,
                           .capacity = row.capacity,
                           .result = "unknown",
                           .copiedBytes = 0,
                           .verifiedBytes = 0,
                           .diagnostic = targetDiagnostic(operationFolder_, slot, row.binding.at("operationId"))};
    for (const Json& ended : finished.value("targets", Json::array())) {
      // An entry without a slot gets the number of rows, which equals no slot of this loop.
      if (ended.value("slot", rows_.size()) != slot) continue;
      target.result = ended.value("result", "unknown");
      target.copiedBytes = ended.value("copiedBytes", std::uint64_t{0});
      target.verifiedBytes = ended.value("verifiedBytes", std::uint64_t{0});
      // Any word beginning with "verified" counts; a missing verifier does not.
      target.verified = ended.value("verifier", std::string()).starts_with("verified");
      target.cause = ended.value("cause", std::string());
      if (const auto stages = ended.find("stageSeconds"); stages != ended.end()) {
        target.stages = MorvStageTimes::Times::fromJson(*stages);
      }
    }
    batch.targets.push_back(std::move(target));
  }
  return batch;
}

// The caller must hold lock_, as for resultLocked. std::mutex is not recursive, so neither may
// lock it again.
std::vector<RunnerMessages::TargetRow> MorvJob::rowsLocked() const {
  std::vector<RunnerMessages::TargetRow> rows;
  for (const Row& row : rows_) rows.push_back(row.record());
  return rows;
}

RunnerMessages::JobResult MorvJob::resultLocked() const {
  // Only a Marnock that reported its batch's end, or refused it before any
  // client ran, is known to have given every target back.
  const bool recovered = finished_.has_value() || endedWith_.has_value();
  RunnerMessages::JobResult result;
  result.operation = "MORV";
  result.resourceRecoveryComplete = recovered;
  result.recoveryPending = !recovered;
  result.evidence = operationFolder_;
  if (endedWith_ || !finished_) {
    // With neither a finished, a refused nor a failed event the pipe simply ended. The result is
    // then a failure with this reason, and its recovery stays pending.
    const std::string reason = endedWith_ ? endedWith_->value("reason", "") : "MARNOCK_ENDED_WITHOUT_REPORT";
    // The code is the first word of the reason: "SOME_CODE more text" gives "SOME_CODE". Without a
    // space, find returns npos and the whole reason is the code.
    const std::string code = reason.substr(0, reason.find(' '));
    result.result = "FAILED";
    result.diagnostic = reason;
    result.errorDiagnostics = Json{{"code", code}, {"phase", "PREPARATION"}, {"message", reason}};
    return result;
  }
  const Json targets = finished_->value("targets", Json::array());
  const bool passed = finished_->value("passed", false);
  // A batch whose targets each ended written or on the user's cancel was
  // stopped, not failed.
  const bool stopped = std::all_of(targets.begin(), targets.end(), [](const Json& target) {
    const std::string ended = target.value("result", "");
    return ended == "cancelled" || ended == "skipped" || ended == "success";
  });
  // A pass comes first. Without one, a success beside a cancelled target gives CANCELLED, while
  // one failed target gives FAILED. An empty list without a pass also reads as CANCELLED, because
  // all_of holds for no elements.
  result.result = passed ? "COMPLETE" : stopped ? "CANCELLED" : "FAILED";
  result.targets = rowsLocked();
  if (morvReport_) result.morvReport = *morvReport_;
  if (!passed && !stopped) {
    result.diagnostic = "MORV_TARGET_FAILED";
    result.errorDiagnostics = Json{{"code", "MORV_TARGET_FAILED"}, {"phase", "MORV"}, {"message", finished_->dump()}};
  }
  return result;
}

RunnerMessages::JobStatus MorvJob::status() {
  const std::lock_guard guard(lock_);
  RunnerMessages::JobStatus status;
  RunnerMessages::LiveState& live = status.live;
  live.phase = phase_;
  live.targets = rowsLocked();
  // Shown from the planned event until the user answers or a cancel arrives.
  if (confirmation_ && !confirmed_ && !cancelRequested_) live.confirmation = *confirmation_;
  // An activation request that came before the confirmation is held back until the user confirms.
  if (activation_ && confirmed_ && !cancelRequested_) live.activation = *activation_;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  for (const Row& row : rows_) {
    // Only targets that have reported counts take part, so the total can grow. With one target at
    // 40 of 100 and a second silent the sum is 40 of 100; once the second reports 0 of 100 it is
    // 40 of 200.
    if (!row.completedBytes || !row.totalBytes) continue;
    completed += *row.completedBytes;
    total += *row.totalBytes;
  }
  if (total != 0) {
    live.completedBytes = completed;
    live.totalBytes = total;
  }
  // A target's wait, in Marnock's words and told apart (the first target
  // that waits: a Serial batch gives one drive back at a time).
  const auto waiting = std::find_if(rows_.begin(), rows_.end(), [](const Row& row) { return row.wait.has_value(); });
  if (waiting != rows_.end()) {
    live.waiting = AppendProgressRecord::waitingWords(*waiting->wait);
    live.wait = RunnerMessages::LiveWait{.kind = std::string(AppendProgressRecord::waitWord(waiting->wait->wait)),
                                         .waitedSeconds = waiting->wait->waited,
                                         .limitSeconds = waiting->wait->limit};
  }
  status.active = operationFolder_;
  if (eventsEnded_) status.result = resultLocked();
  return status;
}

// Called with lock_ held, so two commands cannot mix in the pipe. The newline ends a command. A
// short or failed write closes the pipe, and later commands are then dropped without an error.
void MorvJob::send(const MachineBatch::Command& command) {
  if (!commands_) return;
  const std::string line = command.toJson().dump() + "\n";
  // A Marnock that went away has ended its batch; its events say how.
  if (::write(commands_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) commands_.reset();
}

std::optional<std::string> MorvJob::answer(const RunnerMessages::ConfirmationReply& decision) {
  const std::lock_guard guard(lock_);
  // A confirmation takes one answer: a second one, or one after a cancel, is refused, as is one
  // before the plan is known.
  if (!confirmation_ || confirmed_ || cancelRequested_) return "CONTROL_BINDING";
  const std::string& verdict = decision.decision;
  if (!answersConfirmation(decision, *confirmation_) || (verdict != "CONFIRM" && verdict != "CANCEL")) {
    return "CONTROL_BINDING";
  }
  // Returning nothing means the answer was accepted, not that the batch has ended; that is told by
  // Marnock's events.
  if (verdict == "CANCEL") {
    cancelRequested_ = true;
    send({.kind = MachineBatch::CommandKind::cancel});
    return std::nullopt;
  }
  confirmed_ = true;
  phase_ = runner_phase::Id::preparing;
  // The go command carries the id and digest of the confirmation the job itself made, which the
  // answer has just been found to match.
  send({.kind = MachineBatch::CommandKind::go,
        .requestId = (*confirmation_)["binding"]["requestId"].get<std::string>(),
        .requestDigest = (*confirmation_)["requestDigest"].get<std::string>()});
  return std::nullopt;
}

// Has no precondition and may be repeated. From here on answer() refuses and status() shows
// neither confirmation nor activation, while the result still comes from Marnock's events.
void MorvJob::cancel() {
  const std::lock_guard guard(lock_);
  cancelRequested_ = true;
  send({.kind = MachineBatch::CommandKind::cancel});
}

std::optional<std::string> MorvJob::cancelTarget(const std::map<std::string, std::string>& key) {
  const std::lock_guard guard(lock_);
  for (Row& row : rows_) {
    if (row.binding != key) continue;
    // The two refusals differ: this one means the row was found but its target has already ended,
    // the one after the loop that no row has this key.
    if (row.recovered) return "TARGET_CANCEL_NOT_ADMITTED";
    // Only marks the request, which withdraws the row's own cancel offer. The state changes when
    // Marnock reports the target's end.
    row.cancelPending = true;
    ++row.sequence;
    send({.kind = MachineBatch::CommandKind::cancelTarget, .operationId = row.binding.at("operationId")});
    return std::nullopt;
  }
  return "TARGET_CANCEL_BINDING";
}

}  // namespace morve::runner
