// The bounded read-only probe machine shared by the read-only probes: the
// probe guest booted over one read-only disk (an open descriptor or an image
// file), its console collected up to 64 KiB within a 300-second budget; the
// progress lines; and the sample digest of a raw disk (its first, second and
// last MiB).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/protocol/probe_error.h"
#include "platform/bytes.h"
#include "platform/vm.h"
#include "platform/unique_fd.h"

namespace morve {

class ProbeVM {
 public:
  static constexpr std::size_t kMaxOutputBytes = 65536;
  static constexpr std::chrono::seconds kTimeBudget{300};

  // Exactly one of `target` (an open disk, >= 0) and `image` (a file path)
  // must be given; start() refuses anything else with arguments.
  ProbeVM(int target, std::optional<std::string> image, std::string kernel, std::string initrd,
          std::string serialID, std::chrono::seconds budget = kTimeBudget);

  // Configures and starts the machine. Throws ProbeError.
  void start();
  // The console bytes once the guest powered off; vm for a failed start, a
  // stop with an error or an overflow; timeout once the budget is spent.
  Bytes wait();

 private:
  int target_;
  std::optional<std::string> image_;
  std::string kernel_;
  std::string initrd_;
  std::string serialID_;
  std::chrono::seconds budget_;
  UniqueFd imageFd_;
  std::optional<BoundedMachineRun> machine_;
};

namespace V2ReadOnlyMediaProbe {

// "PROBE_EVENT <text> <UTC time with fractional seconds>" on standard error.
void mark(std::string_view text);

// SHA-256 over the first, second and last MiB of the disk `fd` of
// `deviceBytes` bytes. identity below 3 MiB; fd when a read falls short.
std::string physicalSampleDigest(int fd, std::uint64_t deviceBytes);

// The one physical drive the standalone probe may open, fixed by the build
// (the MORVE_MEDIA_PROBE_* settings); the default names none, and no drive
// matches a profile without a serial digest.
struct PermittedDrive {
  std::string serialSHA256;
  std::uint64_t bytes = 0;
  std::string productName;
  std::uint32_t vendorID = 0;
  std::uint32_t productID = 0;
};
const PermittedDrive& permittedDrive();

// The standalone probe (not the program's entry):
//   <program> --image <fixture .img> --kernel <k> --initrd <i> --no-interaction
//   <program> --physical <sdX> --kernel <k> --initrd <i> --no-interaction|--interactive-authorization
// prints the result line and the unchanged-medium line. Returns the exit
// status: 0, or 1 after "PROBE_REJECT <error>" on standard error.
int main(const std::vector<std::string>& arguments);
// The same with the permitted drive given, for a build that names its own.
int main(const std::vector<std::string>& arguments, const PermittedDrive& permitted);

// The image mode; the fixture must be "<tmp>/morve-ro-probe-fixture-*.img".
void runOwnedImage(const std::string& path, const std::string& kernel, const std::string& initrd);

// SHA-256 of a file's contents.
std::string sha256(const std::string& path);

}  // namespace V2ReadOnlyMediaProbe

}  // namespace morve
