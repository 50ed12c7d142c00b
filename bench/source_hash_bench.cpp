// Freezing a source hashes every file of it in full, and the source producer
// hashes it again before the write, after the read-back and at the host
// return. Measured on a feature-like source of eight 64 MiB reels written once
// under TMPDIR (a warm page cache), against one core hashing the same files
// one after another: the ratio of the two is what reading several files at
// once gains.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/source/reference_manifest_writer.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"
#include "platform/uuid.h"

namespace morve {
namespace {

namespace fs = std::filesystem;

constexpr int kReels = 8;
constexpr std::size_t kReelBytes = 64u << 20;

class EightReelSource {
 public:
  EightReelSource() : folder_("morve-source-hash-bench") {
    fs::create_directories(root());
    std::string reel(kReelBytes, '\0');
    for (int i = 0; i < kReels; ++i) {
      for (std::size_t at = 0; at < reel.size(); at += 4096) reel[at] = static_cast<char>(i + at / 4096);
      char name[32];
      std::snprintf(name, sizeof name, "reel_%d.mxf", i);
      std::ofstream(root() / name, std::ios::binary).write(reel.data(), static_cast<std::streamsize>(reel.size()));
      files_.push_back(root() / name);
    }
  }
  std::string base() const { return folder_.path().string(); }
  fs::path root() const { return folder_.path() / "FEATURE"; }
  const std::vector<fs::path>& files() const { return files_; }

 private:
  testing::TemporaryFolder folder_;
  std::vector<fs::path> files_;
};

const EightReelSource& source() {
  static const EightReelSource made;
  return made;
}

void BM_FreezeFullContent(benchmark::State& state) {
  const Uuid operation = Uuid::random();
  const std::string base = source().base();  // written before the clock starts
  for (auto _ : state) {
    benchmark::DoNotOptimize(V2ReferenceManifestWriter::freeze(base, {"FEATURE"}, operation, false,
                                                               V2ReferenceManifestWriter::Form::fullContent));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReels * kReelBytes);
}
BENCHMARK(BM_FreezeFullContent)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_OneCoreHashOfTheSameFiles(benchmark::State& state) {
  std::vector<char> buffer(1 << 20);
  source();  // written before the clock starts
  for (auto _ : state) {
    for (const fs::path& file : source().files()) {
      std::ifstream stream(file, std::ios::binary);
      Sha256 digest;
      while (stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || stream.gcount() > 0) {
        digest.update(ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                               static_cast<std::size_t>(stream.gcount())));
      }
      benchmark::DoNotOptimize(digest.finishHex());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReels * kReelBytes);
}
BENCHMARK(BM_OneCoreHashOfTheSameFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace morve
