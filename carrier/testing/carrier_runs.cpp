#include "carrier/testing/carrier_runs.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/model/broker_constants.h"
#include "core/service/carrier_rendezvous_service.h"
#include "platform/authz_service.h"
#include "platform/codeid.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "platform/testing/test_limit.h"
#include "platform/vm.h"

#ifndef MORVE_TEST_FALVANE
#error "the carrier tests name their built programs"
#endif

namespace morve::carrier_testing {

namespace {

std::string fileHash(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("cannot open " + path.string());
  return sha256OfOpenFile(fd.get());
}

void copyFile(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0644);
}

// Processes other than this one for which `matches` holds of /proc/<pid>.
template <typename Predicate>
std::vector<pid_t> processesWhere(const Predicate& matches) {
  std::vector<pid_t> found;
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid != ::getpid() && matches(process.path())) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::unique_ptr<XpcListener> startCarrierService(const RuntimeBundle& bundle,
                                                 std::shared_ptr<V2CarrierRendezvousRegistry> registry,
                                                 std::shared_ptr<V2ProductReadOnlyProbeRegistry> probes) {
  const VerifiedCodeManifest manifest =
      VerifiedCodeManifest::load(bundle.root() / "var/lib/morve/code-manifest.json",
                                 loadCodeVerifyingKey(bundle.root() / "usr/share/morve/code-verifying-key.json"));
  const V2BrokerSignaturePolicy::CarrierRequirements requirements{
      .write = {.installedProgram = bundle.helper("Falvane").string(), .manifest = manifest,
                .requirement = V2BrokerSignaturePolicy::carrierRequirement()},
      .verify = {.installedProgram = bundle.helper("Drisk").string(), .manifest = manifest,
                 .requirement = V2BrokerSignaturePolicy::verifierRequirement()}};
  const fs::path runFolder = bundle.root() / "run/morve";
  fs::create_directories(runFolder);
  ::chmod(runFolder.c_str(), 0755);
  const V2CarrierRendezvousListener listener(std::move(registry), std::move(probes),
                                             [requirements] { return requirements; });
  return XpcListener::start(
      listener.configuration(XpcServiceAddress{runFolder.string(), "Quenlow.Slot0.CarrierXPC"}));
}

std::map<std::string, std::string> generatedDcp(const std::string& title, std::uint64_t pictureBytes,
                                                std::uint64_t soundBytes) {
  const testing::TemporaryFolder scratch;
  const fs::path folder = scratch.path() / title;
  const SpawnRequest request{.arguments = {MORVE_TEST_MAKE_DCP, "--out", folder.string(), "--title", title,
                                           "--picture-bytes", std::to_string(pictureBytes), "--sound-bytes",
                                           std::to_string(soundBytes)}};
  if (!ChildProcess::spawn(MORVE_TEST_MAKE_DCP, request).wait().succeeded()) {
    throw std::runtime_error("morve-make-dcp failed");
  }
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files[title + "/" + fs::relative(entry.path(), folder).string()] = testing::fileText(entry.path());
  }
  return files;
}

std::vector<pid_t> holdersOf(const std::string& device) {
  return processesWhere([&](const fs::path& process) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator(process / "fd", error)) {
      std::error_code readError;
      if (fs::read_symlink(fd.path(), readError).string() == device) return true;
    }
    return false;
  });
}

std::vector<pid_t> machinesOf(const std::string& serial) {
  return processesWhere([&](const fs::path& process) {
    const std::string commandLine = testing::fileText(process / "cmdline");
    return commandLine.find("qemu-system") != std::string::npos && commandLine.find(serial) != std::string::npos;
  });
}

void openToEveryone(const fs::path& folder) {
  ::chmod(folder.c_str(), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_symlink()) continue;
    if (entry.is_directory()) {
      ::chmod(entry.path().c_str(), 0755);
    } else {
      struct stat status {};
      if (::stat(entry.path().c_str(), &status) == 0) ::chmod(entry.path().c_str(), (status.st_mode & 0777) | 0444);
    }
  }
}

RuntimeBundle::RuntimeBundle(const std::map<std::string, std::string>& extraHelpers, BundleExtras extras) {
  testing::TemporarySystemRoot::setMode(root_.path(), 0755);
  root_.makeFolders("/var/lib", 0755);
  root_.makeFolders("/run", 0755);
  root_.makeFolders("/var/lib/morve", 0755);
  root_.makeFolders("/usr/share/morve", 0755);
  root_.makeFolders("/private/tmp", 01777);
  root_.makeFolders("/tmp", 01777);
  app_ = root_ / kRuntimeBundleLocation;
  std::map<std::string, std::string> helpers = {
      {"Falvane", MORVE_TEST_FALVANE}, {"Drisk", MORVE_TEST_DRISK}, {"Riskal", MORVE_TEST_RISKAL}};
  for (const auto& [identifier, built] : extraHelpers) helpers[identifier] = built;
  CodeManifest manifest{.teamIdentifier = std::string(kTeamIdentifier), .programs = {}, .bundles = {}};
  for (const auto& [identifier, built] : helpers) {
    testing::copyProgram(built, helper(identifier));
    manifest.programs[identifier] = fileHash(helper(identifier));
  }
  testing::copyProgram(MORVE_TEST_QUENLOW, daemon());
  manifest.programs[std::string(V2BrokerConstants::serviceID)] = fileHash(daemon());
  const fs::path built = MORVE_TEST_GUEST_IMAGES;
  if (extras.authorizedOpenTool) {
    root_.makeFolders("/usr/libexec", 0755);
    const fs::path tool = root_ / "usr/libexec/morve-authopen";
    testing::copyProgram(MORVE_TEST_AUTHOPEN, tool);
    manifest.programs[std::string(kAuthorizedOpenToolIdentifier)] = fileHash(tool);
  }
  if (extras.sourceReader) {
    testing::copyProgram(*extras.sourceReader, sourceReader());
    manifest.programs["Hathel"] = fileHash(sourceReader());
    testing::copyProgram(MORVE_TEST_RISKAL, sourceReader().parent_path().parent_path() / "Library/Helpers/Riskal");
  }
  if (extras.probeResources && fs::exists(built / "vmlinuz")) {
    for (const char* name : {"vmlinuz", "initrd-probe.cpio"}) {
      copyFile(built / name, app_ / "Contents/Resources/guest" / name);
    }
  }
  for (fs::path folder = app_; folder != root_.path(); folder = folder.parent_path()) ::chmod(folder.c_str(), 0755);
  openToEveryone(app_);
  if (extras.sourceReader) openToEveryone(sourceReader().parent_path().parent_path().parent_path());
  const CodeSigningKey key = CodeSigningKey::generate();
  testing::TemporarySystemRoot::writeFile(root_ / "var/lib/morve/code-manifest.json", signCodeManifest(manifest, key),
                                          0644);
  testing::TemporarySystemRoot::writeFile(
      root_ / "usr/share/morve/code-verifying-key.json",
      codeVerifyingKeyText({.trustClass = CodeTrustClass::developmentTest, .publicKey = key.publicKey()}), 0644);
  images_ = root_.makeFolders("/opt/guest", 0755);
  if (fs::exists(built / "vmlinuz")) {
    for (const char* name : {"vmlinuz", "initrd-writer.cpio", "initrd-verifier.cpio", "initrd-probe.cpio",
                             "initrd-source-inspector.cpio"}) {
      copyFile(built / name, images_ / name);
    }
  }
}

fs::path RuntimeBundle::sharedFolder(const std::string& stem) const {
  std::string pattern = (root_ / "tmp" / (stem + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  ::chmod(pattern.c_str(), 0755);
  return pattern;
}

std::vector<std::string> RuntimeBundle::environment() const {
  std::vector<std::string> variables{"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + root_.path().string()};
  // MORVE_CARRIER_ACCEL too: where KVM opens but its guests may never boot,
  // the run asks for software emulation, and the carrier must hear it.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "MORVE_CARRIER_ACCEL"}) {
    if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
  }
  return variables;
}

std::optional<std::string> carrierRunsUnavailable() {
  if (::geteuid() != 0) return "carrier runs need root (a session user, loop devices)";
  if (::access(kQemuProgram, X_OK) != 0) return "qemu-system-x86 is not installed";
  if (!fs::exists(fs::path(MORVE_TEST_GUEST_IMAGES) / "SHA256SUMS")) {
    return "the guest images were not built (MORVE_GUEST=OFF)";
  }
  return std::nullopt;
}

std::unique_ptr<testing::LoopDevice> carrierRunTarget(std::uint64_t bytes, std::string& whyNot) {
  if (const std::optional<std::string> why = carrierRunsUnavailable()) {
    whyNot = *why;
    return nullptr;
  }
  std::string loopWhyNot;
  std::unique_ptr<testing::LoopDevice> loop = testing::LoopDevice::create(bytes, 512, loopWhyNot);
  if (!loop) whyNot = "no loop device: " + loopWhyNot;
  return loop;
}

LaunchedCarrier::LaunchedCarrier(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment, const LaunchOptions& options)
    : timeout_(options.timeout) {
  std::vector<std::string> texts = arguments;
  std::vector<std::string> variables = environment;
  std::vector<char*> argv;
  std::vector<char*> placeholders;
  for (std::string& text : texts) {
    argv.push_back(text.data());
    if (text == kSessionPlaceholder) placeholders.push_back(text.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : variables) envp.push_back(text.data());
  envp.push_back(nullptr);
  const std::string login = options.login ? std::to_string(*options.login) : "";
  int out[2], err[2], report[2], gate[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
      ::pipe2(gate, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const int fd : options.inherited) ::fcntl(fd, F_SETFD, 0);
    std::uint32_t session = 0;
    if (options.login) {
      const int loginFd = ::open("/proc/self/loginuid", O_WRONLY);
      if (loginFd < 0 || ::write(loginFd, login.data(), login.size()) < 0) ::_exit(125);
      ::close(loginFd);
      char text[16] = {};
      const int sessionFd = ::open("/proc/self/sessionid", O_RDONLY);
      if (sessionFd < 0 || ::read(sessionFd, text, sizeof text - 1) <= 0) ::_exit(125);
      ::close(sessionFd);
      for (const char* c = text; *c >= '0' && *c <= '9'; ++c) session = session * 10 + static_cast<std::uint32_t>(*c - '0');
      for (char* placeholder : placeholders) {
        std::uint32_t rest = session;
        for (int index = 9; index >= 0; --index) {
          placeholder[index] = static_cast<char>('0' + rest % 10);
          rest /= 10;
        }
      }
    }
    if (::write(report[1], &session, sizeof session) != sizeof session) ::_exit(125);
    if (options.gated) {
      char go = 0;
      if (::read(gate[0], &go, 1) != 1) ::_exit(125);
    }
    if (!options.stayRoot) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(options.gid, options.gid, options.gid) != 0 ||
          ::setresuid(options.uid, options.uid, options.uid) != 0) {
        ::_exit(126);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  ::close(gate[0]);
  gate_ = gate[1];
  out_ = out[0];
  err_ = err[0];
  report_ = report[0];
}

LaunchedCarrier::~LaunchedCarrier() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {out_, err_, report_, gate_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::uint32_t LaunchedCarrier::session() {
  if (session_ == 0 && report_ >= 0) {
    std::uint32_t value = 0;
    if (::read(report_, &value, sizeof value) == sizeof value) session_ = value;
    ::close(report_);
    report_ = -1;
  }
  return session_;
}

void LaunchedCarrier::kill(int signal) { ::kill(pid_, signal); }

void LaunchedCarrier::release() {
  if (gate_ < 0) return;
  const char go = 'g';
  [[maybe_unused]] const ssize_t written = ::write(gate_, &go, 1);
  ::close(gate_);
  gate_ = -1;
}

CarrierRun LaunchedCarrier::wait() {
  CarrierRun run;
  const auto deadline = std::chrono::steady_clock::now() + testing::withinTestLimit(timeout_);
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  for (;;) {
    pollfd watched[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(watched, 2, 100);
    for (int index = 0; index < 2; ++index) {
      if (watched[index].fd < 0 || watched[index].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(watched[index].fd, buffer, sizeof buffer);
      if (n > 0) (index == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      if (n == 0) {
        ::close(watched[index].fd);
        (index == 0 ? out_ : err_) = -1;
      }
    }
    if (!reaped_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      } else if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
      }
    }
    if (reaped_ && ((out_ < 0 && err_ < 0) || std::chrono::steady_clock::now() > *drainUntil)) break;
    if (out_ < 0 && err_ < 0 && !reaped_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return run;
}

CarrierRun runCarrier(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                      const LaunchOptions& options) {
  LaunchedCarrier carrier(arguments, environment, options);
  return carrier.wait();
}

std::vector<std::string> identityPairs(const CarrierIdentity& identity) {
  return {"--operation",        identity.operation,
          "--broker-session",   identity.session,
          "--target-digest",    identity.targetDigest,
          "--target-generation", identity.generation,
          "--profile-digest",   identity.profileDigest,
          "--manifest-digest",  identity.manifestDigest,
          "--expected-uid",     std::to_string(identity.uid),
          "--expected-gid",     std::to_string(identity.gid),
          "--expected-asid",    identity.asid,
          "--expected-rdev",    std::to_string(identity.rdev),
          "--expected-bytes",   std::to_string(identity.bytes),
          "--logical-sector",   "512",
          "--kernel",           identity.kernel,
          "--initrd",           identity.initrd,
          "--mode",             identity.mode};
}

}  // namespace morve::carrier_testing
