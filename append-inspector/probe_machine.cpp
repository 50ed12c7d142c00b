#include "append-inspector/probe_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "append-inspector/inspector.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/vm.h"

namespace morve::sabrette {

namespace {

[[noreturn]] void fail(ProbeErrorCode code) { throw ProbeError(code); }

bool acceleratorWanted() {
  const char* forced = std::getenv("MORVE_CARRIER_ACCEL");
  if (forced != nullptr && std::string_view(forced) == "tcg") return false;
  return VirtualMachine::kvmRunsAGuest();
}

}  // namespace

ProbeMachine::ProbeMachine(ProbeMachineSettings settings) : settings_(std::move(settings)) {}

ProbeMachine::~ProbeMachine() {
  // A machine still running goes with its owner (killed and reaped) before
  // its staging folder does.
  machine_.reset();
  if (!staging_.empty()) ::rmdir(staging_.c_str());
}

void ProbeMachine::start() {
  if (::access(kQemuProgram, X_OK) != 0 || settings_.target < 0) fail(ProbeErrorCode::vm);
  std::string staging = temporaryFolder() + "/morve-append-inspector-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) fail(ProbeErrorCode::vm);
  staging_ = staging;

  VmConfiguration configuration;
  configuration.kernel = settings_.kernel;
  configuration.initrd = settings_.initrd;
  // The reference guest's append roles take the target's identifier, size
  // and block size and their mode from the command line.
  configuration.commandLine = "console=hvc0 panic=0 rdinit=/init morve.target_serial=" + settings_.serialID +
                              " morve.target_bytes=" + std::to_string(settings_.targetBytes) +
                              " morve.target_blocksize=512 morve.mode=verify";
  configuration.disks = {{settings_.target, true, settings_.serialID}};
  configuration.shares = {
      VmShare{.tag = "morve_payload", .path = {}, .readOnly = true,
              .entries = {VmShareEntry{"dcp_0000", settings_.payload}}},
      VmShare{.tag = "morve_control", .path = settings_.control, .readOnly = true, .entries = {}}};
  configuration.stagingFolder = staging_;
  configuration.kvm = acceleratorWanted();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail(ProbeErrorCode::vm);
  console_ = UniqueFd(ends[0]);
  const UniqueFd writeEnd(ends[1]);
  configuration.consoleFd = writeEnd.get();
  configuration.diagnosticFd = STDERR_FILENO;
  machine_.emplace(VirtualMachine::start(configuration));
}

void ProbeMachine::take(const char* bytes, std::size_t length) {
  if (overflow_ || output_.size() + length > kMaxOutputBytes) {
    overflow_ = true;
    return;
  }
  output_.insert(output_.end(), bytes, bytes + length);
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = ::write(settings_.passThroughFd, bytes + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a caller that stopped reading does not stop the probe
    written += static_cast<std::size_t>(n);
  }
}

void ProbeMachine::drain(bool toEnd) {
  char buffer[65536];
  // A guest that never stops writing still lets the wait look at its
  // deadline and the cancel file between two slices.
  for (std::size_t slices = 0; toEnd || slices < 16; ++slices) {
    if (!toEnd) {
      pollfd readable{console_.get(), POLLIN, 0};
      if (::poll(&readable, 1, 0) <= 0) return;
    }
    const ssize_t n = ::read(console_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    take(buffer, static_cast<std::size_t>(n));
  }
}

bool ProbeMachine::cancelRequested() const {
  struct stat status {};
  return settings_.cancelPath && ::lstat(settings_.cancelPath->c_str(), &status) == 0;
}

Bytes ProbeMachine::wait() {
  if (!machine_) fail(ProbeErrorCode::vm);
  const double budget = std::max(0.0, settings_.deadlineSeconds) * 1000.0;
  const std::uint64_t deadline = uptimeMilliseconds() + static_cast<std::uint64_t>(std::llround(budget));
  bool cancelled = false;
  while (!machine_->status() && uptimeMilliseconds() < deadline) {
    if (cancelRequested()) {
      cancelled = true;
      break;
    }
    pollfd watched[2] = {{console_.get(), POLLIN, 0}, {machine_->pidfd(), POLLIN, 0}};
    const std::uint64_t now = uptimeMilliseconds();
    ::poll(watched, 2, static_cast<int>(std::min<std::uint64_t>(deadline > now ? deadline - now : 0, 50)));
    if (watched[0].revents != 0) drain(false);
    if (watched[1].revents != 0) machine_->poll();
  }
  if (!machine_->status()) {
    // Past the deadline or cancelled: QEMU is killed and reaped here, never
    // left to run on after this program has answered.
    machine_->signal(SIGKILL);
    const bool stopped = machine_->waitFor(std::chrono::milliseconds(kStopGraceMilliseconds)).has_value();
    machine_.reset();
    fail(stopped && cancelled ? ProbeErrorCode::cancelled : ProbeErrorCode::timeout);
  }
  drain(true);
  const bool failed = !machine_->status()->succeeded();
  machine_.reset();
  if (failed || overflow_) fail(ProbeErrorCode::vm);
  return output_;
}

}  // namespace morve::sabrette
