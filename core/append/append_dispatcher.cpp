/*
 * Carries one append operation from taking over the target to the sealed receipt. It holds the
 * target in a native record, lends it to one consumer process at a time, and turns each finished
 * transcript into a verdict in the shared report. The usual course is takePhysical or takeOwned,
 * sourceReference, then enroll, senderClosed and retire for each phase, then closeMaster, a host
 * return, and persistReceipt, which makes the operation terminal; failedTransport replaces retire
 * when the transport broke down. One recursive mutex guards the report and the native record:
 * functions ending in Locked expect it held, while waits for a process exit run without it.
 */
#include "core/append/append_dispatcher.h"

#include "core/append/append_recovery.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/append/append_durable.h"
#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "core/model/entry_names.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/errno_text.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve {

namespace ev = append_events;
namespace phases = append_phase;

namespace {

using Code = AppendDispatchErrorCode;
using Lock = std::lock_guard<std::recursive_mutex>;

const Logger& dispatcherLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "AppendDispatcher");
  return log;
}

[[noreturn]] void refuse(Code code) { throw AppendDispatchError(code); }

// A refusal because a call failed: its step and errno go in the detail.
[[noreturn]] void refuseFailedCall(Code code, std::string_view call, int error) {
  AppendDispatchError failure(code);
  failure.setDetail(std::string(call) + ": " + errnoDescription(error));
  throw failure;
}

// Throws for an unknown number, whereas phaseIndex below answers -1 for an unknown name. A phase
// read back from a consumer record can go through both, because newConsumer wrote its text with
// phaseName.
const phases::Phase& phaseOf(int phase) {
  const phases::Phase* known = phases::byNumber(phase);
  if (known == nullptr) throw std::out_of_range("append phase " + std::to_string(phase));
  return *known;
}

int phaseIndex(std::string_view name) { return phases::numberOf(name).value_or(-1); }

std::string phaseName(int phase) { return std::string(phaseOf(phase).id); }

std::string_view passMarker(int phase) { return phaseOf(phase).passMarker; }

bool isPhase(const AppendConsumerRecord& record, int phase) { return record.phase == phases::idOf(phase); }

// The commit guest said its rename is durable, even where its phase failed
// a later check: the new DCP is published whole, and no later event may
// call the append failed before its commit.
bool commitDurable(const AppendDispatchReport& report) {
  return report.durability || report.commitState == AppendCommitState::commitDurable;
}

// The failure result the report's commit state calls for.
std::string failureResult(const AppendDispatchReport& report) {
  // The durable case has to be tested first. A final read rejected after a durable commit gives
  // COMMITTED_CLEANUP_FAILED; a commit phase that ended without its durable line gives
  // UNCERTAIN_COMMIT; a failed writer gives FAILED_PRE_COMMIT.
  if (commitDurable(report)) return "COMMITTED_CLEANUP_FAILED";
  if (report.commitState == AppendCommitState::uncertainCommit) return "UNCERTAIN_COMMIT";
  return "FAILED_PRE_COMMIT";
}

// The same for a host return that failed.
std::string returnFailureResult(const AppendDispatchReport& report) {
  if (commitDurable(report)) return "COMMITTED_RETURN_FAILED";
  if (report.commitState == AppendCommitState::uncertainCommit) return "UNCERTAIN_COMMIT";
  return "FAILED_PRE_COMMIT";
}

// A destination root the append may publish: one plain entry name that is
// not the file system's own folder.
// The earlier attempts among `recovering` whose stage the recovering
// cleanup named after `word` (with the DCP folder it became, for a commit
// the journal replay finished), joined by blanks.
std::string earlierNamed(const AppendTranscriptText& text, const std::vector<std::string>& recovering,
                         std::string_view word) {
  const std::string head = ev::eventLine(word) + " " + std::string(ev::kStagingPrefix);
  const bool withFolder = word == ev::kEarlierCommitKept;
  std::string joined;
  // The search runs over the operations this append asked to recover, not over the transcript, so
  // the result keeps their order and an operation the guest names on its own is left out. With A
  // and B recovering and a line for B alone, the result is "B".
  for (const std::string& operation : recovering) {
    const std::string named = head + operation;
    // For most words the whole line must match. For a kept commit the line must go on with a blank
    // and a hex field that decodes to a path, so a line that names the stage without a readable
    // folder does not count.
    const bool said = std::any_of(text.lines().begin(), text.lines().end(), [&](const std::string& line) {
      if (!withFolder) return line == named;
      return line.starts_with(named + " ") && pathFromHexField(std::string_view(line).substr(named.size() + 1));
    });
    if (said) joined += (joined.empty() ? "" : " ") + operation;
  }
  return joined;
}

bool plainRootName(std::string_view root) {
  return isSafeEntryName(root) && root != "lost+found";
}

std::string utcWithMilliseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return iso8601UtcMilliseconds(now);
}

}  // namespace


// ---------------------------------------------------------------------------
// Creation

AppendDispatcher::AppendDispatcher(PrivateTag, AppendDispatchBinding binding, bool physical,
                                   std::int64_t authorizationCount)
    : binding_(std::move(binding)), physical_(physical), operationStartedMonotonic_(uptimeSeconds()) {
  binding_.validate();
  // A physical append needs exactly one authorization and an owned file exactly none; 0 for a
  // drive is refused just like 1 for a file.
  if (authorizationCount != (physical ? 1 : 0)) refuse(Code::binding);
  report_.binding = binding_;
  report_.scope = physical ? "PHYSICAL" : "OWNED_FILE";
  report_.authorizationCount = authorizationCount;
  report_.operationStartedAt = appendTime();
  // The native layer takes identifiers in their lowercase form only.
  appendPut(binding_.operationId, key_.target.operation_uuid);
  // Each ap_ call below passes this key, and the calls on a consumer's watch pass its target part.
  // It is filled once, from the validated binding, and must stay equal to what the native record
  // was created with.
  appendPut(binding_.targetIdentity, key_.target.target_digest);
  appendPut(binding_.generation, key_.target.generation_digest);
  appendPut(binding_.attemptId, key_.attempt);
  appendPut(binding_.sourceDigest, key_.source);
  appendPut(binding_.profileDigest, key_.profile);
}

AppendDispatcher::~AppendDispatcher() = default;

std::shared_ptr<AppendDispatcher> AppendDispatcher::takePhysical(const AppendDispatchBinding& binding,
                                                                 alpha_live_fd*& lease, v2_phaseb_da_handle*& claim,
                                                                 const alpha_fd_binding& fdBinding,
                                                                 const v2_phaseb_da_binding& daBinding) {
  auto dispatcher = std::make_shared<AppendDispatcher>(PrivateTag{}, binding, true, 1);
  // These checks come before the native take, so a refusal here leaves the lease and the claim
  // with the caller. Capacity and sector size must agree between the descriptor's binding and the
  // append's, since the records lent to consumers are built from the append's values.
  if (lease == nullptr || claim == nullptr || fdBinding.exact_bytes != binding.capacity ||
      fdBinding.logical_sector_bytes != binding.logicalSector) {
    refuse(Code::binding);
  }
  // The two pointers are the caller's own, passed by reference. Both must be null after the take:
  // that shows the lease and the claim have moved into the provider and are not held in two
  // places.
  if (ap_take_captured(&lease, &claim, &fdBinding, &daBinding, &dispatcher->key_, &dispatcher->provider_) != AP_OK ||
      dispatcher->provider_ == nullptr || lease != nullptr || claim != nullptr) {
    refuse(Code::binding);
  }
  return dispatcher;
}

std::shared_ptr<AppendDispatcher> AppendDispatcher::takeOwned(const AppendDispatchBinding& binding, int descriptor) {
  auto dispatcher = std::make_shared<AppendDispatcher>(PrivateTag{}, binding, false, 0);
  struct stat status {};
  // The size must equal the capacity exactly: for a capacity of 1,048,576 a file of 1,048,575
  // bytes is refused. The test for a negative size comes before the cast, which would otherwise
  // turn it into a huge unsigned number.
  if (::fstat(descriptor, &status) != 0 || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) != binding.capacity) {
    refuse(Code::binding);
  }
  if (ap_accept_owned(descriptor, &dispatcher->key_, &dispatcher->provider_) != AP_OK) refuse(Code::binding);
  return dispatcher;
}

AppendDispatchReport AppendDispatcher::snapshot() const {
  const Lock lock(mutex_);
  // Returns a copy taken under the lock, so the caller sees one consistent state that later phases
  // do not change.
  return report_;
}

bool AppendDispatcher::ownsTarget() const {
  const Lock lock(mutex_);
  return provider_ != nullptr;
}

std::string AppendDispatcher::stagingName() const { return std::string(ev::kStagingPrefix) + binding_.operationId; }

bool AppendDispatcher::recoveryPendingLocked() const {
  // True from recoverEarlier until the first consumer is enrolled. That consumer decides it: a
  // CLEANUP enrolled first is the recovering one, and once any other phase has been enrolled the
  // earlier stages can no longer be brought back by this operation.
  return !recoveryOf_.empty() && !recoveryRecord_ && report_.consumers.empty() && !terminal_;
}

void AppendDispatcher::noteDrive(const std::string& serialDigest) {
  const Lock lock(mutex_);
  // The drive can be noted only before the first consumer, so the digest stands in the report
  // before anything was lent.
  if (serialDigest.empty() || !report_.consumers.empty() || terminal_) refuse(Code::binding);
  report_.staging[std::string(kAppendDriveKey)] = serialDigest;
}

void AppendDispatcher::recoverEarlier(const std::vector<AppendEarlierStage>& earlier) {
  const Lock lock(mutex_);
  // The append's own operation is refused among the earlier ones: the recovering CLEANUP must not
  // be pointed at the stage this append is about to write.
  const bool wellFormed = std::all_of(earlier.begin(), earlier.end(), [&](const AppendEarlierStage& stage) {
    return isAppendUuidText(stage.operation) && stage.operation != binding_.operationId &&
           isAppendLowercaseUuidText(stage.filesystem);
  });
  // The order of the tests matters: the native record is told to allow a recovery only when all
  // the other conditions hold. Since the members are set after this point, a refusal leaves no
  // half-registered recovery.
  if (earlier.empty() || !wellFormed || !report_.consumers.empty() || terminal_ || provider_ == nullptr ||
      ap_allow_recovery(provider_, &key_) != AP_OK) {
    refuse(Code::binding);
  }
  std::vector<std::string> operations;
  for (const AppendEarlierStage& stage : earlier) operations.push_back(stage.operation);
  // recoveryOf_ and recoveryFilesystems_ are parallel lists: the same index means the same stage,
  // and recoveryForAdmission pairs them that way. Change them together and keep their order.
  recoveryOf_ = operations;
  recoveryFilesystems_.clear();
  for (const AppendEarlierStage& stage : earlier) recoveryFilesystems_.push_back(stage.filesystem);
  std::string joined;
  for (const std::string& operation : operations) joined += (joined.empty() ? "" : " ") + operation;
  report_.staging["recoveryOf"] = joined;
  timingLocked("earlier_stages_to_recover", Json{{"operations", operations}});
}

std::optional<std::vector<std::string>> AppendDispatcher::recoveryForAdmission(int phase) const {
  const Lock lock(mutex_);
  // An ordinary CLEANUP, which removes this operation's own stage, also gets nullopt. Only the
  // first one after recoverEarlier receives the list of earlier stages.
  if (phase != phases::kCleanup || !recoveryPendingLocked()) return std::nullopt;
  std::vector<std::string> stages;
  for (std::size_t at = 0; at < recoveryOf_.size(); ++at) {
    stages.push_back(std::string(ev::kStagingPrefix) + recoveryOf_[at] + " " + std::string(ev::kFilesystemField) +
                     recoveryFilesystems_[at]);
  }
  return stages;
}

// ---------------------------------------------------------------------------
// Source reference

void AppendDispatcher::sourceReference(ByteView manifest) {
  const Lock lock(mutex_);
  sourceReferenceLocked(manifest);
}

void AppendDispatcher::sourceReferenceLocked(ByteView manifest) {
  // The reference can be set or replaced only until the first consumer is enrolled; after that the
  // evidence checks depend on its entries and root name.
  if (!report_.consumers.empty()) refuse(Code::binding);
  Json document;
  try {
    document = Json::parse(manifest.begin(), manifest.end());
  } catch (const Json::exception&) {
    refuse(Code::format);
  }
  // A missing key and a value of another type both count as no match, so the text is read only
  // from a value known to be a string.
  const auto textIs = [&](const char* key, const std::string& expected) {
    const auto found = document.find(key);
    return found != document.end() && found->is_string() && found->get<std::string>() == expected;
  };
  if (!document.is_object() || !textIs("operation_uuid", binding_.operationId) ||
      !textIs("manifest_sha256", binding_.sourceDigest)) {
    refuse(Code::binding);
  }
  const auto roots = document.find("source_roots");
  // Exactly one source root is accepted, because the report and the evidence checks work with a
  // single root name.
  if (roots == document.end() || !roots->is_array() || roots->size() != 1 || !(*roots)[0].is_object()) {
    refuse(Code::binding);
  }
  const auto root = (*roots)[0].find("destination_root");
  if (root == (*roots)[0].end() || !root->is_string() || !plainRootName(root->get<std::string>())) {
    refuse(Code::binding);
  }
  const auto included = document.find("included");
  if (included == document.end() || !included->is_object()) refuse(Code::binding);
  const auto entries = included->find("entries");
  if (entries == included->end() || !entries->is_array()) refuse(Code::binding);
  for (const Json& entry : *entries) {
    if (!entry.is_object()) refuse(Code::binding);
  }
  const auto version = document.find("schema_version");
  // All refusals lie above this line, so a rejected manifest leaves the members and the report as
  // they were. Only schema version 4, given as an integer, turns streaming on; with version 3, or
  // with none, checkCopyEvidenceLocked asks for no copy hashes.
  streaming_ = version != document.end() && version->is_number_integer() && readStrictUnsigned(*version) == 4u;
  sourceEntries_ = entries->get<std::vector<Json>>();
  const std::string rootName = root->get<std::string>();
  report_.sourceDCP = {{"integrityMethod", streaming_ ? "COPY_STREAM_SHA256" : "PREHASH_REFERENCE"},
                       {"rootName", rootName},
                       {"manifestSHA256", binding_.sourceDigest}};
  // This replaces the whole staging map. noteDrive and recoverEarlier also write into it, so they
  // have to come after the source reference for their entries to stay in the report.
  report_.staging = {{"path", stagingName()}, {"result", "NOT_RUN"}};
}

// ---------------------------------------------------------------------------
// Admission and enrolment

bool AppendDispatcher::masterAlive() {
  const Lock lock(mutex_);
  return masterAliveLocked();
}

bool AppendDispatcher::masterAliveLocked() {
  ap_state_snapshot snapshot{};
  // A snapshot that cannot be taken throws proof instead of answering false, so callers can tell
  // "identity no longer valid" from "not known".
  if (ap_snapshot(provider_, &key_, &snapshot) != AP_OK) refuse(Code::proof);
  return snapshot.identity_valid == 1;
}

std::optional<Bytes> AppendDispatcher::verifiedTreeForAdmission(int phase) {
  const Lock lock(mutex_);
  // For other phases nullopt means that no tree is needed. For these two a missing proof throws,
  // so an admission cannot mistake "not proven" for "not required".
  if (phase != phases::kCommit && phase != phases::kFinalRead) return std::nullopt;
  if (!verifiedTree_ || report_.verifierResult != "PASS_STAGED_RO") refuse(Code::proof);
  // Exactly one verifier must have been accepted, have stopped and have seen its write denied. The
  // digest in the report must also equal that of the tree held here, so that the tree handed on is
  // the one whose seal was published.
  const auto verifiers = std::count_if(report_.consumers.begin(), report_.consumers.end(), [](const auto& record) {
    return isPhase(record, phases::kVerifier) && record.accepted && record.guestReadOnly && record.vmStopped;
  });
  const auto digest = report_.publicationProof.find("verifiedTreeSHA256");
  if (verifiers != 1 || digest == report_.publicationProof.end() || digest->second != verifiedTree_->sha256) {
    refuse(Code::proof);
  }
  if (!masterAliveLocked()) refuse(Code::proof);
  // The final read also needs the commit's own evidence: durable, healthy after the write and with
  // a matching published tree. Without this it could be started after a commit that was rejected
  // or is uncertain.
  if (phase == phases::kFinalRead) {
    const auto is = [&](const char* key, const char* value) {
      const auto found = report_.publicationProof.find(key);
      return found != report_.publicationProof.end() && found->second == value;
    };
    if (!report_.durability || report_.commitState != AppendCommitState::commitDurable ||
        !is("postWriteHealth", "PASS") || !is("publishedTree", "MATCH")) {
      refuse(Code::proof);
    }
  }
  return verifiedTree_->data;
}

AppendConsumerRecord AppendDispatcher::newConsumer(const std::string& consumerId, int phase, pid_t pid) const {
  // The proof fields start at their unproven values, so a consumer that is not retired properly
  // cannot pass for accepted, stopped or read-only.
  return {.consumerId = consumerId,
          .operationId = binding_.operationId,
          .attemptId = binding_.attemptId,
          .targetIdentity = binding_.targetIdentity,
          .generation = binding_.generation,
          .phase = phaseName(phase),
          .pid = pid,
          .openedAt = appendTime(),
          .closedAt = std::nullopt,
          .accepted = false,
          .bytesWritten = 0,
          .transcriptSHA256 = std::nullopt,
          .vmStopped = false,
          .guestReadOnly = false,
          .noAuthorityPeerExited = false};
}

int AppendDispatcher::enroll(const AppendDispatchBinding& binding, int phase, pid_t pid,
                             const std::string& consumerId) {
  const Lock lock(mutex_);
  const bool known = std::any_of(report_.consumers.begin(), report_.consumers.end(),
                                 [&](const AppendConsumerRecord& record) { return record.consumerId == consumerId; });
  // One consumer at a time, each with an identifier not used before. A phase must be the next in
  // order; only CLEANUP may come at any point, since a failed append needs it wherever it stopped.
  // Process numbers 0 and 1 and negative ones are refused.
  if (!(binding == binding_) || terminal_ || activePeer_ != nullptr || activeRecord_ || !isAppendUuidText(consumerId) ||
      known || (phase != next_ && phase != phases::kCleanup) || phase < 0 || phase > phases::kCleanup || pid <= 1) {
    refuse(Code::order);
  }
  v2_remote_carrier* peer = nullptr;
  // The watch on the process is made before the borrow, which takes it as an argument. If it
  // cannot be made nothing has been recorded yet, so the same phase can be enrolled again.
  if (v2_remote_carrier_create(pid, &key_.target, &peer) != V2_REMOTE_CARRIER_CREATED || peer == nullptr) {
    refuse(Code::consumer);
  }
  // Has to be read before the consumer is added below, because a recovery is pending only while
  // the consumer list is empty.
  const bool recovering = phase == phases::kCleanup && recoveryPendingLocked();
  int32_t lent = -1;
  const int32_t borrowed = ap_borrow(provider_, &key_, phase, peer, &lent);
  // The watch and the record are kept even when the borrow failed. The process exists either way,
  // and failedTransport needs both to await its exit and to close its record.
  activePeer_ = peer;
  activeRecord_ = report_.consumers.size();
  if (recovering) recoveryRecord_ = activeRecord_;
  report_.consumers.push_back(newConsumer(consumerId, phase, pid));
  if (borrowed == AP_OK) {
    sender_ = lent;
    phaseStartedMonotonic_ = uptimeSeconds();
    return lent;
  }
  // A failed borrow can leave two states. If the native record still shows this phase as borrowed,
  // the consumer is retired in the usual way through ap_finish. Otherwise it was not granted and
  // failedTransport only releases its watch; the claim that it held no authority is made only when
  // the snapshot succeeded, no phase is borrowed and no descriptor was lent.
  ap_state_snapshot snapshot{};
  const bool seen = ap_snapshot(provider_, &key_, &snapshot) == AP_OK;
  if (!(seen && snapshot.borrowed_phase == phase)) {
    ungrantedPeer_ = true;
    ungrantedPeerNoAuthority_ = seen && snapshot.borrowed_phase < 0 && lent < 0;
  }
  // The caller gets an error although a consumer is now active. Until failedTransport has ended
  // it, enroll and closeMaster refuse.
  refuse(Code::order);
}

void AppendDispatcher::senderClosed(int descriptor) {
  const Lock lock(mutex_);
  // Only the descriptor that enroll lent is accepted. sender_ is cleared after the native record
  // agreed; while it is set, a retirement is refused, because the broker's own copy of the target
  // might still be open.
  if (descriptor != sender_ || ap_sender_closed(provider_, &key_, descriptor) != AP_OK) refuse(Code::proof);
  sender_ = -1;
}

void AppendDispatcher::awaitConsumerExit(double seconds) {
  // Call this without the mutex held. The mutex is recursive, so with an outer lock the inner
  // release would free nothing and the other callers would be blocked for the whole wait.
  const double deadline = uptimeSeconds() + seconds;
  // The watch's exit descriptor becomes readable when the consumer exits:
  // the wait is on that event, with the lock let go meanwhile. The exit
  // itself is taken from the watch's poll, under the lock.
  UniqueFd exited;
  for (;;) {
    {
      const Lock lock(mutex_);
      if (activePeer_ == nullptr) return;
      const int32_t polled = v2_remote_carrier_poll(activePeer_, &key_.target);
      // The exit is tested before the deadline, so a consumer that has already gone is recognised
      // even when no time is left.
      if (polled == V2_REMOTE_CARRIER_EXITED) return;
      if (polled != V2_REMOTE_CARRIER_RUNNING) refuse(Code::proof);
      if (uptimeSeconds() >= deadline) refuse(Code::consumer);
      // Opened on the first pass only and kept across the loop; UniqueFd closes it however the
      // function ends.
      if (!exited) {
        std::int32_t descriptor = -1;
        if (v2_remote_carrier_exit_descriptor(activePeer_, &key_.target, &descriptor) != 0) refuse(Code::proof);
        exited = UniqueFd(descriptor);
      }
    }
    pollfd watch{.fd = exited.get(), .events = POLLIN, .revents = 0};
    const double left = std::max(0.0, deadline - uptimeSeconds());
    // Rounded up, so that a rest of 0.4 ms waits 1 ms instead of polling with 0 and spinning. A
    // timeout and a signal both lead back to the top, where the watch and the deadline decide.
    const int ready = ::poll(&watch, 1, static_cast<int>(std::ceil(left * 1000)));
    if (ready < 0 && errno != EINTR) refuseFailedCall(Code::proof, "poll on the consumer's exit", errno);
  }
}

void AppendDispatcher::failedTransport(ByteView transcript) {
  {
    const Lock lock(mutex_);
    if (!activeRecord_) {
      failureLocked("TRANSPORT_FAILURE");
      return;
    }
  }
  // Throws when the consumer has not exited after 15 seconds. The consumer then stays active with
  // its record open, and this method can be called again.
  awaitConsumerExit(15);
  const Lock lock(mutex_);
  // Another caller may have retired the consumer while this one waited.
  if (!activeRecord_) {
    failureLocked("TRANSPORT_FAILURE");
    return;
  }
  if (ungrantedPeer_) {
    // No ap_finish here, because the native record shows no grant of this phase to finish. The
    // order of phases is left as it was too: next_ does not move.
    if (v2_remote_carrier_release(&activePeer_, &key_.target) != V2_REMOTE_CARRIER_RELEASED) refuse(Code::proof);
    AppendConsumerRecord& record = report_.consumers[*activeRecord_];
    record.closedAt = appendTime();
    record.accepted = false;
    record.noAuthorityPeerExited = ungrantedPeerNoAuthority_;
    activeRecord_.reset();
    ungrantedPeer_ = false;
    ungrantedPeerNoAuthority_ = false;
    failureLocked("CONSUMER_GRANT_REFUSED_EXACT_EXIT_OBSERVED");
    return;
  }
  // Without a clean exit the phase cannot count as stopped, so it is not accepted. The transcript
  // is still read, which matters for a commit: its durable line decides between commitDurable and
  // uncertainCommit.
  retireLocked(binding_, report_.consumers[*activeRecord_].consumerId, transcript, false);
}

void AppendDispatcher::failure(const std::string& reason) {
  const Lock lock(mutex_);
  failureLocked(reason);
}

void AppendDispatcher::failureLocked(const std::string& reason) {
  if (terminal_) refuse(Code::order);
  report_.diagnostics.push_back(reason);
  report_.finalResult = failureResult(report_);
  // An immediate host return rests on an append without failures, so a failure reported afterwards
  // withdraws its proof. Other states of the return are left alone.
  if (report_.hostReturn == "PASS_NATIVE_POST_RELEASE") {
    report_.hostReturnProof.reset();
    report_.hostReturn = "FAILED";
  }
  // The result is ignored: the failure already stands in the report, and a cancel that the native
  // record refuses does not change it. After closeMaster there is no provider left to tell.
  if (provider_ != nullptr) (void)ap_cancel(provider_, &key_);
}

// ---------------------------------------------------------------------------
// Retirement

void AppendDispatcher::retire(const AppendDispatchBinding& binding, const std::string& consumerId,
                              ByteView transcript, bool cleanExit) {
  // A retirement comes once the consumer ended its transcript; its exit is
  // awaited here, without the lock, so that a refused retirement can close
  // the phase (closeRefusedLocked only looks). One that never exits stays
  // for failedTransport.
  try {
    awaitConsumerExit(15);
  } catch (const AppendDispatchError& error) {
    // Not exited, or its watch failed: judged below as it stands. A failed
    // watch says its call and errno.
    if (!error.detail().empty()) dispatcherLog().error("APPEND_CONSUMER_EXIT_UNWATCHED " + error.detail());
  }
  // The lock is taken only after the wait, so another caller may have ended this consumer
  // meanwhile. retireLocked therefore checks the binding, the consumer and the sender again under
  // the lock.
  const Lock lock(mutex_);
  retireLocked(binding, consumerId, transcript, cleanExit);
}

// What one retirement found, from the transcript and the proofs the phase
// owes, before the native record is told.
struct AppendDispatcher::Retirement {
  int phase = -1;
  bool stopped = false;
  bool writeDenied = false;
  // Set once from the transcript; the later checks can only turn it to false. sameWriterCleanup
  // does not depend on it, because a cancelled writer is not accepted and may still have removed
  // its stage.
  bool accepted = false;
  bool sameWriterCleanup = false;
  std::optional<AppendVerifiedTree> tree;
};

// Works in a fixed order: judge the transcript, tell the native record the verdict, close the
// consumer's record, then write the report. The native result can still lower the verdict, so
// nothing is reported as passed before it is known.
void AppendDispatcher::retireLocked(const AppendDispatchBinding& binding, const std::string& consumerId,
                                    ByteView transcript, bool cleanExit) {
  requireActiveConsumerLocked(binding, consumerId);
  const int phase = phaseIndex(report_.consumers[*activeRecord_].phase);
  // The size is tested before the text is split into lines, so an oversized transcript is only
  // hashed.
  if (transcript.size() > kAppendTranscriptMaxBytes) refuseTranscriptFormatLocked(transcript);
  const AppendTranscriptText text(transcript);
  if (text.showsFormatting()) refuseTranscriptFormatLocked(transcript);

  guestTiming(text, phase);
  timingLocked("consumer_retiring", Json{{"phase", phase}, {"cleanExit", cleanExit}});

  Retirement retirement = judgeRetirementLocked(phase, text, cleanExit);
  const bool releaseFailed = finishNativePhaseLocked(retirement);

  // The phase is over, accepted or not: nothing below may leave it open.
  const bool recovery = activeRecord_ == recoveryRecord_;
  const std::string transcriptDigest = appendDigest(transcript);
  // This clears activeRecord_, which is why the comparison with recoveryRecord_ had to be made
  // above.
  AppendConsumerRecord& record = closeActiveLocked(phase, retirement.accepted, transcriptDigest);
  record.vmStopped = retirement.stopped;
  record.guestReadOnly = phases::readOnly(phase) && retirement.writeDenied;
  reportRetirementLocked(retirement, record, text, transcriptDigest, recovery);
  // Thrown last on purpose of order: the record is closed and the report complete by now, so the
  // caller sees the error but no phase remains open.
  if (releaseFailed || !masterAliveLocked()) refuse(Code::proof);
}

void AppendDispatcher::requireActiveConsumerLocked(const AppendDispatchBinding& binding,
                                                   const std::string& consumerId) {
  if (!(binding == binding_) || terminal_ || !activeRecord_ || activePeer_ == nullptr ||
      report_.consumers[*activeRecord_].consumerId != consumerId || sender_ >= 0) {
    // No digest is recorded, since the transcript cannot be tied to the active consumer.
    // closeRefusedLocked ends the phase only if the descriptor is closed and the process gone;
    // otherwise the consumer stays active after this refusal.
    closeRefusedLocked("RETIREMENT_REFUSED_BINDING", std::nullopt);
    refuse(Code::binding);
  }
}

void AppendDispatcher::refuseTranscriptFormatLocked(ByteView transcript) {
  closeRefusedLocked("RETIREMENT_REFUSED_FORMAT", appendDigest(transcript));
  refuse(Code::format);
}

AppendDispatcher::Retirement AppendDispatcher::judgeRetirementLocked(int phase, const AppendTranscriptText& text,
                                                                     bool cleanExit) {
  Retirement retirement{.phase = phase};
  // Both sides must agree: the caller saw a clean exit, and the transcript ends with the stop line
  // for this phase's role. A transcript cut off before that line does not count as stopped.
  retirement.stopped = cleanExit && text.endsWithStopLine(phases::carrierMode(phaseOf(phase)));
  retirement.writeDenied = text.hasEvent(ev::kGuestWriteDenied);
  const bool readOnlyProof = !phases::readOnly(phase) || retirement.writeDenied;
  // The pass marker and the result line are not enough on their own: one event with the fail
  // prefix voids them, and a read-only phase must also show that a write was denied.
  retirement.accepted = retirement.stopped && readOnlyProof && text.hasEvent(passMarker(phase)) &&
                        text.hasEvent(ev::kResultPass) && text.countStartingWith(ev::eventLine(ev::kFailPrefix)) == 0;
  retirement.sameWriterCleanup = sameWriterCleanupLocked(phase, retirement.stopped, text);
  checkCopyEvidenceLocked(retirement, text);
  checkVerifiedTreeLocked(retirement, text);
  // Runs after the verifier's checks and uses the tree an earlier verifier left in verifiedTree_.
  // Only an accepted commit or final read is examined, so a phase that already failed gets no
  // second diagnostic from here.
  if ((phase == phases::kCommit || phase == phases::kFinalRead) && retirement.accepted &&
      !acceptPublication(phase, text)) {
    report_.diagnostics.push_back("PUBLICATION_METADATA_PROOF_REJECTED_" + std::to_string(phase));
    retirement.accepted = false;
  }
  return retirement;
}

bool AppendDispatcher::sameWriterCleanupLocked(int phase, bool stopped, const AppendTranscriptText& text) const {
  const bool laterPhaseEnrolled =
      std::any_of(report_.consumers.begin(), report_.consumers.end(), [](const AppendConsumerRecord& record) {
        return isPhase(record, phases::kCommit) || isPhase(record, phases::kFinalRead);
      });
  // Taken as proof only for a stopped writer after a requested cancel, with no sign of a commit
  // and no commit or final read enrolled. The transcript is then judged for this operation alone,
  // so the removal of another operation's stage proves nothing here.
  return phase == phases::kWriter && stopped && report_.cancelRequested &&
         report_.commitState == AppendCommitState::preCommit && !report_.durability && !laterPhaseEnrolled &&
         AppendSameWriterCleanupProof::acceptsTranscript(text.text(), binding_.operationId);
}

void AppendDispatcher::checkCopyEvidenceLocked(Retirement& retirement, const AppendTranscriptText& text) {
  const int phase = retirement.phase;
  if (!retirement.accepted || !streaming_ || (phase != phases::kWriter && phase != phases::kVerifier)) return;
  try {
    const auto rootName = report_.sourceDCP.find("rootName");
    if (rootName == report_.sourceDCP.end()) refuse(Code::binding);
    if (phase == phases::kWriter) {
      // The hashes the writer computed while copying are kept, and the verifier's readings are
      // checked against them below. The verifier's check therefore depends on the writer having
      // been retired first.
      copyHashes_ = appendWriterEvidence(text, sourceEntries_, rootName->second, stagingName());
    } else {
      appendVerifierEvidence(text, sourceEntries_, rootName->second, stagingName(), copyHashes_);
    }
  } catch (const AppendDispatchError&) {
    // The refusal becomes a diagnostic and a failed verdict instead of an exception, so that the
    // phase can still be finished natively and its record closed.
    report_.diagnostics.push_back("COPY_BYTE_RECEIPT_REJECTED_" + std::to_string(phase));
    retirement.accepted = false;
  }
}

void AppendDispatcher::checkVerifiedTreeLocked(Retirement& retirement, const AppendTranscriptText& text) {
  if (retirement.phase != phases::kVerifier || !retirement.accepted) return;
  try {
    const auto rootName = report_.sourceDCP.find("rootName");
    // The seal is taken only when the guest also said that the old manifest is identical: a good
    // copy does not count if the content already on the drive changed.
    if (rootName == report_.sourceDCP.end() || !text.hasEvent(ev::kOldManifestIdentical)) refuse(Code::proof);
    // A verifier that is still accepted after this has a tree. reportVerifierLocked relies on that
    // when it reads the tree without testing it.
    retirement.tree = AppendVerifiedTree::parse(text, sourceEntries_, rootName->second);
  } catch (const AppendDispatchError&) {
    report_.diagnostics.push_back("VERIFIED_TREE_SEAL_REJECTED");
    retirement.accepted = false;
  }
}

bool AppendDispatcher::finishNativePhaseLocked(Retirement& retirement) {
  const int32_t finished = ap_finish(provider_, &key_, retirement.phase, activePeer_, retirement.accepted ? 1 : 0);
  // Any other code throws before the consumer's record is closed, so the consumer stays active and
  // its verdict is not reported.
  if (finished != AP_OK && finished != AP_RELEASE_FAILED) refuse(Code::proof);
  // The native record retired the phase even when it could not release the
  // previous phase's carrier record (it is failed and broken then): the
  // phase is over here too, not accepted, and the error is reported after.
  const bool releaseFailed = finished == AP_RELEASE_FAILED;
  if (releaseFailed) {
    report_.diagnostics.push_back("NATIVE_CARRIER_RELEASE_FAILED_" + std::to_string(retirement.phase));
    retirement.accepted = false;
  }
  return releaseFailed;
}

void AppendDispatcher::reportRetirementLocked(const Retirement& retirement, const AppendConsumerRecord& record,
                                              const AppendTranscriptText& text, const std::string& transcriptDigest,
                                              bool recovery) {
  const int phase = retirement.phase;
  const bool accepted = retirement.accepted;
  if (phase == phases::kInspector && accepted) reportInspectionLocked(text);
  if (accepted && text.hasEvent(ev::kOldManifestIdentical)) {
    report_.existingMediaSummary["metadataInventory"] = "UNCHANGED";
  }
  if (phase == phases::kWriter) reportWriterLocked(accepted, text);
  // Only the consumer that was active when the cancel came is asked for an acknowledgement. A
  // cancel without a deliverable consumer stored an empty identifier, which matches no enrolled
  // one.
  const auto cancelled = report_.cancellationEvidence.find("consumerId");
  if (cancelled != report_.cancellationEvidence.end() && cancelled->second == record.consumerId) {
    acknowledgeCancel(phase, record, text, retirement.stopped, accepted);
  }
  if (retirement.sameWriterCleanup) reportSameWriterCleanupLocked(record, transcriptDigest);
  if (phase == phases::kVerifier) reportVerifierLocked(accepted, retirement.tree);
  if (phase == phases::kCommit) reportCommitLocked(accepted, text);
  if (phase == phases::kFinalRead && accepted) report_.publicationProof["finalPublicationMetadata"] = "PASS";
  // The recovery writes under its own keys. The "cleanup" entry speaks of this operation's stage
  // only, and persistReceipt reads it to decide whether that stage may have been left behind.
  if (phase == phases::kCleanup && recovery) {
    reportRecoveryLocked(accepted, text);
  } else if (phase == phases::kCleanup) {
    report_.staging["cleanup"] = accepted ? "PASS_OPERATION_STAGE_REMOVED" : "FAILED_RETAIN_FOR_RECOVERY";
    if (accepted && text.hasEvent(ev::kJournalReplayed)) report_.staging["journal"] = "REPLAYED_BY_CLEANUP";
  }
  // Must come after reportCommitLocked, because the failure result is read from the commit state
  // set there. A rejected commit without its durable line would otherwise be reported as
  // FAILED_PRE_COMMIT.
  if (!accepted) reportPhaseFailedLocked(phase, text);
}

void AppendDispatcher::reportInspectionLocked(const AppendTranscriptText& text) {
  report_.existingMediaSummary["inspection"] = "PASS_RO";
  report_.existingMediaSummary["protectionContract"] = "NO_OVERWRITE_NO_REPLACE_METADATA_INVENTORY";
  report_.existingMediaSummary["existingPayloadByteIntegrity"] = "NOT_REVERIFIED";
  report_.preflight["admission"] = "INSPECTED";
  // The file system this append was admitted on: a later append brings
  // its stage back on that file system only.
  if (const std::optional<std::string> filesystem = appendFilesystemNamed(text)) {
    report_.staging[std::string(kAppendFilesystemKey)] = *filesystem;
  }
}

void AppendDispatcher::reportWriterLocked(bool accepted, const AppendTranscriptText& text) {
  report_.writerResult = accepted ? "PASS_STAGED_FLUSHED" : "FAILED";
  report_.staging["result"] = accepted ? "STAGED_FLUSHED" : "FAILED_OR_RESIDUE_PENDING_INSPECTION";
  // Read from the transcript whatever the verdict, so a failed writer's report also tells how much
  // was staged.
  report_.bytesWritten = appendStagedBytes(text);
}

void AppendDispatcher::reportSameWriterCleanupLocked(const AppendConsumerRecord& record,
                                                     const std::string& transcriptDigest) {
  // The same value that a successful CLEANUP phase writes, so persistReceipt does not mark the
  // stage for recovery. The method and the transcript digest beside it tell which of the two ways
  // it was.
  report_.staging["cleanup"] = "PASS_OPERATION_STAGE_REMOVED";
  report_.staging["cleanupMethod"] = "SAME_WRITER_MOUNT";
  report_.staging["cleanupTranscriptSHA256"] = transcriptDigest;
  report_.existingMediaSummary["metadataInventory"] = "UNCHANGED";
  timingLocked("same_writer_cleanup_proof_accepted",
               Json{{"consumerId", record.consumerId}, {"transcriptSHA256", transcriptDigest}});
}

void AppendDispatcher::reportVerifierLocked(bool accepted, const std::optional<AppendVerifiedTree>& tree) {
  report_.verifierResult = accepted ? "PASS_STAGED_RO" : "FAILED";
  if (!accepted) return;
  verifiedTree_ = tree;
  // Replaces the whole proof map. The commit and the final read add their entries later, so this
  // has to run before them, as the order of phases ensures.
  report_.publicationProof = {{"method", "STAGED_SHA256_VERIFIED_TREE_DURABLE_PUBLICATION_V1"},
                              {"stagedByteVerify", "PASS"},
                              {"verifiedTreeSHA256", tree->sha256},
                              {"filesystemUUID", tree->filesystemUUID},
                              {"postPublicationPayloadRehash", "NOT_PERFORMED"}};
}

void AppendDispatcher::reportCommitLocked(bool accepted, const AppendTranscriptText& text) {
  // Set even for a rejected phase. Without the durable line the rename may or may not have reached
  // the disk, so the state is uncertain and does not fall back to pre-commit. With the line but a
  // failed later check, the state is commitDurable while durability stays false.
  report_.commitState = text.has(ev::transactionLine(ev::kTxnCommitDurable)) ? AppendCommitState::commitDurable
                                                                              : AppendCommitState::uncertainCommit;
  report_.durability = accepted && report_.commitState == AppendCommitState::commitDurable;
  if (!accepted) return;
  report_.publicationProof["preCommitTree"] = "MATCH";
  report_.publicationProof["publishedTree"] = "MATCH";
  report_.publicationProof["postWriteHealth"] = "PASS";
}

void AppendDispatcher::reportRecoveryLocked(bool accepted, const AppendTranscriptText& text) {
  report_.staging["recovery"] = accepted ? "PASS_EARLIER_STAGES_REMOVED" : "FAILED_RETAIN_FOR_RECOVERY";
  if (!accepted) return;
  if (text.hasEvent(ev::kJournalReplayed)) report_.staging["recoveryJournal"] = "REPLAYED_BY_CLEANUP";
  const std::string kept = earlierNamed(text, recoveryOf_, ev::kEarlierCommitKept);
  const std::string otherDrive = earlierNamed(text, recoveryOf_, ev::kEarlierStageOtherDrive);
  // A stage another file system holds has no copy on this drive either.
  std::string notFound = earlierNamed(text, recoveryOf_, ev::kEarlierStageNotFound);
  // With A not found and B on another file system, recoveryStagesNotFound becomes "A B" and the
  // other-drive entry holds "B" alone. A reader must not add the two lists up.
  if (!otherDrive.empty()) notFound += (notFound.empty() ? "" : " ") + otherDrive;
  if (!kept.empty()) report_.staging["recoveryKeptCommits"] = kept;
  if (!notFound.empty()) report_.staging["recoveryStagesNotFound"] = notFound;
  if (!otherDrive.empty()) report_.staging[std::string(kAppendRecoveryOtherDriveKey)] = otherDrive;
  const std::string leftAlone = earlierNamed(text, recoveryOf_, ev::kEarlierStageLeftAlone);
  if (!leftAlone.empty()) report_.staging[std::string(kAppendRecoveryLeftAloneKey)] = leftAlone;
}

void AppendDispatcher::reportPhaseFailedLocked(int phase, const AppendTranscriptText& text) {
  report_.finalResult = failureResult(report_);
  report_.diagnostics.push_back(phaseName(phase) + "_FAILED");
  // The guest's own reason is added only when the transcript names one; the plain failure entry
  // above stands in either case.
  if (const std::optional<std::string> reason = appendGuestFailReason(text)) {
    report_.diagnostics.push_back(phaseName(phase) + "_GUEST_" + std::string(ev::kFailPrefix) + *reason);
  }
}

bool AppendDispatcher::acceptPublication(int phase, const AppendTranscriptText& text) {
  // Ties the transcript to the tree the staged verifier sealed. Without an accepted verifier there
  // is no tree, and neither phase can be accepted.
  if (!verifiedTree_ || !AppendVerifiedTree::matchesDigest(text, verifiedTree_->sha256)) return false;
  const std::vector<std::string_view> required =
      phase == phases::kCommit
          ? std::vector<std::string_view>{ev::kVerifiedStageTreeMatch, ev::kPublishedTreeMatch, ev::kStagingAbsent,
                                          ev::kCommitPostwriteHealthPass, ev::kCleanUnmountFsckPass}
          : std::vector<std::string_view>{ev::kPublishedTreeMatch, ev::kStagingAbsent, passMarker(phases::kFinalRead)};
  for (std::string_view marker : required) {
    // Exactly once: a missing marker and a repeated one are both refused, since a repeated line
    // leaves open which of the two steps it describes.
    if (text.count(ev::eventLine(marker)) != 1) return false;
  }
  if (!text.hasEvent(ev::kOldManifestIdentical)) return false;
  // These lines belong to the staged verifier. A commit or final read that shows them is not the
  // run it claims to be, so it is refused.
  if (text.countStartingWith(ev::eventLine(ev::kVerifyFile) + " ") != 0 ||
      text.hasEvent(passMarker(phases::kVerifier))) {
    return false;
  }
  if (phase != phases::kCommit) return true;
  // The commit must show its steps in this order. The stage matches before the transaction begins,
  // the rename is visible before the parent's fsync, and the durable line precedes the checks on
  // the published tree. A final read has no such sequence and is done above.
  const std::vector<std::string> sequence = {
      ev::eventLine(ev::kVerifiedStageTreeMatch),   ev::transactionLine(ev::kTxnPreCommit),
      ev::transactionLine(ev::kTxnRenameIssued),    ev::transactionLine(ev::kTxnRenameVisible),
      ev::transactionLine(ev::kTxnParentFsyncPending), ev::transactionLine(ev::kTxnCommitDurable),
      ev::eventLine(ev::kPublishedTreeMatch),       ev::eventLine(ev::kStagingAbsent),
      ev::eventLine(ev::kCleanUnmountFsckPass),     ev::eventLine(ev::kCommitPostwriteHealthPass),
      ev::eventLine(passMarker(phases::kCommit))};
  std::optional<std::size_t> previous;
  for (const std::string& line : sequence) {
    if (text.count(line) != 1) return false;
    const std::size_t at = *text.firstIndexOf(line);
    // Positions must rise strictly: a durable line at 20 after a pending fsync at 21 is refused.
    // Other lines may stand between the steps.
    if (previous && at <= *previous) return false;
    previous = at;
  }
  return true;
}

void AppendDispatcher::acknowledgeCancel(int phase, const AppendConsumerRecord& record,
                                         const AppendTranscriptText& text, bool stopped, bool accepted) {
  const std::string expected = ev::cancelAckLine(binding_.operationId, phaseName(phase));
  // The acknowledgement must be the only one in the transcript and must name this operation and
  // phase, so a second one for another operation spoils it. A phase that was accepted finished its
  // work in spite of the cancel and is recorded as NOT_OBSERVED.
  const bool acknowledged = stopped && !accepted &&
                            text.countStartingWith(ev::eventLine(ev::kCancelAck) + " ") == 1 &&
                            text.count(expected) == 1 && text.hasEvent(ev::kFailCancelPreCommit);
  report_.cancellationEvidence["consumerStopped"] = stopped ? "true" : "false";
  report_.cancellationEvidence["acknowledgement"] = acknowledged ? "GUEST_ACKNOWLEDGED" : "NOT_OBSERVED";
  if (!acknowledged) report_.diagnostics.push_back("CANCEL_GUEST_ACK_NOT_OBSERVED");
  timingLocked(acknowledged ? "cancel_guest_ack_accepted" : "cancel_guest_ack_missing",
               Json{{"phase", phase}, {"consumerId", record.consumerId}});
}

// Ends the active consumer's phase after the native finish: the record
// closed with its verdict and digest, the phase's time kept, the next phase
// open. Returns the closed record.
AppendConsumerRecord& AppendDispatcher::closeActiveLocked(int phase, bool accepted,
                                                         const std::optional<std::string>& transcriptDigest) {
  // A reference into the consumer list: it is valid until the next enroll adds an element, so use
  // it only under the same lock.
  AppendConsumerRecord& record = report_.consumers[*activeRecord_];
  // The recovering CLEANUP leaves the phases to begin as ever.
  if (activeRecord_ != recoveryRecord_) next_ = phase + 1;
  activePeer_ = nullptr;
  activeRecord_.reset();
  record.closedAt = appendTime();
  record.accepted = accepted;
  record.transcriptSHA256 = transcriptDigest;
  if (phaseStartedMonotonic_) {
    report_.phaseTimingsSeconds[phaseName(phase)] = std::max(0.0, uptimeSeconds() - *phaseStartedMonotonic_);
    phaseStartedMonotonic_.reset();
  }
  return record;
}

// A retirement that cannot judge its transcript (another binding or
// consumer, a transcript too large or showing formatting) still ends the
// active phase as not accepted, so that the master can be closed, the claim
// given back and the drive returned; only a phase whose lent descriptor is
// still open or whose consumer has not exited stays for failedTransport.
void AppendDispatcher::closeRefusedLocked(const std::string& diagnostic,
                                          const std::optional<std::string>& transcriptDigest) {
  // The conditions for ending the phase without judging it: a granted consumer is active and the
  // lent descriptor is closed. An ungranted one is left out, since failedTransport ends it without
  // ap_finish.
  if (terminal_ || !activeRecord_ || activePeer_ == nullptr || sender_ >= 0 || ungrantedPeer_) return;
  // Retired after its exit was awaited (without the lock), the consumer has
  // exited; one that has not stays for failedTransport, which waits.
  if (v2_remote_carrier_poll(activePeer_, &key_.target) != V2_REMOTE_CARRIER_EXITED) return;
  const int phase = phaseIndex(report_.consumers[*activeRecord_].phase);
  const int32_t finished = ap_finish(provider_, &key_, phase, activePeer_, 0);
  if (finished != AP_OK && finished != AP_RELEASE_FAILED) return;
  closeActiveLocked(phase, false, transcriptDigest);
  // A commit whose transcript was never judged may or may not have
  // published: never count it as not started.
  if (phase == phases::kCommit) report_.commitState = AppendCommitState::uncertainCommit;
  if (phase == phases::kWriter) report_.writerResult = "FAILED";
  if (phase == phases::kVerifier) report_.verifierResult = "FAILED";
  report_.diagnostics.push_back(diagnostic);
  report_.diagnostics.push_back(phaseName(phase) + "_FAILED");
  // Comes after the commit state was set, because the result depends on it: a refused commit gives
  // UNCERTAIN_COMMIT, while a refused writer gives FAILED_PRE_COMMIT.
  report_.finalResult = failureResult(report_);
}

// ---------------------------------------------------------------------------
// Cancel, close, return

void AppendDispatcher::cancel() {
  const Lock lock(mutex_);
  if (terminal_) refuse(Code::order);
  timingLocked("cancel_received");
  // The evidence is written at the first cancel only. A repeated cancel keeps the first request's
  // consumer and its delivery state, so an acknowledgement is still matched against the right
  // process.
  if (report_.cancellationEvidence.empty()) {
    const AppendConsumerRecord* active = activeRecord_ ? &report_.consumers[*activeRecord_] : nullptr;
    // Only a running writer or verifier can be told of a cancel. In other phases, or between them,
    // there is nobody to deliver it to, and the evidence counts the consumer as stopped from the
    // start.
    const bool deliverable =
        active != nullptr && (isPhase(*active, phases::kWriter) || isPhase(*active, phases::kVerifier));
    report_.cancellationEvidence = {
        {"schema", "append_cancel_evidence_v1"},
        {"operationId", binding_.operationId},
        {"attemptId", binding_.attemptId},
        {"targetIdentity", binding_.targetIdentity},
        {"generation", binding_.generation},
        {"requestPhase", deliverable ? active->phase : "NO_ACTIVE_CONSUMER"},
        {"consumerId", deliverable ? active->consumerId : ""},
        {"delivery", deliverable ? "PENDING" : "NO_ACTIVE_CONSUMER"},
        {"acknowledgement", deliverable ? "PENDING" : "NOT_REQUIRED"},
        {"consumerStopped", deliverable ? "false" : "true"}};
  }
  // After the native close there is nothing left to cancel on the drive. An immediate host return
  // already granted is taken back, and a new window is opened so that the return has to be
  // observed again.
  if (physical_ && closeProof_) {
    report_.cancelRequested = true;
    report_.diagnostics.push_back("CANCEL_AFTER_NATIVE_CLOSE");
    report_.hostReturnProof.reset();
    if (report_.hostReturn == "PASS_NATIVE_POST_RELEASE") {
      report_.hostReturn = "ATTEMPTED";
      window_.emplace(*Uuid::parse(binding_.operationId), binding_.targetIdentity, binding_.generation, false);
    }
    return;
  }
  const int32_t result = ap_cancel(provider_, &key_);
  // AP_COMMIT_RUNS_ON is no error: a commit already under way is not broken off, so the cancel is
  // noted as pending and the final result is left to what the commit reports.
  if (result != AP_OK && result != AP_COMMIT_RUNS_ON) refuse(Code::proof);
  report_.cancelRequested = true;
  report_.diagnostics.push_back(result == AP_COMMIT_RUNS_ON ? "CANCEL_PENDING_DURABILITY" : "CANCEL_REQUESTED");
  // Only a cancel before any commit began ends the append as the drive was.
  if (result == AP_OK && report_.commitState == AppendCommitState::preCommit && !report_.durability) {
    report_.finalResult = "FAILED_PRE_COMMIT";
  }
}

void AppendDispatcher::cancelPublication(bool published) {
  const Lock lock(mutex_);
  const auto delivery = report_.cancellationEvidence.find("delivery");
  // The delivery state leaves PENDING once. A second report, or one for a cancel that had no
  // consumer to reach, changes nothing.
  if (delivery == report_.cancellationEvidence.end() || delivery->second != "PENDING") return;
  delivery->second = published ? "PUBLISHED" : "FAILED";
  timingLocked(published ? "cancel_marker_published" : "cancel_marker_not_published");
}

void AppendDispatcher::closeMaster() {
  const Lock lock(mutex_);
  timingLocked("master_close_start");
  // Needs all consumers retired and the lent descriptor closed, and happens once: a second close
  // is refused because the proof of the first exists.
  if (activePeer_ != nullptr || activeRecord_ || sender_ >= 0 || closeProof_) refuse(Code::order);
  ap_close_receipt receipt{};
  const int32_t closed = ap_close(&provider_, &key_, &receipt);
  // Each part of the native receipt must confirm the release. The owned flag has to match the kind
  // of target: set for a file, not set for a drive. The claim and the exclusive lock are asked for
  // only with a drive, as a file has neither.
  const bool released = closed == AP_OK && provider_ == nullptr && receipt.consumers_closed == 1 &&
                        receipt.master_closed == 1 && (receipt.owned == 1) == !physical_ &&
                        (!physical_ || (receipt.da_released == 1 && receipt.exlock_released == 1));
  if (!released) refuse(Code::proof);
  const bool vanished = physical_ && receipt.target_vanished == 1;
  if (physical_ && !vanished) {
    window_.emplace(*Uuid::parse(binding_.operationId), binding_.targetIdentity, binding_.generation, false);
    timingLocked("host_return_window_created");
  }
  timingLocked("master_close_end");
  // Setting the proof opens the last steps: observeReturn, ownedReturn and persistReceipt refuse
  // without it. A close that could not be confirmed threw above, so they stay shut.
  closeProof_ = receipt;
  report_.cleanup = std::string(cleanupClosed);
  report_.hostReturn = "ATTEMPTED";
  // A drive that was pulled out never comes back to the host under this
  // claim: its return has failed, and the receipt may be sealed at once.
  if (vanished) returnFailureLocked(std::string(kTargetVanished));
}

void AppendDispatcher::observeReturn(const V2HostReturnSample& sample, double now) {
  const Lock lock(mutex_);
  // Accepted only while the return is open. Once it has passed or failed, further samples are
  // refused, so a late sample cannot overturn the outcome.
  if (!physical_ || !closeProof_ || terminal_ || report_.hostReturn != "ATTEMPTED" || !window_) refuse(Code::order);
  if (!hostReturnStarted_) {
    timingLocked("host_return_observation_start");
    hostReturnStarted_ = true;
  }
  try {
    window_->observe(sample, now);
  } catch (const V2HostReturnWindowError&) {
    // The failure is recorded before the exception goes on to the caller, so the report is right
    // even if the caller only stops observing.
    returnFailureLocked("OBSERVATION_REJECTED");
    throw;
  }
  // Two ways to a passed return. An append that is still RUNNING and qualifies for the immediate
  // return is decided on this one sample, below. Any other needs the whole window: samples before
  // its completion leave the state at ATTEMPTED, and the one that completes it gives
  // PASS_CANONICAL_60S.
  if (!(report_.canUseImmediateHostReturn() && report_.finalResult == "RUNNING")) {
    if (window_->dataOnlyWindowComplete()) {
      report_.hostReturn = "PASS_CANONICAL_60S";
      timingLocked("host_return_end");
    }
    return;
  }
  const ap_close_receipt& proof = *closeProof_;
  // An accepted bring-back before the five retired a phase of its own.
  const int retired = static_cast<int>(phases::kRunIds.size()) + (report_.broughtBackFirst() ? 1 : 0);
  // The native receipt has to bear out what the report claims: five retired phases, or six with an
  // accepted bring-back first, no failure, no cancel, and everything released. The verifier must
  // also be sealed and the time a finite number from 0 up.
  const bool qualifies = proof.owned == 0 && proof.retired_phases == retired && proof.failed == 0 && proof.cancelled == 0 &&
                         proof.consumers_closed == 1 && proof.master_closed == 1 && proof.da_released == 1 &&
                         proof.exlock_released == 1 && sample.verifierSealed && now >= 0 && std::isfinite(now);
  if (!qualifies) {
    returnFailureLocked("NATIVE_CLOSE_PROOF_REJECTED");
    refuse(Code::proof);
  }
  // noCancel rests on the native cancelled count just tested, ownersClosed on the closed consumers
  // and master. sourceStable and topologyDigest are passed on from the sample as they came.
  report_.hostReturnProof = AppendHostReturnProof{.schema = std::string(AppendHostReturnProof::kSchema),
                                                  .binding = binding_,
                                                  .all5Accepted = true,
                                                  .noCancel = true,
                                                  .ownersClosed = true,
                                                  .daCallbackQueueDrained = true,
                                                  .sourceStable = sample.sourceStable,
                                                  .topologyDigest = sample.topologyDigest,
                                                  .observationUptimeSeconds = now,
                                                  .basis = std::string(AppendHostReturnProof::kBasis)};
  report_.hostReturn = "PASS_NATIVE_POST_RELEASE";
  timingLocked("host_return_end", Json{{"basis", AppendHostReturnProof::kBasis}});
}

void AppendDispatcher::returnFailure(const std::string& reason) {
  const Lock lock(mutex_);
  returnFailureLocked(reason);
}

void AppendDispatcher::returnFailureLocked(const std::string& reason) {
  // Silent once the receipt is sealed, unlike failureLocked, which throws then. The sealed report
  // is not altered in either case.
  if (terminal_) return;
  report_.hostReturnProof.reset();
  report_.hostReturn = "FAILED";
  report_.diagnostics.push_back("HOST_RETURN_" + reason);
  // Overwrites an earlier result. After a durable commit it says COMMITTED_RETURN_FAILED, so the
  // new DCP still counts as published although the drive did not come back properly.
  report_.finalResult = returnFailureResult(report_);
}

void AppendDispatcher::ownedReturn(const AppendDispatchBinding& binding, bool success) {
  const Lock lock(mutex_);
  if (physical_ || !(binding == binding_) || !closeProof_ || terminal_) refuse(Code::binding);
  // For owned files only, where no drive goes back to the host and the caller says how the
  // equivalent ended. Success leaves the final result at its present value, and persistReceipt
  // settles it.
  report_.hostReturn = success ? "PASS_OWNED_EQUIVALENT" : "FAILED";
  if (!success) report_.finalResult = returnFailureResult(report_);
}

// ---------------------------------------------------------------------------
// Seal

void AppendDispatcher::successChecks(const ap_close_receipt& proof) const {
  // Repeats the whole case for success from the stored records instead of relying on the verdicts
  // given along the way. It throws at the first gap and changes nothing, so the receipt is not
  // sealed as COMPLETE.
  constexpr const auto& five = phases::kRunIds;
  std::vector<std::string> phasesRun;
  std::set<std::string> identifiers;
  for (std::size_t index = 0; index < report_.consumers.size(); ++index) {
    const AppendConsumerRecord& record = report_.consumers[index];
    // The recovery of earlier attempts comes before the five, accepted.
    if (recoveryRecord_ == index) {
      if (!record.accepted || !record.vmStopped || !record.closedAt) refuse(Code::proof);
      continue;
    }
    phasesRun.push_back(record.phase);
    identifiers.insert(record.consumerId);
    const bool readOnly = phases::readOnly(std::string_view(record.phase));
    if (record.operationId != binding_.operationId || record.attemptId != binding_.attemptId ||
        record.targetIdentity != binding_.targetIdentity || record.generation != binding_.generation ||
        !record.accepted || !record.vmStopped || !record.closedAt || record.closedAt->empty() ||
        !record.transcriptSHA256 || !isLowerHexDigest(*record.transcriptSHA256) ||
        (readOnly && !record.guestReadOnly)) {
      refuse(Code::proof);
    }
  }
  const int retired = static_cast<int>(five.size()) + (recoveryRecord_ ? 1 : 0);
  const bool holds = proof.retired_phases == retired && proof.failed == 0 && report_.publicationAccepted() &&
                     report_.durability && report_.commitState == AppendCommitState::commitDurable &&
                     report_.writerResult == "PASS_STAGED_FLUSHED" && report_.verifierResult == "PASS_STAGED_RO" &&
                     report_.hostReturnAccepted() && report_.cleanup == cleanupClosed &&
                     std::ranges::equal(phasesRun, five) && identifiers.size() == five.size();
  if (!holds) refuse(Code::proof);
}

void AppendDispatcher::persistReceipt(const AppendDispatchBinding& binding, const std::string& receiptId,
                                      const std::filesystem::path& output, const std::filesystem::path& reportOutput) {
  const Lock lock(mutex_);
  // The host return must be decided, passed or failed, before sealing: with PENDING or ATTEMPTED
  // the receipt would fix an outcome not yet known. lastReceiptId_ is set only after both
  // documents were written, so a failed write can be tried again.
  if (!(binding == binding_) || terminal_ || !closeProof_ || lastReceiptId_ || !isAppendUuidText(receiptId) ||
      report_.hostReturn == "PENDING" || report_.hostReturn == "ATTEMPTED") {
    refuse(Code::receipt);
  }
  // Built once and kept as text. On a retry this block is skipped, so the first receipt identifier
  // stands even if the caller passes a new one, and the times in the documents do not move.
  if (!sealedReceipt_) {
    const ap_close_receipt& proof = *closeProof_;
    // Only a result still RUNNING has to prove success. A failure recorded earlier is sealed as it
    // is, without these checks.
    if (report_.finalResult == finalRunning) {
      successChecks(proof);
      report_.finalResult = "COMPLETE";
    }
    // A writer that ran, with no durable commit and no removal of its stage
    // proven, may have left that stage on the drive: the next append onto
    // the drive brings it back.
    const auto cleanup = report_.staging.find("cleanup");
    const bool writerRan =
        std::any_of(report_.consumers.begin(), report_.consumers.end(),
                    [](const AppendConsumerRecord& record) { return isPhase(record, phases::kWriter); });
    if (report_.finalResult != "COMPLETE" && writerRan && !report_.durability &&
        (cleanup == report_.staging.end() || cleanup->second != "PASS_OPERATION_STAGE_REMOVED")) {
      report_.staging["cleanup"] = "FAILED_RETAIN_FOR_RECOVERY";
    }
    // Each consumer of a role is closed only once its retirement saw the
    // process exit; the native close then proves no consumer holds a copy.
    const auto roleClosed = [&](std::string_view role) {
      return proof.consumers_closed == 1 &&
             std::all_of(report_.consumers.begin(), report_.consumers.end(), [&](const AppendConsumerRecord& record) {
               const int phase = phaseIndex(record.phase);
               return phases::carrierMode(phaseOf(phase)) != role || record.closedAt.has_value();
             });
    };
    AppendDispatchReceipt receipt{.schema = std::string(AppendDispatchReceipt::kSchema),
                                  .receiptId = receiptId,
                                  .binding = binding_,
                                  .scope = report_.scope,
                                  .terminalReason = report_.finalResult,
                                  .commitState = report_.commitState,
                                  .timestamp = appendTime(),
                                  .writerClosed = roleClosed(ev::kRoleWrite),
                                  .verifierClosed = roleClosed(ev::kRoleVerify),
                                  .allBorrowersClosed = proof.consumers_closed == 1,
                                  .masterClosed = proof.master_closed == 1,
                                  .exlockReleased = std::nullopt,
                                  .daClaimReleased = std::nullopt,
                                  .serviceOwnershipReleased = provider_ == nullptr,
                                  .hostReturnAttempted = closeProof_.has_value(),
                                  .hostReturnResult = report_.hostReturn,
                                  .durable = true,
                                  .publicationProof = report_.publicationProof,
                                  .hostReturnProof = report_.hostReturnProof};
    // For an owned file both fields stay empty, which says "does not apply" and not "was not
    // released".
    if (physical_) {
      receipt.exlockReleased = proof.exlock_released == 1;
      receipt.daClaimReleased = proof.da_released == 1;
    }
    // The receipt goes into a copy. report_ itself becomes the sealed one only after both
    // documents are on disk, so until then a snapshot shows no receipt that might not have been
    // written.
    AppendDispatchReport sealed = report_;
    sealed.receipt = receipt;
    sealed.operationCompletedAt = appendTime();
    sealed.phaseTimingsSeconds["total"] = std::max(0.0, uptimeSeconds() - operationStartedMonotonic_);
    sealedReceiptText_ = appendDocumentText(toJson(receipt));
    sealedReportText_ = appendDocumentText(toJson(sealed));
    sealedReceipt_ = receipt;
    sealedReport_ = std::move(sealed);
  }
  // Written once: the receipt first, then the report that embeds it; a
  // retry after a failure writes exactly these two documents again.
  appendPersist(asBytes(*sealedReceiptText_), output, 0600, IfExists::refuse);
  appendPersist(asBytes(*sealedReportText_), reportOutput, 0600, IfExists::refuse);
  report_ = *sealedReport_;
  lastReceiptId_ = sealedReceipt_->receiptId;
  // From here on enroll, failure, cancel and a second seal are refused.
  terminal_ = true;
  timingLocked("native_receipt_sealed");
  try {
    const std::filesystem::path timingPath = reportOutput.parent_path() / (binding_.operationId + "-timing.json");
    // Written after the seal so that the trace includes the sealing event. Unlike the two
    // documents above it may replace an existing file.
    appendPersist(asBytes(appendDocumentText(timingSnapshot())), timingPath, 0600, IfExists::replace);
  } catch (const AppendDispatchError& error) {
    // The timing trace explains, it decides nothing: the seal stands, and
    // the log keeps why the trace is missing (the disk's step and errno).
    dispatcherLog().error("APPEND_TIMING_NOT_WRITTEN operation=" + binding_.operationId + " " + error.what() +
                          (error.detail().empty() ? std::string() : ": " + error.detail()));
  } catch (const std::exception& error) {
    dispatcherLog().error("APPEND_TIMING_NOT_WRITTEN operation=" + binding_.operationId + " " + error.what());
  }
}

// ---------------------------------------------------------------------------
// Timing

void AppendDispatcher::timing(const std::string& event, Json detail) {
  const Lock lock(mutex_);
  timingLocked(event, std::move(detail));
}

void AppendDispatcher::timingLocked(const std::string& event, Json detail) {
  // Rows past the limit are dropped and the flag tells the reader that the trace is incomplete;
  // the append itself goes on.
  if (timingRows_.size() >= kTimingRowLimit) {
    timingTruncated_ = true;
    return;
  }
  Json row{{"event", event},
           {"hostUptimeSeconds", uptimeSeconds()},
           {"hostUTC", utcWithMilliseconds()},
           {"clock", "HOST_MONOTONIC"},
           {"cpuScope", "ROOT_PROCESS_TOTAL_NOT_EXCLUSIVE_OPERATION"},
           {"detail", detail.is_object() ? std::move(detail) : Json::object()}};
  struct rusage usage {};
  // If the usage cannot be read, the two CPU fields are missing from the row; they are not written
  // as zero.
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    row["hostCPUUserSecondsTotal"] =
        static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    row["hostCPUSystemSecondsTotal"] =
        static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  }
  timingRows_.push_back(std::move(row));
}

void AppendDispatcher::guestTiming(const AppendTranscriptText& transcript, int phase) {
  // retireLocked calls this with the lock already held, which works only because the mutex is
  // recursive.
  const Lock lock(mutex_);
  for (const std::string& line : transcript.lines()) {
    if (line.rfind(ev::kGuestTimingPrefix, 0) != 0 && line.rfind(ev::kCarrierTimingPrefix, 0) != 0) continue;
    // An overlong line is skipped and marked as truncation, and the lines after it are still
    // taken.
    if (line.size() > kTimingLineLimit) {
      timingTruncated_ = true;
      continue;
    }
    // The row's time is that of the retirement, when the whole transcript is read at once. Records
    // the guest wrote minutes apart therefore get nearly the same host time, which is what the
    // boundary field says.
    timingLocked("guest_or_carrier_record", Json{{"phase", phase},
                                                 {"record", line},
                                                 {"hostObservationBoundary", "PHASE_RETIREMENT_NOT_GUEST_EVENT_TIME"}});
  }
}

Json AppendDispatcher::timingSnapshot() const {
  const Lock lock(mutex_);
  return Json{{"schema", "append_recovery_timing_v1"},
              {"operationId", binding_.operationId},
              {"attemptId", binding_.attemptId},
              {"targetIdentity", binding_.targetIdentity},
              {"generation", binding_.generation},
              {"authoritativeForSafety", false},
              {"truncated", timingTruncated_},
              {"events", timingRows_}};
}

}  // namespace morve
