// The append dispatcher's records and the captured-target form of the
// dispatcher: it takes a captured target's retained descriptor and disk
// claim over from the broker's live lifetime into the native append
// ownership record, which from then on owns and closes them. This is the
// part the broker's hand-over needs; the phase consumers, the byte evidence
// and the durable receipts build on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/native/append_ownership.h"
#include "core/native/disk_claim.h"
#include "core/native/retained_descriptor.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace morve {

enum class AppendDispatchErrorCode { binding, order, consumer, proof, returning, receipt, format };
const char* name(AppendDispatchErrorCode code);
using AppendDispatchError = FamilyError<AppendDispatchErrorCode>;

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

// The sealed cleanup receipt of an append operation, once persisted.
struct AppendDispatchReceipt {
  std::string receiptSHA256;

  bool operator==(const AppendDispatchReceipt&) const = default;
};

// The operation's report as it stands.
struct AppendDispatchReport {
  AppendDispatchBinding binding;
  std::vector<AppendConsumerRecord> consumers;
  // "NATIVE_OWNERS_CLOSED" once the master was closed after every consumer.
  std::string cleanup = "OPEN";
  // "RUNNING" while the run is not finished.
  std::string finalResult = "RUNNING";
  std::string hostReturn = "NOT_ATTEMPTED";
  std::optional<AppendDispatchReceipt> receipt;
};

class AppendDispatcher {
  struct PrivateTag {};

 public:
  static constexpr std::string_view cleanupClosed = "NATIVE_OWNERS_CLOSED";
  static constexpr std::string_view finalRunning = "RUNNING";

  // A physical dispatcher with one authorization for `binding`, owning the
  // captured target: requires a valid binding whose capacity and sector are
  // the descriptor record's exact bytes and logical sector size, then moves
  // `lease` and `claim` into the native append ownership record and empties
  // both. Throws AppendDispatchError binding with both handles left with the
  // caller when the move did not happen.
  static std::shared_ptr<AppendDispatcher> takePhysical(const AppendDispatchBinding& binding, alpha_live_fd*& lease,
                                                        v2_phaseb_da_handle*& claim,
                                                        const alpha_fd_binding& fdBinding,
                                                        const v2_phaseb_da_binding& daBinding);

  AppendDispatcher(PrivateTag, AppendDispatchBinding binding, ap_key key, ap_record* record);
  // Gives back nothing: the owners are closed only by closeMaster().
  ~AppendDispatcher();
  AppendDispatcher(const AppendDispatcher&) = delete;
  AppendDispatcher& operator=(const AppendDispatcher&) = delete;

  const AppendDispatchBinding& binding() const { return binding_; }

  // Never fails.
  AppendDispatchReport snapshot() const;

  // Once every consumer is closed: closes the append ownership record (the
  // master, the retained descriptor against its proof, the claim), sets the
  // report's cleanup to "NATIVE_OWNERS_CLOSED" and its host return to
  // "ATTEMPTED". Throws order while a consumer is open or after a close,
  // proof when the native close is refused (a later call continues).
  void closeMaster();

  // Admits the frozen reference manifest once; order for a second,
  // binding for empty bytes.
  void sourceReference(const Bytes& manifest);
  const std::optional<Bytes>& reference() const;

  // Records the persisted cleanup receipt; order before the owners were
  // closed or for a second receipt.
  void recordReceipt(AppendDispatchReceipt receipt);

  // Whether the native ownership record is still held.
  bool ownsTarget() const;

 private:
  const AppendDispatchBinding binding_;
  const ap_key key_;
  mutable std::mutex mutex_;
  ap_record* record_ = nullptr;
  AppendDispatchReport report_;
  std::optional<Bytes> reference_;
};

}  // namespace morve
