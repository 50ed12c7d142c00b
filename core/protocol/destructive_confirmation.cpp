#include "core/protocol/destructive_confirmation.h"

#include <limits>
#include <set>

#include "platform/bytes.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/json_whole.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"

namespace morve::RunnerMessages {

namespace {

constexpr std::uint64_t kSignedMaximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::string_view kMorvIntent = "FORMAT_AND_MORV";
constexpr std::string_view kAppendIntent = "APPEND_NO_FORMAT";

[[noreturn]] void refuse(std::string_view member, std::string_view expected) {
  throw ConfirmationRefused(member, expected);
}

std::string text(const Json& record, std::string_view key) {
  std::optional<std::string> value = jsonText(record, key);
  if (!value) refuse(key, "a text");
  return std::move(*value);
}

std::string textOfLength(const Json& record, std::string_view key, std::size_t length) {
  std::string value = text(record, key);
  if (value.size() != length) refuse(key, "a text of " + std::to_string(length) + " characters");
  return value;
}

std::string uuidText(const Json& record, std::string_view key) {
  std::string value = text(record, key);
  if (!Uuid::parse(value)) refuse(key, "a UUID");
  return value;
}

std::uint64_t unsignedWithin(const Json& record, std::string_view key, std::uint64_t low, std::uint64_t high) {
  const std::optional<std::uint64_t> value = jsonWholeUnsigned(record, key);
  if (!value || *value < low || *value > high) {
    refuse(key, "an integer from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return *value;
}

// A relative path of the source: no leading, trailing or doubled "/", no
// "." or ".." step, shorter than 4,096 bytes.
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

ConfirmationTarget readTarget(const Json& entry, std::size_t position, std::set<std::string>& identities) {
  if (!entry.is_object()) refuse("targets", "a list of objects");
  ConfirmationTarget target;
  const std::optional<std::int64_t> slot = jsonWholeSigned(entry, "slot");
  if (slot != static_cast<std::int64_t>(position)) refuse("slot", "the target's position");
  target.slot = *slot;
  target.operationId = uuidText(entry, "operationId");
  target.stableIdentity = textOfLength(entry, "stableIdentity", 64);
  if (!identities.insert(target.stableIdentity).second) refuse("stableIdentity", "a drive of its own");
  target.generation = textOfLength(entry, "generation", 64);
  target.targetToken = textOfLength(entry, "targetToken", 64);
  target.capacity = unsignedWithin(entry, "capacity", 1, kSignedMaximum);
  const std::optional<std::int64_t> sector = jsonWholeSigned(entry, "logicalSector");
  if (sector != 512 && sector != 4096) refuse("logicalSector", "512 or 4096");
  target.logicalSector = static_cast<std::uint32_t>(*sector);
  target.label = text(entry, "label");
  target.model = text(entry, "model");
  target.wholeDisk = text(entry, "currentBSD");
  target.existingFilesystem = text(entry, "existingFilesystem");
  return target;
}

// The excluded files and their count, which must agree.
std::vector<std::string> excludedFiles(const Json& binding) {
  std::optional<std::vector<std::string>> excluded;
  if (const Json* list = jsonMember(binding, "sourceExcludedFiles")) excluded = jsonTexts(*list);
  const std::optional<std::int64_t> count = jsonWholeSigned(binding, "sourceExcludedCount");
  if (!excluded) refuse("sourceExcludedFiles", "a list of texts");
  if (!count || *count < 0 || static_cast<std::uint64_t>(*count) != excluded->size()) {
    refuse("sourceExcludedCount", "the number of excluded files");
  }
  if (excluded->size() > kMostExcludedFiles) refuse("sourceExcludedFiles", "at most 100000 paths");
  if (std::set<std::string>(excluded->begin(), excluded->end()).size() != excluded->size()) {
    refuse("sourceExcludedFiles", "paths each named once");
  }
  for (const std::string& path : *excluded) {
    if (!validExcludedPath(path)) refuse("sourceExcludedFiles", "relative paths of the source");
  }
  return std::move(*excluded);
}

// The binding's object once its bytes prove it: their digest is the
// request's and they read as the same object.
const Json& provenBinding(const Json& request, std::string& canonical, std::string& digest) {
  const Json* binding = jsonMember(request, "binding");
  if (binding == nullptr || !binding->is_object()) refuse("binding", "an object");
  canonical = text(request, "canonicalBinding");
  const std::optional<Bytes> bytes = base64DecodeStrict(canonical);
  if (!bytes || bytes->size() > kLargestCanonicalBinding) refuse("canonicalBinding", "Base64 of at most 65536 bytes");
  digest = text(request, "requestDigest");
  if (sha256Hex(ByteView(*bytes)) != digest) refuse("requestDigest", "the SHA-256 of the canonical bytes");
  const Json decoded = Json::parse(toText(*bytes));
  if (!decoded.is_object() || decoded != *binding) refuse("canonicalBinding", "the binding's own bytes");
  return *binding;
}

ConfirmedOperation operationOf(const Json& binding) {
  const std::string operation = text(binding, "operation");
  const std::optional<std::string> intent = jsonText(binding, "intent");
  if (operation == operationText(ConfirmedOperation::morv) && intent == kMorvIntent) return ConfirmedOperation::morv;
  if (operation == operationText(ConfirmedOperation::append) && intent == kAppendIntent) {
    return ConfirmedOperation::append;
  }
  refuse("intent", "the operation's intent");
}

}  // namespace

Json ActivationRequester::toJson() const {
  return {{"schema", kActivationRequesterSchema},
          {"pid", pid},
          {"startSeconds", startSeconds},
          {"startMicroseconds", startMicroseconds}};
}

std::optional<ActivationRequester> ActivationRequester::read(const Json& value) {
  if (!value.is_object() || !jsonTextIs(value, "schema", kActivationRequesterSchema)) return std::nullopt;
  const std::optional<std::int64_t> pid = jsonWholeSigned(value, "pid");
  const std::optional<std::uint64_t> seconds = jsonWholeUnsigned(value, "startSeconds");
  const std::optional<std::uint64_t> microseconds = jsonWholeUnsigned(value, "startMicroseconds");
  if (!pid || *pid < 1 || *pid > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  if (!seconds || *seconds == 0 || !microseconds || *microseconds >= 1000000) return std::nullopt;
  return ActivationRequester{static_cast<std::int32_t>(*pid), *seconds, *microseconds};
}

std::string_view operationText(ConfirmedOperation operation) {
  return operation == ConfirmedOperation::append ? "APPEND" : "MORV";
}

Json ConfirmationTarget::toJson() const {
  return {{"slot", slot},
          {"operationId", operationId},
          {"stableIdentity", stableIdentity},
          {"generation", generation},
          {"targetToken", targetToken},
          {"capacity", capacity},
          {"logicalSector", logicalSector},
          {"label", label},
          {"model", model},
          {"currentBSD", wholeDisk},
          {"existingFilesystem", existingFilesystem}};
}

Json ConfirmationBinding::toJson() const {
  Json list = Json::array();
  for (const ConfirmationTarget& target : targets) list.push_back(target.toJson());
  Json binding{{"schema", kConfirmationSchema},
               {"operation", operationText(operation)},
               {"intent", operation == ConfirmedOperation::append ? kAppendIntent : kMorvIntent},
               {"requestId", requestId},
               {"batchId", batchId},
               {"batchDigest", batchDigest},
               {"filesystem", filesystem},
               {"sourceNames", sourceNames},
               {"sourceBytes", sourceBytes},
               {"targets", std::move(list)},
               {"sourceExcludedFiles", sourceExcludedFiles},
               {"sourceExcludedCount", sourceExcludedFiles.size()}};
  if (availableBytes) binding["availableBytes"] = *availableBytes;
  if (activationRequester) binding["activationRequester"] = activationRequester->toJson();
  return binding;
}

ConfirmationRequest ConfirmationRequest::of(const ConfirmationBinding& binding) {
  ConfirmationRequest request{.binding = binding, .bindingDocument = binding.toJson()};
  const std::string canonical = request.bindingDocument.dump();
  request.canonicalBinding = base64Encode(asBytes(canonical));
  request.requestDigest = sha256Hex(std::string_view(canonical));
  return request;
}

Json ConfirmationRequest::toJson() const {
  return {{"binding", bindingDocument}, {"canonicalBinding", canonicalBinding}, {"requestDigest", requestDigest}};
}

ConfirmationRequest ConfirmationRequest::read(const Json& value) {
  ConfirmationRequest request;
  const Json& binding = provenBinding(value, request.canonicalBinding, request.requestDigest);
  if (!jsonTextIs(binding, "schema", kConfirmationSchema)) refuse("schema", kConfirmationSchema);
  ConfirmationBinding& read = request.binding;
  read.operation = operationOf(binding);
  const bool append = read.operation == ConfirmedOperation::append;
  read.requestId = uuidText(binding, "requestId");
  read.batchId = uuidText(binding, "batchId");
  read.batchDigest = textOfLength(binding, "batchDigest", 64);
  read.filesystem = text(binding, "filesystem");
  if (read.filesystem != "EXT2" && read.filesystem != "EXT3") refuse("filesystem", "\"EXT2\" or \"EXT3\"");
  std::optional<std::vector<std::string>> names;
  if (const Json* list = jsonMember(binding, "sourceNames")) names = jsonTexts(*list);
  if (!names || names->empty()) refuse("sourceNames", "a list of at least one text");
  read.sourceNames = std::move(*names);
  read.sourceBytes = unsignedWithin(binding, "sourceBytes", 0, kSignedMaximum);
  const Json* targets = jsonMember(binding, "targets");
  if (targets == nullptr || !targets->is_array() || targets->empty() || targets->size() > 4 ||
      (append && targets->size() != 1)) {
    refuse("targets", append ? "a list of one target" : "a list of one to four targets");
  }
  std::set<std::string> identities;
  for (std::size_t position = 0; position < targets->size(); ++position) {
    read.targets.push_back(readTarget((*targets)[position], position, identities));
  }
  if (const std::optional<std::uint64_t> available = jsonWholeUnsigned(binding, "availableBytes")) {
    if (!append || *available > read.targets.front().capacity) {
      refuse("availableBytes", "an APPEND's free bytes, at most its target's capacity");
    }
    read.availableBytes = available;
  }
  if (const Json* requester = jsonMember(binding, "activationRequester")) {
    if (append || !requester->is_object()) refuse("activationRequester", "a MORV's requester object");
    read.activationRequester = ActivationRequester::read(*requester);
    if (!read.activationRequester) {
      throw ConfirmationRefused("activationRequester", "a \"morve_cooperative_activation_v1\" record", true);
    }
  }
  read.sourceExcludedFiles = excludedFiles(binding);
  request.bindingDocument = binding;
  return request;
}

}  // namespace morve::RunnerMessages
