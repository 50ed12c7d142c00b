#include "runtime-client/operation_configuration.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/scope/endpoint_scope.h"
#include "core/source/source_share_contract.h"
#include "platform/json_fields.h"
#include "platform/unique_fd.h"
#include "runtime-client/physical_runs.h"

namespace morve {

namespace {

[[noreturn]] void invalid() { throw V2BrokerError(V2BrokerErrorCode::invalidRequest); }

// The configuration is small; anything beyond this is not one.
constexpr std::size_t kMaxConfigurationBytes = 4 * 1024 * 1024;

Json parseObject(const std::string& path) {
  Json document = Json::parse(readConfigurationFile(path));
  if (!document.is_object()) invalid();
  return document;
}

// A member missing or of another type makes the configuration invalid.
JsonFields configurationFields(const Json& document) {
  return JsonFields(document, [](std::string_view) { invalid(); });
}

std::string text(const JsonFields& fields, std::string_view key, bool allowEmpty) {
  std::string value = fields.text(key);
  if (value.empty() && !allowEmpty) invalid();
  return value;
}

std::vector<std::string> names(const JsonFields& fields, std::string_view key, bool allowEmpty) {
  std::vector<std::string> out = fields.texts(key);
  if (out.empty() && !allowEmpty) invalid();
  return out;
}

// "selected_root_paths": an array of texts, or none at all (absent or any
// other type).
std::optional<std::vector<std::string>> rootPaths(const Json& document) {
  const Json* found = jsonMember(document, "selected_root_paths");
  return found == nullptr ? std::nullopt : jsonTexts(*found);
}

OperationConfiguration readMembers(const std::string& path, std::optional<std::string_view> authority) {
  const bool readback = !authority.has_value();
  OperationConfiguration configuration;
  configuration.readback = readback;
  configuration.document = parseObject(path);
  const Json& document = configuration.document;
  const JsonFields fields = configurationFields(document);
  if (text(fields, "schema", false) != kConfigurationSchema) invalid();
  if (authority && text(fields, "authority", false) != *authority) invalid();
  configuration.operation = text(fields, "operation_uuid", false);
  const std::optional<Uuid> operation = Uuid::parse(configuration.operation);
  if (!operation) invalid();
  configuration.operationUUID = *operation;
  if (!readback) configuration.selectedNames = names(fields, "selected_names", false);
  configuration.manifestDigest = text(fields, "manifest_digest", readback);
  configuration.sourceIdentityDigest = text(fields, "source_identity_digest", readback);
  configuration.payloadPolicyDigest = text(fields, "payload_policy_digest", readback);
  if (readback) {
    configuration.sourceClass = text(fields, "source_class", true);
    configuration.sourceBase = text(fields, "source_base", true);
    configuration.controlPath = text(fields, "control_path", true);
    configuration.selectedNames = names(fields, "selected_names", true);
    for (const char* key : {"target_token_digest", "target_generation", "profile_id", "profile_digest"}) {
      text(fields, key, true);
    }
  } else {
    configuration.sourceBase = text(fields, "source_base", false);
    configuration.controlPath = text(fields, "control_path", false);
    configuration.sourceClass = text(fields, "source_class", false);
  }
  const V2SourceShareContract contract = V2SourceShareContract::make({
      .operationUUID = configuration.operationUUID,
      .manifestDigest = configuration.manifestDigest,
      .sourceIdentityDigest = configuration.sourceIdentityDigest,
      .payloadPolicyDigest = configuration.payloadPolicyDigest,
      .sourceClass = configuration.sourceClass,
      .sourceBase = configuration.sourceBase,
      .selectedNames = configuration.selectedNames,
      .controlPath = configuration.controlPath,
      .selectedRootPaths = rootPaths(document),
      .requestingUID = static_cast<std::uint32_t>(::getuid()),
      .lentSource = V2SourceShareContract::lentSourceOf(document),
  });
  configuration.shareDigest = contract.digest();
  configuration.volumeLabelHex = V2AlphaQualificationClient::optionalString(document, "volume_label_hex");
  configuration.volumeLabelCapacityEvidence =
      V2AlphaQualificationClient::optionalString(document, "volume_label_capacity_evidence_sha256");
  S4EndpointScope::configure(document);
  configuration.journalAnchor = document.at("s4_batch_digest").get<std::string>();
  return configuration;
}

}  // namespace

std::string readConfigurationFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "read " + path);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read " + path);
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.size() > kMaxConfigurationBytes) throw std::system_error(EFBIG, std::generic_category(), "read " + path);
  }
  return out;
}

OperationConfiguration OperationConfiguration::read(const std::string& path, std::string_view authority) {
  return readMembers(path, authority);
}

OperationConfiguration OperationConfiguration::readForReadback(const std::string& path) {
  return readMembers(path, std::nullopt);
}

std::string OperationConfiguration::value(std::string_view key) const {
  return text(configurationFields(document), key, false);
}

V2AlphaBrokerRequest OperationConfiguration::request(std::int64_t sequence, std::string phase,
                                                     std::string journalState, std::string journalDigest,
                                                     std::optional<std::string> session) const {
  const JsonFields fields = configurationFields(document);
  V2AlphaBrokerRequest out;
  out.targetTokenDigest = text(fields, "target_token_digest", readback);
  out.targetGeneration = text(fields, "target_generation", readback);
  out.profileID = text(fields, "profile_id", readback);
  out.profileDigest = text(fields, "profile_digest", readback);
  out.version = V2BrokerConstants::protocolVersion;
  out.operationUUID = operation;
  out.profileVersion = 1;
  out.manifestDigest = manifestDigest;
  out.sourceJournalAnchor = journalAnchor;
  out.sessionID = std::move(session);
  out.sequence = sequence;
  out.phase = std::move(phase);
  out.journalState = std::move(journalState);
  out.journalDigest = std::move(journalDigest);
  out.sourceIdentityDigest = sourceIdentityDigest;
  out.payloadPolicyDigest = payloadPolicyDigest;
  out.sourceShareDigest = shareDigest;
  out.volumeLabelHex = volumeLabelHex;
  out.volumeLabelCapacityEvidenceSHA256 = volumeLabelCapacityEvidence;
  return out;
}

}  // namespace morve
