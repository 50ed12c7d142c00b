// What Marnock prints of one append run of the runtime client: it reads the
// client's result lines (client_result_line.h: stages, phase starts,
// progress samples and the terminal report line) and tells, as records
// (append_progress_record.h), each stage, phase and progress step, then the
// final report: each phase's verdict, the result, the bytes written, the
// time taken and whether the append completed. Only the client's own
// operation counts.
//
// A person reads the records as sentences (progress with its percentage,
// MiB, rate and time left, at most every ten seconds); a program reads
// their machine lines ("--machine"), and with them the client's
// "APPEND_ACTIVATION_REQUEST <request JSON>", its request to the
// application for the foreground. The reason of an append the daemon
// refused for what the drive holds ends "(APPEND_ALREADY_ON_TARGET)" or
// "(APPEND_DOES_NOT_FIT)"; every outside text is printed escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/protocol/append_client_end.h"
#include "core/protocol/append_progress_record.h"
#include "core/protocol/client_result_line.h"
#include "platform/canonical_json.h"
#include "platform/process.h"

namespace morve::coordinator {

// The phase id of `index` in the append's fixed order (INSPECTOR, WRITER,
// VERIFIER, COMMIT, FINAL_READ, CLEANUP); nothing outside 0 to 5.
std::optional<std::string_view> appendPhaseId(int index);

// Why the inspecting machine refused the drive, in words, from its own
// reason word (the word itself, quoted, for one it does not know).
std::string inspectionFailureWords(std::string_view reason);

class AppendWatch {
 public:
  enum class Form { person, machine };
  AppendWatch(std::string operation, std::ostream& out, Form form);

  // The user's interrupt, which the run answers with its cancel.
  void cancelRequested();

  // One line of the client's standard output, without its line feed.
  void line(std::string_view text);

  // The run's end: the client's exit status and the seconds it took. Prints
  // the final report and answers whether the append completed: the client
  // ended with 0 and its terminal report, bound to this operation, says
  // "COMPLETE" with every one of the five phases accepted. Anything else is
  // a failure, whatever the client's status.
  bool finish(const ExitStatus& status, double seconds);

  // Called at least every second while the client runs: while a phase
  // runs and nothing was said for ten seconds, says what the run waits on
  // (the phase's machine, or its copy that has not moved) and for how long
  // at most.
  void tick();

  // The client said the daemon was lost.
  bool daemonLost() const { return endCause_ == AppendClientEnd::kDaemonLost; }

  // The terminal report, once its line came.
  const std::optional<Json>& report() const { return report_; }

 private:
  void emit(const AppendProgressRecord::Record& said);
  std::optional<std::string> personLine(const AppendProgressRecord::Record& said);
  void stage(std::string_view name);
  void phaseStarted(int index);
  void progress(const ClientResultLine::Fields& fields);
  // `finished`: the run is known to have gone on from the phase.
  void retire(int index, bool finished);
  void terminal(std::string_view json);
  void activationRequest(std::string_view json);
  std::string failureReason(const ExitStatus& status) const;
  std::string whatALostDaemonLeft() const;

  static constexpr double kWaitingEverySeconds = 10;
  static constexpr double kStaleSampleSeconds = 10;

  std::string operation_;
  std::ostream& out_;
  int running_ = -1;
  // The commit phase was started: from then on the new DCP may be on the
  // drive whatever else is known.
  bool commitBegan_ = false;
  // A phase of the five started: a cleanup before it brought back earlier
  // appends.
  bool runBegan_ = false;
  // The writer was started: from then on part of the new DCP may be on the
  // drive, hidden in its stage.
  bool writerBegan_ = false;
  // The running phase was cancelled, or its machine stopped or killed: it
  // ended, and is not said to be done. Whether the phase being retired
  // finished.
  bool phaseStopped_ = false;
  bool retiredFinished_ = false;
  // The most of its bytes the writer said it had copied.
  std::uint64_t copiedBytes_ = 0;
  // The sample being emitted was taken long before it came, or came into
  // a stall the run had said.
  bool sampleStale_ = false;
  bool stallSaid_ = false;
  // When the running phase began, on this clock, in both forms.
  double phaseBeganAt_ = 0;
  // When the daemon's clock of the running phase began, on this clock: the
  // phase's start, or earlier, the earliest arrival less the time into the
  // phase of any of its samples (a sample comes after it was taken, never
  // before), so that a sample that came late is placed when it was taken.
  std::optional<double> sampleClockBegan_;
  // When a line was last written, and when the running phase last showed
  // news (its start, or its bytes moving).
  double lastSaid_ = 0;
  double lastNews_ = 0;
  std::uint64_t shownBytes_ = 0;
  std::optional<Json> report_;
  bool malformedReport_ = false;
  // The client's word for why it ended without its report, else empty.
  std::string endCause_;
  Form form_;
  // The person form's clock of the running phase and its progress.
  double phaseStartedAt_ = 0;
  double phaseBytesStartedAt_ = 0;
  std::optional<std::uint64_t> phaseStartBytes_;
  double progressShownAt_ = 0;
};

}  // namespace morve::coordinator
