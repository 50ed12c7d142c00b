// One fuzz input as the command stream on the report writer Pellory's
// standard input: every run ends with one of the stream's exit statuses and
// never a crash. Its replies go nowhere.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_promises.h"
#include "platform/unique_fd.h"
#include "report-writer/command_stream.h"

namespace {

using namespace morve;

using morve::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A file in memory holds the whole stream, whatever its size.
  UniqueFd input(::memfd_create("pellory-input", MFD_CLOEXEC));
  require(input.valid());
  for (std::size_t written = 0; written < size;) {
    const ssize_t step = ::write(input.get(), data + written, size - written);
    require(step > 0);
    written += static_cast<std::size_t>(step);
  }
  require(::lseek(input.get(), 0, SEEK_SET) == 0);
  UniqueFd output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  require(output.valid());
  const int status = runReportWriter({"--operation-record"}, input.get(), output.get());
  require(status == kReportWriterInputEnded || (status >= kReportWriterBadLine && status <= kReportWriterUnknownCommand));
  return 0;
}
