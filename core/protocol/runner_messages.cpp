#include "core/protocol/runner_messages.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "core/protocol/workspace_frame.h"
#include "platform/json_fields.h"
#include "platform/json_whole.h"

namespace morve::RunnerMessages {

namespace {

// The members of one object read in turn; the first one out of its form
// makes the whole read fail. An optional member that is missing stays
// unset; one that is present must hold its type (null is of another type).
// A lenient reader fails nothing: a member out of its form counts as
// missing (an optional one stays unset, a required one keeps its default).
class Reader {
 public:
  enum class Mode { strict, lenient };
  explicit Reader(const Json& value, Mode mode = Mode::strict)
      : value_(value), ok_(value.is_object()), lenient_(mode == Mode::lenient) {}

  bool ok() const { return ok_; }
  bool has(std::string_view key) const { return ok_ && jsonMember(value_, key) != nullptr; }

  void text(std::string_view key, std::string& out) {
    std::optional<std::string> read;
    optionalText(key, read);
    if (!read) return fail();
    out = std::move(*read);
  }
  void optionalText(std::string_view key, std::optional<std::string>& out) {
    if (!has(key)) return;
    const std::string* read = jsonTextMember(value_, key);
    if (read == nullptr) return fail();
    out = *read;
  }
  void flag(std::string_view key, bool& out) {
    std::optional<bool> read;
    optionalFlag(key, read);
    if (!read) return fail();
    out = *read;
  }
  void optionalFlag(std::string_view key, std::optional<bool>& out) {
    if (!has(key)) return;
    out = jsonFlag(value_, key);
    if (!out) fail();
  }
  void optionalSigned(std::string_view key, std::optional<std::int64_t>& out) {
    if (!has(key)) return;
    out = jsonSigned(value_, key);
    if (!out) fail();
  }
  void unsignedInteger(std::string_view key, std::uint64_t& out) {
    std::optional<std::uint64_t> read;
    optionalUnsigned(key, read);
    if (!read) return fail();
    out = *read;
  }
  void optionalUnsigned(std::string_view key, std::optional<std::uint64_t>& out) {
    if (!has(key)) return;
    out = jsonUnsigned(value_, key);
    if (!out) fail();
  }
  void optionalNumber(std::string_view key, std::optional<double>& out) {
    if (!has(key)) return;
    const Json& member = *jsonMember(value_, key);
    if (!member.is_number()) return fail();
    out = member.get<double>();
  }
  void texts(std::string_view key, std::vector<std::string>& out) {
    if (!has(key)) return fail();
    std::optional<std::vector<std::string>> read = jsonTexts(*jsonMember(value_, key));
    if (!read) return fail();
    out = std::move(*read);
  }
  // An object member, kept whole.
  void object(std::string_view key, Json& out) {
    std::optional<Json> read;
    optionalObject(key, read);
    if (!read) return fail();
    out = std::move(*read);
  }
  void optionalObject(std::string_view key, std::optional<Json>& out) {
    if (!has(key)) return;
    const Json& member = *jsonMember(value_, key);
    if (!member.is_object()) return fail();
    out = member;
  }
  // Any value, kept whole.
  void optionalValue(std::string_view key, std::optional<Json>& out) {
    if (has(key)) out = *jsonMember(value_, key);
  }
  // A list whose every entry is an object, kept whole.
  void objects(std::string_view key, Json& out) {
    if (!has(key)) return fail();
    const Json& member = *jsonMember(value_, key);
    if (!member.is_array() || !std::all_of(member.begin(), member.end(), [](const Json& entry) {
          return entry.is_object();
        })) {
      return fail();
    }
    out = member;
  }
  // A list of records, each read by `read`.
  template <typename Record>
  void records(std::string_view key, std::vector<Record>& out) {
    std::optional<std::vector<Record>> read = recordList<Record>(key);
    if (!read) return fail();
    out = std::move(*read);
  }
  template <typename Record>
  void optionalRecords(std::string_view key, std::optional<std::vector<Record>>& out) {
    if (!has(key)) return;
    out = recordList<Record>(key);
    if (!out) fail();
  }
  template <typename Record>
  void optionalRecord(std::string_view key, std::optional<Record>& out) {
    if (!has(key)) return;
    out = Record::read(*jsonMember(value_, key));
    if (!out) fail();
  }
  // A map of texts.
  void textMap(std::string_view key, std::map<std::string, std::string>& out) {
    if (!has(key)) return fail();
    const Json& member = *jsonMember(value_, key);
    if (!member.is_object()) return fail();
    out.clear();
    for (const auto& [name, entry] : member.items()) {
      if (!entry.is_string()) return fail();
      out.emplace(name, entry.get<std::string>());
    }
  }

  void fail() {
    if (!lenient_) ok_ = false;
  }

  template <typename Record>
  std::optional<Record> result(Record record) const {
    if (!ok_) return std::nullopt;
    return record;
  }

 private:
  template <typename Record>
  std::optional<std::vector<Record>> recordList(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    const Json& member = *jsonMember(value_, key);
    if (!member.is_array()) return std::nullopt;
    std::vector<Record> list;
    for (const Json& entry : member) {
      std::optional<Record> record = Record::read(entry);
      if (!record) return std::nullopt;
      list.push_back(std::move(*record));
    }
    return list;
  }

  const Json& value_;
  bool ok_;
  bool lenient_;
};

template <typename Value>
void put(Json& object, std::string_view key, const std::optional<Value>& value) {
  if (value) object[std::string(key)] = *value;
}

template <typename Record>
Json listOf(const std::vector<Record>& records) {
  Json list = Json::array();
  for (const Record& record : records) list.push_back(record.toJson());
  return list;
}

// The envelope of a request, from the members that are in their form.
RequestEnvelope envelopeIn(const Json& value) {
  RequestEnvelope envelope;
  if (!value.is_object()) return envelope;
  if (const std::string* id = jsonTextMember(value, "requestId")) envelope.requestId = *id;
  envelope.selectionGeneration = jsonSigned(value, "selectionGeneration");
  if (const std::string* identity = jsonTextMember(value, "selectionIdentity")) envelope.selectionIdentity = *identity;
  if (const std::string* intent = jsonTextMember(value, "startIntent")) envelope.startIntent = *intent;
  return envelope;
}

// Each envelope member, when present, holds its type.
bool envelopeInForm(const Json& value) {
  Reader reader(value);
  RequestEnvelope envelope;
  reader.optionalText("requestId", envelope.requestId);
  reader.optionalSigned("selectionGeneration", envelope.selectionGeneration);
  reader.optionalText("selectionIdentity", envelope.selectionIdentity);
  reader.optionalText("startIntent", envelope.startIntent);
  return reader.ok();
}

constexpr std::array<std::string_view, std::variant_size_v<RequestBody>> kActionNames = {
    "start",  "confirmation", "cancel", "cancelTarget", "status",          "folder", "exclude",
    "refreshSources", "media", "ext", "prepare", "identityFailure", "close", "recheckStop"};

// The members of each request's body.
Json bodyMembers(const Start& start) { return {{"spec", start.spec.toJson()}}; }
Json bodyMembers(const Confirmation& confirmation) { return {{"reply", confirmation.reply.toJson()}}; }
Json bodyMembers(const CancelTarget& cancel) { return {{"key", cancel.key}}; }
Json bodyMembers(const Folder& folder) { return {{"path", folder.path}}; }
Json bodyMembers(const Exclude& exclude) { return {{"sourceId", exclude.sourceId}}; }
Json bodyMembers(const Ext& ext) { return {{"observation", ext.observation}, {"targetSerials", ext.targetSerials}}; }
Json bodyMembers(const IdentityFailure& failure) {
  return {{"role", failure.role}, {"reason", failure.reason}, {"filesystem", failure.filesystem}};
}
template <typename Body>
Json bodyMembers(const Body&) {
  return Json::object();
}

// The body of the kind `kind` read from `value`; nothing when out of form.
std::optional<RequestBody> readBody(RequestKind kind, const Json& value) {
  Reader reader(value);
  switch (kind) {
    case RequestKind::start: {
      if (!reader.has("spec")) return std::nullopt;
      std::optional<JobSpec> spec = JobSpec::read(*jsonMember(value, "spec"));
      if (!spec) return std::nullopt;
      return Start{std::move(*spec)};
    }
    case RequestKind::confirmation: {
      if (!reader.has("reply")) return std::nullopt;
      std::optional<ConfirmationReply> reply = ConfirmationReply::read(*jsonMember(value, "reply"));
      if (!reply) return std::nullopt;
      return Confirmation{std::move(*reply)};
    }
    case RequestKind::cancel:
      return Cancel{};
    case RequestKind::cancelTarget: {
      CancelTarget cancel;
      reader.textMap("key", cancel.key);
      return reader.result<RequestBody>(std::move(cancel));
    }
    case RequestKind::status:
      return Status{};
    case RequestKind::folder: {
      Folder folder;
      reader.text("path", folder.path);
      return reader.result<RequestBody>(std::move(folder));
    }
    case RequestKind::exclude: {
      Exclude exclude;
      reader.text("sourceId", exclude.sourceId);
      return reader.result<RequestBody>(std::move(exclude));
    }
    case RequestKind::refreshSources:
      return RefreshSources{};
    case RequestKind::media:
      return Media{};
    case RequestKind::ext: {
      Ext ext;
      reader.object("observation", ext.observation);
      reader.texts("targetSerials", ext.targetSerials);
      return reader.result<RequestBody>(std::move(ext));
    }
    case RequestKind::prepare:
      return Prepare{};
    case RequestKind::identityFailure: {
      IdentityFailure failure;
      reader.text("role", failure.role);
      reader.text("reason", failure.reason);
      reader.text("filesystem", failure.filesystem);
      return reader.result<RequestBody>(std::move(failure));
    }
    case RequestKind::close:
      return Close{};
    case RequestKind::recheckStop:
      return RecheckStop{};
  }
  return std::nullopt;
}

void putEnvelope(Json& object, const ReplyEnvelope& envelope) { object.update(envelope.toJson()); }

// A record read by `members` (a function of the reader and the value),
// strictly or leniently.
template <typename Members>
auto readStrictly(const Json& value, Members members) {
  Reader reader(value);
  auto record = members(reader, value);
  return reader.result(std::move(record));
}
template <typename Members>
auto readLeniently(const Json& value, Members members) {
  Reader reader(value, Reader::Mode::lenient);
  return members(reader, value);
}

}  // namespace

// Requests --------------------------------------------------------------------

std::string_view operationText(JobOperation operation) {
  return operation == JobOperation::append ? "APPEND" : "MORV";
}

std::optional<JobOperation> operationNamed(std::string_view text) {
  if (text == "MORV") return JobOperation::morv;
  if (text == "APPEND") return JobOperation::append;
  return std::nullopt;
}

std::string_view executionText(JobExecution execution) {
  return execution == JobExecution::parallel ? "Parallel" : "Serial";
}

std::optional<JobExecution> executionNamed(std::string_view text) {
  if (text == "Serial") return JobExecution::serial;
  if (text == "Parallel") return JobExecution::parallel;
  return std::nullopt;
}

Json JobSpec::toJson() const {
  Json list = Json::array();
  for (const std::string& serial : targets) list.push_back({{"serialSHA256", serial}});
  Json spec{{"operation", operation}, {"targets", list}};
  put(spec, "execution", execution);
  put(spec, "filesystem", filesystem);
  put(spec, "volumeLabelHex", volumeLabelHex);
  put(spec, "guiCooperativeActivation", guiCooperativeActivation);
  if (targetSnapshot) spec["targetSnapshot"] = targetSnapshot->toJson();
  return spec;
}

std::optional<JobSpec> JobSpec::read(const Json& value) {
  Reader reader(value);
  JobSpec spec;
  reader.text("operation", spec.operation);
  reader.optionalText("execution", spec.execution);
  reader.optionalText("filesystem", spec.filesystem);
  reader.optionalText("volumeLabelHex", spec.volumeLabelHex);
  reader.optionalFlag("guiCooperativeActivation", spec.guiCooperativeActivation);
  std::optional<Json> snapshot;
  reader.optionalValue("targetSnapshot", snapshot);
  if (snapshot) spec.targetSnapshot = TargetSnapshot::readLenient(*snapshot);
  const Json* targets = jsonMember(value, "targets");
  if (targets == nullptr || !targets->is_array()) return std::nullopt;
  for (const Json& target : *targets) {
    const std::string* serial = jsonTextMember(target, "serialSHA256");
    if (serial == nullptr) return std::nullopt;
    spec.targets.push_back(*serial);
  }
  return reader.result(std::move(spec));
}

Json ConfirmationReply::toJson() const {
  return {{"schema", schema},
          {"requestId", requestId},
          {"requestDigest", requestDigest},
          {"canonicalBinding", canonicalBinding},
          {"binding", binding},
          {"decision", decision}};
}

std::optional<ConfirmationReply> ConfirmationReply::read(const Json& value) {
  Reader reader(value);
  ConfirmationReply reply;
  reader.text("schema", reply.schema);
  reader.text("requestId", reply.requestId);
  reader.text("requestDigest", reply.requestDigest);
  reader.text("canonicalBinding", reply.canonicalBinding);
  reader.object("binding", reply.binding);
  reader.text("decision", reply.decision);
  return reader.result(std::move(reply));
}

std::string_view actionName(RequestKind kind) { return kActionNames.at(static_cast<std::size_t>(kind)); }

std::optional<RequestKind> kindOfAction(std::string_view action) {
  const auto found = std::find(kActionNames.begin(), kActionNames.end(), action);
  if (found == kActionNames.end()) return std::nullopt;
  return static_cast<RequestKind>(found - kActionNames.begin());
}

Json toJson(const Request& request) {
  Json object = std::visit([](const auto& body) { return bodyMembers(body); }, request.body);
  object["action"] = actionName(request.kind());
  put(object, "requestId", request.envelope.requestId);
  put(object, "selectionGeneration", request.envelope.selectionGeneration);
  put(object, "selectionIdentity", request.envelope.selectionIdentity);
  put(object, "startIntent", request.envelope.startIntent);
  return object;
}

std::string requestLine(const Request& request) { return WorkspaceFrame::requestFrame(toJson(request)); }

RequestRead readRequestValue(const Json& value) {
  RequestRead read;
  read.envelope = envelopeIn(value);
  read.refusal = std::string(kRequestInvalid);
  const std::string* action = jsonTextMember(value, "action");
  if (action == nullptr) return read;
  read.kind = kindOfAction(*action);
  if (!read.kind) {
    read.refusal = std::string(kActionUnavailable);
    return read;
  }
  if (!envelopeInForm(value)) return read;
  std::optional<RequestBody> body = readBody(*read.kind, value);
  if (!body) return read;
  read.request = Request{read.envelope, std::move(*body)};
  read.refusal.clear();
  return read;
}

RequestRead readRequest(std::string_view line) {
  return readRequestValue(Json::parse(line.begin(), line.end(), nullptr, false));
}

// Replies ---------------------------------------------------------------------

ReplyEnvelope ReplyEnvelope::acceptedFor(const RequestEnvelope& request) {
  ReplyEnvelope envelope;
  envelope.requestId = request.requestId;
  envelope.selectionGeneration = request.selectionGeneration;
  envelope.accepted = true;
  return envelope;
}

ReplyEnvelope ReplyEnvelope::refusedFor(const RequestEnvelope& request, std::string diagnostic) {
  ReplyEnvelope envelope = acceptedFor(request);
  envelope.accepted = false;
  envelope.diagnostic = std::move(diagnostic);
  return envelope;
}

Json ReplyEnvelope::toJson() const {
  Json object{{"accepted", accepted}};
  put(object, "requestId", requestId);
  put(object, "selectionGeneration", selectionGeneration);
  put(object, "diagnostic", diagnostic);
  put(object, "preOperationClosed", preOperationClosed);
  return object;
}

namespace {

ReplyEnvelope readEnvelope(Reader& reader, const Json&) {
  ReplyEnvelope envelope;
  reader.optionalText("requestId", envelope.requestId);
  reader.optionalSigned("selectionGeneration", envelope.selectionGeneration);
  reader.flag("accepted", envelope.accepted);
  reader.optionalText("diagnostic", envelope.diagnostic);
  reader.optionalFlag("preOperationClosed", envelope.preOperationClosed);
  return envelope;
}

}  // namespace

std::optional<ReplyEnvelope> ReplyEnvelope::read(const Json& value) { return readStrictly(value, readEnvelope); }

ReplyEnvelope ReplyEnvelope::readLenient(const Json& value) { return readLeniently(value, readEnvelope); }

Json SourceRow::toJson() const { return {{"id", id}, {"name", name}}; }

std::optional<SourceRow> SourceRow::read(const Json& value) {
  Reader reader(value);
  SourceRow row;
  reader.text("id", row.id);
  reader.text("name", row.name);
  return reader.result(std::move(row));
}

Json SourcesReply::toJson() const {
  Json object{{"rows", listOf(rows)}, {"items", items}, {"sourcePhysicalSerials", sourcePhysicalSerials}};
  putEnvelope(object, envelope);
  return object;
}

std::optional<SourcesReply> SourcesReply::read(const Json& value) {
  std::optional<ReplyEnvelope> envelope = ReplyEnvelope::read(value);
  if (!envelope) return std::nullopt;
  Reader reader(value);
  SourcesReply reply;
  reply.envelope = std::move(*envelope);
  reader.records("rows", reply.rows);
  reader.objects("items", reply.items);
  reader.texts("sourcePhysicalSerials", reply.sourcePhysicalSerials);
  return reader.result(std::move(reply));
}

SourceLists SourcesReply::readLenient(const Json& value) {
  SourceLists lists;
  if (!value.is_object()) return lists;
  if (const Json* rows = jsonMember(value, "rows"); rows != nullptr && rows->is_array()) {
    lists.rows.emplace();
    for (const Json& row : *rows) {
      if (std::optional<SourceRow> read = SourceRow::read(row)) lists.rows->push_back(std::move(*read));
    }
  }
  if (const Json* items = jsonMember(value, "items");
      items != nullptr && items->is_array() &&
      std::all_of(items->begin(), items->end(), [](const Json& item) { return item.is_object(); })) {
    lists.items = SourceItem::listLenient(*items);
  }
  if (const Json* serials = jsonMember(value, "sourcePhysicalSerials")) lists.sourcePhysicalSerials = jsonTexts(*serials);
  return lists;
}

Json MediaReply::toJson() const {
  Json object{{"media", media}};
  putEnvelope(object, envelope);
  return object;
}

std::optional<MediaReply> MediaReply::read(const Json& value) {
  std::optional<ReplyEnvelope> envelope = ReplyEnvelope::read(value);
  if (!envelope) return std::nullopt;
  Reader reader(value);
  MediaReply reply;
  reply.envelope = std::move(*envelope);
  reader.objects("media", reply.media);
  return reader.result(std::move(reply));
}

Json OperationScope::toJson() const {
  Json object{{"workspaceOperationId", workspaceOperationId},
              {"targetSerials", targetSerials},
              {"operation", operation},
              {"execution", execution},
              {"filesystem", filesystem}};
  put(object, "selectionGeneration", selectionGeneration);
  put(object, "selectionIdentity", selectionIdentity);
  put(object, "startIntent", startIntent);
  return object;
}

std::optional<OperationScope> OperationScope::read(const Json& value) {
  Reader reader(value);
  OperationScope scope;
  reader.text("workspaceOperationId", scope.workspaceOperationId);
  reader.texts("targetSerials", scope.targetSerials);
  reader.text("operation", scope.operation);
  reader.text("execution", scope.execution);
  reader.text("filesystem", scope.filesystem);
  reader.optionalSigned("selectionGeneration", scope.selectionGeneration);
  reader.optionalText("selectionIdentity", scope.selectionIdentity);
  reader.optionalText("startIntent", scope.startIntent);
  return reader.result(std::move(scope));
}

Json TargetRow::toJson() const {
  Json row(binding);
  row.update({{"serialSHA256", serialSHA256},
              {"sequence", sequence},
              {"phase", phase},
              {"state", state},
              {"resourceRecoveryComplete", resourceRecoveryComplete},
              {"canCancel", canCancel},
              {"cancelPending", cancelPending},
              {"diagnostic", diagnostic}});
  put(row, "completedBytes", completedBytes);
  put(row, "totalBytes", totalBytes);
  put(row, "reportPath", reportPath);
  put(row, "estimatedRemainingSeconds", estimatedRemainingSeconds);
  put(row, "cancelledBeforeStart", cancelledBeforeStart);
  put(row, "userBatchCancelled", userBatchCancelled);
  return row;
}

std::optional<std::map<std::string, std::string>> readTargetBinding(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  std::map<std::string, std::string> binding;
  for (const std::string_view key : kTargetBindingKeys) {
    std::optional<std::string> member = jsonText(row, key);
    if (!member || member->empty() || member->size() > kLargestTargetBindingMember) return std::nullopt;
    binding.emplace(key, std::move(*member));
  }
  return binding;
}

std::optional<TargetRow> TargetRow::read(const Json& value) {
  Reader reader(value);
  TargetRow row;
  if (std::optional<std::map<std::string, std::string>> binding = readTargetBinding(value)) {
    row.binding = std::move(*binding);
  } else {
    reader.fail();
  }
  reader.text("serialSHA256", row.serialSHA256);
  reader.unsignedInteger("sequence", row.sequence);
  reader.text("phase", row.phase);
  reader.text("state", row.state);
  reader.flag("resourceRecoveryComplete", row.resourceRecoveryComplete);
  reader.flag("canCancel", row.canCancel);
  reader.flag("cancelPending", row.cancelPending);
  reader.text("diagnostic", row.diagnostic);
  reader.optionalUnsigned("completedBytes", row.completedBytes);
  reader.optionalUnsigned("totalBytes", row.totalBytes);
  reader.optionalText("reportPath", row.reportPath);
  reader.optionalSigned("estimatedRemainingSeconds", row.estimatedRemainingSeconds);
  reader.optionalFlag("cancelledBeforeStart", row.cancelledBeforeStart);
  reader.optionalFlag("userBatchCancelled", row.userBatchCancelled);
  return reader.result(std::move(row));
}

std::optional<TargetRow> TargetRow::readLenient(const Json& value) {
  std::optional<std::map<std::string, std::string>> binding = readTargetBinding(value);
  if (!binding) return std::nullopt;
  TargetRow row;
  row.binding = std::move(*binding);
  std::optional<std::string> serial = jsonText(value, "serialSHA256");
  const std::optional<std::uint64_t> sequence = jsonWholeUnsigned(value, "sequence");
  std::optional<std::string> phase = jsonText(value, "phase");
  std::optional<std::string> state = jsonText(value, "state");
  const std::optional<bool> recovered = jsonFlag(value, "resourceRecoveryComplete");
  const std::optional<bool> canCancel = jsonFlag(value, "canCancel");
  if (!serial || !sequence || !phase || !state || !recovered || !canCancel) return std::nullopt;
  row.serialSHA256 = std::move(*serial);
  row.sequence = *sequence;
  row.phase = std::move(*phase);
  row.state = std::move(*state);
  row.resourceRecoveryComplete = *recovered;
  row.canCancel = *canCancel;
  row.cancelPending = jsonFlag(value, "cancelPending").value_or(false);
  row.diagnostic = jsonText(value, "diagnostic").value_or(jsonText(value, "reason").value_or(""));
  row.completedBytes = jsonWholeUnsigned(value, "completedBytes");
  row.totalBytes = jsonWholeUnsigned(value, "totalBytes");
  row.reportPath = jsonText(value, "reportPath");
  row.estimatedRemainingSeconds = jsonWholeSigned(value, "estimatedRemainingSeconds");
  row.cancelledBeforeStart = jsonFlag(value, "cancelledBeforeStart");
  row.userBatchCancelled = jsonFlag(value, "userBatchCancelled");
  return row;
}

Json LiveWait::toJson() const {
  return Json{{"kind", kind}, {"waitedSeconds", waitedSeconds}, {"limitSeconds", limitSeconds}};
}

std::optional<LiveWait> LiveWait::read(const Json& value) {
  Reader reader(value);
  LiveWait wait;
  reader.text("kind", wait.kind);
  reader.unsignedInteger("waitedSeconds", wait.waitedSeconds);
  reader.unsignedInteger("limitSeconds", wait.limitSeconds);
  return reader.result(std::move(wait));
}

LiveState LiveState::inPhase(runner_phase::Id phase) {
  LiveState live;
  live.phase = phase;
  return live;
}

Json LiveState::toJson() const {
  Json live{{"phase", runner_phase::text(phase)}};
  put(live, "phaseId", phaseId);
  put(live, "phaseComplete", phaseComplete);
  put(live, "phaseElapsedSeconds", phaseElapsedSeconds);
  put(live, "estimatedRemainingSeconds", estimatedRemainingSeconds);
  put(live, "waiting", waiting);
  if (wait) live["wait"] = wait->toJson();
  put(live, "completedBytes", completedBytes);
  put(live, "totalBytes", totalBytes);
  put(live, "confirmation", confirmation);
  put(live, "activation", activation);
  if (targets) live["targets"] = listOf(*targets);
  return live;
}

namespace {

LiveState readLive(Reader& reader, const Json&) {
  LiveState live;
  std::string phase;
  reader.text("phase", phase);
  if (const runner_phase::Phase* told = runner_phase::byText(phase)) {
    live.phase = told->id;
  } else {
    reader.fail();
  }
  reader.optionalText("phaseId", live.phaseId);
  reader.optionalFlag("phaseComplete", live.phaseComplete);
  reader.optionalNumber("phaseElapsedSeconds", live.phaseElapsedSeconds);
  reader.optionalSigned("estimatedRemainingSeconds", live.estimatedRemainingSeconds);
  reader.optionalText("waiting", live.waiting);
  reader.optionalRecord("wait", live.wait);
  reader.optionalUnsigned("completedBytes", live.completedBytes);
  reader.optionalUnsigned("totalBytes", live.totalBytes);
  reader.optionalObject("confirmation", live.confirmation);
  reader.optionalObject("activation", live.activation);
  reader.optionalRecords("targets", live.targets);
  return live;
}

}  // namespace

std::optional<LiveState> LiveState::read(const Json& value) { return readStrictly(value, readLive); }

LiveState LiveState::readLenient(const Json& value) { return readLeniently(value, readLive); }

namespace {

constexpr std::array<std::string_view, 9> kJobResultKeys = {
    "result",     "resourceRecoveryComplete", "recoveryPending", "operation", "evidence",
    "diagnostic", "errorDiagnostics",         "targets",         "morvReport"};

}  // namespace

Json JobResult::toJson() const {
  Json object(others);
  put(object, "cancellationReason", notes.cancellationReason);
  put(object, "serviceRequiresApproval", notes.serviceRequiresApproval);
  put(object, "preCaptureClosed", notes.preCaptureClosed);
  put(object, "closureTimedOut", notes.closureTimedOut);
  put(object, "stopVerification", notes.stopVerification);
  put(object, "humanReportText", notes.humanReportText);
  put(object, "reportError", notes.reportError);
  put(object, "recovery", notes.recovery);
  object.update({{"result", result},
                 {"resourceRecoveryComplete", resourceRecoveryComplete},
                 {"recoveryPending", recoveryPending}});
  put(object, "operation", operation);
  put(object, "evidence", evidence);
  put(object, "diagnostic", diagnostic);
  put(object, "errorDiagnostics", errorDiagnostics);
  if (targets) object["targets"] = listOf(*targets);
  put(object, "morvReport", morvReport);
  return object;
}

namespace {

// `member` as the note of `key`; false for no note's key or a note out of
// its form.
bool readNote(JobResultNotes& notes, const std::string& key, const Json& member) {
  const auto text = [&](std::optional<std::string>& note) {
    if (!member.is_string()) return false;
    note = member.get<std::string>();
    return true;
  };
  const auto flag = [&](std::optional<bool>& note) {
    if (!member.is_boolean()) return false;
    note = member.get<bool>();
    return true;
  };
  if (key == "cancellationReason") return text(notes.cancellationReason);
  if (key == "serviceRequiresApproval") return flag(notes.serviceRequiresApproval);
  if (key == "preCaptureClosed") return flag(notes.preCaptureClosed);
  if (key == "closureTimedOut") return flag(notes.closureTimedOut);
  if (key == "stopVerification") return text(notes.stopVerification);
  if (key == "humanReportText") return text(notes.humanReportText);
  if (key == "reportError") return text(notes.reportError);
  if (key == "recovery") return flag(notes.recovery);
  return false;
}

JobResult readResult(Reader& reader, const Json& value) {
  JobResult result;
  reader.text("result", result.result);
  reader.flag("resourceRecoveryComplete", result.resourceRecoveryComplete);
  reader.flag("recoveryPending", result.recoveryPending);
  reader.optionalText("operation", result.operation);
  reader.optionalText("evidence", result.evidence);
  reader.optionalText("diagnostic", result.diagnostic);
  reader.optionalObject("errorDiagnostics", result.errorDiagnostics);
  reader.optionalRecords("targets", result.targets);
  reader.optionalObject("morvReport", result.morvReport);
  if (!value.is_object()) return result;
  for (const auto& [key, member] : value.items()) {
    if (std::find(kJobResultKeys.begin(), kJobResultKeys.end(), key) == kJobResultKeys.end() &&
        !readNote(result.notes, key, member)) {
      result.others.emplace(key, member);
    }
  }
  return result;
}

}  // namespace

std::optional<JobResult> JobResult::read(const Json& value) { return readStrictly(value, readResult); }

JobResult JobResult::readLenient(const Json& value) {
  JobResult result = readLeniently(value, readResult);
  // The rows as the window takes a row (TargetRow::readLenient): a row out
  // of that form is left out, the others kept, so that one such row hides
  // neither the failed drive nor the ones read back.
  const Json* rows = value.is_object() ? jsonMember(value, "targets") : nullptr;
  if (rows != nullptr && rows->is_array()) {
    std::vector<TargetRow> kept;
    for (const Json& row : *rows) {
      if (std::optional<TargetRow> read = TargetRow::readLenient(row)) kept.push_back(std::move(*read));
    }
    result.targets = std::move(kept);
  }
  return result;
}

JobReply JobReply::of(const RequestEnvelope& request, const OperationScope& scope, const JobStatus& status) {
  return {.envelope = ReplyEnvelope::acceptedFor(request),
          .operationScope = scope,
          .live = status.live,
          .active = status.active,
          .result = status.result};
}

Json JobReply::toJson() const {
  Json object = envelope.toJson();
  if (operationScope) object["operationScope"] = operationScope->toJson();
  if (live) object["live"] = live->toJson();
  put(object, "active", active);
  if (result) object["result"] = result->toJson();
  return object;
}

std::optional<JobReply> JobReply::read(const Json& value) {
  std::optional<ReplyEnvelope> envelope = ReplyEnvelope::read(value);
  if (!envelope) return std::nullopt;
  Reader reader(value);
  JobReply reply;
  reply.envelope = std::move(*envelope);
  reader.optionalRecord("operationScope", reply.operationScope);
  reader.optionalRecord("live", reply.live);
  reader.optionalText("active", reply.active);
  reader.optionalRecord("result", reply.result);
  return reader.result(std::move(reply));
}

std::optional<Json> readReplyLine(std::string_view line) {
  Json value = Json::parse(line.begin(), line.end(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace morve::RunnerMessages
