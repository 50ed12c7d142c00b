/*
 * Gives the guest's roles their link to the host and the kernel: a console shared between threads,
 * the boot parameters, child processes, bounded file reads, mounts and entropy. The console's
 * mutex guards both the output and the name of the current step, which the heartbeat thread reads.
 * At each period that thread compares a fresh Activity with the last one and prints a line when
 * work has moved, or one listing of waiting processes when it has not. The numeric parsers return
 * an empty optional for malformed input instead of a partial value.
 */
#include "guest/program/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/random.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/protocol/guest_cancel_request.h"
#include "guest/program/events.h"
#include "platform/canonical_json.h"
#include "platform/lines.h"
#include "platform/write_all.h"

extern char** environ;

namespace morve::guest {

namespace {

constexpr std::size_t kMaxDiskstats = 1 << 20;

// Output written before the port reports the guest side connected can be
// lost; the kernel's debug view of the port says when it is.
void waitForConnectedPort() {
  ::mkdir("/sys/kernel/debug", 0755);
  ::mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
  // Two hundred looks 25 ms apart give five seconds, after which the caller goes on whether or not
  // a connected port was seen.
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
  // Waits up to ten seconds for the device node to appear; if the open then fails, the Console
  // owns nothing and its destructor closes nothing.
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
  // The newline joins the text before the lock is taken, so another thread's output cannot fall
  // between them.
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

void Console::step(std::string_view name) {
  const std::lock_guard lock(mutex_);
  step_ = std::string(name);
}

std::string Console::currentStep() {
  const std::lock_guard lock(mutex_);
  return step_;
}

// A serial, a size, a block size and a known mode must all be present, or nothing is returned.
// Other tokens are passed over, as the command line also carries the kernel's own; when a key is
// repeated, the later value replaces the earlier.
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
      // Detects wrap-around: 18446744073709551616 has an allowed 20 digits, but its last step
      // wraps to 0, and 0 / 10 is not the 1844674407370955161 held before.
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

// Runs argv[0] as a path, without a PATH search, and collects standard output and standard error
// in one string in the order they were written. argv must have at least one element. When the pipe
// or the spawn fails, the default ToolResult is returned.
ToolResult runTool(const std::vector<std::string>& argv) {
  ToolResult result;
  int pipeFds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes as 1
  // and 2 lose the flag and stay open.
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
  // The parent's write end has to be closed as well, or the read loop below would never see the
  // end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buffer[65536];
  // Reads to the end before waitpid: a child that fills the pipe blocks until someone reads, so
  // waiting first could last for ever.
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

// Keys keep their colon: "Block count:   2048" becomes "Block count:" with the value "2048". Only
// the first colon splits, so a time of day stays whole in the value, and a repeated key keeps its
// first value.
std::map<std::string, std::string> superblockListing(std::string_view listing) {
  std::map<std::string, std::string> values;
  for (const std::string_view line : splitLines(listing)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value(line.substr(colon + 1));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.erase(value.begin());
    while (!value.empty() && blank(value.back())) value.pop_back();
    values.emplace(line.substr(0, colon + 1), value);
  }
  return values;
}

std::optional<std::uint64_t> listedCount(const std::map<std::string, std::string>& listing, std::string_view key) {
  const auto found = listing.find(std::string(key));
  if (found == listing.end()) return std::nullopt;
  return parseStrictDecimal(found->second);
}

// Puts lists into one form so that they can be compared regardless of order and spacing: "b  a"
// and "a b" both give "a b". Repeated words stay.
std::string sortedWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::istringstream in{std::string(text)}; in >> word;) words.push_back(word);
  std::sort(words.begin(), words.end());
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  return joined;
}

// Reads until the end and does not ask for the size first, since files under /proc report a size
// of 0. A symbolic link as the last path component is refused, and a file over the limit yields
// nothing, not a truncated text.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[65536];
  // Running on at exactly `limit` bytes tells a file that just fits from a longer one: with 4096,
  // a file of 4096 bytes is returned and one of 4097 is not.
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

std::optional<std::string> firstWordOf(const std::string& path) {
  const auto text = readSmallFile(path, 4096);
  if (!text) return std::nullopt;
  const std::size_t start = text->find_first_not_of(" \t\n");
  if (start == std::string::npos) return std::nullopt;
  return text->substr(start, text->find_first_of(" \t\n", start) - start);
}

void printKernelLog(Console& console) {
  // Non-blocking, so the loop ends once the stored records are used up instead of waiting for new
  // ones; each read yields one record.
  const int log = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (log < 0) return;
  char record[8192];
  for (;;) {
    const ssize_t n = ::read(log, record, sizeof record - 1);
    if (n < 0 && errno == EPIPE) continue;  // overwritten records: go on with the next
    if (n <= 0) break;
    // "priority,sequence,microseconds,flags;text\n" and continuation lines.
    const std::string_view text(record, static_cast<std::size_t>(n));
    const std::size_t fields = text.find(';');
    if (fields == std::string_view::npos) continue;
    const std::string_view head = text.substr(0, fields);
    const std::size_t second = head.find(',');
    // The time is the third field: "6,339,5140900,-;text" gives 5.140900 seconds, with strtod
    // stopping at the comma after it.
    const std::size_t third = second == std::string_view::npos ? second : head.find(',', second + 1);
    if (third == std::string_view::npos) continue;
    const double seconds = std::strtod(std::string(head.substr(third + 1)).c_str(), nullptr) / 1e6;
    std::string_view message = text.substr(fields + 1);
    message = message.substr(0, message.find('\n'));
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%12.6f] ", seconds);
    console.line("MORVE_GUEST_KERNEL_LOG " + std::string(stamp) + std::string(message));
  }
  ::close(log);
}

bool mountShare(const std::string& tag, const std::string& where, bool writable) {
  ::mkdir(where.substr(0, where.rfind('/')).c_str(), 0755);
  ::mkdir(where.c_str(), 0755);
  // The guest kernel caps the 9p message size at 512000 bytes.
  return ::mount(tag.c_str(), where.c_str(), "9p", (writable ? 0 : MS_RDONLY) | MS_NODEV | MS_NOSUID | MS_NOEXEC,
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

// Looks twenty times a second; only a block device counts, so a plain file at that path does not
// end the wait.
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
  const auto token = readSmallFile(controlRoot + "/" + std::string(GuestCancelRequest::morvFileName), 4096);
  return token && GuestCancelRequest::isMorvRequest(*token, operation, targetSerial);
}

namespace {

// The space-separated fields of `line`.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t blank = line.find_first_of(" \t", start);
    const std::size_t end = blank == std::string_view::npos ? line.size() : blank;
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  // Nineteen digits cannot overflow 64 bits, so the loop needs no check; unlike the boot
  // parameters' numbers, zero is allowed.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// What /proc/<pid>/stat says after "(comm) ": the state first.
std::optional<std::vector<std::string_view>> statFields(std::string_view stat) {
  // The last parenthesis is the right one, because a process name may itself contain blanks and
  // parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 > stat.size()) return std::nullopt;
  return fieldsOf(stat.substr(close + 2));
}

bool plainSymbol(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
  });
}

std::string firstLine(std::string text) {
  const std::size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace

// A disk and its partitions have lines of their own, so a request may count twice; progressed()
// needs just the change in the sum. A line with 120 reads and 45 writes completed adds 165.
std::uint64_t completedDiskRequests(std::string_view diskstats) {
  std::uint64_t total = 0;
  for (const std::string_view line : splitLines(diskstats)) {
    const auto fields = fieldsOf(line);
    // major minor name reads-completed reads-merged sectors-read ms-reading
    // writes-completed ...
    if (fields.size() >= 8) {
      const auto reads = decimal(fields[3]);
      const auto writes = decimal(fields[7]);
      if (reads && writes) total += *reads + *writes;
    }
  }
  return total;
}

std::optional<std::uint64_t> userProcessTicks(std::string_view stat) {
  const auto pid = decimal(stat.substr(0, stat.find(' ')));
  const auto fields = statFields(stat);
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime
  if (!pid || !fields || fields->size() < 13) return std::nullopt;
  const auto parent = decimal((*fields)[1]);
  const auto user = decimal((*fields)[11]);
  const auto system = decimal((*fields)[12]);
  // Process 2 is the kernel's thread parent and its children are kernel threads; a parent of 0
  // belongs to the first process as well. None of them is counted as user work.
  if (!parent || !user || !system || *pid == 2 || *parent == 0 || *parent == 2) return std::nullopt;
  return *user + *system;
}

bool progressed(const Activity& before, const Activity& after) {
  constexpr std::uint64_t kBusyTicks = 5;
  // Disk counts need only differ, while CPU ticks must rise by five, so small background use is
  // not taken for progress: from 100, 104 is idle and 105 is not. A sum that falls because a
  // process ended is no CPU progress.
  return after.diskRequests != before.diskRequests || after.cpuTicks >= before.cpuTicks + kBusyTicks;
}

Activity currentActivity() {
  Activity activity;
  if (const auto stats = readSmallFile("/proc/diskstats", kMaxDiskstats)) {
    activity.diskRequests = completedDiskRequests(*stats);
  }
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (!decimal(entry->d_name)) continue;
      const auto stat = readSmallFile(std::string("/proc/") + entry->d_name + "/stat", 4096);
      if (!stat) continue;
      if (const auto ticks = userProcessTicks(*stat)) activity.cpuTicks += *ticks;
    }
    ::closedir(dir);
  }
  return activity;
}

// The thread starts within the initialiser list, so beat() may run before the constructor returns,
// and the members it uses have to be declared before thread_.
Heartbeat::Heartbeat(Console& console, std::chrono::milliseconds period)
    : console_(console), period_(period), thread_([this] { beat(); }) {}

Heartbeat::~Heartbeat() {
  {
    // Set under the mutex, so that the change cannot slip in between the thread's test of stop_
    // and its sleep and leave the wake-up unheard.
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Heartbeat::beat() {
  const auto started = std::chrono::steady_clock::now();
  Activity last = currentActivity();
  bool idleShown = false;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stop_; })) {
    // Unlocked while it reads /proc and prints, so the destructor can set stop_ meanwhile; the
    // next wait then ends the loop at once.
    lock.unlock();
    const std::string step = console_.currentStep();
    const Activity now = currentActivity();
    const auto seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count());
    if (progressed(last, now)) {
      console_.line(heartbeatLine(step, seconds, now.diskRequests, now.cpuTicks));
      idleShown = false;
    } else if (!idleShown) {
      // Nothing moved: say once what every user process waits in, then stay
      // silent so the carrier's watchdog sees the stall.
      std::string listing;
      if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(dir)) {
          if (!decimal(entry->d_name)) continue;
          const std::string base = std::string("/proc/") + entry->d_name;
          const auto stat = readSmallFile(base + "/stat", 4096);
          if (!stat || !userProcessTicks(*stat)) continue;
          const auto fields = statFields(*stat);
          const std::size_t open = stat->find('(');
          const std::size_t close = stat->rfind(')');
          const std::string command =
              open < close ? stat->substr(open + 1, close - open - 1) : std::string();
          std::string channel = firstLine(readSmallFile(base + "/wchan", 256).value_or(""));
          if (!plainSymbol(channel)) channel = "?";
          listing += idleProcessLine(step, entry->d_name, command,
                                     fields && !fields->empty() ? (*fields)[0] : "?", channel) +
                     "\n";
        }
        ::closedir(dir);
      }
      console_.text(listing);
      idleShown = true;
    }
    last = now;
    lock.lock();
  }
}

std::optional<std::string> seedKernelRandom(std::chrono::milliseconds limit) {
  char probe = 0;
  // One random byte without blocking shows whether the kernel's generator is ready; if it is,
  // nothing is done and nothing is returned.
  if (::getrandom(&probe, 1, GRND_NONBLOCK) == 1) return std::nullopt;
  // Laid out as the kernel's RNDADDENTROPY request expects: the credit in bits, the size in bytes,
  // then the bytes.
  struct Seed {
    int entropy_count;
    int buf_size;
    unsigned char bytes[64];
  } seed{};
  std::size_t have = 0;
  const int device = ::open("/dev/hwrng", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (device >= 0 && have < sizeof seed.bytes && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::read(device, seed.bytes + have, sizeof seed.bytes - have);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    // The device cannot be polled: it always says readable.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (device >= 0) ::close(device);
  bool credited = false;
  if (have > 0) {
    // Each byte is credited with eight bits, so a full 64 bytes count as 512. Writing to
    // /dev/random alone would mix the bytes in without any credit, hence the ioctl.
    seed.entropy_count = static_cast<int>(have * 8);
    seed.buf_size = static_cast<int>(have);
    const int random = ::open("/dev/random", O_WRONLY | O_CLOEXEC);
    credited = random >= 0 && ::ioctl(random, RNDADDENTROPY, &seed) == 0;
    if (random >= 0) ::close(random);
  }
  const bool ready = ::getrandom(&probe, 1, GRND_NONBLOCK) == 1;
  return "MORVE_GUEST_ENTROPY was_ready=0 hwrng_bytes=" + std::to_string(have) +
         " credited=" + (credited ? "1" : "0") + " ready=" + (ready ? "1" : "0");
}

bool ProgressPace::due(std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (!last_) {
    // The first piece starts the clock: nothing is due before a step's
    // first interval.
    last_ = now;
    return false;
  }
  if (now - *last_ < every_) return false;
  // The clock restarts from now, so a late piece brings no burst of catching up. With a ten-second
  // interval, pieces at 0, 4, 11, 19 and 21 seconds are due at 11 and 21.
  last_ = now;
  return true;
}

}  // namespace morve::guest
