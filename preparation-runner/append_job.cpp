#include "preparation-runner/append_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>

#include "core/append/append_preflight.h"
#include "core/append/append_transcript.h"
#include "core/append/inspection_refusal.h"
#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "core/native/target_observation.h"
#include "core/protocol/append_agreement.h"
#include "core/protocol/append_inspection_request.h"
#include "core/protocol/cancel_request.h"
#include "core/protocol/client_result_line.h"
#include "core/protocol/destructive_confirmation.h"
#include "core/protocol/operation_target_serial.h"
#include "core/source/reference_manifest.h"
#include "core/source/reference_manifest_writer.h"
#include "core/target/target_token.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/log.h"
#include "platform/uuid.h"
#include "platform/write_all.h"

namespace morve::runner {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace ev = append_events;

constexpr const char* kSabretteInBundle = "/Contents/Helpers/Hathel.app/Contents/Library/Helpers/Sabrette";
constexpr const char* kMarnockInBundle = "/Contents/Helpers/Marnock";
constexpr const char* kKernelInBundle = "/Contents/Helpers/MorveRuntime.app/Contents/Resources/guest/vmlinuz";
constexpr std::string_view kRefusedPrefix = "APPEND_REFUSED ";
constexpr std::string_view kReadFailedPrefix = "APPEND_READ_FAILED ";
constexpr std::string_view kInspectionBeginLine = "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN";
constexpr std::string_view kInspectionOpenedLine = "APPEND_READ_STATE READ_AUTHORIZATION_PASS";
// What the runner keeps of Sabrette's standard error for its diagnostic.
constexpr std::size_t kKeptErrorBytes = 65536;
constexpr double kInspectionGraceSeconds = 60;
constexpr double kNoTestDeadline = std::numeric_limits<double>::infinity();
constexpr int kPollMilliseconds = 250;

[[noreturn]] void refuse(const char* code) { throw StartRefusal(code); }

// The one drive the append request names: its serial digest.
std::string onlyTargetSerial(const RunnerMessages::JobSpec& spec) {
  if (spec.targets.size() != 1) refuse("RUNNER_REQUEST_INVALID");
  return spec.targets.front();
}

// The listed drive of `serial`; a serial the listing holds twice names no
// one drive.
app::MediaItem listedDrive(const std::vector<app::MediaItem>& listed, const std::string& serial) {
  const auto same = [&](const app::MediaItem& item) { return item.physicalID.serialSHA256 == serial; };
  const auto found = std::find_if(listed.begin(), listed.end(), same);
  if (found == listed.end() || std::count_if(listed.begin(), listed.end(), same) != 1) {
    refuse("TARGET_IDENTITY_UNVERIFIED");
  }
  return *found;
}

// The drive `name` as observed now; nothing when it cannot be.
std::optional<V2TargetIdentityV2> observedNow(const native::DeviceRoots& places, const std::string& name) {
  const v2_phaseb_roots roots{places.sysfs.c_str(), places.dev.c_str(), places.bootIdPath.c_str()};
  v2_phaseb_target_observation observation{};
  if (v2_phaseb_observe_target_at(&roots, name.c_str(), &observation) != V2_PHASEB_OK) return std::nullopt;
  try {
    return V2TargetIdentityV2::fromNative(observation);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

V2TargetIdentityV2 observedDrive(const app::MediaListingPlaces& places, const app::MediaItem& drive) {
  const std::optional<V2TargetIdentityV2> identity = observedNow(places.roots, drive.wholeDisk);
  if (!identity || identity->serialSHA256() != drive.physicalID.serialSHA256 ||
      identity->exactBytes() != drive.physicalID.exactBytes) {
    refuse("TARGET_IDENTITY_UNVERIFIED");
  }
  return *identity;
}

std::vector<std::string> childEnvironment() {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
  for (const char* name : {"MORVE_SYSROOT", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

UniqueFd createdFile(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) refuse("RUNNER_JOB_UNAVAILABLE");
  return file;
}

std::string readWhole(const fs::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string text;
  char chunk[8192];
  for (ssize_t count; file && (count = ::read(file.get(), chunk, sizeof chunk)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  return text;
}

std::string lowerFilesystem(const std::string& filesystem) { return filesystem == "EXT2" ? "ext2" : "ext3"; }

}  // namespace

double appendInspectionSeconds(std::uint64_t bytes) {
  return std::min(300.0 + static_cast<double>(bytes / (16ull << 20)), 8.0 * 3600);
}

std::optional<std::uint64_t> inspectedFreeBytes(const std::string& transcript) {
  const AppendTranscriptText text(ByteView(asBytes(transcript)));
  if (!text.has(kInspectionBeginLine) || !text.has(kInspectionOpenedLine)) return std::nullopt;
  if (text.countStartingWith(kReadFailedPrefix) != 0 || text.has(ev::eventLine(ev::kResultFail)) ||
      text.countStartingWith(ev::eventLine(ev::kFailPrefix)) != 0) {
    return std::nullopt;
  }
  if (!text.has(ev::eventLine(append_phase::kPhases.front().passMarker)) || !text.has(ev::eventLine(ev::kResultPass))) {
    return std::nullopt;
  }
  try {
    const AppendFreeSpace free = AppendInspection::read(text).freeSpace;
    if (free.blockBytes != 0 && free.freeBlocks > UINT64_MAX / free.blockBytes) return std::nullopt;
    return free.freeBlocks * free.blockBytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

runner_phase::Id endPhase(const RunnerMessages::JobResult& result) {
  using runner_phase::Id;
  if (result.result == "COMPLETE") return Id::complete;
  return result.recoveryPending ? Id::recoveryPending : Id::idle;
}

}  // namespace

// What the job is about, fixed at its start.
struct AppendJob::Plan {
  std::string operationId;
  std::string appendOperation;
  std::string requestId;
  std::string serial;
  std::string disk;
  std::string model;
  std::string label;
  std::string generation;
  std::uint64_t capacity = 0;
  std::uint32_t logicalSector = 512;
  std::string filesystem;
  std::string source;
  std::string sourceDigest;
  std::uint64_t sourceBytes = 0;
  fs::path folder;
  std::string sabrette;
  std::string marnock;
  std::vector<std::string> deviceRoots;
  native::DeviceRoots roots;
  // Marnock's freeze digest of its plan, which the confirmation names.
  std::string marnockBatchDigest;
  std::optional<double> inspectionDeadlineSeconds;

  fs::path inspection() const { return folder / "inspection"; }
  fs::path report() const { return inspection() / "report"; }
  fs::path stopFile() const { return folder / CancelRequest::appendStopFileName; }
  fs::path operationStopFile() const { return folder / CancelRequest::batchStopFileName; }
};

namespace {

// Writes the inspection's request, with the DCP frozen for it in the
// control folder beside it; answers the request file.
fs::path writeInspectionRequest(const AppendJob::Plan& plan, const std::string& bundle) {
  const fs::path control = plan.inspection() / "control";
  for (const fs::path& folder : {plan.inspection(), control}) {
    if (::mkdir(folder.c_str(), 0700) != 0) {
      const int error = errno;
      jobUnavailable("mkdir " + folder.string(), errnoDescription(error));
    }
  }
  const fs::path dcp(plan.source);
  std::optional<V2ReferenceManifestWriter::Frozen> manifest;
  try {
    // The inspection reads the drive, never the DCP's content: the sizes
    // and names do, and Marnock digests every file once for the writing.
    manifest = V2ReferenceManifestWriter::freeze(dcp.parent_path().string(), {dcp.filename().string()},
                                                 *Uuid::parse(plan.appendOperation), plan.filesystem == "EXT2",
                                                 V2ReferenceManifestWriter::Form::metadataOnly);
  } catch (const std::exception&) {
    refuse("SOURCE_SELECTION_UNSUPPORTED");
  }
  // A work storage that takes no more is no fault of the source.
  publishJobFile(control / std::string(V2ReferenceManifest::fileName), manifest->bytes);
  const AppendInspectionRequest request{
      .wholeDisk = plan.disk,
      .token = operationTargetSerial(plan.appendOperation),
      .serial = plan.serial,
      .generation = plan.generation,
      .capacity = plan.capacity,
      .kernel = bundle + kKernelInBundle,
      .initrd = bundle + "/Contents/Resources/Append/initrd-" +
                std::string(append_phase::kPhases[append_phase::kInspector].guestRole) + ".cpio.gz",
      .source = plan.source,
      .control = control.string(),
      .cancelPath = plan.stopFile().string()};
  const fs::path path = plan.inspection() / "request.json";
  publishJobFile(path, asBytes(request.encode()));
  return path;
}

void writeJobRecord(const AppendJob::Plan& plan, const RunnerMessages::JobSpec& spec) {
  Json record = spec.toJson();
  record.update({{"operation", "APPEND"},
                 {"targetSerial", plan.serial},
                 {"targetDisk", plan.disk},
                 {"source", plan.source},
                 {"appendOperation", plan.appendOperation}});
  publishJobFile(plan.folder / "APPEND.json", asBytes(record.dump()));
}

}  // namespace

std::unique_ptr<AppendJob> AppendJob::start(const RunnerMessages::RequestEnvelope& request,
                                            const RunnerMessages::JobSpec& spec, const Json& sourceItems,
                                            JobPlaces& places, app::SystemDiskMemo& systemDisks) {
  if (spec.operation != "APPEND" || !spec.filesystem) refuse("RUNNER_REQUEST_INVALID");
  auto plan = std::make_unique<Plan>();
  plan->filesystem = *spec.filesystem;
  if (plan->filesystem != "EXT2" && plan->filesystem != "EXT3") refuse("RUNNER_REQUEST_INVALID");
  plan->serial = onlyTargetSerial(spec);
  const app::MediaItem drive = listedDrive(app::availableMedia(places.media, systemDisks), plan->serial);
  plan->source = readyFolderOf(sourceItems);
  if (!app::separateFromSystemAndWork(places.media, systemDisks, drive.wholeDisk)) refuse("SOURCE_TARGET_SEPARATION");
  // Nor may the drive be the one the DCP is read from.
  app::MediaListingPlaces source = places.media;
  source.workStorage = plan->source;
  if (!app::separateFromSystemAndWork(source, systemDisks, drive.wholeDisk)) refuse("SOURCE_TARGET_SEPARATION");
  const V2TargetIdentityV2 identity = observedDrive(places.media, drive);
  plan->disk = drive.wholeDisk;
  plan->model = identity.usbModel();
  // The drive as the user knows it: its volume's name where it has one.
  plan->label = drive.volume.value_or(plan->model);
  plan->generation = identity.generationDigest();
  plan->capacity = identity.exactBytes();
  plan->logicalSector = identity.logicalSectorBytes();
  for (const Json& item : sourceItems) {
    if (item.is_object() && item.value("sourcePath", "") == plan->source) {
      plan->sourceDigest = item.value("sourceLocation", Json::object()).value("digest", "");
      if (const auto bytes = jsonUnsigned(item, "bytes")) plan->sourceBytes = *bytes;
    }
  }
  plan->operationId = Uuid::random().lowercase();
  plan->appendOperation = Uuid::random().lowercase();
  plan->requestId = Uuid::random().lowercase();
  plan->sabrette = places.bundle + kSabretteInBundle;
  plan->marnock = places.bundle + kMarnockInBundle;
  plan->roots = places.media.roots;
  plan->inspectionDeadlineSeconds = places.inspectionDeadlineSeconds;
  if (places.media.roots.sysfs != "/sys") {
    plan->deviceRoots = {"--sysfs-root", places.media.roots.sysfs, "--dev-root", places.media.roots.dev,
                         "--boot-id-file", places.media.roots.bootIdPath};
  }

  ownerOnly(places.session);
  plan->folder = fs::path(places.session) / ("operation-" + plan->operationId);
  ownerOnly(plan->folder);
  writeJobRecord(*plan, spec);
  writeInspectionRequest(*plan, places.bundle);

  RunnerMessages::OperationScope scope = scopeOf(request, plan->operationId, "APPEND", "Serial", plan->filesystem);
  scope.targetSerials = {plan->serial};
  std::unique_ptr<AppendJob> job(new AppendJob(std::move(plan)));
  job->scope_ = std::move(scope);
  job->startedAt_ = iso8601UtcNow();
  job->worker_ = std::thread([raw = job.get()] {
    raw->inspect();
    if (raw->awaitAnswer()) return raw->runMarnock();
    raw->dismissMarnock();
  });
  return job;
}

AppendJob::AppendJob(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}

AppendJob::~AppendJob() {
  requestStop();
  if (worker_.joinable()) worker_.join();
}

void AppendJob::endWith(const std::string& result, const std::string& diagnostic, bool recovered, const Json& told) {
  const std::lock_guard guard(lock_);
  if (result_) return;
  RunnerMessages::JobResult ended;
  ended.operation = "APPEND";
  ended.result = result;
  ended.resourceRecoveryComplete = recovered;
  ended.recoveryPending = !recovered;
  ended.evidence = plan_->folder.string();
  if (!diagnostic.empty()) {
    ended.diagnostic = diagnostic;
    ended.errorDiagnostics = Json{{"code", diagnostic.substr(0, diagnostic.find(' '))},
                                  {"phase", confirmed_ ? "APPEND" : "APPEND_READ"},
                                  {"message", diagnostic}};
    if (told.is_object()) ended.errorDiagnostics->update(told);
  }
  result_ = std::move(ended);
}

// The refusal's sentence explains the failure in every language, in the
// command line's own words, and says whether it will recur.
void AppendJob::endWithRefusal(const InspectionRefusal& refusal) {
  Json told{{"code", refusal.reason.substr(0, refusal.reason.find(':'))},
            {"technicalDetail", refusal.reason},
            {"refusalRecurs", refusal.recurs}};
  if (!refusal.words.empty()) told["refusalWords"] = refusal.words;
  endWith("FAILED", refusal.reason, true, told);
}

namespace {

// One wait on a child's output `stream`: what came is written to `log` and
// handed to `took` when given. False once the stream ended, or once the
// child ended and nothing more is waiting (a helper it left may hold the
// stream open). `running` says whether the child still runs.
bool readChildStream(int stream, int log, const std::function<bool()>& running,
                     const std::function<void(std::string_view)>& took) {
  const bool alive = running();
  pollfd entry{stream, POLLIN, 0};
  if (::poll(&entry, 1, alive ? kPollMilliseconds : 0) <= 0) return alive;
  char chunk[8192];
  const ssize_t count = ::read(stream, chunk, sizeof chunk);
  if (count < 0 && errno == EINTR) return true;
  if (count <= 0) return false;
  writeAll(log, std::string_view(chunk, static_cast<std::size_t>(count)));
  if (took) took(std::string_view(chunk, static_cast<std::size_t>(count)));
  return true;
}

// Reads `errors` (Sabrette's error stream) into the log to its end, keeping
// its tail in `kept`: Sabrette's failure line is its last.
void drainErrors(int errors, int log, std::string& kept, const std::function<bool()>& running) {
  const auto keep = [&kept](std::string_view bytes) {
    kept.append(bytes);
    if (kept.size() > kKeptErrorBytes) kept.erase(0, kept.size() - kKeptErrorBytes);
  };
  while (readChildStream(errors, log, running, keep)) {
  }
}

}  // namespace

// Sabrette on the request, its report kept, its error stream read while it
// runs so that it never blocks on it, and its run bounded: SIGTERM once it
// overran its own time.
ExitStatus AppendJob::runSabrette(std::string& errors) {
  const UniqueFd report = createdFile(plan_->report());
  const UniqueFd log = createdFile(plan_->folder / "sabrette.log");
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) refuse("RUNNER_JOB_UNAVAILABLE");
  UniqueFd errorsRead(pipe[0]);
  UniqueFd errorsWrite(pipe[1]);
  ChildProcess sabrette = ChildProcess::spawn(
      plan_->sabrette, {.arguments = {plan_->sabrette, (plan_->inspection() / "request.json").string()},
                        .environment = childEnvironment(),
                        .descriptors = {{1, report.get()}, {2, errorsWrite.get()}},
                        .ownProcessGroup = true});
  errorsWrite.reset();
  const double allowed = std::min(appendInspectionSeconds(plan_->capacity) + kInspectionGraceSeconds,
                                  plan_->inspectionDeadlineSeconds.value_or(kNoTestDeadline));
  const std::uint64_t deadline = uptimeMilliseconds() + static_cast<std::uint64_t>(allowed * 1000);
  bool overran = false;
  const auto bound = [&] {
    if (overran || uptimeMilliseconds() <= deadline) return;
    overran = true;
    sabrette.signal(SIGTERM);
  };
  drainErrors(errorsRead.get(), log.get(), errors, [&] {
    bound();
    // Sabrette watches the append's own stop file only.
    std::error_code absent;
    if (stopFileWritten() && !fs::exists(plan_->stopFile(), absent)) writeStopFile();
    return !sabrette.poll();
  });
  std::optional<ExitStatus> ended;
  while (!(ended = sabrette.waitFor(std::chrono::milliseconds(kPollMilliseconds)))) bound();
  if (overran) errors += "\n" + std::string(kReadFailedPrefix) + "timeout\n";
  return *ended;
}

void AppendJob::inspect() {
  std::string errors;
  std::optional<ExitStatus> ended;
  try {
    ended = runSabrette(errors);
  } catch (const std::exception&) {
    return endWith("FAILED", "RUNNER_JOB_UNAVAILABLE");
  }
  if (stopAsked()) return endWith("CANCELLED", "");
  const std::string report = readWhole(plan_->report());
  const std::optional<std::uint64_t> free = inspectedFreeBytes(report);
  if (!ended->succeeded() || !free || *free > plan_->capacity) {
    // The inspecting machine's own refusal, in the words the command line
    // gives it, before Sabrette's last line, which only says it failed.
    const AppendTranscriptText transcript(asBytes(report));
    if (const std::optional<InspectionRefusal> refusal = inspectionRefusal(transcript)) return endWithRefusal(*refusal);
    const std::size_t at = errors.rfind(kReadFailedPrefix);
    const std::string reason =
        at == std::string::npos ? "APPEND_INSPECTION_INVALID" : errors.substr(at, errors.find('\n', at) - at);
    return endWith("FAILED", reason);
  }
  planAppend(*free);
}

void AppendJob::readyForConfirmation(std::uint64_t freeBytes) {
  const RunnerMessages::ConfirmationBinding binding{
      .operation = RunnerMessages::ConfirmedOperation::append,
      .requestId = plan_->requestId,
      .batchId = plan_->operationId,
      .batchDigest = plan_->marnockBatchDigest,
      .filesystem = plan_->filesystem,
      .sourceNames = {fs::path(plan_->source).filename().string()},
      .sourceBytes = plan_->sourceBytes,
      .targets = {{.slot = 0,
                   .operationId = plan_->appendOperation,
                   // The application compares the drive of the confirmation
                   // with the one it chose by its serial digest.
                   .stableIdentity = plan_->serial,
                   .generation = plan_->generation,
                   .targetToken = plan_->serial,
                   .capacity = plan_->capacity,
                   .logicalSector = plan_->logicalSector,
                   .label = plan_->label,
                   .model = plan_->model,
                   .wholeDisk = plan_->disk,
                   .existingFilesystem = plan_->filesystem}},
      .availableBytes = freeBytes};
  Json request = RunnerMessages::ConfirmationRequest::of(binding).toJson();
  std::unique_lock guard(lock_);
  if (cancelRequested_) {
    guard.unlock();
    return endWith("CANCELLED", "");
  }
  confirmation_ = std::move(request);
  phase_ = runner_phase::Id::confirming;
}

bool AppendJob::awaitAnswer() {
  std::unique_lock guard(lock_);
  if (!confirmation_) return false;
  answered_.wait(guard, [this] { return confirmed_ || cancelRequested_; });
  if (cancelRequested_) {
    guard.unlock();
    endWith("CANCELLED", "");
    return false;
  }
  return true;
}

// Marnock finds the drive by its name: the name must still be the drive
// that was inspected.
bool AppendJob::sameDriveNow() const {
  const std::optional<V2TargetIdentityV2> now = observedNow(plan_->roots, plan_->disk);
  return now && now->serialSHA256() == plan_->serial && now->exactBytes() == plan_->capacity &&
         now->generationDigest() == plan_->generation;
}

// Marnock plans the append, under this job's batch and operation, before
// the user is asked: the confirmation names its batch digest, so that the
// runtime client's request for the foreground repeats the confirmation the
// user agreed to. It then waits for the agreed request.
void AppendJob::planAppend(std::uint64_t freeBytes) {
  if (!sameDriveNow()) return endWith("FAILED", "TARGET_IDENTITY_UNVERIFIED");
  std::vector<std::string> arguments{plan_->marnock,
                                     "append",
                                     "--source",
                                     plan_->source,
                                     "--target",
                                     plan_->disk,
                                     "--inspection",
                                     plan_->report().string(),
                                     "--filesystem",
                                     lowerFilesystem(plan_->filesystem),
                                     "--work",
                                     (plan_->folder / "append").string(),
                                     "--batch",
                                     plan_->operationId,
                                     "--operation",
                                     plan_->appendOperation};
  arguments.insert(arguments.end(), plan_->deviceRoots.begin(), plan_->deviceRoots.end());
  arguments.push_back("--machine");
  arguments.push_back("--await-go");
  try {
    if (::mkdir((plan_->folder / "append").c_str(), 0700) != 0) refuse("RUNNER_JOB_UNAVAILABLE");
    marnockLog_ = createdFile(plan_->folder / "marnock.log");
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) refuse("RUNNER_JOB_UNAVAILABLE");
    UniqueFd inputRead(input[0]);
    marnockInput_ = UniqueFd(input[1]);
    if (::pipe2(output, O_CLOEXEC) != 0) refuse("RUNNER_JOB_UNAVAILABLE");
    marnockOutput_ = UniqueFd(output[0]);
    UniqueFd outputWrite(output[1]);
    marnock_.emplace(ChildProcess::spawn(
        plan_->marnock, {.arguments = arguments,
                         .environment = childEnvironment(),
                         .descriptors = {{0, inputRead.get()}, {1, outputWrite.get()}, {2, marnockLog_.get()}},
                         .ownProcessGroup = true}));
  } catch (const std::exception&) {
    return endWith("FAILED", "RUNNER_JOB_UNAVAILABLE");
  }
  const PlanRead read = readPlan();
  if (!read.plan) {
    marnockInput_.reset();
    return endedBeforeAgreement(read, marnock_->wait());
  }
  const std::optional<Json>& planned = read.plan;
  if (planned->value("operationId", "") != plan_->appendOperation || planned->value("batchId", "") != plan_->operationId ||
      planned->value("targetIdentity", "") != plan_->serial || planned->value("generation", "") != plan_->generation ||
      planned->value("batchDigest", "").size() != 64) {
    dismissMarnock();
    return endWith("FAILED", "TARGET_IDENTITY_UNVERIFIED");
  }
  plan_->marnockBatchDigest = (*planned)["batchDigest"];
  readyForConfirmation(freeBytes);
}

// Marnock's lines up to its plan; no plan when it ended before (a
// refusal is kept for its end) or told one out of form.
AppendJob::PlanRead AppendJob::readPlan() {
  bool interrupted = false;
  const auto running = [this] { return !marnock_->poll(); };
  const auto take = [this](std::string_view bytes) { marnockLines_.append(bytes); };
  for (;;) {
    // A stop while Marnock plans ends it: it has written nothing yet.
    if (!interrupted && stopAsked()) {
      interrupted = true;
      marnock_->signal(SIGINT);
    }
    while (const std::optional<std::string> line = marnockLines_.next()) {
      if (line->starts_with(AppendAgreement::plannedPrefix)) {
        return {.plan = AppendAgreement::readPlannedLine(*line), .planLineRead = true};
      }
      const std::lock_guard guard(lock_);
      if (line->starts_with(kRefusedPrefix)) refusedWith_ = line->substr(kRefusedPrefix.size());
    }
    if (!readChildStream(marnockOutput_.get(), marnockLog_.get(), running, take)) return {};
  }
}

// Without the user's agreement Marnock starts nothing: the end of its input
// ends it before anything is written.
void AppendJob::dismissMarnock() {
  if (!marnock_ || marnock_->status()) return;
  marnockInput_.reset();
  // Its last lines go to its log.
  const auto running = [this] { return !marnock_->poll(); };
  while (readChildStream(marnockOutput_.get(), marnockLog_.get(), running, {})) {
  }
  marnock_->wait();
}

void AppendJob::runMarnock() {
  if (!sameDriveNow()) {
    dismissMarnock();
    return endWith("FAILED", "TARGET_IDENTITY_UNVERIFIED");
  }
  std::string go;
  {
    const std::lock_guard guard(lock_);
    go = AppendAgreement::goLine({plan_->requestId, (*confirmation_)["requestDigest"].get<std::string>()});
    marnockRunning_ = true;
    // The append starts with Marnock's go, as Marnock's own report times it:
    // the reading of the drive and the question came before.
    startedAt_ = iso8601UtcNow();
  }
  // A Marnock gone meanwhile answers through its end.
  writeAll(marnockInput_.get(), go);
  marnockInput_.reset();
  watchMarnock(*marnock_, marnockOutput_.get(), marnockLog_.get());
  marnockEnded(marnock_->wait());
}

// Marnock's lines into the progress, to the end of its output; the user's
// cancel, by request or by the stop file, becomes Marnock's interrupt,
// sent once: a second would stop its runtime client at once.
void AppendJob::watchMarnock(ChildProcess& marnock, int output, int log) {
  bool interrupted = false;
  const auto running = [&marnock] { return !marnock.poll(); };
  const auto take = [this](std::string_view bytes) { marnockLines_.append(bytes); };
  for (;;) {
    if (!interrupted && stopAsked()) {
      interrupted = true;
      {
        const std::lock_guard guard(lock_);
        cancelRequested_ = true;
        progress_.cancelRequested();
      }
      marnock.signal(SIGINT);
    }
    // A helper Marnock left may hold its output open: its end is the end.
    if (!readChildStream(output, log, running, take)) break;
    while (const std::optional<std::string> text = marnockLines_.next()) {
      const std::string_view line = *text;
      const std::lock_guard guard(lock_);
      progress_.line(line);
      if (const std::optional<std::string_view> json = ClientResultLine::activationRequestJson(line)) {
        const Json request = Json::parse(*json, nullptr, false);
        if (request.is_object()) activation_ = request;
      } else if (line.starts_with(kRefusedPrefix)) {
        refusedWith_ = std::string(line.substr(kRefusedPrefix.size()));
      }
    }
  }
}

void AppendJob::marnockEnded(const ExitStatus& status) {
  AppendReportPlan report{.batchId = plan_->operationId,
                          .operationId = plan_->appendOperation,
                          .dcpName = fs::path(plan_->source).filename().string(),
                          .target = plan_->model + " (" + plan_->disk + ")",
                          .capacity = plan_->capacity,
                          .filesystem = plan_->filesystem,
                          .startedAt = startedAt_,
                          .disk = plan_->disk};
  std::optional<RunnerMessages::JobResult> presented;
  std::optional<std::string> refused;
  {
    const std::lock_guard guard(lock_);
    marnockRunning_ = false;
    presented = progress_.result(report, iso8601UtcNow());
    refused = refusedWith_;
  }
  if (presented) {
    presented->evidence = plan_->folder.string();
    const std::lock_guard guard(lock_);
    if (!result_) result_ = *presented;
    return;
  }
  // Refused before anything was written or the daemon asked: nothing is
  // held. Any other end without Marnock's verdict may have left the
  // daemon's operation service to recover.
  if (refused) return endWith("FAILED", "APPEND_REFUSED " + *refused);
  endWith("FAILED", "MARNOCK_ENDED_WITHOUT_REPORT (" + describe(status) + ")", false);
}

// Marnock runs the append only on the agreed request it reads after its
// plan: before that nothing was written and nothing is held, whatever
// ended it. The end is named for what Marnock said: its refusal, a plan
// out of form, or an end without either.
void AppendJob::endedBeforeAgreement(const PlanRead& read, const ExitStatus& status) {
  if (stopAsked()) return endWith("CANCELLED", "");
  std::optional<std::string> refused;
  {
    const std::lock_guard guard(lock_);
    refused = refusedWith_;
  }
  if (refused) return endWith("FAILED", "APPEND_REFUSED " + *refused);
  if (read.planLineRead) return endWith("FAILED", "MARNOCK_PLAN_UNREADABLE (" + describe(status) + ")");
  endWith("FAILED", "MARNOCK_ENDED_BEFORE_PLAN (" + describe(status) + ")");
}

bool AppendJob::stopFileWritten() const {
  struct stat status {};
  return ::lstat(plan_->stopFile().c_str(), &status) == 0 ||
         ::lstat(plan_->operationStopFile().c_str(), &status) == 0;
}

bool AppendJob::stopAsked() const {
  {
    const std::lock_guard guard(lock_);
    if (cancelRequested_) return true;
  }
  return stopFileWritten();
}

void AppendJob::requestStop() {
  {
    const std::lock_guard guard(lock_);
    if (result_) return;
    cancelRequested_ = true;
  }
  answered_.notify_all();
  writeStopFile();
}

// Whole or not at all: the application's stop publication, which may
// write the same file at the same time, accepts only its exact bytes. The
// application's own file may be there already; either is the stop.
void AppendJob::writeStopFile() const {
  try {
    publishFile(plan_->stopFile(), asBytes(CancelRequest::batchStopText), IfExists::refuse);
  } catch (const DurableFileError& error) {
    if (error.code() == DurableFileErrorCode::alreadyExists) return;
    // The stop goes on through the runner's own cancel; the log says why the
    // runtime client may not see it.
    static const Logger log("com.brindlemoss.qel-dcp-morve", "preparation-runner");
    log.error(std::string("APPEND_STOP_FILE_UNWRITTEN ") + error.what());
  }
}

RunnerMessages::JobStatus AppendJob::status() {
  const std::lock_guard guard(lock_);
  RunnerMessages::JobStatus status;
  RunnerMessages::LiveState& live = status.live;
  live = marnockRunning_ || (result_ && confirmed_) ? progress_.live()
                                                    : RunnerMessages::LiveState::inPhase(phase_);
  // An ended append has no running phase left to show: its end is told
  // as the application tells it.
  if (result_) live = RunnerMessages::LiveState::inPhase(endPhase(*result_));
  if (confirmation_ && !confirmed_ && !cancelRequested_) live.confirmation = *confirmation_;
  if (activation_ && confirmed_ && !cancelRequested_ && !result_) live.activation = *activation_;
  status.active = plan_->folder.string();
  status.result = result_;
  return status;
}

std::optional<std::string> AppendJob::answer(const RunnerMessages::ConfirmationReply& decision) {
  bool confirming = false;
  {
    const std::lock_guard guard(lock_);
    if (!confirmation_ || confirmed_ || cancelRequested_) return "CONTROL_BINDING";
    const std::string& verdict = decision.decision;
    if (!answersConfirmation(decision, *confirmation_) || (verdict != "CONFIRM" && verdict != "CANCEL")) {
      return "CONTROL_BINDING";
    }
    confirming = verdict == "CONFIRM";
    if (confirming) {
      confirmed_ = true;
      phase_ = runner_phase::Id::preparing;
    }
  }
  if (confirming) {
    answered_.notify_all();
  } else {
    requestStop();
  }
  return std::nullopt;
}

void AppendJob::cancel() { requestStop(); }

}  // namespace morve::runner
