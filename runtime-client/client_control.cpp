// State, messages, callbacks and diagnostics of the batch-slot control.
#include "runtime-client/client_control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>

#include "core/model/broker_error.h"
#include "core/protocol/control_frame.h"
#include "core/scope/endpoint_scope.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "runtime-client/control_framing.h"
#include "runtime-client/client_control_state.h"
#include "runtime-client/json_text.h"
#include "runtime-client/unavailable.h"

namespace morve::S4ClientControl {

namespace {

// The control's single state for the whole process. sendLock keeps outgoing frames whole, and
// cancellationLock covers only the cancel flag and the failure cause. The remaining fields have no
// lock of their own.
struct State {
  std::mutex sendLock;
  std::mutex cancellationLock;
  bool cancellationValue = false;
  std::optional<std::string> failureCause;
  // Set together with the context by pinRegistration. While either is empty, callback sends
  // nothing.
  std::string nativeEpoch;
  Json context = Json::object();
  bool appendMode = false;
  std::unique_ptr<S4ControlTrace> trace = std::make_unique<S4ControlTrace>();
  std::optional<std::filesystem::path> diagnosticDirectory;
  std::vector<std::string> commandLine;
  // The first descriptor number after the three standard streams.
  int descriptor = 3;
  // The descriptor whose peer last passed the check; -1 matches no open descriptor, so the first
  // use is checked.
  int checkedPeer = -1;
  bool diagnosticsPersisted = false;
};

State& state() {
  static State shared;
  return shared;
}

const Logger& controlLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.runtime", "Control");
  return log;
}

[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

// Turns the framing's result code into words for the error detail. An unknown code reads "failed",
// and transportFailed adds the number itself, so nothing is lost.
std::string_view transferOutcome(std::int32_t result) {
  switch (result) {
    case kControlDeadline:
      return "time limit passed";
    case kControlClosedAtStart:
      return "peer closed";
    case kControlClosedMidway:
      return "peer closed inside a frame";
    case kControlInvalid:
      return "invalid frame";
    case kControlSystemError:
      return "system call failed";
    default:
      return "failed";
  }
}

// productionUnavailable, with what became of the transfer in the detail.
[[noreturn]] void transportFailed(std::string_view step, std::int32_t result) {
  unavailable("control " + std::string(step) + ": " + std::string(transferOutcome(result)) + " (result " +
              std::to_string(result) + ")");
}

// The control socket must lead to a process of this user: the coordinator
// that started us. Checked once per descriptor; a descriptor that is no
// socket at all is left to the framing, which reports it in the trace.
void requireControlPeer(int descriptor) {
  State& shared = state();
  // Only a success is remembered. After a failure, or for a descriptor that is no socket, the next
  // transfer asks again, and so does switching to another descriptor.
  if (shared.checkedPeer == descriptor) return;
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    if (errno == EBADF || errno == ENOTSOCK) return;
    const std::string cause = std::string("control socket: getsockopt SO_PEERCRED: ") + std::strerror(errno);
    controlLog().error(cause);
    unavailable(cause);
  }
  // The kernel reports pid 0 for a peer it cannot name in this process's pid namespace, so that is
  // refused as well as another user's process. The comparison uses the real user id.
  if (peer.pid <= 0 || peer.uid != getuid()) {
    const std::string cause = "control socket peer pid " + std::to_string(peer.pid) + " uid " +
                              std::to_string(peer.uid) + " is not a process of this user";
    controlLog().error(cause);
    unavailable(cause);
  }
  shared.checkedPeer = descriptor;
}

std::vector<std::int64_t> asVector(const std::array<std::int64_t, kControlTransportSlots>& record) {
  return {record.begin(), record.end()};
}

// Gives an empty string when the context has no key or no textual operationId. receiveOn uses it
// to label its trace row, so a missing operation must not stop a receive.
std::string operationOfContext(const Json& context) {
  const Json* key = jsonPresent(context, "key");
  if (key == nullptr) return {};
  const std::string* operation = jsonTextMember(*key, "operationId");
  return operation != nullptr ? *operation : std::string();
}

void writeError(const std::string& line) { std::cerr << line << '\n' << std::flush; }

}  // namespace

int controlDescriptor() { return state().descriptor; }
void setControlDescriptor(int descriptor) { state().descriptor = descriptor; }

void setCommandLine(std::vector<std::string> arguments) { state().commandLine = std::move(arguments); }

// The last argument counts as the path, whatever stands before it. With two entries the second is
// returned; with one or none there is no path.
std::optional<std::string> configurationPathArgument() {
  const std::vector<std::string>& arguments = state().commandLine;
  if (arguments.size() < 2) return std::nullopt;
  return arguments.back();
}

std::string nativeEpoch() { return state().nativeEpoch; }
Json context() { return state().context; }
bool appendMode() { return state().appendMode; }
void setAppendMode(bool on) { state().appendMode = on; }
// The reference points into an object that resetForTesting replaces, so it must not be kept across
// a reset.
S4ControlTrace& diagnosticTrace() { return *state().trace; }
std::optional<std::filesystem::path> diagnosticDirectory() { return state().diagnosticDirectory; }

// Only the authorization step binds the folder.
void bindDiagnosticDirectory(std::optional<std::filesystem::path> directory) {
  state().diagnosticDirectory = std::move(directory);
}

// Only an accepted broker reply sets them.
void pinRegistration(std::string epoch, Json jobContext) {
  state().nativeEpoch = std::move(epoch);
  state().context = std::move(jobContext);
}

bool cancelled() {
  State& shared = state();
  std::lock_guard guard(shared.cancellationLock);
  return shared.cancellationValue;
}

void setCancelled(bool value) {
  State& shared = state();
  std::lock_guard guard(shared.cancellationLock);
  shared.cancellationValue = value;
}

void noteFailureCause(std::string code) {
  State& shared = state();
  std::lock_guard guard(shared.cancellationLock);
  // The first cause wins: after "timedOut" is noted, a later "invalidRequest" is ignored.
  // Follow-up errors therefore do not hide what started the failure.
  if (!shared.failureCause) shared.failureCause = std::move(code);
}

std::optional<std::string> failureCause() {
  State& shared = state();
  std::lock_guard guard(shared.cancellationLock);
  return shared.failureCause;
}

void resetForTesting() {
  State& shared = state();
  // setCancelled takes cancellationLock itself and std::mutex is not recursive, so it has to run
  // before the block below locks the same mutex.
  setCancelled(false);
  {
    std::lock_guard guard(shared.cancellationLock);
    shared.failureCause.reset();
  }
  shared.nativeEpoch.clear();
  shared.context = Json::object();
  shared.appendMode = false;
  shared.trace = std::make_unique<S4ControlTrace>();
  shared.diagnosticDirectory.reset();
  shared.commandLine.clear();
  shared.descriptor = 3;
  shared.checkedPeer = -1;
  shared.diagnosticsPersisted = false;
}

void send(Json message) { send(std::move(message), controlDescriptor()); }

// Sends one message as one frame and records its timing. The message is taken by value because a
// stage message gets a timing member added before it is written.
void send(Json message, int descriptor) {
  State& shared = state();
  // Read before the lock is taken, so the wait behind other senders can be seen: requested at 10.0
  // and acquired at 10.4 means 0.4 seconds in the queue.
  const double requestedAt = uptimeSeconds();
  // Held until the transfer has ended, so frames from two threads cannot mix on the socket.
  std::lock_guard guard(shared.sendLock);
  const double lockAcquiredAt = uptimeSeconds();
  S4ControlTrace& trace = *shared.trace;

  const Json* stage = jsonPresent(message, "stage");
  // A stage that is not an object is treated as absent, so the message goes out without timing and
  // its event id is looked for under callback.
  if (stage != nullptr && !stage->is_object()) stage = nullptr;
  const std::string* operationText = jsonTextMember(message, "operation");
  const std::string operation = operationText != nullptr ? *operationText : std::string();
  std::string eventId;
  if (stage != nullptr) {
    if (const std::string* id = jsonTextMember(*stage, "eventId")) eventId = *id;
  } else if (const Json* callbackObject = jsonPresent(message, "callback")) {
    if (const std::string* id = jsonTextMember(*callbackObject, "eventId")) eventId = *id;
  }
  // Kept as a flag because the message is changed below. From here on only this flag and the
  // copied id and operation are used, not pointers into the message.
  const bool staged = stage != nullptr;
  if (staged) {
    trace.pin(eventId, operation, "sendRequestedAt", requestedAt);
    trace.pin(eventId, operation, "sendLockAcquiredAt", lockAcquiredAt);
    // Must be added before the text is made. Only these two times can travel with the message; the
    // begin and completion times are not yet known and go to the trace alone.
    message["transportTiming"] = Json{{"schema", "s4_stage_transport_v1"},
                                      {"sendRequestedAt", requestedAt},
                                      {"sendLockAcquiredAt", lockAcquiredAt}};
  }
  const std::string text = sortedJsonText(message);
  requireControlPeer(descriptor);

  const double beginAt = uptimeSeconds();
  if (staged) trace.pin(eventId, operation, "sendBeginAt", beginAt);
  std::array<std::int64_t, kControlTransportSlots> record{};
  const std::int32_t result =
      s4_control_send_diagnostic(descriptor, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                 kSendTimeoutMilliseconds, record.data(), record.size());
  const double completedAt = uptimeSeconds();
  // The trace is written before the result is looked at, so a failed send leaves its rows too.
  // Throwing first would lose the very transfer one wants to study.
  trace.transport(operation, eventId, "send", asVector(record), beginAt, completedAt);
  trace.record("CONTROL_SEND", operation, eventId, beginAt, completedAt, result);
  if (staged) trace.pin(eventId, operation, "sendCompletedAt", completedAt);
  if (result != kControlTransferred) transportFailed("send", result);
}

Bytes receive(std::int32_t timeoutMilliseconds) { return receiveOn(controlDescriptor(), timeoutMilliseconds); }

// Does not take sendLock, so a receive that waits for its peer does not hold up senders on other
// threads.
Bytes receiveOn(int descriptor, std::int32_t timeoutMilliseconds) {
  requireControlPeer(descriptor);
  // Sized for the largest body a frame may have, then cut to the length that arrived.
  Bytes buffer(kControlFrameMaxBody);
  std::uint64_t length = 0;
  std::array<std::int64_t, kControlTransportSlots> record{};
  const double beginAt = uptimeSeconds();
  const std::int32_t result = s4_control_receive_diagnostic(descriptor, buffer.data(), buffer.size(), &length,
                                                            timeoutMilliseconds, record.data(), record.size());
  diagnosticTrace().transport(operationOfContext(context()), "", "receive", asVector(record), beginAt, uptimeSeconds());
  if (result != kControlTransferred) transportFailed("receive", result);
  buffer.resize(length);
  return buffer;
}

void callback(std::string_view kind, std::optional<std::string> reason, std::optional<Json> progress,
              std::optional<std::string> cause) {
  // Append mode sends no callbacks: its broker requests go to the append
  // control, which has no callback to take them.
  if (appendMode()) return;
  const Json jobContext = context();
  const std::string epoch = nativeEpoch();
  // Before registration there is no job to report on, so the call returns quietly. A context that
  // is set but has no key or operationId is an error instead and throws invalidRequest.
  if (jobContext.empty() || epoch.empty()) return;
  const Json* key = jsonPresent(jobContext, "key");
  const Json* operation = key != nullptr ? jsonPresent(*key, "operationId") : nullptr;
  if (operation == nullptr) refuse(V2BrokerErrorCode::invalidRequest);

  Json callbackObject{{"context", jobContext},
                      {"providerEpoch", epoch},
                      {"eventId", Uuid::random().lowercase()},
                      {"kind", std::string(kind)},
                      {"issuedAt", uptimeSeconds()}};
  if (reason) callbackObject["reason"] = *reason;
  if (progress) callbackObject["progress"] = *progress;
  if (cause) callbackObject["cause"] = *cause;
  // There is no stage in this message, so send adds no timing to it and takes the event id for its
  // trace from the callback object.
  send(Json{{"event", std::string(ControlFrame::event::nativeCallback)},
            {"operation", *operation},
            {"slot", S4EndpointScope::slot()},
            {"batchDigest", S4EndpointScope::batchDigest()},
            {"callback", std::move(callbackObject)}});
}

namespace {

// The word a failed save is known by, from the step that failed.
std::string_view diagnosticsFailureWord(const DurableFileError& error) {
  // Sorts by the start of the error text, so the words depend on how those messages begin: "fsync
  // ..." gives FLUSH, and a text that matches nothing gives CREATE. A short write is WRITE
  // whatever its text says.
  const std::string_view text = error.what();
  if (error.code() == DurableFileErrorCode::shortWrite || text.starts_with("write ")) return "WRITE";
  if (text.starts_with("fsync ") || text.starts_with("fchmod ")) return "FLUSH";
  return "CREATE";
}

}  // namespace

// Returns nothing on success and a finished report line on failure, so the caller only has to
// print it. Errors of the file step are caught here and become such a line.
std::optional<std::string> saveDiagnostics(const Json& snapshot,
                                           const std::optional<std::filesystem::path>& directory) {
  constexpr std::string_view prefix = "S4_DIAGNOSTICS_SAVE_FAILED ";
  auto failed = [&](std::string_view why) { return std::string(prefix) + std::string(why); };
  if (!directory) return failed("UNBOUND_DIRECTORY");
  std::string text;
  try {
    text = sortedJsonText(snapshot);
  } catch (const std::exception&) {
    return failed("UNBOUND_DIRECTORY");
  }
  if (text.size() > kMaxDiagnosticsBytes) return failed("SIZE bytes=" + std::to_string(text.size()));

  // The folder is opened once and the file is created relative to it, so renaming the path in
  // between does not send the file elsewhere. O_NOFOLLOW refuses a path whose last part is a
  // symbolic link.
  const UniqueFd folder(::open(directory->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return failed("DIRECTORY");
  struct stat status{};
  // The folder must belong to this user and give nothing to group or others: mode 0700 passes,
  // while 0750 leaves 050 under the mask and is refused.
  if (::fstat(folder.get(), &status) != 0 || status.st_uid != getuid() || (status.st_mode & 077) != 0) {
    return failed("OWNERSHIP");
  }
  try {
    createFileOnceAt(folder.get(), kDiagnosticsFileName, asBytes(text));
  } catch (const DurableFileError& error) {
    return failed(std::string(diagnosticsFailureWord(error)) + " " + error.what());
  }
  return std::nullopt;
}

void persistDiagnostics() {
  try {
    State& shared = state();
    if (shared.diagnosticsPersisted) return;
    // Set before the work, so there is one attempt per process. A failed save, an empty trace or
    // append mode uses it up as well.
    shared.diagnosticsPersisted = true;
    const Json snapshot = diagnosticTrace().snapshot();
    const Json* rows = jsonPresent(snapshot, "rows");
    // A trace without rows writes no file and reports no failure.
    if (rows == nullptr || !rows->is_array() || rows->empty()) return;
    if (appendMode()) return;
    if (const std::optional<std::string> line = saveDiagnostics(snapshot, shared.diagnosticDirectory)) writeError(*line);
  } catch (...) {
    // Saving the trace never changes how the client ends.
  }
}

}  // namespace morve::S4ClientControl
