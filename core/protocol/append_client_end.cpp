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

namespace {

constexpr std::string_view kRecoveredHead = "APPEND_CLIENT_RECOVERED operation=";
constexpr std::string_view kEarlier = " earlier=";
constexpr std::string_view kJournal = " journal=";

}  // namespace

std::string AppendClientRecovered::line() const {
  std::string ids;
  for (const std::string& id : earlier) ids += (ids.empty() ? "" : ",") + id;
  return std::string(kRecoveredHead) + operation + std::string(kEarlier) + ids + std::string(kJournal) +
         (journalReplayed ? "REPLAYED" : "CLEAN");
}

std::optional<AppendClientRecovered> AppendClientRecovered::read(std::string_view line) {
  if (!line.starts_with(kRecoveredHead)) return std::nullopt;
  const std::string_view rest = line.substr(kRecoveredHead.size());
  const std::size_t earlierAt = rest.find(kEarlier);
  const std::size_t journalAt = rest.find(kJournal);
  if (earlierAt == std::string_view::npos || journalAt == std::string_view::npos || journalAt < earlierAt) {
    return std::nullopt;
  }
  AppendClientRecovered record;
  const std::string_view operation = rest.substr(0, earlierAt);
  const std::string_view ids = rest.substr(earlierAt + kEarlier.size(), journalAt - earlierAt - kEarlier.size());
  const std::string_view journal = rest.substr(journalAt + kJournal.size());
  if (!oneWord(operation) || !oneWord(ids) || (journal != "REPLAYED" && journal != "CLEAN")) return std::nullopt;
  record.operation = std::string(operation);
  record.journalReplayed = journal == "REPLAYED";
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = ids.find(',', start);
    const std::string_view id = ids.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (id.empty()) return std::nullopt;
    record.earlier.emplace_back(id);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return record;
}

}  // namespace morve
