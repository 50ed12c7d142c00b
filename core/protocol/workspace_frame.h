// The frames between the application's workspace and the preparation
// runner it drives, for both ends: after its start-up line the runner reads
// one JSON request per line from standard input and answers each with
// exactly one JSON line on standard output that carries the request's
// "requestId" (and its "selectionGeneration") and "accepted".
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/lines.h"

namespace morve::WorkspaceFrame {

// The application never sends a longer request (newline included), and
// never reads a longer reply.
inline constexpr std::size_t kLargestRequestFrame = 262144;
inline constexpr std::size_t kLargestReplyLine = 6291456;

// {"accepted": true, "workspaceReady": true}.
nlohmann::json startupLine();
// Whether `line` is that start-up line: an object whose "accepted" and
// "workspaceReady" are true.
bool isStartupLine(const nlohmann::json& line);

// The request as its one frame, line feed included; the JSON writer's error
// for text that is not UTF-8.
std::string requestFrame(const nlohmann::json& request);

// The bytes of one direction of the link, cut into lines at line feeds: a
// line of `largest` bytes or more without its line feed never fits.
using LineBuffer = LineReader;

enum class LineRead { line, end, tooLong, failed };

// Reads the next request from blocking `fd` into `line` (without its
// newline), keeping what follows in `buffer`. `tooLong` once more than
// kLargestRequestFrame bytes came without a newline.
LineRead readRequestLine(int fd, LineBuffer& buffer, std::string& line);

// Writes `reply` as one compact line, text that is not UTF-8 replaced;
// false when the reader went away.
bool writeLine(int fd, const nlohmann::json& reply);

// The reply's binding to `request`: its "requestId" and "selectionGeneration"
// when the request had them.
nlohmann::json replyEnvelope(const nlohmann::json& request);

// The contract's error reply: the envelope, "accepted" false and the
// diagnostic.
nlohmann::json refusal(const nlohmann::json& request, const std::string& diagnostic);

// Whether `reply` answers `request`: the same text "requestId" when the
// request had one.
bool answers(const nlohmann::json& reply, const nlohmann::json& request);

}  // namespace morve::WorkspaceFrame
