// The batch coordinator's conversation: one runtime client per target, each
// holding its slot's control socket as descriptor 3, and Lunket in the
// middle. The driver answers each client's events (authorization, capture,
// callbacks, stage receipts, return receipts, its exit) by passing them to
// Lunket, and turns the commands in Lunket's replies into the command words
// the clients wait for. It prints one line per stage and target and, at the
// end, the report of every target. Every outside text it prints (target
// names, reasons, paths) is escaped (printed_text.h).
//
// Single-threaded: one poll loop over the slots' sockets and the clients'
// pidfds; the driver never touches a target itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/lunket_library.h"
#include "coordinator/report_writer_run.h"
#include "coordinator/slot_channel.h"
#include "core/batch/batch_records.h"
#include "core/bridge/job_context.h"
#include "core/model/carrier_progress.h"
#include "core/protocol/machine_batch.h"
#include "core/protocol/morv_stage_times.h"
#include "platform/authz.h"
#include "platform/lines.h"
#include "platform/process.h"

namespace morve::coordinator {

// What became of one target.
struct TargetReport {
  int slot = 0;
  std::string name;
  // "success", "failed", "cancelled", "skipped", or "unknown" when the batch
  // never got so far.
  std::string result = "unknown";
  // The job's stop or failure code, when it has one.
  std::string reason;
  // The failure's true cause when its client found one more exact than
  // `reason` ("SOURCE_DRIFT": the source changed while it was read).
  std::string cause;
  // The target's operation.
  std::string operationId;
  // The payload's bytes on the target: all of them for a success, else what
  // the writer really copied.
  std::uint64_t bytes = 0;
  std::uint64_t copiedBytes = 0;
  // Read back and found as written by the verifier.
  std::uint64_t verifiedBytes = 0;
  std::uint64_t totalBytes = 0;
  double seconds = 0;
  // "verified" once the verifier's proof was accepted, else "not verified";
  // "verified before it failed" for a target whose verifier passed but that
  // failed after it.
  std::string verifier = "not verified";
  // The client's exit, as describe() writes it, when it ended.
  std::string clientExit;
  // Each stage's time, from the client's start to the target's end.
  MorvStageTimes::Times stages;
};

struct BatchReport {
  std::string batchState;
  std::vector<TargetReport> targets;
  // The user cancelled the batch (an interrupt, a cancel command, or the
  // commands' end).
  bool cancelledByUser = false;
  bool allSucceeded() const;
  // Cancelled by the user, not every target passed, and none failed on its
  // own: what the cancel did, not a fault.
  bool cancelled() const;
};

// What a failure whose true cause is known means, naming the drive and its
// operation and what the drive holds; empty for a cause without words here.
std::string causeWords(std::string_view cause, std::string_view drive, std::string_view operation);

// What the coordinator saw of one target's writing: the last stage of it
// reached, and whether the copy's and the read-back's proofs were accepted.
struct DriveFacts {
  std::string stage;
  bool written = false;
  bool verified = false;
  std::uint64_t copiedBytes = 0;
  std::uint64_t totalBytes = 0;
};

// What the drive holds after an end other than success (an unfinished copy,
// a complete one never read back, an erased drive), and that it must be
// written again; empty when the read-back passed or nothing was written.
std::string driveHoldsWords(const DriveFacts& facts);

// The final report: per target a line of its end, bytes and time and a line
// of each stage's time, then the verdict in words; in the machine form (the
// machine mode's log) then "MORV_PASS" when every target succeeded, else
// "MORV_FAIL".
void printReport(const BatchReport& report, std::ostream& out, bool machineForm = false);

// What the batch engine's refusal of `command` means, for a person:
// "cleanupReceived" with "hostReturn" is the drive's return to the computer
// not complete.
std::string engineRefusalWords(std::string_view command, std::string_view reason);

// The line a client's stage prints ("FORMATTING": "formatting the drive"),
// "stage <name>" for a stage it does not know.
std::string morvStageLine(std::string_view stage);

// The final report as the machine mode's "finished" event.
Json finishedEvent(const BatchReport& report);

// Where the authorization form for the batch's targets comes from: asked
// once, when the first client is prepared; nothing when the user refused.
using AuthorizationSource = std::function<std::optional<AuthorizationForm>()>;

// How a user's interrupt reaches the runtime clients: the stop request of
// the whole batch, and the cancel request of one slot's target.
struct CancelRequests {
  std::function<void()> batch;
  std::function<void(int slot)> target;
};

class BatchDriver {
 public:
  // `contexts` in job order, slot i for job i; `names` the targets as the
  // user named them. When a target returns, the report writer of
  // `reportWriter`, with the facts of its slot, writes its diagnostic and a
  // success's text report into `reportFolder` ("reports" and
  // "diagnostics"). Lines go to `out`.
  BatchDriver(const LunketLibrary& lunket, BatchSpec spec, std::vector<S4JobContext> contexts,
              std::vector<std::string> names, AuthorizationSource authorization, ReportWriterSetup reportWriter,
              std::filesystem::path reportFolder, std::ostream& out);
  ~BatchDriver();

  // From now on each slot's reports go to "job<slot>" in `reportFolder`.
  void reportIntoJobFolders() { reportFolders_ = ReportFolders::perJob; }
  // From now on each slot's reports go to a folder named by its target
  // ("sdb") in `reportFolder`, so that a target's report is found by its
  // name, whichever target finished first.
  void reportIntoTargetFolders() { reportFolders_ = ReportFolders::perTarget; }

  // The started client of `slot` and the coordinator's end of its socket.
  void addClient(int slot, ChildProcess client, UniqueFd socket);

  // What the first interrupt (interruptsSeen()) asks of the clients while
  // a target is written: every running target is cancelled through its
  // client (a "Serial" batch also stops as a whole), and the batch ends as
  // the broker finishes each cancel. Before any target is written the
  // captures are given back unwritten instead. A second interrupt stops
  // every client at once. Without requests, an interrupt stops the clients.
  void cancelOnInterrupt(CancelRequests requests);
  // Every interrupt since Marnock began to watch them is the driver's to
  // answer, not only those after the driver was made: one that came while
  // the batch was being prepared is a cancel too. (Unless told, the driver
  // answers only those after it was made, as tests in one process need.)
  void answerEveryInterruptSinceTheWatchBegan() { interruptsHandled_ = 0; }

  // Machine mode: every stage, progress step, report and return also goes
  // to `sink` as an event object (core/protocol/machine_batch.h), the
  // final report as "finished".
  void reportEvents(std::function<void(const Json&)> sink);
  // Machine mode: command lines read from `input` while the batch runs.
  // "cancel" is answered as the first interrupt, "cancelTarget" cancels the
  // running target of that operation; the end of the input (the runner
  // gone) cancels the batch as well, and so does an input that cannot be
  // read, told with its errno: the runner can no longer be heard.
  void takeCommands(int input);

  // Runs until every client has ended, then prints the report (printReport)
  // and returns it. A client that sends nothing for `silence` is stopped.
  BatchReport run(std::chrono::milliseconds silence = std::chrono::minutes(30));

 private:
  struct Slot;

  void handleFrame(Slot& slot, const std::string& body);
  void handleEnd(Slot& slot);
  // A line on what the slot's drive holds, from what the driver saw of its
  // writing, when an end other than success leaves something to say.
  void sayWhatTheDriveHolds(Slot& slot);
  void handleInterrupts();
  void cancelBatch(bool atOnce);
  void cancelTarget(const std::string& operation);
  void readCommands();
  void emit(const Slot& slot, std::string_view name, Json fields = Json::object());
  void startBatch();
  void abandonCaptures(const std::string& why);
  // One request to Lunket; `before` sees the reply before its commands are
  // sent on (and replaces the refusal line).
  Json call(Json request, const std::function<void(const Json&)>& before = {});
  void dispatch(const Json& commands);
  void activateNextSerialJob();
  void line(Slot& slot, const std::string& text);
  // `slot` now waits for what `words` say ("formatting the drive").
  void waitFor(Slot& slot, std::string words);
  void tickWaits();
  int pollMilliseconds() const;
  void progressLine(Slot& slot, const CarrierProgress::Sample& progress);
  bool sendWord(Slot& slot, std::string_view word);
  BatchReport report() const;
  std::optional<ReportReference> reportReturn(Slot& slot);
  void openReportSession(Slot& slot);
  std::filesystem::path slotReportFolder(const Slot& slot) const;
  void tellReportWriter(Slot& slot, const std::string& stage);

  const LunketLibrary& lunket_;
  BatchSpec spec_;
  std::vector<S4JobContext> contexts_;
  AuthorizationSource authorization_;
  std::optional<AuthorizationForm> form_;
  bool authorizationAsked_ = false;
  std::filesystem::path reportFolder_;
  enum class ReportFolders { shared, perJob, perTarget };
  ReportFolders reportFolders_ = ReportFolders::shared;
  ReportWriterSetup reportWriter_;
  std::ostream& out_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::unique_ptr<LunketLibrary::Batch> batch_;
  std::string epoch_;
  bool batchAbandoned_ = false;
  std::optional<CancelRequests> cancelRequests_;
  // Interrupts counted before this driver began are not its own.
  int interruptsHandled_ = 0;
  bool interrupted_ = false;
  Json snapshot_;
  std::function<void(const Json&)> events_;
  int commands_ = -1;
  LineReader commandLines_{MachineBatch::kLongestCommandLine};
};

}  // namespace morve::coordinator
