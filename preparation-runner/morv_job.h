// The runner's MORV job: the "start" request's job spec and target
// start snapshot turned into Marnock's machine job, Marnock run on it, and
// its events turned into the live state, the destructive confirmation, the
// activation request and the result the application asks for with
// "status". The application's "confirmation", "cancel" and "cancelTarget"
// become Marnock's commands.
//
// Where the stop requests of the application find the job: the operation
// folder <session>/operation-<workspace operation>/ (owner only) holds
// "INTAKE.json" (the job spec with its snapshot) and the machine job;
// Marnock makes one job<slot>/ folder per target beside them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "disk-listing/media_listing.h"
#include "core/model/runner_phase.h"
#include "core/protocol/machine_batch.h"
#include "core/protocol/runner_messages.h"
#include "preparation-runner/morv_report.h"
#include "platform/bytes.h"
#include "platform/json_fields.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::runner {

// A start the runner refuses before Marnock runs; the text is the code the
// application shows.
class StartRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JobPlaces {
  std::string bundle;
  std::string session;
  app::MediaListingPlaces media;
  // A test's bound on the wait for an append's inspection, in seconds; taken
  // only when shorter than the inspection's own time and its grace.
  std::optional<double> inspectionDeadlineSeconds{};
};

// The machine job of a "start" request: the job spec's targets in
// order, each named and given its operation by the snapshot entry of its
// serial, the one selected source folder (or the one held source disk
// whose inspection passed, Serial only), the label from its hexadecimal
// form. Throws StartRefusal: "APPEND_UNAVAILABLE" for an APPEND,
// "RUNNER_REQUEST_INVALID" for a job spec out of form,
// "TARGET_SNAPSHOT_BINDING" for a target the snapshot does not name,
// "SOURCE_SELECTION_UNSUPPORTED" unless exactly one ready folder, or one
// ready source disk alone for a Serial batch, is selected, "SOURCE_TARGET_SEPARATION" for a target that is
// the held source disk or lies on the system disk or the work storage's
// disk (or while either cannot be told).
MachineBatch::Job machineJobOf(const RunnerMessages::JobSpec& spec, const nlohmann::json& sourceItems, JobPlaces& places,
                               app::SystemDiskMemo& systemDisks, const std::string& operationId);

// The stick of the one selected source disk, once its inspection passed
// (StartRefusal "SOURCE_SELECTION_UNSUPPORTED" while it has not); nothing
// when the selection holds no disk alone.
std::optional<std::string> readyStickOf(const nlohmann::json& sourceItems);

// What Marnock runs with: a fixed PATH and only the stand-in and
// diagnostic settings of this process.
std::vector<std::string> marnockEnvironment();

// Shared by the runner's jobs: the one selected ready source folder
// (StartRefusal "SOURCE_SELECTION_UNSUPPORTED" otherwise), a folder made or
// found owner only, and a job file written durably once
// ("RUNNER_JOB_UNAVAILABLE" otherwise, the failing step and its errno in
// the runner's log, as `jobUnavailable` refuses).
std::string readyFolderOf(const nlohmann::json& sourceItems);
void ownerOnly(const std::string& folder);
void publishJobFile(const std::string& path, ByteView content);
[[noreturn]] void jobUnavailable(const std::string& step, const std::string& cause);
// The members of a request's object: one that is missing or of another type
// is refused ("RUNNER_REQUEST_INVALID").
JsonFields requestFields(const nlohmann::json& object);
// The "operationScope" of a job begun by a start with `request`'s envelope;
// its target serials are the job's to add.
RunnerMessages::OperationScope scopeOf(const RunnerMessages::RequestEnvelope& request, std::string operationId,
                                       std::string operation, std::string execution, std::string filesystem);
// Whether the user's `decision` repeats the binding of `confirmation`, the
// confirmation the job showed.
bool answersConfirmation(const RunnerMessages::ConfirmationReply& decision, const nlohmann::json& confirmation);

class MorvJob {
 public:
  // Writes the operation folder and starts Marnock in machine mode on it.
  // Throws StartRefusal as machineJobOf, and "RUNNER_JOB_UNAVAILABLE" when
  // the operation folder cannot be made or written or Marnock cannot be
  // started (the runner's log names the failing step and its errno).
  static std::unique_ptr<MorvJob> start(const RunnerMessages::RequestEnvelope& request,
                                        const RunnerMessages::JobSpec& spec, const nlohmann::json& sourceItems,
                                        JobPlaces& places, app::SystemDiskMemo& systemDisks);
  // Ending the runner ends Marnock's commands, which cancels a batch that
  // still runs; Marnock is waited for, never killed, as it may hold disks.
  ~MorvJob();

  // The reply's "operationScope".
  const RunnerMessages::OperationScope& scope() const { return scope_; }
  // What the "status" reply tells: "live" always, "result" once Marnock ended.
  RunnerMessages::JobStatus status();
  // The user's answer to the confirmation; a refusal code, or nothing.
  std::optional<std::string> answer(const RunnerMessages::ConfirmationReply& decision);
  // "cancel", and "cancelTarget" with a row's binding.
  void cancel();
  std::optional<std::string> cancelTarget(const std::map<std::string, std::string>& key);

 private:
  struct Row;
  MorvJob(RunnerMessages::OperationScope scope, RunnerMessages::JobSpec spec, std::string operationFolder, ChildProcess marnock,
          UniqueFd commands, UniqueFd events, app::MediaListingPlaces media);
  // Whether the drive `serial` is attached to this computer now.
  bool attached(const std::string& serial) const;
  void readEvents();
  void apply(const nlohmann::json& event);
  void applyPlanned(const nlohmann::json& event);
  void send(const MachineBatch::Command& command);
  std::vector<RunnerMessages::TargetRow> rowsLocked() const;
  RunnerMessages::JobResult resultLocked() const;
  PresentedBatch presentedBatch(const nlohmann::json& finished) const;
  nlohmann::json markVanished(nlohmann::json finished) const;

  RunnerMessages::OperationScope scope_;
  RunnerMessages::JobSpec spec_;
  // Where the drives are listed, to tell a failed target's drive gone.
  app::MediaListingPlaces media_;
  std::string operationFolder_;
  ChildProcess marnock_;
  UniqueFd commands_;
  UniqueFd events_;
  std::thread reader_;

  mutable std::mutex lock_;
  runner_phase::Id phase_ = runner_phase::Id::preparing;
  std::optional<nlohmann::json> confirmation_;
  bool confirmed_ = false;
  bool cancelRequested_ = false;
  std::optional<nlohmann::json> activation_;
  std::vector<Row> rows_;
  std::optional<nlohmann::json> finished_;
  std::optional<nlohmann::json> endedWith_;
  nlohmann::json planned_ = nlohmann::json::object();
  std::string startedAt_;
  std::string completedAt_;
  // The presented result, built once Marnock reported the batch's end.
  std::optional<nlohmann::json> morvReport_;
  bool eventsEnded_ = false;
};

}  // namespace morve::runner
