/*
 * Reads a probe transcript in two passes over its facts. parse first takes the lines one by one,
 * sorts each probe line by the key that marks its type and checks it alone; after the last line it
 * checks the facts against each other and against the status. Lines may therefore come in any
 * order, and a single refusal discards everything gathered so far.
 */
#include "core/protocol/probe_result.h"

#include <map>

#include "platform/canonical_json.h"
#include "platform/lines.h"
#include "platform/unicode.h"

namespace morve {

namespace {

// The blank at the end is part of the marker, so a line with a longer word in its place is not a
// probe line.
constexpr std::string_view kProbePrefix = "MORVE_PROBE_V1 ";

// The lines of `text`, split at every line-break character (empty pieces
// kept): LF, VT, FF, CR, U+0085, U+2028, U+2029.
std::vector<std::string_view> probeLines(std::string_view text) {
  // CR LF counts as two breaks with an empty piece between them, which parse skips because it
  // lacks the prefix.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t breakLength = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      breakLength = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      breakLength = 2;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      breakLength = 3;
    }
    if (breakLength == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  }
  // What follows the last break is a line too, so a transcript without a final line feed keeps its
  // last fact.
  lines.push_back(text.substr(start));
  return lines;
}

// An unsigned 64-bit number: digits with an optional "+"; a "-" only before
// a value of zero.
std::optional<std::uint64_t> unsignedNumber(std::string_view text) {
  bool minus = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    minus = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto value = parseStrictDecimal(text);
  if (!value || (minus && *value != 0)) return std::nullopt;
  return value;
}

// The length is counted in digits, two for each byte, which is why an odd one is refused: limits
// of 2 and 64 mean 1 to 32 bytes.
bool lowerHexOfLength(std::string_view text, std::size_t minimum, std::size_t maximum) {
  if (text.size() < minimum || text.size() > maximum || text.size() % 2 != 0) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool errorClassText(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

// a * b when it fits 64 bits.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

using Fields = std::map<std::string_view, std::string_view>;

// Equal size and the presence of each key leave no room for an extra one, provided that `keys` has
// no duplicates.
bool hasExactly(const Fields& fields, std::initializer_list<std::string_view> keys) {
  if (fields.size() != keys.size()) return false;
  for (const std::string_view key : keys) {
    if (!fields.contains(key)) return false;
  }
  return true;
}

// The block counts are not part of the result. They are kept until the last line is read, to check
// the byte figures against them.
struct Blocks {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t reserved = 0;
  std::uint64_t size = 0;
};

}  // namespace

std::optional<V2ProbeResult::Status> V2ProbeResult::statusFromRaw(std::string_view raw) {
  if (raw == "PASS") return Status::pass;
  if (raw == "OTHER") return Status::other;
  if (raw == "UNKNOWN") return Status::unknown;
  return std::nullopt;
}

std::string_view V2ProbeResult::rawValue(Status status) {
  switch (status) {
    case Status::pass:
      return "PASS";
    case Status::other:
      return "OTHER";
    case Status::unknown:
      break;
  }
  return "UNKNOWN";
}

std::optional<V2ProbeResult> V2ProbeResult::parse(ByteView transcript,
                                                  std::optional<std::uint64_t> expectedDeviceBytes) {
  if (transcript.size() > kMaxTranscriptBytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(transcript.data()), transcript.size());
  if (!isValidUtf8(text)) return std::nullopt;

  V2ProbeResult result;
  // A flag of its own is needed because result.status starts as unknown, which a STATUS line may
  // also say.
  bool statusSeen = false;
  std::optional<Blocks> blocks;
  for (const std::string_view line : probeLines(text)) {
    if (!line.starts_with(kProbePrefix)) continue;
    // `payload` lives for one turn of the loop, so texts that go into the result are copied into
    // strings of their own.
    const std::string payload = trimBlanks(line.substr(kProbePrefix.size()));

    Fields fields;
    for (std::string_view token : splitFields(payload, ' ')) {
      if (token.empty()) continue;
      // Leading '=' signs are dropped, and a token made of nothing else ends the reading.
      const std::size_t keyStart = token.find_first_not_of('=');
      if (keyStart == std::string_view::npos) return std::nullopt;
      token.remove_prefix(keyStart);
      // The first '=' divides the token, so a value may hold further ones: "A=B=C" is key "A" with
      // value "B=C".
      const std::size_t equals = token.find('=');
      if (equals == std::string_view::npos || equals == 0 || equals + 1 == token.size()) {
        return std::nullopt;
      }
      // emplace does not replace an existing key, so a key given twice on a line is refused
      // instead of one value winning.
      if (!fields.emplace(token.substr(0, equals), token.substr(equals + 1)).second) {
        return std::nullopt;
      }
    }

    // The marking key picks the branch, and hasExactly then refuses a line that mixes two types,
    // such as DEVICE_BYTES with STATUS. After it the lookups with [] find keys that exist.
    if (fields.contains("DEVICE_BYTES")) {
      if (!hasExactly(fields, {"DEVICE_BYTES"}) || result.deviceBytes) return std::nullopt;
      const auto bytes = unsignedNumber(fields["DEVICE_BYTES"]);
      if (!bytes || *bytes == 0) return std::nullopt;
      result.deviceBytes = bytes;
    } else if (fields.contains("FS_BLOCKS")) {
      if (!hasExactly(fields, {"FS_BLOCKS", "FREE_BLOCKS", "RESERVED_BLOCKS", "BLOCK_SIZE"}) ||
          blocks) {
        return std::nullopt;
      }
      const auto total = unsignedNumber(fields["FS_BLOCKS"]);
      const auto free = unsignedNumber(fields["FREE_BLOCKS"]);
      const auto reserved = unsignedNumber(fields["RESERVED_BLOCKS"]);
      const auto size = unsignedNumber(fields["BLOCK_SIZE"]);
      if (!total || !free || !reserved || !size || *total == 0 || *size == 0 || *total < *free ||
          *total < *reserved) {
        return std::nullopt;
      }
      blocks = Blocks{*total, *free, *reserved, *size};
    } else if (fields.contains("FILESYSTEM")) {
      if (!hasExactly(fields, {"FILESYSTEM", "TOTAL_BYTES", "USED_BYTES", "FREE_BYTES",
                               "AVAILABLE_BYTES"}) ||
          result.filesystem) {
        return std::nullopt;
      }
      const std::string_view name = fields["FILESYSTEM"];
      const auto total = unsignedNumber(fields["TOTAL_BYTES"]);
      const auto used = unsignedNumber(fields["USED_BYTES"]);
      const auto free = unsignedNumber(fields["FREE_BYTES"]);
      const auto available = unsignedNumber(fields["AVAILABLE_BYTES"]);
      // free is held against total before the subtraction, which could otherwise wrap. With a
      // total of 1000 and 400 free, used must be 600 and available at most 400.
      if ((name != "EXT2" && name != "EXT3") || !total || !used || !free || !available ||
          *total == 0 || *total < *used || *total < *free || *used != *total - *free ||
          *available > *free) {
        return std::nullopt;
      }
      result.filesystem = std::string(name);
      result.totalBytes = total;
      result.usedBytes = used;
      result.freeBytes = free;
      result.availableBytes = available;
    } else if (fields.contains("LABEL_HEX")) {
      if (!hasExactly(fields, {"LABEL_HEX"}) || result.labelHex) return std::nullopt;
      if (!lowerHexOfLength(fields["LABEL_HEX"], 2, 64)) return std::nullopt;
      result.labelHex = std::string(fields["LABEL_HEX"]);
    } else if (fields.contains("ENTRY_HEX")) {
      // Entry lines may repeat, unlike the others, but one more than kMaxEntries refuses the
      // transcript instead of shortening the list.
      if (!hasExactly(fields, {"ENTRY_HEX", "KIND", "DCP_LIKE"}) ||
          result.entries.size() >= kMaxEntries) {
        return std::nullopt;
      }
      const std::string_view kind = fields["KIND"];
      const std::string_view dcpLike = fields["DCP_LIKE"];
      if (!lowerHexOfLength(fields["ENTRY_HEX"], 2, 510) ||
          (kind != "FILE" && kind != "DIR" && kind != "LINK") ||
          (dcpLike != "0" && dcpLike != "1") || (dcpLike == "1" && kind != "DIR")) {
        return std::nullopt;
      }
      result.entries.push_back(
          Entry{std::string(fields["ENTRY_HEX"]), std::string(kind), dcpLike == "1"});
    } else if (fields.contains("STATUS")) {
      if (!hasExactly(fields, {"STATUS", "ERROR"}) || statusSeen) return std::nullopt;
      const auto status = statusFromRaw(fields["STATUS"]);
      if (!status || !errorClassText(fields["ERROR"])) return std::nullopt;
      result.status = *status;
      result.errorClass = std::string(fields["ERROR"]);
      statusSeen = true;
    } else {
      // A probe line without a known marking key, an empty one included, is refused.
      return std::nullopt;
    }
  }

  if (!statusSeen) return std::nullopt;
  // Applies whatever the status is. A transcript without a device line compares unequal as well,
  // since an empty optional never equals a number.
  if (expectedDeviceBytes && result.deviceBytes != expectedDeviceBytes) return std::nullopt;
  if (result.status == Status::pass) {
    if (result.errorClass != "NONE" || !result.deviceBytes || !result.filesystem || !blocks) {
      return std::nullopt;
    }
    // totalBytes is set together with filesystem, so the test above covers this access.
    if (*result.deviceBytes < *result.totalBytes) return std::nullopt;
    // Reserved blocks may outnumber the free ones, and the difference would then wrap: 500 free
    // and 50 reserved leave 450, while 30 free and 50 reserved leave 0.
    const std::uint64_t available =
        blocks->reserved < blocks->free ? blocks->free - blocks->reserved : 0;
    const auto totalProduct = product(blocks->total, blocks->size);
    const auto freeProduct = product(blocks->free, blocks->size);
    const auto availableProduct = product(available, blocks->size);
    // The two lines must tell the same sizes: 1000 blocks of 4096 bytes need TOTAL_BYTES=4096000,
    // and 450 available ones need AVAILABLE_BYTES=1843200. A product beyond 64 bits is refused.
    if (!totalProduct || !freeProduct || !availableProduct ||
        *result.totalBytes != *totalProduct || *result.freeBytes != *freeProduct ||
        *result.availableBytes != *availableProduct) {
      return std::nullopt;
    }
  } else {
    // A probe that did not pass must name an error and may not claim a file system or entries; a
    // device size and a label are still accepted.
    if (result.errorClass == "NONE" || result.filesystem || blocks || !result.entries.empty()) {
      return std::nullopt;
    }
  }
  return result;
}

}  // namespace morve
