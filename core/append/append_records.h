// The records of one append operation: what it is bound to, each phase
// consumer, the report the dispatcher keeps, the sealed cleanup receipt and
// the immediate host-return proof; with their JSON forms (keys equal to the
// field names, optional fields left out while absent) and the report's four
// decision rules, computed from its fields alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/canonical_json.h"
#include "platform/error.h"

namespace morve {

enum class AppendDispatchErrorCode { binding, order, consumer, proof, receipt, format };
const char* name(AppendDispatchErrorCode code);
using AppendDispatchError = FamilyError<AppendDispatchErrorCode>;

// The pre-commit cancel gate's and the profile table's error: the documents
// do not describe one consistent operation (binding), or a confirmed cancel
// whose writer is not proven closed (closure).
enum class AppendCancelGateErrorCode { binding, closure };
const char* name(AppendCancelGateErrorCode code);
using AppendCancelGateError = FamilyError<AppendCancelGateErrorCode>;

// A 36-character 8-4-4-4-12 UUID text, hexadecimal letters of either case.
bool isAppendUuidText(std::string_view text);
// The same in its canonical lowercase form only.
bool isAppendLowercaseUuidText(std::string_view text);

// What one append operation is bound to. Equal when all nine fields are,
// texts compared exactly.
struct AppendDispatchBinding {
  std::string operationId;
  std::string attemptId;
  std::string targetIdentity;
  std::string generation;
  std::string sourceDigest;
  std::string profileDigest;
  std::uint64_t capacity = 0;
  std::uint32_t logicalSector = 0;
  std::string filesystem;

  // Throws AppendDispatchError binding unless both identifiers are UUID
  // texts, the four digests 64 lowercase hexadecimal characters, the
  // capacity non-zero, the sector exactly 512 and the file system "EXT2" or
  // "EXT3".
  void validate() const;

  // "EXT3" or "EXT2" for a pinned profile pair; AppendCancelGateError
  // binding for any other.
  static std::string filesystemOf(std::string_view profileID, std::string_view digest);

  bool operator==(const AppendDispatchBinding&) const = default;
};

// One phase consumer: one guest run that borrowed the target for one phase.
struct AppendConsumerRecord {
  std::string consumerId;
  std::string operationId;
  std::string attemptId;
  std::string targetIdentity;
  std::string generation;
  std::string phase;
  std::int32_t pid = 0;
  std::string openedAt;
  std::optional<std::string> closedAt;
  bool accepted = false;
  std::uint64_t bytesWritten = 0;
  std::optional<std::string> transcriptSHA256;
  bool vmStopped = false;
  bool guestReadOnly = false;
  bool noAuthorityPeerExited = false;

  bool operator==(const AppendConsumerRecord&) const = default;
};

// The proof that lets a fully successful physical append return its target
// at once, on the first fresh observation after the release.
struct AppendHostReturnProof {
  static constexpr std::string_view kSchema = "append_native_post_release_v1";
  static constexpr std::string_view kBasis = "NATIVE_OWNER_CLOSE_AND_FRESH_POST_RELEASE_OBSERVATION";

  std::string schema;
  AppendDispatchBinding binding;
  bool all5Accepted = false;
  bool noCancel = false;
  bool ownersClosed = false;
  bool daCallbackQueueDrained = false;
  bool sourceStable = false;
  std::string topologyDigest;
  double observationUptimeSeconds = 0;
  std::string basis;

  // Valid for a report bound to `binding`: the schema and basis texts, the
  // same binding, every flag true, a lowercase topology digest, a finite
  // uptime not below zero.
  bool validFor(const AppendDispatchBinding& binding) const;

  bool operator==(const AppendHostReturnProof&) const = default;
};

using TextMap = std::map<std::string, std::string>;

// Where an append's commit stands. On the wire each is its commit guest's
// transaction word: "PRE_COMMIT", "COMMIT_DURABLE", "UNCERTAIN_COMMIT".
// A report or receipt read back holds whatever text it was given there:
// any other text reads as `unrecognized`, which every rule that asks for
// one of the three takes as not that one. The dispatcher never sets it.
enum class AppendCommitState { preCommit, commitDurable, uncertainCommit, unrecognized };

// The wire word; the empty text for `unrecognized`.
std::string_view name(AppendCommitState state);
// The state a wire word names; nothing for any other text.
std::optional<AppendCommitState> appendCommitStateOf(std::string_view text);

// The sealed record that ends one append operation; flags come from the
// native close receipt, never constants of their own.
struct AppendDispatchReceipt {
  static constexpr std::string_view kSchema = "append_native_cleanup_receipt_v1";

  std::string schema;
  std::string receiptId;
  AppendDispatchBinding binding;
  std::string scope;
  std::string terminalReason;
  AppendCommitState commitState = AppendCommitState::preCommit;
  std::string timestamp;
  bool writerClosed = false;
  bool verifierClosed = false;
  bool allBorrowersClosed = false;
  bool masterClosed = false;
  std::optional<bool> exlockReleased;
  std::optional<bool> daClaimReleased;
  bool serviceOwnershipReleased = false;
  bool hostReturnAttempted = false;
  std::string hostReturnResult;
  bool durable = false;
  TextMap publicationProof;
  std::optional<AppendHostReturnProof> hostReturnProof;

  bool operator==(const AppendDispatchReceipt&) const = default;
};

// The one live record of an append operation.
struct AppendDispatchReport {
  std::string operation = "APPEND";
  bool cancelRequested = false;
  TextMap cancellationEvidence;
  AppendDispatchBinding binding;
  std::string scope;
  std::int64_t authorizationCount = 0;
  TextMap sourceDCP;
  TextMap staging;
  TextMap existingMediaSummary;
  TextMap preflight;
  std::vector<AppendConsumerRecord> consumers;
  std::uint64_t bytesWritten = 0;
  std::string writerResult = "NOT_RUN";
  std::string verifierResult = "NOT_RUN";
  AppendCommitState commitState = AppendCommitState::preCommit;
  bool durability = false;
  std::string cleanup = "PENDING";
  std::string hostReturn = "PENDING";
  std::string finalResult = "RUNNING";
  std::vector<std::string> diagnostics;
  std::optional<AppendDispatchReceipt> receipt;
  std::map<std::string, double> phaseTimingsSeconds;
  std::string operationStartedAt;
  std::optional<std::string> operationCompletedAt;
  std::string timingBasis = "NATIVE_HOST_MONOTONIC_ENROLL_TO_RETIRE_TOTAL_THROUGH_HOST_RETURN";
  TextMap publicationProof;
  std::optional<AppendHostReturnProof> hostReturnProof;

  // The first consumer is the accepted bring-back of earlier appends that
  // did not finish (a CLEANUP before the five, "recovery" passed); the
  // five after it are this append's own, judged as ever.
  bool broughtBackFirst() const;
  bool allFivePhasesAccepted() const;
  bool publicationAccepted() const;
  bool canUseImmediateHostReturn() const;
  bool hostReturnAccepted() const;

  bool operator==(const AppendDispatchReport&) const = default;
};

// JSON forms. Writing leaves absent optionals out; reading requires every
// other key with its exact type (a missing key, a null or a wrong type
// refuses the whole document with AppendDispatchError format), takes a
// missing or null optional as absent and ignores unknown keys.
Json toJson(const AppendDispatchBinding& binding);
Json toJson(const AppendConsumerRecord& record);
Json toJson(const AppendHostReturnProof& proof);
Json toJson(const AppendDispatchReceipt& receipt);
Json toJson(const AppendDispatchReport& report);
AppendDispatchBinding bindingFromJson(const Json& value);
AppendConsumerRecord consumerFromJson(const Json& value);
AppendHostReturnProof hostReturnProofFromJson(const Json& value);
AppendDispatchReceipt receiptFromJson(const Json& value);
AppendDispatchReport reportFromJson(const Json& value);

// The stored bytes of a receipt, report or timing document: compact, every
// object's keys sorted, "/" written "\/".
std::string appendDocumentText(const Json& value);

}  // namespace morve
