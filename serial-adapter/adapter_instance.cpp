// The batch behind one handle: creation from the create document, and the
// dispatcher of the host's requests.
#include "serial-adapter/adapter_instance.h"

#include <stdexcept>

#include "core/batch/batch_coding.h"
#include "core/batch/field_reader.h"
#include "core/bridge/receipt_error.h"
#include "platform/clock.h"

namespace morve {

namespace {

// How long a commit's capture may take, and how long the batch may then run.
constexpr double kCaptureWindowSeconds = 1.0;
// Eight hours. Both windows count from the commit's own time, not one after the other: a commit at
// 100 has its capture deadline at 101 and its execution deadline at 28,900.
constexpr double kExecutionWindowSeconds = 28'800.0;

[[noreturn]] void refuse(S4ReceiptErrorCode code) { throw S4ReceiptError(code); }

// The request document's members; absent and null are the same.
struct Request {
  // The one member that must be present; which of the others are needed depends on it and is
  // checked in the dispatcher.
  std::string command;
  // Replaces the system's uptime for this one request when given.
  std::optional<double> now;
  std::optional<S4CleanupReceipt> receipt;
  std::optional<std::string> operation;
  std::optional<S4NativeStageReceipt> stage;
  std::optional<ReportReference> report;
  std::optional<S4NativeCallback> callback;
  std::optional<S4IndividualReport> individualReport;
  std::optional<std::string> reason;

  // Every member is read, whether the command uses it or not: one of the
  // wrong form refuses the request.
  static Request decode(const Json& document) {
    const batch_json::FieldReader reader(document);
    Request request;
    request.command = reader.text("command");
    if (const Json* now = reader.optionalMember("now")) {
      // The member arrives as raw JSON, so its type is checked here, and the error names it. Whole
      // numbers pass as well as fractions.
      if (!now->is_number()) throw BatchCodingError(BatchCodingErrorCode::typeMismatch, "now");
      request.now = now->get<double>();
    }
    request.receipt = reader.optionalRecord<S4CleanupReceipt>("receipt");
    request.operation = reader.optionalText("operation");
    request.stage = reader.optionalRecord<S4NativeStageReceipt>("stage");
    request.report = reader.optionalRecord<ReportReference>("report");
    request.callback = reader.optionalRecord<S4NativeCallback>("callback");
    request.individualReport = reader.optionalRecord<S4IndividualReport>("individualReport");
    request.reason = reader.optionalText("reason");
    return request;
  }
};

// Appends one decoded code point as UTF-8.
void appendCodePoint(std::string& out, char32_t point) {
  // The first byte carries the length and the top bits, each following byte six more: 0xE9 becomes
  // C3 A9. Surrogates and values beyond 0x10FFFF are not checked here; the decoder below has
  // excluded them.
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

}  // namespace

// Queues a command for the host. Nothing is sent at this point: the queue leaves with the next
// reply that call completes.
void S4CChannel::append(std::string_view type, const S4JobContext& job) noexcept {
  try {
    commands_.push_back(Json{{"type", std::string(type)}, {"operation", job.key.operationId}, {"slot", job.slot}});
  } catch (...) {
    // Out of memory: the host learns nothing of this command, and the batch
    // engine's own state still says what is running.
  }
}

std::string wellFormedUtf8(std::string_view text) {
  // Text ends at its first zero byte; whatever follows is dropped.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::string out;
  // Only a starting size: one bad byte grows into a replacement of three.
  out.reserve(text.size());
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t point = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only spell values below 0x80 in two bytes. They,
    // stray continuation bytes and leads from F5 up keep length 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F;
      // A smaller second byte would spell a value below 0x800, which has a shorter form.
      if (lead == 0xE0) low = 0xA0;
      // A larger second byte would give a surrogate, D800 to DFFF.
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07;
      // A smaller second byte would spell a value below 0x10000, which fits in three bytes.
      if (lead == 0xF0) low = 0x90;
      // A larger second byte would pass 0x10FFFF, the last code point.
      if (lead == 0xF4) high = 0x8F;
    }
    // Consume the longest valid prefix of the sequence; an invalid lead or
    // a truncated sequence is one replacement character.
    std::size_t taken = 1;
    bool whole = length != 0;
    for (std::size_t k = 1; whole && k < length; ++k) {
      const std::size_t at = i + k;
      const unsigned char lower = k == 1 ? low : 0x80;
      const unsigned char upper = k == 1 ? high : 0xBF;
      // The offending byte is not consumed, so it is read again as a possible lead. E2 82 41 gives
      // one replacement for the first two bytes and then the letter A.
      if (at >= text.size() || byte(at) < lower || byte(at) > upper) {
        whole = false;
        break;
      }
      point = (point << 6) | (byte(at) & 0x3F);
      ++taken;
    }
    if (whole) {
      appendCodePoint(out, point);
    } else {
      out += "\xEF\xBF\xBD";
    }
    // At least 1 even for an invalid lead, so the loop always moves forward.
    i += taken;
  }
  return out;
}

namespace {

// Refuses any text of `value`, member names included, longer than the bound;
// `path` names where `value` lies, for the error.
void requireBoundedTexts(const Json& value, const std::string& path) {
  // Counts bytes, not characters; a text of exactly the bound passes.
  const auto tooLong = [](std::size_t bytes) { return bytes > kMaxHostTextBytes; };
  if (value.is_string()) {
    if (tooLong(value.get_ref<const std::string&>().size())) {
      throw BatchCodingError(BatchCodingErrorCode::dataCorrupted, path);
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const std::string at = path.empty() ? key : path + "." + key;
      // The error names the object that holds the member, not the overlong name itself.
      if (tooLong(key.size())) throw BatchCodingError(BatchCodingErrorCode::dataCorrupted, path);
      // The recursion is as deep as the document, which is bounded because parseHostDocument
      // refuses too deep a nesting before this walk starts.
      requireBoundedTexts(member, at);
    }
  } else if (value.is_array()) {
    for (std::size_t index = 0; index < value.size(); ++index) {
      requireBoundedTexts(value[index], path + "[" + std::to_string(index) + "]");
    }
  }
}

}  // namespace

// The common entrance for the create document and for each request, so both meet the same limits
// before any field is read.
Json parseHostDocument(std::string_view text) {
  std::optional<Json> parsed = parseJsonStrictOrThrow(text);
  if (!parsed) throw std::invalid_argument("JSON object with a repeated key or nested too deep");
  requireBoundedTexts(*parsed, "");
  return std::move(*parsed);
}

// Reads the whole document before building the bridge, and any error leaves no instance behind.
// The channel is shared: the bridge receives it here, and call empties it into replies.
S4CInstance::S4CInstance(std::string_view createDocument) : channel_(std::make_shared<S4CChannel>()) {
  const Json document = parseHostDocument(createDocument);
  const batch_json::FieldReader reader(document);
  BatchSpec spec = reader.record<BatchSpec>("spec");
  contexts_ = reader.records<S4JobContext>("contexts");
  epoch_ = reader.text("epoch");
  bridge_ = std::make_unique<S4NativeSerialBridge>(spec, contexts_, epoch_, channel_);
}

// The pointer leads into the instance's own list, which is filled at construction, and is null for
// an unknown operation.
const S4JobContext* S4CInstance::contextOf(std::string_view operationId) const {
  for (const S4JobContext& context : contexts_) {
    if (context.key.operationId == operationId) return &context;
  }
  return nullptr;
}

// Handles one request: decode, run one command, then report the state that results. A refusal
// leaves by exception with no reply, and the queue is not cleared on that path, so commands still
// waiting go out with the next successful reply.
std::string S4CInstance::call(std::string_view requestText) {
  // Taken before parsing, so the stage diagnostic's interval includes the decoding.
  const double handlerEnteredAt = uptimeSeconds();
  // Cleared before anything can fail, so a diagnostic never outlives the request it belongs to.
  lastDiagnostic_.reset();
  const Request request = Request::decode(parseHostDocument(requestText));
  // Read once, so all steps and deadlines of a command share one time.
  const double now = request.now ? *request.now : uptimeSeconds();
  const char* const clockSource = request.now ? "callerSuppliedTestClock" : "systemUptime";

  SerialScheduler& scheduler = bridge_->scheduler();
  GoldenLunket& adapter = bridge_->adapter();
  S4ServiceLifetime& lifetime = bridge_->lifetime();
  const std::string& command = request.command;

  // The context of the request's operation, or binding.
  const auto requiredContext = [&]() -> const S4JobContext& {
    const S4JobContext* context = request.operation ? contextOf(*request.operation) : nullptr;
    // A request without an operation and one naming an unknown operation are refused alike.
    if (context == nullptr) refuse(S4ReceiptErrorCode::binding);
    return *context;
  };

  if (command == "commitCaptured") {
    scheduler.prepare();
    BatchAuthorizationReceipt authorization;
    authorization.batchId = scheduler.spec().batchId;
    authorization.setDigest = scheduler.setDigest();
    authorization.providerEpoch = epoch_;
    authorization.operation = std::string(kBatchOperation);
    authorization.authorizationEvents = 1;
    authorization.captureDeadline = now + kCaptureWindowSeconds;
    authorization.executionDeadline = now + kExecutionWindowSeconds;
    scheduler.authorize(authorization, now);
    const std::vector<TargetGrant> grants = scheduler.grants();
    // Grants and contexts are paired by position: grant n supplies key and target, context n the
    // master handle. The two lists must therefore run in the same order.
    for (std::size_t n = 0; n < grants.size() && n < contexts_.size(); ++n) {
      scheduler.captured(CapturedAuthority{grants[n].key, grants[n].target, epoch_, contexts_[n].masterHandleId}, now);
    }
    scheduler.commitCapture(now);
  } else if (command == "captureAdmissionAndCancel") {
    // All contexts are checked before the scheduler is touched, so a batch with any other mode is
    // refused unchanged.
    for (const S4JobContext& context : contexts_) {
      if (context.mode != kCaptureOnlyMode) refuse(S4ReceiptErrorCode::binding);
    }
    // Only the capture is admitted: nothing is started for what activation
    // returns, and the cancel returns the targets.
    (void)scheduler.activate(scheduler.spec().jobs.front().target, epoch_, now);
    adapter.cancel(now);
  } else if (command == "activate") {
    const S4JobContext& context = requiredContext();
    // The operation only selects the context; the adapter is then advanced by that context's
    // target.
    if (context.mode != kMorvMode) refuse(S4ReceiptErrorCode::binding);
    adapter.advance(context.target, epoch_, now);
  } else if (command == "nativeStage") {
    if (!request.stage) refuse(S4ReceiptErrorCode::evidence);
    const auto diagnose = [&] {
      Json diagnostic = bridge_->lastStageDiagnostic().value_or(Json::object());
      // Members are set by name just below, which needs an object.
      if (!diagnostic.is_object()) diagnostic = Json::object();
      diagnostic["handlerEnteredAt"] = handlerEnteredAt;
      diagnostic["handlerFinishedAt"] = uptimeSeconds();
      diagnostic["clockSource"] = clockSource;
      lastDiagnostic_ = std::move(diagnostic);
    };
    try {
      bridge_->nativeStage(*request.stage, now);
    } catch (...) {
      // A failed stage leaves its diagnostic too, in the instance rather than in a reply, and the
      // original exception goes on unchanged.
      diagnose();
      throw;
    }
    diagnose();
  } else if (command == "callback") {
    if (!request.callback) refuse(S4ReceiptErrorCode::evidence);
    bridge_->nativeCallback(*request.callback, now);
  } else if (command == "report") {
    if (!request.individualReport) refuse(S4ReceiptErrorCode::evidence);
    bridge_->nativeReport(*request.individualReport, now);
  } else if (command == "transportFailed") {
    const S4JobContext& context = requiredContext();
    // Without a stated reason the failure counts as a lost channel.
    bridge_->transportFailed(context, request.reason ? *request.reason : std::string(kNativeChannelLost), now);
  } else if (command == "cancelTarget") {
    adapter.cancelTarget(requiredContext().key, now);
  } else if (command == "cancel") {
    adapter.cancel(now);
  } else if (command == "cleanupReceived") {
    if (!request.receipt) refuse(S4ReceiptErrorCode::evidence);
    bridge_->admitCleanup(*request.receipt, now);
  } else if (command == "receipt") {
    if (!request.receipt) refuse(S4ReceiptErrorCode::evidence);
    // The report is passed on as it came, present or not; only the receipt is required.
    bridge_->nativeReturned(*request.receipt, request.report, now);
  } else if (command == "clientExited") {
    if (!request.operation) refuse(S4ReceiptErrorCode::binding);
    // The id goes on without a lookup among the contexts, unlike in the commands that use
    // requiredContext.
    lifetime.clientExited(*request.operation);
  } else if (command != "snapshot") {
    // An unknown command is refused, while "snapshot" runs nothing and falls through to the reply.
    refuse(S4ReceiptErrorCode::binding);
  }

  Json reply = Json::object();
  reply["accepted"] = true;
  // Copied into the reply before the queue is cleared below; the other way round the host would
  // never see them.
  reply["commands"] = Json(channel_->commands());
  reply["mayUnregister"] = lifetime.mayUnregister();
  reply["closedOperations"] = Json(lifetime.closedOperationIds());
  if (lastDiagnostic_) reply["stageDiagnostic"] = *lastDiagnostic_;
  channel_->clear();
  reply["snapshot"] = scheduler.snapshot().toJson();
  return canonicalJson(reply, CanonicalForm::platformWriter);
}

}  // namespace morve
