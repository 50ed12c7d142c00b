// morve_guest_stall: boots the reference guest's writer, verifier, probe
// and append-phase images many times at once on a machine kept busy, and
// counts the guests that stop making progress. Run by hand, as root, after
// a build:
//
//   build/bench/guest/morve_guest_stall [--boots 200] [--parallel 8]
//       [--burners 8] [--quiet 60] [--give-up 300] [--out DIR] [--keep]
//       [--timer-check] [--both-processors-at-boot]
//
// Each worker runs cycles of five boots over one small target (writer,
// verifier, probe, append inspector, append writer) under software
// emulation, the console on a pipe as a carrier reads it. The burners are
// busy-loop processes that live only while the campaign runs.
//
// A guest whose console stays silent for --quiet seconds has gone quiet,
// and one whose kernel reports a soft lockup, an RCU stall, a hung task or
// a workqueue lockup on the console has stalled, however much it goes on
// talking (unless the report follows the dumps below, whose flood through
// the emulated console can cause one); what either waits in is then
// captured into
// DIR/cycle-C/boot-N-ROLE/stall.txt:
// the guest program's idle listing (on its console), QEMU's view through
// the machine's QMP socket (CPUs, registers, interrupt controllers, block
// devices and jobs, every virtio device and queue), the guest kernel's own
// dumps taken with magic SysRq keys sent through the console (blocked
// tasks, CPUs, timers). A quiet guest that then stays silent for --give-up
// seconds has stalled and is stopped, as a carrier's silence bound would
// stop it, and so is a guest still running --give-up seconds after its
// kernel's first report, once the kernel's messages are read out of a dump
// of its memory (an early stall comes before its console driver is
// loaded). The summary says, per role, how many boots passed, failed, went
// quiet, had their kernel report a stall, and stalled, with the load.
//
// --timer-check boots the guests with the kernel's early timer check, as
// they booted before it was turned off (platform/vm.h,
// kGuestKernelParameters). --both-processors-at-boot boots the kernel on
// both processors, as guests booted before it booted on one (maxcpus=1).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/command_line.h"
#include "platform/bytes.h"
#include "guest/tests/guest_machine.h"
#include "platform/unique_fd.h"
#include "platform/vm.h"

namespace {

namespace fs = std::filesystem;
using namespace morve;
using namespace morve::guest::testing;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Settings {
  int boots = 200;
  int parallel = 8;
  int burners = 8;
  int quietSeconds = 60;
  int giveUpSeconds = 300;
  fs::path out;
  bool keep = false;  // keep every boot's folder, not only the stalled ones'
  bool timerCheck = false;  // boot with the kernel's timer check, as guests did before
  bool bothProcessorsAtBoot = false;  // no maxcpus=1, as guests booted before
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Busy-loop processes for the campaign's lifetime: killed and reaped when
// this goes, and dying with us if we are killed.
class CpuBurners {
 public:
  explicit CpuBurners(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuBurners() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  CpuBurners(const CpuBurners&) = delete;
  CpuBurners& operator=(const CpuBurners&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// A QMP client of one machine. Every read waits at most a few seconds: a
// QEMU whose main loop is stuck answers nothing, and that is itself what
// the capture shows.
class Qmp {
 public:
  explicit Qmp(const fs::path& socketPath) {
    for (int i = 0; i < 100 && !fd_.valid(); ++i) {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        fd_ = std::move(fd);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (fd_.valid() && readMessage()) execute("qmp_capabilities");
  }

  bool connected() const { return fd_.valid(); }

  // The command's "return", its "error", or a note that nothing came.
  Json execute(const std::string& command, const Json& arguments = nullptr) {
    if (!fd_.valid()) return Json{{"harness", "no monitor connection"}};
    Json request{{"execute", command}};
    if (!arguments.is_null()) request["arguments"] = arguments;
    const std::string text = request.dump() + "\n";
    if (::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      fd_.reset();
      return Json{{"harness", "monitor gone"}};
    }
    for (;;) {
      const std::optional<Json> message = readMessage();
      if (!message) return Json{{"harness", "no answer within the wait"}};
      if (message->contains("event")) continue;
      if (message->contains("return")) return message->at("return");
      return *message;
    }
  }

  std::string human(const std::string& commandLine) {
    const Json answer = execute("human-monitor-command", {{"command-line", commandLine}});
    return answer.is_string() ? answer.get<std::string>() : answer.dump();
  }

 private:
  std::optional<Json> readMessage() {
    for (;;) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        try {
          return Json::parse(line);
        } catch (const Json::exception&) {
          continue;
        }
      }
      pollfd readable{fd_.get(), POLLIN, 0};
      if (::poll(&readable, 1, 10'000) <= 0) return std::nullopt;
      char buffer[65536];
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) {
        fd_.reset();
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  UniqueFd fd_;
  std::string pending_;
};

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Magic SysRq keys through the console's input: the guest's hvc driver
// takes ^O and the next character as one.
void sysrq(int input, char key) {
  const char keys[2] = {'\x0f', key};
  [[maybe_unused]] const ssize_t written = ::write(input, keys, sizeof keys);
}

// The kernel's messages are in guest memory long before its console
// driver is loaded, which is when an early stall happens: the text runs of
// a memory dump that read like them, once each, in the order found.
void kernelMessagesInMemory(const fs::path& dump, std::ostream& report) {
  static constexpr const char* kWords[] = {"not syncing", "TIMER", "timer", "8259", "APIC", "tsc:", "clocksource",
                                           "Calibrating", "smpboot", "soft lockup", "blocked for more", "Call Trace",
                                           "Run /init", "Freeing unused", "BUG"};
  std::ifstream in(dump, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  std::string run;
  std::vector<std::string> seen;
  const auto flush = [&] {
    if (run.size() >= 12 && std::any_of(std::begin(kWords), std::end(kWords), [&](const char* word) {
          return run.find(word) != std::string::npos;
        }) && std::find(seen.begin(), seen.end(), run) == seen.end()) {
      seen.push_back(run);
      report << run << "\n";
    }
    run.clear();
  };
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      if (c >= 0x20 && c < 0x7f) {
        if (run.size() < 512) run.push_back(c);
      } else {
        flush();
      }
    }
  }
  flush();
}

// The kernel's messages of a machine that stalled, from a dump of its
// memory; taken only once it is given up, since writing the dump holds
// QEMU up for seconds.
void captureKernelMessages(const fs::path& monitor, std::uint64_t memoryBytes, std::ostream& report) {
  Qmp qmp(monitor);
  const fs::path dump = monitor.parent_path() / "memory";
  const Json saved = qmp.execute("pmemsave", {{"val", 0}, {"size", memoryBytes}, {"filename", dump.string()}});
  report << "=== kernel messages in guest memory (" << saved.dump() << ")\n";
  kernelMessagesInMemory(dump, report);
  fs::remove(dump);
}

// Everything QEMU and the guest kernel say of a machine that stopped
// making progress, into `report`.
void captureStall(const fs::path& monitor, int consoleInput, std::ostream& report) {
  Qmp qmp(monitor);
  const auto section = [&](const std::string& title, const std::string& body) {
    report << "=== " << title << "\n" << body << (body.ends_with('\n') ? "" : "\n");
  };
  section("query-status", qmp.execute("query-status").dump());
  section("info cpus", qmp.human("info cpus"));
  section("info registers -a", qmp.human("info registers -a"));
  section("info lapic", qmp.human("info lapic"));
  section("info pic", qmp.human("info pic"));
  section("info irq", qmp.human("info irq"));
  section("query-block", qmp.execute("query-block").dump(1));
  section("query-block-jobs", qmp.execute("query-block-jobs").dump());
  section("info virtio", qmp.human("info virtio"));
  const Json devices = qmp.execute("x-query-virtio");
  if (devices.is_array()) {
    for (const Json& device : devices) {
      const std::string path = device.value("path", "");
      const Json status = qmp.execute("x-query-virtio-status", {{"path", path}});
      section("x-query-virtio-status " + path, status.dump(1));
      const int queues = status.is_object() ? status.value("num-vqs", 0) : 0;
      for (int queue = 0; queue < queues; ++queue) {
        section("x-query-virtio-queue-status " + path + " " + std::to_string(queue),
                qmp.execute("x-query-virtio-queue-status", {{"path", path}, {"queue", queue}}).dump());
      }
    }
  }
  // The kernel's console level is raised for the dumps, then put back to
  // what /init set.
  for (const char key : {'9', 'w', 'l', 'q', '1'}) {
    sysrq(consoleInput, key);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  // A second look: whether the processors moved in between.
  section("info cpus (again)", qmp.human("info cpus"));
  section("info registers -a (again)", qmp.human("info registers -a"));
}

struct BootResult {
  std::string role;
  bool passed = false;
  bool quiet = false;    // silent for the quiet bound at least once
  bool stalled = false;  // silent for the give-up bound and stopped, or its kernel reported a stall
  double seconds = 0;
  double stallAfter = 0;  // seconds into the boot its last output before going quiet came
  std::string lastLine;
  std::optional<KernelStall> kernelReport;  // the kernel's first stall report on the console
  double reportAfter = 0;                   // seconds into the boot it came
  std::string reportLine;
  bool reportAfterDumps = false;  // it came once the harness had asked for its dumps, so is not counted
  double programAt = -1;  // the guest's clock when its program started, from its start line
  fs::path folder;
};

// The console file as it grows: whether anything came since the last
// look, and the guest kernel's first stall report among its whole lines.
class ConsoleWatch {
 public:
  explicit ConsoleWatch(const fs::path& path) : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

  bool look() {
    bool grew = false;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::pread(file_.get(), buffer, sizeof buffer, offset_);
      if (n <= 0) return grew;
      grew = true;
      offset_ += n;
      progress_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }

  std::optional<std::pair<KernelStall, std::string>> report() const {
    if (!progress_.firstStall()) return std::nullopt;
    return std::pair{*progress_.firstStall(), progress_.firstStallLine()};
  }

 private:
  UniqueFd file_;
  off_t offset_ = 0;
  GuestConsoleProgress progress_;
};

// The last non-empty console line before `end`.
std::string lastLineOf(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0) {
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    const std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                         end - (start == std::string::npos ? 0 : start + 1));
    if (!line.empty()) return line;
    if (start == std::string::npos) break;
    end = start;
  }
  return {};
}

// The guest's clock when its program started ("MORVE_GUEST_TIMING
// step=start uptime=S" at a line's start), or -1.
double programStart(ByteView console) {
  static constexpr std::string_view kStart = "MORVE_GUEST_TIMING step=start uptime=";
  const std::string_view text(reinterpret_cast<const char*>(console.data()), console.size());
  for (std::size_t at = text.find(kStart); at != std::string_view::npos; at = text.find(kStart, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::atof(std::string(text.substr(at + kStart.size(), 16)).c_str());
  }
  return -1;
}

BootResult bootOnce(const Settings& settings, const std::string& role, const std::string& mode,
                    const std::string& passLine, const Operation& operation, const fs::path& image,
                    const fs::path& folder) {
  BootResult result;
  result.role = role;
  result.folder = folder;
  fs::create_directories(folder);
  BootOptions options;
  options.extraCommandLine = "sysrq_always_enabled";
  PreparedMachine prepared = prepareMachine(role, mode, &operation, image, options);
  VmConfiguration& configuration = prepared.configuration;
  // The machine as it booted before the timer check was turned off, or
  // before the kernel booted on one processor.
  const auto without = [&](const std::string& parameter) {
    if (const std::size_t at = configuration.commandLine.find(parameter); at != std::string::npos) {
      configuration.commandLine.erase(at, parameter.size());
    }
  };
  if (settings.timerCheck) without(" no_timer_check");
  if (settings.bothProcessorsAtBoot) without(" maxcpus=1");
  const fs::path monitor = folder / "qmp";
  configuration.monitorSocket = monitor.string();
  int inputEnds[2];
  if (::pipe2(inputEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const UniqueFd inputRead(inputEnds[0]);
  const UniqueFd inputWrite(inputEnds[1]);
  configuration.consoleInputFd = inputRead.get();
  const fs::path consolePath = folder / "console";
  const UniqueFd console(::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const UniqueFd diagnostic(::open((folder / "qemu").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  configuration.diagnosticFd = diagnostic.get();

  const auto started = Clock::now();
  BoundedMachineRun run(configuration);
  ConsoleWatch watch(consolePath);
  auto lastOutput = Clock::now();
  std::optional<Clock::time_point> reported;
  std::optional<std::thread> capture;
  bool dumpsAsked = false;
  const auto startCapture = [&] {
    if (capture) return;
    dumpsAsked = true;
    capture.emplace([&, input = inputWrite.get()] {
      std::ofstream report(folder / "stall.txt");
      captureStall(monitor, input, report);
    });
  };
  BoundedMachineRun::Limits limits;
  limits.maxConsoleBytes = 64u << 20;
  limits.deadlineMilliseconds = static_cast<std::uint64_t>(settings.giveUpSeconds + 1800) * 1000;
  limits.passThroughFd = console.get();
  limits.stopRequested = [&] {
    if (watch.look()) lastOutput = Clock::now();
    if (watch.report() && !result.kernelReport) {
      result.kernelReport = watch.report()->first;
      result.reportLine = watch.report()->second;
      result.reportAfter = secondsSince(started);
      // The dumps raise the kernel's console level, and their flood through
      // the emulated console can itself hold a processor long enough for an
      // RCU stall report: one that follows them is kept, not counted.
      result.reportAfterDumps = dumpsAsked;
      if (!result.reportAfterDumps) {
        reported = Clock::now();
        startCapture();
      }
    }
    const double quiet = secondsSince(lastOutput);
    if (!result.quiet && quiet >= settings.quietSeconds) {
      result.quiet = true;
      result.stallAfter = std::chrono::duration<double>(lastOutput - started).count();
      result.lastLine = lastLineOf(readText(consolePath));
      startCapture();
    }
    // The dumps' own lines count as output: they take seconds, the bound
    // minutes.
    const bool givenUp = (result.quiet && quiet >= settings.giveUpSeconds) ||
                         (reported && secondsSince(*reported) >= settings.giveUpSeconds);
    if (givenUp) {
      capture->join();
      capture.reset();
      std::ofstream report(folder / "stall.txt", std::ios::app);
      captureKernelMessages(monitor, configuration.memoryBytes, report);
    }
    result.stalled = givenUp;
    return givenUp;
  };
  const BoundedMachineRun::Outcome outcome = run.wait(limits);
  if (capture) capture->join();
  // A kernel that reported a stall counts, even when the guest got over it.
  result.stalled = result.stalled || (result.kernelReport && !result.reportAfterDumps);
  result.seconds = secondsSince(started);
  result.programAt = programStart(outcome.console);
  result.passed = outcome.end == BoundedMachineRun::End::poweredOff && consoleHoldsLine(outcome.console, passLine);
  return result;
}

// The small payloads: one DCP written, one appended.
std::unique_ptr<Operation> writtenOperation() {
  std::string reel(300'000, '\0');
  for (std::size_t i = 0; i < reel.size(); ++i) reel[i] = static_cast<char>(i * 131 % 251);
  auto operation = std::make_unique<Operation>(
      std::map<std::string, std::string>{{"Film_FTR/ASSETMAP.xml", "<AssetMap/>\n"},
                                         {"Film_FTR/reel 1.mxf", reel},
                                         {"Film_FTR/CPL.xml", "<CompositionPlaylist/>\n"}},
      true);
  operation->setLabel("STALL");
  return operation;
}

std::unique_ptr<Operation> appendedOperation() {
  return std::make_unique<Operation>(
      std::map<std::string, std::string>{{"NEW_SHOW/ASSETMAP.xml", "<AssetMap/>\n"},
                                         {"NEW_SHOW/reel_2.mxf", std::string(200'000, 'n')}},
      true, 4);
}

struct Step {
  const char* role;
  const char* mode;
  const char* passLine;
  bool appended;  // booted with the appended operation
};
constexpr Step kCycle[] = {
    {"writer", "write", "ALPHA_EVENT RESULT=PASS_WRITE", false},
    {"verifier", "verify", "ALPHA_EVENT RESULT=PASS_VERIFY", false},
    {"probe", "", "MORVE_PROBE_V1 STATUS=PASS ERROR=NONE", false},
    {"append-inspector", "verify", "NATIVE_APPEND_EVENT RESULT=PASS", true},
    {"append-writer", "write", "NATIVE_APPEND_EVENT RESULT=PASS", true},
};
constexpr std::uint64_t kTargetBytes = 2'147'483'648;

class Campaign {
 public:
  explicit Campaign(Settings settings) : settings_(std::move(settings)) {}

  int run() {
    fs::create_directories(settings_.out);
    const auto started = Clock::now();
    {
      const CpuBurners burners(settings_.burners);
      std::vector<std::thread> workers;
      for (int i = 0; i < settings_.parallel; ++i) workers.emplace_back([this] { work(); });
      for (std::thread& worker : workers) worker.join();
    }
    return summarize(secondsSince(started));
  }

 private:
  // Cycles until the campaign's boots are all taken; a cycle whose step
  // failed goes on with the next cycle, since later steps need its target.
  void work() {
    while (true) {
      const int cycle = cycles_++;
      const fs::path folder = settings_.out / ("cycle-" + std::to_string(cycle));
      fs::create_directories(folder);
      const auto written = writtenOperation();
      const auto appended = appendedOperation();
      const fs::path image = makeImage(folder, kTargetBytes);
      // Kept when a boot in it went quiet or failed, for its report.
      bool keep = settings_.keep;
      for (const Step& step : kCycle) {
        const int index = taken_++;
        if (index >= settings_.boots) break;
        const fs::path bootFolder = folder / ("boot-" + std::to_string(index) + "-" + step.role);
        const BootResult result = bootOnce(settings_, step.role, step.mode, step.passLine,
                                           step.appended ? *appended : *written, image, bootFolder);
        record(index, result);
        keep = keep || result.quiet || result.stalled || !result.passed;
        if (!result.passed) break;
      }
      if (!keep) fs::remove_all(folder);
      if (taken_ >= settings_.boots) return;
    }
  }

  void record(int index, const BootResult& result) {
    const std::lock_guard lock(mutex_);
    results_.push_back(result);
    std::string quiet;
    const auto report = [&] {
      return std::string(name(*result.kernelReport)) + " after " + std::to_string(static_cast<int>(result.reportAfter)) +
             " s (\"" + result.reportLine + "\")";
    };
    if (result.kernelReport && !result.reportAfterDumps) {
      quiet = " STALLED: " + report() + " -> " + result.folder.string();
    } else if (result.quiet) {
      quiet = std::string(result.stalled ? " STALLED" : " quiet") + " after " +
              std::to_string(static_cast<int>(result.stallAfter)) + " s at \"" + result.lastLine + "\"" +
              (result.kernelReport ? ", then the dumps' " + report() : std::string()) + " -> " + result.folder.string();
    }
    std::printf("boot %3d %-17s %-6s %6.1f s, program at %5.2f s of guest clock%s\n", index, result.role.c_str(),
                result.passed ? "pass" : "FAIL", result.seconds, result.programAt, quiet.c_str());
    std::fflush(stdout);
  }

  int summarize(double seconds) {
    struct Counts {
      int boots = 0, passed = 0, quiet = 0, reported = 0, stalled = 0, started = 0;
      double seconds = 0, programAt = 0;
    };
    std::map<std::string, Counts> roles;
    Counts all;
    for (const BootResult& result : results_) {
      for (Counts* counts : {&roles[result.role], &all}) {
        ++counts->boots;
        counts->passed += result.passed;
        counts->quiet += result.quiet;
        counts->reported += result.kernelReport && !result.reportAfterDumps;
        counts->stalled += result.stalled;
        counts->seconds += result.seconds;
        if (result.programAt >= 0) {
          ++counts->started;
          counts->programAt += result.programAt;
        }
      }
    }
    std::printf("\nload: %d busy-loop processes beside %d guests at once (%u processors); quiet bound %d s\n",
                settings_.burners, settings_.parallel, std::thread::hardware_concurrency(), settings_.quietSeconds);
    // "program s": the guest's clock when its program started, a mean.
    std::printf("%-17s %6s %6s %6s %8s %8s %8s %9s %10s\n", "role", "boots", "passed", "failed", "quiet", "reported",
                "stalled", "mean s", "program s");
    const auto row = [](const std::string& name, const Counts& counts) {
      std::printf("%-17s %6d %6d %6d %8d %8d %8d %9.1f %10.2f\n", name.c_str(), counts.boots, counts.passed,
                  counts.boots - counts.passed, counts.quiet, counts.reported, counts.stalled,
                  counts.boots ? counts.seconds / counts.boots : 0.0,
                  counts.started ? counts.programAt / counts.started : 0.0);
    };
    for (const auto& [name, counts] : roles) row(name, counts);
    row("all", all);
    std::printf("campaign: %.0f s%s%s; reports of quiet and failed boots in %s\n", seconds,
                settings_.timerCheck ? " (with the kernel's timer check)" : "",
                settings_.bothProcessorsAtBoot ? " (the kernel booted on both processors)" : "",
                settings_.out.c_str());
    return all.stalled == 0 && all.passed == all.boots ? 0 : 1;
  }

  const Settings settings_;
  std::atomic<int> cycles_{0};
  std::atomic<int> taken_{0};
  std::mutex mutex_;
  std::vector<BootResult> results_;
};

std::optional<Settings> parse(int argc, char** argv) {
  Settings settings;
  settings.out = fs::temp_directory_path() / ("morve-stall-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--keep" || option == "--timer-check" || option == "--both-processors-at-boot") {
      (option == "--keep" ? settings.keep
       : option == "--timer-check" ? settings.timerCheck
                                   : settings.bothProcessorsAtBoot) = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    const auto number = [&](int& into) {
      into = std::atoi(value.c_str());
      return into > 0;
    };
    bool good = true;
    if (option == "--boots") good = number(settings.boots);
    else if (option == "--parallel") good = number(settings.parallel);
    else if (option == "--burners") good = (settings.burners = std::atoi(value.c_str())) >= 0;
    else if (option == "--quiet") good = number(settings.quietSeconds);
    else if (option == "--give-up") good = number(settings.giveUpSeconds);
    else if (option == "--out") settings.out = fs::absolute(value);
    else good = false;
    if (!good) return std::nullopt;
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const morve::bench::CommandLine line{
      "usage: morve_guest_stall [--boots N] [--parallel N] [--burners N] [--quiet S] [--give-up S] [--out DIR] "
      "[--keep] [--timer-check] [--both-processors-at-boot]",
      "Boots the writer, verifier, probe and append guests N times (200), N at\n"
      "once (8), beside N busy loops (8), under software emulation, and counts\n"
      "the guests that go quiet (S seconds silent, 60) and that stall (S seconds\n"
      "silent, 300, or their kernel reports a lockup, an RCU stall or a hung\n"
      "task); what each quiet or stalled guest waits in is kept in DIR. Needs\n"
      "root and QEMU; ends with 1 when a boot failed or stalled.\n"};
  if (const std::optional<int> help = morve::bench::answeredHelp(argc, argv, line)) return *help;
  const std::optional<Settings> settings = parse(argc, argv);
  if (!settings) return morve::bench::usageError(line, "a wrong or incomplete option");
  if (const auto why = bootUnavailable()) {
    std::fprintf(stderr, "morve_guest_stall: %s\n", why->c_str());
    return 2;
  }
  // The product's carriers emulate; so does every boot here.
  ::setenv("MORVE_CARRIER_ACCEL", "tcg", 1);
  return Campaign(*settings).run();
}
