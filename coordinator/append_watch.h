// What Marnock prints of one append run of the runtime client: it reads the
// client's result lines (stages, phase starts, progress samples and the
// terminal report line) and prints one line per stage, phase and progress
// step, then the final report: each phase's verdict, the result, the bytes
// written, the time taken and whether the append completed. Only the
// client's own operation counts; every outside text is printed escaped.
//
// Lines printed:
//   APPEND_STAGE <stage>
//   APPEND_PHASE <index> <id> STARTED | RETIRED | <completed>/<total> BYTES
//   APPEND_CANCEL_REJECTED operation=<id>   (the user's cancel was not taken)
//   APPEND_ACTIVATION_REQUEST <request JSON> (the client asks the application
//                                             for the foreground)
//   APPEND_ACTIVATION_ACK operation=<id>      (the client has it)
//   APPEND_PHASE_VERDICT <index> <id> ACCEPTED | REFUSED | NOT_RUN
//   APPEND_REPORT result=<r> bytes=<n> seconds=<s> commit=<c> host_return=<h>
//   APPEND_PASS operation=<id> | APPEND_FAILED operation=<id> reason=<why>
// where the reason of an append the daemon refused for what the drive holds
// ends "(APPEND_ALREADY_ON_TARGET)" or "(APPEND_DOES_NOT_FIT)".
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/canonical_json.h"
#include "platform/process.h"

namespace morve::coordinator {

// The phase id of `index` in the append's fixed order (INSPECTOR, WRITER,
// VERIFIER, COMMIT, FINAL_READ, CLEANUP); nothing outside 0 to 5.
std::optional<std::string_view> appendPhaseId(int index);

class AppendWatch {
 public:
  AppendWatch(std::string operation, std::ostream& out);

  // One line of the client's standard output, without its line feed.
  void line(std::string_view text);

  // The run's end: the client's exit status and the seconds it took. Prints
  // the final report and answers whether the append completed: the client
  // ended with 0 and its terminal report, bound to this operation, says
  // "COMPLETE" with every one of the five phases accepted. Anything else is
  // a failure, whatever the client's status.
  bool finish(const ExitStatus& status, double seconds);

  // The terminal report, once its line came.
  const std::optional<Json>& report() const { return report_; }

 private:
  void stage(std::string_view text);
  void phaseStarted(int index);
  void progress(std::string_view text);
  void retire(int index);
  void terminal(std::string_view json);
  void activationRequest(std::string_view json);
  std::string failureReason(const ExitStatus& status) const;

  std::string operation_;
  std::ostream& out_;
  int running_ = -1;
  // The commit phase was started: from then on the new DCP may be on the
  // drive whatever else is known.
  bool commitBegan_ = false;
  std::uint64_t shownBytes_ = 0;
  std::optional<Json> report_;
  bool malformedReport_ = false;
};

}  // namespace morve::coordinator
