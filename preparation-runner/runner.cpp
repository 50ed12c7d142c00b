#include "preparation-runner/runner.h"

#include <filesystem>
#include <system_error>

#include "app/disks/media_listing.h"
#include "preparation-runner/media_answer.h"
#include "preparation-runner/runner_frame.h"
#include "preparation-runner/source_selection.h"

namespace morve::runner {
namespace {

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The runner's state between requests.
struct Session {
  explicit Session(std::string folder) : sessionFolder(std::move(folder)) {}

  std::string sessionFolder;
  SourceSelection sources;
  app::SystemDiskMemo systemDisks;
};

nlohmann::json accepted(const nlohmann::json& request) {
  nlohmann::json reply = replyEnvelope(request);
  reply["accepted"] = true;
  return reply;
}

nlohmann::json sourceReply(const nlohmann::json& request, const Session& session) {
  nlohmann::json reply = accepted(request);
  reply["rows"] = session.sources.rows();
  reply["items"] = session.sources.items();
  reply["sourcePhysicalSerials"] = nlohmann::json::array();
  return reply;
}

const std::string* textField(const nlohmann::json& request, const char* key) {
  const auto found = request.find(key);
  return found != request.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

nlohmann::json answerFolder(const nlohmann::json& request, Session& session) {
  const std::string* path = textField(request, "path");
  if (path == nullptr) return refusal(request, "RUNNER_REQUEST_INVALID");
  std::string diagnostic;
  if (session.sources.addFolder(*path, diagnostic) == FolderAddition::refused) return refusal(request, diagnostic);
  return sourceReply(request, session);
}

nlohmann::json answerExclude(const nlohmann::json& request, Session& session) {
  const std::string* id = textField(request, "sourceId");
  if (id == nullptr) return refusal(request, "RUNNER_REQUEST_INVALID");
  if (!session.sources.exclude(*id)) return refusal(request, "SOURCE_NOT_SELECTED");
  return sourceReply(request, session);
}

// The runner's work lies in its session folder, which it makes only when a
// job needs it: until then the folder it will be made in holds the work.
std::string workStorage(const std::string& sessionFolder) {
  std::filesystem::path folder(sessionFolder);
  std::error_code error;
  while (folder.has_relative_path() && !std::filesystem::is_directory(folder, error)) folder = folder.parent_path();
  return folder.string();
}

nlohmann::json answerMedia(const nlohmann::json& request, Session& session) {
  app::MediaListingPlaces places;
  places.workStorage = workStorage(session.sessionFolder);
  nlohmann::json reply = accepted(request);
  reply["media"] = mediaList(app::availableMedia(places, session.systemDisks));
  return reply;
}

nlohmann::json answer(const nlohmann::json& request, const std::string& action, Session& session) {
  if (action == "folder") return answerFolder(request, session);
  if (action == "exclude") return answerExclude(request, session);
  if (action == "refreshSources") return sourceReply(request, session);
  if (action == "media") return answerMedia(request, session);
  // No job was started: there is nothing whose status could be told.
  if (action == "status") return refusal(request, "RUNNER_OPERATION_NONE");
  return refusal(request, "RUNNER_ACTION_UNAVAILABLE");
}

}  // namespace

int runPreparationRunner(const std::vector<std::string>& arguments, int input, int output) {
  if (arguments.size() != 2 || !absolute(arguments[0]) || !absolute(arguments[1])) return kExitUsage;
  if (!writeLine(output, startupLine())) return kExitProtocol;
  Session session(arguments[1]);
  std::string buffer;
  std::string line;
  for (;;) {
    const LineRead read = readRequestLine(input, buffer, line);
    if (read == LineRead::end) return 0;
    if (read != LineRead::line) {
      writeLine(output, refusal(nlohmann::json(), "RUNNER_REQUEST_INVALID"));
      return kExitProtocol;
    }
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    const auto action = request.is_object() ? request.find("action") : request.end();
    if (!request.is_object() || action == request.end() || !action->is_string()) {
      if (!writeLine(output, refusal(request, "RUNNER_REQUEST_INVALID"))) return kExitProtocol;
      continue;
    }
    if (*action == "close") return writeLine(output, accepted(request)) ? 0 : kExitProtocol;
    if (!writeLine(output, answer(request, action->get<std::string>(), session))) return kExitProtocol;
  }
}

}  // namespace morve::runner
