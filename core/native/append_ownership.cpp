// Append ownership records: one process-wide list under one mutex, held for
// the whole of every call, including the calls into the retained live
// descriptor, the disk claim and the remote carrier records (their own
// mutexes are always taken after this one, never before).

#include "core/native/append_ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/native/handle_list.h"
#include "platform/crypto.h"
#include "platform/unique_fd.h"

namespace {

using morve::UniqueFd;

constexpr int32_t kNoPhase = -1;
constexpr int kLowestLentDescriptor = 3;

bool isCanonicalUuidField(const char* field) {
  if (field[36] != '\0') return false;
  for (std::size_t at = 0; at < 36; ++at) {
    const char c = field[at];
    const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isDigestField(const char* field) {
  return field[64] == '\0' && morve::isLowerHexDigest(std::string_view(field, 64));
}

// Everything a record holds, wiped when the record is freed.
struct RecordState {
  ap_key key;
  pid_t creatorPid;
  bool owned;
  int master;  // -1 while none is held
  int lent;    // the broker's copy of the outstanding borrow's descriptor, -1 when none
  int32_t nextPhase;
  int32_t borrowedPhase;
  bool failed;
  bool cancelled;
  int32_t retiredPhases;
  bool cleanupBorrowed;
  bool broken;  // a descriptor or carrier record could not be released; the master is not trusted
  // Something was released, but not cleanly (a carrier record that would not
  // go, a claim release that failed): the close reports it.
  bool releasedUncleanly;
  // The disk vanished while claimed (a pulled stick): its claim went with
  // it, which the receipt says.
  bool targetVanished;
  dev_t device;  // owned file only
  ino_t inode;   // owned file only
  uint64_t size;
  alpha_live_fd* live;
  v2_phaseb_da_handle* claim;
  alpha_fd_binding fdBinding;
  v2_phaseb_da_binding claimBinding;
  alpha_fd_closed_proof* proof;
  v2_remote_carrier* borrower;
  v2_remote_carrier* lastConsumer;
};

}  // namespace

struct ap_record {
  RecordState state{};
  ~ap_record() { ::explicit_bzero(&state, sizeof state); }
};

namespace {

using RecordList = morve::HandleList<ap_record>;

RecordState freshState(const ap_key& key) {
  RecordState state{};
  state.key = key;
  state.creatorPid = ::getpid();
  state.master = -1;
  state.lent = -1;
  state.nextPhase = AP_PHASE_INSPECTOR;
  state.borrowedPhase = kNoPhase;
  return state;
}

// The caller holds the list's mutex. The record `asked` when it is listed,
// of this process and of exactly `key`; `asked` is never read otherwise.
RecordState* lookUp(const RecordList& list, ap_record* asked, const ap_key* key) {
  ap_record* const listed = asked == nullptr ? nullptr : list.find(asked);
  if (!ap_key_valid(key) || listed == nullptr) return nullptr;
  RecordState& state = listed->state;
  if (state.creatorPid != ::getpid() || std::memcmp(&state.key, key, sizeof *key) != 0) return nullptr;
  return &state;
}

bool borrowOutstanding(const RecordState& state) {
  return state.borrowedPhase != kNoPhase || state.lent >= 0 || state.borrower != nullptr;
}

bool isOpenReadWrite(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

bool ownedMasterHolds(const RecordState& state) {
  struct stat status {};
  return state.master >= 0 && ::fstat(state.master, &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_dev == state.device && status.st_ino == state.inode &&
         static_cast<uint64_t>(status.st_size) == state.size && isOpenReadWrite(state.master);
}

bool capturedMasterHolds(const RecordState& state) {
  if (state.live == nullptr || state.claim == nullptr ||
      alpha_live_fd_revalidate(state.live, &state.fdBinding) != ALPHA_LIVE_FD_OK ||
      v2_phaseb_da_claim_continuity(state.claim, &state.claimBinding) != V2_PHASEB_DA_OK) {
    return false;
  }
  if (state.master < 0) return true;
  // The master shares the live descriptor's open file description; this
  // only makes sure its number still names it.
  struct stat status {};
  int32_t device = 0;
  return ::fstat(state.master, &status) == 0 && S_ISBLK(status.st_mode) &&
         alpha_fd_rdev_encode(status.st_rdev, &device) && device == state.fdBinding.expected_rdev &&
         isOpenReadWrite(state.master);
}

bool masterHolds(const RecordState& state) {
  if (state.broken) return false;
  return state.owned ? ownedMasterHolds(state) : capturedMasterHolds(state);
}

bool admitted(const RecordState& state, int32_t phase) {
  if (phase >= AP_PHASE_INSPECTOR && phase <= AP_PHASE_FINAL_READ) {
    return phase == state.nextPhase && !state.failed;
  }
  return phase == AP_PHASE_CLEANUP && state.failed && !state.cleanupBorrowed;
}

// A reader's descriptor: a read-only open file description of its own on
// the master's file, so that nothing it does can write, close-on-exec and
// numbered 3 or above. -1 when it cannot be made or is not that same file.
int reopenReadOnly(int master) {
  const std::string path = "/proc/self/fd/" + std::to_string(master);
  UniqueFd reopened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (reopened && reopened.get() < kLowestLentDescriptor) {
    reopened = UniqueFd(::fcntl(reopened.get(), F_DUPFD_CLOEXEC, kLowestLentDescriptor));
  }
  if (!reopened) return -1;
  struct stat original {};
  struct stat copy {};
  if (::fstat(master, &original) != 0 || ::fstat(reopened.get(), &copy) != 0 ||
      original.st_dev != copy.st_dev || original.st_ino != copy.st_ino ||
      (original.st_mode & S_IFMT) != (copy.st_mode & S_IFMT) || original.st_rdev != copy.st_rdev) {
    return -1;
  }
  const int flags = ::fcntl(reopened.get(), F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return -1;
  return reopened.release();
}

// A reading phase of a captured target gets its read-only copy from the
// live descriptor, marked so that the closing proof sees every copy of it.
int capturedReadOnlyCopy(RecordState& state) {
  int32_t copy = -1;
  if (alpha_live_fd_reopen_readonly(state.live, &state.fdBinding, &copy) != ALPHA_LIVE_FD_OK) return -1;
  if (copy >= kLowestLentDescriptor) return copy;
  const int moved = ::fcntl(copy, F_DUPFD_CLOEXEC, kLowestLentDescriptor);
  ::close(copy);
  return moved;
}

int lendDescriptor(RecordState& state, int32_t phase) {
  if (!ap_phase_reads_only(phase)) return ::fcntl(state.master, F_DUPFD_CLOEXEC, kLowestLentDescriptor);
  return state.live != nullptr ? capturedReadOnlyCopy(state) : reopenReadOnly(state.master);
}

// Takes the writer's duplicate of the live descriptor as a captured
// target's master.
bool takeCapturedMaster(RecordState& state) {
  int32_t taken = -1;
  if (alpha_live_fd_dup_for_carrier(state.live, &state.fdBinding, &taken) != ALPHA_LIVE_FD_OK) return false;
  if (taken < kLowestLentDescriptor) {
    const int moved = ::fcntl(taken, F_DUPFD_CLOEXEC, kLowestLentDescriptor);
    ::close(taken);
    if (moved < 0) return false;
    taken = moved;
  }
  state.master = taken;
  return true;
}

// Gives up the record's hold on a carrier record that would not be released
// (unknown by now, or its watch broke after its exit was seen): keeping it
// would hold nothing back, and a close that waited for it would never end.
// False when it had to be given up.
bool releaseConsumer(RecordState& state, v2_remote_carrier*& consumer) {
  if (consumer == nullptr || v2_remote_carrier_release(&consumer, &state.key.target) == V2_REMOTE_CARRIER_RELEASED) {
    return true;
  }
  consumer = nullptr;
  state.broken = true;
  return false;
}

// Step of the close for a captured target: the live descriptor against a
// proof, then the claim against that proof. False while something is still
// held that a later close may release.
bool releaseCaptured(RecordState& state) {
  if (state.proof == nullptr) {
    if (state.live == nullptr) return state.claim == nullptr;
    const int32_t closed =
        state.lastConsumer != nullptr
            ? alpha_live_fd_close_after_remote_exit(&state.live, &state.fdBinding, state.lastConsumer,
                                                    &state.key.target, &state.proof)
            : alpha_live_fd_close_before_handoff(&state.live, &state.fdBinding, &state.proof);
    if (closed != ALPHA_LIVE_FD_OK) return false;
  }
  if (state.claim != nullptr) {
    const int32_t released =
        state.lastConsumer != nullptr
            ? v2_phaseb_da_release_after_remote_proofs(&state.claim, &state.lastConsumer, &state.key.target,
                                                       &state.proof, &state.fdBinding)
            : v2_phaseb_da_release_before_carrier(&state.claim, &state.proof, &state.fdBinding);
    if (state.claim != nullptr) return false;
    // A vanished disk is released all the same: nothing of it is held any
    // more, and a close refused for it would keep its append open for good.
    if (released == V2_PHASEB_DA_VANISHED) state.targetVanished = true;
    else if (released != V2_PHASEB_DA_OK) state.releasedUncleanly = true;
  }
  // Left behind only when the claim went but the carrier record would not.
  if (state.proof != nullptr) alpha_fd_closed_proof_consume(&state.proof);
  state.proof = nullptr;
  if (state.lastConsumer != nullptr) {
    state.releasedUncleanly = true;
    releaseConsumer(state, state.lastConsumer);
  }
  return true;
}

ap_close_receipt receiptOf(const RecordState& state) {
  ap_close_receipt receipt{};
  receipt.key = state.key;
  const std::time_t now = std::time(nullptr);
  receipt.closed_at = now > 0 ? static_cast<uint64_t>(now) : 0;
  receipt.owned = state.owned ? 1 : 0;
  receipt.retired_phases = state.retiredPhases;
  receipt.cancelled = state.cancelled ? 1 : 0;
  receipt.failed = state.failed ? 1 : 0;
  receipt.consumers_closed = 1;
  receipt.master_closed = 1;
  receipt.da_released = state.owned ? 0 : 1;
  receipt.exlock_released = state.owned ? 0 : 1;
  receipt.target_vanished = state.targetVanished ? 1 : 0;
  return receipt;
}

bool sameIdentity(const v2_phaseb_da_binding& claim, const alpha_fd_binding& fd) {
  return std::memcmp(claim.operation_uuid, fd.operation_uuid, sizeof claim.operation_uuid) == 0 &&
         std::memcmp(claim.target_digest, fd.target_digest, sizeof claim.target_digest) == 0 &&
         std::memcmp(claim.generation_digest, fd.generation_digest, sizeof claim.generation_digest) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported functions

bool ap_phase_reads_only(int32_t phase) {
  return phase == AP_PHASE_INSPECTOR || phase == AP_PHASE_VERIFIER || phase == AP_PHASE_FINAL_READ;
}

bool ap_key_valid(const ap_key* key) {
  return key != nullptr && v2_carrier_binding_valid(&key->target) &&
         isCanonicalUuidField(key->target.operation_uuid) && isCanonicalUuidField(key->attempt) &&
         isDigestField(key->source) && isDigestField(key->profile);
}

int32_t ap_accept_owned(int32_t fd, const ap_key* key, ap_record** out) {
  if (out == nullptr) return AP_INVALID;
  *out = nullptr;
  if (!ap_key_valid(key) || fd < 0) return AP_INVALID;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !isOpenReadWrite(fd)) return AP_INVALID;
  try {
    auto record = std::make_unique<ap_record>();
    UniqueFd master(::fcntl(fd, F_DUPFD_CLOEXEC, kLowestLentDescriptor));
    if (!master) return AP_NO_RESOURCE;
    record->state = freshState(*key);
    record->state.owned = true;
    record->state.device = status.st_dev;
    record->state.inode = status.st_ino;
    record->state.size = static_cast<uint64_t>(status.st_size);
    RecordList& list = RecordList::current();
    const std::lock_guard<std::mutex> guard(list.mutex());
    record->state.master = master.get();
    ap_record* added = list.add(std::move(record));
    master.release();
    *out = added;
    return AP_OK;
  } catch (...) {
    return AP_NO_RESOURCE;
  }
}

int32_t ap_take_captured(alpha_live_fd** live, v2_phaseb_da_handle** claim, const alpha_fd_binding* fd_binding,
                         const v2_phaseb_da_binding* claim_binding, const ap_key* key, ap_record** out) {
  if (out == nullptr) return AP_INVALID;
  *out = nullptr;
  if (::geteuid() != 0 || live == nullptr || *live == nullptr || claim == nullptr || *claim == nullptr ||
      !alpha_fd_binding_valid(fd_binding) || !v2_phaseb_da_binding_valid(claim_binding) || !ap_key_valid(key)) {
    return AP_INVALID;
  }
  if (!alpha_fd_binding_names_carrier(fd_binding, &key->target) || !sameIdentity(*claim_binding, *fd_binding) ||
      claim_binding->exact_bytes != fd_binding->exact_bytes ||
      claim_binding->logical_sector_bytes != fd_binding->logical_sector_bytes) {
    return AP_REFUSED;
  }
  if (alpha_live_fd_revalidate(*live, fd_binding) != ALPHA_LIVE_FD_OK ||
      v2_phaseb_da_claim_continuity(*claim, claim_binding) != V2_PHASEB_DA_OK) {
    return AP_NO_RESOURCE;
  }
  try {
    auto record = std::make_unique<ap_record>();
    record->state = freshState(*key);
    record->state.owned = false;
    record->state.size = fd_binding->exact_bytes;
    record->state.fdBinding = *fd_binding;
    record->state.claimBinding = *claim_binding;
    RecordList& list = RecordList::current();
    const std::lock_guard<std::mutex> guard(list.mutex());
    record->state.live = *live;
    record->state.claim = *claim;
    *out = list.add(std::move(record));
    *live = nullptr;
    *claim = nullptr;
    return AP_OK;
  } catch (...) {
    return AP_NO_RESOURCE;
  }
}

int32_t ap_borrow(ap_record* record, const ap_key* key, int32_t phase, v2_remote_carrier* carrier,
                  int32_t* out_fd) {
  if (out_fd != nullptr) *out_fd = -1;
  try {
    RecordList& list = RecordList::current();
    const std::lock_guard<std::mutex> guard(list.mutex());
    RecordState* state = lookUp(list, record, key);
    if (state == nullptr || out_fd == nullptr || carrier == nullptr) return AP_REFUSED;
    if (borrowOutstanding(*state)) return AP_CONFLICT;
    if (!masterHolds(*state)) {
      // A descriptor of doubtful identity is never lent: the attempt turns
      // to its cleanup instead.
      state->failed = true;
      return AP_REFUSED;
    }
    if (!admitted(*state, phase) ||
        v2_remote_carrier_poll(carrier, &state->key.target) != V2_REMOTE_CARRIER_RUNNING) {
      return AP_CONFLICT;
    }
    state->borrower = carrier;
    state->borrowedPhase = phase;
    if (state->master < 0 && (state->owned || !takeCapturedMaster(*state))) return AP_CONFLICT;
    const int lent = lendDescriptor(*state, phase);
    if (lent < 0) return AP_NO_RESOURCE;
    if (phase == AP_PHASE_CLEANUP) state->cleanupBorrowed = true;
    state->lent = lent;
    *out_fd = lent;
    return AP_OK;
  } catch (...) {
    return AP_NO_RESOURCE;
  }
}

int32_t ap_sender_closed(ap_record* record, const ap_key* key, int32_t fd) {
  try {
    RecordList& list = RecordList::current();
    const std::lock_guard<std::mutex> guard(list.mutex());
    RecordState* state = lookUp(list, record, key);
    if (state == nullptr || state->borrowedPhase == kNoPhase || fd < 0 || fd != state->lent) return AP_REFUSED;
    // Linux frees the number even when close reports an error: it is never
    // closed again, but what the error hid leaves the master untrusted.
    if (::close(std::exchange(state->lent, -1)) != 0) {
      state->broken = true;
      state->failed = true;
      return AP_RELEASE_FAILED;
    }
    return AP_OK;
  } catch (...) {
    return AP_NO_RESOURCE;
  }
}

int32_t ap_finish(ap_record* record, const ap_key* key, int32_t phase, v2_remote_carrier* carrier,
                  int32_t success) {
  try {
    RecordList& list = RecordList::current();
    const std::lock_guard<std::mutex> guard(list.mutex());
    RecordState* state = lookUp(list, record, key);
    if (state == nullptr || carrier == nullptr || (success != 0 && success != 1)) return AP_REFUSED;
    if (state->borrowedPhase == kNoPhase || phase != state->borrowedPhase || carrier != state->borrower ||
        state->lent >= 0 || !v2_remote_carrier_exit_observed(carrier, &state->key.target)) {
      return AP_CONFLICT;
    }
    // A previous carrier record that will not go is given up, and the phase
    // still retired: a borrow left outstanding would keep the attempt from
    // ever closing, and its claim held with it.
    // The previous record's address naming this very carrier means it was
    // freed behind the record's back and the address reused: releasing it
    // now would free the carrier just retired.
    const bool previousReused = state->lastConsumer == carrier;
    if (previousReused) {
      state->lastConsumer = nullptr;
      state->broken = true;
    }
    const bool previousReleased = !previousReused && releaseConsumer(*state, state->lastConsumer);
    if (!previousReleased) state->failed = true;
    state->retiredPhases += 1;
    state->lastConsumer = carrier;
    state->borrower = nullptr;
    state->borrowedPhase = kNoPhase;
    if (success == 0) state->failed = true;
    if (phase <= AP_PHASE_FINAL_READ) {
      state->nextPhase = phase + 1;
      if (phase <= AP_PHASE_VERIFIER && state->cancelled) state->failed = true;
    }
    return previousReleased ? AP_OK : AP_RELEASE_FAILED;
  } catch (...) {
    return AP_NO_RESOURCE;
  }
}

int32_t ap_cancel(ap_record* record, const ap_key* key) {
  try {
    RecordList& list = RecordList::current();
    const std::lock_guard<std::mutex> guard(list.mutex());
    RecordState* state = lookUp(list, record, key);
    if (state == nullptr) return AP_REFUSED;
    state->cancelled = true;
    if (state->borrowedPhase == AP_PHASE_COMMIT) return AP_COMMIT_RUNS_ON;
    if (state->nextPhase <= AP_PHASE_COMMIT) state->failed = true;
    return AP_OK;
  } catch (...) {
    return AP_NO_RESOURCE;
  }
}

int32_t ap_snapshot(ap_record* record, const ap_key* key, ap_state_snapshot* out) {
  if (out != nullptr) *out = ap_state_snapshot{};
  try {
    RecordList& list = RecordList::current();
    const std::lock_guard<std::mutex> guard(list.mutex());
    const RecordState* state = lookUp(list, record, key);
    if (state == nullptr || out == nullptr) return AP_REFUSED;
    out->owned = state->owned ? 1 : 0;
    out->next_phase = state->nextPhase;
    out->borrowed_phase = state->borrowedPhase;
    out->failed = state->failed ? 1 : 0;
    out->cancelled = state->cancelled ? 1 : 0;
    out->identity_valid = masterHolds(*state) ? 1 : 0;
    out->retired_phases = state->retiredPhases;
    out->size = state->size;
    return AP_OK;
  } catch (...) {
    return AP_NO_RESOURCE;
  }
}

int32_t ap_close(ap_record** record, const ap_key* key, ap_close_receipt* out) {
  if (out != nullptr) *out = ap_close_receipt{};
  if (record == nullptr) return AP_REFUSED;
  try {
    // Freed after the mutex is left.
    std::unique_ptr<ap_record> closed;
    RecordList& list = RecordList::current();
    const std::lock_guard<std::mutex> guard(list.mutex());
    RecordState* state = lookUp(list, *record, key);
    if (state == nullptr || out == nullptr) return AP_REFUSED;
    if (borrowOutstanding(*state)) return AP_CONFLICT;
    // Linux frees the number even when close reports an error; the error
    // is reported, but the claim must not stay held for it.
    if (state->master >= 0 && ::close(std::exchange(state->master, -1)) != 0) state->broken = true;
    if (state->owned) {
      releaseConsumer(*state, state->lastConsumer);
    } else if (!releaseCaptured(*state)) {
      return AP_RELEASE_FAILED;
    }
    const bool clean = !state->broken && !state->releasedUncleanly;
    if (clean) *out = receiptOf(*state);
    closed = list.take(*record);
    *record = nullptr;
    return clean ? AP_OK : AP_RELEASE_FAILED;
  } catch (...) {
    return AP_NO_RESOURCE;
  }
}
