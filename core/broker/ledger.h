// The broker's durable per-operation journal: one file of JSON rows per
// operation in the slot's ledger directory, each row chained to the one
// before by its SHA-256 digest, plus the one-use reservations of
// authorization forms. Every row is checked whole before a byte of it is
// written, lands with one appending write and an fsync, and is read back and
// verified before its digest is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/broker_binding.h"
#include "core/model/broker_phase.h"
#include "core/source/source_share_contract.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve {

// The optional parts of one appended row; which of them a row may carry
// depends on its phase (see V2BrokerLedger::append).
struct V2LedgerAppend {
  std::optional<std::string> authorizationFormDigest = std::nullopt;
  std::optional<V2BrokerNativeEffect> nativeEffect = std::nullopt;
  std::optional<std::string> nativeResultDigest = std::nullopt;
  std::optional<std::string> nativeResultDetail = std::nullopt;
  std::optional<Uuid> sessionID = std::nullopt;
  std::optional<V2SourceShareContract> sourceShare = std::nullopt;
  std::optional<Uuid> coordinatorNonce = std::nullopt;
  std::optional<Json> testProducerEvidence = std::nullopt;
  std::optional<std::string> liveGateSetDigest = std::nullopt;
  std::optional<std::vector<Json>> liveGateReceipts = std::nullopt;
  std::optional<std::string> cancelDetail = std::nullopt;
  std::optional<std::uint32_t> ownerUID = std::nullopt;
  std::optional<std::uint32_t> ownerAuditSession = std::nullopt;
  bool liveTerminal = false;
};

// Errors are V2BrokerError: invalidRequest, bindingDrift, replay,
// journalMismatch, journalIO, productionUnavailable; a journalIO carries the
// failing step and errno in its detail, and is logged with them. Apart from
// diagnosticRows(), every call must come from the owning slot core's serial
// state queue: the ledger takes no lock over its files.
class V2BrokerLedger {
 public:
  // The whole journal file may never exceed this many bytes of complete rows.
  static constexpr std::size_t kMaxJournalBytes = 65535;

  // Opens the ledger directory `root` without following a link; it must be a
  // directory owned by `expectedOwner` with no group or other permission
  // bits. Throws journalIO otherwise. Removes the temporaries that
  // interrupted publishes of journals and reservations left in it.
  V2BrokerLedger(const std::filesystem::path& root, std::uint32_t expectedOwner);

  V2BrokerLedger(const V2BrokerLedger&) = delete;
  V2BrokerLedger& operator=(const V2BrokerLedger&) = delete;

  // Writes one row of `operation`'s journal and returns its digest. With
  // `create` the journal must not exist yet and the row is its first
  // (sequence 1, previous 64 "0"), published whole under the journal's
  // name or not at all (replay when the name is taken); otherwise
  // `previous` and `sequence` must
  // be the current tail's digest and sequence + 1 (journalMismatch). A row
  // that breaks a rule of its phase, or would not fit the journal, is
  // refused before anything is created or written. A failed write or flush
  // is journalIO, and the operation then takes no further row until rows()
  // or last() has read its journal back successfully.
  std::string append(const Uuid& operation, std::string_view phase, const V2BrokerBinding& binding,
                     std::string_view previous, std::int64_t sequence, bool create,
                     const V2LedgerAppend& optional = {});

  // All verified rows, oldest first, each with its "digest". A row verifies
  // only when its bytes are exactly its canonical encoding, its digest
  // matches, it stands in its place in the chain and names this journal's
  // operation. Bytes after the last line feed are an unacknowledged torn
  // write and are not rows, unless they hold a whole row that verifies with
  // something else in place of its line feed: that journal is damaged and
  // refused (journalIO), never cut.
  std::vector<Json> rows(const Uuid& operation);
  // The last verified row; a journal that loads always has one.
  Json last(const Uuid& operation);
  // True when anything stands under the journal's name, a link included.
  bool exists(const Uuid& operation) const;

  // Makes `digest` (an authorization form digest) usable once: creates its
  // reservation file, or throws replay when it was reserved before.
  void reserveAuthorizationForm(std::string_view digest, const Uuid& operation,
                                const Uuid& session);

  // The "phase" and "sequence" of the last six rows of the most recently
  // loaded journals (at most eight operations), or an empty list. Callable
  // from any thread; never touches the disk.
  std::vector<Json> diagnosticRows(const Uuid& operation) const;

  // The journal's file name: the lowercase operation UUID and ".jsonl".
  static std::string name(const Uuid& operation);
  // Lowercase hexadecimal SHA-256 of `bytes`.
  static std::string hash(ByteView bytes);
  // The row encoding; throws journalIO when `row` has none.
  static std::string encode(const Json& row);

 private:
  // What a load found: the tail of the verified rows and where the complete
  // rows end (the file may hold a torn row after them).
  struct JournalTail {
    std::size_t rowCount = 0;
    std::string lastDigest;
    std::size_t completeBytes = 0;
    std::size_t fileBytes = 0;
  };

  // Leading bytes of a journal that verified, and the rows they hold.
  // Verification depends on the bytes alone, so a load only verifies what
  // follows bytes it has verified before.
  struct VerifiedJournal {
    std::string bytes;
    std::vector<Json> rows;
  };

  JournalTail load(const Uuid& operation);
  const std::vector<Json>& loadAndSettle(const Uuid& operation);
  VerifiedJournal& verifiedJournal(const Uuid& operation);
  void rememberDiagnosticRows(const Uuid& operation, const std::vector<Json>& rows);
  void writeFirstRow(const Uuid& operation, std::string_view line);
  void writeNextRow(const Uuid& operation, const JournalTail& tail, std::string_view line);
  void cutTornTail(int fd, const Uuid& operation, const JournalTail& tail);
  void verifyTail(const Uuid& operation, std::string_view digest, std::int64_t sequence);

  mutable std::mutex diagnosticLock_;
  std::map<std::string, std::vector<Json>> diagnosticCache_;
  UniqueFd directoryFD_;
  std::uint32_t expectedOwner_;
  // Operations whose last write or flush failed: their tail on disk is
  // unknown until a load reads it back.
  std::set<std::string> unsettledOperations_;
  // At most eight operations, like the diagnostic cache.
  std::map<std::string, VerifiedJournal> verifiedJournals_;
};

}  // namespace morve
