#include "preparation-runner/runner.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <system_error>

#include "disk-listing/media_listing.h"
#include "platform/write_all.h"
#include "preparation-runner/append_job.h"
#include "preparation-runner/ext_source.h"
#include "preparation-runner/media_answer.h"
#include "preparation-runner/morv_job.h"
#include "core/model/runner_phase.h"
#include "core/protocol/runner_messages.h"
#include "core/protocol/workspace_frame.h"
#include "preparation-runner/source_selection.h"
#include "preparation-runner/stick_inspection.h"

namespace morve::runner {

using WorkspaceFrame::LineRead;
using WorkspaceFrame::readRequestLine;
using WorkspaceFrame::startupLine;
using WorkspaceFrame::writeLine;
namespace messages = RunnerMessages;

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

nlohmann::json accepted(const messages::RequestEnvelope& request) {
  return messages::ReplyEnvelope::acceptedFor(request).toJson();
}

nlohmann::json refusal(const messages::RequestEnvelope& request, std::string diagnostic) {
  return messages::ReplyEnvelope::refusedFor(request, std::move(diagnostic)).toJson();
}

nlohmann::json sourceReply(const messages::RequestEnvelope& request, const Session& session) {
  messages::SourcesReply reply;
  reply.envelope = messages::ReplyEnvelope::acceptedFor(request);
  reply.rows = session.sources.rows();
  reply.items = session.sources.items();
  reply.sourcePhysicalSerials = session.sources.physicalSerials();
  return reply.toJson();
}

nlohmann::json answerFolder(const messages::RequestEnvelope& request, const messages::Folder& folder,
                            Session& session) {
  std::string diagnostic;
  if (session.sources.addFolder(folder.path, diagnostic) == FolderAddition::refused) {
    return refusal(request, diagnostic);
  }
  return sourceReply(request, session);
}

nlohmann::json answerExclude(const messages::RequestEnvelope& request, const messages::Exclude& exclude,
                             Session& session) {
  if (!session.sources.exclude(exclude.sourceId)) return refusal(request, "SOURCE_NOT_SELECTED");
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

nlohmann::json answerMedia(const messages::RequestEnvelope& request, Session& session) {
  app::MediaListingPlaces places;
  places.workStorage = workStorage(session.sessionFolder);
  messages::MediaReply reply;
  reply.envelope = messages::ReplyEnvelope::acceptedFor(request);
  reply.media = mediaList(app::availableMedia(places, session.systemDisks));
  return reply.toJson();
}

// The source disk: the record the application sends is checked against the
// runner's own listing read afresh, and only a disk listed with the same
// identity, not among the job's targets, is held as the source; its
// packages are read by Marnock's inspection before the answer, which may
// take as long as the source reader's machine needs.
nlohmann::json answerExt(const messages::RequestEnvelope& request, const messages::Ext& ext, Session& session) {
  if (!session.sources.physicalSerials().empty()) return refusal(request, "SOURCE_MEDIA_ALREADY_SELECTED");
  app::MediaListingPlaces places;
  places.workStorage = workStorage(session.sessionFolder);
  const ExtSourceAnswer answer = extSourceItem(ext.observation, nlohmann::json(ext.targetSerials),
                                               app::availableMedia(places, session.systemDisks));
  if (!answer.item) return refusal(request, answer.refusal);
  nlohmann::json item = *answer.item;
  applyInspection(item, inspectStick(session.bundle, item.value("wholeDisk", ""), places.roots, marnockEnvironment()));
  session.sources.addDisk(std::move(item));
  return sourceReply(request, session);
}

// The sources again; a held source disk is looked for afresh.
nlohmann::json answerRefresh(const messages::RequestEnvelope& request, Session& session) {
  if (!session.sources.physicalSerials().empty()) {
    app::MediaListingPlaces places;
    places.workStorage = workStorage(session.sessionFolder);
    session.sources.keepListedDisks(app::availableMedia(places, session.systemDisks));
  }
  return sourceReply(request, session);
}

template <typename Job>
nlohmann::json jobReply(const messages::RequestEnvelope& request, Job& job) {
  return messages::JobReply::of(request, job.scope(), job.status()).toJson();
}

// The application changes its selection only once the user has taken
// note of a job's end, so a request under another selection generation
// than the job's means that end was seen. A job that ended with every
// resource back is then let go, and the next "start" may begin another;
// one still running or still holding a disk stays.
template <typename Job>
void retireSeenJob(const messages::RequestEnvelope& request, std::unique_ptr<Job>& job) {
  if (!job) return;
  const std::optional<std::int64_t> started = job->scope().selectionGeneration;
  if (!request.selectionGeneration || !started || *request.selectionGeneration == *started) return;
  const messages::JobStatus status = job->status();
  if (!status.result || !status.result->resourceRecoveryComplete) return;
  job.reset();
}

void retireSeenJobs(const messages::RequestEnvelope& request, Session& session) {
  retireSeenJob(request, session.job);
  retireSeenJob(request, session.appendJob);
}

// `spec` is null for a start whose job could not be read: it is refused as
// a start, once no job stands in its way.
nlohmann::json answerStart(const messages::RequestEnvelope& request, const messages::JobSpec* spec, Session& session) {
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
  const bool append = spec != nullptr && spec->operation == "APPEND";
  try {
    if (spec == nullptr) throw StartRefusal(std::string(messages::kRequestInvalid));
    if (append) {
      session.appendJob = AppendJob::start(request, *spec, session.sources.items(), places, session.systemDisks);
    } else {
      session.job = MorvJob::start(request, *spec, session.sources.items(), places, session.systemDisks);
    }
  } catch (const StartRefusal& refused) {
    messages::ReplyEnvelope reply = messages::ReplyEnvelope::refusedFor(request, refused.what());
    reply.preOperationClosed = true;
    return reply.toJson();
  }
  messages::JobReply reply;
  reply.envelope = messages::ReplyEnvelope::acceptedFor(request);
  reply.operationScope = append ? session.appendJob->scope() : session.job->scope();
  reply.live = messages::LiveState::inPhase(runner_phase::Id::preparing);
  return reply.toJson();
}

// "confirmation", "cancel", "cancelTarget" and "status" of the job,
// answered with its state after them.
template <typename Job>
nlohmann::json answerJobOf(const messages::Request& request, Job& job) {
  std::optional<std::string> refused;
  if (const auto* confirmation = std::get_if<messages::Confirmation>(&request.body)) {
    refused = job.answer(confirmation->reply);
  } else if (std::holds_alternative<messages::Cancel>(request.body)) {
    job.cancel();
  } else if (const auto* cancel = std::get_if<messages::CancelTarget>(&request.body)) {
    refused = job.cancelTarget(cancel->key);
  }
  if (refused) return refusal(request.envelope, *refused);
  return jobReply(request.envelope, job);
}

nlohmann::json answerJob(const messages::Request& request, Session& session) {
  if (session.appendJob) return answerJobOf(request, *session.appendJob);
  if (!session.job) return refusal(request.envelope, "RUNNER_OPERATION_NONE");
  return answerJobOf(request, *session.job);
}

template <typename... Answers>
struct Overloaded : Answers... {
  using Answers::operator()...;
};

nlohmann::json answer(const messages::Request& request, Session& session) {
  const messages::RequestEnvelope& envelope = request.envelope;
  return std::visit(
      Overloaded{
          [&](const messages::Start& start) { return answerStart(envelope, &start.spec, session); },
          [&](const messages::Confirmation&) { return answerJob(request, session); },
          [&](const messages::Cancel&) { return answerJob(request, session); },
          [&](const messages::CancelTarget&) { return answerJob(request, session); },
          [&](const messages::Status&) { return answerJob(request, session); },
          [&](const messages::Folder& folder) { return answerFolder(envelope, folder, session); },
          [&](const messages::Exclude& exclude) { return answerExclude(envelope, exclude, session); },
          [&](const messages::RefreshSources&) { return answerRefresh(envelope, session); },
          [&](const messages::Media&) { return answerMedia(envelope, session); },
          [&](const messages::Ext& ext) { return answerExt(envelope, ext, session); },
          // The application's selection changed: the runner keeps its
          // sources, lets go of a job whose end was seen, and answers with
          // the sources under the new selection generation.
          [&](const messages::Prepare&) {
            retireSeenJobs(envelope, session);
            return sourceReply(envelope, session);
          },
          // The application's notice of a start it refused before sending it.
          [&](const messages::IdentityFailure&) { return accepted(envelope); },
          [&](const messages::Close&) { return accepted(envelope); },
          [&](const messages::RecheckStop&) { return refusal(envelope, std::string(messages::kActionUnavailable)); },
      },
      request.body);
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
      writeLine(output, refusal({}, std::string(messages::kRequestInvalid)));
      return kExitProtocol;
    }
    const messages::RequestRead request = messages::readRequest(std::string_view(line));
    if (!request.request) {
      // A start that cannot be read begins nothing, and says so.
      const bool start = request.kind == messages::RequestKind::start && request.refusal == messages::kRequestInvalid;
      const nlohmann::json refused =
          start ? answerStart(request.envelope, nullptr, session) : refusal(request.envelope, request.refusal);
      if (!writeLine(output, refused)) return kExitProtocol;
      continue;
    }
    if (request.request->kind() == messages::RequestKind::close) {
      return writeLine(output, accepted(request.request->envelope)) ? 0 : kExitProtocol;
    }
    if (!writeLine(output, answer(*request.request, session))) return kExitProtocol;
  }
}

}  // namespace morve::runner
