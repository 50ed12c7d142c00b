// Sabrette's "APPEND_READ_STATE TARGET" line as Marnock's append reads it
// from the inspector's output: a drive is read only from a line of exactly
// that form, so the drive written back is the very line; its name is a
// kernel disk name and its digests 64 lower-case hexadecimal digits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocol/inspected_drive_record.h"
#include "fuzz/fuzz_promises.h"

namespace {

using namespace morve;
using morve::fuzz::require;

bool lowerHex(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<InspectedDrive> drive = InspectedDrive::read(line);
  if (!drive) return 0;
  require(drive->line() == line);
  require(line.starts_with(kInspectedDrivePrefix));
  require(!drive->wholeDisk.empty() && std::all_of(drive->wholeDisk.begin(), drive->wholeDisk.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }));
  require(lowerHex(drive->serialSHA256) && lowerHex(drive->generationDigest));
  return 0;
}
