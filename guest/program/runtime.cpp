#include "guest/program/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace morve::guest {

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Output written before the port reports the guest side connected can be
// lost; the kernel's debug view of the port says when it is.
void waitForConnectedPort() {
  ::mkdir("/sys/kernel/debug", 0755);
  ::mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
  for (int i = 0; i < 200; ++i) {
    if (DIR* dir = ::opendir("/sys/kernel/debug/virtio-ports")) {
      bool connected = false;
      while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/sys/kernel/debug/virtio-ports/") + entry->d_name);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        if (all.find("is_console: yes") != std::string::npos &&
            all.find("guest_connected: 1") != std::string::npos) {
          connected = true;
        }
      }
      ::closedir(dir);
      if (connected) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace

Console::Console(const std::string& device) {
  if (device.empty()) return;
  for (int i = 0; i < 400 && ::access(device.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const int fd = ::open(device.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  termios mode{};
  if (::tcgetattr(fd, &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(fd, TCSANOW, &mode);
  }
  fd_ = fd;
  owned_ = true;
  waitForConnectedPort();
}

Console::~Console() {
  if (owned_) ::close(fd_);
}

void Console::line(std::string_view text_) {
  std::string whole(text_);
  whole.push_back('\n');
  text(whole);
}

void Console::text(std::string_view data) {
  const std::lock_guard lock(mutex_);
  writeAll(fd_, data);
}

void Console::drain() {
  const std::lock_guard lock(mutex_);
  ::tcdrain(fd_);
  ::fsync(fd_);
}

std::optional<BootParameters> parseBootParameters(std::string_view commandLine) {
  BootParameters parameters;
  bool serial = false, bytes = false, blockSize = false, mode = false;
  std::istringstream tokens{std::string(commandLine)};
  std::string token;
  const auto number = [](const std::string& text, std::uint64_t limit) -> std::optional<std::uint64_t> {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (next / 10 != value) return std::nullopt;
      value = next;
    }
    if (value == 0 || value > limit) return std::nullopt;
    return value;
  };
  while (tokens >> token) {
    const auto take = [&](std::string_view key) -> std::optional<std::string> {
      if (token.rfind(key, 0) != 0) return std::nullopt;
      return token.substr(key.size());
    };
    if (auto v = take("morve.target_serial=")) {
      parameters.targetSerial = *v;
      serial = !v->empty();
    } else if (auto v = take("morve.target_bytes=")) {
      const auto value = number(*v, UINT64_MAX);
      if (!value) return std::nullopt;
      parameters.targetBytes = *value;
      bytes = true;
    } else if (auto v = take("morve.target_blocksize=")) {
      const auto value = number(*v, 65536);
      if (!value) return std::nullopt;
      parameters.targetBlockSize = static_cast<std::uint32_t>(*value);
      blockSize = true;
    } else if (auto v = take("morve.bench=")) {
      parameters.bench = *v;
    } else if (auto v = take("morve.mode=")) {
      parameters.mode = *v;
      mode = *v == "write" || *v == "verify";
    }
  }
  if (!serial || !bytes || !blockSize || !mode) return std::nullopt;
  return parameters;
}

ToolResult runTool(const std::vector<std::string>& argv) {
  ToolResult result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::map<std::string, std::string> superblockListing(std::string_view listing) {
  std::map<std::string, std::string> values;
  std::istringstream lines{std::string(listing)};
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.erase(value.begin());
    while (!value.empty() && blank(value.back())) value.pop_back();
    values.emplace(line.substr(0, colon + 1), value);
  }
  return values;
}

std::string sortedWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::istringstream in{std::string(text)}; in >> word;) words.push_back(word);
  std::sort(words.begin(), words.end());
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  return joined;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[65536];
  while (data.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (data.size() > limit) return std::nullopt;
  return data;
}

bool mountShare(const std::string& tag, const std::string& where) {
  ::mkdir(where.substr(0, where.rfind('/')).c_str(), 0755);
  ::mkdir(where.c_str(), 0755);
  // The guest kernel caps the 9p message size at 512000 bytes.
  return ::mount(tag.c_str(), where.c_str(), "9p", MS_RDONLY | MS_NODEV | MS_NOSUID | MS_NOEXEC,
                 "trans=virtio,version=9p2000.L,msize=512000,cache=none") == 0;
}

std::uint64_t networkDeviceCount() {
  std::uint64_t count = 0;
  if (DIR* dir = ::opendir("/sys/class/net")) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name != "lo") ++count;
    }
    ::closedir(dir);
  }
  return count;
}

bool waitForNode(const std::string& path, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool cancelRequested(const std::string& controlRoot, std::string_view operation,
                     std::string_view targetSerial) {
  const auto token = readSmallFile(controlRoot + "/CANCEL", 4096);
  if (!token) return false;
  return *token == std::string(operation) + "\n" + std::string(targetSerial) + "\n";
}

}  // namespace morve::guest
