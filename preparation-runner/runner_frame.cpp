#include "preparation-runner/runner_frame.h"
#include "platform/write_all.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace morve::runner {

nlohmann::json startupLine() { return {{"accepted", true}, {"workspaceReady", true}}; }

LineRead readRequestLine(int fd, std::string& buffer, std::string& line) {
  std::array<char, 65536> chunk{};
  for (;;) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return LineRead::line;
    }
    if (buffer.size() >= kLargestRequestFrame) return LineRead::tooLong;
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count == 0) return LineRead::end;
    if (count < 0) {
      if (errno == EINTR) continue;
      return LineRead::failed;
    }
    buffer.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

bool writeLine(int fd, const nlohmann::json& reply) {
  return writeAll(fd, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

nlohmann::json replyEnvelope(const nlohmann::json& request) {
  nlohmann::json envelope = nlohmann::json::object();
  if (!request.is_object()) return envelope;
  if (const auto id = request.find("requestId"); id != request.end() && id->is_string()) envelope["requestId"] = *id;
  if (const auto generation = request.find("selectionGeneration");
      generation != request.end() && generation->is_number_integer()) {
    envelope["selectionGeneration"] = *generation;
  }
  return envelope;
}

nlohmann::json refusal(const nlohmann::json& request, const std::string& diagnostic) {
  nlohmann::json reply = replyEnvelope(request);
  reply["accepted"] = false;
  reply["diagnostic"] = diagnostic;
  return reply;
}

}  // namespace morve::runner
