// The guest's own surroundings: the console the broker reads, the boot
// parameters the carrier sets, the tools it runs (mke2fs, e2fsck, dumpe2fs)
// and the mounts it makes. Used only inside the guest.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

 private:
  int fd_ = 1;
  bool owned_ = false;
  std::mutex mutex_;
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

// The space-separated words of `text`, sorted and joined by one space (a
// feature list in a comparable form).
std::string sortedWords(std::string_view text);

// Reads a whole small file; nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);

// Mounts the 9p share `tag` read-only at `where`.
bool mountShare(const std::string& tag, const std::string& where);

// The network interfaces other than loopback.
std::uint64_t networkDeviceCount();

// Waits up to `seconds` for a block device node to appear.
bool waitForNode(const std::string& path, int seconds);

// True when the control share holds a cancel token for this operation and
// target.
bool cancelRequested(const std::string& controlRoot, std::string_view operation,
                     std::string_view targetSerial);

}  // namespace morve::guest
