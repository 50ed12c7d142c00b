// morve_morv_bench: whole MORVs of a generated DCP through the installed
// product, against the anchors they are judged by, in one run. By hand, as
// root, after a build (the product tree and the guest images):
//
//   build/bench/morv/morve_morv_bench [payload MiB, default 256] [--all]
//
// It installs the product below a temporary system root, starts its daemon,
// generates a SMPTE DCP of the payload's size and measures, in this order:
//   - the host anchors: `mke2fs -d` of the DCP onto an image of the
//     partition's size, then a one-core SHA-256 read-back of the same bytes
//     from that file system;
//   - the guest alone: the writer's and the verifier's runs of the same
//     files, booted directly (no broker, client or coordinator), on this
//     machine in this run, so that the ratio compares like with like;
//   - a one-target MORV through Marnock (as an ordinary user), then the
//     guest alone twice more (the ratio takes the median of the three: one
//     run slowed by a burst of load neither flatters nor hurts the MORV;
//     the mean of the first two is printed as well); with --all also four
//     targets "Serial" and four "Parallel".
// For each MORV it prints the time, the throughput, the ratios to the
// anchors and where the time goes per target (preparation, the writer's
// start, its guest's boot and format, copy, verify with the verifier's boot,
// host return), then the ratios with their goals beside them: one target at
// most 1.10x the guest's runs alone plus the host-return window's fixed
// minute; its host return at most that minute and 2 s; four "Parallel" at
// least 2.5x the throughput of four "Serial" and at most 1.3x one target's
// time. The load is printed at the start, before each MORV and at the end.
//
// MORVE_BENCH_LOGS=<folder> keeps each MORV's timed lines, its runtime
// clients' logs and the daemon's log there; MORVE_BENCH_MORV_ONLY=1 leaves
// the anchors and the guest alone out, to look into the MORV alone.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/common/bench_support.h"
#include "bench/common/command_line.h"
#include "e2e/morv_road.h"
#include "guest/program/disk.h"
#include "guest/tests/guest_machine.h"
#include "platform/testing/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace morve;
using bench::Clock;
using bench::hashEveryFile;
using bench::keepLogs;
using bench::kMiB;
using bench::payloadBytesOf;
using bench::secondsSince;
using bench::timedLines;


struct HostAnchor {
  double format = -1;
  double readBack = -1;
  double total() const { return format < 0 || readBack < 0 ? -1 : format + readBack; }
};

HostAnchor hostAnchor(const fs::path& work, const fs::path& dcp, std::uint64_t targetBytes) {
  HostAnchor anchor;
  const std::uint64_t blocks = *guest::partitionBlocks(targetBytes);
  const fs::path image = work / "anchor.img";
  { std::ofstream(image).close(); }
  fs::resize_file(image, blocks * guest::kBlockBytes);
  // The DCP's folder below the file system's root, as the product lays it out.
  auto start = Clock::now();
  const e2e::HostRun made = e2e::runHost({"mke2fs", "-q", "-F", "-t", "ext3", "-b", "4096", "-I", "128", "-i", "16384",
                                          "-m", "0", "-d", dcp.parent_path().string(), image.string(),
                                          std::to_string(blocks)});
  e2e::runHost({"sync"});
  if (made.status == 0) anchor.format = secondsSince(start);
  morve::testing::TemporaryFolder mountPoint("morve-bench-mount");
  if (e2e::runHost({"mount", "-o", "ro,loop", image.string(), mountPoint.string()}).status == 0) {
    start = Clock::now();
    hashEveryFile(mountPoint.path());
    anchor.readBack = secondsSince(start);
    e2e::runHost({"umount", mountPoint.string()});
  }
  fs::remove(image);
  return anchor;
}

struct GuestAlone {
  double writer = -1;
  double verifier = -1;
  double total() const { return writer < 0 || verifier < 0 ? -1 : writer + verifier; }
};

GuestAlone guestAlone(const fs::path& work, const fs::path& dcp, std::uint64_t targetBytes) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dcp)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream stream(entry.path(), std::ios::binary);
    files[dcp.filename().string() + "/" + fs::relative(entry.path(), dcp).string()] =
        std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  }
  const guest::testing::Operation operation(files, true);
  files.clear();
  const fs::path image = guest::testing::makeImage(work, targetBytes);
  GuestAlone alone;
  auto start = Clock::now();
  const guest::testing::Boot write = guest::testing::boot(guest::testing::Role::writer, &operation, image);
  if (write.exitStatus == 0) alone.writer = secondsSince(start);
  start = Clock::now();
  const guest::testing::Boot verify = guest::testing::boot(guest::testing::Role::verifier, &operation, image);
  if (verify.exitStatus == 0) alone.verifier = secondsSince(start);
  fs::remove(image);
  return alone;
}

// Where one target's time went, from Marnock's lines.
struct Phases {
  double preparing = -1, boot = -1, format = -1, copy = -1, writerEnd = -1, verify = -1, sourceAfter = -1,
         hostReturn = -1;
};

Phases phasesOf(const e2e::MarnockRun& run, const std::string& name, std::size_t index) {
  const std::string head = "MORV target " + std::to_string(index + 1) + " (" + name + "): ";
  const auto at = [&](const std::string& text) { return run.when(head + text); };
  const auto span = [](std::optional<double> from, std::optional<double> to) {
    return from && to && *to >= *from ? *to - *from : -1.0;
  };
  Phases phases;
  phases.preparing = span(at("starting its runtime client"), at("starting the writer"));
  phases.boot = span(at("starting the writer"), at("formatting the drive"));
  phases.format = span(at("formatting the drive"), at("copying the DCP onto the drive"));
  phases.copy = span(at("copying the DCP onto the drive"), at("copied 100%"));
  phases.writerEnd = span(at("copied 100%"), at("starting the read-back"));
  phases.verify = span(at("starting the read-back"), at("releasing the drive"));
  phases.sourceAfter = span(at("releasing the drive"), at("giving the drive back to this computer"));
  phases.hostReturn = span(at("giving the drive back to this computer"), at("finished ("));
  return phases;
}

void figure(const char* what, double seconds) { bench::figure(what, seconds, 28); }

struct MorvFigures {
  double seconds = -1;
  double hostReturn = -1;  // the first target's
  bool passed = false;
};

// With MORVE_BENCH_LOGS set to a folder, every MORV's lines (with their
// times) and its runtime clients' logs, and the daemon's log, are kept there
// to find where the time went.
MorvFigures morv(const e2e::InstalledRoot& root, const e2e::RunningDaemon& daemon, const fs::path& dcp,
                 std::size_t targets, const std::string& mode, std::uint64_t targetBytes, double payloadMiB,
                 const std::string& label) {
  std::printf("\n%s: %zu target%s, %s (load %s)\n", label.c_str(), targets, targets == 1 ? "" : "s", mode.c_str(),
              bench::loadAverage().c_str());
  std::fflush(stdout);
  const e2e::ImageSticks sticks(root, targets, targetBytes);
  e2e::MarnockJob job{.source = dcp, .targets = sticks.names(), .mode = mode,
                      .work = root.userFolder("bench-" + std::to_string(targets) + "-" + mode),
                      .timeout = std::chrono::seconds(7200)};
  const auto start = Clock::now();
  const e2e::MarnockRun run = e2e::runMarnock(root, job);
  MorvFigures figures;
  figures.seconds = secondsSince(start);
  figures.passed = run.status == 0;
  const std::string name = "morv-" + std::to_string(targets) + "-" + mode;
  keepLogs(name + ".log", timedLines(run));
  keepLogs(name + "-daemon.log", daemon.log());
  if (!figures.passed) {
    std::printf("  the MORV failed (status %d):\n%s\n", run.status, run.output().c_str());
    return figures;
  }
  std::printf("  %.2f s, %.1f MiB/s over all targets\n", figures.seconds, payloadMiB * targets / figures.seconds);
  for (std::size_t n = 0; n < targets; ++n) {
    const Phases phases = phasesOf(run, sticks.names()[n], n);
    if (n == 0) figures.hostReturn = phases.hostReturn;
    std::printf("  target %zu (%s)\n", n + 1, sticks.names()[n].c_str());
    figure("preparation", phases.preparing);
    figure("writer start", phases.boot);
    figure("guest boot and format", phases.format);
    figure("copy", phases.copy);
    figure("writer's end to verifier", phases.writerEnd);
    figure("verify (with its boot)", phases.verify);
    figure("source check after verify", phases.sourceAfter);
    figure("host return", phases.hostReturn);
  }
  return figures;
}

// The host-return window watches the returned target for one unbroken
// minute: a fixed cost of every target, whatever its size.
constexpr double kHostReturnMinute = 60.0;

int run(std::uint64_t mebibytes, bool all) {
  if (const auto why = e2e::roadUnavailable(MORVE_BENCH_BUILD_FOLDER)) {
    std::fprintf(stderr, "morve_morv_bench: %s\n", why->c_str());
    return 2;
  }
  const e2e::InstalledRoot root(MORVE_BENCH_BUILD_FOLDER, MORVE_BENCH_CMAKE);
  const e2e::RunningDaemon daemon(root);
  const std::uint64_t soundBytes = std::min<std::uint64_t>(64ull << 20, mebibytes * (1ull << 20) / 8);
  const fs::path dcp = e2e::generateDcp(root.sharedFolder("source") / "MORVE_BENCH_SMPTE", "Morve benchmark",
                                        mebibytes * (1ull << 20) - soundBytes, soundBytes);
  const double payloadMiB = static_cast<double>(payloadBytesOf(dcp)) / kMiB;
  const std::uint64_t targetBytes = std::max<std::uint64_t>(3ull << 30, (mebibytes << 20) * 2 + (1ull << 30));
  std::printf("payload %.1f MiB (generated SMPTE DCP); targets %.2f GiB image files as USB sticks; %ld processors; "
              "load at the start: %s\n",
              payloadMiB, static_cast<double>(targetBytes) / (1ull << 30), ::sysconf(_SC_NPROCESSORS_ONLN),
              bench::loadAverage().c_str());

  morve::testing::TemporaryFolder work("morve-morv-bench");
  const bool morvOnly = std::getenv("MORVE_BENCH_MORV_ONLY") != nullptr;
  const HostAnchor anchor = morvOnly ? HostAnchor{} : hostAnchor(work.path(), dcp, targetBytes);
  std::printf("\nhost anchor, one target\n");
  figure("mke2fs -d (ext3)", anchor.format);
  figure("SHA-256 read-back", anchor.readBack);
  figure("together", anchor.total());
  std::fflush(stdout);
  // The guest alone before and twice after the one-target MORV, judged by
  // their median: the machine's speed drifts over a run, and one run moves
  // by more than the road.
  const auto printAlone = [](const char* when, const GuestAlone& figures) {
    std::printf("\nthe guest alone, one target, %s (boot included)\n", when);
    figure("writer", figures.writer);
    figure("verifier", figures.verifier);
    figure("together", figures.total());
    std::fflush(stdout);
  };
  const GuestAlone before = morvOnly ? GuestAlone{} : guestAlone(work.path(), dcp, targetBytes);
  printAlone("before the MORV", before);

  const MorvFigures one = morv(root, daemon, dcp, 1, "Serial", targetBytes, payloadMiB, "MORV");
  const GuestAlone after = morvOnly ? GuestAlone{} : guestAlone(work.path(), dcp, targetBytes);
  printAlone("after it", after);
  const GuestAlone last = morvOnly ? GuestAlone{} : guestAlone(work.path(), dcp, targetBytes);
  printAlone("after it, once more", last);
  const double aloneMean =
      before.total() < 0 || after.total() < 0 ? -1.0 : (before.total() + after.total()) / 2;
  const double aloneMedian = bench::medianOf(std::array{before.total(), after.total(), last.total()});
  figure("mean of the first two", aloneMean);
  figure("median of the three", aloneMedian);
  const MorvFigures none{};
  const MorvFigures serial = all ? morv(root, daemon, dcp, 4, "Serial", targetBytes, payloadMiB, "MORV") : none;
  const MorvFigures parallel = all ? morv(root, daemon, dcp, 4, "Parallel", targetBytes, payloadMiB, "MORV") : none;

  std::printf("\nratios and goals (load at the end: %s)\n", bench::loadAverage().c_str());
  using bench::ratio;
  const auto seconds = [](const MorvFigures& figures) { return figures.passed ? figures.seconds : -1.0; };
  const double withoutMinute = one.passed ? one.seconds - kHostReturnMinute : -1.0;
  ratio("one target without the host-return minute / guest alone (median)", withoutMinute, aloneMedian,
        "(goal <= 1.10)");
  ratio("  the same / the guest alone (mean of the first two)", withoutMinute, aloneMean, "");
  ratio("  the same / the guest alone before it", withoutMinute, before.total(), "");
  ratio("  the same / the guest alone after it", withoutMinute, after.total(), "");
  ratio("  the same / the guest alone after it, once more", withoutMinute, last.total(), "");
  ratio("host return of one target, seconds", one.passed ? one.hostReturn : -1.0, 1.0, "(goal <= 62 s)");
  ratio("one target / the guest alone (median)", seconds(one), aloneMedian, "");
  ratio("one target / host anchor", seconds(one), anchor.total(), "");
  if (all) {
    ratio("four Serial / four host anchors", seconds(serial), 4 * anchor.total(), "");
    ratio("four Parallel / four host anchors", seconds(parallel), 4 * anchor.total(), "");
    ratio("four Parallel throughput / four Serial throughput", seconds(serial), seconds(parallel), "(goal >= 2.5)");
    ratio("four Parallel / one target's time", seconds(parallel), seconds(one), "(goal <= 1.3)");
  }
  std::printf("daemon: %s\n", daemon.log().empty() ? "quiet" : "see its log in the root");
  return one.passed && (!all || (serial.passed && parallel.passed)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const morve::bench::CommandLine line{
      "usage: morve_morv_bench [PAYLOAD-MIB] [--all]",
      "Times a whole MORV over the installed product onto one target (a DCP of\n"
      "PAYLOAD-MIB MiB, at least 16, default 256) against mke2fs, cp and a\n"
      "read-back; with --all also Serial and Parallel onto two. Needs root, loop\n"
      "devices and QEMU.\n"};
  if (const std::optional<int> help = morve::bench::answeredHelp(argc, argv, line)) return *help;
  std::uint64_t mebibytes = 256;
  bool all = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--all") {
      all = true;
    } else if (!argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos) {
      mebibytes = std::strtoull(argument.c_str(), nullptr, 10);
    } else {
      return morve::bench::usageError(line, "unknown argument " + argument);
    }
  }
  if (mebibytes < 16) return morve::bench::usageError(line, "at least 16 MiB");
  return run(mebibytes, all);
}
