#include "core/protocol/append_client_end.h"

#include <algorithm>

namespace morve {

namespace {

constexpr std::string_view kHead = "APPEND_CLIENT_ENDED operation=";
constexpr std::string_view kCause = " cause=";

bool oneWord(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
}

}  // namespace

std::string AppendClientEnd::line() const {
  return std::string(kHead) + operation + std::string(kCause) + cause;
}

std::optional<AppendClientEnd> AppendClientEnd::read(std::string_view line) {
  if (!line.starts_with(kHead)) return std::nullopt;
  const std::string_view rest = line.substr(kHead.size());
  const std::size_t at = rest.find(kCause);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view operation = rest.substr(0, at);
  const std::string_view cause = rest.substr(at + kCause.size());
  if (!oneWord(operation) || cause != kJournalIoFailure) return std::nullopt;
  return AppendClientEnd{std::string(operation), std::string(cause)};
}

}  // namespace morve
