// A stand-in for the preparation runner in tests: it speaks the runner's
// framing and answers each request as the next step of a script (a JSON
// list in the file named by its first argument) says. Every request line
// it reads is appended to "<script>.requests", so a test sees what was sent.
//
// Steps:
//   {"startup": "<bytes>"}        first step only: these bytes instead of the start-up line
//   {"reply": {...}}              read a request; answer the envelope with these keys over it
//                                 (a key given as null is left out); a text "{startIntent}"
//                                 or "{selectionGeneration}" anywhere in it becomes the last
//                                 value of that request key seen
//   {"raw": "<bytes>"}            read a request; write the bytes ("{requestId}" and
//                                 "{selectionGeneration}" replaced by the request's)
//   {"sized": N}                  read a request; answer with an accepted line of exactly N
//                                 bytes, newline included
//   {"unterminated": N}           read a request; write N bytes without a newline
//   {"silent": true}              read a request and never answer nor end by itself
//   {"holdUntil": "<path>"}       wait until the file exists
//   {"stderr": "<bytes>"}         write the bytes to standard error (reads no request); a list
//                                 of numbers instead gives the bytes one by one, so that bytes
//                                 that are no UTF-8 can be written
//   {"ignoreTerm": true}          ignore SIGTERM from now on (leading ones: before start-up)
//   {"exit": N}                   end with status N
// After the last step it reads and ignores requests until its input ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/write_all.h"
#include "core/protocol/workspace_frame.h"

namespace {

using Json = nlohmann::json;
using morve::WorkspaceFrame::LineRead;

struct Session {
  morve::WorkspaceFrame::LineBuffer buffer{morve::WorkspaceFrame::kLargestRequestFrame};
  std::string requestsPath;
  Json remembered = Json::object();
};

void remember(Session& session, const Json& request) {
  if (!request.is_object()) return;
  for (const char* key : {"startIntent", "selectionGeneration"}) {
    if (request.contains(key)) session.remembered[key] = request[key];
  }
}

Json withRemembered(const Json& value, const Session& session) {
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
      const std::string key = text.substr(1, text.size() - 2);
      if (session.remembered.contains(key)) return session.remembered[key];
    }
    return value;
  }
  if (value.is_object() || value.is_array()) {
    Json copy = value;
    for (auto& entry : copy) entry = withRemembered(entry, session);
    return copy;
  }
  return value;
}

bool nextRequest(Session& session, Json& request) {
  std::string line;
  if (morve::WorkspaceFrame::readRequestLine(STDIN_FILENO, session.buffer, line) != LineRead::line) return false;
  std::ofstream(session.requestsPath, std::ios::app) << line << '\n' << std::flush;
  request = Json::parse(line, nullptr, false);
  remember(session, request);
  return true;
}

std::string substituted(std::string bytes, const Json& request) {
  const Json envelope = morve::WorkspaceFrame::replyEnvelope(request);
  const auto replace = [&bytes](const std::string& marker, const std::string& value) {
    for (auto at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + value.size())) {
      bytes.replace(at, marker.size(), value);
    }
  };
  replace("{requestId}", envelope.value("requestId", std::string()));
  replace("{selectionGeneration}", envelope.contains("selectionGeneration")
                                       ? envelope["selectionGeneration"].dump()
                                       : std::string("null"));
  return bytes;
}

std::string sizedLine(const Json& request, std::size_t total) {
  Json reply = morve::WorkspaceFrame::replyEnvelope(request);
  reply["accepted"] = true;
  reply["pad"] = "";
  const std::size_t bare = reply.dump().size() + 1;
  if (total > bare) reply["pad"] = std::string(total - bare, 'x');
  return reply.dump() + "\n";
}

void holdUntil(const std::string& path) {
  struct stat status {};
  while (::stat(path.c_str(), &status) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int run(const std::string& scriptPath) {
  std::ifstream scriptFile(scriptPath);
  std::stringstream text;
  text << scriptFile.rdbuf();
  const Json script = Json::parse(text.str());
  Session session{.requestsPath = scriptPath + ".requests"};
  std::size_t step = 0;
  // Leading "ignoreTerm" steps take effect before the start-up line, so the
  // link cannot signal the stand-in before it ignores the signal.
  for (; step < script.size() && script[step].contains("ignoreTerm"); ++step) ::signal(SIGTERM, SIG_IGN);
  if (step < script.size() && script[step].contains("startup")) {
    morve::writeAll(STDOUT_FILENO, script[step]["startup"].get<std::string>());
    ++step;
  } else {
    morve::WorkspaceFrame::writeLine(STDOUT_FILENO, morve::WorkspaceFrame::startupLine());
  }
  Json request;
  for (; step < script.size(); ++step) {
    const Json& entry = script[step];
    if (entry.contains("holdUntil")) {
      holdUntil(entry["holdUntil"].get<std::string>());
    } else if (entry.contains("ignoreTerm")) {
      ::signal(SIGTERM, SIG_IGN);
    } else if (entry.contains("stderr")) {
      std::string bytes;
      if (entry["stderr"].is_string()) {
        bytes = entry["stderr"].get<std::string>();
      } else {
        for (const Json& byte : entry["stderr"]) bytes.push_back(static_cast<char>(byte.get<int>()));
      }
      morve::writeAll(STDERR_FILENO, bytes);
    } else if (entry.contains("exit")) {
      return entry["exit"].get<int>();
    } else {
      if (!nextRequest(session, request)) return 0;
      if (entry.contains("reply")) {
        Json reply = morve::WorkspaceFrame::replyEnvelope(request);
        for (const auto& [key, value] : entry["reply"].items()) {
          if (value.is_null()) {
            reply.erase(key);
          } else {
            reply[key] = withRemembered(value, session);
          }
        }
        morve::WorkspaceFrame::writeLine(STDOUT_FILENO, reply);
      } else if (entry.contains("raw")) {
        morve::writeAll(STDOUT_FILENO, substituted(entry["raw"].get<std::string>(), request));
      } else if (entry.contains("sized")) {
        morve::writeAll(STDOUT_FILENO, sizedLine(request, entry["sized"].get<std::size_t>()));
      } else if (entry.contains("silent")) {
        for (;;) ::pause();
      } else if (entry.contains("unterminated")) {
        morve::writeAll(STDOUT_FILENO, std::string(entry["unterminated"].get<std::size_t>(), 'x'));
      }
    }
  }
  while (nextRequest(session, request)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  return run(argv[1]);
}
