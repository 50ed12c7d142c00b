// morve_boot_bench: where a guest's boot goes, and what a kernel parameter
// changes in it. Run by hand, as root, after a build:
//
//   build/bench/guest/morve_boot_bench [--boots N] [--initcalls] [--by-origin] [PARAMETERS ...]
//
// Boots the writer guest over a small target N times (default 8) with the
// shipped kernel command line and once more per round with each PARAMETERS
// appended to it (one argument per variant, e.g. "lpj=10000000" or
// "tsc=reliable quiet"), the variants interleaved round by round so that the
// machine's load falls on all of them alike. For each it prints the guest's
// own clock when the kernel started /init and when the program started, and
// QEMU's whole run on the host's clock, as medians and means with the load.
//
// --initcalls boots each variant once more with the kernel's initcall
// timing on and the guest program printing the kernel's log, and prints the
// slowest initcalls and where the kernel's milestones came (their printk
// times).
//
// --by-origin has every boot print the kernel's log (after the program's
// start line, so the clock there is not moved) and splits each variant's
// figures by where the guest clock started. The kernel's boot clock takes
// over the scheduler clock's reading when timekeeping starts: when the
// kernel calibrates the time stamp counter against the PIT at once, that
// clock runs from early in the kernel's setup and the guest clock counts
// some tenths of a second of it; when the PIT calibration fails (often on a
// busy host) it starts near zero at the timer's setup. The same boot then
// reads lower on the guest clock, and a handful of boots can differ by the
// mix of the two alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common/command_line.h"
#include "bench/common/goals.h"
#include "guest/program/disk.h"
#include "guest/tests/guest_machine.h"
#include "platform/testing/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace morve;
using namespace morve::guest;
using namespace morve::guest::testing;

// The value of `key=` on the transcript's timing line of `step`, or -1.
double timing(const std::string& transcript, const std::string& step, const std::string& key) {
  const std::string head = "MORVE_GUEST_TIMING step=" + step + " ";
  const std::size_t at = transcript.find(head);
  if (at == std::string::npos) return -1;
  const std::string line = transcript.substr(at, transcript.find('\n', at) - at);
  const std::size_t value = line.find(" " + key + "=");
  return value == std::string::npos ? -1 : std::atof(line.c_str() + value + key.size() + 2);
}

struct Samples {
  std::vector<double> init, program, wall;
  // The program's clock by where the guest clock started (--by-origin).
  std::vector<double> programEarly, programAtTimer;
  int failed = 0;
};

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double mean(const std::vector<double>& values) {
  return values.empty() ? -1 : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

std::map<std::string, std::string> smallPayload() {
  std::map<std::string, std::string> files;
  std::string reel(2 * kMiB, '\0');
  for (std::size_t at = 0; at < reel.size(); ++at) reel[at] = static_cast<char>((at * 2654435761u) >> 13);
  files["Boot_FTR/reel_000.mxf"] = reel;
  files["Boot_FTR/ASSETMAP.xml"] = "<AssetMap/>\n";
  files["Boot_FTR/CPL.xml"] = "<CompositionPlaylist/>\n";
  return files;
}

struct Initcall {
  double microseconds;
  std::string name;
};

// The kernel's messages the guest program printed ("MORVE_GUEST_KERNEL_LOG
// [seconds] text" lines), one a line with the prefix taken off.
std::string kernelLogOf(const std::string& transcript) {
  static constexpr std::string_view prefix = "MORVE_GUEST_KERNEL_LOG ";
  std::string log;
  for (std::size_t at = transcript.find(prefix); at != std::string::npos; at = transcript.find(prefix, at + 1)) {
    const std::size_t start = at + prefix.size();
    const std::size_t end = std::min(transcript.find('\n', start), transcript.size());
    log.append(transcript, start, end - start).push_back('\n');
  }
  return log;
}

// The kernel's report of one initcall's time, "initcall NAME+0x.. returned
// R after N usecs", and its milestones, from its messages with their
// printk times.
void printKernelLog(const std::string& variant, const std::string& console) {
  static const std::regex call(R"(initcall ([A-Za-z0-9_.]+)\+0x[0-9a-f]+/0x[0-9a-f]+(?: \[[^\]]+\])? returned -?\d+ after (\d+) usecs)");
  std::vector<Initcall> calls;
  double total = 0;
  for (std::sregex_iterator it(console.begin(), console.end(), call), end; it != end; ++it) {
    const double microseconds = std::atof((*it)[2].str().c_str());
    calls.push_back({microseconds, (*it)[1].str()});
    total += microseconds;
  }
  std::sort(calls.begin(), calls.end(), [](const Initcall& a, const Initcall& b) { return a.microseconds > b.microseconds; });
  std::printf("\n%s: %zu initcalls, %.3f s in all; the slowest:\n", variant.c_str(), calls.size(), total / 1e6);
  for (std::size_t n = 0; n < std::min<std::size_t>(calls.size(), 25); ++n) {
    std::printf("  %9.3f ms  %s\n", calls[n].microseconds / 1000, calls[n].name.c_str());
  }
  static const char* const milestones[] = {
      "Linux version", "Calibrating delay", "tsc: ", "Memory:", "rootfs", "Freeing initrd memory",
      "deferred pages", "Freeing unused kernel", "Run /init", "smpboot: Booting Node", "smp: Brought up",
      "clocksource: Switched", "random: crng init done", "virtio_blk", "EXT4-fs", "9pnet"};
  std::printf("%s: milestones, and every message that came 20 ms or more after the one before it\n",
              variant.c_str());
  std::size_t at = 0;
  double previous = 0;
  std::string previousLine;
  while (at < console.size()) {
    const std::size_t end = std::min(console.find('\n', at), console.size());
    const std::string line = console.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.front() != '[') continue;
    const double stamp = std::atof(line.c_str() + 1);
    bool shown = stamp - previous >= 0.020;
    for (const char* milestone : milestones) shown = shown || line.find(milestone) != std::string::npos;
    if (shown) {
      if (stamp - previous >= 0.020) std::printf("  %+8.3f s after  %s\n", stamp - previous, previousLine.substr(0, 110).c_str());
      std::printf("  %s\n", line.substr(0, 150).c_str());
    }
    previous = stamp;
    previousLine = line;
  }
}

// Whether the kernel calibrated its time stamp counter against the PIT
// early in its setup, from which its boot clock then counts.
bool clockFromEarlySetup(const std::string& kernelLog) {
  return kernelLog.find("tsc: Fast TSC calibration using PIT") != std::string::npos;
}

std::string joined(const std::string& parameters, const std::string& more) {
  return parameters.empty() ? more : parameters + " " + more;
}

int run(int boots, bool initcalls, bool byOrigin, const std::vector<std::string>& variants) {
  if (const auto why = bootUnavailable()) {
    std::fprintf(stderr, "morve_boot_bench: %s\n", why->c_str());
    return 2;
  }
  const Operation operation(smallPayload(), true);
  morve::testing::TemporaryFolder work("morve-boot-bench");
  const std::uint64_t targetBytes = 2ull << 30;
  std::printf("writer boots over a %.0f GiB target, %d rounds of %zu variants; load at the start: %s\n",
              static_cast<double>(targetBytes) / (1ull << 30), boots, variants.size(), bench::loadAverage().c_str());
  std::vector<Samples> samples(variants.size());
  for (int round = 0; round < boots; ++round) {
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const fs::path image = makeImage(work.path(), targetBytes);
      BootOptions options;
      options.extraCommandLine = byOrigin ? joined(variants[v], "morve.kernel_log") : variants[v];
      const auto started = std::chrono::steady_clock::now();
      const Boot boot = morve::guest::testing::boot(Role::writer, &operation, image, options);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      fs::remove(image);
      const double init = timing(boot.transcript, "init", "uptime");
      const double program = timing(boot.transcript, "start", "uptime");
      if (boot.exitStatus != 0 || init < 0 || program < 0 ||
          boot.transcript.find("RESULT=PASS_WRITE") == std::string::npos) {
        ++samples[v].failed;
        std::fprintf(stderr, "morve_boot_bench: a boot with [%s] did not end well (status %d)\n", variants[v].c_str(),
                     boot.exitStatus);
        continue;
      }
      samples[v].init.push_back(init);
      samples[v].program.push_back(program);
      samples[v].wall.push_back(wall);
      if (byOrigin) {
        (clockFromEarlySetup(kernelLogOf(boot.transcript)) ? samples[v].programEarly : samples[v].programAtTimer)
            .push_back(program);
      }
    }
  }
  std::printf("\nguest clock at /init, at the program, and QEMU's whole run on the host (seconds; median / mean)\n");
  for (std::size_t v = 0; v < variants.size(); ++v) {
    const Samples& s = samples[v];
    std::printf("  %-44s /init %5.2f / %5.2f  program %5.2f / %5.2f  run %5.2f / %5.2f  (%zu boots, %d failed)\n",
                variants[v].empty() ? "(as shipped)" : variants[v].c_str(), median(s.init), mean(s.init),
                median(s.program), mean(s.program), median(s.wall), mean(s.wall), s.program.size(), s.failed);
    if (byOrigin) {
      std::printf("    clock from the kernel's early setup (PIT calibrated): program %5.2f / %5.2f  (%zu boots)\n",
                  median(s.programEarly), mean(s.programEarly), s.programEarly.size());
      std::printf("    clock from the timer's setup (PIT calibration failed): program %5.2f / %5.2f  (%zu boots)\n",
                  median(s.programAtTimer), mean(s.programAtTimer), s.programAtTimer.size());
    }
  }
  std::printf("load at the end: %s\n", bench::loadAverage().c_str());
  bench::ratio("guest clock at the program (as shipped, median), seconds", median(samples.front().program), 1.0,
               "(goal <= 2.5 s)");

  if (initcalls) {
    for (const std::string& variant : variants) {
      const fs::path image = makeImage(work.path(), targetBytes);
      BootOptions options;
      options.extraCommandLine = joined(variant, "initcall_debug log_buf_len=8M morve.kernel_log");
      const Boot boot = morve::guest::testing::boot(Role::writer, &operation, image, options);
      fs::remove(image);
      printKernelLog(variant.empty() ? "(as shipped)" : variant, kernelLogOf(boot.transcript));
      // Where /init and the program came on the same clock as the log.
      std::printf("  guest clock at /init %.3f s, at the program %.3f s, counted from the %s\n",
                  timing(boot.transcript, "init", "uptime"), timing(boot.transcript, "start", "uptime"),
                  clockFromEarlySetup(kernelLogOf(boot.transcript)) ? "kernel's early setup" : "timer's setup");
    }
  }
  bool anyFailed = false;
  for (const Samples& s : samples) anyFailed = anyFailed || s.failed > 0;
  return anyFailed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const morve::bench::CommandLine line{
      "usage: morve_boot_bench [--boots N] [--initcalls] [--by-origin] [PARAMETERS ...]",
      "Boots the writer guest N times (default 8) with the shipped kernel command\n"
      "line and with each PARAMETERS appended, interleaved, and prints the guest\n"
      "clock at /init and at the program and QEMU's run on the host. --initcalls\n"
      "adds one boot per variant with the kernel's initcall times and milestones.\n"
      "--by-origin splits the program's clock by where the guest clock started.\n"
      "Needs QEMU.\n"};
  if (const std::optional<int> help = morve::bench::answeredHelp(argc, argv, line)) return *help;
  int boots = 8;
  bool initcalls = false;
  bool byOrigin = false;
  std::vector<std::string> variants{""};
  for (int n = 1; n < argc; ++n) {
    const std::string argument = argv[n];
    if (argument == "--boots") {
      if (n + 1 >= argc) return morve::bench::usageError(line, "--boots needs a number");
      const std::string count = argv[++n];
      if (count.empty() || count.size() > 4 || count.find_first_not_of("0123456789") != std::string::npos ||
          std::atoi(count.c_str()) == 0) {
        return morve::bench::usageError(line, "not a number of boots above 0: " + count);
      }
      boots = std::atoi(count.c_str());
    } else if (argument == "--initcalls") {
      initcalls = true;
    } else if (argument == "--by-origin") {
      byOrigin = true;
    } else if (argument.starts_with("--")) {
      return morve::bench::usageError(line, "unknown option " + argument);
    } else {
      variants.push_back(argument);
    }
  }
  return run(boots, initcalls, byOrigin, variants);
}
