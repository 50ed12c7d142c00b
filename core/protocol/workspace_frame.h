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

// The bytes of one direction of the link, cut into lines at line feeds.
class LineBuffer {
 public:
  // A line longer than `largest` bytes (without its line feed) never fits.
  explicit LineBuffer(std::size_t largest) : largest_(largest) {}

  void append(const char* bytes, std::size_t count) { pending_.append(bytes, count); }
  // The next whole line without its line feed; nothing while none is whole.
  std::optional<std::string> next();
  // No whole line is held and `largest` bytes are: the frame is too long.
  bool overfull() const;
  // How many more bytes the buffer takes before it is overfull.
  std::size_t room() const { return pending_.size() >= largest_ ? 0 : largest_ - pending_.size(); }
  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }

 private:
  std::size_t largest_;
  std::string pending_;
};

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
