// The guest's own surroundings: the console the broker reads, the boot
// parameters the carrier sets, the tools it runs (mke2fs, e2fsck, dumpe2fs)
// and the mounts it makes. Used only inside the guest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morve::guest {

// The console: every line goes out whole in one write, so lines of two
// threads never mix.
class Console {
 public:
  // Opens `device` (the virtio console) once the host has connected the
  // port; standard output when `device` is empty.
  explicit Console(const std::string& device);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void line(std::string_view text);
  // Several lines (a tool's output) in one write.
  void text(std::string_view text);
  // Waits until everything written has left the guest.
  void drain();

  // The long step under way ("format", "copy", ...), for the heartbeat.
  void step(std::string_view name);
  std::string currentStep();

 private:
  int fd_ = 1;
  bool owned_ = false;
  std::mutex mutex_;
  std::string step_ = "start";
};

// Paces a long step's progress lines: a line is due once `every` has passed
// since the last one was due, so that a large file's copy or read-back is
// seen to move while the transcript stays small (a line a second at most,
// whatever the payload's size). Any thread may ask.
class ProgressPace {
 public:
  explicit ProgressPace(std::chrono::milliseconds every = std::chrono::seconds(1)) : every_(every) {}
  bool due(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The morve.* parameters of the kernel command line.
struct BootParameters {
  std::string targetSerial;
  std::uint64_t targetBytes = 0;
  std::uint32_t targetBlockSize = 0;
  std::string mode;
  std::string bench;  // morve.bench=: a benchmark step, never set by a carrier
};
std::optional<BootParameters> parseBootParameters(std::string_view commandLine);

// A tool's exit status and everything it printed (standard output and
// standard error together).
struct ToolResult {
  int status = -1;
  std::string output;
};
ToolResult runTool(const std::vector<std::string>& argv);

// The labelled values of a `dumpe2fs -h` listing ("Block size:" -> "4096").
std::map<std::string, std::string> superblockListing(std::string_view listing);
// The count a listing gives for `key` ("Block count:"); nothing when it
// gives none or one not written in plain decimal digits within 64 bits.
std::optional<std::uint64_t> listedCount(const std::map<std::string, std::string>& listing, std::string_view key);

// The space-separated words of `text`, sorted and joined by one space (a
// feature list in a comparable form).
std::string sortedWords(std::string_view text);

// Reads a whole small file; nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);

// The first word of a small file ("/proc/uptime" gives the seconds since
// boot); nothing when it cannot be read or is empty.
std::optional<std::string> firstWordOf(const std::string& path);

// Every message in the kernel's log, one "MORVE_GUEST_KERNEL_LOG [seconds]
// text" line each.
void printKernelLog(Console& console);

// Mounts the 9p share `tag` read-only at `where`.
bool mountShare(const std::string& tag, const std::string& where, bool writable = false);

// The network interfaces other than loopback.
std::uint64_t networkDeviceCount();

// Waits up to `seconds` for a block device node to appear.
bool waitForNode(const std::string& path, int seconds);

// True when the control share holds a cancel token for this operation and
// target.
bool cancelRequested(const std::string& controlRoot, std::string_view operation,
                     std::string_view targetSerial);

// How much the guest has done so far: block requests completed on every
// disk and CPU time of every user process. It only grows while work goes on;
// a guest waiting for something that never comes leaves it unchanged.
struct Activity {
  std::uint64_t diskRequests = 0;
  std::uint64_t cpuTicks = 0;
};
// Whether the guest did work between two samples: a block request completed,
// or user processes ran for more than the few ticks the heartbeat itself and
// the kernel's bookkeeping may be charged.
bool progressed(const Activity& before, const Activity& after);

// Reads completed plus writes completed over every line of a /proc/diskstats
// listing; lines that do not parse count nothing.
std::uint64_t completedDiskRequests(std::string_view diskstats);
// utime + stime of a /proc/<pid>/stat line; nothing for a kernel thread
// (parent 0 or 2, or pid 2) or a line that does not parse.
std::optional<std::uint64_t> userProcessTicks(std::string_view stat);
Activity currentActivity();

// Prints a heartbeat line every `period` for as long as the guest shows
// activity, so that the carrier can tell a slow guest from a stalled one: a
// guest that has done nothing since the last beat prints no heartbeat, only
// once the wait channels of its processes (what the stalled step waits for).
// The beats name the console's current step.
// Every line goes out whole on the console; none begins like an event line.
class Heartbeat {
 public:
  Heartbeat(Console& console, std::chrono::milliseconds period);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  void beat();

  Console& console_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The kernel's random generator must be ready before mke2fs and e2fsck ask
// it for bytes: when it is not, feed it from the virtio entropy device (at
// most `limit` waiting for it). Returns the line that says what was done,
// or nothing when the generator was ready.
std::optional<std::string> seedKernelRandom(std::chrono::milliseconds limit);

}  // namespace morve::guest
