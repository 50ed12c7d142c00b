// morve_guest_bench: the reference guest's speed, in one run, against the
// anchors it is judged by. Run by hand, as root, after a build:
//
//   build/bench/guest/morve_guest_bench [payload MiB, default 512]
//
// It prints the host anchors (mke2fs -d of the payload onto an image of the
// target's partition size; one-core SHA-256 of the same bytes), then three
// rounds of the same guest's plain tools (single-threaded mke2fs -d from the
// payload share; one-file-at-a-time hashing of the written files) beside our
// writer and verifier: the first round with the writer's and the verifier's
// steps and the written files' layout, every round with its ratios, and the
// ratios' medians beside their goals. Each round boots a plain tool and ours
// back to back, so that a change in the machine's load falls on both sides
// of a ratio; a single run under emulation moves by a tenth. With /dev/kvm
// present it also tries the writer under KVM and says whether it booted.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "bench/common/command_line.h"
#include "bench/common/goals.h"
#include "core/rendezvous/guest_transcript.h"
#include "guest/program/disk.h"
#include "guest/tests/guest_machine.h"
#include "platform/crypto.h"
#include "platform/uuid.h"
#include "platform/testing/temporary_folder.h"
#include "platform/vm.h"

namespace {

namespace fs = std::filesystem;
using namespace morve;
using namespace morve::guest;
using namespace morve::guest::testing;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The value of `key=` on the transcript's timing line of `step`, or -1.
double timing(const std::string& transcript, const std::string& step, const std::string& key) {
  const std::string head = "MORVE_GUEST_TIMING step=" + step + " ";
  for (std::size_t at = transcript.find(head); at != std::string::npos;
       at = transcript.find(head, at + 1)) {
    const std::string line = transcript.substr(at, transcript.find('\n', at) - at);
    const std::size_t value = line.find(" " + key + "=");
    if (value != std::string::npos) return std::atof(line.c_str() + value + key.size() + 2);
  }
  return -1;
}

// Empty when the broker accepts the transcript, else why not.
template <typename Parse>
std::string refusal(Parse parse) {
  try {
    parse();
    return {};
  } catch (const std::exception& error) {
    return std::string("refused (") + error.what() + ")";
  }
}

std::map<std::string, std::string> makePayload(std::uint64_t mebibytes) {
  // Files of a DCP's shape: a few large reels and small XML files; 1 GiB
  // gives 58 files.
  const std::uint64_t reels = std::max<std::uint64_t>(2, mebibytes / 18);
  const std::uint64_t reelBytes = mebibytes * kMiB / reels;
  std::map<std::string, std::string> files;
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t i = 0; i < reels; ++i) {
    std::string reel(reelBytes, '\0');
    for (std::size_t at = 0; at + 8 <= reel.size(); at += 8) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(&reel[at], &state, 8);
    }
    char name[64];
    std::snprintf(name, sizeof name, "Bench_FTR/reel_%03llu.mxf", static_cast<unsigned long long>(i));
    files[name] = std::move(reel);
  }
  files["Bench_FTR/ASSETMAP.xml"] = "<AssetMap/>\n";
  files["Bench_FTR/CPL.xml"] = "<CompositionPlaylist/>\n";
  return files;
}

// How the written files of a megabyte or more lie on the image, from
// debugfs's block maps: runs of consecutive data blocks per file and their
// mean length. A reel in short runs reads back slower, here and in a
// cinema's server.
std::string runLengths(const fs::path& image, const Operation& operation) {
  std::uint8_t record[512] = {};
  std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(record), sizeof record);
  const auto span = firstPartition(record, 512);
  if (!span) return "no partition on the image";
  const std::regex range(R"(\((\d+)(?:-\d+)?\):(\d+)(?:-(\d+))?)");
  std::size_t files = 0;
  std::size_t runs = 0;
  std::size_t most = 0;
  std::uint64_t blocks = 0;
  for (const auto& [path, content] : operation.files()) {
    if (content.size() < kMiB) continue;
    const std::string command = "debugfs -R 'stat \"" + path + "\"' '" + image.string() +
                                "?offset=" + std::to_string(span->offsetBytes) + "' 2>/dev/null";
    std::string listing;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char chunk[4096];
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) listing.append(chunk, n);
      ::pclose(pipe);
    }
    const std::size_t at = listing.find("BLOCKS:");
    if (at == std::string::npos) return "debugfs cannot read " + path;
    // Data ranges only, "(first[-last]):block[-block]"; the indirect
    // blocks' entries ("(IND):block") do not match.
    std::size_t fileRuns = 0;
    std::uint64_t end = 0;
    for (auto it = std::sregex_iterator(listing.begin() + static_cast<std::ptrdiff_t>(at), listing.end(), range);
         it != std::sregex_iterator(); ++it) {
      const std::uint64_t first = std::stoull((*it)[2]);
      const std::uint64_t last = (*it)[3].matched ? std::stoull((*it)[3]) : first;
      if (fileRuns == 0 || first != end + 1) ++fileRuns;
      end = last;
      blocks += last - first + 1;
    }
    ++files;
    runs += fileRuns;
    most = std::max(most, fileRuns);
  }
  if (files == 0 || runs == 0) return "no file of a megabyte or more";
  char text[160];
  std::snprintf(text, sizeof text, "%zu files of 1 MiB or more in %zu runs (at most %zu in one), mean run %.1f MiB",
                files, runs, most, static_cast<double>(blocks) * kBlockBytes / kMiB / static_cast<double>(runs));
  return text;
}

void line(const char* what, double seconds, double mebibytes) {
  if (seconds <= 0) {
    std::printf("  %-46s  (no figure)\n", what);
    return;
  }
  std::printf("  %-46s %8.2f s %9.1f MiB/s\n", what, seconds, mebibytes / seconds);
}

// One round of the four guest runs the ratios compare, each pair booted
// back to back so that the machine's load falls on both of its sides.
struct Round {
  Boot write;
  Boot verify;
  double guestMkfs = -1;
  double guestHash = -1;
  double writer = -1;
  double verifier = -1;
  double readBack = -1;
  std::string writerProblem;
  std::string verifierProblem;
  std::string layout;

  double writerRatio() const { return guestMkfs > 0 && writer > 0 ? guestMkfs / writer : -1; }
  double verifierRatio() const { return guestHash > 0 && verifier > 0 ? guestHash / verifier : -1; }
  double readBackRatio() const { return guestHash > 0 && readBack > 0 ? guestHash / readBack : -1; }
  bool accepted() const { return writerProblem.empty() && verifierProblem.empty(); }
};

Round measureRound(const Operation& operation, const fs::path& work, std::uint64_t targetBytes) {
  Round round;
  // The guest's plain tools.
  const fs::path plainImage = makeImage(work, targetBytes);
  BootOptions mkfsStep;
  mkfsStep.extraCommandLine = "morve.bench=mkfs";
  const Boot plainMkfs = boot(Role::writer, &operation, plainImage, mkfsStep);
  fs::remove(plainImage);

  // Our writer and verifier, then one-file-at-a-time hashing of what it wrote.
  const fs::path image = makeImage(work, targetBytes);
  round.write = boot(Role::writer, &operation, image);
  const Uuid uuid = *Uuid::parse(operation.operation());
  round.writerProblem = refusal([&] {
    V2GuestTranscriptParser::writerDigest(asBytes(round.write.transcript), uuid, operation.serial(),
                                          operation.profileDigest(), operation.manifestDigest());
  });
  round.layout = runLengths(image, operation);
  round.verify = boot(Role::verifier, &operation, image);
  round.verifierProblem = refusal([&] {
    V2GuestTranscriptParser::verifierDigest(asBytes(round.verify.transcript), uuid, operation.serial(),
                                            operation.profileDigest(), operation.manifestDigest());
  });
  BootOptions hashStep;
  hashStep.extraCommandLine = "morve.bench=hash";
  const Boot plainHash = boot(Role::verifier, &operation, image, hashStep);
  fs::remove(image);

  const std::string& written = round.write.transcript;
  const std::string& verified = round.verify.transcript;
  round.writer = timing(written, "end", "uptime") - timing(written, "start", "uptime");
  round.verifier = timing(verified, "end", "uptime") - timing(verified, "start", "uptime");
  round.readBack = timing(verified, "inventory", "uptime") - timing(verified, "read_back", "uptime");
  round.guestMkfs = timing(plainMkfs.transcript, "mkfs", "seconds");
  round.guestHash = timing(plainHash.transcript, "hash", "seconds");
  return round;
}

// Where the first round's writer and verifier spent their time.
void printSteps(const Round& round, double payloadMiB) {
  const std::string& written = round.write.transcript;
  const std::string& verified = round.verify.transcript;
  std::printf("the same guest's plain tools (emulated)\n");
  line("mke2fs -d from the payload share", round.guestMkfs, payloadMiB);
  line("hashing the written files one at a time", round.guestHash, payloadMiB);
  std::printf("our guest (emulated)\n");
  line("writer: format, copy, hash every file, check", round.writer, payloadMiB);
  // The writer's steps, each from its timing line to the next one's.
  const std::pair<const char*, const char*> writerSteps[] = {
      {"start", "  of which binding the shares and the target"}, {"prepare", "  of which zeroing and partitioning"},
      {"format", "  of which mke2fs and its inspection"},       {"copy", "  of which copying and hashing"},
      {"unmount", "  of which the unmount (writing back)"},     {"check", "  of which dumpe2fs and e2fsck"},
      {"flush", "  of which the final flush"}};
  for (std::size_t i = 0; i < std::size(writerSteps); ++i) {
    const char* next = i + 1 < std::size(writerSteps) ? writerSteps[i + 1].first : "end";
    const double began = timing(written, writerSteps[i].first, "uptime");
    const double ended = timing(written, next, "uptime");
    line(writerSteps[i].second, began >= 0 && ended >= 0 ? ended - began : -1, payloadMiB);
  }
  // e2fsck's summary ("31/131072 files (3.2% non-contiguous), ..."): files
  // written in pieces read back slower, here and in a cinema's server.
  if (const std::size_t at = written.find("% non-contiguous"); at != std::string::npos) {
    const std::size_t begin = written.rfind('\n', at) + 1;
    std::printf("    e2fsck after the writer: %s\n", written.substr(begin, written.find('\n', at) - begin).c_str());
  }
  std::printf("    debugfs after the writer: %s\n", round.layout.c_str());
  line("verifier: check, read back and hash every file", round.verifier, payloadMiB);
  const double checked = timing(verified, "read_back", "uptime") - timing(verified, "check", "uptime");
  line("  of which e2fsck and the superblock", checked, payloadMiB);
  const double listed = timing(verified, "listing", "uptime");
  line("    e2fsck (dumpe2fs beside it)", listed >= 0 ? listed - timing(verified, "check", "uptime") : -1, payloadMiB);
  line("    the listing, the superblock and the mount",
       listed >= 0 ? timing(verified, "read_back", "uptime") - listed : -1, payloadMiB);
  line("  of which the read-back", round.readBack, payloadMiB);
  std::printf("  guest clock at /init %.2f s, at the program %.2f s (writer boot)\n", timing(written, "init", "uptime"),
              timing(written, "start", "uptime"));
  std::printf("  writer transcript %s, verifier transcript %s\n",
              round.writerProblem.empty() ? "accepted" : round.writerProblem.c_str(),
              round.verifierProblem.empty() ? "accepted" : round.verifierProblem.c_str());
}

void printRound(std::size_t index, const Round& round) {
  std::printf("  round %zu: mke2fs -d %6.2f s, writer %5.2f s (%.2f); hashing %6.2f s, verifier %5.2f s (%.2f), "
              "its read-back %5.2f s (%.2f)\n",
              index + 1, round.guestMkfs, round.writer, round.writerRatio(), round.guestHash, round.verifier,
              round.verifierRatio(), round.readBack, round.readBackRatio());
}

// The writer under KVM, where the machine has it.
void tryKvm(const Operation& operation, const fs::path& work, std::uint64_t targetBytes, double payloadMiB) {
  if (!VirtualMachine::kvmRunsAGuest()) {
    std::printf("under KVM: /dev/kvm is not usable here\n");
    return;
  }
  const fs::path kvmImage = makeImage(work, targetBytes);
  BootOptions underKvm;
  underKvm.kvm = true;
  underKvm.timeout = std::chrono::seconds(60);
  const Boot kvm = boot(Role::writer, &operation, kvmImage, underKvm);
  const double kvmWriter = timing(kvm.transcript, "end", "uptime") - timing(kvm.transcript, "start", "uptime");
  if (kvm.exitStatus == 0 && kvmWriter > 0) {
    std::printf("under KVM\n");
    line("writer", kvmWriter, payloadMiB);
  } else {
    std::printf("under KVM: /dev/kvm is present but the guest did not boot (status %d)\n", kvm.exitStatus);
  }
}

int run(std::uint64_t mebibytes) {
  if (const auto why = bootUnavailable()) {
    std::fprintf(stderr, "morve_guest_bench: %s\n", why->c_str());
    return 2;
  }
  const std::uint64_t targetBytes = std::max<std::uint64_t>(2ull << 30, (mebibytes * kMiB) * 2 + (1ull << 30));
  const std::uint64_t blocks = *partitionBlocks(targetBytes);
  const Operation operation(makePayload(mebibytes), true);
  std::uint64_t payloadBytes = 0;
  for (const auto& [path, content] : operation.files()) payloadBytes += content.size();
  const double payloadMiB = static_cast<double>(payloadBytes) / kMiB;
  std::printf("payload %.1f MiB in %zu files; target %.2f GiB; guest 2 processors, 1 GiB; load at the start: %s\n",
              payloadMiB, operation.files().size(), static_cast<double>(targetBytes) / (1ull << 30),
              bench::loadAverage().c_str());

  morve::testing::TemporaryFolder work("morve-guest-bench");

  // Host anchors.
  const fs::path hostImage = work / "host.img";
  { std::ofstream(hostImage).close(); }
  fs::resize_file(hostImage, blocks * kBlockBytes);
  auto start = std::chrono::steady_clock::now();
  const std::string mkfs = "mke2fs -q -F -t ext3 -b 4096 -I 128 -i 16384 -m 0 -d '" +
                           operation.payload().string() + "' '" + hostImage.string() + "' " +
                           std::to_string(blocks) + " 2>/dev/null && sync";
  const double hostMkfs = std::system(mkfs.c_str()) == 0 ? secondsSince(start) : -1;
  fs::remove(hostImage);
  start = std::chrono::steady_clock::now();
  for (const auto& [path, content] : operation.files()) {
    Sha256 digest;
    digest.update(asBytes(content));
    digest.finishHex();
  }
  const double hostHash = secondsSince(start);
  std::printf("host anchors\n");
  line("mke2fs -d of the payload (ext3)", hostMkfs, payloadMiB);
  line("SHA-256, one core", hostHash, payloadMiB);
  std::fflush(stdout);

  std::array<Round, 3> rounds;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    rounds[i] = measureRound(operation, work.path(), targetBytes);
    if (i == 0) {
      std::printf("the first round\n");
      printSteps(rounds[0], payloadMiB);
      std::printf("every round (each ratio: the plain tool's time / ours)\n");
    }
    printRound(i, rounds[i]);
    std::fflush(stdout);
  }
  const auto median = [&](double (Round::*figure)() const) {
    return bench::medianOf(std::array{(rounds[0].*figure)(), (rounds[1].*figure)(), (rounds[2].*figure)()});
  };
  const auto medianSeconds = [&](double Round::*figure) {
    return bench::medianOf(std::array{rounds[0].*figure, rounds[1].*figure, rounds[2].*figure});
  };
  std::printf("ratios and goals, the median of the three rounds (load at the end: %s)\n",
              bench::loadAverage().c_str());
  bench::ratio("writer speed / guest mke2fs -d speed", median(&Round::writerRatio), 1.0, "(goal >= 2.0)");
  bench::ratio("verifier speed / guest one-file hashing", median(&Round::verifierRatio), 1.0, "(goal >= 2.0)");
  bench::ratio("read-back speed / guest one-file hashing", median(&Round::readBackRatio), 1.0, "");
  bench::ratio("guest clock at the program (writer boot, first round), seconds",
               timing(rounds[0].write.transcript, "start", "uptime"), 1.0, "(goal <= 2.5 s)");
  bench::ratio("writer speed / host mke2fs -d speed", hostMkfs, medianSeconds(&Round::writer), "");
  bench::ratio("verifier speed / host one-core SHA-256", hostHash, medianSeconds(&Round::verifier), "");

  tryKvm(operation, work.path(), targetBytes, payloadMiB);
  return std::all_of(rounds.begin(), rounds.end(), [](const Round& round) { return round.accepted(); }) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const morve::bench::CommandLine line{
      "usage: morve_guest_bench [PAYLOAD-MIB]",
      "Times the writer and verifier guests alone on an image file (PAYLOAD-MIB\n"
      "MiB, default 512), under software emulation and, where it boots, KVM.\n"
      "Needs QEMU.\n"};
  if (const std::optional<int> help = morve::bench::answeredHelp(argc, argv, line)) return *help;
  if (argc > 2) return morve::bench::usageError(line, "one argument at most");
  const std::string argument = argc > 1 ? argv[1] : "512";
  if (argument.empty() || argument.find_first_not_of("0123456789") != std::string::npos ||
      std::strtoull(argument.c_str(), nullptr, 10) == 0) {
    return morve::bench::usageError(line, "not a number of MiB above 0: " + argument);
  }
  return run(std::strtoull(argument.c_str(), nullptr, 10));
}
