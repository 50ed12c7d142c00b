/*
 * Checks a proposal against the files in its work folder and returns its token with the digests of
 * its source set. Small helpers read files, parse them and compare fields, and each turns a
 * mismatch into the same drift error, so callers of the main check cannot tell which comparison
 * failed. Trust runs along a chain: the proposal holds the digest of the prepared configuration,
 * which in turn holds the digest of the target evidence.
 */
#include "app/pipeline/proposal_evidence.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/unicode.h"

namespace morve::app {

namespace {

using nlohmann::json;

[[noreturn]] void drift() { throw RoroSerialFactoryError(RoroSerialFactoryErrorCode::proposalEvidenceDrift); }

// Reads the whole file in binary mode, because the bytes are hashed and any newline translation
// would change the digest.
std::string readBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) drift();
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) drift();
  return bytes;
}

json objectOf(const std::string& bytes) {
  // With exceptions turned off, malformed JSON comes back as a discarded value. An array or a bare
  // number parses but is refused as well, since the callers look up keys.
  json parsed = json::parse(bytes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) drift();
  return parsed;
}

const std::string& text(const json& object, const char* key) {
  return JsonFields(object, [](std::string_view) { drift(); }).text(key);
}

bool sameText(const std::string& a, const std::string& b) {
  // An exception from the comparison counts as a mismatch, so it reaches the caller as drift and
  // not as a different exception type.
  try {
    return canonicallyEquivalent(a, b);
  } catch (const std::exception&) {
    return false;
  }
}

void requireText(const json& object, const char* key, const std::string& expected) {
  if (!sameText(text(object, key), expected)) drift();
}

std::string digestOf(const json& object, const char* key) {
  const std::string& value = text(object, key);
  if (value.size() != 64) drift();
  return value;
}

}  // namespace

const char* name(RoroSerialFactoryErrorCode code) {
  switch (code) {
    case RoroSerialFactoryErrorCode::selectionMissing: return "selectionMissing";
    case RoroSerialFactoryErrorCode::selectionIdentityDrift: return "selectionIdentityDrift";
    case RoroSerialFactoryErrorCode::proposalEvidenceDrift: return "proposalEvidenceDrift";
    case RoroSerialFactoryErrorCode::sourceSetDrift: return "sourceSetDrift";
    case RoroSerialFactoryErrorCode::confirmationReplay: return "confirmationReplay";
    case RoroSerialFactoryErrorCode::invalidVolumeLabel: return "invalidVolumeLabel";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new code is not handled.
  return "proposalEvidenceDrift";
}

std::string volumeLabelHex(const std::string& label) {
  std::string hex;
  char digits[3];
  // The byte must be unsigned: a signed 0xe3 would be widened to a negative int and not print as
  // "e3". The label "AB" gives "4142", and an empty label gives an empty string.
  for (const unsigned char byte : label) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

RoroSerialVerifiedProposal requireExistingProposalBinding(const RoroMorvProposal& proposal, const RoroObservedDisk& disk,
                                                          const RoroSerialJobSource& source,
                                                          const std::string& effectiveLabel) {
  const V2TargetIdentityV2& identity = proposal.target();
  if (identity.wholeDisk() != disk.wholeDisk || identity.mediaRegistryID() != disk.mediaRegistryID ||
      identity.usbRegistryID() != disk.usbRegistryID || identity.exactBytes() != disk.exactBytes) {
    drift();
  }
  const std::filesystem::path& work = proposal.workURL();
  if (work / "PREPARED_CONFIG.json" != proposal.preparedURL()) drift();
  // The digest and the parsed object come from this one read, so a file replaced in between cannot
  // pass the digest check and then supply other fields.
  const std::string preparedBytes = readBytes(proposal.preparedURL());
  if (sha256Hex(std::string_view(preparedBytes)) != proposal.preparedSHA256()) drift();
  const std::string evidenceBytes = readBytes(work / "TARGET_PREFLIGHT.json");
  const json prepared = objectOf(preparedBytes);
  const json evidence = objectOf(evidenceBytes);
  const json manifest = objectOf(readBytes(work / "frozen/REFERENCE_MANIFEST.json"));

  const std::string operation = proposal.operation().lowercase();
  const std::string token = identity.operationToken(proposal.operation());
  const std::string generation = identity.generationDigest();
  // Dumped and parsed again so that the identity has the form JSON takes when read from a file,
  // which is what it is compared with below.
  const json expectedIdentity = json::parse(identity.toJson().dump());
  if (!expectedIdentity.is_object()) drift();

  // Normalised before it is split into base and name: "/jobs/x/../FILM" must be recorded as base
  // "/jobs" and selected name "FILM".
  const std::filesystem::path sourceURL = source.url.lexically_normal();
  requireText(prepared, "authority", "READ_ONLY_PHYSICAL_PREFLIGHT_CLIENT_PROPOSAL");
  requireText(prepared, "operation_uuid", operation);
  requireText(prepared, "target_token_digest", token);
  requireText(prepared, "target_generation", generation);
  requireText(prepared, "target_bsd_locator", disk.wholeDisk);
  requireText(prepared, "target_evidence_sha256", sha256Hex(std::string_view(evidenceBytes)));
  requireText(prepared, "source_base", sourceURL.parent_path().string());
  // Exactly one selected name is accepted; the size and type tests come before the element is
  // read.
  const auto names = prepared.find("selected_names");
  if (names == prepared.end() || !names->is_array() || names->size() != 1 || !(*names)[0].is_string() ||
      !sameText((*names)[0].get<std::string>(), sourceURL.filename().string())) {
    drift();
  }
  requireText(prepared, "source_class", source.sourceClass);
  // Compared byte for byte, unlike the text fields, so upper-case hex digits or another encoding
  // of the same label count as drift.
  if (text(prepared, "volume_label_hex") != volumeLabelHex(effectiveLabel)) drift();
  const std::string sourceIdentity = digestOf(prepared, "source_identity_digest");
  const std::string manifestDigest = digestOf(prepared, "manifest_digest");
  const std::string payloadPolicy = digestOf(prepared, "payload_policy_digest");

  const auto included = manifest.find("included");
  if (included == manifest.end() || !included->is_object()) drift();
  const std::string includedContent = digestOf(*included, "content_sha256");
  requireText(manifest, "operation_uuid", operation);
  requireText(manifest, "manifest_sha256", manifestDigest);

  requireText(evidence, "operationUUID", operation);
  requireText(evidence, "operationToken", token);
  requireText(evidence, "generationDigest", generation);
  requireText(evidence, "bsdLocator", disk.wholeDisk);
  // Both stored identities must equal the whole expected object, so an extra or missing member is
  // drift too. The end() tests come first because the iterators are dereferenced after them.
  const auto preparedIdentity = prepared.find("target_identity");
  const auto evidenceIdentity = evidence.find("identity");
  if (preparedIdentity == prepared.end() || evidenceIdentity == evidence.end() || *preparedIdentity != expectedIdentity ||
      *evidenceIdentity != expectedIdentity) {
    drift();
  }
  // The content digest comes from the manifest, the other two from the prepared configuration.
  return {token, {sourceIdentity, includedContent, payloadPolicy}};
}

}  // namespace morve::app
