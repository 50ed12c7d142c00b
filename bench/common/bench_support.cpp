/*
 * Times steps, walks payload folders and formats a run's results for the benchmarks. The two
 * folder walks count regular files only, so the bytes summed by one are those the other reads and
 * hashes. Nothing is kept between calls; log text is built in memory first and reaches disk only
 * through a separate call.
 */
#include "bench/common/bench_support.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/crypto.h"

namespace morve::bench {

namespace fs = std::filesystem;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double reapedChildrenProcessorSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  // A timeval splits whole seconds from microseconds: 2 s and 500000 us give 2.5.
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t payloadBytesOf(const fs::path& folder) {
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

void hashEveryFile(const fs::path& folder) {
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream stream(entry.path(), std::ios::binary);
    Sha256 digest;
    // The last, short read fails yet still delivers bytes, hence the gcount test: a 2.5 MiB file
    // takes two full reads, one of 524288 bytes, then one of 0 that ends the loop.
    while (stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || stream.gcount() > 0) {
      digest.update(ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                             static_cast<std::size_t>(stream.gcount())));
    }
    digest.finishHex();
  }
}

void figure(const char* what, double seconds, int width) {
  if (seconds < 0) {
    std::printf("    %-*s   (no figure)\n", width, what);
  } else {
    std::printf("    %-*s %8.2f s\n", width, what, seconds);
  }
}

void keepLogs(const std::string& name, const std::string& text) {
  const char* folder = std::getenv("MORVE_BENCH_LOGS");
  // An empty value counts as unset.
  if (folder == nullptr || *folder == '\0') return;
  fs::create_directories(folder);
  // Opening truncates, so a repeated name replaces the earlier log.
  std::ofstream(fs::path(folder) / name) << text;
}

std::string timedLines(const e2e::MarnockRun& run) {
  std::string text;
  char when[32];
  for (const e2e::MarnockLine& line : run.lines) {
    std::snprintf(when, sizeof when, "%9.3f ", line.seconds);
    text += when + line.text + "\n";
  }
  return text + run.clientLogs;
}

}  // namespace morve::bench
