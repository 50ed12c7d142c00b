// morve-init: /init of the reference guest. Mounts the kernel's file
// systems, keeps kernel messages off the console the broker parses, brings
// up the processors the kernel booted without, runs the guest program for
// the image's role and powers off. The kernel has every driver the guest
// uses built in: there are no modules to load.
//
// One static process does all of it: under emulation each process start of
// a shell script's steps cost up to 0.2 s of every boot. The guest program
// stays a program of its own, started with the image's role.
//
// If the program cannot run, the machine still stops: it powers off, and if
// even that fails /init returns, the kernel panics and the panic device ends
// the machine with a failure.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/write_all.h"

namespace {

// A small file's text, or nothing when it cannot be read.
bool readSmall(const char* path, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      return got == 0;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

bool writeFile(const char* path, std::string_view text, int flags) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return false;
  const bool written = morve::writeAll(fd, text);
  return ::close(fd) == 0 && written;
}

void complain(const std::string& what) {
  const std::string line = "morve-init: " + what + ": " + std::strerror(errno) + "\n";
  morve::writeAll(2, line);
}

void mountOrSay(const char* type, const char* where) {
  if (::mount(type, where, type, 0, nullptr) != 0) complain(std::string("cannot mount ") + type + " on " + where);
}

// Copies a kernel file into /run for the program's start lines.
void keep(const char* from, const char* to) {
  std::string text;
  if (!readSmall(from, text) || !writeFile(to, text, O_CREAT | O_TRUNC)) complain(std::string("cannot keep ") + from);
}

// The kernel booted on one processor (maxcpus=1, platform/vm.h says why):
// every other one it knows is brought up now, once the kernel has flipped
// its jump labels with no second processor running.
void bringUpProcessors() {
  constexpr const char* kFolder = "/sys/devices/system/cpu";
  DIR* folder = ::opendir(kFolder);
  if (folder == nullptr) {
    complain(std::string("cannot list ") + kFolder);
    return;
  }
  std::vector<std::string> processors;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name.size() > 3 && name.starts_with("cpu") && name.substr(3).find_first_not_of("0123456789") == std::string_view::npos) {
      processors.emplace_back(name);
    }
  }
  ::closedir(folder);
  for (const std::string& processor : processors) {
    const std::string online = std::string(kFolder) + "/" + processor + "/online";
    std::string state;
    if (readSmall(online.c_str(), state) && state.starts_with('0') && !writeFile(online.c_str(), "1", 0)) {
      complain("cannot bring up " + processor);
    }
  }
}

// Runs the guest program with `role` and waits for it.
void runProgram(const std::string& role) {
  constexpr const char* kProgram = "/bin/morve-guest";
  ::setenv("PATH", "/sbin:/bin", 0);
  std::string argument0 = kProgram;
  std::string argument1 = role;
  char* argv[] = {argument0.data(), argument1.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ);
  if (spawned != 0) {
    errno = spawned;
    complain(std::string("cannot start ") + kProgram);
    return;
  }
  // As the machine's first process this one also inherits every orphan;
  // only the program's end counts.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main() {
  mountOrSay("proc", "/proc");
  mountOrSay("sysfs", "/sys");
  mountOrSay("devtmpfs", "/dev");
  // The kernel opens the standard streams on its console before the
  // console's driver is loaded, so they may be closed: a file opened later
  // would then take one of their numbers and receive what is said on it.
  // Each one closed is the lowest free number when its turn comes.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
  ::mkdir("/run", 0755);
  ::mkdir("/tmp", 0755);
  mountOrSay("tmpfs", "/run");
  keep("/proc/uptime", "/run/init-uptime");
  // Whether the random generator was seeded as the kernel started (the
  // emulated processor's RDRAND, platform/vm.h says why), for the
  // program's start lines.
  keep("/proc/sys/kernel/random/entropy_avail", "/run/init-random-bits");
  if (!writeFile("/proc/sys/kernel/printk", "1", 0)) complain("cannot quiet the kernel's console");
  bringUpProcessors();
  std::string role;
  if (readSmall("/etc/morve/role", role)) {
    while (!role.empty() && (role.back() == '\n' || role.back() == ' ')) role.pop_back();
    runProgram(role);
  } else {
    complain("cannot read /etc/morve/role");
  }
  ::sync();
  ::reboot(RB_POWER_OFF);
  complain("cannot power off");
  return 1;
}
