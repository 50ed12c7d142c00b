// The workspace's request lines as the preparation runner reads them.
// Whatever a line holds, the reader either gives a request or says why it
// refuses it (the runner's two reasons, never an empty one); a request it
// gives is written as one line that reads back as the same request, and
// the envelope it keeps for a refusal holds only what the line held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/protocol/runner_messages.h"
#include "fuzz/fuzz_promises.h"

namespace {

using namespace morve;
using morve::fuzz::require;
namespace messages = RunnerMessages;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    const messages::RequestRead read = messages::readRequest(line);
    if (!read.request) {
      require(read.refusal == messages::kRequestInvalid || read.refusal == messages::kActionUnavailable);
      require(read.refusal != messages::kActionUnavailable || !read.kind);
      return 0;
    }
    require(read.refusal.empty());
    require(read.kind == read.request->kind());
    require(read.envelope == read.request->envelope);
    const std::string written = messages::requestLine(*read.request);
    require(!written.empty() && written.back() == '\n');
    require(written.find('\n') == written.size() - 1);
    const messages::RequestRead again = messages::readRequest(std::string_view(written).substr(0, written.size() - 1));
    require(again.request == read.request);
  } catch (const Json::exception&) {
    // A text the JSON writer refuses (not UTF-8) may come only from a line
    // the parser took, which is UTF-8: anything thrown is a fault.
    std::abort();
  }
  return 0;
}
