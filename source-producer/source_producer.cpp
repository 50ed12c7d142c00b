/*
 * Turns a command line into one verified verdict or one failure line. runProgram has runFor pick
 * the mode and qualify do the work; a failed check throws, and only runProgram turns the exception
 * into text and status 1. qualify reads the configuration, sets the endpoint scope from it, then
 * builds the share contract, the volume anchor and the manifest inspection, which together are the
 * proof. An owned inspection ends there with a local verdict. A broker run sends the proof with
 * its challenge in one exchange and prints its verdict only after the reply has been matched to
 * that challenge and purpose.
 */
#include "source-producer/source_producer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/broker_signature_policy.h"
#include "core/model/embedded_broker.h"
#include "core/scope/endpoint_scope.h"
#include "core/source/frozen_manifest.h"
#include "core/source/frozen_manifest_inspection.h"
#include "core/source/source_share_contract.h"
#include "core/source/source_volume_anchor.h"
#include "platform/canonical_json.h"
#include "platform/codeid.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "core/protocol/broker_interfaces.h"
#include "core/protocol/broker_operation_records.h"

namespace morve {

// The same text goes into the verdict line and the evidence request, so changing one changes what
// the broker receives. The switch has no default, which lets a compiler warn when a new purpose is
// not handled; "unknown" is reached only by a value outside the enumeration.
const char* name(V2SourceProducerPurpose purpose) {
  switch (purpose) {
    case V2SourceProducerPurpose::sourceBefore: return "SOURCE_BEFORE";
    case V2SourceProducerPurpose::sourceAfter: return "SOURCE_AFTER";
    case V2SourceProducerPurpose::sourceHostReturn: return "SOURCE_HOST_RETURN";
  }
  return "unknown";
}

namespace V2SourceProducerMain {

namespace {

using Purpose = V2SourceProducerPurpose;

// The counts include the program path: 7 is program, option, configuration, session, digest,
// sequence and nonce; 3 stops after the configuration. runFor indexes up to 6 whenever the last
// column is true, so a row with true needs a count of 7.
constexpr std::array<V2SourceProducerMode, 6> kModes{{
    {"--qualify-read-only", 7, Purpose::sourceBefore, true},
    {"--source-after-read-only", 7, Purpose::sourceAfter, true},
    {"--host-return-source-read-only", 7, Purpose::sourceHostReturn, true},
    {"--inspect-owned-read-only", 3, Purpose::sourceBefore, false},
    {"--inspect-owned-source-after-read-only", 3, Purpose::sourceAfter, false},
    {"--inspect-owned-host-return-source-read-only", 3, Purpose::sourceHostReturn, false},
}};

// Marked noreturn because callers go on to dereference an optional right after the test that
// refuses an empty one.
[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

// The source challenge the broker handed the runtime client, as this run
// received it.
struct BrokerChallenge {
  // Held in lower case, because the reply's session is compared with it as plain text.
  std::string session;
  std::string nonce;
  std::int64_t journalSequence = 0;
  // Passed on as given; nothing in this program parses it.
  std::string journalDigest;
};

// The keys of the operation configuration this program reads.
struct OperationConfiguration {
  std::string operationText;  // exactly as written, for the verdict
  Uuid operationUUID;
  std::string manifestDigest;
  std::string sourceIdentityDigest;
  std::string payloadPolicyDigest;
  std::string profileDigest;
  std::string sourceClass;
  std::string sourceBase;
  std::vector<std::string> selectedNames;
  std::string controlPath;
  std::optional<V2SourceShareContract::Lent> lentSource;
};

// What one inspection proved, for the verdict and the evidence.
struct SourceProof {
  V2SourceShareContract contract;
  V2NativeSourceVolumeAnchor anchor;
  V2FrozenManifestInspection inspection;
};

// Refuses root and also a process whose two ids differ, such as real 1000 with effective 0, so a
// set-user-id start does not get through.
void requireUserProcess() {
  const uid_t real = ::getuid();
  const uid_t effective = ::geteuid();
  if (real == 0 || effective == 0 || real != effective) refuse(V2BrokerErrorCode::untrustedPeer);
}

// A decimal integer above 0.
std::optional<std::int64_t> journalSequenceOf(std::string_view text) {
  // The upper bound is that of the signed 64-bit field that carries the number; "0" yields
  // nothing, which challengeOf turns into a refusal.
  return parseSignedDecimal(text, 1, std::numeric_limits<std::int64_t>::max());
}

BrokerChallenge challengeOf(const Run& run) {
  const std::optional<Uuid> session = Uuid::parse(run.session);
  const std::optional<Uuid> nonce = Uuid::parse(run.nonce);
  const std::optional<std::int64_t> sequence = journalSequenceOf(run.journalSequence);
  // Malformed challenge values count as an untrusted peer, not as an invalid request, which is
  // kept for a wrong mode, count or configuration.
  if (!session || !nonce || !sequence) refuse(V2BrokerErrorCode::untrustedPeer);
  return {session->lowercase(), nonce->lowercase(), *sequence, run.journalDigest};
}

// Opened without blocking, so that a FIFO named as the configuration is
// refused as not a regular file instead of hanging the run.
UniqueFd openConfiguration(const std::string& path) {
  for (;;) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file) return file;
    // Copied at once, since building the message below may itself change errno.
    const int error = errno;
    // A signal interrupted the open and nothing has failed yet, so it is tried again.
    if (error == EINTR) continue;
    throw DurableFileError(error == ENOENT ? DurableFileErrorCode::notFound : DurableFileErrorCode::ioFailure,
                           "open " + path + ": " + errnoDescription(error));
  }
}

Json readConfiguration(const std::string& path) {
  const UniqueFd file = openConfiguration(path);
  const Bytes bytes = readWholeFile(file.get(), maxConfigurationBytes);
  // Duplicate keys are refused: another reader of the same file could take
  // the other value of the pair.
  std::optional<Json> parsed = parseJsonStrict(toText(bytes));
  if (!parsed) {
    throw CanonicalJsonError(CanonicalJsonErrorCode::invalidJSON,
                             "invalidJSON: the configuration " + path + " is not JSON or repeats a key");
  }
  // Valid JSON that is not an object, such as an array, gets the broker's invalidRequest rather
  // than a JSON error.
  if (!parsed->is_object()) refuse(V2BrokerErrorCode::invalidRequest);
  return std::move(*parsed);
}

OperationConfiguration takeConfiguration(const Json& configuration) {
  // The callback gives a field failure this program's own code and drops the text it is handed.
  const JsonFields fields(configuration, [](std::string_view) { refuse(V2BrokerErrorCode::invalidRequest); });
  // Checked before the other fields, so that a file of another schema is refused before its values
  // are given a meaning.
  if (fields.text("schema") != configurationSchema) refuse(V2BrokerErrorCode::invalidRequest);
  OperationConfiguration taken;
  // Both forms are kept: the verdict repeats the file's spelling, while the evidence carries the
  // parsed UUID in lower case.
  taken.operationText = fields.text("operation_uuid");
  const std::optional<Uuid> operation = Uuid::parse(taken.operationText);
  if (!operation) refuse(V2BrokerErrorCode::invalidRequest);
  taken.operationUUID = *operation;
  taken.manifestDigest = fields.text("manifest_digest");
  taken.sourceIdentityDigest = fields.text("source_identity_digest");
  taken.payloadPolicyDigest = fields.text("payload_policy_digest");
  taken.profileDigest = fields.text("profile_digest");
  taken.sourceClass = fields.text("source_class");
  taken.sourceBase = fields.text("source_base");
  taken.selectedNames = fields.texts("selected_names");
  taken.controlPath = fields.text("control_path");
  taken.lentSource = V2SourceShareContract::lentSourceOf(configuration);
  return taken;
}

// "/Volumes/" on the platform the configuration's paths are written for,
// and its Linux places.
bool onRemovableVolume(std::string_view sourceBase) {
  if (sourceBase.starts_with("/Volumes/")) return true;
  for (const std::string& root : volumeRoots()) {
    // The added slash makes the root match as a whole component: with a root "/a", "/a/b" matches
    // but "/ab/c" does not. The root itself, without anything below it, does not match either.
    if (sourceBase.starts_with(root + "/")) return true;
  }
  return false;
}

// Anything but an array of texts counts as absent.
std::optional<std::vector<std::string>> selectedRootPathsOf(const Json& configuration) {
  const Json* member = jsonMember(configuration, "selected_root_paths");
  return member == nullptr ? std::nullopt : jsonTexts(*member);
}

V2SourceShareContract makeContract(const OperationConfiguration& taken,
                                   std::optional<std::vector<std::string>> selectedRootPaths) {
  // The read-only flags and the device count are fixed here and do not come from the
  // configuration. The real user id is enough, since requireUserProcess has already refused a run
  // where it differs from the effective one.
  return V2SourceShareContract::make({
      .operationUUID = taken.operationUUID,
      .manifestDigest = taken.manifestDigest,
      .sourceIdentityDigest = taken.sourceIdentityDigest,
      .payloadPolicyDigest = taken.payloadPolicyDigest,
      .sourceClass = taken.sourceClass,
      .sourceBase = taken.sourceBase,
      .selectedNames = taken.selectedNames,
      .controlPath = taken.controlPath,
      .selectedRootPaths = std::move(selectedRootPaths),
      .requestingUID = static_cast<std::uint32_t>(::getuid()),
      .payloadReadOnly = true,
      .controlReadOnly = true,
      .networkDeviceCount = 0,
      .lentSource = taken.lentSource,
  });
}

// Read without following a link; a manifest over the inspection's own bound
// is refused the way the inspection refuses it.
Bytes readReferenceManifest(const std::string& controlPath) {
  // The manifest is read relative to this descriptor, so the directory stays the one opened here
  // even if its path is renamed meanwhile.
  const UniqueFd control = openDirectory(controlPath);
  try {
    return readSmallFileAt(control.get(), referenceManifestName,
                           static_cast<std::size_t>(V2FrozenManifestInspection::maxManifestBytes));
  } catch (const DurableFileError& error) {
    if (error.code() == DurableFileErrorCode::tooLarge) throw V2FrozenManifestError(V2FrozenManifestErrorCode::invalidJSON);
    // Rethrown unchanged, so a missing manifest or a read error keeps its own type and text.
    throw;
  }
}

// The contract comes first because the anchor is captured from it and the binding carries its
// digest. The steps also decide which error wins: an inspection failure is reported before a
// changed anchor, because the anchor is compared last.
SourceProof proveSource(const OperationConfiguration& taken, const Json& configuration, Purpose purpose) {
  V2SourceShareContract contract = makeContract(taken, selectedRootPathsOf(configuration));
  V2NativeSourceVolumeAnchor anchor = V2NativeSourceVolumeAnchor::captureNative(contract);
  const Bytes manifest = readReferenceManifest(taken.controlPath);
  const V2FrozenManifestInspectionBinding binding{
      .operationUUID = taken.operationUUID,
      .manifestDigest = taken.manifestDigest,
      .profileDigest = taken.profileDigest,
      .payloadPolicyDigest = taken.payloadPolicyDigest,
      .sourceShareDigest = contract.digest(),
  };
  // Excluded content may change only in the two later checks. The first check, sourceBefore,
  // passes false and so grants no such allowance.
  V2FrozenManifestInspection inspection = V2FrozenManifestInspector::inspect(
      manifest, binding, contract,
      {.allowExcludedContentChurn = purpose != Purpose::sourceBefore, .signedSourceProducerSnapshot = false});
  // The anchor just captured must equal the one the configuration recorded; otherwise the source
  // sits on something other than what was bound.
  if (anchor.digest != taken.sourceIdentityDigest) refuse(V2BrokerErrorCode::bindingDrift);
  return {std::move(contract), std::move(anchor), std::move(inspection)};
}

// Items 1 to 7 of both verdicts.
std::string verdictHead(std::string_view pass, Purpose purpose, const OperationConfiguration& taken,
                        const SourceProof& proof) {
  // Each caller appends its own closing fields, so this part must not end in a space or a line
  // feed.
  return std::string(pass) + " purpose=" + name(purpose) + " operation=" + taken.operationText +
         " files=" + std::to_string(proof.inspection.fileCount) +
         " bytes=" + std::to_string(proof.inspection.payloadBytes) + " manifest=" + proof.inspection.digest +
         " source_anchor=" + proof.anchor.digest;
}

// The broker daemon of the bundle this program was installed in.
XpcRootBrokerCheck embeddedServiceCheck() {
  return embeddedBrokerCheck(V2BrokerSignaturePolicy::containingAppURL().string());
}

// Base and control path come from the contract, class and names from the configuration. The
// operation goes out in lower case, unlike in the verdict line.
V2AlphaSourceEvidenceRequest evidenceRequest(const OperationConfiguration& taken, const BrokerChallenge& challenge,
                                             Purpose purpose, const SourceProof& proof) {
  // Designated initialisers run in order: the contract's snapshot is taken
  // before the anchor's.
  return {{
      .operationUUID = taken.operationUUID.lowercase(),
      .purpose = name(purpose),
      .brokerSession = challenge.session,
      .producerNonce = challenge.nonce,
      .journalSequence = challenge.journalSequence,
      .journalDigest = challenge.journalDigest,
      .sourceClass = taken.sourceClass,
      .sourceBase = proof.contract.sourceBase,
      .selectedNames = taken.selectedNames,
      .controlPath = proof.contract.controlPath,
      .sourceIdentityDigest = proof.anchor.digest,
      .sourceShareDigest = proof.contract.digest(),
      .inspectionDigest = proof.inspection.inspectionDigest,
      .manifestBytes = proof.inspection.canonicalBytes,
      .sourceObservationBytes = proof.contract.producerSnapshot(),
      .anchorObservationBytes = proof.anchor.producerSnapshot(),
  }};
}

// One request, one reply, one bounded wait. Every failure of the exchange,
// the server's check included, is the broker being unavailable; the
// connection closes on every way out.
V2AlphaBrokerReply exchange(const XpcServiceAddress& address, const XpcRootBrokerCheck& check,
                            const V2AlphaSourceEvidenceRequest& request, std::chrono::nanoseconds replyWait) {
  // Decoding lies inside the try as well: a reply that claims physical authority makes fromRecord
  // throw XpcError and so ends as productionUnavailable. Exceptions of other types pass through
  // unchanged.
  try {
    XpcConnection connection = XpcConnection::connect(address, V2AlphaSourceProducerXPC::interface(), check);
    const XpcReplyMessage reply =
        connection.call(V2AlphaSourceProducerXPC::submitSourceEvidence, request.record(), {}, replyWait);
    connection.invalidate();
    return V2AlphaBrokerReply::fromRecord(reply.record);
  } catch (const XpcError&) {
    refuse(V2BrokerErrorCode::productionUnavailable);
  }
}

void requireQualified(const V2AlphaBrokerReply& reply, Purpose purpose, const BrokerChallenge& challenge) {
  // Being accepted is not enough. The phase must belong to this purpose, so
  // SOURCE_PRODUCER_QUALIFIED does not satisfy a sourceAfter run, and the session must be ours; an
  // absent one compares unequal and is refused. A reply that reports productionComplete or ready
  // is refused too.
  const bool qualified = reply.accepted && reply.phase == qualifiedPhase(purpose) &&
                         reply.sessionID == challenge.session && !reply.productionComplete && !reply.ready;
  if (!qualified) refuse(V2BrokerErrorCode::productionUnavailable);
}

}  // namespace

std::optional<V2SourceProducerMode> modeFor(std::string_view option) {
  for (const V2SourceProducerMode& mode : kModes) {
    if (mode.option == option) return mode;
  }
  return std::nullopt;
}

Run runFor(const std::vector<std::string>& arguments) {
  // The size is tested before element 1 is read, so a bare program name or an empty list ends in
  // the refusal below.
  const std::optional<V2SourceProducerMode> mode =
      arguments.size() >= 2 ? modeFor(arguments[1]) : std::nullopt;
  if (!mode || mode->argumentCount != arguments.size()) refuse(V2BrokerErrorCode::invalidRequest);
  // Yields empty text without indexing in the owned modes, where the list has 3 entries and
  // element 3 does not exist.
  const auto broker = [&](std::size_t index) { return mode->sendToBroker ? arguments[index] : std::string(); };
  return Run{.configPath = arguments[2],
             .session = broker(3),
             .journalDigest = broker(4),
             .journalSequence = broker(5),
             .nonce = broker(6),
             .sendToBroker = mode->sendToBroker,
             .purpose = mode->purpose};
}

std::string failureLine(std::string_view text) {
  std::string line(failurePrefix);
  for (const char c : text) {
    // Plain char may be signed; without the cast the bytes of a UTF-8 name could be negative, fall
    // below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      // Room for the backslash, the x, two hex digits and the closing zero: a line feed becomes
      // \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  return line + "\n";
}

namespace {

int fail(std::string_view text) {
  const std::string line = failureLine(text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int runProgram(const std::vector<std::string>& arguments, std::chrono::nanoseconds replyWait) {
  std::string verdict;
  try {
    // The verdict is complete before anything is printed, so a failed check leaves standard output
    // empty. runFor is inside the try so that a refused command line gets the same failure line.
    verdict = qualify(runFor(arguments), replyWait) + "\n";
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("unexpected failure");
  }
  // A verdict the caller never received is no verdict.
  if (std::fwrite(verdict.data(), 1, verdict.size(), stdout) != verdict.size() || std::fflush(stdout) != 0) {
    // The flush is tested along with the write because fwrite may only fill the buffer; a full
    // disk or a closed pipe can first show when it is emptied.
    return fail("the verdict could not be written to standard output");
  }
  return 0;
}

// These texts cannot be built from name(): the phase for sourceBefore has no "BEFORE" in it.
std::string_view qualifiedPhase(V2SourceProducerPurpose purpose) {
  switch (purpose) {
    case Purpose::sourceBefore: return "SOURCE_PRODUCER_QUALIFIED";
    case Purpose::sourceAfter: return "SOURCE_AFTER_PRODUCER_QUALIFIED";
    case Purpose::sourceHostReturn: return "SOURCE_HOST_RETURN_PRODUCER_QUALIFIED";
  }
  return {};
}

// The suffix depends on the scope, so S4EndpointScope::configure has to run first, as it does in
// qualify.
XpcServiceAddress sourceServiceAddress() {
  return systemServiceAddress(std::string(V2BrokerConstants::serviceID) + S4EndpointScope::suffix() +
                              std::string(V2AlphaSourceProducerXPC::serviceSuffix));
}

std::string qualify(const Run& run, std::chrono::nanoseconds replyWait) {
  // Comes before any file is opened, so a refused user causes no reads.
  requireUserProcess();
  // Parsed before the configuration, so bad broker arguments are reported first. Empty in an owned
  // inspection, and that emptiness selects the local verdict below.
  const std::optional<BrokerChallenge> challenge =
      run.sendToBroker ? std::optional(challengeOf(run)) : std::nullopt;
  const Json configuration = readConfiguration(run.configPath);
  const OperationConfiguration taken = takeConfiguration(configuration);
  // Only owned inspections refuse a removable volume, and they do so before the source is looked
  // at.
  if (!run.sendToBroker && onRemovableVolume(taken.sourceBase)) refuse(V2BrokerErrorCode::invalidRequest);
  S4EndpointScope::configure(configuration);
  const SourceProof proof = proveSource(taken, configuration, run.purpose);

  if (!challenge) {
    return verdictHead(ownedPassLine, run.purpose, taken, proof) + " authority=DATA_ONLY physical_writes=0";
  }
  // Built outside exchange, so an error while finding the embedded broker keeps its own text
  // instead of becoming productionUnavailable.
  const XpcRootBrokerCheck check = embeddedServiceCheck();
  const V2AlphaSourceEvidenceRequest request = evidenceRequest(taken, *challenge, run.purpose, proof);
  const V2AlphaBrokerReply reply = exchange(sourceServiceAddress(), check, request, replyWait);
  requireQualified(reply, run.purpose, *challenge);
  return verdictHead(signedPassLine, run.purpose, taken, proof) + " producer_nonce=" + challenge->nonce +
         " physical_writes=0";
}

}  // namespace V2SourceProducerMain

}  // namespace morve
