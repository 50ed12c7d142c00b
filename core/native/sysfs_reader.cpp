/*
 * Opens small kernel attribute files relative to a directory descriptor and turns their text into
 * checked values. File contents come through one bounded read that drops a final newline, and the
 * positive-number reader builds on it; the USB ID and port parsers take text that has already been
 * read. Missing, malformed or out-of-range input ends as an empty optional, so callers test for
 * presence instead of handling error codes.
 */
#include "core/native/sysfs_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/canonical_json.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

constexpr std::size_t kMaxUsbPortLevels = 7;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads up to `limit` bytes; a longer file shows as `limit` bytes read.
std::optional<std::string> readAtMost(int fd, std::size_t limit) {
  std::string text(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t count = ::read(fd, text.data() + filled, limit - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  text.resize(filled);
  return text;
}

}  // namespace

std::optional<std::string> readSysfsValue(int directoryFd, const char* relativePath) {
  // O_NONBLOCK keeps a planted FIFO from stalling the open; it is refused below.
  const UniqueFd fd(::openat(directoryFd, relativePath,
                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // One byte beyond the cap is requested so that a file of exactly 4096 bytes can be told from a
  // longer one: 4097 bytes read means refusal.
  auto text = readAtMost(fd.get(), kSysfsValueCap + 1);
  if (!text || text->size() > kSysfsValueCap) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

bool sysfsFileExists(int directoryFd, const char* relativePath) {
  struct stat status {};
  return ::fstatat(directoryFd, relativePath, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode);
}

std::optional<std::uint64_t> readSysfsPositive(int directoryFd, const char* relativePath,
                                               std::uint64_t maximum) {
  const auto text = readSysfsValue(directoryFd, relativePath);
  if (!text) return std::nullopt;
  const auto number = parseStrictDecimal(*text, maximum);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

std::optional<std::uint32_t> parseUsbId(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!isHexDigit(c)) return std::nullopt;
    // Setting bit 0x20 folds upper case onto lower, so 'B' and 'b' both give 11. "1a2B" builds up
    // as 1, 26, 418, 6699.
    const std::uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> parseUsbPorts(std::string_view text) {
  std::vector<std::uint8_t> ports;
  while (true) {
    const auto dot = text.find('.');
    const auto port = parseStrictDecimal(text.substr(0, dot), 255);
    // The level count is tested before the push, so a seventh port is kept and an eighth refuses
    // the whole path.
    if (!port || *port == 0 || ports.size() == kMaxUsbPortLevels) return std::nullopt;
    ports.push_back(static_cast<std::uint8_t>(*port));
    if (dot == std::string_view::npos) return ports;
    // Drops the port just read and its dot: "2.3" leaves "3", and the result is {2, 3}.
    text.remove_prefix(dot + 1);
  }
}

}  // namespace morve
