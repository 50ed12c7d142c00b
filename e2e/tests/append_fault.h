// What the append fault cases share: a fault struck at a phase of Marnock's
// append once that phase's guest machine runs (and, when asked, once it has
// written to the drive), and the words Marnock's report carries.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/morv_road.h"

namespace morve::e2e {

inline constexpr const char* kAppendPhaseIds[] = {"INSPECTOR", "WRITER", "VERIFIER", "COMMIT", "FINAL_READ"};

// Sectors written to the block device `device` ("/dev/loopN") so far.
std::uint64_t sectorsWritten(const std::string& device);

// The fault, struck from a thread of its own once the phase's guest machine
// runs below Marnock (and, with `afterFirstWrite`, once the device's write
// counter rose); it gives up once the phase is over or end() is called.
// Feed it every line Marnock prints.
class FaultAtPhase {
 public:
  // `strike` gets Marnock's process and the phase's machines; true when it struck.
  using Strike = std::function<bool(pid_t marnock, const std::vector<pid_t>& machines)>;
  FaultAtPhase(int phase, bool afterFirstWrite, std::string device, Strike strike);
  ~FaultAtPhase() { end(); }
  FaultAtPhase(const FaultAtPhase&) = delete;
  FaultAtPhase& operator=(const FaultAtPhase&) = delete;

  void operator()(const MarnockLine& line);
  void end();
  bool struck() const { return struck_; }

 private:
  void await(pid_t marnock);

  const bool afterFirstWrite_;
  const std::string started_;
  const std::string retired_;
  const std::string device_;
  const Strike strike_;
  std::atomic<bool> over_{false};
  std::atomic<bool> struck_{false};
  std::thread waiter_;
};

// The word after "result=" of Marnock's APPEND_REPORT line, or nothing.
std::optional<std::string> reportedResult(const MarnockRun& run);

// The words of "A|B|C".
std::vector<std::string> alternatives(const std::string& text);

}  // namespace morve::e2e
