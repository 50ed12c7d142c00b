// The documents of one append run as the runtime client builds and reads
// them: the requests of the broker's append control and the rules for its
// replies, the run's configuration and phase manifest, a phase's carrier
// command line, and the decisions the run takes from the broker's status,
// "return" and "receipt" replies. Pure: nothing here calls the broker,
// starts a program or prints, so that every decision of the run can be
// judged on recorded documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/append/append_visual_progress.h"
#include "core/model/append_phase.h"
#include "platform/canonical_json.h"
#include "runtime-client/broker_link.h"

namespace morve::AppendDocuments {

// Largest reply of the append bridge (registration and cancel).
inline constexpr std::size_t kBridgeReplyLimit = 8192;
// Largest reply of a run's control call: a status reply carries the whole
// report, so it is allowed the size of a control document.
inline constexpr std::size_t kControlReplyLimit = 262'144;
// The registered source documents: at most this many, each at most this
// many bytes once decoded.
inline constexpr std::size_t kSourceDocumentCount = 128;
inline constexpr std::size_t kSourceDocumentBytes = 16'777'216;
// Largest progress sample the client decodes, as JSON text.
inline constexpr std::size_t kProgressSampleBytes = 4096;

// A phase of core/model/append_phase.h by its number (the run itself runs
// the first five, the deferred terminal may run CLEANUP); invalidRequest
// outside 0 to 5.
const append_phase::Phase& phase(int index);

// ---------------------------------------------------------------------------
// The append bridge: the batch-slot control's broker requests in append mode

// {"action", "context" (the configuration's "s4_job_context"), "session"},
// and for "register" the configuration's "append_source_xml" as
// "sourceXML" when it has one. invalidRequest without a job context object.
Json bridgeRequest(std::string_view action, const Json& configuration, std::string_view session);

// The accepted reply of a bridge request: at most 8192 bytes, a JSON object
// with "accepted" true and a text "epoch". The parser's error for bytes that
// are no JSON; productionUnavailable for everything else, the broker's
// reason kept in the error's detail.
Json bridgeReply(const BrokerControlOutcome& outcome, std::string_view action);

// The "reason" text of a reply that came and said no; nothing for any
// other outcome (an accepted reply, none, or one that cannot be read).
std::optional<std::string> refusalReason(const BrokerControlOutcome& outcome);

// ---------------------------------------------------------------------------
// The run's control calls

// `extra`, then "action", "context" and "session" set over it.
Json controlRequest(std::string_view action, Json extra, const Json& context, std::string_view session);

// "APPEND_ROOT_REJECT action=<action> reason=<reason>": the reply's reason
// as text ("missing" when it has none), on one line.
std::string rejectionLine(std::string_view action, const Json& reply);

// How a control call ended, read.
struct ControlReply {
  // The accepted reply.
  std::optional<Json> accepted;
  // The rejection line to write, for a reply that came and said no.
  std::optional<std::string> rejection;
  // Why there is no accepted reply.
  std::string cause;
  // The daemon's socket failed: no later call on it can be answered.
  bool daemonGone = false;
  // The daemon said the operation can go no further: why, else empty; and
  // its cause's word (AppendClientEnd).
  std::string operationEnded;
  std::string operationEndedCause;
};
// The parser's error for a reply that is no JSON; otherwise never throws.
ControlReply controlReply(const BrokerControlOutcome& outcome, std::string_view action);

// ---------------------------------------------------------------------------
// The configuration

// What the run is bound to, read before anything of the run reaches the
// broker.
struct AppendRunPlan {
  std::string operation;
  Json context;  // "s4_job_context", sent with every call
  Json phases;   // the manifest's six entries
  AppendVisualProgressBinding binding;
  std::string profileID;  // "profile_id"; empty when absent or no text
};

// Reads the phase manifest the configuration names and checks the run's
// binding: the read and parse errors as they come, invalidRequest for
// anything out of form.
AppendRunPlan prepareRun(const Json& configuration, std::string_view operation);

// The source documents "append_source_xml": an object of at most 128
// target-side paths of ASSETMAP, ASSETMAP.xml, PKL_*.xml and CPL_*.xml
// documents, each mapped to the strict Base64 of at most 16 MiB.
// invalidRequest otherwise.
void checkSourceDocuments(const Json& configuration);

// Everything of an append configuration that can be judged before the first
// broker call: the run's plan, the source documents, and a job context of
// this operation in append mode. invalidRequest otherwise.
void checkConfiguration(const Json& configuration, std::string_view operation);

// ---------------------------------------------------------------------------
// One phase

// The carrier's command line after its program: "--append-captured-vz",
// then the manifest entry's "carrierArguments" with the phase's transport
// and the broker session set over them, in ascending order of the option
// names. invalidRequest for a transport or carrier arguments out of form.
std::vector<std::string> carrierArguments(const Json& entry, const Json& transport, std::string_view session);

enum class PhaseState {
  retired,      // retired and its consumer accepted
  awaiting,     // the broker has not finished with the phase
  failed,       // failed, or a status that is not this phase's
  notAccepted,  // retired, but its consumer was not accepted
};
// The phase `index` as a "status" reply shows it.
PhaseState phaseState(const Json& status, int index);
std::string_view name(PhaseState state);

// The progress sample of a "progress" reply that may be printed while
// running `phase` after `previous`; nothing for any other.
std::optional<AppendVisualProgressSample> admissibleProgress(
    const Json& reply, const AppendVisualProgressBinding& binding, int phase,
    const std::optional<AppendVisualProgressSample>& previous);

// ---------------------------------------------------------------------------
// The host return, the deferred terminal and the receipt

// Whether a "return" reply proves the drive's return to the host for
// exactly the run's binding. Never fails: anything missing is a no.
bool hostReturnAccepted(const Json& reply, const AppendRunPlan& plan);

// Whether a "status" reply shows a stop before the commit after a writer
// worked on the target, with no phase still running: the deferred terminal
// then decides the cleanup.
bool precommitWriterStopped(const Json& status);

// The report of a status reply whose operation the broker has sealed (its
// receipt in the report); nothing while it is not sealed.
const Json* sealedReport(const Json& status);
// The earlier attempts whose stages the daemon has this append bring back
// before its inspector, while that is still to run; nothing otherwise.
std::optional<std::vector<std::string>> recoveryPending(const Json& status);
// The status's report says the recovery replayed the drive's journal.
bool recoveryReplayedJournal(const Json& status);
// The earlier attempts whose commit that replay finished, as the status's
// report names them: their DCPs stay on the drive.
std::vector<std::string> recoveryKeptCommits(const Json& status);
// The earlier attempts whose stage the recovery found nowhere on the drive.
std::vector<std::string> recoveryStagesNotFound(const Json& status);
// Of those, the ones whose name a folder on this drive holds (the drive's
// file system is another than they wrote): someone's own, left alone.
std::vector<std::string> recoveryFoldersLeftAlone(const Json& status);

// Whether a "return" reply's report shows the canonical host return.
bool canonicalHostReturn(const Json& reply);

// Whether a receipt's report is a completed append: "finalResult"
// "COMPLETE" with the commit durable.
bool appendCompleted(const Json& report);

}  // namespace morve::AppendDocuments
