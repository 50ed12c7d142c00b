#include "app/model/destructive_confirmation.h"

#include <limits>
#include <set>

#include "app/model/runner_json.h"
#include "platform/bytes.h"
#include "platform/crypto.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"

namespace morve::app {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kSignedMaximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::size_t kLargestCanonicalBinding = 65536;
constexpr std::size_t kMostExcludedFiles = 100000;

[[noreturn]] void refuse() { throw BindingRefusal("CONTROL_BINDING"); }

std::string text(const Json& record, std::string_view key) {
  auto value = RunnerJson::text(record, key);
  if (!value) refuse();
  return *value;
}

std::string textOfLength(const Json& record, std::string_view key, std::size_t length) {
  std::string value = text(record, key);
  if (value.size() != length) refuse();
  return value;
}

std::string uuidText(const Json& record, std::string_view key) {
  std::string value = text(record, key);
  if (!Uuid::parse(value)) refuse();
  return value;
}

std::uint64_t unsignedAtMost(const Json& record, std::string_view key, std::uint64_t low, std::uint64_t high) {
  const auto value = RunnerJson::unsignedInteger(record, key);
  if (!value || *value < low || *value > high) refuse();
  return *value;
}

bool validExcludedPath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.size() >= 4096) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string component = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

CanonicalDestructiveConfirmation::Target readTarget(const Json& entry, std::size_t position,
                                                   std::set<std::string>& identities) {
  if (!entry.is_object()) refuse();
  CanonicalDestructiveConfirmation::Target target;
  const auto slot = RunnerJson::integer(entry, "slot");
  if (!slot || *slot != static_cast<std::int64_t>(position)) refuse();
  target.slot = *slot;
  target.operation = uuidText(entry, "operationId");
  target.identity = textOfLength(entry, "stableIdentity", 64);
  if (!identities.insert(target.identity).second) refuse();
  target.generation = textOfLength(entry, "generation", 64);
  textOfLength(entry, "targetToken", 64);
  target.bytes = unsignedAtMost(entry, "capacity", 1, kSignedMaximum);
  const auto sector = RunnerJson::integer(entry, "logicalSector");
  if (!sector || (*sector != 512 && *sector != 4096)) refuse();
  target.label = text(entry, "label");
  target.model = text(entry, "model");
  target.wholeDisk = text(entry, "currentBSD");
  target.filesystem = text(entry, "existingFilesystem");
  return target;
}

Json decodedBinding(const Json& request, std::string& canonical, std::string& requestDigest) {
  const Json* binding = RunnerJson::object(request, "binding");
  if (binding == nullptr) refuse();
  canonical = text(request, "canonicalBinding");
  const auto bytes = base64DecodeStrict(canonical);
  if (!bytes || bytes->size() > kLargestCanonicalBinding) refuse();
  requestDigest = text(request, "requestDigest");
  if (sha256Hex(ByteView(*bytes)) != requestDigest) refuse();
  const Json decoded = Json::parse(toText(*bytes));
  if (!decoded.is_object() || decoded != *binding) refuse();
  return *binding;
}

}  // namespace

CanonicalActivationRequester CanonicalActivationRequester::fromJson(const nlohmann::json& record) {
  const auto refuseRequester = [] { throw BindingRefusal("AUTHORIZATION_ACTIVATION_BINDING"); };
  if (!record.is_object() || RunnerJson::text(record, "schema") != "morve_cooperative_activation_v1") refuseRequester();
  const auto pid = RunnerJson::integer(record, "pid");
  const auto seconds = RunnerJson::unsignedInteger(record, "startSeconds");
  const auto microseconds = RunnerJson::unsignedInteger(record, "startMicroseconds");
  if (!pid || *pid < 1 || *pid > std::numeric_limits<std::int32_t>::max()) refuseRequester();
  if (!seconds || *seconds == 0 || !microseconds || *microseconds >= 1000000) refuseRequester();
  return {static_cast<std::int32_t>(*pid), *seconds, *microseconds};
}

namespace {

[[noreturn]] void refuseActivation() { throw BindingRefusal("AUTHORIZATION_ACTIVATION_BINDING"); }

// The four texts every activation request repeats from the confirmation.
void requireSameConfirmation(const Json& request, const CanonicalDestructiveConfirmation& confirmation) {
  if (RunnerJson::text(request, "requestId") != confirmation.id ||
      RunnerJson::text(request, "requestDigest") != confirmation.requestDigest ||
      RunnerJson::text(request, "batchId") != confirmation.batch ||
      RunnerJson::text(request, "batchDigest") != confirmation.digest) {
    refuseActivation();
  }
}

CanonicalActivationRequester requesterOf(const Json& request) {
  const Json* requester = RunnerJson::object(request, "requester");
  if (requester == nullptr) refuseActivation();
  return CanonicalActivationRequester::fromJson(*requester);
}

}  // namespace

CanonicalActivationRequester CanonicalDestructiveConfirmation::morvActivationRequester(const Json& request) const {
  static const std::set<std::string> kKeys = {"schema", "requestId", "requestDigest", "batchId", "batchDigest", "requester"};
  if (operation != "MORV" || !activationRequester || !request.is_object()) refuseActivation();
  std::set<std::string> keys;
  for (const auto& [key, value] : request.items()) keys.insert(key);
  if (keys != kKeys || RunnerJson::text(request, "schema") != "morve_morv_activation_request_v1") refuseActivation();
  requireSameConfirmation(request, *this);
  const CanonicalActivationRequester requester = requesterOf(request);
  if (requester != *activationRequester) refuseActivation();
  return requester;
}

CanonicalActivationRequester CanonicalDestructiveConfirmation::appendActivationRequester(const Json& request) const {
  if (operation != "APPEND" || targets.empty() || !request.is_object()) refuseActivation();
  requireSameConfirmation(request, *this);
  const Target& target = targets.front();
  if (RunnerJson::text(request, "operationId") != target.operation ||
      RunnerJson::text(request, "targetIdentity") != target.identity ||
      RunnerJson::text(request, "generation") != target.generation) {
    refuseActivation();
  }
  return requesterOf(request);
}

CanonicalDestructiveConfirmation CanonicalDestructiveConfirmation::fromJson(const nlohmann::json& request) {
  CanonicalDestructiveConfirmation confirmation;
  const Json binding = decodedBinding(request, confirmation.canonical, confirmation.requestDigest);
  if (RunnerJson::text(binding, "schema") != "morve_destructive_confirmation_v1") refuse();
  confirmation.operation = text(binding, "operation");
  const auto intent = RunnerJson::text(binding, "intent");
  const bool morv = confirmation.operation == "MORV" && intent == "FORMAT_AND_MORV";
  const bool append = confirmation.operation == "APPEND" && intent == "APPEND_NO_FORMAT";
  if (!morv && !append) refuse();
  confirmation.id = uuidText(binding, "requestId");
  confirmation.batch = uuidText(binding, "batchId");
  confirmation.digest = textOfLength(binding, "batchDigest", 64);
  confirmation.filesystem = text(binding, "filesystem");
  if (confirmation.filesystem != "EXT2" && confirmation.filesystem != "EXT3") refuse();
  const auto names = RunnerJson::texts(binding, "sourceNames");
  if (!names || names->empty()) refuse();
  confirmation.sourceNames = *names;
  confirmation.sourceBytes = unsignedAtMost(binding, "sourceBytes", 0, kSignedMaximum);
  const Json* targets = RunnerJson::member(binding, "targets");
  if (targets == nullptr || !targets->is_array() || targets->empty() || targets->size() > 4) refuse();
  if (append && targets->size() != 1) refuse();
  std::set<std::string> identities;
  for (std::size_t position = 0; position < targets->size(); ++position) {
    confirmation.targets.push_back(readTarget((*targets)[position], position, identities));
  }
  if (const auto available = RunnerJson::unsignedInteger(binding, "availableBytes")) {
    if (!append || *available > confirmation.targets.front().bytes) refuse();
    confirmation.availableBytes = available;
  }
  if (const Json* requester = RunnerJson::member(binding, "activationRequester")) {
    if (!morv || !requester->is_object()) refuse();
    confirmation.activationRequester = CanonicalActivationRequester::fromJson(*requester);
  }
  const auto excluded = RunnerJson::texts(binding, "sourceExcludedFiles");
  const auto excludedCount = RunnerJson::integer(binding, "sourceExcludedCount");
  if (!excluded || !excludedCount || *excludedCount < 0) refuse();
  if (static_cast<std::size_t>(*excludedCount) != excluded->size() || excluded->size() > kMostExcludedFiles) refuse();
  if (std::set<std::string>(excluded->begin(), excluded->end()).size() != excluded->size()) refuse();
  for (const auto& path : *excluded) {
    if (!validExcludedPath(path)) refuse();
  }
  confirmation.excludedFiles = *excluded;
  confirmation.binding = binding;
  return confirmation;
}

RunnerMessages::ConfirmationReply CanonicalDestructiveConfirmation::answer(bool confirm) const {
  return {.schema = "morve_destructive_confirmation_decision_v1",
          .requestId = id,
          .requestDigest = requestDigest,
          .canonicalBinding = canonical,
          .binding = binding,
          .decision = confirm ? "CONFIRM" : "CANCEL"};
}

nlohmann::json CanonicalDestructiveConfirmation::decision(bool confirm) const { return answer(confirm).toJson(); }

}  // namespace morve::app
