// Replays the fuzz corpus of the carrier transcript readers in every build:
// the seeds written from the documented transcripts, the hostile table cases
// and every crash a fuzzing run has found (saved here under "crash-*").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/carrier-transcript/carrier_transcript_fuzz.h"

namespace morve {
namespace {

TEST(CarrierTranscriptFuzzCorpus, EveryInputIsRefusedOrReadWithoutFault) {
  const std::filesystem::path corpus = MORVE_CARRIER_TRANSCRIPT_CORPUS;
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_NO_THROW(fuzz::carrierTranscriptInput(data));
    ++replayed;
  }
  EXPECT_GT(replayed, 0u) << "the corpus folder is empty: " << corpus;
}

}  // namespace
}  // namespace morve
