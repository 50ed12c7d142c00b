/*
 * Turns three kinds of one-line message about an append into text and back. Each record type pairs
 * a writer with a reader that checks its own opening words first, and these differ, so at most one
 * reader accepts a given line. The readers cut the rest into words or at a fixed key, check each
 * value, and give nothing at the first mismatch. The recovery and wait readers finish by writing
 * the record again and comparing it with the input, so a change to either writer also changes what
 * its reader accepts.
 */
#include "core/protocol/append_client_end.h"

#include <algorithm>
#include <charconv>

#include "core/protocol/id_list.h"
#include "platform/lines.h"

namespace morve {

namespace {

constexpr std::string_view kHead = "APPEND_CLIENT_ENDED operation=";
constexpr std::string_view kCause = " cause=";

// Accepts bytes 0x21 to 0x7e, so a space, a control byte or a byte of a UTF-8 sequence makes the
// text no word. The writers do not check this: an operation with a space in it would be written,
// then refused on reading.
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
  // The first " cause=" is the separator, since an operation that passes oneWord holds no space.
  // Anything after the cause stays part of it and fails the comparison with the two known words.
  const std::size_t at = rest.find(kCause);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view operation = rest.substr(0, at);
  const std::string_view cause = rest.substr(at + kCause.size());
  if (!oneWord(operation) || (cause != kJournalIoFailure && cause != kDaemonLost)) return std::nullopt;
  return AppendClientEnd{std::string(operation), std::string(cause)};
}

namespace {

constexpr std::string_view kRecoveredHead = "APPEND_CLIENT_RECOVERED operation=";

// The key carries its own "=", and an empty value counts as missing: "wait=PHASE" with the key
// "wait=" gives "PHASE", while "wait=" alone gives nothing.
std::optional<std::string_view> valueOf(std::string_view word, std::string_view key) {
  if (!word.starts_with(key) || word.size() <= key.size()) return std::nullopt;
  return word.substr(key.size());
}

// An empty `ids` is among anything, so a list left out of the line passes the checks that use
// this.
bool allAmong(const std::vector<std::string>& ids, const std::vector<std::string>& among) {
  return std::all_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return std::find(among.begin(), among.end(), id) != among.end(); });
}

}  // namespace

// An empty optional list is left out with its key, while `earlier` and `journal` are written in
// every case. The reader's final comparison depends on this order and on these single spaces.
std::string AppendClientRecovered::line() const {
  return std::string(kRecoveredHead) + operation + " earlier=" + joinedIds(earlier) +
         " journal=" + (journalReplayed ? "REPLAYED" : "CLEAN") + (kept.empty() ? "" : " kept=" + joinedIds(kept)) +
         (notFound.empty() ? "" : " not_found=" + joinedIds(notFound)) +
         (leftAlone.empty() ? "" : " left_alone=" + joinedIds(leftAlone));
}

std::optional<AppendClientRecovered> AppendClientRecovered::read(std::string_view line) {
  if (!line.starts_with(kRecoveredHead)) return std::nullopt;
  const std::vector<std::string_view> words = splitWords(line.substr(kRecoveredHead.size()), ' ');
  // Three words are required (operation, earlier, journal) and up to three optional lists may
  // follow, hence 3 to 6.
  if (words.size() < 3 || words.size() > 6 || !oneWord(words[0])) return std::nullopt;
  const auto earlier = valueOf(words[1], "earlier=");
  const auto journal = valueOf(words[2], "journal=");
  // `next` is the position of the first optional word and is handed from call to call, so the
  // calls must stay in the order in which line() writes the lists.
  std::size_t next = 3;
  std::optional<std::vector<std::string>> kept = optionalIds(words, next, "kept=");
  std::optional<std::vector<std::string>> notFound = optionalIds(words, next, "not_found=");
  std::optional<std::vector<std::string>> leftAlone = optionalIds(words, next, "left_alone=");
  std::optional<std::vector<std::string>> ids = earlier ? idsOf(*earlier) : std::nullopt;
  if (!ids || !journal || (*journal != "REPLAYED" && *journal != "CLEAN") || !kept || !notFound || !leftAlone) {
    return std::nullopt;
  }
  AppendClientRecovered record{std::string(words[0]), std::move(*ids), *journal == "REPLAYED", std::move(*kept),
                               std::move(*notFound), std::move(*leftAlone)};
  // Only an attempt being brought back can have had its commit finished, by
  // a replay, or its stage not found; never both.
  const bool consistent = allAmong(record.kept, record.earlier) && allAmong(record.notFound, record.earlier) &&
                          allAmong(record.leftAlone, record.notFound) &&
                          std::none_of(record.kept.begin(), record.kept.end(), [&](const std::string& id) {
                            // An attempt cannot be in both lists: with earlier=a,b and
                            // journal=REPLAYED, kept=a not_found=b is accepted, but kept=a
                            // not_found=a is refused.
                            return std::find(record.notFound.begin(), record.notFound.end(), id) !=
                                   record.notFound.end();
                          }) &&
                          (record.kept.empty() || record.journalReplayed);
  // Writing the record again catches what the steps above let through: a word that no list took is
  // absent from record.line(), so the two texts differ.
  if (!consistent || record.line() != line) return std::nullopt;
  return record;
}

namespace {

constexpr std::string_view kWaitHead = "APPEND_CLIENT_WAIT operation=";

// Takes an optional so that a missing field from valueOf passes straight through. The number must
// fill the whole text: "12x" stops before the end, "-5" does not parse as unsigned, and a value
// above 64 bits reports an error. "007" does give 7 here; the comparison in AppendClientWait::read
// refuses it.
std::optional<std::uint64_t> seconds(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::string AppendClientWait::line() const {
  return std::string(kWaitHead) + operation + " wait=" + std::string(AppendProgressRecord::waitWord(waiting.wait)) +
         " waited=" + std::to_string(waiting.waited) + " limit=" + std::to_string(waiting.limit);
}

std::optional<AppendClientWait> AppendClientWait::read(std::string_view line) {
  if (!line.starts_with(kWaitHead)) return std::nullopt;
  const std::vector<std::string_view> words = splitWords(line.substr(kWaitHead.size()), ' ');
  if (words.size() != 4 || !oneWord(words[0])) return std::nullopt;
  const auto word = valueOf(words[1], "wait=");
  // An unknown wait word gives nothing, as a missing field does, so the one test below covers
  // both.
  const std::optional<AppendProgressRecord::Wait> wait = word ? AppendProgressRecord::waitOfWord(*word) : std::nullopt;
  const std::optional<std::uint64_t> waited = seconds(valueOf(words[2], "waited="));
  const std::optional<std::uint64_t> limit = seconds(valueOf(words[3], "limit="));
  if (!wait || !waited || !limit) return std::nullopt;
  AppendClientWait record{std::string(words[0]), {*wait, *waited, *limit}};
  // One spelling only: no sign, no leading zero, no second space.
  if (record.line() != line) return std::nullopt;
  return record;
}

}  // namespace morve
