/*
 * Builds and reads the newline-terminated JSON frames that pass over the workspace link.
 * readRequestLine turns descriptor bytes into one line per call, and the LineBuffer carries
 * leftovers from one call to the next. For the answer, replyEnvelope copies the request's binding,
 * refusal adds the error to it and writeLine sends one line.
 */
#include "core/protocol/workspace_frame.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/json_fields.h"
#include "platform/write_all.h"

namespace morve::WorkspaceFrame {

nlohmann::json startupLine() { return {{"accepted", true}, {"workspaceReady", true}}; }

// value() throws on anything but an object, so is_object() goes first. Comparing whole JSON values
// keeps the string "true" or the number 1 from passing as true.
bool isStartupLine(const nlohmann::json& line) {
  return line.is_object() && line.value("accepted", nlohmann::json()) == nlohmann::json(true) &&
         line.value("workspaceReady", nlohmann::json()) == nlohmann::json(true);
}

std::string requestFrame(const nlohmann::json& request) { return request.dump() + "\n"; }

LineRead readRequestLine(int fd, LineBuffer& buffer, std::string& line) {
  std::array<char, 65536> chunk{};
  for (;;) {
    // Buffered lines are served before the descriptor is read, so two requests that arrive in one
    // chunk come out of two calls without another, possibly blocking, read.
    if (std::optional<std::string> whole = buffer.next()) {
      line = std::move(*whole);
      return LineRead::line;
    }
    if (buffer.overfull()) return LineRead::tooLong;
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    // An unfinished line still in the buffer at end of input is not handed out; the caller just
    // sees end.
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

bool answers(const nlohmann::json& reply, const nlohmann::json& request) {
  const std::string* sent = jsonTextMember(request, "requestId");
  // A request without a text id takes any reply as its answer.
  return sent == nullptr || jsonTextIs(reply, "requestId", *sent);
}

}  // namespace morve::WorkspaceFrame
