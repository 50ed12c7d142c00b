/*
 * Draws, reads and prints 16-byte identifiers. Uuid::random fills the bytes from the kernel and
 * then overwrites the version and variant bits, while parse and the two printers convert between
 * the bytes and the dashed text.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cctype>

#include "platform/errno_text.h"
#include "platform/facility_error.h"

namespace morve {

const char* name(RandomSourceErrorCode) { return "unreadable"; }

void fillRandom(std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // May deliver fewer bytes than asked, so the next call continues at `filled`. With flags 0 it
    // blocks until the kernel's generator has been seeded.
    const ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw RandomSourceError(RandomSourceErrorCode::unreadable, "getrandom: " + errnoDescription(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
}

Uuid Uuid::random() {
  Uuid uuid;
  fillRandom(uuid.bytes.data(), uuid.bytes.size());
  // The high half becomes version 4 and the low half stays random: 0xab turns into 0x4b.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
  // The top two bits become binary 10: 0xff turns into 0xbf.
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
  return uuid;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::string format(const Uuid& uuid, const char* digits) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // Counts bytes where isDashPosition counts characters: the dash before byte 6 follows 12
    // digits and one dash, at index 13. Change both together.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[uuid.bytes[i] >> 4]);
    out.push_back(digits[uuid.bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // With 36 characters and four dashes, exactly 32 digits remain, so `nibble / 2` stays within 0
  // to 15.
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    std::uint8_t& byte = uuid.bytes[nibble / 2];
    // The first digit of a pair sets the byte, the second is added: "4b" gives 0x40, then 0x4b.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
    ++nibble;
  }
  return uuid;
}

std::string Uuid::lowercase() const { return format(*this, "0123456789abcdef"); }
std::string Uuid::uppercase() const { return format(*this, "0123456789ABCDEF"); }

}  // namespace morve
