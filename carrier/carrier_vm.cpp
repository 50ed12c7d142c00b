#include "carrier/carrier_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "carrier/source_borrow.h"
#include "core/protocol/metadata_copy_access.h"
#include "platform/clock.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/lines.h"
#include "platform/paths.h"
#include "platform/write_all.h"

namespace morve {

namespace {

[[noreturn]] void fail(CarrierErrorCode code) { throw CarrierError(code); }

constexpr std::uint64_t kCheckPeriodMilliseconds = 1000;
constexpr std::uint64_t kStopGraceMilliseconds = 10000;
// A killed QEMU that is still there after this is stuck in the kernel (an
// uninterruptible wait on the disk): it is reported, never waited out.
constexpr std::chrono::milliseconds kReapLimit{10000};
constexpr std::size_t kConsoleTailBytes = 8192;
// Six heartbeats missed: said on standard error, so that a stalled guest
// shows long before the bound ends it.
constexpr std::uint64_t kQuietNoticeMilliseconds = 60000;

// The last of the guest's own heartbeat and stall lines among `tail`, whole
// printable lines only.
std::vector<std::string> guestStatusLines(const std::string& tail) {
  std::vector<std::string_view> whole = splitLines(tail);
  // A line still being written is no line yet.
  if (!tail.empty() && tail.back() != '\n') whole.pop_back();
  std::vector<std::string> lines;
  for (std::string_view line : whole) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool printable = std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (printable && (line.starts_with("MORVE_GUEST_HEARTBEAT ") || line.starts_with("MORVE_GUEST_IDLE "))) {
      lines.emplace_back(line);
    }
  }
  constexpr std::size_t kMostLines = 8;
  if (lines.size() > kMostLines) lines.erase(lines.begin(), lines.end() - kMostLines);
  return lines;
}

// One write call of the whole text; the broken-pipe signal never ends us.
ssize_t writeOnce(int fd, std::string_view text) {
  ssize_t written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  if (written < 0 && errno == ENOTSOCK) written = ::write(fd, text.data(), text.size());
  return written;
}


// The shortest text that reads back to `value`, always with a decimal point.
std::string uptimeText(double value) {
  char text[64];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  std::string result(text);
  if (result.find_first_of(".eEn") == std::string::npos) result += ".0";
  return result;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The machine's configuration or start refused: what failed, with its
// detail where it has one.
std::string startFailure(const VmError& error) {
  std::string line = "V2_CARRIER_VM_START_FAIL " + std::string(error.what());
  if (!error.detail().empty()) line += " " + error.detail();
  return line;
}

// A carrier that was killed leaves its (empty) staging folder behind: the
// next carrier of the same user removes those whose process is gone.
void removeStaleStagingFolders() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(temporaryFolder(), error)) {
    const std::string name = entry.path().filename().string();
    static constexpr std::string_view prefix = "morve-carrier-view-";
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    const std::string pid = rest.substr(0, dash);
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
      continue;
    }
    if (::kill(std::stoi(pid), 0) == 0 || errno != ESRCH) continue;
    ::rmdir(entry.path().c_str());  // only ever an empty folder
  }
}

}  // namespace

void CarrierVM::exitNow(int code) {
  if (!stagingFolder_.empty()) ::rmdir(stagingFolder_.c_str());
  ::_exit(code);
}

bool CarrierVM::kvmUsable() {
  static const bool usable = [] {
    if (const char* forced = std::getenv("MORVE_CARRIER_ACCEL"); forced != nullptr && std::string(forced) == "tcg") {
      return false;
    }
    return VirtualMachine::kvmRunsAGuest();
  }();
  return usable;
}

std::uint64_t CarrierVM::silenceBoundSeconds() { return guestSilenceBoundSeconds(); }

CarrierVM::CarrierVM(CarrierOptions options, CarrierRendezvous::Session session)
    : options_(std::move(options)), session_(std::move(session)), handle_(std::move(session_.targetFD)) {}

CarrierVM::~CarrierVM() {
  if (!stagingFolder_.empty()) ::rmdir(stagingFolder_.c_str());
}

std::string CarrierVM::kernelCommandLine(const CarrierOptions& options) {
  return std::string(kGuestKernelParameters) + " morve.target_serial=" + options.targetSerial() +
         " morve.target_bytes=" + std::to_string(options.expectedBytes) +
         " morve.target_blocksize=" + std::to_string(options.logicalSector) +
         " morve.mode=" + options.mode.value_or("");
}

std::string CarrierVM::directory(const std::optional<std::string>& path) {
  struct stat status {};
  if (!path || path->empty() || ::lstat(path->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    fail(CarrierErrorCode::arguments);
  }
  return *path;
}

std::string CarrierVM::regularFile(const std::optional<std::string>& path) {
  struct stat status {};
  if (!path || path->empty() || ::lstat(path->c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size <= 0) {
    fail(CarrierErrorCode::arguments);
  }
  return *path;
}

std::vector<VmShareEntry> CarrierVM::selectedRootShare(const CarrierRendezvous::Session& session) {
  if (!session.payloadRoots || session.payloadRoots->empty() || session.payloadRoots->size() > 64) {
    fail(CarrierErrorCode::rendezvous);
  }
  if (!session.sourceShareDigest || session.sourceShareDigest->size() != 64) fail(CarrierErrorCode::rendezvous);
  std::set<std::string> expected;
  for (std::size_t index = 0; index < session.payloadRoots->size(); ++index) {
    char name[16];
    std::snprintf(name, sizeof name, "dcp_%04zu", index);
    expected.insert(name);
  }
  std::set<std::string> given;
  for (const auto& [name, path] : *session.payloadRoots) given.insert(name);
  if (given != expected) fail(CarrierErrorCode::rendezvous);
  std::vector<VmShareEntry> entries;
  for (const auto& [name, path] : *session.payloadRoots) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      fail(CarrierErrorCode::arguments);
    }
    entries.push_back({name, directory(path)});
  }
  if (entries.size() != session.payloadRoots->size()) fail(CarrierErrorCode::arguments);
  return entries;
}

std::vector<VmShareEntry> CarrierVM::payloadShare(const CarrierRendezvous::Session& session, bool copiesFromLentDisk) {
  const bool nothingPlanned = session.payloadRoots && session.payloadRoots->empty();
  if (!copiesFromLentDisk || !nothingPlanned) return selectedRootShare(session);
  if (!session.sourceShareDigest || session.sourceShareDigest->size() != 64) fail(CarrierErrorCode::rendezvous);
  return {};
}

std::optional<Json> CarrierVM::sourceAccess(const CarrierOptions& options, const std::string& controlPath) {
  const std::optional<std::string> document = readSmallFile(controlPath + "/REFERENCE_MANIFEST.json");
  if (!document) return std::nullopt;
  std::optional<Json> access =
      V2MetadataCopyAccess::decode(asBytes(*document), options.binding.operationUUID, options.binding.manifestDigest);
  if (!access || access->empty()) return std::nullopt;
  if (options.appendPhysical && ::access((controlPath + "/SOURCE_COPY_ACCESS.json").c_str(), F_OK) != 0) {
    return std::nullopt;
  }
  return access;
}

void CarrierVM::addSourceDisk(VmConfiguration& configuration, const std::string& controlPath) {
  const std::optional<Json> access = sourceAccess(options_, controlPath);
  if (!access) return;
  sourceHandle_ = SourceBorrow::receive(*access, options_);
  const JsonFields fields(*access, [](std::string_view) { fail(CarrierErrorCode::fd); });
  const std::string& scope = fields.text("scope");
  if (scope == "OWNED_FILE") {
    const std::string path = fields.text("ownedPath");
    struct stat byPath {};
    struct stat byDescriptor {};
    if (path.starts_with("/dev/") || ::lstat(path.c_str(), &byPath) != 0 ||
        ::fstat(sourceHandle_.get(), &byDescriptor) != 0 || !S_ISREG(byPath.st_mode) ||
        byPath.st_dev != byDescriptor.st_dev || byPath.st_ino != byDescriptor.st_ino ||
        byPath.st_size != byDescriptor.st_size) {
      fail(CarrierErrorCode::fd);
    }
  } else if (scope != "PHYSICAL_READ_ONLY") {
    fail(CarrierErrorCode::fd);
  }
  // Either way the guest reads the borrowed descriptor itself, read-only.
  configuration.disks.push_back({sourceHandle_.get(), true, "EXT_SOURCE_RO"});
}

void CarrierVM::start() {
  if (::access(kQemuProgram, X_OK) != 0) {
    const int error = errno;
    writeDiagnostic("V2_CARRIER_VM_START_FAIL access " + std::string(kQemuProgram) + ": " + errnoDescription(error));
    fail(CarrierErrorCode::vm);
  }
  VmConfiguration configuration;
  configuration.kvm = kvmUsable();
  // The verifier only reads: QEMU opens its disk read-only whatever the
  // descriptor would allow.
  configuration.disks.push_back({handle_.get(), options_.verifying(), options_.targetSerial()});
  configuration.kernel = regularFile(options_.kernel);
  configuration.initrd = regularFile(options_.initrd);
  configuration.commandLine = kernelCommandLine(options_);

  const std::optional<std::string> controlPath = options_.testVZ ? options_.controlShare : session_.controlPath;
  if (options_.mode == "write") addSourceDisk(configuration, controlPath.value_or(""));

  VmShare payload{.tag = std::string(CarrierRendezvous::payloadTag)};
  if (options_.testVZ) {
    payload.entries.push_back({"dcp_0000", directory(options_.payloadShare)});
  } else {
    payload.entries = payloadShare(session_, sourceAccess(options_, controlPath.value_or("")).has_value());
  }
  VmShare control{.tag = "morve_control", .path = directory(controlPath), .readOnly = true};
  configuration.shares = {payload, control};

  removeStaleStagingFolders();
  const std::string pattern = temporaryFolder() + "/morve-carrier-view-" + std::to_string(::getpid()) + "-XXXXXX";
  std::string staging = pattern;
  if (::mkdtemp(staging.data()) == nullptr) {
    // A failed mkdtemp leaves its last try's name in place of the pattern.
    const int error = errno;
    writeDiagnostic("V2_CARRIER_VM_START_FAIL mkdtemp " + pattern + ": " + errnoDescription(error));
    fail(CarrierErrorCode::vm);
  }
  stagingFolder_ = staging;
  configuration.stagingFolder = stagingFolder_;
  // A writer copying from a lent disk sees an empty payload: the staging
  // folder, still empty, shared read-only.
  if (configuration.shares.front().entries.empty()) configuration.shares.front().path = stagingFolder_;

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    writeDiagnostic("V2_CARRIER_VM_START_FAIL pipe2 console: " + errnoDescription(errno));
    fail(CarrierErrorCode::vm);
  }
  console_ = UniqueFd(pipeEnds[0]);
  const UniqueFd consoleWrite(pipeEnds[1]);
  configuration.consoleFd = consoleWrite.get();
  configuration.diagnosticFd = STDERR_FILENO;
  try {
    VirtualMachine::arguments(configuration);
  } catch (const VmError& error) {
    writeDiagnostic(startFailure(error));
    fail(CarrierErrorCode::vm);
  }
  try {
    vm_.emplace(VirtualMachine::start(configuration));
  } catch (const VmError& error) {
    writeDiagnostic(startFailure(error));
    failed_ = true;
    exitNow(kStartFailed);
  }
  // With the stop's two events, the broker's timing record then tells the
  // machine's own time from what the road around it takes.
  appendTiming("vm_started");
}

void CarrierVM::monitorOwner() {
  if (!session_.transcriptSocket.valid()) return;
  ownerTimer_ = true;
  nextCheck_ = uptimeMilliseconds() + kCheckPeriodMilliseconds;
}

int CarrierVM::transcriptFd() const {
  return session_.transcriptSocket.valid() ? session_.transcriptSocket.get() : STDERR_FILENO;
}

void CarrierVM::writeDiagnostic(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

void CarrierVM::appendTiming(std::string_view event) {
  if (!options_.appendPhysical || !session_.transcriptSocket.valid()) return;
  const std::string line = "CARRIER_TIMING event=" + std::string(event) + " hostUptimeSeconds=" +
                           uptimeText(uptimeSeconds()) + " operation=" +
                           options_.binding.operationUUID.lowercase() + "\n";
  writeOnce(session_.transcriptSocket.get(), line);
}

void CarrierVM::copyConsole() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(console_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      console_.reset();
      return;
    }
    noteConsoleOutput(std::string_view(buffer, static_cast<std::size_t>(n)));
    consoleTail_.append(buffer, static_cast<std::size_t>(n));
    if (consoleTail_.size() > kConsoleTailBytes) consoleTail_.erase(0, consoleTail_.size() - kConsoleTailBytes);
    // A broken transcript channel is the owner check's to see.
    (void)sendAll(transcriptFd(), std::string_view(buffer, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) < sizeof buffer) return;
  }
}

void CarrierVM::noteConsoleOutput(std::string_view bytes) {
  const bool reportedBefore = progress_.firstStall().has_value();
  if (progress_.feed(bytes)) {
    lastOutput_ = uptimeMilliseconds();
    quietNoticeAt_ = lastOutput_ + quietPeriod_;
    quietNoted_ = false;
  }
  if (!reportedBefore && progress_.firstStall()) {
    writeDiagnostic("V2_CARRIER_GUEST_KERNEL_STALL role=" + options_.mode.value_or("") +
                    " report=" + name(*progress_.firstStall()) + " line=" + progress_.firstStallLine());
  }
}

void CarrierVM::run() {
  ::fcntl(console_.get(), F_SETFL, O_NONBLOCK);
  silenceBound_ = silenceBoundSeconds() * 1000;
  quietPeriod_ = std::min(kQuietNoticeMilliseconds, silenceBound_ / 4);
  lastOutput_ = uptimeMilliseconds();
  quietNoticeAt_ = lastOutput_ + quietPeriod_;
  for (;;) {
    std::uint64_t now = uptimeMilliseconds();
    if (graceDeadline_ && now >= *graceDeadline_) graceExit(graceCode_);
    if (ownerTimer_ && now >= nextCheck_) {
      nextCheck_ = now + kCheckPeriodMilliseconds;
      check();
      continue;
    }
    // Only a machine nobody has asked to stop yet is watched for silence.
    const bool watchingSilence = vm_.has_value() && !vm_->status() && !stopCompletion_ && !terminalReported_;
    if (watchingSilence && now >= lastOutput_ + silenceBound_) {
      guestSilent();
      continue;
    }
    const bool noticingQuiet = watchingSilence && quietNoticeAt_ < lastOutput_ + silenceBound_;
    if (noticingQuiet && now >= quietNoticeAt_) {
      guestQuiet(now);
      continue;
    }
    std::uint64_t wake = UINT64_MAX;
    if (ownerTimer_) wake = nextCheck_;
    if (graceDeadline_) wake = std::min(wake, *graceDeadline_);
    if (watchingSilence) wake = std::min(wake, lastOutput_ + silenceBound_);
    if (noticingQuiet) wake = std::min(wake, quietNoticeAt_);
    pollfd watched[2];
    nfds_t count = 0;
    if (console_.valid()) watched[count++] = {console_.get(), POLLIN, 0};
    const bool watchingMachine = vm_.has_value() && !vm_->status();
    if (watchingMachine) watched[count++] = {vm_->pidfd(), POLLIN, 0};
    if (count == 0 && wake == UINT64_MAX) return;
    const int timeout = wake == UINT64_MAX ? -1 : static_cast<int>(wake > now ? wake - now : 0);
    const int ready = ::poll(watched, count, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    nfds_t index = 0;
    if (console_.valid()) {
      if (watched[index].revents != 0) copyConsole();
      ++index;
    }
    if (watchingMachine && watched[index].revents != 0) qemuEnded();
  }
}

// A quiet guest is the silence bound's to judge, not the append broker's:
// the broker gives up on a consumer that sends nothing for two minutes, and
// a guest booting under emulation on a busy host can be quiet that long. So
// every minute of quiet (a quarter of a shorter bound) the broker gets a
// timing line, which it records and never judges; the log gets the first.
void CarrierVM::guestQuiet(std::uint64_t now) {
  quietNoticeAt_ = now + quietPeriod_;
  appendTiming("guest_quiet");
  if (quietNoted_) return;
  quietNoted_ = true;
  writeDiagnostic("V2_CARRIER_GUEST_QUIET role=" + options_.mode.value_or("") + " seconds=" +
                  std::to_string((now - lastOutput_) / 1000) + " bound=" + std::to_string(silenceBound_ / 1000));
}

void CarrierVM::qemuEnded() {
  const std::optional<ExitStatus> status = vm_->poll();
  if (!status) return;
  // Everything the guest printed goes out before any line of ours.
  if (console_.valid()) {
    ::fcntl(console_.get(), F_SETFL, 0);
    while (console_.valid()) copyConsole();
  }
  if (stopCompletion_) finishStoppedVM(*stopCompletion_);
  if (status->succeeded()) finishStoppedVM(failed_ ? kStoppedAfterFailure : 0);
  writeDiagnostic("V2_CARRIER_VM_STOP_ERROR " + describe(*status));
  failed_ = true;
  finishStoppedVM(kStoppedWithError);
}

void CarrierVM::check() {
  if (!session_.transcriptSocket.valid()) return;
  const int socket = session_.transcriptSocket.get();
  char byte = 0;
  const ssize_t looked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (looked == 1) {
    [[maybe_unused]] const ssize_t taken = ::recv(socket, &byte, 1, MSG_DONTWAIT);
    if (byte == 'C' && options_.verifying()) {
      cancelReadOnlyVerifier();
    } else {
      ownerLost();
    }
    return;
  }
  if (looked == 0) {
    ownerLost();
    return;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    if (session_.brokerConnection && session_.brokerConnection->peerGone()) ownerLost();
    return;
  }
  ownerLost();
}

void CarrierVM::forcedStop(int completionCode, int graceCode) {
  stopCompletion_ = completionCode;
  graceCode_ = graceCode;
  graceDeadline_ = uptimeMilliseconds() + kStopGraceMilliseconds;
  vm_->signal(SIGKILL);
}

void CarrierVM::ownerLost() {
  if (terminalReported_) return;
  failed_ = true;
  ownerTimer_ = false;
  appendTiming("vm_stop_requested_owner_lost");
  if (!vm_ || vm_->status()) finishStoppedVM(kOwnerLost);
  forcedStop(kOwnerLost, kOwnerLost);
}

void CarrierVM::cancelReadOnlyVerifier() {
  if (terminalReported_ || cancelledReadOnly_ || !options_.verifying()) return;
  cancelledReadOnly_ = true;
  ownerTimer_ = false;
  appendTiming("vm_stop_requested_read_only_cancel");
  if (!vm_ || vm_->status()) finishStoppedVM(kCancelFailed);
  forcedStop(0, kCancelFailed);
}

void CarrierVM::guestSilent() {
  if (terminalReported_) return;
  failed_ = true;
  ownerTimer_ = false;
  writeDiagnostic("V2_CARRIER_GUEST_SILENT role=" + options_.mode.value_or("") +
                  " seconds=" + std::to_string((uptimeMilliseconds() - lastOutput_) / 1000) +
                  " bound=" + std::to_string(silenceBound_ / 1000));
  for (const std::string& line : guestStatusLines(consoleTail_)) writeDiagnostic("V2_CARRIER_GUEST_LAST " + line);
  forcedStop(kGuestSilent, kGuestSilent);
}

bool CarrierVM::reapStoppedVM() {
  if (!vm_ || vm_->status()) return true;
  vm_->signal(SIGKILL);
  if (vm_->waitFor(kReapLimit)) return true;
  writeDiagnostic("V2_CARRIER_VM_NOT_REAPED pid=" + std::to_string(vm_->pid()) + " role=" + options_.mode.value_or("") +
                  " seconds=" + std::to_string(kReapLimit.count() / 1000));
  return false;
}

void CarrierVM::graceExit(int code) {
  // QEMU is killed and given a bounded time to go; the exit then releases
  // our descriptor, but the target is never reported closed while a QEMU
  // that did not die may still hold it.
  reapStoppedVM();
  handle_.reset();
  exitNow(code);
}

void CarrierVM::finishStoppedVM(int code) {
  if (terminalReported_) exitNow(kFinishFailed);
  terminalReported_ = true;
  appendTiming("vm_stopped_callback");
  ownerTimer_ = false;
  writeDiagnostic("V2_CARRIER_VM_STOP role=" + options_.mode.value_or("") + " code=" + std::to_string(code));
  // The machine is gone before the target is closed: QEMU is reaped, never
  // left holding the disk. One that does not die within the bound is
  // reported and the target is not claimed closed: no close line, no
  // terminal line.
  if (!reapStoppedVM()) exitNow(kFinishFailed);
  vm_.reset();
  if (::close(handle_.release()) != 0) {
    writeDiagnostic("V2_CARRIER_TARGET_FD_CLOSE_FAIL " + errnoDescription(errno));
    exitNow(kFinishFailed);
  }
  appendTiming("target_fd_closed");
  writeDiagnostic("V2_CARRIER_TARGET_FD_CLOSE_PASS role=" + options_.mode.value_or(""));
  if (code != 0) exitNow(code);
  if (!session_.transcriptSocket.valid()) exitNow(0);
  const std::string stopped = "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=" + options_.mode.value_or("") + "\n";
  std::string text = stopped;
  if (cancelledReadOnly_) {
    text = "CARRIER_EVENT CANCELLED_READ_ONLY OPERATION=" + options_.binding.operationUUID.lowercase() + " PROFILE=" +
           options_.binding.profileDigest + " MANIFEST=" + options_.binding.manifestDigest + "\n" + stopped;
  }
  const ssize_t written = writeOnce(session_.transcriptSocket.get(), text);
  if (written == static_cast<ssize_t>(text.size())) exitNow(0);
  const int error = errno;
  writeDiagnostic("V2_CARRIER_TERMINAL_SEND_FAIL written=" + std::to_string(written) + " errno=" +
                  std::to_string(written < 0 ? error : 0));
  exitNow(kFinishFailed);
}

}  // namespace morve
