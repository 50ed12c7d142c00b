// The runtime client's one owner of a batch slot's conversation: with the
// batch coordinator over the control socket it inherited as descriptor 3,
// and with the broker over the slot's JSON control method. Process-wide
// state and no instances: one process serves one slot.
//
// Every outgoing control message is one JSON object with sorted keys in one
// frame of at most 4096 bytes; incoming frames are command words, raw
// authorization bytes or JSON, read by the step that waits for them. A
// failure of the channel ends the conversation (productionUnavailable).
//
// Locks: every send holds the send lock, inside which the control trace
// takes its own; the cancellation flag has a lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/control_trace.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "runtime-client/authorization_lease.h"
#include "runtime-client/broker_link.h"

namespace morve::S4ClientControl {

// Deadlines on the control socket, in milliseconds.
inline constexpr std::int32_t kSendTimeoutMilliseconds = 10'000;
inline constexpr std::int32_t kReceiveTimeoutMilliseconds = 1'200'000;
inline constexpr std::int32_t kActivationTimeoutMilliseconds = 28'800'000;
inline constexpr std::int32_t kBarrierTimeoutMilliseconds = 120'000;
// How long a broker control request may take to be answered.
inline constexpr std::chrono::milliseconds kBridgeReplyWait{30'000};
// Largest broker reply read.
inline constexpr std::size_t kMaxBrokerReplyBytes = 8192;
// Largest diagnostics document saved.
inline constexpr std::size_t kMaxDiagnosticsBytes = 65'536;
inline constexpr std::string_view kDiagnosticsFileName = "NATIVE_CONTROL_DIAGNOSTICS.json";

// ---------------------------------------------------------------------------
// State

// The control socket, 3 unless a test moves it.
int controlDescriptor();
void setControlDescriptor(int descriptor);

// The command line as the process received it (program first); the stop
// files and the diagnostics folder are found from its last argument.
void setCommandLine(std::vector<std::string> arguments);
// The last argument, or nothing with only the program.
std::optional<std::string> configurationPathArgument();

// The broker provider's epoch under which this job was registered; empty
// before registration.
std::string nativeEpoch();
// The job context the broker accepted; an empty object before.
Json context();
bool appendMode();
void setAppendMode(bool on);
S4ControlTrace& diagnosticTrace();
std::optional<std::filesystem::path> diagnosticDirectory();

bool cancelled();
void setCancelled(bool value);

// What the client found to be the true cause of its failure, as a code more
// exact than the failure's class ("SOURCE_DRIFT": the source changed while
// it was read); the first one noted holds. The failure return sends it with
// its "fatal" callback.
void noteFailureCause(std::string code);
std::optional<std::string> failureCause();

// Back to the state of a fresh process, for tests.
void resetForTesting();

// ---------------------------------------------------------------------------
// Messages on descriptor 3

// Sends one message with sorted keys within ten seconds; a message with a
// "stage" object gains its "transportTiming". Throws the serialisation
// error, or productionUnavailable when the frame does not go.
void send(Json message, int descriptor);
void send(Json message);

// Receives one frame's bytes (1 to 4096); productionUnavailable when none
// comes in time or the channel fails.
Bytes receive(std::int32_t timeoutMilliseconds = kReceiveTimeoutMilliseconds);
Bytes receiveOn(int descriptor, std::int32_t timeoutMilliseconds);

// A "NATIVE_CALLBACK" of `kind` ("stage", "progress", "cancel", "fatal"),
// with the failure's `cause` when one is known. Sends nothing before the job is registered or in append mode. Throws
// invalidRequest, sending nothing, when the context names no operation.
void callback(std::string_view kind, std::optional<std::string> reason = std::nullopt,
              std::optional<Json> progress = std::nullopt, std::optional<std::string> cause = std::nullopt);

// Saves the control trace into the job's evidence folder once, when the
// process ends. Never throws; a failure is one line on standard error.
void persistDiagnostics();

// The failure line for saving `snapshot` into `directory`, or nothing once
// it is saved. What persistDiagnostics does after its early returns. The
// file appears whole or not at all and never replaces one; a failed write
// names its step, the file and the errno after the line's word.
std::optional<std::string> saveDiagnostics(const Json& snapshot, const std::optional<std::filesystem::path>& directory);

// ---------------------------------------------------------------------------
// Broker requests and the failure return

// Sends one batch control request ("register", "status", "release",
// "writerProof", "verifyProof", "cancelTarget", "cancel", "abortTarget",
// "abort") for the job of `configuration` and returns the accepted reply.
// Pins the provider epoch and keeps the job context; reports a refused
// registration to the coordinator and on standard error.
Json bridge(std::string_view action, const Json& configuration, std::string_view operation, std::string_view session,
            BrokerConnection& proxy, std::optional<std::string> failureReason = std::nullopt);

// Why a slot's run failed, as far as the client knows it: the broker's
// failure of the slot (a target's own class, or the batch's when the
// broker already failed the whole batch for it), or what the broker refused
// the client's own requests for.
struct FailureCause {
  std::string reason;
  // The broker already failed the whole batch for `reason`: it is not asked
  // to stop the batch again, which would only rename its failure.
  bool brokerFailedBatch = false;
};

// Ends a slot that failed or was cancelled after its target was captured:
// classifies the end, tells the coordinator, asks the broker to stop and
// return the target, and forwards the broker's return receipt. A target's
// own class (in a Parallel batch) stops that target alone; the broker's
// state disk failing ("JOURNAL_IO_FAILURE") stops the batch under that
// name; any other failure is "CLIENT_FAILURE_AFTER_CAPTURE".
void failureReturn(const Json& configuration, std::string_view operation, std::string_view session,
                   BrokerConnection& proxy, std::optional<FailureCause> cause = std::nullopt);

// The reason and broker action failureReturn takes for a failure that is no
// cancel: the coordinator's reason, the broker's action and the reason sent
// with it.
struct FailureClass {
  std::string reason;
  std::string action;
  std::optional<std::string> brokerReason;
  bool operator==(const FailureClass&) const = default;
};
FailureClass classifyFailure(bool parallel, const std::optional<FailureCause>& cause);

// Whether the configuration's canonical batch runs its targets in Parallel.
bool batchIsParallel(const Json& configuration);

// Asks the broker for "status" until its reply holds a receipt object that
// `acceptable` takes, then forwards it as "NATIVE_RETURN_RECEIPT".
// productionUnavailable when none comes within `limit` (monotonic clock).
void receiptWait(const Json& configuration, std::string_view operation, std::string_view session,
                 BrokerConnection& proxy, std::chrono::milliseconds limit, std::chrono::milliseconds pause,
                 bool requireSuccess);

// ---------------------------------------------------------------------------
// Authorization and activation

// Announces the prepared slot and takes the coordinator's 32-byte
// authorization form. Binds the diagnostics folder first.
AuthorizationLease batchAuthorization(const Json& configuration);

// Announces the capture and follows the coordinator's words: true for
// "ACTIVATE", false once a release or a bound cancel has ended the slot.
bool waitActivation(const Json& captured, std::string_view operation, const Json& configuration,
                    std::string_view session, BrokerConnection& proxy);

// ---------------------------------------------------------------------------
// Barriers and the success return

// Proves the writer ("writer") or verifier (any other kind) stage to the
// coordinator and waits for its next word ("START_VERIFIER",
// "RELEASE_MORV").
void nativeBarrier(std::string_view kind, const Json& configuration, std::string_view operation,
                   std::string_view session, BrokerConnection& proxy);

// Returns when `frame` is the expected word; throws outOfOrder otherwise,
// and for "CANCEL_TARGET" always, after setting the cancellation flag when
// the cancel is meant for this slot.
void acceptBarrierCommand(ByteView frame, std::string_view expected, const Json& configuration);

// Whether a target cancel in a Serial batch is meant for this slot.
bool serialCancelCommandBound(const Json& configuration, const Json& batch);

// Waits up to thirty seconds for the broker's successful return receipt and
// forwards it.
void nativeSuccessReturn(const Json& configuration, std::string_view operation, std::string_view session,
                         BrokerConnection& proxy);

}  // namespace morve::S4ClientControl
