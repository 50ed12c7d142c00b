#include "core/protocol/machine_batch.h"

#include <stdexcept>

#include "platform/json_fields.h"
#include "platform/uuid.h"

namespace morve::MachineBatch {

namespace {

// A member missing or of another type is refused with its key.
JsonFields jobFields(const Json& object) {
  return JsonFields(object, [](std::string_view key) { throw std::invalid_argument("job: " + std::string(key)); });
}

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
  if (job.source.empty() == job.sourceStick.empty()) throw std::invalid_argument("job: source or sourceStick");
  job.execution = fields.text("execution");
  job.filesystem = fields.text("filesystem");
  job.label = fields.text("label");
  job.sysfsRoot = fields.textOr("sysfsRoot", "");
  job.devRoot = fields.textOr("devRoot", "");
  job.bootIdFile = fields.textOr("bootIdFile", "");
  const auto targets = document.find("targets");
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
  fields["event"] = std::string(name);
  return fields;
}

std::string eventName(const Json& line) {
  if (!line.is_object()) return {};
  const auto found = line.find("event");
  return found != line.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Json Command::toJson() const {
  switch (kind) {
    case CommandKind::go:
      return {{"command", "go"}, {"requestId", requestId}, {"requestDigest", requestDigest}};
    case CommandKind::cancelTarget:
      return {{"command", "cancelTarget"}, {"operationId", operationId}};
    case CommandKind::cancel:
      break;
  }
  return {{"command", "cancel"}};
}

std::optional<Command> readCommand(std::string_view line) {
  const Json parsed = Json::parse(line, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto text = [&parsed](const char* key) -> std::optional<std::string> {
    const auto found = parsed.find(key);
    if (found == parsed.end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
    return found->get<std::string>();
  };
  const std::optional<std::string> name = text("command");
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
    return Command{CommandKind::cancelTarget, {}, {}, *operation};
  }
  return std::nullopt;
}

Json requesterRecord(std::int64_t pid, std::uint64_t startSeconds, std::uint64_t startMicroseconds) {
  return {{"schema", kRequesterSchema},
          {"pid", pid},
          {"startSeconds", startSeconds},
          {"startMicroseconds", startMicroseconds}};
}

}  // namespace morve::MachineBatch
