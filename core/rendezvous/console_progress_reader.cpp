/*
 * Turns a growing guest console into one stage and byte count. read() cuts the newly completed
 * lines out of the console and passes them to readLine(), which keeps flags and counters for the
 * event kinds it knows; progress() derives the stage from that state without changing it. The
 * state only makes sense for one console, so a reader must be fed the same text from its start on.
 * V2GuestVisualProgressReader runs the same path once over a finished text.
 */
#include "core/rendezvous/console_progress_reader.h"

#include <algorithm>

#include "core/model/carrier_progress.h"
#include "platform/lines.h"
#include "platform/canonical_json.h"

namespace morve {

namespace {

// The value of `key` on one line: the only space-separated piece beginning
// "key=", followed by ASCII digits that fit 64 bits.
std::optional<std::uint64_t> decimal(std::string_view line, std::string_view key) {
  std::optional<std::string_view> value;
  int found = 0;
  for (const std::string_view piece : splitFields(line, ' ')) {
    // The size test comes first so that piece[key.size()] exists. Requiring '=' right after the
    // key keeps a longer key that merely starts the same way from matching.
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=') {
      ++found;
      value = piece.substr(key.size() + 1);
    }
  }
  if (found != 1 || value->empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With number 1844674407370955161 a digit 5 still fits,
    // since (UINT64_MAX - 5) / 10 is that same number; a digit 6 gives a limit one lower and
    // yields nothing.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

bool knownPrefix(std::string_view prefix) { return prefix == "ALPHA_EVENT" || prefix == "NATIVE_APPEND_EVENT"; }

}  // namespace

ConsoleProgressReader::ConsoleProgressReader(std::string_view eventPrefix, bool requiresFormat)
    : prefix_(eventPrefix), requiresFormat_(requiresFormat) {}

void ConsoleProgressReader::read(ByteView console) {
  while (position_ < console.size()) {
    const auto begin = console.begin() + static_cast<std::ptrdiff_t>(position_);
    const auto feed = std::find(begin, console.end(), std::uint8_t{'\n'});
    if (feed == console.end()) return;
    const std::string_view raw(reinterpret_cast<const char*>(&*begin), static_cast<std::size_t>(feed - begin));
    // Steps over the line and its feed. For "A\nB" the position becomes 2, and "B" waits there
    // until a later call brings its feed.
    position_ += raw.size() + 1;
    complete_ = true;
    // A line feed is never part of a longer UTF-8 sequence: the text is
    // UTF-8 exactly when each of its lines is.
    if (invalid_ || !isValidUtf8(raw)) {
      // Invalid text is final: later lines are stepped over unread and progress() gives nothing
      // from then on.
      invalid_ = true;
      continue;
    }
    std::string line(raw);
    std::erase(line, '\r');
    if (!line.empty()) readLine(line);
  }
}

void ConsoleProgressReader::readLine(std::string_view line) {
  // The prefix must be a whole word, so "ALPHA_EVENTS X" is ignored. The length test guards the
  // index after it.
  if (!line.starts_with(prefix_) || line.size() == prefix_.size() || line[prefix_.size()] != ' ') return;
  const std::string_view event = line.substr(prefix_.size() + 1);
  // The last line of a kind counts, even when it yields no value.
  if (event.starts_with("TARGET_BOUND=")) {
    bound_ = true;
  } else if (event == "FORMAT_READY") {
    formatted_ = true;
  } else if (event.starts_with("COPY_PROGRESS ")) {
    copied_ = decimal(event, CarrierProgress::kCopiedBytesKey).value_or(0);
  } else if (event.starts_with("VERIFY_PROGRESS ")) {
    verified_ = decimal(event, CarrierProgress::kVerifiedBytesKey).value_or(0);
  } else if (event.starts_with("VERIFY_READ_PROGRESS ")) {
    readBack_ = decimal(event, CarrierProgress::kReadBytesKey).value_or(0);
  }
}

std::optional<V2GuestVisualProgress> ConsoleProgressReader::progress(std::string_view role,
                                                                     std::uint64_t totalBytes) const {
  using CarrierProgress::Stage;
  if (totalBytes == 0 || !knownPrefix(prefix_) || !complete_ || invalid_) return std::nullopt;
  const auto sample = [&](Stage stage, std::uint64_t done) -> std::optional<V2GuestVisualProgress> {
    // A count equal to the total is still given; one byte more yields nothing rather than a capped
    // value.
    if (done > totalBytes) return std::nullopt;
    return V2GuestVisualProgress{std::string(CarrierProgress::stageWord(stage)), done, totalBytes};
  };
  if (role == "write") {
    // The stages are tested in the order they happen, so copied bytes are not shown before the
    // format line has been read. Without format stages a writer is in the copying stage from its
    // first complete line.
    if (requiresFormat_ && !bound_) return sample(Stage::preparing, 0);
    if (requiresFormat_ && !formatted_) return sample(Stage::formatting, 0);
    return sample(Stage::copying, copied_);
  }
  if (role != "verify" || verified_ > totalBytes || readBack_ > totalBytes) return std::nullopt;
  // The two verify counters are alternatives, not parts of a sum: 100 verified and 300 read back
  // of 1000 show as 300.
  return sample(Stage::verifying, std::max(verified_, readBack_));
}

std::optional<V2GuestVisualProgress> V2GuestVisualProgressReader::parse(ByteView console, std::string_view role,
                                                                        std::uint64_t totalBytes,
                                                                        std::string_view eventPrefix,
                                                                        bool requiresFormat) {
  ConsoleProgressReader reader(eventPrefix, requiresFormat);
  reader.read(console);
  return reader.progress(role, totalBytes);
}

}  // namespace morve
