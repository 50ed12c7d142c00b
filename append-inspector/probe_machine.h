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
};

class ProbeMachine {
 public:
  static constexpr std::size_t kMaxOutputBytes = 4'194'304;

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
