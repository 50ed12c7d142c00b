/*
 * Builds and checks the JSON that passes between the runner and Marnock: the job document, the
 * event lines and the command lines. A job is refused by an exception naming the fault, while a
 * bad event or command line just gives nothing, so one stray line need not end the reader's loop.
 * Events are checked against constant tables: readEvent() takes the event's name, fetches its
 * table through eventMembers() and has membersHold() compare the object with it. A new event or
 * member therefore needs an entry in those tables to be checked.
 */
#include "core/protocol/machine_batch.h"

#include <algorithm>

#include <stdexcept>

#include "core/protocol/destructive_confirmation.h"
#include "platform/json_fields.h"
#include "platform/uuid.h"

namespace morve::MachineBatch {

namespace {

// A member missing or of another type is refused with its key.
JsonFields jobFields(const Json& object) {
  return JsonFields(object, [](std::string_view key) { throw std::invalid_argument("job: " + std::string(key)); });
}

// The text must equal the parsed UUID's own lower-case spelling. One with upper-case letters is
// refused, not converted, so the identifier can be compared as plain text.
std::string lowerUuidAt(const JsonFields& fields, const char* key) {
  const std::string text = fields.text(key);
  const std::optional<Uuid> parsed = Uuid::parse(text);
  if (!parsed || parsed->lowercase() != text) throw std::invalid_argument(std::string("job: ") + key + " is no UUID");
  return text;
}

}  // namespace

Json Job::toJson() const {
  Json list = Json::array();
  for (const Target& target : targets) {
    list.push_back({{"name", target.name}, {"operationId", target.operationId}, {"serialSHA256", target.serialSHA256}});
  }
  Json document{{"schema", kJobSchema},   {"operationId", operationId}, {"session", session},
                {"source", source},       {"execution", execution},     {"filesystem", filesystem},
                {"label", label},         {"targets", list},            {"sysfsRoot", sysfsRoot},
                {"devRoot", devRoot},     {"bootIdFile", bootIdFile}};
  // An empty sourceStick is left out, while an empty source is still written. fromJson() reads a
  // missing one as empty, so both forms give back the same job.
  if (!sourceStick.empty()) document["sourceStick"] = sourceStick;
  return document;
}

Job Job::fromJson(const Json& document) {
  const JsonFields fields = jobFields(document);
  if (fields.text("schema") != kJobSchema) throw std::invalid_argument("job: schema");
  Job job;
  job.operationId = lowerUuidAt(fields, "operationId");
  job.session = fields.text("session");
  job.source = fields.textOr("source", "");
  job.sourceStick = fields.textOr("sourceStick", "");
  // The two tests are equal when both sources are given or both are empty, which is refused. With
  // a source and no stick they are false and true, and the job passes.
  if (job.source.empty() == job.sourceStick.empty()) throw std::invalid_argument("job: source or sourceStick");
  job.execution = fields.text("execution");
  job.filesystem = fields.text("filesystem");
  job.label = fields.text("label");
  job.sysfsRoot = fields.textOr("sysfsRoot", "");
  job.devRoot = fields.textOr("devRoot", "");
  job.bootIdFile = fields.textOr("bootIdFile", "");
  const auto targets = document.find("targets");
  // The end test must stay first, since the later ones dereference the iterator.
  if (targets == document.end() || !targets->is_array() || targets->empty() || targets->size() > 4) {
    throw std::invalid_argument("job: one to four targets");
  }
  for (const Json& entry : *targets) {
    if (!entry.is_object()) throw std::invalid_argument("job: target");
    const JsonFields target = jobFields(entry);
    job.targets.push_back({target.text("name"), lowerUuidAt(target, "operationId"), target.text("serialSHA256")});
  }
  return job;
}

Json eventOf(std::string_view name, Json fields) {
  // Set after the caller's fields, so an "event" among them is overwritten by the name.
  fields["event"] = std::string(name);
  return fields;
}

std::string eventName(const Json& line) {
  if (!line.is_object()) return {};
  const auto found = line.find("event");
  return found != line.end() && found->is_string() ? found->get<std::string>() : std::string();
}

namespace {

using Type = MemberType;

// The third value marks a required member; without it the member may be absent but must still hold
// its type when present. These arrays last as long as the program, which keeps the spans that
// eventMembers() returns valid.
constexpr Member kPlannedTarget[] = {
    {"slot", Type::unsigned_, true},         {"operationId", Type::text, true},
    {"jobId", Type::text},                   {"attemptId", Type::text},
    {"stableIdentity", Type::text, true},    {"generation", Type::text, true},
    {"targetToken", Type::text, true},       {"serialSHA256", Type::text},
    {"capacity", Type::unsigned_, true},     {"logicalSector", Type::unsigned_, true},
    {"model", Type::text, true},             {"currentBSD", Type::text, true},
};
constexpr Member kPlanned[] = {
    {"batchId", Type::text, true},    {"batchDigest", Type::text, true},       {"execution", Type::text},
    {"filesystem", Type::text},       {"sourceNames", Type::texts, true},      {"sourceBytes", Type::unsigned_, true},
    {"requester", Type::object, true}, {"targets", Type::objects, true, kPlannedTarget},
};
constexpr Member kInspected[] = {
    {"sourceStick", Type::text, true}, {"sourceNames", Type::texts, true}, {"sourceBytes", Type::unsigned_, true}};
constexpr Member kActivation[] = {{"request", Type::object, true}};
constexpr Member kLine[] = {{"text", Type::text}};
constexpr Member kStage[] = {{"stage", Type::text, true}};
constexpr Member kProgress[] = {{"completedBytes", Type::unsigned_, true}, {"totalBytes", Type::unsigned_, true}};
constexpr Member kReport[] = {{"path", Type::text, true}};
constexpr Member kWaiting[] = {
    {"wait", Type::text, true}, {"waitedSeconds", Type::unsigned_, true}, {"limitSeconds", Type::unsigned_, true}};
constexpr Member kReturned[] = {{"result", Type::text, true}, {"reason", Type::text}};
constexpr Member kFinishedTarget[] = {
    {"slot", Type::unsigned_, true}, {"result", Type::text},          {"reason", Type::text},
    {"copiedBytes", Type::unsigned_}, {"verifiedBytes", Type::unsigned_}, {"stageSeconds", Type::object},
};
constexpr Member kFinished[] = {
    {"batchState", Type::text}, {"passed", Type::flag}, {"targets", Type::objects, false, kFinishedTarget}};
constexpr Member kReason[] = {{"reason", Type::text}};

// Checked for every event besides its own table, so a mistyped "slot" refuses even an event whose
// table doesn't list it.
constexpr Member kAnyEvent[] = {{"slot", Type::unsigned_}, {"operationId", Type::text}};

bool holds(const Json& value, MemberType type) {
  switch (type) {
    case Type::text: return value.is_string();
    case Type::unsigned_:
      // A whole number held as signed also passes if it is 0 or more; 3.0 is a floating-point
      // number and does not.
      return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case Type::flag: return value.is_boolean();
    case Type::object: return value.is_object();
    case Type::texts:
      // An empty list passes, here and for objects.
      return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& each) { return each.is_string(); });
    case Type::objects:
      return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& each) { return each.is_object(); });
  }
  return false;
}

// Stops at the first member that fails and ignores keys not in the table. For a list of objects it
// calls itself with the nested table: a "planned" event whose second target lacks "capacity" is
// refused whole, though the first target is complete.
bool membersHold(const Json& object, std::span<const Member> members) {
  for (const Member& member : members) {
    const auto found = object.find(member.key);
    if (found == object.end()) {
      if (member.required) return false;
      continue;
    }
    if (!holds(*found, member.type)) return false;
    if (member.type == Type::objects && !member.each.empty()) {
      for (const Json& each : *found) {
        if (!membersHold(each, member.each)) return false;
      }
    }
  }
  return true;
}

}  // namespace

std::span<const Member> eventMembers(std::string_view name) {
  if (name == event::planned) return kPlanned;
  if (name == event::inspected) return kInspected;
  if (name == event::activation) return kActivation;
  if (name == event::line) return kLine;
  if (name == event::stage) return kStage;
  if (name == event::progress) return kProgress;
  if (name == event::report) return kReport;
  if (name == event::waiting) return kWaiting;
  if (name == event::returned) return kReturned;
  if (name == event::finished) return kFinished;
  if (name == event::refused || name == event::failed) return kReason;
  // An empty table demands nothing, so readEvent() lets an event of an unknown name through once
  // "slot" and "operationId" hold.
  return {};
}

std::optional<Json> readEvent(std::string_view line) {
  std::optional<Json> read = parseJsonStrict(line);
  if (!read) return std::nullopt;
  const std::string name = eventName(*read);
  // A line that is no object has an empty name and stops at the first test, before any member is
  // looked up.
  if (name.empty() || !membersHold(*read, kAnyEvent) || !membersHold(*read, eventMembers(name))) return std::nullopt;
  return read;
}

Json Command::toJson() const {
  switch (kind) {
    case CommandKind::go:
      return {{"command", "go"}, {"requestId", requestId}, {"requestDigest", requestDigest}};
    case CommandKind::cancelTarget:
      return {{"command", "cancelTarget"}, {"operationId", operationId}};
    case CommandKind::cancel:
      // Leaves the switch for the return below it, which also gives the function a result on every
      // path.
      break;
  }
  return {{"command", "cancel"}};
}

std::optional<Command> readCommand(std::string_view line) {
  // With false as the third argument a malformed line doesn't throw; it gives a discarded value,
  // which is no object and is refused by the next test.
  const Json parsed = Json::parse(line, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto text = [&parsed](const char* key) -> std::optional<std::string> {
    const auto found = parsed.find(key);
    // An empty text counts as missing, so "go" with an empty "requestDigest" is no command.
    if (found == parsed.end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
    return found->get<std::string>();
  };
  const std::optional<std::string> name = text("command");
  // An optional without a value equals none of these words, so a line without "command" falls
  // through to the last return.
  if (name == "cancel") return Command{CommandKind::cancel, {}, {}, {}};
  if (name == "go") {
    const auto id = text("requestId");
    const auto digest = text("requestDigest");
    if (!id || !digest) return std::nullopt;
    return Command{CommandKind::go, *id, *digest, {}};
  }
  if (name == "cancelTarget") {
    const auto operation = text("operationId");
    if (!operation) return std::nullopt;
    // The values follow the order of Command's fields: both request texts stay empty and the
    // operation comes last.
    return Command{CommandKind::cancelTarget, {}, {}, *operation};
  }
  return std::nullopt;
}

Json requesterRecord(std::int32_t pid, std::uint64_t startSeconds, std::uint64_t startMicroseconds) {
  return RunnerMessages::ActivationRequester{pid, startSeconds, startMicroseconds}.toJson();
}

}  // namespace morve::MachineBatch
