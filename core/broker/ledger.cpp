#include "core/broker/ledger.h"

#include "core/model/journal_texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/broker/live_gate_schema.h"
#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/log.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

constexpr std::string_view kNoPreviousDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

constexpr std::string_view kOperationBound = "OPERATION_BOUND";
constexpr std::string_view kCoordinatorBound = "COORDINATOR_BOUND";
constexpr std::array<std::string_view, 3> kCancelPhases = {
    "CANCEL_REQUESTED_DURABLE", "CANCEL_SAFE_STOP_DURABLE", "LIVE_CANCELLED_TERMINAL"};
constexpr std::array<std::string_view, 3> kLivePhases = {
    kLiveGatesDurablePhase, kLiveSuccessCandidatePhase, kLiveSuccessTerminalPhase};

constexpr std::size_t kMaxNativeResultDetailBytes = 1023;
constexpr std::size_t kMaxCancelDetailBytes = 127;
constexpr std::size_t kDiagnosticRowsKept = 6;
constexpr std::size_t kDiagnosticOperationsKept = 8;
constexpr std::size_t kMaxDiagnosticPhaseLength = 80;
constexpr std::size_t kVerifiedJournalsKept = 8;
// No row is written that would take the complete rows past the cap, so a
// torn last row can add at most as much again.
constexpr std::size_t kMaxJournalFileBytes = 2 * V2BrokerLedger::kMaxJournalBytes;

// Stale or foreign previous/sequence: the caller's idea of the tail is not
// the journal's.
constexpr Code kNotTheTail = Code::journalMismatch;

const Logger& ledgerLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "Ledger");
  return log;
}

[[noreturn]] void fail(Code code) { throw V2BrokerError(code); }

void require(bool rule, Code code) {
  if (!rule) fail(code);
}

bool isOneOf(std::string_view phase, const std::array<std::string_view, 3>& phases) {
  return std::find(phases.begin(), phases.end(), phase) != phases.end();
}

// Text that is not UTF-8 has no length in UTF-8, so it fails the bound.
bool fitsUtf8(std::string_view text, std::size_t maxBytes) {
  return text.size() <= maxBytes && isValidUtf8(text);
}

const std::string& textOf(const Json& value) { return value.get_ref<const std::string&>(); }

std::optional<std::int64_t> integerOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return readStrictSigned(*found, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max());
}

// Status of a journal or of the ledger directory: owned by `owner`, and
// nothing for group or others (requireOwnerAndMode wants one exact mode).
struct stat privateStatus(int fd, uid_t owner) {
  struct stat status {};
  require(::fstat(fd, &status) == 0, Code::journalIO);
  require(status.st_uid == owner && (status.st_mode & 077) == 0, Code::journalIO);
  return status;
}

// A durable-file failure after the exclusive create leaves the name taken;
// one before it leaves nothing behind.
bool failedAfterCreating(const DurableFileError& error, int directoryFd, const std::string& name) {
  if (error.code() != DurableFileErrorCode::ioFailure &&
      error.code() != DurableFileErrorCode::shortWrite) {
    return false;
  }
  struct stat status {};
  return ::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// What one append was asked to write, for the row rules below.
struct RowRequest {
  const Uuid& operation;
  std::string_view phase;
  const V2BrokerBinding& binding;
  bool create;
  const V2LedgerAppend& optional;
};

Json alwaysPresentKeys(const RowRequest& request, std::string_view previous,
                       std::int64_t sequence) {
  const V2BrokerBinding& binding = request.binding;
  Json row = Json::object();
  row["sequence"] = sequence;
  row["previous"] = std::string(previous);
  row["phase"] = std::string(request.phase);
  row["operation_uuid"] = request.operation.lowercase();
  row["target_token_digest"] = binding.targetTokenDigest;
  row["target_token_version"] = V2BrokerConstants::targetTokenVersion;
  row["target_generation"] = binding.targetGeneration;
  row["profile_id"] = binding.profileID;
  row["profile_version"] = binding.profileVersion;
  row["profile_digest"] = binding.profileDigest;
  row["manifest_digest"] = binding.manifestDigest;
  row["source_journal_anchor"] = binding.sourceJournalAnchor;
  row["physical_authority"] = false;
  row["production_complete"] = false;
  row["ready"] = false;
  return row;
}

void addOwnerValues(Json& row, const RowRequest& request) {
  const auto& uid = request.optional.ownerUID;
  const auto& auditSession = request.optional.ownerAuditSession;
  if (!uid && !auditSession) return;
  require(uid && auditSession && request.create && request.phase == kOperationBound && *uid != 0 &&
              *auditSession != 0,
          Code::invalidRequest);
  row["requesting_uid"] = *uid;
  row["requesting_audit_session"] = *auditSession;
}

void addIfNotEmpty(Json& row, const char* key, const std::string& value) {
  if (!value.empty()) row[key] = value;
}

void addBindingKeys(Json& row, const V2BrokerBinding& binding) {
  addIfNotEmpty(row, "source_identity_digest", binding.sourceIdentityDigest);
  addIfNotEmpty(row, "payload_policy_digest", binding.payloadPolicyDigest);
  addIfNotEmpty(row, "source_share_contract_digest", binding.sourceShareDigest);
  if (!binding.volumeLabelHex.empty()) {
    row["volume_label_hex"] = binding.volumeLabelHex;
    row["volume_label_capacity_evidence_sha256"] = binding.volumeLabelCapacityEvidenceSHA256;
  }
}

void addShareContract(Json& row, const RowRequest& request) {
  const auto& share = request.optional.sourceShare;
  if (!share) return;
  const auto& nonce = request.optional.coordinatorNonce;
  require(request.phase == kCoordinatorBound && nonce &&
              share->operationUUID == request.operation &&
              share->manifestDigest == request.binding.manifestDigest,
          Code::bindingDrift);
  row["source_identity_digest"] = share->sourceIdentityDigest;
  row["source_share_contract_digest"] = share->digest();
  row["payload_policy_digest"] = share->payloadPolicyDigest;
  row["coordinator_nonce"] = nonce->lowercase();
  row["payload_read_only"] = true;
  row["network_device_count"] = 0;
}

void addAuthorizationForm(Json& row, const RowRequest& request) {
  if (request.optional.authorizationFormDigest) {
    row["authorization_form_digest"] = *request.optional.authorizationFormDigest;
  }
}

void addNativeEffect(Json& row, const RowRequest& request) {
  const V2LedgerAppend& optional = request.optional;
  if (!optional.nativeEffect) return;
  const auto& detail = optional.nativeResultDetail;
  require(optional.nativeResultDigest && isLowerHexDigest(*optional.nativeResultDigest) &&
              optional.sessionID && optional.authorizationFormDigest && detail &&
              fitsUtf8(*detail, kMaxNativeResultDetailBytes) &&
              detail->find('\0') == std::string::npos,
          Code::invalidRequest);
  row["producer_class"] = kNativeEffectProducerClass;
  row["effect_kind"] = std::string(text(*optional.nativeEffect));
  row["native_result_digest"] = *optional.nativeResultDigest;
  row["native_result_detail"] = *detail;
  row["session_uuid"] = optional.sessionID->lowercase();
  row["authorization_form_digest"] = *optional.authorizationFormDigest;
}

void addCancelDetail(Json& row, const RowRequest& request) {
  const V2LedgerAppend& optional = request.optional;
  const bool cancelPhase = isOneOf(request.phase, kCancelPhases);
  if (!optional.cancelDetail) {
    require(!cancelPhase, Code::invalidRequest);
    return;
  }
  const std::string& detail = *optional.cancelDetail;
  require(cancelPhase && !detail.empty() && fitsUtf8(detail, kMaxCancelDetailBytes) &&
              optional.sessionID && optional.authorizationFormDigest && !optional.nativeEffect &&
              !optional.liveGateSetDigest && !optional.liveGateReceipts && !optional.liveTerminal,
          Code::invalidRequest);
  row["producer_class"] = "SIGNED_BROKER_CANCEL_FINALIZER";
  row["session_uuid"] = optional.sessionID->lowercase();
  row["authorization_form_digest"] = *optional.authorizationFormDigest;
  row["cancel_detail"] = detail;
}

void addLiveGate(Json& row, const RowRequest& request) {
  const V2LedgerAppend& optional = request.optional;
  const bool livePhase = isOneOf(request.phase, kLivePhases);
  if (!optional.liveGateSetDigest) {
    require(!optional.liveTerminal && !optional.liveGateReceipts && !livePhase,
            Code::invalidRequest);
    return;
  }
  require(livePhase && isLowerHexDigest(*optional.liveGateSetDigest) && optional.sessionID &&
              optional.authorizationFormDigest && !optional.nativeEffect &&
              !optional.testProducerEvidence &&
              optional.liveTerminal == (request.phase == kLiveSuccessTerminalPhase),
          Code::invalidRequest);
  row["producer_class"] = kLiveGateFinalizerProducerClass;
  row["gate_set_digest"] = *optional.liveGateSetDigest;
  row["session_uuid"] = optional.sessionID->lowercase();
  row["authorization_form_digest"] = *optional.authorizationFormDigest;
  if (request.phase == kLiveGatesDurablePhase) {
    require(optional.liveGateReceipts &&
                optional.liveGateReceipts->size() == V2CompleteGateSchema::nonterminal.size(),
            Code::invalidRequest);
    row["live_gate_receipts"] = Json(*optional.liveGateReceipts);
    row["gate_schema_sha256"] = std::string(V2CompleteGateSchema::sourceSHA256);
  } else {
    require(!optional.liveGateReceipts, Code::invalidRequest);
  }
  if (optional.liveTerminal) {
    row["journal_finalization_gate"] = kFinalizationGatePassed;
    row["production_complete"] = true;
    row["ready"] = true;
  }
}

// The rules run in this order and the first broken one decides the error.
Json buildRow(const RowRequest& request, std::string_view previous, std::int64_t sequence) {
  Json row = alwaysPresentKeys(request, previous, sequence);
  addOwnerValues(row, request);
  addBindingKeys(row, request.binding);
  addShareContract(row, request);
  addAuthorizationForm(row, request);
  addNativeEffect(row, request);
  addCancelDetail(row, request);
  addLiveGate(row, request);
  require(!request.optional.testProducerEvidence, Code::productionUnavailable);
  return row;
}

struct EncodedRow {
  std::string digest;
  std::string line;  // the stored line, line feed included
};

EncodedRow encodeRow(Json row) {
  std::string digest = V2BrokerLedger::hash(asBytes(V2BrokerLedger::encode(row)));
  row["digest"] = digest;
  return {std::move(digest), V2BrokerLedger::encode(row) + '\n'};
}

// One stored line checked as the load checks it. The digest is taken over
// the re-encoding of what was parsed, so key order and spacing of the stored
// bytes do not matter.
Json verifiedRow(std::string_view line, std::int64_t expectedSequence,
                 std::string_view expectedPrevious) {
  std::optional<Json> parsed = parseJsonStrict(line);
  require(parsed && parsed->is_object(), Code::journalIO);
  const auto digest = parsed->find("digest");
  require(digest != parsed->end() && digest->is_string(), Code::journalIO);
  Json content = *parsed;
  content.erase("digest");
  require(V2BrokerLedger::hash(asBytes(V2BrokerLedger::encode(content))) == textOf(*digest),
          Code::journalIO);
  require(integerOf(*parsed, "sequence") == expectedSequence, Code::journalIO);
  const auto previous = parsed->find("previous");
  require(
      previous != parsed->end() && previous->is_string() && textOf(*previous) == expectedPrevious,
      Code::journalIO);
  return std::move(*parsed);
}

// Verifies the rows of `complete` (whole lines only) that follow the
// already verified `bytes`, appending each row and its bytes as it passes.
// Bytes that no longer start with the verified ones are verified afresh.
void verifyFollowingRows(std::string& bytes, std::vector<Json>& rows, std::string_view complete) {
  if (!complete.starts_with(bytes)) {
    bytes.clear();
    rows.clear();
  }
  std::size_t start = bytes.size();
  while (start < complete.size()) {
    const std::size_t end = complete.find('\n', start);
    const std::string_view line = complete.substr(start, end - start);
    if (!line.empty()) {
      const std::string_view previous =
          rows.empty() ? kNoPreviousDigest : std::string_view(textOf(rows.back().at("digest")));
      Json row = verifiedRow(line, static_cast<std::int64_t>(rows.size()) + 1, previous);
      rows.push_back(std::move(row));
    }
    bytes.append(complete.substr(start, end + 1 - start));
    start = end + 1;
  }
}

// Bytes after the last line feed were never acknowledged to anyone.
std::size_t endOfLastCompleteRow(ByteView content) {
  const auto lastLineFeed = std::find(content.rbegin(), content.rend(), '\n');
  return static_cast<std::size_t>(content.rend() - lastLineFeed);
}

bool isDiagnosticPhase(std::string_view phase) {
  return !phase.empty() && phase.size() <= kMaxDiagnosticPhaseLength &&
         std::all_of(phase.begin(), phase.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

Json diagnosticRow(const Json& row) {
  Json summary = Json::object();
  const auto phase = row.find("phase");
  if (phase == row.end() || !phase->is_string()) {
    summary["phase"] = "UNKNOWN";
  } else {
    summary["phase"] = isDiagnosticPhase(textOf(*phase)) ? textOf(*phase) : "INVALID";
  }
  summary["sequence"] = integerOf(row, "sequence").value_or(-1);
  return summary;
}

}  // namespace

V2BrokerLedger::V2BrokerLedger(const std::filesystem::path& root, std::uint32_t expectedOwner)
    : expectedOwner_(expectedOwner) {
  try {
    directoryFD_ = openDirectory(root);
  } catch (const DurableFileError&) {
    fail(Code::journalIO);
  }
  privateStatus(directoryFD_.get(), expectedOwner_);
}

std::string V2BrokerLedger::append(const Uuid& operation, std::string_view phase,
                                   const V2BrokerBinding& binding, std::string_view previous,
                                   std::int64_t sequence, bool create,
                                   const V2LedgerAppend& optional) {
  require(!unsettledOperations_.contains(operation.lowercase()), Code::journalIO);
  const RowRequest request{operation, phase, binding, create, optional};
  const EncodedRow row = encodeRow(buildRow(request, previous, sequence));

  JournalTail tail;
  if (create) {
    tail.lastDigest = kNoPreviousDigest;
  } else {
    tail = load(operation);
  }
  require(previous == tail.lastDigest && sequence == static_cast<std::int64_t>(tail.rowCount) + 1,
          kNotTheTail);
  require(tail.completeBytes + row.line.size() <= kMaxJournalBytes, Code::journalIO);
  // Whatever the load would refuse is never written. The journal with this
  // row is then known to verify, written or not.
  Json parsed =
      verifiedRow(std::string_view(row.line).substr(0, row.line.size() - 1), sequence, previous);
  VerifiedJournal& verified = verifiedJournal(operation);
  if (create) verified = {};
  verified.bytes += row.line;
  verified.rows.push_back(std::move(parsed));

  if (create) {
    writeFirstRow(operation, row.line);
  } else {
    writeNextRow(operation, tail, row.line);
  }
  verifyTail(operation, row.digest, sequence);
  return row.digest;
}

void V2BrokerLedger::writeFirstRow(const Uuid& operation, std::string_view line) {
  // The new file belongs to this process's user; one that the load would
  // refuse for its owner is never made.
  require(::geteuid() == expectedOwner_, Code::journalIO);
  const std::string fileName = name(operation);
  try {
    createFileOnceAt(directoryFD_.get(), fileName, asBytes(line));
  } catch (const DurableFileError& error) {
    if (!failedAfterCreating(error, directoryFD_.get(), fileName)) fail(Code::replay);
    unsettledOperations_.insert(operation.lowercase());
    fail(Code::journalIO);
  }
}

void V2BrokerLedger::writeNextRow(const Uuid& operation, const JournalTail& tail,
                                  std::string_view line) {
  UniqueFd file;
  try {
    file = openFileAt(directoryFD_.get(), name(operation), FileAccess::append);
  } catch (const DurableFileError&) {
    fail(Code::journalIO);
  }
  // The tail was read through another descriptor: a file that changed since
  // then is not the journal that was checked.
  const struct stat status = privateStatus(file.get(), expectedOwner_);
  require(static_cast<std::size_t>(status.st_size) == tail.fileBytes, Code::journalIO);
  if (tail.completeBytes < tail.fileBytes) cutTornTail(file.get(), operation, tail);
  try {
    appendRow(file.get(), asBytes(line));
  } catch (const DurableFileError&) {
    unsettledOperations_.insert(operation.lowercase());
    fail(Code::journalIO);
  }
}

// A row torn by a crash or a full disk was never acknowledged; it goes before
// the next row, which would otherwise be glued to it.
void V2BrokerLedger::cutTornTail(int fd, const Uuid& operation, const JournalTail& tail) {
  require(::ftruncate(fd, static_cast<off_t>(tail.completeBytes)) == 0 && ::fsync(fd) == 0,
          Code::journalIO);
  ledgerLog().notice("journal " + name(operation) + ": cut " +
                     std::to_string(tail.fileBytes - tail.completeBytes) +
                     " unacknowledged bytes after row " + std::to_string(tail.rowCount));
}

void V2BrokerLedger::verifyTail(const Uuid& operation, std::string_view digest,
                                std::int64_t sequence) {
  try {
    const JournalTail tail = load(operation);
    require(tail.lastDigest == digest && static_cast<std::int64_t>(tail.rowCount) == sequence,
            Code::journalIO);
  } catch (const V2BrokerError&) {
    unsettledOperations_.insert(operation.lowercase());
    throw;
  }
}

V2BrokerLedger::JournalTail V2BrokerLedger::load(const Uuid& operation) {
  const std::string fileName = name(operation);
  Bytes content;
  try {
    const UniqueFd file = openFileAt(directoryFD_.get(), fileName, FileAccess::read);
    privateStatus(file.get(), expectedOwner_);
    content = readWholeFile(file.get(), kMaxJournalFileBytes);
  } catch (const DurableFileError&) {
    fail(Code::journalIO);
  }
  const std::size_t completeBytes = endOfLastCompleteRow(content);
  require(completeBytes <= kMaxJournalBytes, Code::journalIO);
  VerifiedJournal& verified = verifiedJournal(operation);
  verifyFollowingRows(
      verified.bytes, verified.rows,
      std::string_view(reinterpret_cast<const char*>(content.data()), completeBytes));
  require(!verified.rows.empty(), Code::journalIO);
  if (completeBytes < content.size()) {
    ledgerLog().notice("journal " + fileName + ": ignoring " +
                       std::to_string(content.size() - completeBytes) +
                       " unacknowledged bytes after row " + std::to_string(verified.rows.size()));
  }
  rememberDiagnosticRows(operation, verified.rows);
  return {verified.rows.size(), textOf(verified.rows.back().at("digest")), completeBytes,
          content.size()};
}

V2BrokerLedger::VerifiedJournal& V2BrokerLedger::verifiedJournal(const Uuid& operation) {
  const std::string key = operation.lowercase();
  if (!verifiedJournals_.contains(key) && verifiedJournals_.size() >= kVerifiedJournalsKept) {
    verifiedJournals_.erase(verifiedJournals_.begin());
  }
  return verifiedJournals_[key];
}

const std::vector<Json>& V2BrokerLedger::loadAndSettle(const Uuid& operation) {
  load(operation);
  unsettledOperations_.erase(operation.lowercase());
  return verifiedJournal(operation).rows;
}

std::vector<Json> V2BrokerLedger::rows(const Uuid& operation) { return loadAndSettle(operation); }

Json V2BrokerLedger::last(const Uuid& operation) { return loadAndSettle(operation).back(); }

bool V2BrokerLedger::exists(const Uuid& operation) const {
  struct stat status {};
  return ::fstatat(directoryFD_.get(), name(operation).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

void V2BrokerLedger::reserveAuthorizationForm(std::string_view digest, const Uuid& operation,
                                              const Uuid& session) {
  require(isLowerHexDigest(digest), Code::invalidRequest);
  const std::string fileName = "auth-form-" + std::string(digest) + ".json";
  const std::string content = encode(Json{{"form_digest", std::string(digest)},
                                          {"operation_uuid", operation.lowercase()},
                                          {"schema", 1},
                                          {"session_uuid", session.lowercase()}});
  try {
    createFileOnceAt(directoryFD_.get(), fileName, asBytes(content));
  } catch (const DurableFileError& error) {
    fail(failedAfterCreating(error, directoryFD_.get(), fileName) ? Code::journalIO : Code::replay);
  }
  // The file stays whatever the read-back finds, so the digest stays spent.
  Bytes stored;
  try {
    stored = readSmallFileAt(directoryFD_.get(), fileName, content.size());
  } catch (const DurableFileError&) {
    fail(Code::journalIO);
  }
  require(stored == toBytes(content), Code::journalIO);
}

std::vector<Json> V2BrokerLedger::diagnosticRows(const Uuid& operation) const {
  const std::string key = operation.lowercase();
  const std::lock_guard lock(diagnosticLock_);
  const auto found = diagnosticCache_.find(key);
  return found == diagnosticCache_.end() ? std::vector<Json>{} : found->second;
}

void V2BrokerLedger::rememberDiagnosticRows(const Uuid& operation, const std::vector<Json>& rows) {
  const std::size_t first =
      rows.size() > kDiagnosticRowsKept ? rows.size() - kDiagnosticRowsKept : 0;
  std::vector<Json> summary;
  for (std::size_t index = first; index < rows.size(); ++index) {
    summary.push_back(diagnosticRow(rows[index]));
  }
  const std::string key = operation.lowercase();
  const std::lock_guard lock(diagnosticLock_);
  if (!diagnosticCache_.contains(key) && diagnosticCache_.size() >= kDiagnosticOperationsKept) {
    diagnosticCache_.erase(diagnosticCache_.begin());
  }
  diagnosticCache_[key] = std::move(summary);
}

std::string V2BrokerLedger::name(const Uuid& operation) { return operation.lowercase() + ".jsonl"; }

std::string V2BrokerLedger::hash(ByteView bytes) { return sha256Hex(bytes); }

std::string V2BrokerLedger::encode(const Json& row) {
  try {
    return canonicalJson(row, CanonicalForm::escapedSlash);
  } catch (const CanonicalJsonError&) {
    fail(Code::journalIO);
  }
}

}  // namespace morve
