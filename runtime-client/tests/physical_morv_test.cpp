// A real MORV of one target driven by Corvath: the broker daemon Quenlow runs
// as root under a temporary system root with the whole runtime bundle
// (Corvath, the source producer Tessmoor, the carriers Falvane and Drisk,
// the relay Riskal, morve-authopen) in a signed code manifest; a loop device
// is presented to every program as a USB stick; Corvath runs as an ordinary
// user in a fresh login session with the test as its batch coordinator on
// descriptor 3, and the carriers boot the reference guest under QEMU. The
// written stick is checked on the host afterwards (e2fsck, every file's
// SHA-256 against the frozen manifest).
//
// One daemon and one stick serve every case; each case is an operation of
// its own.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/bridge/job_context.h"
#include "core/model/broker_constants.h"
#include "core/model/pinned_digests.h"
#include "core/native/native.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "core/source/filesystem_identity.h"
#include "core/source/frozen_manifest_inspection.h"
#include "core/source/reference_manifest.h"
#include "core/source/reference_manifest_writer.h"
#include "core/target/target_token.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "guest/tests/guest_machine.h"
#include "platform/authz.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "platform/vm.h"
#include "platform/xpc_record.h"
#include "runtime-client/command_dispatch.h"
#include "runtime-client/control_framing.h"
#include "runtime-client/physical_alpha_controller.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used as uid and gid alike: the chown calls and the session client's arguments pass the same
// number for both.
constexpr uid_t kClientUser = testing::kOtherUser;
// A login uid of this test process alone, so that processes of other tests
// running as the same user are never taken for this run's.
const uid_t kClientLogin = 200000 + static_cast<uid_t>(::getpid());
// 2 GiB, or 4194304 sectors of 512 bytes. The loop device is created with this size and the
// read-back on the host is given the same one, so the two must stay equal.
constexpr std::uint64_t kStickBytes = 2147483648ull;
// Ends right after "operation=" so that a test can append its operation id and the flags for an
// exact match, or use the bare prefix to show that no such line was printed for whatever
// operation.
constexpr const char* kPass = "v2_first_physical_alpha_durable_terminal=PASS operation=";
constexpr const char* kCancelled = "v2_first_physical_alpha_durable_terminal=CANCELLED operation=";

std::string fileHash(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("cannot open " + path.string());
  return sha256OfOpenFile(fd.get());
}

// SHA-256 of the first 16 MiB of `path`: where a partition table and a file
// system's first structures would be written.
std::string headHash(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("cannot open " + path.string());
  // 16u << 20 is 16777216 bytes. pread takes its offset from `got`, so a short read just continues
  // where the last one ended.
  std::string head(16u << 20, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the unread tail. Without this, a file shorter than 16 MiB would be hashed together with
  // the zero bytes the buffer was filled with.
  head.resize(got);
  return sha256Hex(head);
}

// Tells a live daemon from a mere socket file: connect succeeds only while some process listens,
// whereas a file left behind by an ended daemon refuses. The address is zeroed and at most size -
// 1 bytes are copied, so the path stays terminated. The connection is closed at once on return.
bool listening(const fs::path& socketPath) {
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Gives `top` and everything below it to `user`, as owner and group. The iterator does not yield
// `top` itself, hence the separate first call. lchown changes a symbolic link itself and not the
// file it points to.
void chownTree(const fs::path& top, uid_t user) {
  if (::lchown(top.c_str(), user, user) != 0) throw std::runtime_error("chown " + top.string());
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (::lchown(entry.path().c_str(), user, user) != 0) throw std::runtime_error("chown " + entry.path().string());
  }
}

gid_t diskGroup() {
  const group* found = ::getgrnam("disk");
  // Falls back to gid 6 where the group database has no "disk" entry. The result goes to the
  // session client as one of its numeric arguments.
  return found != nullptr ? found->gr_gid : 6;
}

// Why a real run cannot happen on this machine, or nothing.
std::optional<std::string> realRunsUnavailable() {
  // The checks run in order and the first one that fails gives the reason. Both SetUpTestSuite and
  // SetUp ask, so the answer must not change during a run: the first then builds no World and the
  // second skips the case.
  if (::geteuid() != 0) return "the daemon runs as root and the client as another user: needs root";
  if (::access(kQemuProgram, X_OK) != 0) return "qemu-system-x86 is not installed";
  if (!fs::exists(fs::path(MORVE_TEST_GUEST_IMAGES) / "SHA256SUMS")) return "the guest images were not built";
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The installed product, the daemon and the stick, shared by every case.

class World {
 public:
  // The order matters: folders first, then the programs and their signed manifest, then the stick
  // and the source, and the daemon last, because it is spawned from the installed copy and finds
  // its root through MORVE_SYSROOT. A step that fails throws, and SetUpTestSuite keeps the
  // message.
  World() {
    testing::TemporarySystemRoot::setMode(root_.path(), 0755);
    for (const char* folder : {"/var/lib", "/run", "/var/lib/morve", "/usr/share/morve", "/usr/libexec", "/srv"}) root_.makeFolders(folder, 0755);
    // Mode 01777 as on a real system: any user may create entries, but the sticky bit keeps users
    // from removing each other's.
    root_.makeFolders("/tmp", 01777);
    root_.makeFolders("/private/tmp", 01777);
    installBundle();
    std::string whyNot;
    loop_ = testing::LoopDevice::create(kStickBytes, 512, whyNot);
    if (!loop_) throw std::runtime_error("no loop device: " + whyNot);
    // One device path goes in and its one description is taken out; at(0) throws if the list came
    // back empty. The stick's `name` is what the configuration later hands to the client as its
    // locator.
    stick_ = testing::describeUsbSticks(root_.path(), {loop_->path()}).at(0);
    makeSource();
    startDaemon();
  }

  // The daemon has to be gone before the members are destroyed, since the loop device and the root
  // folder it works on go with them.
  ~World() { stopDaemon(); }

  // A daemon of its own for each batch: the provider holds a batch's
  // registrations until an execution cycle completes, so a new batch on the
  // same daemon would be refused.
  void restartDaemon() {
    stopDaemon();
    startDaemon();
  }

  const testing::TemporarySystemRoot& root() const { return root_; }
  fs::path app() const { return app_; }
  fs::path corvath() const { return app_ / "Contents/MacOS/Corvath"; }
  fs::path guest() const { return app_ / "Contents/Resources/guest"; }
  const testing::StandInStick& stick() const { return stick_; }
  const testing::LoopDevice& loop() const { return *loop_; }
  fs::path sourceBase() const { return root_ / "srv/source"; }
  // The log is opened for appending at each start, so this text also holds the output of daemons
  // that earlier jobs ran against.
  std::string daemonLog() const { return testing::fileText(root_ / "quenlow.log"); }
  // poll() yields a value once the process has ended, so this is false both before a start and
  // after a crash.
  bool daemonRunning() { return daemon_ && !daemon_->poll(); }

  // The complete environment of the daemon and of the client: nothing else is inherited from the
  // test process. The sanitizer options are handed on only if set, so that instrumented programs
  // behave as the test itself does.
  std::vector<std::string> environment() const {
    std::vector<std::string> variables{"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + root_.path().string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
    }
    return variables;
  }

  // A fresh folder below the root's /tmp that belongs to the client user.
  fs::path userFolder(const std::string& stem) const {
    // mkdtemp replaces the six X in place, so `pattern` holds the real path afterwards and can be
    // returned as it is.
    std::string pattern = (root_ / "tmp" / (stem + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    ::chmod(pattern.c_str(), 0700);
    if (::chown(pattern.c_str(), kClientUser, kClientUser) != 0) throw std::runtime_error("chown");
    return pattern;
  }

 private:
  void install(const std::string& built, const fs::path& to) { testing::copyProgram(built, to); }

  void installBundle() {
    // Set before the table below is built, because corvath() and guest() derive their paths from
    // app_.
    app_ = root_ / kRuntimeBundleLocation;
    const fs::path helpers = app_ / "Contents/Library/Helpers";
    // Maps each code identifier to a pair: the built program and the place it is installed. A
    // program added here is copied and entered in the manifest by the loop that follows.
    const std::map<std::string, std::pair<std::string, fs::path>> programs = {
        {std::string(V2BrokerConstants::appID), {MORVE_TEST_CORVATH, corvath()}},
        {std::string(V2BrokerConstants::serviceID),
         {MORVE_TEST_QUENLOW, app_ / "Contents/Library/PrivilegedHelperTools/Quenlow"}},
        {"Tessmoor", {MORVE_TEST_TESSMOOR, helpers / "Tessmoor"}},
        {"Falvane", {MORVE_TEST_FALVANE, helpers / "Falvane"}},
        {"Drisk", {MORVE_TEST_DRISK, helpers / "Drisk"}},
        {"Riskal", {MORVE_TEST_RISKAL, helpers / "Riskal"}},
        {"morve-authopen", {MORVE_TEST_AUTHOPEN, root_ / "usr/libexec/morve-authopen"}},
    };
    CodeManifest manifest{.teamIdentifier = std::string(kTeamIdentifier), .programs = {}, .bundles = {}};
    for (const auto& [identifier, where] : programs) {
      install(where.first, where.second);
      // Hashes the installed copy and not the build result, so the manifest describes the very
      // bytes that will be run. Changing a program after this point would leave its entry wrong.
      manifest.programs[identifier] = fileHash(where.second);
    }
    daemonProgram_ = programs.at(std::string(V2BrokerConstants::serviceID)).second;
    fs::create_directories(guest());
    for (const char* name : {"vmlinuz", "initrd-writer.cpio", "initrd-verifier.cpio", "initrd-probe.cpio"}) {
      fs::copy_file(fs::path(MORVE_TEST_GUEST_IMAGES) / name, guest() / name, fs::copy_options::overwrite_existing);
    }
    for (const fs::path& top : {root_ / "opt"}) {
      ::chmod(top.c_str(), 0755);
      // Sets modes independent of the umask and of the build tree, so that the client, an ordinary
      // user, can enter the folders and run the programs. A file executable by its owner becomes
      // 0755, another 0644. chmod follows links, so links to files are passed over. morve-authopen
      // lies under usr/libexec and is not part of this walk.
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
        else if (!entry.is_symlink()) ::chmod(entry.path().c_str(), (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none ? 0755 : 0644);
      }
    }
    // A new key for each World. The private half is never written out: only the signed manifest
    // and the public key reach the root, and the two files must come from the same key.
    const CodeSigningKey key = CodeSigningKey::generate();
    testing::TemporarySystemRoot::writeFile(root_ / "var/lib/morve/code-manifest.json", signCodeManifest(manifest, key),
                                            0644);
    testing::TemporarySystemRoot::writeFile(
        root_ / "usr/share/morve/code-verifying-key.json",
        codeVerifyingKeyText({.trustClass = CodeTrustClass::developmentTest, .publicKey = key.publicKey()}), 0644);
  }

  void makeSource() {
    testing::PackageFiles files = testing::dcpPackage(testing::DcpStandard::smpte);
    // A reel of a few hundred kilobytes, so that the copy shows progress.
    std::string reel(300'000, '\0');
    // 131 and 251 share no factor, so the pattern runs through all values from 0 to 250 before it
    // repeats after 251 bytes. It starts 0, 131, 11 (262 - 251), 142. The content is the same in
    // each run and is not a single repeated byte.
    for (std::size_t i = 0; i < reel.size(); ++i) reel[i] = static_cast<char>(i * 131 % 251);
    files["picture.mxf"] = reel;
    testing::writePackage(sourceBase() / "FEATURE", files);
    chownTree(sourceBase(), kClientUser);
  }

  // Does nothing without a daemon, so the destructor and restartDaemon can both call it freely.
  // SIGTERM gets 10 seconds to work before stop() is used, and the reset marks the daemon as gone.
  void stopDaemon() {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    if (!daemon_->waitFor(10s)) daemon_->stop(0ms, 5000ms);
    daemon_.reset();
  }

  void startDaemon() {
    // Appending keeps the earlier daemons' output across restarts. Assigning to log_ also closes
    // the descriptor of the previous start.
    log_ = UniqueFd(::open((root_.path() / "quenlow.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // The daemon's standard error goes to the log, which describe() adds to each failure message.
    // killWhenParentDies keeps a crashed test from leaving a root daemon behind.
    daemon_.emplace(ChildProcess::spawn(daemonProgram_.string(), {.arguments = {daemonProgram_.string(), "--xpc-service"},
                                                                  .environment = environment(),
                                                                  .descriptors = {{2, log_.get()}},
                                                                  .killWhenParentDies = true}));
    // Waits until the socket accepts a connection, with a try about every 20 ms for up to 30
    // seconds, so at most about 1500 tries. A daemon that exits early ends the wait at once. Both
    // failures end in the same exception, which carries the log.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (listening(root_ / "run/morve/Quenlow.Slot3.XPC")) return;
      if (daemon_->poll()) break;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the daemon did not come up: " + daemonLog());
  }

  // Members are destroyed in reverse order, so the root folder, declared first, outlives the loop
  // device, the log and the daemon handle.
  testing::TemporarySystemRoot root_;
  fs::path app_;
  fs::path daemonProgram_;
  std::unique_ptr<testing::LoopDevice> loop_;
  testing::StandInStick stick_;
  UniqueFd log_;
  std::optional<ChildProcess> daemon_;
};

// ---------------------------------------------------------------------------
// One job: its configuration, its client and the test as its coordinator.

struct JobOutcome {
  // Stays -1 until run() has collected the client. After that it is the exit status, or 128 plus
  // the signal number.
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
  std::vector<Json> messages;  // what the client sent its coordinator
  std::string out() const {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
  // rfind with position 0 can match only at the start of the line, so text in the middle of a line
  // does not count.
  bool printed(const std::string& prefix) const {
    for (const std::string& line : lines) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Whether the client sent its coordinator a message of `event`.
  bool sent(const std::string& event) const {
    // A message without an "event" member reads as the empty string and so matches no named event.
    for (const Json& message : messages) {
      if (message.value("event", "") == event) return true;
    }
    return false;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

// One operation: the constructor prepares folders, frozen source and configuration, and run()
// starts the client on them. Creating a Job restarts the World's daemon, so two jobs on one World
// must not overlap: the second would end the daemon under the first. The World must outlive the
// Job.
class Job {
 public:
  Job(World& world, int slot) : world_(world), slot_(slot) {
    world.restartDaemon();
    operation_ = Uuid::random().lowercase();
    // The layout the slot's evidence folder is found from:
    // <work>/operation-<operation>/job<slot>/S4_CONFIG.json.
    const fs::path work = world.userFolder("batch");
    folder_ = work / ("operation-" + operation_) / ("job" + std::to_string(slot));
    fs::create_directories(folder_);
    chownTree(work, kClientUser);
    ::chmod(folder_.c_str(), 0700);
    control_ = folder_ / "control";
    // Created after chownTree ran over `work`, so it still belongs to root and needs a chown of
    // its own.
    fs::create_directory(control_);
    ::chmod(control_.c_str(), 0700);
    if (::chown(control_.c_str(), kClientUser, kClientUser) != 0) throw std::runtime_error("chown control");
    // Needs operation_ and control_ to be set and the control folder to exist, since it freezes
    // the source into that folder. It also fills frozen_.
    configuration_ = makeConfiguration();
    path_ = folder_ / "S4_CONFIG.json";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its mode and owner are changed.
    std::ofstream(path_) << configuration_.dump();
    ::chmod(path_.c_str(), 0600);
    if (::chown(path_.c_str(), kClientUser, kClientUser) != 0) throw std::runtime_error("chown configuration");
    // makeConfiguration wrote the frozen files and the volume label as root. This second pass
    // hands them to the client user.
    chownTree(control_, kClientUser);
  }

  const Json& configuration() const { return configuration_; }

  // Rewrites the configuration with `member` set to `value`.
  void set(const std::string& member, const Json& value) {
    // Replaces one top-level member only; the batch digest, the encoded batch and the job context
    // keep their first values. Truncating the file leaves its owner and mode as they were. Call it
    // before run(), since the client reads the file by path.
    configuration_[member] = value;
    std::ofstream(path_, std::ios::trunc) << configuration_.dump();
  }
  const std::string& operation() const { return operation_; }
  const V2ReferenceManifestWriter::Frozen& frozen() const { return frozen_; }

  // Writes the cancel request the client polls for.
  void requestCancel() const {
    const fs::path file = folder_ / "CLIENT_CANCEL_REQUEST";
    // The line names the operation, for example "CANCEL <operation>". A failed chown is recorded
    // and not thrown, because this also runs inside run()'s callback while the helper threads are
    // still going.
    std::ofstream(file) << "CANCEL " << operation_ << "\n";
    if (::chown(file.c_str(), kClientUser, kClientUser) != 0) ADD_FAILURE() << "chown cancel request";
  }

  // Runs Corvath --s4-job to its end; `onLine` sees each output line as it
  // comes.
  JobOutcome run(const std::function<void(const std::string&)>& onLine = {}) { return run({"--s4-job"}, onLine); }

  // Corvath with `command` (its option and any arguments before the
  // configuration path; "@SESSION@" stands for the login session).
  JobOutcome run(const std::vector<std::string>& command, const std::function<void(const std::string&)>& onLine = {}) {
    int control[2];
    int formPipe[2];
    int out[2];
    int err[2];
    // Four channels to the client: control socket, form pipe, output and error. All are
    // close-on-exec, but dup2 clears that flag on its copies, so the program sees them only as
    // descriptors 3, 4, 1 and 2.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0 || ::pipe2(formPipe, O_CLOEXEC) != 0 ||
        ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipes");
    }
    // The session client's own arguments: uid, gid, disk group, login uid, then the rights. Their
    // number varies, so "--" marks where the command to run begins.
    std::vector<std::string> texts{MORVE_TEST_SESSION_CLIENT, std::to_string(kClientUser), std::to_string(kClientUser),
                                   std::to_string(diskGroup()), std::to_string(kClientLogin)};
    for (const std::string& right : V2SignedPhysicalAlphaController::exactRights(configuration_)) texts.push_back(right);
    texts.push_back("--");
    texts.push_back(world_.corvath().string());
    // `command` must not be empty. Its option goes first, then the configuration path, then the
    // remaining entries: {"--signed-peer-probe", "@SESSION@"} becomes --signed-peer-probe, the
    // path, @SESSION@.
    texts.push_back(command.front());
    texts.push_back(path_.string());
    texts.insert(texts.end(), command.begin() + 1, command.end());
    std::vector<char*> argv;
    // The pointers refer into `texts`, which must not grow or change from here on. The same holds
    // for `variables` below.
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = world_.environment();
    std::vector<char*> envp;
    for (std::string& text : variables) envp.push_back(text.data());
    envp.push_back(nullptr);
    // All strings and arrays are ready by now, so the child makes nothing but dup2, execve and
    // _exit calls. If execve fails, the child ends with status 127.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::dup2(control[1], 3);
      ::dup2(formPipe[1], 4);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(control[1]);
    ::close(formPipe[1]);
    // The parent has just closed its copies of the client's ends. While they were open, the reads
    // on output, error and form would never see end of file.
    const UniqueFd coordinator(control[0]);
    const UniqueFd formRead(formPipe[0]);

    JobOutcome outcome;
    // Guards `outcome`, which is filled from three threads: lines by this one, err by `errors`,
    // messages by `slot`.
    std::mutex lock;
    // Error output needs a reader of its own. If it were read after standard output, a client that
    // filled the pipe would block and neither side would go on. The lock is taken only to store
    // the finished text.
    std::thread errors([&] {
      std::string text = drain(err[0]);
      std::lock_guard guard(lock);
      outcome.err = std::move(text);
    });
    std::thread slot([&] { coordinate(coordinator.get(), formRead.get(), outcome, lock); });
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::read(out[0], chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(got));
      // Cuts whole lines out of `pending` and leaves the rest for the next read: "AB\nC" followed
      // by "D\n" gives "AB" and "CD". Text after the last newline is not recorded.
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        {
          std::lock_guard guard(lock);
          outcome.lines.push_back(line);
        }
        // Called on this thread with the lock released, while the client keeps running; a callback
        // can therefore act in the middle of a run. It must not throw: leaving here with both
        // threads still joinable would end the whole test program.
        if (onLine) onLine(line);
      }
    }
    ::close(out[0]);
    // Returns once no process holds the client's error pipe open any more, so a child of the
    // client that kept it would be waited for too.
    errors.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::shutdown(coordinator.get(), SHUT_RDWR);
    // The client has been collected, so it was answered up to its end. The shutdown just before
    // wakes a receive that is still waiting, so this join does not have to sit out the long
    // receive timeout.
    slot.join();
    ::close(err[0]);
    // Follows the shell's convention: a client killed by SIGKILL (9) gives 137, one ended by
    // SIGTERM (15) gives 143, and neither can be taken for success.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  }

 private:
  static std::string drain(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  }

  static void sendWord(int socket, std::string_view word) {
    // Sends the characters alone, without a terminating zero, and does not look at the result.
    s4_control_send(socket, reinterpret_cast<const std::uint8_t*>(word.data()), word.size(), 10'000);
  }

  // The batch coordinator's side of the slot: the form when the slot is
  // prepared, activation after the capture, the verifier after the writer's
  // proof and the release after the verifier's.
  void coordinate(int socket, int formRead, JobOutcome& outcome, std::mutex& lock) {
    // Both proofs arrive under the same event name, so the count tells them apart: the first
    // receipt is the writer's, the second the verifier's. It is local to one run.
    int stageReceipts = 0;
    for (;;) {
      std::uint8_t buffer[4096];
      std::uint64_t length = 0;
      // Anything but a full transfer ends the coordinator: the client closing its end, the
      // shutdown in run(), or a timeout.
      if (s4_control_receive(socket, buffer, sizeof buffer, &length, 600'000) != kControlTransferred) return;
      Json message;
      try {
        message = Json::parse(std::string(reinterpret_cast<const char*>(buffer), length));
      } catch (const std::exception&) {
        // A message that is not JSON gets no answer and is not recorded; the loop goes on with the
        // next one.
        continue;
      }
      {
        // Recorded before it is answered, so events without an answer here, such as
        // NATIVE_RETURN_RECEIPT, can still be found by sent().
        std::lock_guard guard(lock);
        outcome.messages.push_back(message);
      }
      const std::string event = message.value("event", "");
      if (event == "PREPARED") {
        std::uint8_t form[32];
        std::size_t got = 0;
        // A pipe may deliver the 32 bytes in pieces, so they are gathered first. If the pipe ends
        // early the coordinator gives up, and the slot gets no further answers. A complete form is
        // sent back over the control socket unchanged.
        while (got < sizeof form) {
          const ssize_t n = ::read(formRead, form + got, sizeof form - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (got != sizeof form) return;
        s4_control_send(socket, form, sizeof form, 10'000);
      } else if (event == "CAPTURED") {
        sendWord(socket, "ACTIVATE");
      } else if (event == "NATIVE_STAGE_RECEIPT") {
        sendWord(socket, ++stageReceipts == 1 ? "START_VERIFIER" : "RELEASE_MORV");
      }
    }
  }

  Json makeConfiguration() {
    const Uuid operation = *Uuid::parse(operation_);
    const std::string base = world_.sourceBase().string();
    const std::vector<std::string> roots{"FEATURE"};
    // The source is fixed at this moment. Later edits do not alter frozen_, which the tests
    // compare the stick with and whose digest goes into the batch and the configuration.
    frozen_ = V2ReferenceManifestWriter::freezeInto(base, roots, operation, false, control_.string());

    v2_phaseb_target_observation observation{};
    // Zero means the stick was observed. The target token, its digests and its size all come from
    // this one observation, so they describe the same attachment.
    if (v2_phaseb_observe_target(world_.stick().name.c_str(), &observation) != 0) {
      throw std::runtime_error("the stick is not seen as a USB disk");
    }
    const V2TargetIdentityV2 token = V2TargetIdentityV2::fromNative(observation);
    // The job's target as the broker binds it: the operation's target token
    // and the stick's attachment generation.
    const TargetIdentity target{token.operationToken(operation), token.generationDigest(), token.exactBytes(),
                                token.logicalSectorBytes(), token.external(), false, "USB", ResourceKind::physical};
    const std::string batchId = Uuid::random().lowercase();
    const CallbackKey key{batchId, Uuid::random().lowercase(), Uuid::random().lowercase(), operation_};
    const Json targetJson{{"stableDigest", target.stableDigest},
                          {"generation", target.generation},
                          {"serialSHA256", token.serialSHA256()},
                          {"capacity", target.capacity},
                          {"logicalSector", target.logicalSector},
                          {"external", true},
                          {"systemOrSource", false}};
    const std::string label = "FEATURE";
    // Two hex digits for each byte, so "FEATURE" becomes 46454154555245. The same string goes into
    // the control file, the batch's label policy and the configuration.
    const std::string labelHex = lowerHex(asBytes(label));
    // The guest formats and checks the volume label the control folder names.
    std::ofstream(control_ / "VOLUME_LABEL_HEX") << labelHex << "\n";
    const Json batch{{"batchId", batchId},
                     {"execution", "Serial"},
                     {"operation", "MORV"},
                     {"filesystem", "EXT3"},
                     {"sourceDigest", frozen_.manifestDigest},
                     {"volumeLabelPolicy", "UTF8-hex:" + labelHex},
                     {"targets", Json::array({targetJson})}};
    // Serialized once. The digest and the base64 text in canonical_batch are both made from this
    // string, so they match byte for byte.
    const std::string batchText = batch.dump();
    const std::string batchDigest = sha256Hex(batchText);
    const S4JobContext context{slot_, key, target, Uuid::random().lowercase(), batchDigest, "morv"};
    const fs::path guest = world_.guest();
    // Values that appear in several places (operation, manifest digest, label, batch digest,
    // target token) come from the same variables as in the batch and the context. A change to one
    // should be made at its variable and not here. The image hashes are taken from the installed
    // guest files whose paths are listed beside them.
    return Json{{"schema", "v2_alpha_signed_safe_preflight_v1"},
                {"authority", "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA"},
                {"operation_uuid", operation_},
                {"selected_names", roots},
                {"manifest_digest", frozen_.manifestDigest},
                {"source_identity_digest", V2ReferenceManifestWriter::sourceIdentityDigest(base, roots)},
                {"payload_policy_digest", V2FrozenManifestInspection::pinnedPolicy()},
                {"source_base", base},
                {"control_path", control_.string()},
                {"source_class", V2SourceFilesystemIdentity::observe(base).sourceClass()},
                {"volume_label_hex", labelHex},
                {"volume_label_capacity_evidence_sha256", std::string(kVolumeLabelCapacityEvidenceDigest)},
                {"s4_slot", slot_},
                {"s4_batch_digest", batchDigest},
                {"target_token_digest", token.operationToken(operation)},
                {"target_generation", token.generationDigest()},
                {"profile_id", std::string(kProfile7FeatureID)},
                {"profile_digest", std::string(kProfile7FeatureDigest)},
                {"delegated_source_producer", true},
                {"target_bsd_locator", world_.stick().name},
                {"target_identity", token.toJson()},
                {"runtime_kernel", (guest / "vmlinuz").string()},
                {"runtime_write_initrd", (guest / "initrd-writer.cpio").string()},
                {"runtime_verify_initrd", (guest / "initrd-verifier.cpio").string()},
                {"runtime_kernel_sha256", fileHash(guest / "vmlinuz")},
                {"runtime_write_initrd_sha256", fileHash(guest / "initrd-writer.cpio")},
                {"runtime_verify_initrd_sha256", fileHash(guest / "initrd-verifier.cpio")},
                {"canonical_batch", base64Encode(asBytes(batchText))},
                {"s4_job_context", context.toJson()}};
  }

  World& world_;
  int slot_;
  fs::path folder_;
  fs::path control_;
  fs::path path_;
  std::string operation_;
  V2ReferenceManifestWriter::Frozen frozen_;
  Json configuration_;
};

// ---------------------------------------------------------------------------

class PhysicalMorvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves world_ null on a machine that cannot do real runs. PhysicalMorvCancelTest inherits
    // these static members, so its suite builds a World of its own after the other suite's
    // teardown.
    if (realRunsUnavailable()) return;
    try {
      world_ = new World();
    } catch (const std::exception& error) {
      // Kept for SetUp, which then fails each case with the real cause.
      setUpFailure_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    // Has to come before the check of world_, which is null on such a machine: the case is to be
    // skipped there and not failed.
    if (const auto why = realRunsUnavailable()) MORVE_SKIP_PRIVILEGED() << *why;
    ASSERT_NE(world_, nullptr) << setUpFailure_;
    ASSERT_TRUE(world_->daemonRunning()) << world_->daemonLog();
  }

  // Every hold of a run is gone: no process of the client's login session
  // (client, carriers, QEMU) is left, and the stick can be opened
  // exclusively.
  static void expectEveryHoldReleased() {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Keeps the folders of processes, whose names are digits only; entries such as "self" or
      // "meminfo" are passed over.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string login;
      std::ifstream(entry.path() / "loginuid") >> login;
      // The login uid is inherited by child processes and survives a change of parent, so detached
      // carriers are found as well. If a process ends during the walk its file cannot be read,
      // `login` stays empty and the entry is skipped.
      if (login != std::to_string(kClientLogin)) continue;
      left.push_back(name + " " + testing::fileText(entry.path() / "comm"));
    }
    EXPECT_TRUE(left.empty()) << "processes of the client's user left: " << ::testing::PrintToString(left);
    // On a block device, Linux refuses O_EXCL with EBUSY while it is mounted or held exclusively
    // by someone else. The descriptor is closed on return and does not hold the stick for the next
    // case.
    const UniqueFd exclusive(::open(world_->loop().path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    EXPECT_TRUE(exclusive.valid()) << "the stick is still held: " << std::strerror(errno);
  }

  static std::string describe(const JobOutcome& outcome) {
    return "status " + std::to_string(outcome.status) + "\n--- out\n" + outcome.out() + "--- err\n" + outcome.err +
           "--- daemon\n" + world_->daemonLog();
  }

  static World* world_;
  static std::string setUpFailure_;
};

World* PhysicalMorvTest::world_ = nullptr;
std::string PhysicalMorvTest::setUpFailure_;

TEST_F(PhysicalMorvTest, OneStickIsWrittenVerifiedAndReadsBackOnTheHost) {
  Job job(*world_, 0);
  const JobOutcome outcome = job.run();
  ASSERT_EQ(outcome.status, 0) << describe(outcome);
  // Exactly one terminal line: a repeated one fails the case just as a missing one does.
  EXPECT_EQ(outcome.count(kPass + job.operation() + " complete=true ready=true"), 1) << describe(outcome);
  EXPECT_FALSE(outcome.printed(kCancelled)) << describe(outcome);
  std::vector<std::string> stages;
  for (const std::string& line : outcome.lines) {
    // The prefix is 16 characters long. In "RORO_MORV_STAGE=COPYING x" the space is at 23, so 7
    // characters are taken: COPYING. Without a space the length becomes huge and substr takes the
    // rest of the line.
    if (line.rfind("RORO_MORV_STAGE=", 0) == 0) stages.push_back(line.substr(16, line.find(' ') - 16));
  }
  // Checks that each of these stages was reported; their order and any further stages are left
  // open.
  for (const char* stage : {"PREPARING", "FORMATTING", "VERIFYING", "HOST_RETURNING"}) {
    EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage << "\n" << describe(outcome);
  }
  EXPECT_TRUE(outcome.sent("NATIVE_RETURN_RECEIPT")) << "the slot was given its return\n" << describe(outcome);
  expectEveryHoldReleased();

  // The stick on the host: a clean file system holding every frozen file.
  const guest::testing::HostReadBack readBack = guest::testing::readBackOnHost(world_->loop().path(), kStickBytes);
  EXPECT_EQ(readBack.fsckStatus, 0) << readBack.fsckOutput;
  std::size_t files = 0;
  // Goes from the manifest to the stick: each frozen file must be there with its hash. Files on
  // the stick that the manifest does not name are not looked for.
  for (const Json& entry : job.frozen().document.at("included").at("entries")) {
    if (entry.at("type") == V2ReferenceManifest::directoryType) continue;
    ++files;
    const std::string path = entry.at("path").get<std::string>();
    const auto found = readBack.sha256.find(path);
    ASSERT_NE(found, readBack.sha256.end()) << path << " is not on the stick";
    EXPECT_EQ(found->second, entry.at("sha256").get<std::string>()) << path;
  }
  // Keeps the loop from passing without a comparison, as it would if the manifest listed nothing
  // but directories.
  EXPECT_GT(files, 0u);
}

// Each preflight mode against the real daemon, stick and source producer,
// each ending with its verdict line and nothing written to the stick.
TEST_F(PhysicalMorvTest, EachPreflightModePrintsItsVerdictLine) {
  struct Mode {
    const char* label;
    std::vector<std::string> command;
    const char* authority;
    std::string verdict;  // the line's start
  };
  const Mode modes[] = {
      {"safe preflight", {"--signed-safe-preflight"}, "OWNED_FILE_ONLY_CLIENT_PROPOSAL",
       "v2_signed_coordinator=HUMAN_READY_PENDING operation="},
      {"source only", {"--signed-source-only"}, "OWNED_FILE_ONLY_CLIENT_PROPOSAL", "v2_signed_source_only=PASS operation="},
      {"read-only capacity", {"--signed-readonly-capacity"}, "READ_ONLY_PHYSICAL_PREFLIGHT_CLIENT_PROPOSAL",
       "v2_signed_capacity_read_only=ADMIT_NORMAL:"},
      {"carrier peer probe", {"--signed-peer-probe", "@SESSION@"}, "OWNED_FILE_ONLY_CLIENT_PROPOSAL",
       "v2_signed_carrier_peer=PASS operation="},
  };
  // Taken once before the four modes and compared once after them, so a difference shows that some
  // mode wrote but not which one.
  const std::string before = headHash(world_->loop().path());
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.label);
    // A new Job for each mode means a new operation id, newly frozen source and restarted daemon,
    // so no mode sees state of the one before.
    Job job(*world_, 1);
    // Replaces the authority the constructor wrote. It must happen before run(), which reads both
    // the file and the configuration in memory.
    job.set("authority", mode.authority);
    const JobOutcome outcome = job.run(mode.command);
    EXPECT_EQ(outcome.status, 0) << describe(outcome);
    EXPECT_EQ(outcome.count(mode.verdict), 1) << describe(outcome);
    EXPECT_TRUE(outcome.printed("V2_SIGNED_SOURCE_PRODUCER_PASS purpose=SOURCE_BEFORE operation=" + job.operation()))
        << describe(outcome);
    // The safe preflight's own verdict contains HUMAN_READY_PENDING, but not at the start of its
    // line, so it does not match this prefix.
    EXPECT_FALSE(outcome.printed("HUMAN_READY target=")) << describe(outcome);
    expectEveryHoldReleased();
  }
  EXPECT_EQ(headHash(world_->loop().path()), before) << "a preflight wrote to the stick";
}

// A cancel request at each point of the run: before the writer starts,
// while it writes and while the verifier reads. Each ends with the CANCELLED
// line read from the broker's cancel terminal, a status that is not
// success, the slot's cancel return, and nothing left holding the stick.
// One case per test, so that the three runs go side by side.
struct CancelPoint {
  // Becomes part of the test's name, so it may hold letters and digits only.
  const char* name;
  const char* trigger;  // the output line that sends the cancel; null: before the start
};

// Found by GoogleTest through its name, so that a parameter is shown by its label and not as raw
// bytes.
void PrintTo(const CancelPoint& point, std::ostream* out) { *out << point.name; }

class PhysicalMorvCancelTest : public PhysicalMorvTest, public ::testing::WithParamInterface<CancelPoint> {};

TEST_P(PhysicalMorvCancelTest, EndsWithTheBrokersCancelTerminal) {
  const CancelPoint& point = GetParam();
  Job job(*world_, 0);
  // The request is in place before the client starts, so the client meets it at its first look.
  if (point.trigger == nullptr) job.requestCancel();
  bool sent = false;
  const JobOutcome outcome = job.run([&](const std::string& line) {
    // `sent` limits this to the first matching line; a stage such as COPYING may be reported many
    // times. The reference captures are sound because run() calls back only before it returns.
    if (point.trigger != nullptr && !sent && line.rfind(point.trigger, 0) == 0) {
      job.requestCancel();
      sent = true;
    }
  });
  EXPECT_EQ(outcome.status, V2AlphaQualificationClient::kCancelledRunStatus) << describe(outcome);
  EXPECT_EQ(outcome.count(kCancelled + job.operation() + " complete=false ready=false"), 1) << describe(outcome);
  EXPECT_TRUE(outcome.sent("NATIVE_RETURN_RECEIPT")) << "the slot was given its cancel return\n" << describe(outcome);
  EXPECT_FALSE(outcome.printed(kPass)) << describe(outcome);
  EXPECT_TRUE(outcome.printed("RORO_MORV_STAGE=CANCELLING")) << describe(outcome);
  if (point.trigger != nullptr) {
    // Separates a run that ended without coming to the trigger from one that did not react to the
    // cancel.
    EXPECT_TRUE(sent) << "the run never reached " << point.trigger;
  }
  expectEveryHoldReleased();
}

INSTANTIATE_TEST_SUITE_P(EachPoint, PhysicalMorvCancelTest,
                         ::testing::Values(CancelPoint{"BeforeTheWriter", nullptr},
                                           CancelPoint{"WhileTheWriterWrites", "RORO_MORV_STAGE=COPYING"},
                                           CancelPoint{"WhileTheVerifierReads", "RORO_MORV_STAGE=VERIFYING"}),
                         [](const ::testing::TestParamInfo<CancelPoint>& info) { return std::string(info.param.name); });

// The source is changed after it was frozen, while the verifier reads the
// stick: the source check after the verifier finds it, and the run fails.
TEST_F(PhysicalMorvTest, ASourceChangedAfterTheFreezeIsCaughtByTheReobservation) {
  Job job(*world_, 0);
  const fs::path changed = world_->sourceBase() / "FEATURE/notes.txt";
  const std::string before = testing::fileText(changed);
  const JobOutcome outcome = job.run([&](const std::string& line) {
    if (line.rfind("RORO_MORV_STAGE=VERIFYING", 0) == 0) {
      // The stream is closed at the end of the statement, so the change is on disk before the next
      // output line is handled. If the stage is reported again, the text is appended again.
      std::ofstream(changed, std::ios::app) << "changed after the freeze\n";
    }
  });
  // Put back before anything is checked, since the World's source tree is shared and later jobs
  // freeze it again. Writing the saved text over the file undoes any number of appends.
  std::ofstream(changed, std::ios::trunc) << before;
  EXPECT_NE(outcome.status, 0) << describe(outcome);
  EXPECT_FALSE(outcome.printed(kPass)) << describe(outcome);
  // HOST_RETURNING is among the stages a good run reports, so its absence shows that the run
  // stopped earlier and did not merely end with a bad status.
  EXPECT_FALSE(outcome.printed("RORO_MORV_STAGE=HOST_RETURNING")) << "the check after the verifier stops the run\n"
                                                                  << describe(outcome);
  EXPECT_NE(outcome.err.find("V2_SOURCE_PRODUCER_FAIL"), std::string::npos) << describe(outcome);
  expectEveryHoldReleased();
}

}  // namespace
}  // namespace morve
