/*
 * Boots one guest over an already open disk descriptor and returns its console, turning the ways a
 * run can go wrong into ProbeErrors. start() checks the emulator and the descriptor, makes a
 * staging folder and hands the configuration built from the settings to machine_. wait() blocks on
 * that machine, drops it and sorts the outcome. start() has to come first: wait() fails with vm
 * while machine_ is empty, and so does a second wait().
 */
#include "append-inspector/probe_machine.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/protocol/probe_error.h"
#include "platform/canonical_json.h"
#include "platform/paths.h"

namespace morve::sabrette {

namespace {

[[noreturn]] void fail(ProbeErrorCode code) { throw ProbeError(code); }

}  // namespace

std::size_t probeConsoleCapBytes() {
  const char* text = std::getenv("MORVE_PROBE_CONSOLE_BYTES");
  if (text == nullptr) return kMaxProbeConsoleBytes;
  const std::optional<std::uint64_t> value = parseStrictDecimal(text, kMaxProbeConsoleBytes);
  return value && *value >= 1 ? static_cast<std::size_t>(*value) : kMaxProbeConsoleBytes;
}

ProbeMachine::ProbeMachine(ProbeMachineSettings settings) : settings_(std::move(settings)) {}

ProbeMachine::~ProbeMachine() {
  // A machine still running goes with its owner (killed and reaped) before
  // its staging folder does.
  machine_.reset();
  // rmdir takes only an empty folder, so whatever was staged there has to be gone by now.
  if (!staging_.empty()) ::rmdir(staging_.c_str());
}

void ProbeMachine::start() {
  if (::access(kQemuProgram, X_OK) != 0 || settings_.target < 0) fail(ProbeErrorCode::vm);
  std::string staging = temporaryFolder() + "/morve-append-inspector-XXXXXX";
  // mkdtemp fills in the name in place. staging_ is set only after it succeeded, so the destructor
  // never removes a folder that was not made here.
  if (::mkdtemp(staging.data()) == nullptr) fail(ProbeErrorCode::vm);
  staging_ = staging;

  VmConfiguration configuration;
  configuration.kernel = settings_.kernel;
  configuration.initrd = settings_.initrd;
  // The reference guest's append roles take the target's identifier, size
  // and block size and their mode from the command line.
  configuration.commandLine = std::string(kGuestKernelParameters) + " morve.target_serial=" + settings_.serialID +
                              " morve.target_bytes=" + std::to_string(settings_.targetBytes) +
                              " morve.target_blocksize=512 morve.mode=verify";
  // The disk carries the serialID that the command line names as morve.target_serial; change both
  // together.
  configuration.disks = {{settings_.target, true, settings_.serialID}};
  configuration.shares = {
      VmShare{.tag = "morve_payload", .path = {}, .readOnly = true,
              .entries = {VmShareEntry{"dcp_0000", settings_.payload}}},
      VmShare{.tag = "morve_control", .path = settings_.control, .readOnly = true, .entries = {}}};
  configuration.stagingFolder = staging_;
  configuration.kvm = machineAccelerationWanted();
  configuration.diagnosticFd = STDERR_FILENO;
  machine_.emplace(configuration);
}

bool ProbeMachine::cancelRequested() const {
  struct stat status {};
  // lstat does not follow links, so even a dangling link at the cancel path counts as a request.
  return settings_.cancelPath && ::lstat(settings_.cancelPath->c_str(), &status) == 0;
}

Bytes ProbeMachine::wait() {
  if (!machine_) fail(ProbeErrorCode::vm);
  // A negative deadline becomes 0 before the cast to an unsigned type; 300 s gives 300000 ms.
  const double budget = std::max(0.0, settings_.deadlineSeconds) * 1000.0;
  const BoundedMachineRun::Outcome outcome =
      machine_->wait({.maxConsoleBytes = std::min(settings_.maxConsoleBytes, kMaxOutputBytes),
                      .deadlineMilliseconds = static_cast<std::uint64_t>(std::llround(budget)),
                      .passThroughFd = settings_.passThroughFd,
                      .stopRequested = [this] { return cancelRequested(); }});
  // Dropped before the outcome is sorted, so no failure below leaves a machine behind.
  machine_.reset();
  switch (outcome.end) {
    case BoundedMachineRun::End::stopped: fail(ProbeErrorCode::cancelled);
    case BoundedMachineRun::End::timedOut: fail(ProbeErrorCode::timeout);
    case BoundedMachineRun::End::failed: fail(ProbeErrorCode::vm);
    case BoundedMachineRun::End::poweredOff: break;
  }
  // Even after a clean power-off a console over the cap fails the run, so a cut transcript is
  // never returned.
  if (outcome.overflow) fail(ProbeErrorCode::vm);
  return outcome.console;
}

}  // namespace morve::sabrette
