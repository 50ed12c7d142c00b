// One fuzz input through the readers of the append inspection: as the
// inspector's transcript (its listing block, decoded from Base64, and its
// free-space line), as an existing-metadata listing, and, with the decoded
// listing, through the collision check against the source reference. A
// refusal is the expected answer to nearly every input; any other
// exception, a crash or a broken promise aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/append/append_preflight.h"
#include "core/append/append_transcript.h"
#include "core/model/broker_error.h"
#include "fuzz/fuzz_promises.h"

namespace {

using namespace morve;

using fuzz::require;

template <typename F>
void refusedOrRead(F&& read) {
  fuzz::refusedOrRead<V2BrokerError, Json::exception>(read);
}

// A source reference of one DCP folder whose ASSETMAP is registered.
const std::string& reference() {
  static const std::string text =
      R"({"source_roots":[{"destination_root":"FIRST_FTR","documents":[]}],)"
      R"("included":{"entries":[{"path":"FIRST_FTR","type":"directory"}]}})";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  refusedOrRead([&] {
    const auto paths = AppendPreflight::metadataPaths(input);
    for (const std::string& path : paths) require(!path.empty() && path.front() != '/');
  });
  const AppendTranscriptText transcript(input);
  refusedOrRead([&] {
    const AppendInspection inspection = AppendInspection::read(transcript);
    require(!inspection.listing.empty() && inspection.listing.size() <= kAppendListingMaxBytes);
    const std::uint64_t block = inspection.freeSpace.blockBytes;
    require(block == 1024 || block == 2048 || block == 4096);
    refusedOrRead([&] { (void)AppendPreflight::metadataPaths(inspection.listing); });
    refusedOrRead([&] {
      (void)AppendPreflight::collision(asBytes(reference()), inspection.listing, transcript.text());
    });
  });
  // The input as the reference itself, against an empty drive.
  refusedOrRead([&] { (void)AppendPreflight::sourceIdentifiers(input); });
  return 0;
}
