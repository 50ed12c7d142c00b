// Escaping outside text for Marnock's lines.
#include "coordinator/printed_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/unicode.h"

namespace morve::coordinator {

namespace {

// The largest 64-bit byte count is about 17592186044416.0 in MiB, 16 characters, so 32 bytes hold
// the sizes and rates printed here.
std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The scalar of the well-formed UTF-8 sequence at the start of `text` and its
// length; a length of 0 for an ill-formed one.
struct Decoded {
  char32_t scalar = 0;
  std::size_t length = 0;
};

// `text` must not be empty, since its first byte is read at once. The lead byte sets the
// sequence's length, its own payload bits and the smallest scalar that length may encode; each
// further byte adds six bits. C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9 with length 2.
Decoded decodeOne(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t scalar = 0;
  char32_t smallest = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, scalar = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, scalar = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, scalar = lead & 0x07, smallest = 0x10000;
  } else {
    return {};
  }
  // A sequence cut off by the end of `text` stops here, before the loop could read past the view.
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    scalar = (scalar << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF count as ill-formed: C1 9C would give
  // 0x5C, a backslash spelled in two bytes, but that lies below 0x80 and is refused.
  if (scalar < smallest || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {};
  return {scalar, length};
}

bool breaksOrDisguisesALine(char32_t scalar) {
  return scalar == U'\\' || scalar == 0x2028 || scalar == 0x2029 || isControlOrFormat(scalar);
}

void appendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    // Taken as unsigned, because a negative char would index before the start of kHex.
    const auto value = static_cast<std::uint8_t>(c);
    out += "\\x";
    out += kHex[value >> 4];
    out += kHex[value & 0x0F];
  }
}

std::string escapeForALine(std::string_view text, bool keepBackslash) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded decoded = decodeOne(text);
    // An ill-formed start gives up one byte only, so decoding resumes at the very next one: the
    // byte C3 followed by "A" becomes "\xc3A".
    const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
    const std::string_view sequence = text.substr(0, length);
    const bool kept = keepBackslash && decoded.length == 1 && decoded.scalar == U'\\';
    if (!kept && (decoded.length == 0 || breaksOrDisguisesALine(decoded.scalar))) {
      appendEscaped(out, sequence);
    } else {
      out += sequence;
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) { return escapeForALine(text, false); }

std::string printableEscaped(std::string_view text) { return escapeForALine(text, true); }

std::string mebibytesText(std::uint64_t bytes) {
  return oneDecimal(static_cast<double>(bytes) / (1024.0 * 1024.0)) + " MiB";
}

bool progressLineDue(double secondsSinceShown, std::uint64_t done, std::uint64_t shownBytes, std::uint64_t total) {
  constexpr double kEverySeconds = 4;
  // Besides holding back repeats, this keeps the unsigned subtraction below from wrapping. With a
  // total of 1000 and a line shown at 250, the next is due at 350, or after 4 seconds with any
  // advance.
  if (done <= shownBytes) return false;
  return secondsSinceShown >= kEverySeconds || done - shownBytes >= std::max<std::uint64_t>(total / 10, 1);
}

std::string progressText(std::string_view what, std::uint64_t done, std::uint64_t total, ProgressSoFar sofar) {
  constexpr double kMiB = 1024.0 * 1024.0;
  // An empty total counts as complete, which avoids a division by zero.
  const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
  std::string text = std::string(what) + " " + std::to_string(static_cast<int>(percent + 0.5)) + "% (" +
                     oneDecimal(static_cast<double>(done) / kMiB) + " of " +
                     oneDecimal(static_cast<double>(total) / kMiB) + " MiB";
  // Both conditions keep the rate above zero for the division below; 30 MiB left at 4 MiB/s is 7.5
  // s, shown as 8.
  if (sofar.seconds >= 1 && sofar.bytes > 0) {
    const double rate = static_cast<double>(sofar.bytes) / sofar.seconds;
    text += ", " + oneDecimal(rate / kMiB) + " MiB/s";
    if (done < total) {
      text += ", about " + std::to_string(static_cast<long long>(static_cast<double>(total - done) / rate + 0.5)) +
              " s left";
    }
  }
  return text + ")";
}

}  // namespace morve::coordinator
