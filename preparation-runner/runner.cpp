#include "preparation-runner/runner.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "disk-listing/media_listing.h"
#include "platform/json_fields.h"
#include "platform/write_all.h"
#include "preparation-runner/append_job.h"
#include "preparation-runner/ext_source.h"
#include "preparation-runner/media_answer.h"
#include "preparation-runner/morv_job.h"
#include "core/model/runner_phase.h"
#include "core/protocol/workspace_frame.h"
#include "preparation-runner/source_selection.h"
#include "preparation-runner/stick_inspection.h"

namespace morve::runner {

using WorkspaceFrame::LineRead;
using WorkspaceFrame::readRequestLine;
using WorkspaceFrame::refusal;
using WorkspaceFrame::replyEnvelope;
using WorkspaceFrame::startupLine;
using WorkspaceFrame::writeLine;

namespace {

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The runner's state between requests.
struct Session {
  Session(std::string bundleFolder, std::string folder, std::optional<double> inspectionDeadline)
      : bundle(std::move(bundleFolder)), sessionFolder(std::move(folder)), inspectionDeadlineSeconds(inspectionDeadline) {}

  std::string bundle;
  std::string sessionFolder;
  std::optional<double> inspectionDeadlineSeconds;
  SourceSelection sources;
  app::SystemDiskMemo systemDisks;
  // The one job of the session; it stays for its "status" after it ended.
  std::unique_ptr<MorvJob> job;
  std::unique_ptr<AppendJob> appendJob;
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
  reply["sourcePhysicalSerials"] = session.sources.physicalSerials();
  return reply;
}

nlohmann::json answerFolder(const nlohmann::json& request, Session& session) {
  const std::string* path = jsonTextMember(request, "path");
  if (path == nullptr) return refusal(request, "RUNNER_REQUEST_INVALID");
  std::string diagnostic;
  if (session.sources.addFolder(*path, diagnostic) == FolderAddition::refused) return refusal(request, diagnostic);
  return sourceReply(request, session);
}

nlohmann::json answerExclude(const nlohmann::json& request, Session& session) {
  const std::string* id = jsonTextMember(request, "sourceId");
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

// The source disk: the record the application sends is checked against the
// runner's own listing read afresh, and only a disk listed with the same
// identity, not among the job's targets, is held as the source; its
// packages are read by Marnock's inspection before the answer, which may
// take as long as the source reader's machine needs.
nlohmann::json answerExt(const nlohmann::json& request, Session& session) {
  if (!session.sources.physicalSerials().empty()) return refusal(request, "SOURCE_MEDIA_ALREADY_SELECTED");
  app::MediaListingPlaces places;
  places.workStorage = workStorage(session.sessionFolder);
  const ExtSourceAnswer answer =
      extSourceItem(request.value("observation", nlohmann::json()), request.value("targetSerials", nlohmann::json()),
                    app::availableMedia(places, session.systemDisks));
  if (!answer.item) return refusal(request, answer.refusal);
  nlohmann::json item = *answer.item;
  applyInspection(item, inspectStick(session.bundle, item.value("wholeDisk", ""), places.roots, marnockEnvironment()));
  session.sources.addDisk(std::move(item));
  return sourceReply(request, session);
}

// The sources again; a held source disk is looked for afresh.
nlohmann::json answerRefresh(const nlohmann::json& request, Session& session) {
  if (!session.sources.physicalSerials().empty()) {
    app::MediaListingPlaces places;
    places.workStorage = workStorage(session.sessionFolder);
    session.sources.keepListedDisks(app::availableMedia(places, session.systemDisks));
  }
  return sourceReply(request, session);
}

template <typename Job>
nlohmann::json jobReply(const nlohmann::json& request, Job& job) {
  nlohmann::json reply = accepted(request);
  reply["operationScope"] = job.scope();
  reply.update(job.status());
  return reply;
}

// The application changes its selection only once the user has taken
// note of a job's end, so a request under another selection generation
// than the job's means that end was seen. A job that ended with every
// resource back is then let go, and the next "start" may begin another;
// one still running or still holding a disk stays.
template <typename Job>
void retireSeenJob(const nlohmann::json& request, std::unique_ptr<Job>& job) {
  if (!job) return;
  const auto generation = request.find("selectionGeneration");
  const auto started = job->scope().find("selectionGeneration");
  if (generation == request.end() || started == job->scope().end() || *generation == *started) return;
  const nlohmann::json status = job->status();
  const auto result = status.find("result");
  if (result == status.end() || !result->is_object() || result->value("resourceRecoveryComplete", false) != true) {
    return;
  }
  job.reset();
}

void retireSeenJobs(const nlohmann::json& request, Session& session) {
  retireSeenJob(request, session.job);
  retireSeenJob(request, session.appendJob);
}

nlohmann::json answerStart(const nlohmann::json& request, Session& session) {
  retireSeenJobs(request, session);
  if (session.job || session.appendJob) return refusal(request, "RUNNER_OPERATION_ACTIVE");
  JobPlaces places{.bundle = session.bundle,
                   .session = session.sessionFolder,
                   .media = {},
                   .inspectionDeadlineSeconds = session.inspectionDeadlineSeconds};
  places.media.workStorage = workStorage(session.sessionFolder);
  // A held source disk is started from only while it is still the disk the
  // user chose under its name.
  if (!session.sources.physicalSerials().empty()) {
    session.sources.keepListedDisks(app::availableMedia(places.media, session.systemDisks));
  }
  const nlohmann::json spec = request.value("spec", nlohmann::json());
  const bool append = spec.is_object() && spec.value("operation", nlohmann::json()) == "APPEND";
  try {
    if (append) {
      session.appendJob = AppendJob::start(request, session.sources.items(), places, session.systemDisks);
    } else {
      session.job = MorvJob::start(request, session.sources.items(), places, session.systemDisks);
    }
  } catch (const StartRefusal& refused) {
    nlohmann::json reply = refusal(request, refused.what());
    reply["preOperationClosed"] = true;
    return reply;
  }
  nlohmann::json reply = accepted(request);
  reply["operationScope"] = append ? session.appendJob->scope() : session.job->scope();
  reply["live"] = {{"phase", runner_phase::text(runner_phase::Id::preparing)}};
  return reply;
}

// "confirmation", "cancel" and "cancelTarget" of the job, answered with its
// state after them.
template <typename Job>
nlohmann::json answerJobOf(const nlohmann::json& request, const std::string& action, Job& job) {
  std::optional<std::string> refused;
  if (action == "confirmation") refused = job.answer(request.value("reply", nlohmann::json()));
  if (action == "cancel") job.cancel();
  if (action == "cancelTarget") refused = job.cancelTarget(request.value("key", nlohmann::json()));
  if (refused) return refusal(request, *refused);
  return jobReply(request, job);
}

nlohmann::json answerJob(const nlohmann::json& request, const std::string& action, Session& session) {
  if (session.appendJob) return answerJobOf(request, action, *session.appendJob);
  if (!session.job) return refusal(request, "RUNNER_OPERATION_NONE");
  return answerJobOf(request, action, *session.job);
}

nlohmann::json answer(const nlohmann::json& request, const std::string& action, Session& session) {
  if (action == "start") return answerStart(request, session);
  if (action == "confirmation" || action == "cancel" || action == "cancelTarget" || action == "status") {
    return answerJob(request, action, session);
  }
  if (action == "folder") return answerFolder(request, session);
  if (action == "exclude") return answerExclude(request, session);
  if (action == "refreshSources") return answerRefresh(request, session);
  if (action == "media") return answerMedia(request, session);
  if (action == "ext") return answerExt(request, session);
  // The application's selection changed: the runner keeps its sources,
  // lets go of a job whose end was seen, and answers with the sources under
  // the new selection generation.
  if (action == "prepare") {
    retireSeenJobs(request, session);
    return sourceReply(request, session);
  }
  // The application's notice of a start it refused before sending it.
  if (action == "identityFailure") return accepted(request);
  return refusal(request, "RUNNER_ACTION_UNAVAILABLE");
}

// "--inspection-deadline-seconds=<whole seconds>", a test's setting.
std::optional<double> inspectionDeadlineSetting(const std::string& argument) {
  constexpr std::string_view kPrefix = "--inspection-deadline-seconds=";
  if (!argument.starts_with(kPrefix)) return std::nullopt;
  const std::string digits = argument.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
      })) {
    return std::nullopt;
  }
  return std::stod(digits);
}

// The usage line, the first of the help.
constexpr std::string_view kUsage = kPreparationRunnerHelp.substr(0, kPreparationRunnerHelp.find('\n') + 1);

}  // namespace

int runPreparationRunner(const std::vector<std::string>& arguments, int input, int output) {
  const auto usageError = [](const std::string& why) {
    writeAll(STDERR_FILENO, "Tarrow: " + why + "\n" + std::string(kUsage));
    return kExitUsage;
  };
  if (arguments.size() < 2 || arguments.size() > 3) return usageError("a bundle and a session folder are needed");
  if (!absolute(arguments[0]) || !absolute(arguments[1])) return usageError("both folders are absolute paths");
  std::optional<double> inspectionDeadline;
  if (arguments.size() == 3) {
    inspectionDeadline = inspectionDeadlineSetting(arguments[2]);
    if (!inspectionDeadline) return usageError("unknown argument " + arguments[2]);
  }
  if (!writeLine(output, startupLine())) return kExitProtocol;
  Session session(arguments[0], arguments[1], inspectionDeadline);
  WorkspaceFrame::LineBuffer buffer(WorkspaceFrame::kLargestRequestFrame);
  std::string line;
  for (;;) {
    const LineRead read = readRequestLine(input, buffer, line);
    if (read == LineRead::end) return 0;
    if (read != LineRead::line) {
      writeLine(output, refusal(nlohmann::json(), "RUNNER_REQUEST_INVALID"));
      return kExitProtocol;
    }
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    const std::string* action = jsonTextMember(request, "action");
    if (action == nullptr) {
      if (!writeLine(output, refusal(request, "RUNNER_REQUEST_INVALID"))) return kExitProtocol;
      continue;
    }
    if (*action == "close") return writeLine(output, accepted(request)) ? 0 : kExitProtocol;
    if (!writeLine(output, answer(request, *action, session))) return kExitProtocol;
  }
}

}  // namespace morve::runner
