// The preparation runner reads Marnock's output 8 KiB at a time. One line
// of 96 MiB without its end (a Marnock gone wrong, or a hostile one): the
// runner's reader searches each piece once and holds at most its limit of
// the line, against the way it read before, the line kept whole and
// searched again from its start after every piece.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "preparation-runner/marnock_lines.h"

namespace morve {
namespace {

constexpr std::size_t kLineBytes = 96u << 20;
constexpr std::size_t kPieceBytes = 8192;
const std::string kPiece(kPieceBytes, 'x');
const std::string kEnd = "\n{\"event\":\"finished\"}\n";

void BM_MarnockLinesOneLineOf96MiB(benchmark::State& state) {
  for (auto _ : state) {
    runner::MarnockLines lines;
    std::size_t lineCount = 0;
    std::size_t mostHeld = 0;
    for (std::size_t fed = 0; fed < kLineBytes; fed += kPieceBytes) {
      lines.append(kPiece);
      while (lines.next()) ++lineCount;
      mostHeld = std::max(mostHeld, lines.size());
    }
    lines.append(kEnd);
    while (lines.next()) ++lineCount;
    benchmark::DoNotOptimize(lineCount);
    state.counters["mostHeldBytes"] = static_cast<double>(mostHeld);
    state.counters["cutLines"] = static_cast<double>(lines.cutLines());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLineBytes));
}
BENCHMARK(BM_MarnockLinesOneLineOf96MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reading it replaced, for the figure beside it.
void BM_WholeLineSearchedFromItsStart(benchmark::State& state) {
  for (auto _ : state) {
    std::string buffer;
    std::size_t lineCount = 0;
    for (std::size_t fed = 0; fed < kLineBytes + kEnd.size(); fed += kPieceBytes) {
      buffer.append(fed < kLineBytes ? kPiece : kEnd);
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        buffer.erase(0, end + 1);
        ++lineCount;
      }
    }
    benchmark::DoNotOptimize(lineCount);
    state.counters["mostHeldBytes"] = static_cast<double>(kLineBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLineBytes));
}
BENCHMARK(BM_WholeLineSearchedFromItsStart)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace morve
