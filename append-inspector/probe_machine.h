// The inspection guest's machine: the probe guest booted over one read-only
// disk descriptor, with the DCP source (as "dcp_0000" of the share
// "morve_payload") and the control folder ("morve_control") shared
// read-only. Its console is passed through to standard output as it comes
// and kept, up to 4 MiB in all; past its deadline, or once the cancel file
// appears, QEMU is killed and reaped before the run fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/vm.h"

namespace morve::sabrette {

inline constexpr std::size_t kMaxProbeConsoleBytes = 4'194'304;

// The console cap a run is given: kMaxProbeConsoleBytes, or less when
// MORVE_PROBE_CONSOLE_BYTES (1 to 4194304) names it, so that a test shows
// the cap's answer without pushing 4 MiB through an emulated console;
// anything else there is ignored. The append runner starts Sabrette with
// an environment of its own, which never holds it.
std::size_t probeConsoleCapBytes();

struct ProbeMachineSettings {
  int target = -1;              // the read-only disk descriptor
  std::string kernel;
  std::string initrd;
  std::string serialID;         // the disk's block device identifier in the guest
  std::uint64_t targetBytes = 0;
  std::string payload;          // folders, absolute
  std::string control;
  double deadlineSeconds = 300;
  std::optional<std::string> cancelPath;
  int passThroughFd = 1;        // where the console goes as it comes
  std::size_t maxConsoleBytes = kMaxProbeConsoleBytes;  // lowered only, never raised past the cap
};

class ProbeMachine {
 public:
  static constexpr std::size_t kMaxOutputBytes = kMaxProbeConsoleBytes;

  explicit ProbeMachine(ProbeMachineSettings settings);
  ~ProbeMachine();
  ProbeMachine(const ProbeMachine&) = delete;
  ProbeMachine& operator=(const ProbeMachine&) = delete;

  // Starts QEMU: vm when there is no emulator or no descriptor; the
  // platform's VmError for a configuration QEMU must not be given or a
  // start that failed.
  void start();
  // The console once the guest powered off. vm for a machine that stopped
  // with an error or a console over the cap; timeout past the deadline;
  // cancelled when the cancel file appeared and the machine was stopped.
  Bytes wait();

 private:
  bool cancelRequested() const;

  ProbeMachineSettings settings_;
  std::string staging_;
  std::optional<BoundedMachineRun> machine_;
};

}  // namespace morve::sabrette
