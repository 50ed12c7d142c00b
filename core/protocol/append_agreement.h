// The user's agreement to an append, on its way from the runner to Marnock
// and from the application to the runtime client, defined once for both
// ends of each hop:
//
//   Marnock → runner (standard output, with --await-go):
//     APPEND_PLANNED <the plan's record: one JSON object on one line>
//   runner → Marnock (standard input, one line, at most 4096 bytes):
//     APPEND_GO {"requestDigest":"<64 lower-case hex>","requestId":"<UUID>"}
//   application → runtime client (the file "APPEND_ACTIVATION_GRANT" beside
//   the client's configuration, at most 128 bytes):
//     APPEND_ACTIVATION_GRANT request=<requestId> pid=<pid>
//
// Each line ends with one line feed. The JSON is compact with its keys in
// order (nlohmann's dump); its texts are escaped as JSON escapes them, so a
// line never holds a line feed of its own. The grant's request identifier
// is a UUID, its pid a decimal number: neither needs escaping.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/canonical_json.h"

namespace morve::AppendAgreement {

inline constexpr std::string_view plannedPrefix = "APPEND_PLANNED ";
inline constexpr std::string_view goPrefix = "APPEND_GO ";
inline constexpr std::size_t goLineBytes = 4096;
inline constexpr std::string_view grantFileName = "APPEND_ACTIVATION_GRANT";
inline constexpr std::size_t grantBytes = 128;

// The plan line for `record`, line feed included.
std::string plannedLine(const Json& record);
// The record of a plan line (without its line feed): nothing unless the
// line is the prefix and one JSON object.
std::optional<Json> readPlannedLine(std::string_view line);

// The request the user agreed to.
struct Go {
  std::string requestId;
  std::string requestDigest;
  bool operator==(const Go&) const = default;
};

// The go line for `go`, line feed included.
std::string goLine(const Go& go);
// The request of a go line (without its line feed): exactly "requestId" (a
// UUID) and "requestDigest" (64 lower-case hexadecimal digits), within
// goLineBytes; nothing for any other line.
std::optional<Go> readGoLine(std::string_view line);

// The grant's exact text for a request and the client it is given to.
std::string grantText(std::string_view requestId, pid_t pid);
// Whether the grant for `requestId` and `pid` stands in `folder`: a regular
// file of the real user, at most grantBytes, opened without following a
// link and without blocking (a FIFO in its place must not hold the reader),
// holding exactly grantText().
bool grantGiven(const std::filesystem::path& folder, std::string_view requestId, pid_t pid);

}  // namespace morve::AppendAgreement
