#include "core/broker/ledger.h"

#include "core/model/journal_texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <limits>
#include <utility>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/broker/live_gate_schema.h"
#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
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

// journalIO with what exactly failed (the step, the file, the errno) kept
// in the error's detail and written to the log; the error's text stays the
// case name, which callers compare.
[[noreturn]] void failIO(std::string detail) {
  ledgerLog().error(detail);
  V2BrokerError error(Code::journalIO);
  error.setDetail(std::move(detail));
  throw error;
}

[[noreturn]] void failIO(std::string_view subject, const DurableFileError& error) {
  failIO(std::string(subject) + ": " + error.what());
}

[[noreturn]] void failIOWithErrno(std::string_view step, std::string_view subject, int error) {
  failIO(std::string(step) + " " + std::string(subject) + ": " + errnoDescription(error));
}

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

// Status of a journal or of the ledger directory: owned by `owner`, and
// nothing for group or others (requireOwnerAndMode wants one exact mode).
struct stat privateStatus(int fd, uid_t owner, std::string_view subject) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) failIOWithErrno("fstat", subject, errno);
  if (status.st_uid != owner || (status.st_mode & 077) != 0) {
    failIO("check " + std::string(subject) + ": owner " + std::to_string(status.st_uid) + " mode " +
           std::to_string(status.st_mode & 0777) + " (decimal), expected owner " + std::to_string(owner) +
           " and no group or other permission");
  }
  return status;
}

bool nameTaken(int directoryFd, const std::string& name) {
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

// Where a stored line must stand in its journal.
struct RowPlace {
  std::string_view operation;  // the journal's own operation, lower case
  std::int64_t sequence;
  std::string_view previous;
};

// One stored line checked as the load checks it: exactly the canonical
// encoding of what it holds (no other spacing, key order or escaping), its
// digest over that encoding without the digest, and its place in the
// chain of its own operation's journal. Nothing and `reason` when it fails.
std::optional<Json> checkedRow(std::string_view line, const RowPlace& place, std::string& reason) {
  std::optional<Json> parsed = parseJsonStrict(line);
  if (!parsed || !parsed->is_object()) {
    reason = "not a JSON object";
    return std::nullopt;
  }
  std::string encoded;
  try {
    encoded = canonicalJson(*parsed, CanonicalForm::escapedSlash);
  } catch (const CanonicalJsonError&) {
    reason = "holds a value without canonical form";
    return std::nullopt;
  }
  if (encoded != line) {
    reason = "stored bytes are not its canonical encoding";
    return std::nullopt;
  }
  const std::string* digest = jsonTextMember(*parsed, "digest");
  if (digest == nullptr) {
    reason = "no digest";
    return std::nullopt;
  }
  Json content = *parsed;
  content.erase("digest");
  if (V2BrokerLedger::hash(asBytes(V2BrokerLedger::encode(content))) != *digest) {
    reason = "digest does not match";
    return std::nullopt;
  }
  if (jsonSigned(*parsed, "sequence") != place.sequence) {
    reason = "sequence out of place";
    return std::nullopt;
  }
  if (!jsonTextIs(*parsed, "previous", place.previous)) {
    reason = "previous digest breaks the chain";
    return std::nullopt;
  }
  // A journal copied under another operation's name is not that journal.
  if (!jsonTextIs(*parsed, "operation_uuid", place.operation)) {
    reason = "belongs to another operation";
    return std::nullopt;
  }
  return parsed;
}

Json verifiedRow(std::string_view line, const RowPlace& place, std::string_view journal) {
  std::string reason;
  std::optional<Json> row = checkedRow(line, place, reason);
  if (!row) failIO("journal " + std::string(journal) + ": row " + std::to_string(place.sequence) + " " + reason);
  return std::move(*row);
}

// Verifies the rows of `complete` (whole lines only) that follow the
// already verified `bytes`, appending each row and its bytes as it passes.
// Bytes that no longer start with the verified ones are verified afresh.
void verifyFollowingRows(std::string& bytes, std::vector<Json>& rows, std::string_view complete,
                         std::string_view operation, std::string_view journal) {
  if (!complete.starts_with(bytes)) {
    bytes.clear();
    rows.clear();
  }
  std::size_t start = bytes.size();
  while (start < complete.size()) {
    const std::size_t end = complete.find('\n', start);
    // Every line is a row: a blank line is not the canonical form of one.
    const std::string_view line = complete.substr(start, end - start);
    const std::string_view previous =
        rows.empty() ? kNoPreviousDigest : std::string_view(textOf(rows.back().at("digest")));
    Json row = verifiedRow(line, {operation, static_cast<std::int64_t>(rows.size()) + 1, previous}, journal);
    rows.push_back(std::move(row));
    bytes.append(complete.substr(start, end + 1 - start));
    start = end + 1;
  }
}

// A tail after the last line feed is a torn write when it is part of a row.
// It is a damaged line feed when a whole row that verifies stands in it
// with something else where its line feed belongs: that row was confirmed
// and must never be cut. (A tail that is a whole row without anything after
// it is a write stopped just before its line feed, which was never
// confirmed.) A row's canonical encoding ends with its object's "}".
bool holdsConfirmedRow(std::string_view tail, const RowPlace& next) {
  std::vector<std::string_view> candidates;
  if (tail.size() > 1) candidates.push_back(tail.substr(0, tail.size() - 1));
  const std::size_t lastBrace = tail.rfind('}');
  if (lastBrace != std::string_view::npos && lastBrace + 2 < tail.size()) {
    candidates.push_back(tail.substr(0, lastBrace + 1));
  }
  std::string reason;
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](std::string_view candidate) { return checkedRow(candidate, next, reason).has_value(); });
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
  const std::string* phase = jsonTextMember(row, "phase");
  if (phase == nullptr) {
    summary["phase"] = "UNKNOWN";
  } else {
    summary["phase"] = isDiagnosticPhase(*phase) ? *phase : "INVALID";
  }
  summary["sequence"] = jsonSigned(row, "sequence").value_or(-1);
  return summary;
}

}  // namespace

V2BrokerLedger::V2BrokerLedger(const std::filesystem::path& root, std::uint32_t expectedOwner)
    : expectedOwner_(expectedOwner) {
  try {
    directoryFD_ = openDirectory(root);
  } catch (const DurableFileError& error) {
    failIO("ledger folder", error);
  }
  privateStatus(directoryFD_.get(), expectedOwner_, "ledger folder " + root.string());
  // Journals and reservations are published through temporaries; a crash
  // mid-publish leaves one, which only the folder's owner may clear.
  try {
    const std::size_t removed = removeStaleTemporaries(directoryFD_.get());
    if (removed > 0) ledgerLog().notice("removed " + std::to_string(removed) + " stale temporaries");
  } catch (const DurableFileError& error) {
    failIO("ledger folder " + root.string(), error);
  }
}

std::string V2BrokerLedger::append(const Uuid& operation, std::string_view phase,
                                   const V2BrokerBinding& binding, std::string_view previous,
                                   std::int64_t sequence, bool create,
                                   const V2LedgerAppend& optional) {
  if (unsettledOperations_.contains(operation.lowercase())) {
    failIO("journal " + name(operation) + ": the last write failed; read the journal back first");
  }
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
  if (tail.completeBytes + row.line.size() > kMaxJournalBytes) {
    failIO("journal " + name(operation) + ": the row would take it past " + std::to_string(kMaxJournalBytes) +
           " bytes");
  }
  // Whatever the load would refuse is never written. The journal with this
  // row is then known to verify, written or not.
  Json parsed = verifiedRow(std::string_view(row.line).substr(0, row.line.size() - 1),
                            {operation.lowercase(), sequence, previous}, name(operation));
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
  const std::string fileName = name(operation);
  if (::geteuid() != expectedOwner_) {
    failIO("create " + fileName + ": this process is not the ledger's owner " + std::to_string(expectedOwner_));
  }
  // The first row appears whole under the journal's name or not at all: an
  // empty or torn first row would block the operation's journal for good.
  try {
    createFileOnceAt(directoryFD_.get(), fileName, asBytes(line));
  } catch (const DurableFileError& error) {
    if (error.code() == DurableFileErrorCode::alreadyExists) fail(Code::replay);
    // Only the folder flush failed: the whole row stands, not yet durable.
    if (nameTaken(directoryFD_.get(), fileName)) unsettledOperations_.insert(operation.lowercase());
    failIO("journal", error);
  }
}

void V2BrokerLedger::writeNextRow(const Uuid& operation, const JournalTail& tail,
                                  std::string_view line) {
  const std::string fileName = name(operation);
  UniqueFd file;
  try {
    file = openFileAt(directoryFD_.get(), fileName, FileAccess::append);
  } catch (const DurableFileError& error) {
    failIO("journal", error);
  }
  // The tail was read through another descriptor: a file that changed since
  // then is not the journal that was checked.
  const struct stat status = privateStatus(file.get(), expectedOwner_, "journal " + fileName);
  if (static_cast<std::size_t>(status.st_size) != tail.fileBytes) {
    failIO("journal " + fileName + ": " + std::to_string(status.st_size) + " bytes, " +
           std::to_string(tail.fileBytes) + " when it was read");
  }
  if (tail.completeBytes < tail.fileBytes) cutTornTail(file.get(), operation, tail);
  try {
    appendRow(file.get(), asBytes(line));
  } catch (const DurableFileError& error) {
    unsettledOperations_.insert(operation.lowercase());
    failIO("journal " + fileName, error);
  }
}

// A row torn by a crash or a full disk was never acknowledged; it goes before
// the next row, which would otherwise be glued to it.
void V2BrokerLedger::cutTornTail(int fd, const Uuid& operation, const JournalTail& tail) {
  if (::ftruncate(fd, static_cast<off_t>(tail.completeBytes)) != 0) {
    failIOWithErrno("cut torn row of", name(operation), errno);
  }
  if (::fsync(fd) != 0) failIOWithErrno("fsync", name(operation), errno);
  ledgerLog().notice("journal " + name(operation) + ": cut " +
                     std::to_string(tail.fileBytes - tail.completeBytes) +
                     " unacknowledged bytes after row " + std::to_string(tail.rowCount));
}

void V2BrokerLedger::verifyTail(const Uuid& operation, std::string_view digest,
                                std::int64_t sequence) {
  try {
    const JournalTail tail = load(operation);
    if (tail.lastDigest != digest || static_cast<std::int64_t>(tail.rowCount) != sequence) {
      failIO("journal " + name(operation) + ": the row read back is not the row written");
    }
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
    privateStatus(file.get(), expectedOwner_, "journal " + fileName);
    content = readWholeFile(file.get(), kMaxJournalFileBytes);
  } catch (const DurableFileError& error) {
    failIO("journal " + fileName, error);
  }
  const std::size_t completeBytes = endOfLastCompleteRow(content);
  if (completeBytes > kMaxJournalBytes) failIO("journal " + fileName + ": longer than a journal may be");
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  const std::string lowercaseOperation = operation.lowercase();
  VerifiedJournal& verified = verifiedJournal(operation);
  verifyFollowingRows(verified.bytes, verified.rows, text.substr(0, completeBytes), lowercaseOperation, fileName);
  const RowPlace next{lowercaseOperation, static_cast<std::int64_t>(verified.rows.size()) + 1,
                      verified.rows.empty() ? kNoPreviousDigest
                                            : std::string_view(textOf(verified.rows.back().at("digest")))};
  if (completeBytes < content.size() && holdsConfirmedRow(text.substr(completeBytes), next)) {
    failIO("journal " + fileName + ": row " + std::to_string(next.sequence) +
           " is whole and verifies, but its line feed is damaged");
  }
  if (verified.rows.empty()) failIO("journal " + fileName + ": no complete row");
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
  // Whole or not at all, as a journal's first row: a torn reservation would
  // spend the form without recording for which operation.
  try {
    createFileOnceAt(directoryFD_.get(), fileName, asBytes(content));
  } catch (const DurableFileError& error) {
    if (error.code() == DurableFileErrorCode::alreadyExists) fail(Code::replay);
    failIO("reservation", error);
  }
  // The file stays whatever the read-back finds, so the digest stays spent.
  Bytes stored;
  try {
    stored = readSmallFileAt(directoryFD_.get(), fileName, content.size());
  } catch (const DurableFileError& error) {
    failIO("reservation", error);
  }
  if (stored != toBytes(content)) failIO("reservation " + fileName + ": read back other bytes than written");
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
    failIO("row without canonical encoding");
  }
}

}  // namespace morve
