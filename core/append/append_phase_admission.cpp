#include "core/append/append_phase_admission.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/append/append_bundle_integrity.h"
#include "core/append/append_durable.h"
#include "core/protocol/carrier_xpc_records.h"
#include "core/model/broker_error.h"
#include "core/model/broker_signature_policy.h"
#include "platform/clock.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/uuid.h"
#include "platform/write_all.h"
#include "platform/xpc.h"

// Linux 6.5 and later: a pidfd of the process that connected.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace morve {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxInitrdBytes = 67'108'864;
constexpr std::size_t kMaxNottleBytes = 4'194'304;  // exclusive
constexpr std::size_t kMaxVerifiedTreeBytes = 2'097'152;
constexpr std::size_t kLogTextBytes = 2048;
constexpr int kHighestPhase = 5;
constexpr std::string_view kCheckPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

[[noreturn]] void refuse(V2BrokerErrorCode code, std::string detail) {
  V2BrokerError error(code);
  error.setDetail(std::move(detail));
  throw error;
}

[[noreturn]] void refuseWithErrno(V2BrokerErrorCode code, const std::string& step) {
  refuse(code, step + ": " + std::strerror(errno));
}

// The staging folder of one admission in the making: removed with
// everything in it unless the admission succeeds.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    if (kept_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

fs::path stagingRoot() { return fs::path(temporaryFolder()); }

// ---- the preparation --------------------------------------------------

struct CheckedPreparation {
  std::string initrd;
  std::string initrdDigest;
  std::uint64_t rdev = 0;
};

CheckedPreparation checkPreparation(const Json& preparation, const AppendDispatchBinding& binding, int phase,
                                    std::uint64_t expectedRdev) {
  if (!preparation.is_object()) refuse(V2BrokerErrorCode::bindingDrift, "preparation");
  const JsonFields fields(preparation,
                          [](std::string_view key) { refuse(V2BrokerErrorCode::bindingDrift, std::string(key)); });
  if (fields.text("operationId") != binding.operationId) refuse(V2BrokerErrorCode::bindingDrift, "operationId");
  if (fields.text("attemptId") != binding.attemptId) refuse(V2BrokerErrorCode::bindingDrift, "attemptId");
  CheckedPreparation checked{.initrd = fields.text("initrd"), .initrdDigest = fields.text("initrdSHA256")};
  if (checked.initrdDigest.size() != 64) refuse(V2BrokerErrorCode::bindingDrift, "initrdSHA256");
  const std::optional<std::uint64_t> device = jsonUnsigned(preparation, "rdev");
  if (!device || *device == 0 || *device != expectedRdev) refuse(V2BrokerErrorCode::bindingDrift, "rdev");
  checked.rdev = *device;
  if (jsonSigned(preparation, "phase", 0, kHighestPhase) != std::optional<std::int64_t>(phase)) {
    refuse(V2BrokerErrorCode::bindingDrift, "phase");
  }
  return checked;
}

// Phases 3 and 4 take the verified stage tree, every other phase none.
void checkVerifiedTree(int phase, const std::optional<Bytes>& verifiedTree) {
  const bool wanted = phase == 3 || phase == 4;
  if (!wanted) {
    if (verifiedTree) refuse(V2BrokerErrorCode::bindingDrift, "a verified stage tree for phase " + std::to_string(phase));
    return;
  }
  if (!verifiedTree || verifiedTree->empty() || verifiedTree->size() > kMaxVerifiedTreeBytes) {
    refuse(V2BrokerErrorCode::bindingDrift, "verified stage tree");
  }
}

// ---- files ------------------------------------------------------------

UniqueFd createExclusive(const fs::path& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) refuseWithErrno(V2BrokerErrorCode::journalIO, "create " + path.string());
  if (::fchmod(fd.get(), mode) != 0) refuseWithErrno(V2BrokerErrorCode::journalIO, "fchmod " + path.string());
  return fd;
}

void makeFolder(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) refuseWithErrno(V2BrokerErrorCode::journalIO, "mkdir " + path.string());
  if (::chmod(path.c_str(), mode) != 0) refuseWithErrno(V2BrokerErrorCode::journalIO, "chmod " + path.string());
}

// Reads exactly `size` bytes from offset 0, through short and interrupted
// reads; nothing when the file ends sooner or a read fails.
std::optional<Bytes> readExactly(int fd, std::size_t size) {
  Bytes buffer(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::pread(fd, buffer.data() + done, size - done, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    done += static_cast<std::size_t>(count);
  }
  return buffer;
}

void writeAllAndFlush(int fd, ByteView bytes, const fs::path& path) {
  if (!writeAll(fd, bytes)) refuseWithErrno(V2BrokerErrorCode::journalIO, "write " + path.string());
  if (::fsync(fd) != 0) refuseWithErrno(V2BrokerErrorCode::journalIO, "fsync " + path.string());
}

// The caller's initial RAM disk, copied into the folder after its digest
// was found to be the preparation's.
void stageInitrd(const CheckedPreparation& preparation, const fs::path& copy) {
  const UniqueFd source(::open(preparation.initrd.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) refuseWithErrno(V2BrokerErrorCode::journalIO, "open " + preparation.initrd);
  const UniqueFd target = createExclusive(copy, 0644);
  struct stat status {};
  if (::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 ||
      static_cast<std::uint64_t>(status.st_size) > kMaxInitrdBytes) {
    refuse(V2BrokerErrorCode::invalidRequest, "initrd " + preparation.initrd);
  }
  const std::optional<Bytes> bytes = readExactly(source.get(), static_cast<std::size_t>(status.st_size));
  if (!bytes || appendDigest(*bytes) != preparation.initrdDigest) {
    refuse(V2BrokerErrorCode::bindingDrift, "initrd digest");
  }
  writeAllAndFlush(target.get(), *bytes, copy);
}

// ---- the product ------------------------------------------------------

struct Product {
  fs::path contents;
  VerifiedCodeManifest manifest;
};

Product productOf(const AppendAdmissionSetting& setting) {
  try {
    fs::path contents = setting.contents.empty() ? AppendBundleIntegrity::contents() : setting.contents;
    VerifiedCodeManifest manifest = setting.manifest ? *setting.manifest : V2BrokerSignaturePolicy::installedManifest();
    return Product{std::move(contents), std::move(manifest)};
  } catch (const V2BrokerError&) {
    throw;
  } catch (const std::exception& error) {
    refuse(V2BrokerErrorCode::untrustedPeer, error.what());
  }
}

// The hash the manifest pins for `relative` below the application bundle.
std::string pinnedBundleHash(const Product& product, std::string_view relative) {
  const auto& bundles = product.manifest.manifest().bundles;
  const auto bundle = bundles.find(std::string(AppendBundleIntegrity::appBundleIdentifier));
  if (bundle == bundles.end()) refuse(V2BrokerErrorCode::untrustedPeer, "no application bundle in the manifest");
  const auto file = bundle->second.find("Contents/" + std::string(relative));
  if (file == bundle->second.end()) refuse(V2BrokerErrorCode::untrustedPeer, std::string(relative) + " is not signed");
  return file->second;
}

// The bundle's Nottle, read through one descriptor and held against its
// signed hash, so that the guest gets the signed tool whatever happened to
// the bundle since it was checked.
Bytes readNottle(const Product& product) {
  const fs::path path = product.contents / std::string(kAppendNottleResource);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) refuseWithErrno(V2BrokerErrorCode::journalIO, "open " + path.string());
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    refuse(V2BrokerErrorCode::journalIO, "examine " + path.string());
  }
  if (static_cast<std::uint64_t>(status.st_size) >= kMaxNottleBytes) {
    refuse(V2BrokerErrorCode::invalidRequest, "Nottle is " + std::to_string(status.st_size) + " bytes");
  }
  std::optional<Bytes> bytes = readExactly(fd.get(), static_cast<std::size_t>(status.st_size));
  if (!bytes) refuse(V2BrokerErrorCode::journalIO, "read " + path.string());
  if (appendDigest(*bytes) != pinnedBundleHash(product, kAppendNottleResource)) {
    refuse(V2BrokerErrorCode::untrustedPeer, "Nottle is not the signed one");
  }
  return std::move(*bytes);
}

// ---- the initial RAM disk check ----------------------------------------

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decodeReplacingInvalid(ByteView bytes) {
  std::string text;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::uint8_t lead = bytes[at];
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    const std::string_view candidate(reinterpret_cast<const char*>(bytes.data() + at),
                                     std::min(length, bytes.size() - at));
    if (length != 0 && candidate.size() == length && isValidUtf8(candidate)) {
      text.append(candidate);
      at += length;
    } else {
      text.append("\xEF\xBF\xBD");
      ++at;
    }
  }
  return text;
}

int statusNumber(const ExitStatus& status) {
  return status.kind == ExitStatus::Kind::exited ? status.value : 128 + status.value;
}

struct CheckRun {
  const Product& product;
  const AppendDispatchBinding& binding;
  int phase;
  fs::path folder;
  std::chrono::milliseconds within;
};

// One PATH, and the broker's own system root when it runs below one: the
// check reads the installed code manifest where the broker reads it.
std::vector<std::string> checkEnvironment() {
  std::vector<std::string> environment{std::string(kCheckPath)};
  if (const std::string root = systemRoot(); !root.empty()) environment.push_back("MORVE_SYSROOT=" + root);
  return environment;
}

ExitStatus runCheck(const CheckRun& run, int log) {
  const CodeRequirement requirement = V2BrokerSignaturePolicy::requirement(kAppendInitrdCheckIdentifier);
  const fs::path program = run.product.contents / std::string(kAppendInitrdCheckProgram);
  const SpawnRequest request{
      .arguments = {std::string(kAppendInitrdCheckIdentifier), "validate-initrd", (run.folder / "phase.cpio.gz").string(),
                    std::to_string(run.phase), run.binding.operationId, run.binding.sourceDigest,
                    run.binding.profileDigest, std::to_string(run.binding.capacity),
                    (run.folder / "reference.json").string(), (run.folder / "baseline.txt").string()},
      .environment = checkEnvironment(),
      .descriptors = {{.childFd = 1, .parentFd = log}, {.childFd = 2, .parentFd = log}}};
  ChildProcess child = [&] {
    try {
      const UniqueFd checked = openCheckedProgram(program, run.product.manifest, requirement);
      return spawnCheckedProgram(checked.get(), run.product.manifest, requirement, request);
    } catch (const CodeIdentityError& error) {
      refuse(V2BrokerErrorCode::untrustedPeer, error.what());
    }
  }();
  if (std::optional<ExitStatus> status = child.waitFor(run.within)) return *status;
  return child.stop(std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
}

Bytes readLogStart(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) refuseWithErrno(V2BrokerErrorCode::journalIO, "reopen " + path.string());
  Bytes start(kLogTextBytes);
  std::size_t done = 0;
  while (done < start.size()) {
    const ssize_t count = ::read(fd.get(), start.data() + done, start.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) refuseWithErrno(V2BrokerErrorCode::journalIO, "read " + path.string());
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  start.resize(done);
  return start;
}

void checkInitrd(const CheckRun& run) {
  const fs::path logPath = run.folder / "admission.log";
  ExitStatus status;
  {
    const UniqueFd log = createExclusive(logPath, 0600);
    status = runCheck(run, log.get());
  }
  const Bytes start = readLogStart(logPath);
  if (!status.succeeded()) throw AppendInitAdmissionError(statusNumber(status), decodeReplacingInvalid(start));
}

// ---- the consumer socket ------------------------------------------------

// The refusal of a socket path that the phase's carrier could not connect
// to: it names the path and its length, so that the system root's length is
// seen as the cause at once.
std::string socketPathTooLong(const std::string& path) {
  return "socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
         std::to_string(kCarrierSocketPathMaxBytes) + "): " + path;
}

UniqueFd listenAt(const fs::path& path) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) refuseWithErrno(V2BrokerErrorCode::productionUnavailable, "socket");
  sockaddr_un address{};
  const std::string text = path.string();
  static_assert(kCarrierSocketPathMaxBytes < sizeof address.sun_path);
  if (text.size() > kCarrierSocketPathMaxBytes) refuse(V2BrokerErrorCode::invalidRequest, socketPathTooLong(text));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    refuseWithErrno(V2BrokerErrorCode::productionUnavailable, "bind " + text);
  }
  if (::chmod(text.c_str(), 0666) != 0) refuseWithErrno(V2BrokerErrorCode::productionUnavailable, "chmod " + text);
  if (::listen(listener.get(), 1) != 0) refuseWithErrno(V2BrokerErrorCode::productionUnavailable, "listen " + text);
  return listener;
}

// ---- the guest control folder -------------------------------------------

void writeSourceCopyAccess(const Bytes& reference, const fs::path& control) {
  const std::optional<Json> document = parseJsonStrictOrThrow(toText(reference));
  if (!document) refuse(V2BrokerErrorCode::bindingDrift, "reference with a duplicate key");
  if (!document->is_object()) return;
  const auto generator = document->find("generator");
  if (generator == document->end() || !generator->is_object()) return;
  const auto access = generator->find("source_access");
  if (access == generator->end() || !access->is_object()) return;
  appendPersist(asBytes(canonicalJson(*access, CanonicalForm::escapedSlash)), control / "SOURCE_COPY_ACCESS.json",
                0644);
}

void fillControl(const Product& product, int phase, const Bytes& reference, const std::optional<Bytes>& verifiedTree,
                 const fs::path& control) {
  makeFolder(control, 0755);
  const Bytes nottle = readNottle(product);
  {
    const fs::path copy = control / "Nottle";
    const UniqueFd fd = createExclusive(copy, 0644);
    writeAllAndFlush(fd.get(), nottle, copy);
  }
  if (phase == 1) writeSourceCopyAccess(reference, control);
  appendPersist(reference, control / "REFERENCE_MANIFEST.json", 0644);
  if (verifiedTree) appendPersist(*verifiedTree, control / "VERIFIED_STAGE_TREE.txt", 0644);
}

// ---- the consumer -----------------------------------------------------

[[noreturn]] void closeAndTimeOut(int& listener) {
  ::close(std::exchange(listener, -1));
  AppendTransportError error(AppendTransportErrorCode::acceptTimeout);
  throw error;
}

// Waits for a connection until `within` passed; a signal does not end the
// wait early.
bool awaitConnection(int listener, std::chrono::milliseconds within) {
  const std::uint64_t deadline = uptimeMilliseconds() + static_cast<std::uint64_t>(within.count());
  for (;;) {
    const std::uint64_t now = uptimeMilliseconds();
    if (now >= deadline) return false;
    pollfd readiness{.fd = listener, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readiness, 1, static_cast<int>(std::min<std::uint64_t>(deadline - now, 120'000)));
    if (ready > 0) return (readiness.revents & POLLIN) != 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The process that connected, pinned. Where the kernel offers
// SO_PEERPIDFD, the connecting process must still be alive after the pin:
// a live process keeps its pid, so the pinned one is that process and not a
// later owner of its pid.
PinnedProcess connectingProcess(int connection, pid_t pid) {
  PinnedProcess process = PinnedProcess::pin(pid);
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0) {
    const UniqueFd connecting(pidfd);
    if (::syscall(SYS_pidfd_send_signal, connecting.get(), 0, nullptr, 0) != 0) {
      refuseWithErrno(V2BrokerErrorCode::untrustedPeer, "the process that connected");
    }
  } else if (errno != ENOPROTOOPT) {
    refuseWithErrno(V2BrokerErrorCode::untrustedPeer, "getsockopt SO_PEERPIDFD");
  }
  return process;
}

}  // namespace

const char* name(AppendInitAdmissionErrorCode) { return "checkRefused"; }

AppendPhaseAdmission AppendPhaseAdmission::validate(const Json& preparation, const AppendDispatchBinding& binding,
                                                    int phase, std::uint32_t uid, std::uint32_t audit,
                                                    const Bytes& reference, const std::optional<Bytes>& baseline,
                                                    std::uint64_t expectedRdev, bool ownedFixture,
                                                    const std::optional<Bytes>& verifiedTree) {
  return validate(preparation, binding, phase, uid, audit, reference, baseline, expectedRdev, ownedFixture,
                  verifiedTree, AppendAdmissionSetting{});
}

AppendPhaseAdmission AppendPhaseAdmission::validate(const Json& preparation, const AppendDispatchBinding& binding,
                                                    int phase, std::uint32_t uid, std::uint32_t audit,
                                                    const Bytes& reference, const std::optional<Bytes>& baseline,
                                                    std::uint64_t expectedRdev, bool ownedFixture,
                                                    const std::optional<Bytes>& verifiedTree,
                                                    const AppendAdmissionSetting& setting) {
  if (::getuid() != 0 || ownedFixture || uid == 0 || audit == 0 || audit == kNoAuditSession) {
    refuse(V2BrokerErrorCode::bindingDrift, "gate");
  }
  if (phase < 0 || phase > kHighestPhase) refuse(V2BrokerErrorCode::bindingDrift, "phase " + std::to_string(phase));
  const CheckedPreparation checked = checkPreparation(preparation, binding, phase, expectedRdev);
  checkVerifiedTree(phase, verifiedTree);

  const fs::path staging = stagingRoot() / (std::string(kAppendStagingPrefix) + Uuid::random().lowercase());
  // Refused before anything is staged: the carrier could never connect.
  if ((staging / "channel").string().size() > kCarrierSocketPathMaxBytes) {
    refuse(V2BrokerErrorCode::invalidRequest, socketPathTooLong((staging / "channel").string()));
  }
  StagingFolder folder(staging);
  makeFolder(folder.path(), 0711);
  stageInitrd(checked, folder.path() / "phase.cpio.gz");

  const Product product = productOf(setting);
  const AppendBundleIntegrity::ConsumerRequirement requirement =
      AppendBundleIntegrity::consumerRequirement(phase, product.contents, product.manifest);
  appendPersist(reference, folder.path() / "reference.json");
  appendPersist(baseline.value_or(Bytes{}), folder.path() / "baseline.txt");
  checkInitrd(CheckRun{.product = product,
                       .binding = binding,
                       .phase = phase,
                       .folder = folder.path(),
                       .within = setting.checkWithin});

  const fs::path socket = folder.path() / "channel";
  UniqueFd listener = listenAt(socket);
  const fs::path control = folder.path() / "control";
  fillControl(product, phase, reference, verifiedTree, control);

  Json rewritten = preparation;
  rewritten["initrd"] = (folder.path() / "phase.cpio.gz").string();
  rewritten["control"] = control.string();
  AppendPhaseAdmission admission{.phase = phase,
                                 .uid = uid,
                                 .audit = audit,
                                 .socket = socket.string(),
                                 .nonce = Uuid::random().lowercase(),
                                 .listener = -1,
                                 .rdev = checked.rdev,
                                 .preparation = std::move(rewritten),
                                 .physical = true,
                                 .requirement = requirement.text()};
  admission.listener = listener.release();
  folder.keep();
  return admission;
}

std::unique_ptr<AppendPhysicalConsumerSession> AppendPhaseAdmission::acceptSignedConsumer() {
  return acceptSignedConsumer(AppendAdmissionSetting{});
}

std::unique_ptr<AppendPhysicalConsumerSession> AppendPhaseAdmission::acceptSignedConsumer(
    const AppendAdmissionSetting& setting) {
  // A second call finds the listener gone and never touches a descriptor
  // number that may belong to someone else by now.
  if (listener < 0) throw AppendTransportError(AppendTransportErrorCode::acceptTimeout);
  if (!awaitConnection(listener, setting.acceptWithin)) closeAndTimeOut(listener);
  UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  const int acceptError = errno;
  ::close(std::exchange(listener, -1));
  if (!connection) {
    errno = acceptError;
    refuseWithErrno(V2BrokerErrorCode::productionUnavailable, "accept");
  }
  try {
    const PeerCredentials credentials = socketPeerCredentials(connection.get());
    if (credentials.pid <= 1 || credentials.uid != uid) refuse(V2BrokerErrorCode::untrustedPeer, "peer credentials");
    const PinnedProcess process = connectingProcess(connection.get(), credentials.pid);
    const std::optional<std::uint32_t> session = auditSession(process.pid());
    if (!session || *session == 0 || *session != audit) refuse(V2BrokerErrorCode::untrustedPeer, "audit session");
    const ProcessUsers users = processUsers(process.pid());
    const Product product = productOf(setting);
    const AppendBundleIntegrity::ConsumerRequirement pinned =
        AppendBundleIntegrity::consumerRequirement(phase, product.contents, product.manifest);
    if (pinned.text() != requirement) refuse(V2BrokerErrorCode::untrustedPeer, "the carrier changed since admission");
    const XpcPeer peer{.connectionID = Uuid::random(),
                       .pid = process.pid(),
                       .startTicks = process.startTicks(),
                       .effectiveUid = credentials.uid,
                       .effectiveGid = credentials.gid,
                       .realUid = users.realUid,
                       .realGid = users.realGid,
                       .auditSession = session};
    AppendBundleIntegrity::requireConsumer(pinned, {.uid = uid, .auditSession = audit}, peer, process);
    process.requireRunning();
    return std::make_unique<AppendPhysicalConsumerSession>(
        AppendPhysicalConsumerSession::Consumer{.fd = std::move(connection),
                                                .pid = process.pid(),
                                                .uid = uid,
                                                .peerStartTicks = process.startTicks()},
        nonce, rdev, phase, physical);
  } catch (const V2BrokerError&) {
    throw;
  } catch (const std::exception& error) {
    refuse(V2BrokerErrorCode::untrustedPeer, error.what());
  }
}

void AppendPhaseAdmission::cleanupFiles() const {
  const fs::path folder = fs::path(socket).lexically_normal().parent_path();
  const std::string name = folder.filename().string();
  if (folder.parent_path() != stagingRoot().lexically_normal() || !name.starts_with(kAppendStagingPrefix) ||
      name.size() == kAppendStagingPrefix.size()) {
    return;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

std::vector<std::string> AppendPhaseAdmission::removeStagingOfEndedOperations() {
  std::vector<std::string> removed;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(stagingRoot(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kAppendStagingPrefix) || name.size() == kAppendStagingPrefix.size()) continue;
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
      continue;
    }
    std::error_code ignored;
    if (fs::remove_all(entry.path(), ignored) != static_cast<std::uintmax_t>(-1) && !fs::exists(entry.path())) {
      removed.push_back(name);
    }
  }
  return removed;
}

}  // namespace morve
