// The machine lines of Marnock's append mode (core/protocol/append_progress_record.h)
// as the preparation runner reads them: its stages, phases, verdicts,
// recoveries, waits (APPEND_WAITING), report and end. Texts travel as
// written, escaped: the reader keeps them so, and the writer escapes a
// backslash again. Whatever a line holds, a record read from it is written
// as one line without a control byte that reads back; a line without
// backslashes or controls is written as a line that reads back as the very
// record, and written again the same; a wait reads back exactly, its word
// and its words in place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/protocol/append_progress_record.h"
#include "fuzz/fuzz_promises.h"

namespace {

using namespace morve::AppendProgressRecord;
using morve::fuzz::require;

bool plain(std::string_view line) {
  return std::none_of(line.begin(), line.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || byte == '\\';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<Record> record = readMachineLine(line);
  if (!record) return 0;
  const std::string written = machineLine(*record);
  require(written.find('\n') == std::string::npos && written.find('\r') == std::string::npos);
  require(std::none_of(written.begin(), written.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
  const std::optional<Record> again = readMachineLine(written);
  require(again.has_value());
  if (plain(line)) {
    require(machineLine(*again) == written);
    if (!std::holds_alternative<Report>(*record)) require(again == record);
  }
  if (const Waiting* waiting = std::get_if<Waiting>(&*record)) {
    require(again == record);
    require(waitOfWord(waitWord(waiting->wait)) == waiting->wait);
    require(written == line);
    const std::string words = waitingWords(*waiting);
    require(!words.empty() && words.find('\n') == std::string::npos);
  }
  return 0;
}
