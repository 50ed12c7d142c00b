// What Marnock's append mode tells its reader of a running append, one
// record a line, defined once for both ends: Marnock writes the machine form
// ("Marnock append --machine"), and the preparation runner and the tests
// read it back with `readAppendProgressLine`. A person reads the same
// records as sentences instead (coordinator/append_watch.h).
//
//   APPEND_STAGE <stage>
//   APPEND_PHASE <n> <phase> STARTED | <done>/<total> BYTES | RETIRED
//   APPEND_PHASE_VERDICT <n> <phase> ACCEPTED|REFUSED|NOT_RUN
//   APPEND_CANCEL_REQUESTED operation=<id>
//   APPEND_CANCEL_REJECTED operation=<id>
//   APPEND_ACTIVATION_ACK operation=<id>
//   APPEND_RECOVERED earlier=<ids> journal=REPLAYED|CLEAN[ kept=<ids>][ not_found=<ids>][ left_alone=<ids>]
//   APPEND_WAITING <wait> waited=<s> limit=<s>
//   APPEND_REPORT result=<r> bytes=<n> seconds=<s.s> commit=<c> host_return=<h> [cause=<why>]
//   APPEND_PASS operation=<id>
//   APPEND_FAILED operation=<id> reason=<text to the line's end>
//
// <wait> is what the run waits for: HOST_RETURN (the drive's return to
// this computer), DRIVE_CLOSE (the daemon closing the drive), MACHINE_END
// (a phase's machine ending after its cancel), PHASE (the running phase's
// machine, heard nothing new from), COPY_STALLED (the running phase's bytes,
// which have not moved). <s> are whole seconds: how long it has waited, and
// the limit at which the wait ends (for PHASE and COPY_STALLED, the silence
// after which the machine is stopped). A waiting record comes at least
// every ten seconds while the wait lasts.
// <s.s> is plain digits, at most twelve before an optional point and one
// to nine after it. <ids> is one identifier or several joined by commas. <n> is the phase's
// number in append_phase::kPhases, <phase> its name. The texts inside a
// record are printed escaped (no line feed, no control character), so no
// text can end a record or forge the next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morve::AppendProgressRecord {

struct Stage {
  std::string stage;  // the client's stage ("HOST_RETURNING")
  bool operator==(const Stage&) const = default;
};
struct PhaseStarted {
  int phase = 0;
  bool operator==(const PhaseStarted&) const = default;
};
struct PhaseBytes {
  int phase = 0;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  bool operator==(const PhaseBytes&) const = default;
};
struct PhaseRetired {
  int phase = 0;
  bool operator==(const PhaseRetired&) const = default;
};
enum class Verdict { accepted, refused, notRun };
struct PhaseVerdict {
  int phase = 0;
  Verdict verdict = Verdict::notRun;
  bool operator==(const PhaseVerdict&) const = default;
};
struct CancelRequested {
  std::string operation;
  bool operator==(const CancelRequested&) const = default;
};
struct CancelRejected {
  std::string operation;
  bool operator==(const CancelRejected&) const = default;
};
struct ActivationAcknowledged {
  std::string operation;
  bool operator==(const ActivationAcknowledged&) const = default;
};
// Before reading the drive the append brought back what earlier attempts
// (their operations) left on it; the journal replayed first or not. The
// replay finished the commits of `kept`, whose DCPs stay on the drive; the
// stages of `notFound` were not on it; of those, `leftAlone` name a folder
// that is on it, whose file system is another than they wrote: someone's
// own, left alone.
struct Recovered {
  std::vector<std::string> earlier;
  bool journalReplayed = false;
  std::vector<std::string> kept;
  std::vector<std::string> notFound;
  std::vector<std::string> leftAlone;
  bool operator==(const Recovered&) const = default;
};
enum class Wait { hostReturn, driveClose, machineEnd, phase, copyStalled };
struct Waiting {
  Wait wait = Wait::phase;
  std::uint64_t waited = 0;
  std::uint64_t limit = 0;
  bool operator==(const Waiting&) const = default;
};
// The word of a wait ("HOST_RETURN"), and the wait of a word; nothing for
// any other word.
std::string_view waitWord(Wait wait);
std::optional<Wait> waitOfWord(std::string_view word);
// What the wait is, in the words Marnock and the application show:
// "giving the drive back to this computer (about a minute; 20 s so far, at
// most 180 s)".
std::string waitingWords(const Waiting& waiting);

// The client's terminal report: its final result ("COMPLETE",
// "FAILED_PRE_COMMIT", "NONE" when it gave none), the bytes it wrote, the
// run's seconds, its commit state and host return; without a report, the
// client's word for why it gave none ("JOURNAL_IO_FAILURE"), else empty.
struct Report {
  std::string result;
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::string commit;
  std::string hostReturn;
  std::string cause;
  bool operator==(const Report&) const = default;
};
struct Passed {
  std::string operation;
  bool operator==(const Passed&) const = default;
};
struct Failed {
  std::string operation;
  std::string reason;
  bool operator==(const Failed&) const = default;
};

using Record = std::variant<Stage, PhaseStarted, PhaseBytes, PhaseRetired, PhaseVerdict, CancelRequested,
                            CancelRejected, ActivationAcknowledged, Recovered, Report, Passed, Failed, Waiting>;

// The phase's name ("WRITER"); nothing outside the six.
std::optional<std::string_view> phaseName(int phase);

// The record's machine line, without its line feed; a control byte or a
// backslash inside a text is written "\xNN".
std::string machineLine(const Record& record);

// The record of one whole machine line; nothing for any other line (another
// program's, a torn one, a phase number and name that do not agree).
std::optional<Record> readMachineLine(std::string_view line);

}  // namespace morve::AppendProgressRecord
