// The append agreement's lines and the foreground grant.
#include "core/protocol/append_agreement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/json_fields.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve::AppendAgreement {

namespace {

// Holds for 64 characters of 0-9 and a-f. An upper-case digit is refused, so one digest has one
// accepted spelling.
bool lowerHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string plannedLine(const Json& record) { return std::string(plannedPrefix) + record.dump() + "\n"; }

std::optional<Json> readPlannedLine(std::string_view line) {
  if (!line.starts_with(plannedPrefix)) return std::nullopt;
  std::optional<Json> record = parseJsonStrict(line.substr(plannedPrefix.size()));
  if (!record || !record->is_object()) return std::nullopt;
  return record;
}

std::string goLine(const Go& go) {
  // Json keeps an object's keys sorted, so requestDigest is written before requestId although the
  // list names them the other way round.
  return std::string(goPrefix) + Json{{"requestId", go.requestId}, {"requestDigest", go.requestDigest}}.dump() + "\n";
}

std::optional<Go> readGoLine(std::string_view line) {
  // The size is checked before the parse, so an overlong line costs no JSON work.
  if (!line.starts_with(goPrefix) || line.size() > goLineBytes) return std::nullopt;
  const std::optional<Json> request = parseJsonStrict(line.substr(goPrefix.size()));
  // Exactly two members, together with the two lookups below, leaves no room for an unknown third
  // one.
  if (!request || !request->is_object() || request->size() != 2) return std::nullopt;
  const std::string* id = jsonTextMember(*request, "requestId");
  const std::string* digest = jsonTextMember(*request, "requestDigest");
  if (id == nullptr || !Uuid::parse(*id) || digest == nullptr || !lowerHexDigest(*digest)) return std::nullopt;
  return Go{*id, *digest};
}

std::string grantText(std::string_view requestId, pid_t pid) {
  return std::string(grantFileName) + " request=" + std::string(requestId) + " pid=" + std::to_string(pid) + "\n";
}

bool grantGiven(const std::filesystem::path& folder, std::string_view requestId, pid_t pid) {
  const std::filesystem::path path = folder / grantFileName;
  // The checks below run on this descriptor, not on the path, so the file examined is the file
  // read even if the name is replaced meanwhile.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0 || status.st_uid != ::getuid() || !S_ISREG(status.st_mode) ||
      status.st_size > static_cast<off_t>(grantBytes)) {
    return false;
  }
  char buffer[grantBytes];
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  // The whole content must match, so an empty file or one with an extra byte gives false. With a
  // 36-character UUID and a ten-digit pid the expected text is 23 + 9 + 36 + 5 + 10 + 1 = 84
  // bytes, which fits the buffer.
  return got >= 0 && std::string_view(buffer, static_cast<std::size_t>(got)) == grantText(requestId, pid);
}

}  // namespace morve::AppendAgreement
