/*
 * Takes the console's active user from the seat state file and the lowest ordinary uid from
 * login.defs, then combines the two into one decision. Both files are read afresh on each call, so
 * an answer holds only for that moment.
 */
#include "platform/console_seat.h"

#include <fstream>
#include <sstream>
#include <string>

#include "platform/lines.h"
#include "platform/paths.h"

namespace morve {

namespace {

constexpr std::string_view kSeatFile = "/run/systemd/seats/seat0";
constexpr std::string_view kActiveUser = "ACTIVE_UID=";
constexpr unsigned long long kLargestUid = 0xFFFFFFFEull;  // (uid_t)-1 is no user
constexpr uid_t kNobody = 65534;

std::optional<uid_t> decimalUid(std::string_view text) {
  // At most ten digits keep std::stoull from overflowing, since 9999999999 fits in 64 bits; the
  // range check below then refuses 4294967295 and above.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const unsigned long long value = std::stoull(std::string(text));
  if (value > kLargestUid) return std::nullopt;
  return static_cast<uid_t>(value);
}

}  // namespace

std::optional<uid_t> activeSeatUser(std::string_view seatFile) {
  std::optional<uid_t> user;
  for (const std::string_view line : splitLines(seatFile)) {
    // A later line replaces the earlier result even when its value is malformed, so a valid uid
    // followed by "ACTIVE_UID=x" yields nothing.
    if (line.starts_with(kActiveUser)) user = decimalUid(line.substr(kActiveUser.size()));
  }
  return user;
}

std::optional<uid_t> consoleSeatUser() {
  std::ifstream file(underSystemRoot(kSeatFile));
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return activeSeatUser(text.str());
}

uid_t ordinaryUserMinimum() {
  std::ifstream defs(underSystemRoot("/etc/login.defs"));
  std::string line;
  while (std::getline(defs, line)) {
    std::istringstream words(line);
    std::string key;
    unsigned long value = 0;
    if (words >> key >> value && key == "UID_MIN") return static_cast<uid_t>(value);
  }
  return 1000;
}

std::optional<uid_t> ordinaryConsoleUser() {
  const std::optional<uid_t> user = consoleSeatUser();
  if (!user || *user < ordinaryUserMinimum() || *user == kNobody) return std::nullopt;
  return user;
}

}  // namespace morve
