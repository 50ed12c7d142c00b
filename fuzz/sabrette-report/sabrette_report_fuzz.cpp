// One fuzz input as the read inspector Sabrette's output, read by Marnock
// from its file as an append's --inspection: refused by a Refusal with its
// code, or read into a report whose listing and free space keep the
// reader's promises. Any other exception, a crash or a broken promise aborts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "coordinator/append_plan.h"
#include "coordinator/batch_options.h"
#include "fuzz/fuzz_promises.h"
#include "platform/unique_fd.h"

namespace {

using namespace morve;
using namespace morve::coordinator;

using morve::fuzz::require;

// The file Marnock reads, rewritten for each input.
const std::string& reportPath() {
  static const std::string path = [] {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/morve-fuzz-sabrette-" +
           std::to_string(::getpid());
  }();
  return path;
}

void writeReport(const std::uint8_t* data, std::size_t size) {
  const std::string& path = reportPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  require(file != nullptr);
  require(size == 0 || std::fwrite(data, 1, size, file) == size);
  require(std::fclose(file) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  writeReport(data, size);
  try {
    const InspectorReport report = readInspectorReport(reportPath());
    require(!report.listing.empty());
    const std::uint64_t block = report.freeSpace.blockBytes;
    require(block == 1024 || block == 2048 || block == 4096);
  } catch (const Refusal& refusal) {
    // A report out of form, or a drive holding what no append may go onto.
    const std::string code(refusal.what());
    require(code.starts_with("APPEND_INSPECTION_") || code.starts_with("APPEND_EXISTING_DCP_UNFINISHED: ") ||
            code.starts_with("APPEND_EXISTING_DOCUMENT_UNREADABLE: "));
  }
  ::unlink(reportPath().c_str());
  return 0;
}
