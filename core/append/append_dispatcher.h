// The broker's conductor of one append onto an existing ext2/ext3 target.
// It owns the append's native ownership record (the captured target's
// retained descriptor and disk claim, or an owned regular file) and the
// operation's live report. It admits one phase consumer at a time in the
// fixed order INSPECTOR, WRITER, VERIFIER, COMMIT, FINAL_READ (CLEANUP only
// after a failure or a cancel before the commit), lends each the target,
// judges its transcript and byte evidence when it retires, refuses a commit
// after a cancel, closes the master, decides the target's return to the
// host and seals the receipt and the report, each written once.
//
// Calls are serialised by one mutex (the slot's state queue calls it; a
// test or the orphan cleanup may call from elsewhere). awaitConsumerExit
// waits on the consumer's exit descriptor without it, so that every other
// call goes on meanwhile; never call it with the mutex held.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/append/append_records.h"
#include "core/append/append_recovery.h"
#include "core/append/append_transcript.h"
#include "core/native/append_ownership.h"
#include "core/native/disk_claim.h"
#include "core/native/retained_descriptor.h"
#include "core/target/host_return_window.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"

namespace morve {

class AppendDispatcher {
  struct PrivateTag {};

 public:
  static constexpr std::string_view cleanupClosed = "NATIVE_OWNERS_CLOSED";
  // The host return's failure when the drive vanished while claimed
  // (diagnostic "HOST_RETURN_TARGET_VANISHED").
  static constexpr std::string_view kTargetVanished = "TARGET_VANISHED";
  static constexpr std::string_view finalRunning = "RUNNING";
  static constexpr std::size_t kTimingRowLimit = 256;
  static constexpr std::size_t kTimingLineLimit = 1024;

  // A physical dispatcher with one authorization for `binding`, owning the
  // captured target: requires a valid binding whose capacity and sector are
  // the descriptor record's exact bytes and logical sector size, then moves
  // `lease` and `claim` into the native append ownership record and empties
  // both. binding with both handles left with the caller when the move did
  // not happen.
  static std::shared_ptr<AppendDispatcher> takePhysical(const AppendDispatchBinding& binding, alpha_live_fd*& lease,
                                                        v2_phaseb_da_handle*& claim,
                                                        const alpha_fd_binding& fdBinding,
                                                        const v2_phaseb_da_binding& daBinding);
  // An owned-file dispatcher over a regular file of exactly the binding's
  // capacity, open read-write; the caller keeps `descriptor`.
  static std::shared_ptr<AppendDispatcher> takeOwned(const AppendDispatchBinding& binding, int descriptor);

  AppendDispatcher(PrivateTag, AppendDispatchBinding binding, bool physical, std::int64_t authorizationCount);
  // Gives back nothing: the owners are closed only by closeMaster().
  ~AppendDispatcher();
  AppendDispatcher(const AppendDispatcher&) = delete;
  AppendDispatcher& operator=(const AppendDispatcher&) = delete;

  const AppendDispatchBinding& binding() const { return binding_; }
  // A copy of the live report; never fails.
  AppendDispatchReport snapshot() const;
  // Whether the native ownership record is still held.
  bool ownsTarget() const;

  // Admits the frozen source reference before any consumer: its operation
  // and manifest digest must be the binding's, its single source root a
  // single plain name (not ".", "..", "lost+found", no "/", no control
  // character), its "included" an object with a list of "entries". binding
  // for every refusal; a JSON syntax error is format.
  void sourceReference(ByteView manifest);

  // Before any phase: the drive's serial digest, kept in the report so that
  // a later append onto the same drive finds what this one left there.
  // binding once a phase was enrolled or for an empty digest.
  void noteDrive(const std::string& serialDigest);
  // Before any phase: earlier attempts (their operations, each with the
  // file system it wrote) may have left stages on this drive that one
  // CLEANUP, lent before INSPECTOR, removes after bringing the file system
  // back, on that file system only; the phases then run as ever. binding
  // once a phase was enrolled, for a UUID out of form or when the native
  // record refuses.
  void recoverEarlier(const std::vector<AppendEarlierStage>& earlier);
  // The lines of the recovery list that recovering CLEANUP is given, for
  // phase 5 while it is still to run: each stage name, a blank and
  // "filesystem=" with its UUID; nothing otherwise.
  std::optional<std::vector<std::string>> recoveryForAdmission(int phase) const;

  // The verified tree block for COMMIT and FINAL_READ once the VERIFIER was
  // accepted (and, for FINAL_READ, the commit made durable and proven);
  // nothing for the other phases. proof otherwise.
  std::optional<Bytes> verifiedTreeForAdmission(int phase);
  // The native record still holds the same target; proof when it refuses.
  bool masterAlive();

  // Enrols the consumer process `pid` for `phase` (the next phase, or
  // CLEANUP) and returns the descriptor lent to it: send it, then report
  // senderClosed. order for a step out of turn (the consumer stays recorded
  // when the native lend refused, so that its exit is awaited by
  // failedTransport), consumer when the process cannot be watched.
  int enroll(const AppendDispatchBinding& binding, int phase, pid_t pid, const std::string& consumerId);
  // The broker's copy of the lent descriptor `descriptor` was closed.
  void senderClosed(int descriptor);
  // Waits up to `seconds` for the active consumer's exit, woken by the
  // exit itself: consumer when it has not exited by then, proof when the
  // watch fails. The dispatcher's lock is not held while it waits.
  void awaitConsumerExit(double seconds = 15);
  // Retires the active consumer against its transcript: the phase closes
  // accepted or not. binding for a call that is not the active consumer's,
  // format for a transcript over 4 MiB or one that shows formatting: both
  // still close the active phase as not accepted once its lent descriptor is
  // closed and its consumer has exited. proof when the native finish
  // refuses (the phase then stays for failedTransport) or the master no
  // longer holds.
  void retire(const AppendDispatchBinding& binding, const std::string& consumerId, ByteView transcript,
              bool cleanExit);
  // The phase's transport failed: waits for the consumer's exit and closes
  // its phase as not accepted.
  void failedTransport(ByteView transcript);
  // Records a failure reason; order after the seal.
  void failure(const std::string& reason);

  // A cancel request: builds the cancel evidence once; before the commit it
  // fails the native record so that only CLEANUP can follow; while COMMIT
  // runs it is recorded and the commit runs on.
  void cancel();
  // Whether the cancel marker reached the running consumer.
  void cancelPublication(bool published);
  // Closes the native record once every consumer is closed and opens the
  // host-return window.
  void closeMaster();
  // One host-return sample at `now` (uptime seconds).
  void observeReturn(const V2HostReturnSample& sample, double now);
  void returnFailure(const std::string& reason);
  void ownedReturn(const AppendDispatchBinding& binding, bool success);
  // Seals: writes the receipt at `output`, then the report at
  // `reportOutput`, each once (an existing file is never replaced; a retry
  // after a failed report write writes the same two documents again), then
  // the timing file beside the report.
  void persistReceipt(const AppendDispatchBinding& binding, const std::string& receiptId,
                      const std::filesystem::path& output, const std::filesystem::path& reportOutput);

  void timing(const std::string& event, Json detail = Json::object());
  void guestTiming(const AppendTranscriptText& transcript, int phase);
  Json timingSnapshot() const;

 private:
  void sourceReferenceLocked(ByteView manifest);
  bool masterAliveLocked();
  void retireLocked(const AppendDispatchBinding& binding, const std::string& consumerId, ByteView transcript,
                    bool cleanExit);
  // The steps of retireLocked, in its order.
  struct Retirement;
  void requireActiveConsumerLocked(const AppendDispatchBinding& binding, const std::string& consumerId);
  [[noreturn]] void refuseTranscriptFormatLocked(ByteView transcript);
  Retirement judgeRetirementLocked(int phase, const AppendTranscriptText& text, bool cleanExit);
  bool sameWriterCleanupLocked(int phase, bool stopped, const AppendTranscriptText& text) const;
  void checkCopyEvidenceLocked(Retirement& retirement, const AppendTranscriptText& text);
  void checkVerifiedTreeLocked(Retirement& retirement, const AppendTranscriptText& text);
  bool finishNativePhaseLocked(Retirement& retirement);
  void reportRetirementLocked(const Retirement& retirement, const AppendConsumerRecord& record,
                              const AppendTranscriptText& text, const std::string& transcriptDigest, bool recovery);
  void reportInspectionLocked(const AppendTranscriptText& text);
  void reportWriterLocked(bool accepted, const AppendTranscriptText& text);
  void reportSameWriterCleanupLocked(const AppendConsumerRecord& record, const std::string& transcriptDigest);
  void reportVerifierLocked(bool accepted, const std::optional<AppendVerifiedTree>& tree);
  void reportCommitLocked(bool accepted, const AppendTranscriptText& text);
  void reportRecoveryLocked(bool accepted, const AppendTranscriptText& text);
  void reportPhaseFailedLocked(int phase, const AppendTranscriptText& text);
  void failureLocked(const std::string& reason);
  AppendConsumerRecord& closeActiveLocked(int phase, bool accepted, const std::optional<std::string>& transcriptDigest);
  void closeRefusedLocked(const std::string& diagnostic, const std::optional<std::string>& transcriptDigest);
  void returnFailureLocked(const std::string& reason);
  void timingLocked(const std::string& event, Json detail = Json::object());
  bool acceptPublication(int phase, const AppendTranscriptText& transcript);
  void acknowledgeCancel(int phase, const AppendConsumerRecord& record, const AppendTranscriptText& transcript,
                         bool stopped, bool accepted);
  void successChecks(const ap_close_receipt& proof) const;
  AppendConsumerRecord newConsumer(const std::string& consumerId, int phase, pid_t pid) const;
  std::string stagingName() const;
  bool recoveryPendingLocked() const;

  mutable std::recursive_mutex mutex_;
  const AppendDispatchBinding binding_;
  ap_key key_{};
  ap_record* provider_ = nullptr;
  v2_remote_carrier* activePeer_ = nullptr;
  std::optional<std::size_t> activeRecord_;
  int sender_ = -1;
  int next_ = 0;
  bool ungrantedPeer_ = false;
  bool ungrantedPeerNoAuthority_ = false;
  std::optional<std::string> lastReceiptId_;
  AppendDispatchReport report_;
  std::vector<Json> sourceEntries_;
  std::map<std::string, std::string> copyHashes_;
  bool streaming_ = false;
  std::optional<AppendVerifiedTree> verifiedTree_;
  // The earlier attempts whose stages the recovering CLEANUP removes, and
  // that CLEANUP's consumer record once enrolled.
  std::vector<std::string> recoveryOf_;
  std::vector<std::string> recoveryFilesystems_;
  std::optional<std::size_t> recoveryRecord_;
  const bool physical_;
  std::optional<ap_close_receipt> closeProof_;
  std::optional<V2HostReturnWindow> window_;
  std::vector<Json> timingRows_;
  bool timingTruncated_ = false;
  bool hostReturnStarted_ = false;
  const double operationStartedMonotonic_;
  std::optional<double> phaseStartedMonotonic_;
  bool terminal_ = false;
  // The two sealed documents once built, so that a retry writes exactly
  // them again and never a second version.
  std::optional<AppendDispatchReceipt> sealedReceipt_;
  std::optional<std::string> sealedReceiptText_;
  std::optional<std::string> sealedReportText_;
  std::optional<AppendDispatchReport> sealedReport_;
};

}  // namespace morve
