// The requests the application's workspace sends Tarrow, the preparation
// runner, and the replies it answers with, as records with one encoder and
// one reader each, for both ends (the frame they cross in is
// workspace_frame.h). A request is one JSON object whose "action" names
// it, with the workspace's binding members beside it (RequestEnvelope);
// every reply carries the request's "requestId" and "selectionGeneration"
// and "accepted" (ReplyEnvelope), and by its request the sources
// (SourcesReply), the disks (MediaReply) or the job (JobReply).
//
// The readers take what crosses the link from the other side: each returns
// nothing (or, for a request, the reason the runner refuses it with) for a
// value that is not of the record's form. A disk of "media", a source
// item and the start's target snapshot have their records beside these
// (media_entry.h, source_item.h, target_selection.h), and so has the
// progress the workspace shows of a live state (live_progress.h). The few
// other nested documents that cross whole (the confirmation and
// activation requests, the presented report and the error diagnostics)
// are kept as the JSON they are: their own readers live with the code that
// reads them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/runner_phase.h"
#include "core/protocol/source_item.h"
#include "core/protocol/target_selection.h"
#include "platform/canonical_json.h"

namespace morve::RunnerMessages {

// The refusals the runner answers a request it cannot read with: a line
// that is no request of a known action in its form, and an action it does
// not know.
inline constexpr std::string_view kRequestInvalid = "RUNNER_REQUEST_INVALID";
inline constexpr std::string_view kActionUnavailable = "RUNNER_ACTION_UNAVAILABLE";

// ---------------------------------------------------------------------------
// Requests

// The members the workspace adds to every request: "requestId" (the text
// the reply repeats), "selectionGeneration" (the selection the request was
// made under), "selectionIdentity" (the targets the selection was made
// with) and, for a "start", "startIntent".
struct RequestEnvelope {
  std::optional<std::string> requestId;
  std::optional<std::int64_t> selectionGeneration;
  std::optional<std::string> selectionIdentity;
  std::optional<std::string> startIntent;
  bool operator==(const RequestEnvelope&) const = default;
};

// What a job does: a MORV formats its drives and writes the source on
// them, an APPEND adds the source to one drive as it is.
enum class JobOperation { morv, append };
// How the targets of a job run: one after another, or all at once.
enum class JobExecution { serial, parallel };

// The wire's words ("MORV", "APPEND"; "Serial", "Parallel") and the value a
// word names: nothing for another word.
std::string_view operationText(JobOperation operation);
std::optional<JobOperation> operationNamed(std::string_view text);
std::string_view executionText(JobExecution execution);
std::optional<JobExecution> executionNamed(std::string_view text);

// The job a "start" asks for ("spec"): "operation" ("MORV" or "APPEND"),
// "execution" ("Serial" or "Parallel"), "filesystem", "volumeLabelHex" (the
// label's bytes in lower-case hexadecimal), "targets" ([{"serialSHA256":
// ...}] in the user's order), "guiCooperativeActivation" and the target
// start snapshot "targetSnapshot" the workspace took. What the job itself
// requires of them is the job's to refuse; a member the workspace leaves
// out stays out.
struct JobSpec {
  std::string operation;
  std::optional<std::string> execution;
  std::optional<std::string> filesystem;
  std::optional<std::string> volumeLabelHex;
  std::vector<std::string> targets;
  std::optional<bool> guiCooperativeActivation;
  std::optional<TargetSnapshot> targetSnapshot;

  // The label a MORV writes on its drives when the user left it empty.
  static constexpr std::string_view kDefaultVolumeLabel = "DCP";

  Json toJson() const;
  // Nothing for a value that is no object, an "operation" that is no text,
  // "targets" that are no list of objects with a text "serialSHA256", or a
  // member above of another type. A "targetSnapshot" of any value is read
  // leniently (TargetSnapshot::readLenient): refusing one out of its form
  // is the job's.
  static std::optional<JobSpec> read(const Json& value);
  bool operator==(const JobSpec&) const = default;
};

// The user's answer to the destructive or append confirmation ("reply"):
// the confirmation's "requestId", "requestDigest", "canonicalBinding" and
// "binding" repeated, and "decision" ("CONFIRM" or "CANCEL"). Whether it
// answers the confirmation shown is the job's to check.
struct ConfirmationReply {
  std::string schema;
  std::string requestId;
  std::string requestDigest;
  std::string canonicalBinding;
  Json binding = Json::object();
  std::string decision;

  Json toJson() const;
  // Nothing for a value that is no object, a text member missing or of
  // another type, or a "binding" that is no object.
  static std::optional<ConfirmationReply> read(const Json& value);
  bool operator==(const ConfirmationReply&) const = default;
};

// One record per action.
struct Start {
  JobSpec spec;
  bool operator==(const Start&) const = default;
};
struct Confirmation {
  ConfirmationReply reply;
  bool operator==(const Confirmation&) const = default;
};
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
// The row's binding the user stopped ("key": texts by name).
struct CancelTarget {
  std::map<std::string, std::string> key;
  bool operator==(const CancelTarget&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
// A source folder the user chose ("path").
struct Folder {
  std::string path;
  bool operator==(const Folder&) const = default;
};
// A source the user took out ("sourceId").
struct Exclude {
  std::string sourceId;
  bool operator==(const Exclude&) const = default;
};
struct RefreshSources {
  bool operator==(const RefreshSources&) const = default;
};
struct Media {
  bool operator==(const Media&) const = default;
};
// A source disk: the disk's listing record the application saw
// ("observation", an object) and the targets' serial digests
// ("targetSerials").
struct Ext {
  Json observation = Json::object();
  std::vector<std::string> targetSerials;
  bool operator==(const Ext&) const = default;
};
struct Prepare {
  bool operator==(const Prepare&) const = default;
};
// The workspace's notice of a start it refused before sending it: the
// target's "role", the "reason" and the "filesystem".
struct IdentityFailure {
  std::string role;
  std::string reason;
  std::string filesystem;
  bool operator==(const IdentityFailure&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
struct RecheckStop {
  bool operator==(const RecheckStop&) const = default;
};

using RequestBody = std::variant<Start, Confirmation, Cancel, CancelTarget, Status, Folder, Exclude, RefreshSources,
                                 Media, Ext, Prepare, IdentityFailure, Close, RecheckStop>;

// The kinds in the order of RequestBody's alternatives.
enum class RequestKind {
  start,
  confirmation,
  cancel,
  cancelTarget,
  status,
  folder,
  exclude,
  refreshSources,
  media,
  ext,
  prepare,
  identityFailure,
  close,
  recheckStop
};

struct Request {
  RequestEnvelope envelope;
  RequestBody body;

  RequestKind kind() const { return static_cast<RequestKind>(body.index()); }
  bool operator==(const Request&) const = default;
};

// The "action" text of each kind, and the kind of an action text.
std::string_view actionName(RequestKind kind);
std::optional<RequestKind> kindOfAction(std::string_view action);

// The request's object: "action", its members and the envelope's members
// that are set.
Json toJson(const Request& request);
// The request as its one frame, line feed included.
std::string requestLine(const Request& request);

// What the reader made of one line.
struct RequestRead {
  // The request, when the line is one.
  std::optional<Request> request;
  // Otherwise why it is refused: kRequestInvalid or kActionUnavailable.
  std::string refusal;
  // The envelope members the line holds in their form (a text "requestId",
  // an integer "selectionGeneration"), for the refusal's reply.
  RequestEnvelope envelope;
  // The kind the line's "action" names, when it names a known one.
  std::optional<RequestKind> kind;
};

// One request line (without its line feed): a JSON object with a text
// "action" of a known kind and its members in their form, an envelope
// member that is present of its type. Members of other keys are ignored.
RequestRead readRequest(std::string_view line);
// The same of a value already read as JSON.
RequestRead readRequestValue(const Json& value);

// ---------------------------------------------------------------------------
// Replies

// Every reply: the request's "requestId" and "selectionGeneration" (when
// the request had them), "accepted", and for a refused request its
// "diagnostic" ("preOperationClosed" true when a start was refused before
// any operation began).
struct ReplyEnvelope {
  std::optional<std::string> requestId;
  std::optional<std::int64_t> selectionGeneration;
  bool accepted = false;
  std::optional<std::string> diagnostic;
  std::optional<bool> preOperationClosed;

  // The reply to a request with `request`'s envelope: accepted, or refused
  // with `diagnostic`.
  static ReplyEnvelope acceptedFor(const RequestEnvelope& request);
  static ReplyEnvelope refusedFor(const RequestEnvelope& request, std::string diagnostic);

  Json toJson() const;
  // Nothing for a value that is no object, an "accepted" that is missing or
  // no boolean, or a member above of another type.
  static std::optional<ReplyEnvelope> read(const Json& value);
  // The members of `value` that are in their form, the others as missing
  // ("accepted" then false): for the workspace, which binds a reply by
  // what it can read of it.
  static ReplyEnvelope readLenient(const Json& value);
  bool operator==(const ReplyEnvelope&) const = default;
};

// One selected source as the source list shows it.
struct SourceRow {
  std::string id;
  std::string name;

  Json toJson() const;
  static std::optional<SourceRow> read(const Json& value);
  bool operator==(const SourceRow&) const = default;
};

// The source lists of a reply as the window takes them
// (SourcesReply::readLenient): each unset when missing or out of its form,
// so that a missing list is told from an empty one; of "rows" the entries
// that are source rows, the others left out.
struct SourceLists {
  std::optional<std::vector<SourceRow>> rows;
  std::optional<std::vector<SourceItem>> items;
  std::optional<std::vector<std::string>> sourcePhysicalSerials;

  bool operator==(const SourceLists&) const = default;
};

// The answer to "folder", "exclude", "refreshSources", "ext" and
// "prepare": the list's "rows", the selected source "items" (each an
// object) and the held source disks' "sourcePhysicalSerials".
struct SourcesReply {
  ReplyEnvelope envelope;
  std::vector<SourceRow> rows;
  Json items = Json::array();
  std::vector<std::string> sourcePhysicalSerials;

  Json toJson() const;
  // Nothing for no envelope, "rows" that are no list of {"id", "name"}
  // texts, "items" that are no list of objects or serials that are no
  // list of texts.
  static std::optional<SourcesReply> read(const Json& value);
  static SourceLists readLenient(const Json& value);
  bool operator==(const SourcesReply&) const = default;
};

// The answer to "media": the disks the application may offer ("media",
// each an object).
struct MediaReply {
  ReplyEnvelope envelope;
  Json media = Json::array();

  Json toJson() const;
  // Nothing for no envelope or "media" that are no list of objects.
  static std::optional<MediaReply> read(const Json& value);
  bool operator==(const MediaReply&) const = default;
};

// The job a start began ("operationScope"): the runner's
// "workspaceOperationId", the targets' "targetSerials", "operation",
// "execution", "filesystem", and the start's "selectionGeneration",
// "selectionIdentity" and "startIntent" where it had them.
struct OperationScope {
  std::string workspaceOperationId;
  std::vector<std::string> targetSerials;
  std::string operation;
  std::string execution;
  std::string filesystem;
  std::optional<std::int64_t> selectionGeneration;
  std::optional<std::string> selectionIdentity;
  std::optional<std::string> startIntent;

  Json toJson() const;
  static std::optional<OperationScope> read(const Json& value);
  bool operator==(const OperationScope&) const = default;
};

// The keys of a target row's binding, which "cancelTarget" repeats.
inline constexpr std::string_view kTargetBindingKeys[] = {
    "providerEpoch",      "batchId",          "batchDigest",      "jobId",           "attemptId",
    "operationId",        "targetStableDigest", "targetGeneration", "sourceGeneration", "filesystemIntent"};

// The longest text a binding member holds, in bytes.
inline constexpr std::size_t kLargestTargetBindingMember = 256;

// A row's binding, the one rule of both row readers: every key of
// kTargetBindingKeys a text of 1 to kLargestTargetBindingMember bytes,
// beside the row's other members; nothing when one is missing or out of
// that form, or `row` is no object.
std::optional<std::map<std::string, std::string>> readTargetBinding(const Json& row);

// One target of a MORV batch as its row shows it: its binding's members
// (kTargetBindingKeys, side by side with the others), "serialSHA256",
// "sequence" (one more for each change the user asked of it), "phase",
// "state", "resourceRecoveryComplete", "canCancel", "cancelPending",
// "diagnostic", the bytes of its running stage, its "reportPath" once
// written and, for a target cancelled before any of its stages began,
// "cancelledBeforeStart" true; "userBatchCancelled" true marks a target
// skipped because the user cancelled the whole batch.
struct TargetRow {
  std::map<std::string, std::string> binding;
  std::string serialSHA256;
  std::uint64_t sequence = 1;
  std::string phase;
  std::string state;
  bool resourceRecoveryComplete = false;
  bool canCancel = false;
  bool cancelPending = false;
  std::string diagnostic;
  std::optional<std::uint64_t> completedBytes;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::string> reportPath;
  std::optional<std::int64_t> estimatedRemainingSeconds;
  std::optional<bool> cancelledBeforeStart;
  std::optional<bool> userBatchCancelled;

  Json toJson() const;
  static std::optional<TargetRow> read(const Json& value);
  // The row as the window takes it: nothing for a value that is no object
  // or lacks, in its form, its binding, "serialSHA256", "sequence",
  // "phase", "state", "resourceRecoveryComplete" or "canCancel". The other
  // members out of their form count as missing ("cancelPending" false); a
  // missing "diagnostic" is the older "reason"; counts written as whole
  // numbers with a fraction part ("3.0") are those numbers.
  static std::optional<TargetRow> readLenient(const Json& value);
  bool operator==(const TargetRow&) const = default;
};

// What an append waits for, told apart for a reader that words it itself
// ("wait"): the wait's "kind" as Marnock's machine line names it
// ("HOST_RETURN", append_progress_record.h), how long it has waited
// ("waitedSeconds") and the limit at which the wait ends ("limitSeconds").
struct LiveWait {
  std::string kind;
  std::uint64_t waitedSeconds = 0;
  std::uint64_t limitSeconds = 0;

  Json toJson() const;
  static std::optional<LiveWait> read(const Json& value);
  bool operator==(const LiveWait&) const = default;
};

// A job's state now ("live"): its "phase" (the phase text the window
// titles), "waiting" (what an append waits for, in Marnock's words) and
// the same "wait" told apart, the bytes of the counting phase, the confirmation waiting for the user, the
// activation request the runtime client made, and a batch's "targets".
struct LiveState {
  // On the wire the phase's text in runner_phase.h.
  runner_phase::Id phase = kUntoldPhase;
  std::optional<std::string> phaseId;
  std::optional<bool> phaseComplete;
  std::optional<double> phaseElapsedSeconds;
  std::optional<std::int64_t> estimatedRemainingSeconds;
  std::optional<std::string> waiting;
  std::optional<LiveWait> wait;
  std::optional<std::uint64_t> completedBytes;
  std::optional<std::uint64_t> totalBytes;
  std::optional<Json> confirmation;
  std::optional<Json> activation;
  std::optional<std::vector<TargetRow>> targets;

  // The phase a lenient read gives a state whose "phase" is missing, no
  // text or a text no phase has: "Waiting", which the window shows as it
  // shows a phase it does not know (preparing, no row of its own, no
  // drive being read).
  static constexpr runner_phase::Id kUntoldPhase = runner_phase::Id::waiting;

  // The state of a job in `phase` with nothing else to tell.
  static LiveState inPhase(runner_phase::Id phase);

  Json toJson() const;
  // Nothing for a value that is no object, a "phase" that is missing, no
  // text or no phase's text (exactly, case and all), a member above of
  // another type (the confirmation and the activation objects).
  static std::optional<LiveState> read(const Json& value);
  // The members of `value` that are in their form, the others as missing
  // (the phase then kUntoldPhase, "targets" out of form unset).
  static LiveState readLenient(const Json& value);
  bool operator==(const LiveState&) const = default;
};

// The notes beside a job's result that tell how its stop or its report
// went: why it was cancelled ("cancellationReason"), whether the service
// wants the user's approval ("serviceRequiresApproval") and the job closed
// before any target was captured ("preCaptureClosed"), whether the source's
// closure timed out ("closureTimedOut") and what the stop's check found
// ("stopVerification"), the report as text to save ("humanReportText") or
// why it could not be written ("reportError"), and whether the job is in
// recovery ("recovery").
struct JobResultNotes {
  std::optional<std::string> cancellationReason;
  std::optional<bool> serviceRequiresApproval;
  std::optional<bool> preCaptureClosed;
  std::optional<bool> closureTimedOut;
  std::optional<std::string> stopVerification;
  std::optional<std::string> humanReportText;
  std::optional<std::string> reportError;
  std::optional<bool> recovery;
  bool operator==(const JobResultNotes&) const = default;
};

// How a job ended ("result"): "result" ("COMPLETE", "CANCELLED",
// "FAILED"), whether every resource is back ("resourceRecoveryComplete",
// "recoveryPending"), the "operation", the operation folder as
// "evidence", the "diagnostic" and "errorDiagnostics" of a failure, the
// batch's "targets", the presented report ("morvReport") and the notes
// beside them. A note out of its form, and a member of another key, is
// kept in `others` as it came, so that the result is written back as it
// was read.
struct JobResult {
  std::string result;
  bool resourceRecoveryComplete = false;
  bool recoveryPending = false;
  std::optional<std::string> operation;
  std::optional<std::string> evidence;
  std::optional<std::string> diagnostic;
  std::optional<Json> errorDiagnostics;
  std::optional<std::vector<TargetRow>> targets;
  std::optional<Json> morvReport;
  JobResultNotes notes;
  std::map<std::string, Json> others;

  Json toJson() const;
  static std::optional<JobResult> read(const Json& value);
  // The members of `value` that are in their form, the others as missing
  // (a flag out of form is false, a text empty); of "targets" the rows that
  // TargetRow::readLenient reads, the others left out; members of other
  // keys are kept in `others` as they are.
  static JobResult readLenient(const Json& value);
  bool operator==(const JobResult&) const = default;
};

// What a job says of itself: "live", its operation folder as "active" and,
// once it ended, "result".
struct JobStatus {
  LiveState live;
  std::optional<std::string> active;
  std::optional<JobResult> result;
  bool operator==(const JobStatus&) const = default;
};

// The answer to "start", "status", "confirmation", "cancel" and
// "cancelTarget" while a job exists: the envelope, the job's
// "operationScope", and its status.
struct JobReply {
  ReplyEnvelope envelope;
  std::optional<OperationScope> operationScope;
  std::optional<LiveState> live;
  std::optional<std::string> active;
  std::optional<JobResult> result;

  // An accepted reply with the job's scope and status.
  static JobReply of(const RequestEnvelope& request, const OperationScope& scope, const JobStatus& status);

  Json toJson() const;
  // Nothing for no envelope or a job member above out of its form.
  static std::optional<JobReply> read(const Json& value);
  bool operator==(const JobReply&) const = default;
};

// A reply line (without its line feed) as JSON; nothing for a line that is
// no JSON object.
std::optional<Json> readReplyLine(std::string_view line);

}  // namespace morve::RunnerMessages
