// The framing of the preparation runner's contract with the application,
// runner side: after its start-up line the runner reads one JSON request per
// line from standard input and answers each with exactly one JSON line on
// standard output that carries the request's "requestId" (and its
// "selectionGeneration") and "accepted".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace morve::runner {

// The application never sends a longer frame (newline included).
inline constexpr std::size_t kLargestRequestFrame = 262144;

// {"accepted": true, "workspaceReady": true}.
nlohmann::json startupLine();

enum class LineRead { line, end, tooLong, failed };

// Reads the next line from blocking `fd` into `line` (without its newline),
// keeping what follows in `buffer`. `tooLong` once more than
// kLargestRequestFrame bytes came without a newline.
LineRead readRequestLine(int fd, std::string& buffer, std::string& line);

// Writes `reply` as one compact line; false when the reader went away.
bool writeLine(int fd, const nlohmann::json& reply);

// The reply's binding to `request`: its "requestId" and "selectionGeneration"
// when the request had them.
nlohmann::json replyEnvelope(const nlohmann::json& request);

// The contract's error reply: the envelope, "accepted" false and the
// diagnostic.
nlohmann::json refusal(const nlohmann::json& request, const std::string& diagnostic);

}  // namespace morve::runner
