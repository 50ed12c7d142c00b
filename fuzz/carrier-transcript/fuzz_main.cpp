// libFuzzer entry of the carrier transcript readers.
#include <cstddef>
#include <cstdint>

#include "fuzz/carrier-transcript/carrier_transcript_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morve::fuzz::carrierTranscriptInput(morve::ByteView(data, size));
  return 0;
}
