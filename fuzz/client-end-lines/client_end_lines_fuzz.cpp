// The runtime client's lines as Marnock's append mode reads them: the
// client's end and its recovery, the append's terminal and activation
// request, and the "key=value" fields of every result line. Whatever a
// line holds, a record read from it is written back as exactly that line
// (or, for a recovery, as a line that reads back the same record), and a
// count among a line's fields is its digits' worth.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocol/append_client_end.h"
#include "core/protocol/client_result_line.h"
#include "fuzz/fuzz_promises.h"

namespace {

using namespace morve;
using morve::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const std::optional<AppendClientEnd> end = AppendClientEnd::read(line)) {
    require(end->line() == line);
    require(end->cause == AppendClientEnd::kJournalIoFailure);
  }
  if (const std::optional<AppendClientRecovered> recovered = AppendClientRecovered::read(line)) {
    require(AppendClientRecovered::read(recovered->line()) == recovered);
    require(!recovered->operation.empty());
  }
  if (const std::optional<std::string_view> json = ClientResultLine::appendTerminalJson(line)) {
    require(ClientResultLine::appendTerminal(*json) == line);
  }
  if (const std::optional<std::string_view> json = ClientResultLine::activationRequestJson(line)) {
    require(ClientResultLine::activationRequest(*json) == line);
  }
  if (const std::optional<ClientResultLine::Fields> fields = ClientResultLine::Fields::of(line)) {
    if (const std::optional<std::uint64_t> number = fields->number(ClientResultLine::kCompletedKey)) {
      // Decimal digits only (leading zeros allowed), worth exactly the number.
      const std::string& digits = *fields->find(ClientResultLine::kCompletedKey);
      const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
      require(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
              digits.substr(first) == std::to_string(*number));
    }
    const std::string* operation = fields->find(ClientResultLine::kOperationKey);
    require(operation == nullptr || fields->ofOperation(*operation));
  }
  return 0;
}
