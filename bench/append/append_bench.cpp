// morve_append_bench: a whole append of a generated DCP onto a drive that
// already holds one, through the installed product, against the anchors it
// is judged by, in one run. By hand, as root, after a build (the product
// tree and the guest images):
//
//   build/bench/append/morve_append_bench [payload MiB of each DCP, default 16]
//
// It installs the product below a temporary system root, starts its daemon,
// generates two SMPTE DCPs of the payload's size, A (held) and B (added), and
// measures, in this order:
//   - the host anchors, on a file system image holding A: a loop mount, the
//     copy of B, sync, the unmount, `e2fsck -fn` and a one-core SHA-256
//     read-back of B; and `debugfs -w` writing the same files;
//   - the phase guests alone: the inspector, writer, verifier, commit and
//     final read booted directly (no broker, client or coordinator), on this
//     machine in this run, as their carriers boot them: the installed
//     bundle's image of each phase, over a stick holding A attached as a
//     loop device the way the append's stick is;
//   - the whole append through Marnock (as an ordinary user) onto a stick
//     holding A, after the read inspector Sabrette's inspection of it;
//   - the phase guests alone twice more.
// It prints each figure, where the append's time goes per phase and the
// ratios beside their goals: the whole append at most 1.10x its phase guests
// alone. The load is printed at the start, before the append and at the end.
// From the broker's own timing record it also prints where each phase's
// time went: from its admission to the carrier's machine starting, the
// machine, from its stop to the phase's retirement, and on to the next
// admission.
// The guests alone are judged by the median of their three runs, one before
// the append and two after it: a shared machine whose load changes during
// the run weighs on both sides of the ratio, and one run slowed by a burst
// of load (or by the host's first reads after the drive was made) neither
// flatters nor hurts the append. The mean of the run before and the first
// run after is printed as well, as it was. Every run of the guests alone
// and the append start after a `sync`, so that none of them pays for the
// host writing back what the step before it left dirty. Beside the wall times it prints
// the processor seconds of the guests alone and of the whole append (every
// program of it below Marnock, the machines included; the daemon's own are
// not counted), which the load stretches much less.
//
// MORVE_BENCH_LOGS=<folder> keeps the append's timed lines, its client's log
// and the daemon's log there; MORVE_BENCH_APPEND_ONLY=1 times the append
// alone (no anchors, no guests alone, no ratios).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/bench_support.h"
#include "bench/common/command_line.h"
#include "core/model/append_phase.h"
#include "e2e/morv_road.h"
#include "guest/program/append_lines.h"
#include "guest/program/disk.h"
#include "guest/tests/guest_machine.h"
#include "platform/process.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"
#include "platform/vm.h"

namespace {

namespace fs = std::filesystem;
using namespace morve;
using bench::Clock;
using bench::hashEveryFile;
using bench::keepLogs;
using bench::kMiB;
using bench::medianOf;
using bench::payloadBytesOf;
using bench::reapedChildrenProcessorSeconds;
using bench::secondsSince;
using bench::timedLines;

constexpr std::uint64_t kPartitionOffset = guest::kPartitionOffsetBytes;

void figure(const char* what, double seconds) { bench::figure(what, seconds, 34); }

// A timed step: its seconds, or -1 when it failed.
double timed(const std::vector<std::string>& command) {
  const auto start = Clock::now();
  const e2e::HostRun run = e2e::runHost(command, std::chrono::seconds(7200));
  if (run.status != 0) {
    std::fprintf(stderr, "  %s failed: %s\n", command.front().c_str(), run.output.c_str());
    return -1;
  }
  return secondsSince(start);
}

// An ext3 file system as the product makes it, of `blocks`, holding the
// entries of `contents`, at `offset` in `image`.
bool makeFileSystem(const fs::path& image, std::uint64_t offset, std::uint64_t blocks, const fs::path& contents) {
  return e2e::runHost({"mke2fs", "-q", "-F", "-t", "ext3", "-b", "4096", "-I", "128", "-i", "16384", "-m", "0", "-E",
                       "offset=" + std::to_string(offset), "-d", contents.string(), image.string(),
                       std::to_string(blocks)})
             .status == 0;
}

struct HostAnchor {
  double mount = -1, copy = -1, sync = -1, unmount = -1, check = -1, readBack = -1;
  double debugfs = -1;
  double total() const {
    for (const double step : {mount, copy, sync, unmount, check, readBack}) {
      if (step < 0) return -1;
    }
    return mount + copy + sync + unmount + check + readBack;
  }
};

// The debugfs commands that write `dcp` below the file system's root.
std::string debugfsScript(const fs::path& dcp) {
  std::string script = "mkdir \"/" + dcp.filename().string() + "\"\n";
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dcp)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string target = "/" + dcp.filename().string() + "/" + fs::relative(entry, dcp).string();
    script += fs::is_directory(entry) ? "mkdir \"" + target + "\"\n" : "write \"" + entry.string() + "\" \"" + target + "\"\n";
  }
  return script;
}

HostAnchor hostAnchor(const fs::path& work, const fs::path& held, const fs::path& added, std::uint64_t blocks) {
  HostAnchor anchor;
  const fs::path image = work / "anchor.img";
  { std::ofstream(image).close(); }
  fs::resize_file(image, blocks * guest::kBlockBytes);
  if (!makeFileSystem(image, 0, blocks, held.parent_path())) return anchor;
  const morve::testing::TemporaryFolder mountPoint("morve-bench-mount");
  e2e::runHost({"sync"});
  const std::string loop = [&] {
    const e2e::HostRun attached = e2e::runHost({"losetup", "--find", "--show", image.string()});
    return attached.status == 0 ? attached.output.substr(0, attached.output.find('\n')) : std::string();
  }();
  if (loop.empty()) return anchor;
  anchor.mount = timed({"mount", loop, mountPoint.string()});
  if (anchor.mount >= 0) {
    anchor.copy = timed({"cp", "-a", added.string(), (mountPoint.path() / added.filename()).string()});
    anchor.sync = timed({"sync"});
    anchor.unmount = timed({"umount", mountPoint.string()});
  }
  anchor.check = timed({"e2fsck", "-fn", loop});
  if (e2e::runHost({"mount", "-o", "ro", loop, mountPoint.string()}).status == 0) {
    const auto start = Clock::now();
    hashEveryFile(mountPoint.path() / added.filename());
    anchor.readBack = secondsSince(start);
    e2e::runHost({"umount", mountPoint.string()});
  }
  e2e::runHost({"losetup", "--detach", loop});

  // debugfs writes the same files into a fresh file system holding A.
  if (makeFileSystem(image, 0, blocks, held.parent_path())) {
    const fs::path script = work / "debugfs.commands";
    std::ofstream(script) << debugfsScript(added);
    e2e::runHost({"sync"});
    const auto start = Clock::now();
    if (e2e::runHost({"debugfs", "-w", "-f", script.string(), image.string()}, std::chrono::seconds(7200)).status == 0 &&
        e2e::runHost({"sync"}).status == 0) {
      anchor.debugfs = secondsSince(start);
    }
  }
  fs::remove(image);
  return anchor;
}

std::string base64Decode(const std::string& text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else continue;
    buffer = buffer << 6 | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// The verifier's sealed tree, which the broker hands to the commit.
std::string verifiedTree(const std::string& transcript) {
  std::istringstream lines(transcript);
  std::string line, encoded;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "NATIVE_APPEND_EVENT VERIFIED_TREE_BEGIN") inside = true;
    else if (line == "NATIVE_APPEND_EVENT VERIFIED_TREE_END") break;
    else if (inside) encoded += line;
  }
  return base64Decode(encoded);
}

// Every completed append runs these phases, in the phase table's order.
constexpr std::size_t kRunPhases = append_phase::kRunCount;
using PhaseFigures = std::array<double, kRunPhases>;
// A figure per phase, none measured yet.
constexpr PhaseFigures kUnmeasured = [] {
  PhaseFigures figures{};
  figures.fill(-1);
  return figures;
}();

std::string phaseId(std::size_t n) { return std::string(append_phase::kRunIds[n]); }

// The sum of `figures`, or -1 when one of them is missing.
double sumOf(const PhaseFigures& figures) {
  double sum = 0;
  for (const double figure : figures) {
    if (figure < 0) return -1;
    sum += figure;
  }
  return sum;
}

// The mean of two figures, or -1 when one of them is missing.
double meanOf(double first, double second) { return first < 0 || second < 0 ? -1 : (first + second) / 2; }

struct PhasesAlone {
  PhaseFigures seconds = kUnmeasured;
  PhaseFigures processor = kUnmeasured;
  double total() const { return sumOf(seconds); }
  double totalProcessor() const { return sumOf(processor); }
};

// A drive image laid out as the product lays one out, holding A.
fs::path heldImage(const fs::path& work, const fs::path& held, std::uint64_t targetBytes) {
  const fs::path image = guest::testing::makeImage(work, targetBytes);
  const std::uint64_t blocks = *guest::partitionBlocks(targetBytes);
  const auto record = guest::masterBootRecord(blocks * guest::kBlockBytes, 512, 0x4d4f5256);
  {
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  }
  if (!makeFileSystem(image, kPartitionOffset, blocks, held.parent_path())) {
    throw std::runtime_error("mke2fs could not make the held image");
  }
  return image;
}

// The held image attached as a loop device the way the append's stick is
// (512-byte sectors, direct I/O), detached when it goes.
class HeldStick {
 public:
  explicit HeldStick(const fs::path& image) {
    const e2e::HostRun attached =
        e2e::runHost({"losetup", "--find", "--show", "--sector-size", "512", "--direct-io=on", image.string()});
    device_ = attached.status == 0 ? attached.output.substr(0, attached.output.find('\n')) : std::string();
    if (!device_.starts_with("/dev/loop")) throw std::runtime_error("losetup could not attach " + image.string());
  }
  ~HeldStick() { e2e::runHost({"losetup", "--detach", device_}); }
  HeldStick(const HeldStick&) = delete;
  HeldStick& operator=(const HeldStick&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

struct PhaseBoot {
  int exitStatus = -1;
  std::string transcript;
};

// One phase guest booted directly as its carrier boots it: the installed
// bundle's image of the phase (unpacked on the host as the carrier's
// machine unpacks it) over the held stick's block device, with the
// carrier's command line and shares; no broker, client or coordinator.
PhaseBoot bootPhase(const e2e::InstalledRoot& root, const guest::testing::Operation& operation,
                    const fs::path& image, const HeldStick& stick, std::size_t n) {
  const append_phase::Phase& facts = append_phase::kPhases[n];
  const guest::append::Phase phase = *guest::append::phaseOfRole(facts.guestRole);
  const bool readOnly = guest::append::readOnly(phase);
  guest::testing::BootOptions options;
  options.timeout = std::chrono::seconds(7200);
  guest::testing::PreparedMachine machine = guest::testing::prepareMachine(
      std::string(guest::append::roleName(phase)), readOnly ? "verify" : "write", &operation, image, options);
  VmConfiguration& configuration = machine.configuration;
  configuration.initrd =
      (root.app() / "Contents/Resources/Append" / ("initrd-" + std::string(facts.guestRole) + ".cpio.gz")).string();
  machine.disk = UniqueFd(::open(stick.device().c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_DIRECT));
  if (!machine.disk.valid()) throw std::runtime_error("cannot open " + stick.device());
  configuration.disks.front().fd = machine.disk.get();
  const fs::path consoleFile = image.parent_path() / (phaseId(n) + ".console");
  const UniqueFd console(::open(consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  configuration.consoleFd = console.get();
  ChildProcess vm = VirtualMachine::start(configuration);
  const ExitStatus status = vm.wait();
  PhaseBoot boot;
  boot.exitStatus = status.kind == ExitStatus::Kind::exited ? status.value : 128 + status.value;
  std::ifstream text(consoleFile, std::ios::binary);
  boot.transcript.assign(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
  return boot;
}

PhasesAlone phasesAlone(const e2e::InstalledRoot& root, const fs::path& work, const fs::path& held,
                        const fs::path& added, std::uint64_t targetBytes) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(added)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream stream(entry.path(), std::ios::binary);
    files[added.filename().string() + "/" + fs::relative(entry.path(), added).string()] =
        std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  }
  const guest::testing::Operation operation(files, true, 4);
  files.clear();
  const fs::path image = heldImage(work, held, targetBytes);
  e2e::runHost({"sync"});
  PhasesAlone alone;
  {
    const HeldStick stick(image);
    for (std::size_t n = 0; n < kRunPhases; ++n) {
      const auto start = Clock::now();
      const double processorBefore = reapedChildrenProcessorSeconds();
      const PhaseBoot boot = bootPhase(root, operation, image, stick, n);
      if (boot.exitStatus != 0) {
        std::printf("  the %s guest failed (status %d):\n%s\n", phaseId(n).c_str(), boot.exitStatus,
                    boot.transcript.substr(boot.transcript.size() > 3000 ? boot.transcript.size() - 3000 : 0).c_str());
        break;
      }
      alone.seconds[n] = secondsSince(start);
      alone.processor[n] = reapedChildrenProcessorSeconds() - processorBefore;
      if (n == append_phase::kVerifier) {
        std::ofstream(operation.control() / "VERIFIED_STAGE_TREE.txt", std::ios::binary) << verifiedTree(boot.transcript);
      }
    }
  }
  fs::remove(image);
  return alone;
}

// One phase of the append in the broker's timing record, each a host
// uptime in seconds (-1 when the record does not hold it).
struct PhaseRoad {
  double admitted = -1;  // the broker admitted the phase
  double started = -1;   // the carrier's machine started
  double stopped = -1;   // the carrier saw its machine stop
  double retiring = -1;  // the broker retired the phase
};

// The seconds from `from` to `to`, or -1 when either is missing.
double span(double from, double to) { return from < 0 || to < from ? -1 : to - from; }

std::optional<double> uptimeOf(const std::string& record) {
  static constexpr std::string_view key = " hostUptimeSeconds=";
  const std::size_t at = record.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(record.c_str() + at + key.size(), nullptr);
}

// The phases in the "APPEND_RECOVERY_TIMING" record the runtime client
// prints at the end of the append.
std::array<PhaseRoad, kRunPhases> phaseRoads(const std::string& logs) {
  using Json = nlohmann::json;
  std::array<PhaseRoad, kRunPhases> roads;
  static constexpr std::string_view head = "APPEND_RECOVERY_TIMING ";
  const std::size_t at = logs.find(head);
  if (at == std::string::npos) return roads;
  const std::size_t end = logs.find('\n', at);
  const std::size_t from = at + head.size();
  const Json record = Json::parse(logs.substr(from, end == std::string::npos ? end : end - from), nullptr, false);
  if (!record.is_object() || !record.contains("events") || !record["events"].is_array()) return roads;
  for (const Json& event : record["events"]) {
    if (!event.is_object()) continue;
    const Json detail = event.value("detail", Json::object());
    if (!detail.is_object() || !detail.contains("phase") || !detail["phase"].is_number_integer()) continue;
    const int phase = detail["phase"].get<int>();
    if (phase < 0 || phase >= static_cast<int>(roads.size())) continue;
    PhaseRoad& road = roads[static_cast<std::size_t>(phase)];
    const std::string name = event.value("event", "");
    const double uptime = event.value("hostUptimeSeconds", -1.0);
    if (name == "phase_admitted") road.admitted = uptime;
    if (name == "consumer_retiring") road.retiring = uptime;
    if (name != "guest_or_carrier_record") continue;
    const std::string text = detail.value("record", "");
    if (text.starts_with("CARRIER_TIMING event=vm_started ")) road.started = uptimeOf(text).value_or(-1);
    if (text.starts_with("CARRIER_TIMING event=vm_stopped_callback ")) road.stopped = uptimeOf(text).value_or(-1);
  }
  return roads;
}

struct AppendFigures {
  double inspection = -1;
  double append = -1;
  double processor = -1;  // every program of the append below Marnock, Marnock included
  PhaseFigures phases = kUnmeasured;
  std::array<PhaseRoad, kRunPhases> roads{};
  bool passed = false;
};

void printRoads(const std::array<PhaseRoad, kRunPhases>& roads, double append) {
  std::printf("\nwhere each phase's time went (the broker's timing record, seconds)\n");
  std::printf("    %-12s %14s %10s %16s %14s\n", "phase", "to its machine", "machine", "stop to retired",
              "to next phase");
  const auto cell = [](int width, double seconds) {
    if (seconds < 0) std::printf(" %*s", width, "-");
    else std::printf(" %*.2f", width, seconds);
  };
  double machines = 0;
  for (std::size_t n = 0; n < roads.size(); ++n) {
    const PhaseRoad& road = roads[n];
    std::printf("    %-12s", phaseId(n).c_str());
    cell(14, span(road.admitted, road.started));
    cell(10, span(road.started, road.stopped));
    cell(16, span(road.stopped, road.retiring));
    cell(14, n + 1 < roads.size() ? span(road.retiring, roads[n + 1].admitted) : -1);
    std::printf("\n");
    const double machine = span(road.started, road.stopped);
    machines = machine < 0 || machines < 0 ? -1 : machines + machine;
  }
  figure("the carriers' machines together", machines);
  figure("the road around them", machines < 0 || append < 0 ? -1 : append - machines);
}

void printPhasesAlone(const char* when, const PhasesAlone& alone) {
  std::printf("\nthe phase guests alone, %s (each booted directly, boot included; its processor time)\n", when);
  for (std::size_t n = 0; n < kRunPhases; ++n) {
    if (alone.seconds[n] < 0) {
      std::printf("    %-34s   (no figure)\n", phaseId(n).c_str());
    } else {
      std::printf("    %-34s %7.2f s   %7.2f s\n", phaseId(n).c_str(), alone.seconds[n], alone.processor[n]);
    }
  }
  figure("together", alone.total());
  figure("their processor time", alone.totalProcessor());
  std::fflush(stdout);
}

AppendFigures wholeAppend(const e2e::InstalledRoot& root, const e2e::RunningDaemon& daemon, const fs::path& held,
                          const fs::path& added, std::uint64_t targetBytes) {
  const e2e::ImageSticks sticks(root, 1, targetBytes);
  e2e::writeStickHolding(root, sticks, 0, held.parent_path(), "ext3");
  AppendFigures figures;
  auto start = Clock::now();
  const e2e::InspectionRun inspection =
      e2e::inspectStick(root, sticks.names().front(), added, "ext3", root.userFolder("bench-inspection"),
                        std::chrono::seconds(7200));
  if (inspection.status != 0) {
    std::printf("  the inspection failed (status %d):\n%s%s\n", inspection.status, inspection.errors.c_str(),
                inspection.output.c_str());
    return figures;
  }
  figures.inspection = secondsSince(start);
  e2e::runHost({"sync"});
  e2e::AppendJob job;
  job.source = added;
  job.target = sticks.names().front();
  job.inspection = inspection.report;
  job.work = root.userFolder("bench-append");
  job.timeout = std::chrono::seconds(7200);
  start = Clock::now();
  const double processorBefore = reapedChildrenProcessorSeconds();
  const e2e::MarnockRun run = e2e::runMarnockAppend(root, job);
  figures.append = secondsSince(start);
  figures.processor = reapedChildrenProcessorSeconds() - processorBefore;
  figures.passed = run.status == 0;
  figures.roads = phaseRoads(run.clientLogs);
  keepLogs("append.log", timedLines(run));
  keepLogs("append-daemon.log", daemon.log());
  if (!figures.passed) {
    std::printf("  the append failed (status %d):\n%s\n", run.status, run.output().c_str());
    return figures;
  }
  for (std::size_t n = 0; n < kRunPhases; ++n) {
    const std::string head = "APPEND_PHASE " + std::to_string(n) + " " + phaseId(n) + " ";
    const std::optional<double> started = run.when(head + "STARTED");
    const std::optional<double> retired = run.when(head + "RETIRED");
    if (started && retired && *retired >= *started) figures.phases[n] = *retired - *started;
  }
  return figures;
}

AppendFigures printWholeAppend(const e2e::InstalledRoot& root, const e2e::RunningDaemon& daemon, const fs::path& held,
                               const fs::path& added, std::uint64_t targetBytes, double payloadMiB) {
  std::printf("\nthe whole append through Marnock (load %s)\n", bench::loadAverage().c_str());
  const AppendFigures append = wholeAppend(root, daemon, held, added, targetBytes);
  figure("Sabrette's inspection", append.inspection);
  figure("the append", append.append);
  for (std::size_t n = 0; n < kRunPhases; ++n) {
    figure(("  phase " + phaseId(n)).c_str(), append.phases[n]);
  }
  figure("its processor time", append.processor);
  if (append.passed) std::printf("    %.1f MiB/s\n", payloadMiB / append.append);
  if (append.passed) printRoads(append.roads, append.append);
  std::fflush(stdout);
  return append;
}

// How far apart the runs of the guests alone are, phase by phase: the
// slowest run's seconds over the fastest's, and the totals' range over
// their median.
template <std::size_t N>
void printSpread(const std::array<const PhasesAlone*, N>& rounds, double median) {
  std::printf("    the runs' spread (slowest / fastest)\n");
  for (std::size_t n = 0; n < kRunPhases; ++n) {
    double fastest = -1, slowest = -1;
    for (const PhasesAlone* round : rounds) {
      const double seconds = round->seconds[n];
      if (seconds < 0) {
        fastest = slowest = -1;
        break;
      }
      fastest = fastest < 0 ? seconds : std::min(fastest, seconds);
      slowest = std::max(slowest, seconds);
    }
    if (fastest <= 0) std::printf("      %-32s   (no figure)\n", phaseId(n).c_str());
    else std::printf("      %-32s %7.2f\n", phaseId(n).c_str(), slowest / fastest);
  }
  double low = -1, high = -1;
  for (const PhasesAlone* round : rounds) {
    const double total = round->total();
    if (total < 0 || median <= 0) return;
    low = low < 0 ? total : std::min(low, total);
    high = std::max(high, total);
  }
  std::printf("      %-32s %6.1f %%\n", "totals' range / their median", 100 * (high - low) / median);
}

int run(std::uint64_t mebibytes) {
  if (const auto why = e2e::roadUnavailable(MORVE_BENCH_BUILD_FOLDER)) {
    std::fprintf(stderr, "morve_append_bench: %s\n", why->c_str());
    return 2;
  }
  if (const auto why = guest::testing::bootUnavailable()) {
    std::fprintf(stderr, "morve_append_bench: %s\n", why->c_str());
    return 2;
  }
  const e2e::InstalledRoot root(MORVE_BENCH_BUILD_FOLDER, MORVE_BENCH_CMAKE);
  const e2e::RunningDaemon daemon(root);
  const std::uint64_t payload = mebibytes << 20;
  const std::uint64_t soundBytes = std::min<std::uint64_t>(64ull << 20, payload / 8);
  const fs::path held = e2e::generateDcp(root.sharedFolder("held") / "MORVE_BENCH_HELD", "Morve benchmark, held",
                                         payload - soundBytes, soundBytes);
  const fs::path added = e2e::generateDcp(root.sharedFolder("added") / "MORVE_BENCH_ADDED",
                                          "Morve benchmark, added", payload - soundBytes, soundBytes);
  const double payloadMiB = static_cast<double>(payloadBytesOf(added)) / kMiB;
  // The smallest drive the product takes, or room for both DCPs twice over.
  const std::uint64_t targetBytes = std::max<std::uint64_t>(2ull << 30, payload * 4 + (1ull << 30));
  std::printf("payloads %.1f MiB each (generated SMPTE DCPs); the drive a %.2f GiB image file as a USB stick; "
              "%ld processors; load at the start: %s\n",
              payloadMiB, static_cast<double>(targetBytes) / (1ull << 30), ::sysconf(_SC_NPROCESSORS_ONLN),
              bench::loadAverage().c_str());

  const morve::testing::TemporaryFolder work("morve-append-bench");
  if (std::getenv("MORVE_BENCH_APPEND_ONLY") != nullptr) {
    const AppendFigures append = printWholeAppend(root, daemon, held, added, targetBytes, payloadMiB);
    return append.passed ? 0 : 1;
  }
  const HostAnchor anchor = hostAnchor(work.path(), held, added, *guest::partitionBlocks(targetBytes));
  std::printf("\nhost anchor: B added to a file system holding A\n");
  figure("loop mount", anchor.mount);
  figure("copy", anchor.copy);
  figure("sync", anchor.sync);
  figure("unmount", anchor.unmount);
  figure("e2fsck -fn", anchor.check);
  figure("SHA-256 read-back, one core", anchor.readBack);
  figure("together", anchor.total());
  figure("debugfs -w writing the same files", anchor.debugfs);
  std::fflush(stdout);

  const PhasesAlone before = phasesAlone(root, work.path(), held, added, targetBytes);
  printPhasesAlone("before the append", before);

  const AppendFigures append = printWholeAppend(root, daemon, held, added, targetBytes, payloadMiB);

  const PhasesAlone after = phasesAlone(root, work.path(), held, added, targetBytes);
  printPhasesAlone("after the append", after);
  const double alone = meanOf(before.total(), after.total());
  const double aloneProcessor = meanOf(before.totalProcessor(), after.totalProcessor());
  figure("alone together, mean of both", alone);
  figure("their processor time, mean", aloneProcessor);

  const PhasesAlone last = phasesAlone(root, work.path(), held, added, targetBytes);
  printPhasesAlone("after the append, once more", last);
  const std::array<const PhasesAlone*, 3> rounds{&before, &after, &last};
  const double median = medianOf(std::array{before.total(), after.total(), last.total()});
  const double medianProcessor =
      medianOf(std::array{before.totalProcessor(), after.totalProcessor(), last.totalProcessor()});
  figure("alone together, median of the three", median);
  figure("their processor time, median", medianProcessor);
  printSpread(rounds, median);

  std::printf("\nratios and goals (load at the end: %s)\n", bench::loadAverage().c_str());
  using bench::ratio;
  const double whole = append.passed ? append.append : -1.0;
  ratio("whole append / the phase guests alone (median of three)", whole, median, "(goal <= 1.10)");
  ratio("whole append / the phase guests alone (mean)", whole, alone, "");
  ratio("whole append / the phase guests alone before it", whole, before.total(), "");
  ratio("whole append / the phase guests alone after it", whole, after.total(), "");
  ratio("whole append / the phase guests alone after it, once more", whole, last.total(), "");
  ratio("its processor time / theirs (median)", append.passed ? append.processor : -1.0, medianProcessor, "");
  ratio("its processor time / theirs (mean)", append.passed ? append.processor : -1.0, aloneProcessor, "");
  ratio("inspection and append / the phase guests alone (mean)",
        append.passed ? append.inspection + append.append : -1.0, alone, "");
  ratio("whole append / host anchor", whole, anchor.total(), "");
  ratio("whole append / debugfs -w", whole, anchor.debugfs, "");
  return append.passed && median > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const morve::bench::CommandLine line{
      "usage: morve_append_bench [PAYLOAD-MIB]",
      "Times a whole APPEND over the installed product (a MORV first, then the\n"
      "append of a second DCP of PAYLOAD-MIB MiB, 4 to 65536, default 16) against\n"
      "debugfs writing the same files. Needs root, loop devices and QEMU.\n"};
  if (const std::optional<int> help = morve::bench::answeredHelp(argc, argv, line)) return *help;
  std::uint64_t mebibytes = 16;
  if (argc > 2) return morve::bench::usageError(line, "one argument at most");
  if (argc == 2) {
    const std::string argument = argv[1];
    if (argument.empty() || argument.find_first_not_of("0123456789") != std::string::npos) {
      return morve::bench::usageError(line, "not a number of MiB: " + argument);
    }
    mebibytes = std::strtoull(argument.c_str(), nullptr, 10);
  }
  if (mebibytes < 4 || mebibytes > (64ull << 10)) return morve::bench::usageError(line, "4 to 65536 MiB");
  try {
    return run(mebibytes);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "morve_append_bench: %s\n", error.what());
    return 1;
  }
}
