#include "management/tests/installed_product_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/codeid.h"
#include "platform/process.h"
#include "platform/testing/test_limit.h"
#include "platform/unique_fd.h"

namespace morve::management::testing {

namespace {

// In a forked child, before its exec: become `user` for good.
void becomeUser(uid_t user) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(126);
}

// Waits for the child `pid` to stop at its traced exec.
void expectStoppedAtExec(pid_t pid, const fs::path& program) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSTOPPED(status)) << program << " did not stop at its exec";
}

void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

HeldProgram::HeldProgram(const fs::path& program, std::optional<uid_t> user) {
  pid_ = ::fork();
  if (pid_ == 0) {
    if (user) becomeUser(*user);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const environment[] = {nullptr};
    ::execve(program.c_str(), arguments, environment);
    ::_exit(127);
  }
  expectStoppedAtExec(pid_, program);
}

AskingUninstaller::AskingUninstaller(const fs::path& uninstaller, uid_t user,
                                     const std::vector<std::string>& commandLine) {
  int go[2], output[2], errors[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  UniqueFd goRead(go[0]), outputWrite(output[1]), errorsWrite(errors[1]);
  go_ = UniqueFd(go[1]);
  output_ = UniqueFd(output[0]);
  errors_ = UniqueFd(errors[0]);
  // Everything the children use is made before they are forked.
  std::vector<std::string> environmentText{"PATH=/usr/bin:/bin"};
  if (const char* root = std::getenv("MORVE_SYSROOT")) environmentText.push_back(std::string("MORVE_SYSROOT=") + root);
  std::vector<char*> arguments, environment;
  for (const std::string& argument : commandLine) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  for (const std::string& entry : environmentText) environment.push_back(const_cast<char*>(entry.c_str()));
  environment.push_back(nullptr);
  char* const uninstallerArguments[] = {const_cast<char*>(uninstaller.c_str()), nullptr};
  char* const noEnvironment[] = {nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::fork() == 0) {
      char byte = 0;
      if (::read(goRead.get(), &byte, 1) != 1) ::_exit(125);
      ::dup2(outputWrite.get(), 1);
      ::dup2(errorsWrite.get(), 2);
      ::execve(arguments[0], arguments.data(), environment.data());
      ::_exit(127);
    }
    becomeUser(user);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(uninstaller.c_str(), uninstallerArguments, noEnvironment);
    ::_exit(127);
  }
  expectStoppedAtExec(pid_, uninstaller);
}

AskingUninstaller::~AskingUninstaller() { killAndReap(pid_); }

CommandResult AskingUninstaller::run() {
  CommandResult result;
  EXPECT_EQ(::write(go_.get(), "x", 1), 1);
  go_.reset();
  // Standard error is small: read after standard output has closed.
  std::thread errors([&] {
    char chunk[4096];
    for (ssize_t size; (size = ::read(errors_.get(), chunk, sizeof chunk)) > 0;) {
      result.stderrBytes.append(chunk, static_cast<std::size_t>(size));
    }
  });
  char chunk[4096];
  for (ssize_t size; (size = ::read(output_.get(), chunk, sizeof chunk)) > 0;) {
    result.stdoutBytes.append(chunk, static_cast<std::size_t>(size));
  }
  errors.join();
  result.status = -1;
  return result;
}

HeldProgram::~HeldProgram() { killAndReap(pid_); }


std::map<std::string, std::string> treeSnapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(fs::symlink_status(folder))) return entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat status {};
    ::lstat(it->path().c_str(), &status);
    std::ostringstream description;
    description << std::oct << status.st_mode << " " << std::dec << status.st_uid;
    if (S_ISREG(status.st_mode)) {
      const UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
      description << " " << sha256OfOpenFile(fd.get());
    } else if (S_ISLNK(status.st_mode)) {
      description << " -> " << fs::read_symlink(it->path()).string();
    }
    entries[fs::relative(it->path(), folder).string()] = description.str();
  }
  return entries;
}

namespace {

// Whether a daemon listens on the socket: its file may be a leftover of the
// daemon that ran before, which nobody answers any more.
bool listening(const fs::path& socketPath) {
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  if (!probe || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace

std::optional<ChildProcess> startDaemon(const TemporarySystemRoot& root) {
  const fs::path log = root / "/run/quenlow.log";
  const UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const std::string daemon = (root / (kRuntime + "/Contents/Library/PrivilegedHelperTools/Quenlow")).string();
  std::optional<ChildProcess> process(ChildProcess::spawn(
      daemon, {.arguments = {daemon, "--xpc-service"},
               .environment = {"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + root.path().string()},
               .descriptors = {{2, logFd.get()}}}));
  const fs::path socket = root / "/run/morve/Quenlow.Slot3.SourceXPC";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!listening(socket) && !process->poll() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!listening(socket)) return std::nullopt;
  return process;
}

CommandResult bindNewOperation(const TemporarySystemRoot& root) {
  const std::string corvath = (root / (kRuntime + "/Contents/MacOS/Corvath")).string();
  return command("/bin/sh",
                 {"-c", "echo 1500 > /proc/self/loginuid && exec setpriv --reuid=1500 --regid=1500 --clear-groups "
                        "env -i PATH=/usr/bin:/bin MORVE_SYSROOT=\"$1\" \"$2\" --signed-handshake",
                  "sh", root.path().string(), corvath},
                 std::chrono::seconds(120));
}

void ManagedProduct::SetUp() {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "the management tools run as root";
  root_.reset();
  root_ = std::make_unique<TemporarySystemRoot>();
  TemporarySystemRoot::setMode(root_->path(), 0755);
  for (const char* folder : {"/var/lib", "/opt", "/run", "/etc", "/home"}) root_->makeFolders(folder);
  ChildProcess install = ChildProcess::spawn(
      MORVE_TEST_CMAKE, {.arguments = {"cmake", "--install", MORVE_TEST_BUILD_FOLDER},
                         .environment = {"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + root_->path().string()}});
  const std::optional<ExitStatus> status = install.waitFor(std::chrono::seconds(180));
  ASSERT_TRUE(status && status->succeeded()) << "cmake --install into the system root failed";
  // What an installation by Gorrin leaves besides the product: the lock
  // file (kept between operations) and the lease's folder.
  TemporarySystemRoot::writeFile(at(kSupport + "/.deployment.lock"), "", 0600);
  root_->makeFolders(kMaintenance);
  installed_ = true;
}

CommandResult ManagedProduct::runVindle(const std::vector<std::string>& arguments, const std::string& program) const {
  return command(program.empty() ? vindle() : program, arguments,
                 morve::testing::withinTestLimit(std::chrono::seconds(300)));
}

void ManagedProduct::seedConsoleUser(uid_t uid) const {
  const std::string name = "console" + std::to_string(uid);
  TemporarySystemRoot::writeFile(at("/etc/passwd"),
                                 "root:x:0:0:root:/root:/bin/sh\n" + name + ":x:" + std::to_string(uid) + ":" +
                                     std::to_string(uid) + "::/home/" + name + ":/bin/sh\n",
                                 0644);
  root_->makeFolders("/run/systemd/seats");
  TemporarySystemRoot::writeFile(at("/run/systemd/seats/seat0"),
                                 "# This is private data. Do not parse.\nACTIVE=c1\nACTIVE_UID=" + std::to_string(uid) +
                                     "\nUIDS=" + std::to_string(uid) + "\n",
                                 0644);
  const fs::path home = root_->makeFolders("/home/" + name, 0700);
  ::chown(home.c_str(), uid, uid);
}

}  // namespace morve::management::testing

namespace morve::management::testing {

std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string text;
  for (const auto& [path, description] : before) {
    const auto now = after.find(path);
    if (now == after.end()) text += "gone: " + path + "\n";
    else if (now->second != description) text += "changed: " + path + " " + description + " -> " + now->second + "\n";
  }
  for (const auto& [path, description] : after) {
    if (!before.contains(path)) text += "new: " + path + "\n";
  }
  return text;
}

}  // namespace morve::management::testing
