// morve-guest: the reference guest's program, started by /init with its
// role ("writer", "verifier", "probe" or an append phase's, "append-writer"
// and its kin). It prints its transcript on the virtio console and returns;
// /init then powers the machine off.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/model/append_events.h"
#include "guest/program/roles.h"
#include "guest/program/runtime.h"
#include "guest/program/session.h"

namespace {

// Well inside the carrier's silence bound, however slow the emulation.
constexpr std::chrono::seconds kHeartbeatPeriod{10};

}  // namespace

int main(int argc, char** argv) {
  using namespace morve::guest;
  if (argc != 2) {
    std::fprintf(stderr, "usage: morve-guest writer|verifier|probe\n");
    return 2;
  }
  const std::string role = argv[1];
  Console console("/dev/hvc0");
  // When the kernel handed control to /init, for the boot time of the
  // benchmark, with the random generator's seed bits then (256 when it was
  // seeded as the kernel started); and the processors the program found
  // online (the kernel boots on one, /init brings up the rest). Ignored by
  // every parser.
  if (const auto uptime = firstWordOf("/run/init-uptime")) {
    const auto bits = firstWordOf("/run/init-random-bits");
    console.line("MORVE_GUEST_TIMING step=init uptime=" + *uptime + (bits ? " random_bits=" + *bits : std::string()));
  }
  if (const auto uptime = firstWordOf("/proc/uptime")) {
    console.line("MORVE_GUEST_TIMING step=start uptime=" + *uptime +
                 " processors=" + std::to_string(std::thread::hardware_concurrency()));
  }
  // For the boot benchmark: the kernel's messages so far, with their
  // times, which reach the console only once its driver is loaded.
  if (const auto commandLine = readSmallFile("/proc/cmdline", 4096);
      commandLine && commandLine->find("morve.kernel_log") != std::string::npos) {
    printKernelLog(console);
  }
  // Before mke2fs or e2fsck can wait for random bytes that never come: a
  // guest under KVM has no RDRAND to seed the generator as it boots.
  if (role != "probe" && role != "source-inspector") {
    if (const auto seeded = seedKernelRandom(std::chrono::seconds(5))) console.line(*seeded);
  }
  int status = 2;
  if (role == "probe") {
    status = runProbe(console);
  } else if (role == "source-inspector") {
    status = runSourceInspection(console);
  } else {
    const auto commandLine = readSmallFile("/proc/cmdline", 4096);
    const auto parameters = commandLine ? parseBootParameters(*commandLine) : std::nullopt;
    const auto appendPhase = append::phaseOfRole(role);
    const bool writes = role == "writer" || (appendPhase && !append::readOnly(*appendPhase));
    const char* expectedMode = writes ? "write" : "verify";
    if (!parameters || parameters->mode != expectedMode) {
      console.line("morve-guest: boot parameters missing or for another role");
      if (appendPhase) {
        console.line(morve::append_events::failLine("TARGET_IDENTITY"));
        console.line(morve::append_events::eventLine(morve::append_events::kResultFail));
      } else {
        Session(console, parameters.value_or(BootParameters{}), expectedMode).fail(unboundFailure, true);
      }
      status = 0;
    } else if (!parameters->bench.empty()) {
      status = runBench(console, *parameters, parameters->bench);
    } else if (role == "writer") {
      const Heartbeat heartbeat(console, kHeartbeatPeriod);
      status = runWriter(console, *parameters);
    } else if (role == "verifier") {
      const Heartbeat heartbeat(console, kHeartbeatPeriod);
      status = runVerifier(console, *parameters);
    } else if (appendPhase) {
      const Heartbeat heartbeat(console, kHeartbeatPeriod);
      status = runAppend(console, *parameters, *appendPhase);
    }
  }
  if (const auto uptime = firstWordOf("/proc/uptime")) console.line("MORVE_GUEST_TIMING step=end uptime=" + *uptime);
  console.drain();
  return status;
}
