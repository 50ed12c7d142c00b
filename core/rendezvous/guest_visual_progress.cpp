#include "core/rendezvous/guest_visual_progress.h"

#include <algorithm>
#include <vector>

#include "core/rendezvous/guest_transcript.h"
#include "platform/lines.h"

namespace morve {

namespace {

// The value of `key` on one line: the only space-separated piece beginning
// "key=", followed by ASCII digits that fit 64 bits.
std::optional<std::uint64_t> decimal(std::string_view line, std::string_view key) {
  std::optional<std::string_view> value;
  int found = 0;
  for (const std::string_view piece : splitFields(line, ' ')) {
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
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// The value of `key` on the last line beginning `prefix`; 0 without such a
// line or when that line yields none.
std::uint64_t lastValue(const std::vector<std::string_view>& lines, const std::string& prefix,
                        std::string_view key) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->starts_with(prefix)) return decimal(*line, key).value_or(0);
  }
  return 0;
}

}  // namespace

std::optional<V2GuestVisualProgress> V2GuestVisualProgressReader::parse(ByteView console,
                                                                  std::string_view role,
                                                                  std::uint64_t totalBytes,
                                                                  std::string_view eventPrefix,
                                                                  bool requiresFormat) {
  if (totalBytes == 0) return std::nullopt;
  if (role != "write" && role != "verify") return std::nullopt;
  if (eventPrefix != "ALPHA_EVENT" && eventPrefix != "NATIVE_APPEND_EVENT") return std::nullopt;
  const auto lastFeed = std::find(console.rbegin(), console.rend(), std::uint8_t{'\n'});
  if (lastFeed == console.rend()) return std::nullopt;
  const ByteView complete = console.first(static_cast<std::size_t>(console.rend() - lastFeed));
  const auto text = guest_transcript_detail::utf8Text(complete);
  if (!text) return std::nullopt;
  std::string storage;
  const auto lines = guest_transcript_detail::splitLines(*text, storage);
  const std::string prefix(eventPrefix);

  if (role == "write") {
    if (requiresFormat) {
      const bool bound = std::any_of(lines.begin(), lines.end(), [&](std::string_view l) {
        return l.starts_with(prefix + " TARGET_BOUND=");
      });
      if (!bound) return V2GuestVisualProgress{"PREPARING", 0, totalBytes};
      const bool formatted = std::any_of(lines.begin(), lines.end(), [&](std::string_view l) {
        return l == prefix + " FORMAT_READY";
      });
      if (!formatted) return V2GuestVisualProgress{"FORMATTING", 0, totalBytes};
    }
    const std::uint64_t copied = lastValue(lines, prefix + " COPY_PROGRESS ", "total_copied_bytes");
    if (copied > totalBytes) return std::nullopt;
    return V2GuestVisualProgress{"COPYING", copied, totalBytes};
  }
  const std::uint64_t verified = lastValue(lines, prefix + " VERIFY_PROGRESS ", "verified_bytes");
  const std::uint64_t read = lastValue(lines, prefix + " VERIFY_READ_PROGRESS ", "read_bytes");
  if (verified > totalBytes || read > totalBytes) return std::nullopt;
  return V2GuestVisualProgress{"VERIFYING", std::max(verified, read), totalBytes};
}

}  // namespace morve
