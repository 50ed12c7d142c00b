/*
 * Holds one whole disk claimed for one carrier process between two requests. The first checks the
 * request and the disk, claims the disk and records the probe under a fresh nonce; the second must
 * come from the same peer, quote that nonce and ends the claim. A time limit and a poll after the
 * peer's connection ended can end it too, and these three ways meet in endActive. A handle whose
 * release fails moves to a quarantine list that the same poll retries, and while the list has
 * entries no new probe begins. The state has no lock: it relies on the slot's serial queue.
 */
#include "core/rendezvous/read_only_probe_registry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <utility>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/native/device_roots.h"
#include "core/protocol/bounded_samples.h"
#include "core/protocol/probe_result.h"
#include "core/source/maintenance_interlock.h"
#include "core/target/target_token.h"
#include "platform/json_fields.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

[[noreturn]] void refuse(Code code) { throw V2BrokerError(code); }

const Logger& probeLog() {
  static const Logger log("broker", "read-only-probe");
  return log;
}

// The size test counts the terminating zero: a 65-byte field takes 64 characters, while 65
// characters give 66 > 65 and are refused instead of cut. Filling with zeros first supplies the
// terminator and clears the tail.
template <std::size_t N>
void field(std::string_view text, char (&out)[N]) {
  if (text.size() + 1 > N) refuse(Code::invalidRequest);
  std::memset(out, 0, N);
  std::memcpy(out, text.data(), text.size());
}

// Equal counts plus the presence of each listed key leave no room for an extra key, as long as the
// list names none twice. With five keys listed, a request holding those five and one more has size
// 6 and fails at once.
bool keysExactly(const Json& request, std::initializer_list<const char*> keys) {
  if (!request.is_object() || request.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!request.contains(key)) return false;
  }
  return true;
}

// The type is tested before the value, so 1.0, "1" and true are refused although they resemble 1.
bool isSchemaOne(const Json& value) {
  return value.is_number_integer() && !value.is_number_float() && readStrictUnsigned(value) == 1u;
}

// A peer needs a uid other than root's, an audit session that is neither 0 nor 4294967295, and a
// pid of at least 2.
bool peerPresent(const V2CarrierPeerFacts& peer) {
  return peer.uid != 0 && peer.auditSession != 0 && peer.auditSession != 4294967295u &&
         peer.pid > 1;
}

// A process that cannot be pinned gives null, and begin goes on without it. The cost comes later:
// poll then treats a failing exit watch as an exit, and retryQuarantined retries without waiting
// for the process.
std::shared_ptr<PinnedProcess> pinned(std::int32_t pid) {
  try {
    return std::make_shared<PinnedProcess>(PinnedProcess::pin(pid));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::optional<std::string> V2ProductReadOnlyProbeRegistry::sampleDigest(
    const v2_phaseb_target_observation& disk) const {
  const std::string devices =
      options_.native.roots.dev ? std::string(options_.native.roots.dev) : native::systemDeviceRoots().dev;
  // O_NONBLOCK keeps the open from waiting on the device, and O_CLOEXEC keeps the descriptor out
  // of programs the broker executes.
  const UniqueFd fd(::open((devices + "/" + disk.whole_disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  // The check is made on the open descriptor, not on the path, so it holds for the very device the
  // samples are read from. A node that now leads to another device number yields nothing.
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISBLK(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_rdev) != disk.raw_rdev) {
    return std::nullopt;
  }
  try {
    return boundedSampleDigest(fd.get(), disk.exact_bytes);
  } catch (const BoundedSampleError&) {
    // A read failure does not fail the probe. It leaves the digest empty, and finish then reports
    // the samples as not shown to be unchanged.
    return std::nullopt;
  }
}

// With default options neither the session check nor the idle check is set, so begin refuses every
// request on a registry made this way.
V2ProductReadOnlyProbeRegistry::V2ProductReadOnlyProbeRegistry(std::shared_ptr<SerialQueue> queue)
    : V2ProductReadOnlyProbeRegistry(std::move(queue), Options{}) {}

V2ProductReadOnlyProbeRegistry::V2ProductReadOnlyProbeRegistry(std::shared_ptr<SerialQueue> queue,
                                                               Options options)
    : queue_(std::move(queue)),
      options_(std::move(options)),
      self_(std::make_shared<V2ProductReadOnlyProbeRegistry*>(this)) {
  if (!queue_) throw std::invalid_argument("a probe registry needs the slot's state queue");
  // Filled in here because begin calls it without a test, and calling an empty std::function
  // throws std::bad_function_call.
  if (!options_.retiring) options_.retiring = [] { return R4MaintenanceInterlock::blocked(); };
}

// The shared cell is cleared before the timers go, so a handler that starts later finds null or an
// expired weak pointer and does nothing. The timers go before the handles their handlers would
// use.
V2ProductReadOnlyProbeRegistry::~V2ProductReadOnlyProbeRegistry() {
  *self_ = nullptr;
  exitPoll_.reset();
  timeLimit_.reset();
  if (active_) {
    v2_phaseb_da_release_readonly_probe(&active_->owner);
    v2_peer_exit_watch_destroy(&active_->exitWatch);
  }
}

// The weak pointer keeps the check from prolonging the core's life. With the core gone it answers
// false, and so does coreIdleCheck, so begin refuses.
std::function<bool(const Uuid&, const V2CarrierPeerFacts&)>
V2ProductReadOnlyProbeRegistry::coreSessionCheck(std::weak_ptr<V2BrokerCore> weakCore) {
  return [weakCore](const Uuid& operation, const V2CarrierPeerFacts& peer) {
    const auto core = weakCore.lock();
    if (!core) return false;
    const auto& session = core->state().active;
    // The uid alone is not enough: if uid 1000 opened the session from audit session 4, a peer
    // with uid 1000 and audit session 7 does not match.
    return session && session->binding.operationUUID == operation &&
           session->requestingUID == peer.uid &&
           session->requestingAuditSessionID == peer.auditSession;
  };
}

std::function<bool()> V2ProductReadOnlyProbeRegistry::coreIdleCheck(std::weak_ptr<V2BrokerCore> weakCore) {
  return [weakCore] {
    const auto core = weakCore.lock();
    return core && !core->state().active;
  };
}

// Public members call this before they touch state, since the queue is what keeps requests and
// timer handlers apart. The member's name goes into the message.
void V2ProductReadOnlyProbeRegistry::requireOnQueue(const char* member) const {
  queue_->requireCurrent(std::string("V2ProductReadOnlyProbeRegistry.") + member);
}

// The output is zeroed first, so a failed observation leaves no stale values from this method's
// caller. The configured roots are passed on when their sysfs member is set; otherwise null is
// passed, even if dev is set.
int32_t V2ProductReadOnlyProbeRegistry::observe(const std::string& name,
                                                v2_phaseb_target_observation* out) const {
  std::memset(out, 0, sizeof *out);
  const v2_phaseb_roots* roots = options_.native.roots.sysfs ? &options_.native.roots : nullptr;
  return v2_phaseb_observe_target_at(roots, name.c_str(), out);
}

// These are the same two conditions begin tests, so while this answers false no further probe can
// start.
bool V2ProductReadOnlyProbeRegistry::retirementReady() const {
  requireOnQueue("retirementReady");
  return !active_ && quarantinedOwners_.empty();
}

// Checks run from cheap to costly: the request's shape, the peer's right to ask, the disk's
// identity, and then the claim. The probe is recorded after the last check that can refuse, so a
// refused begin leaves no active probe.
Json V2ProductReadOnlyProbeRegistry::begin(const Json& request, const V2CarrierPeerFacts& peer) {
  requireOnQueue("begin");
  if (options_.retiring()) refuse(Code::invalidRequest);
  if (active_ || !quarantinedOwners_.empty()) refuse(Code::invalidRequest);
  if (!keysExactly(request, {"schema", "operation_uuid", "bsd_locator", "target_token",
                             "target_generation"})) {
    refuse(Code::invalidRequest);
  }
  if (!isSchemaOne(request.at("schema"))) refuse(Code::invalidRequest);
  const std::string* operationText = jsonTextMember(request, "operation_uuid");
  const auto operation = operationText ? Uuid::parse(*operationText) : std::nullopt;
  if (!operation) refuse(Code::invalidRequest);
  const std::string* wholeDisk = jsonTextMember(request, "bsd_locator");
  // The name is later appended to the device directory, so the whole text must match: "sda" and
  // "sdab" pass, while "sda1" and "../sda" are refused.
  static const std::regex wholeDiskPattern("^sd[a-z]+$");
  if (!wholeDisk || !std::regex_match(*wholeDisk, wholeDiskPattern)) refuse(Code::invalidRequest);
  const std::string* token = jsonTextMember(request, "target_token");
  const std::string* generation = jsonTextMember(request, "target_generation");
  if (!token || !generation) refuse(Code::invalidRequest);
  if (!peerPresent(peer)) refuse(Code::invalidRequest);
  // Only the operation the slot bound for this very user's session, or any
  // while the slot binds none.
  const bool bound = options_.boundToPeerSession && options_.boundToPeerSession(*operation, peer);
  if (!bound && !(options_.slotIdle && options_.slotIdle())) refuse(Code::invalidRequest);

  // This observation is the baseline: it is compared once more after the claim and again in
  // finish.
  v2_phaseb_target_observation before{};
  if (observe(*wholeDisk, &before) != 0) refuse(Code::bindingDrift);
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(before);
  // The token and generation are checked before anything is unmounted or claimed, so a refusal
  // here leaves the disk as it was.
  identity.requireBinding(*operation, *token, *generation);
  if (!identity.external() || !identity.nonvirtual() || identity.children().size() != 1) {
    refuse(Code::invalidRequest);
  }
  // Asked before the claim, a mounted disk is a fault of the request. The same question after the
  // claim refuses with productionUnavailable.
  if (v2_phaseb_da_probe_unmounted_at(&options_.native, wholeDisk->c_str()) != 0) {
    refuse(Code::invalidRequest);
  }
  v2_phaseb_da_binding binding{};
  std::memset(&binding, 0, sizeof binding);
  field(operation->lowercase(), binding.operation_uuid);
  field(*token, binding.target_digest);
  field(*generation, binding.generation_digest);
  field(*wholeDisk, binding.whole_disk);
  binding.expected_media_registry_id = identity.mediaRegistryID();
  binding.exact_bytes = identity.exactBytes();
  binding.logical_sector_bytes = identity.logicalSectorBytes();

  v2_phaseb_da_handle* owner = nullptr;
  if (v2_phaseb_da_open_at(&options_.native, &binding, &owner) != 0 || owner == nullptr) {
    refuse(Code::productionUnavailable);
  }
  // Pinned before the claim is attempted, so that Cleanup can hand the process to the quarantine
  // if the release fails.
  std::shared_ptr<PinnedProcess> process = pinned(peer.pid);
  bool recorded = false;
  // Cleanup holds references and so sees the values as they are when begin is left. A path that
  // already released the handle leaves owner null, and nothing more happens. If owner is still
  // set, the plain release is tried, and a handle that survives it is quarantined rather than
  // lost.
  struct Cleanup {
    V2ProductReadOnlyProbeRegistry& registry;
    v2_phaseb_da_handle*& owner;
    bool& recorded;
    std::shared_ptr<PinnedProcess>& process;
    ~Cleanup() {
      if (recorded || owner == nullptr) return;
      const int32_t code = v2_phaseb_da_release(&owner);
      if (code != 0 && owner != nullptr) {
        registry.quarantineIfHeld(code, owner, process);
      }
    }
  } cleanup{*this, owner, recorded, process};

  probeLog().notice("V2_PRODUCT_RO_PROBE event=claim_begin operation=" + operation->uppercase() +
                    " locator=" + *wholeDisk);
  if (v2_phaseb_da_unmount(owner) != 0 || v2_phaseb_da_claim(owner) != 0) {
    refuse(Code::productionUnavailable);
  }
  // A mount may have slipped in between the first check and the claim, so the question is asked
  // again now that the claim is held.
  if (v2_phaseb_da_probe_unmounted_at(&options_.native, wholeDisk->c_str()) != 0) {
    v2_phaseb_da_release_readonly_probe(&owner);
    refuse(Code::productionUnavailable);
  }
  v2_phaseb_target_observation again{};
  // The name could have passed to another disk between the first observation and the claim.
  // Comparing the two ties the claim to the disk whose token was checked.
  if (observe(*wholeDisk, &again) != 0 || v2_phaseb_compare_target(&before, &again) != 0) {
    v2_phaseb_da_release_readonly_probe(&owner);
    refuse(Code::bindingDrift);
  }
  v2_peer_exit_watch* exitWatch = nullptr;
  if (v2_peer_exit_watch_create(peer.pid, &exitWatch) != V2_EXIT_WATCH_CREATED ||
      exitWatch == nullptr) {
    v2_phaseb_da_release_readonly_probe(&owner);
    refuse(Code::productionUnavailable);
  }

  // The broker's own samples, taken while it holds the claim: the finish
  // can then say whether the disk stayed the same, not merely whether the
  // carrier says so.
  std::optional<std::string> samples = sampleDigest(again);
  // The nonce identifies this one probe: finish must quote it, and the time limit's handler
  // carries it.
  const Uuid nonce = Uuid::random();
  active_.emplace(Active{.operation = *operation,
                         .nonce = nonce,
                         .peer = peer,
                         .before = before,
                         .token = *token,
                         .generation = *generation,
                         .wholeDisk = *wholeDisk,
                         .owner = owner,
                         .exitWatch = exitWatch,
                         .process = process,
                         .samplesBefore = std::move(samples)});
  // From here active_ owns the handle, and Cleanup must leave it alone.
  recorded = true;
  watchedPid_.reset();
  const std::weak_ptr<V2ProductReadOnlyProbeRegistry*> weak = self_;
  timeLimit_ = std::make_unique<DispatchTimer>(queue_, [weak, nonce] {
    if (const auto self = weak.lock(); self && *self) (*self)->timeLimitPassed(nonce);
  });
  timeLimit_->startOnce(options_.timeLimit);
  probeLog().notice("V2_PRODUCT_RO_PROBE event=claimed operation=" + operation->uppercase() +
                    " locator=" + *wholeDisk);
  // The device number and sizes travel as decimal text, so a reader that keeps JSON numbers as
  // doubles loses no digits above 9007199254740992.
  return Json{{"accepted", true},
              {"schema", 1},
              {"operation_uuid", operation->lowercase()},
              {"probe_nonce", nonce.lowercase()},
              {"expected_rdev", std::to_string(identity.rawRdev())},
              {"exact_bytes", std::to_string(identity.exactBytes())},
              {"logical_sector", std::to_string(identity.logicalSectorBytes())},
              {"physical_authority", false}};
}

Json V2ProductReadOnlyProbeRegistry::finish(const Json& request, const V2CarrierPeerFacts& peer) {
  requireOnQueue("finish");
  // The whole set of peer facts must equal those of begin, so another process of the same user
  // cannot finish the probe.
  if (!active_ || !(peer == active_->peer)) refuse(Code::invalidRequest);
  if (!keysExactly(request, {"schema", "operation_uuid", "probe_nonce", "transcript",
                             "before_samples", "after_samples"})) {
    refuse(Code::invalidRequest);
  }
  if (!isSchemaOne(request.at("schema"))) refuse(Code::invalidRequest);
  const std::string* operationText = jsonTextMember(request, "operation_uuid");
  const std::string* nonceText = jsonTextMember(request, "probe_nonce");
  // The texts are compared with the lowercase forms begin returned, so the same UUID in capitals
  // is refused.
  if (!operationText || *operationText != active_->operation.lowercase() || !nonceText ||
      *nonceText != active_->nonce.lowercase()) {
    refuse(Code::invalidRequest);
  }
  const Json& transcriptValue = request.at("transcript");
  // The transcript must be a binary value, and its size is tested before it is copied.
  if (!transcriptValue.is_binary() ||
      transcriptValue.get_binary().size() > V2ProbeResult::kMaxTranscriptBytes) {
    refuse(Code::invalidRequest);
  }
  const std::string* beforeSamples = jsonTextMember(request, "before_samples");
  const std::string* afterSamples = jsonTextMember(request, "after_samples");
  // One length test covers both texts, since they must also be equal. A carrier whose own two
  // samples differ is refused here and the probe stays active.
  if (!beforeSamples || !afterSamples || beforeSamples->size() != 64 ||
      *beforeSamples != *afterSamples) {
    refuse(Code::invalidRequest);
  }

  const Bytes transcript(transcriptValue.get_binary().begin(), transcriptValue.get_binary().end());
  // A parse failure is held back until the claim has been released: from here on the probe ends
  // whatever the outcome.
  const auto result = V2ProbeResult::parse(transcript, active_->before.exact_bytes);
  v2_phaseb_target_observation now{};
  const bool same = observe(active_->wholeDisk, &now) == 0 &&
                    v2_phaseb_compare_target(&active_->before, &now) == 0;
  // The disk is observed and sampled while the claim still stands. After endActive someone else
  // could mount or write it, and the comparison would say nothing about the probe.
  const std::optional<std::string> samplesAfter = same ? sampleDigest(now) : std::nullopt;
  const bool samplesUnchanged = active_->samplesBefore && samplesAfter &&
                                *active_->samplesBefore == *samplesAfter && *beforeSamples == *samplesAfter;
  // Copied because endActive destroys active_, and the log line still needs it.
  const Uuid operation = active_->operation;
  const int32_t code = endActive();
  probeLog().notice("V2_PRODUCT_RO_PROBE event=claim_released operation=" + operation.uppercase() +
                    " rc=" + std::to_string(code) + " same=" + (same ? "1" : "0"));
  if (code != 0 || !same || !result) refuse(Code::productionUnavailable);

  Json entries = Json::array();
  std::int64_t dcpLike = 0;
  for (const auto& entry : result->entries) {
    entries.push_back({{"name_hex", entry.nameHex}, {"kind", entry.kind}, {"dcp_like", entry.dcpLike}});
    if (entry.dcpLike) ++dcpLike;
  }
  // An absent number is written as "0", the same text as a measured zero.
  auto number = [](const std::optional<std::uint64_t>& value) {
    return std::to_string(value.value_or(0));
  };
  return Json{{"accepted", true},
              {"schema", 1},
              {"physical_authority", false},
              {"filesystem", result->filesystem.value_or("UNKNOWN")},
              {"probe_status", std::string(V2ProbeResult::rawValue(result->status))},
              {"inspection_scope", "SELECTION_METADATA_OBSERVATION"},
              {"filesystem_health", "NOT_CHECKED_BY_SELECTION"},
              {"error_class", result->errorClass},
              {"device_bytes", number(result->deviceBytes)},
              {"total_bytes", number(result->totalBytes)},
              {"used_bytes", number(result->usedBytes)},
              {"free_bytes", number(result->freeBytes)},
              {"available_bytes", number(result->availableBytes)},
              {"entry_count", result->entries.size()},
              {"dcp_like_count", dcpLike},
              {"entries", entries},
              // Only the broker's own samples, before and after, equal to the
              // carrier's, vouch for an unchanged disk.
              {"bounded_samples_unchanged", samplesUnchanged}};
}

// Needs an active probe. The handle goes to the quarantine before active_ is reset, because the
// reset would drop the last pointer to it. The poll timer is kept while quarantined handles remain
// to be retried.
int32_t V2ProductReadOnlyProbeRegistry::endActive() {
  const int32_t code = v2_phaseb_da_release_readonly_probe(&active_->owner);
  v2_peer_exit_watch_destroy(&active_->exitWatch);
  quarantineIfHeld(code, active_->owner, active_->process);
  active_.reset();
  watchedPid_.reset();
  timeLimit_.reset();
  if (quarantinedOwners_.empty()) exitPoll_.reset();
  return code;
}

// Both signs are needed: a null handle means there is nothing left to hold, whatever the code
// says. The handle is taken by reference and set to null, so that ownership moves and the caller
// cannot release it a second time.
void V2ProductReadOnlyProbeRegistry::quarantineIfHeld(int32_t code, v2_phaseb_da_handle*& handle,
                                                      std::shared_ptr<PinnedProcess> process) {
  if (code == 0 || handle == nullptr) return;
  quarantinedOwners_.push_back({handle, std::move(process)});
  handle = nullptr;
  probeLog().notice("V2_PRODUCT_RO_PROBE event=quarantined_owner rc=" + std::to_string(code));
  startPolling();
}

// An ended connection does not prove that the process is gone, and it may still have the disk
// open. The claim therefore stays while the process is watched. Repeated notices and those for
// other pids change nothing.
void V2ProductReadOnlyProbeRegistry::invalidatePeer(std::int32_t pid) {
  requireOnQueue("invalidatePeer");
  if (!active_ || active_->peer.pid != pid || watchedPid_) return;
  watchedPid_ = pid;
  startPolling();
}

void V2ProductReadOnlyProbeRegistry::startPolling() {
  if (exitPoll_) return;
  const std::weak_ptr<V2ProductReadOnlyProbeRegistry*> weak = self_;
  exitPoll_ = std::make_unique<DispatchTimer>(queue_, [weak] {
    if (const auto self = weak.lock(); self && *self) (*self)->poll();
  });
  exitPoll_->startRepeating(std::chrono::nanoseconds(0), options_.exitPollInterval);
}

void V2ProductReadOnlyProbeRegistry::poll() {
  retryQuarantined();
  if (active_ && watchedPid_ && active_->peer.pid == *watchedPid_) {
    const int32_t state = v2_peer_exit_watch_poll(active_->exitWatch);
    bool gone = state == V2_EXIT_WATCH_EXITED;
    if (state == V2_EXIT_WATCH_ERROR) {
      // The watch cannot tell; the pinned process still can, and the poll
      // goes on until one of them sees the process gone.
      probeLog().notice("V2_PRODUCT_RO_PROBE event=exit_ambiguous operation=" +
                        active_->operation.uppercase());
      // Without a pinned process an error of the watch counts as an exit, since nothing else could
      // ever report one.
      gone = !active_->process || active_->process->hasExited();
    }
    if (gone) {
      const Uuid operation = active_->operation;
      const int32_t code = endActive();
      probeLog().notice("V2_PRODUCT_RO_PROBE event=peer_exit_release operation=" +
                        operation.uppercase() + " rc=" + std::to_string(code));
    }
  }
  const bool watching = active_ && watchedPid_;
  if (!watching && quarantinedOwners_.empty() && exitPoll_) {
    // Cancelling from the timer's own handler is allowed; the object stays
    // until the handler has returned.
    exitPoll_->cancel();
  }
}

void V2ProductReadOnlyProbeRegistry::retryQuarantined() {
  // A session whose release failed is tried again once the process it was
  // claimed for is gone; the disk is never left claimed for a dead probe.
  for (auto it = quarantinedOwners_.begin(); it != quarantinedOwners_.end();) {
    // An entry without a pinned process is tried at each poll.
    if (it->process && !it->process->hasExited()) {
      ++it;
      continue;
    }
    // The read-only release is tried first and the plain one if the handle survives. Success is
    // judged by the handle being null and not by the code, which is merely logged.
    int32_t code = v2_phaseb_da_release_readonly_probe(&it->handle);
    if (code != 0 && it->handle != nullptr) code = v2_phaseb_da_release(&it->handle);
    if (it->handle == nullptr) {
      probeLog().notice("V2_PRODUCT_RO_PROBE event=quarantine_released rc=" + std::to_string(code));
      it = quarantinedOwners_.erase(it);
    } else {
      ++it;
    }
  }
}

// A handler that was already queued may run after its probe ended and another began. The nonce
// keeps it from ending the newer one. The claim ends even if the carrier is still running, and its
// later finish is refused.
void V2ProductReadOnlyProbeRegistry::timeLimitPassed(const Uuid& nonce) {
  if (!active_ || !(active_->nonce == nonce)) return;
  const Uuid operation = active_->operation;
  const int32_t code = endActive();
  probeLog().notice("V2_PRODUCT_RO_PROBE event=time_limit_release operation=" +
                    operation.uppercase() + " rc=" + std::to_string(code));
}

Json V2ProductReadOnlyProbeRegistry::refusalReply(const std::exception& error) {
  return Json{{"accepted", false}, {"reason", error.what()}, {"physical_authority", false}};
}

}  // namespace morve
