// The runner's APPEND job: the "start" request's job spec for one drive
// that already holds ext2 or ext3, the drive taken from the listing by its
// serial digest, the read inspector Sabrette's inspection of it, the
// append confirmation ("APPEND_NO_FORMAT") with the free space the
// inspection read, and on the user's CONFIRM Marnock's append mode run on
// that inspection. Marnock's lines become the "status" answers
// (append_progress.h); the runtime client's activation request Marnock
// passes on becomes "live"."activation".
//
// Where the stop requests of the application find the job: the operation
// folder <session>/operation-<workspace operation>/ (owner only) holds
// "APPEND.json" ("operation", "targetSerial"), the inspection's request,
// control folder and report, Marnock's work and the logs. The
// application's "append-cancel.req" or "cancel.req" there, like the
// "cancel" request, stops the job: it ends Sabrette's inspection, and a running Marnock is
// sent SIGINT, its own cancel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/append/inspection_refusal.h"
#include "core/model/runner_phase.h"
#include "disk-listing/media_listing.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "preparation-runner/append_progress.h"
#include "preparation-runner/marnock_lines.h"
#include "preparation-runner/morv_job.h"

namespace morve::runner {

// Sabrette's time for a drive of `bytes`, as it bounds its own run: 300 s
// plus one second per 16 MiB, at most 8 hours. The runner waits a minute
// more before it ends a Sabrette that overran it.
double appendInspectionSeconds(std::uint64_t bytes);

// The free bytes of Sabrette's report `transcript` (its standard output):
// the free blocks times the block size of its free-space line. Nothing for
// a report that is no passed inspection (its two authorization lines, the
// guest's pass lines, no failure line) or whose listing or free-space line
// is out of form.
std::optional<std::uint64_t> inspectedFreeBytes(const std::string& transcript);

class AppendJob {
 public:
  // Checks the job spec, the drive and the source, writes the operation
  // folder and starts Sabrette. Throws StartRefusal:
  // "RUNNER_REQUEST_INVALID" for a job spec out of form (not one target,
  // a file system other than "EXT2" or "EXT3"), "TARGET_IDENTITY_UNVERIFIED"
  // for a drive the listing does not hold under that serial digest,
  // "SOURCE_SELECTION_UNSUPPORTED" unless exactly one ready folder is
  // selected, "SOURCE_TARGET_SEPARATION" for a drive that is the system
  // disk, the work storage's disk or the disk the DCP lies on (or while
  // one of them cannot be told), "RUNNER_JOB_UNAVAILABLE" when the folder or
  // Sabrette cannot be made or started.
  static std::unique_ptr<AppendJob> start(const RunnerMessages::RequestEnvelope& request,
                                          const RunnerMessages::JobSpec& spec, const nlohmann::json& sourceItems,
                                          JobPlaces& places, app::SystemDiskMemo& systemDisks);
  // Ending the runner cancels the job; Sabrette and Marnock are waited for,
  // never killed, as they may hold the drive.
  ~AppendJob();

  const RunnerMessages::OperationScope& scope() const { return scope_; }
  // "live" always, "result" once the job ended.
  RunnerMessages::JobStatus status();
  // The user's answer to the append confirmation; a refusal code, or nothing.
  std::optional<std::string> answer(const RunnerMessages::ConfirmationReply& decision);
  void cancel();
  // An append has one drive and no cancel of its own for it.
  std::optional<std::string> cancelTarget(const std::map<std::string, std::string>&) {
    return "TARGET_CANCEL_BINDING";
  }

  struct Plan;

 private:
  explicit AppendJob(std::unique_ptr<Plan> plan);
  void inspect();
  ExitStatus runSabrette(std::string& errors);
  void planAppend(std::uint64_t freeBytes);
  // What Marnock said before it waits for the user: its plan when it told
  // one in form, and whether it told a plan line at all.
  struct PlanRead {
    std::optional<nlohmann::json> plan;
    bool planLineRead = false;
  };
  PlanRead readPlan();
  bool sameDriveNow() const;
  void dismissMarnock();
  void readyForConfirmation(std::uint64_t freeBytes);
  // Waits for the user's answer; true for CONFIRM.
  bool awaitAnswer();
  void runMarnock();
  void watchMarnock(ChildProcess& marnock, int output, int log);
  void marnockEnded(const ExitStatus& status);
  // Marnock ended, or was ended, before the user's agreement: nothing was
  // written.
  void endedBeforeAgreement(const PlanRead& read, const ExitStatus& status);
  // The stop file the application writes on a forced stop; the runner
  // writes it too, for Sabrette, which watches it.
  void requestStop();
  void writeStopFile() const;
  // The append's own stop file or the operation-wide one is there.
  bool stopFileWritten() const;
  // The user's cancel came, by request or by a stop file.
  bool stopAsked() const;
  // `told`: what the failure's error diagnostics say beyond its code.
  void endWith(const std::string& result, const std::string& diagnostic, bool recovered = true,
               const nlohmann::json& told = {});
  void endWithRefusal(const InspectionRefusal& refusal);

  std::unique_ptr<Plan> plan_;
  // Marnock from its plan on: its input (the agreed request), its output
  // (its lines not yet taken) and its log.
  std::optional<ChildProcess> marnock_;
  UniqueFd marnockInput_;
  UniqueFd marnockOutput_;
  UniqueFd marnockLog_;
  MarnockLines marnockLines_;
  RunnerMessages::OperationScope scope_;
  std::thread worker_;

  mutable std::mutex lock_;
  std::condition_variable answered_;
  runner_phase::Id phase_ = runner_phase::Id::appendReadInspection;
  std::optional<nlohmann::json> confirmation_;
  bool confirmed_ = false;
  bool cancelRequested_ = false;
  bool marnockRunning_ = false;
  std::optional<std::string> refusedWith_;
  AppendProgress progress_;
  std::optional<nlohmann::json> activation_;
  std::optional<RunnerMessages::JobResult> result_;
  std::string startedAt_;
};

}  // namespace morve::runner
