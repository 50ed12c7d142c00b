// Retained live descriptors and their closing proofs. The records and the
// proofs share one process-wide list pair under one mutex, held for every
// whole check-and-change, descriptor checks and duplications included.

#include "core/native/retained_descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/kcmp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/native/native_log.h"
#include "platform/crypto.h"
#include "platform/lines.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace {

using morve::UniqueFd;
using morve::writeNativeLine;

// The marker bytes of the two open file descriptions this family hands out:
// far beyond any disk's end and away from the bytes QEMU locks for its own
// image locking (100 to 299), so that no user of a copy touches them by
// accident. Advisory locks do not care about the device's size.
constexpr off_t kRetainedMarker = 0x4D4F525645000000;  // "MORVE" and zeros
constexpr off_t kVerifierMarker = kRetainedMarker + 1;

bool isText(const char* field, std::size_t size, std::size_t length) {
  return length < size && std::memchr(field, 0, size) == field + length;
}

bool isDigestText(const char* field) {
  return isText(field, ALPHA_FD_DIGEST_BYTES, 64) && morve::isLowerHexDigest(std::string_view(field, 64));
}

// The device node's own inode as the kernel names it in its lock lists
// ("MAJ:MIN:INODE", major and minor in hexadecimal). Learnt from the lock
// itself, not from stat, which a stacked filesystem may answer differently.
struct NodeIdentity {
  unsigned int majorNumber = 0;
  unsigned int minorNumber = 0;
  unsigned long long inode = 0;

  bool operator==(const NodeIdentity&) const = default;
};

// Everything a record holds, wiped when the record is freed.
struct RecordState {
  int descriptor;  // -1 once closed
  alpha_fd_binding binding;
  pid_t creatorPid;
  NodeIdentity node;  // of the retained marker's lock
  dev_t statDevice;   // of the retained descriptor's fstat
  ino_t statInode;
  bool handed;
  bool writerRetired;
  bool verifierHanded;
  bool verifierRetired;
  // Compared by address only, never followed.
  const v2_remote_carrier* writerCarrier;
  const v2_remote_carrier* verifierCarrier;
};

struct ProofState {
  alpha_fd_binding binding;
  pid_t closerPid;
};

}  // namespace

struct alpha_live_fd {
  RecordState state{};
  ~alpha_live_fd() { ::explicit_bzero(&state, sizeof state); }
};

struct alpha_fd_closed_proof {
  ProofState state{};
  ~alpha_fd_closed_proof() { ::explicit_bzero(&state, sizeof state); }
};

namespace {

// The records and proofs made by this process. A forked child must not touch
// its parent's lists: another thread may have held the mutex at the fork, and
// the handles are the parent's anyway. The first call in a new process starts
// fresh lists and abandons the inherited ones (never freed: they may be
// mid-change). The parent's handles are then unknown in the child and refused.
class Registry {
 public:
  static Registry& current() {
    static std::atomic<Registry*> active{nullptr};
    const pid_t self = ::getpid();
    Registry* registry = active.load(std::memory_order_acquire);
    if (registry != nullptr && registry->owner_ == self) return *registry;
    auto fresh = std::make_unique<Registry>(self);
    if (active.compare_exchange_strong(registry, fresh.get(), std::memory_order_acq_rel)) {
      return *fresh.release();
    }
    return *registry;  // another thread of this process started them first
  }

  explicit Registry(pid_t owner) : owner_(owner) {}

  std::mutex& mutex() { return mutex_; }

  // The caller holds mutex(). Addresses are compared before anything is read.
  alpha_live_fd* record(const alpha_live_fd* asked) const {
    const auto found = std::find_if(records_.begin(), records_.end(),
                                    [asked](const auto& listed) { return listed.get() == asked; });
    if (found == records_.end() || (*found)->state.creatorPid != ::getpid()) return nullptr;
    return found->get();
  }

  alpha_fd_closed_proof* proof(const alpha_fd_closed_proof* asked) const {
    const auto found = std::find_if(proofs_.begin(), proofs_.end(),
                                    [asked](const auto& listed) { return listed.get() == asked; });
    return found == proofs_.end() ? nullptr : found->get();
  }

  // The caller holds mutex(). Adding never throws once room was made.
  void makeRoomForRecord() { records_.reserve(records_.size() + 1); }
  void makeRoomForProof() { proofs_.reserve(proofs_.size() + 1); }
  alpha_live_fd* add(std::unique_ptr<alpha_live_fd> record) {
    records_.push_back(std::move(record));
    return records_.back().get();
  }
  alpha_fd_closed_proof* add(std::unique_ptr<alpha_fd_closed_proof> proof) {
    proofs_.push_back(std::move(proof));
    return proofs_.back().get();
  }

  // The caller holds mutex(); the taken entry is freed by the caller.
  std::unique_ptr<alpha_live_fd> take(const alpha_live_fd* asked) { return takeFrom(records_, asked); }
  std::unique_ptr<alpha_fd_closed_proof> take(const alpha_fd_closed_proof* asked) {
    return takeFrom(proofs_, asked);
  }

 private:
  template <typename Entry>
  static std::unique_ptr<Entry> takeFrom(std::vector<std::unique_ptr<Entry>>& list, const Entry* asked) {
    const auto found =
        std::find_if(list.begin(), list.end(), [asked](const auto& listed) { return listed.get() == asked; });
    if (found == list.end()) return nullptr;
    std::unique_ptr<Entry> taken = std::move(*found);
    list.erase(found);
    return taken;
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<alpha_live_fd>> records_;
  std::vector<std::unique_ptr<alpha_fd_closed_proof>> proofs_;
};

// ---------------------------------------------------------------------------
// Descriptor check

int32_t checkDescriptor(int fd, const alpha_fd_binding& binding, int expectedAccess, struct stat& status) {
  if (::fstat(fd, &status) != 0) return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  if (!S_ISBLK(status.st_mode)) return ALPHA_LIVE_FD_NOT_DEVICE;
  int32_t device = 0;
  if (!alpha_fd_rdev_encode(status.st_rdev, &device) || device != binding.expected_rdev) {
    return ALPHA_LIVE_FD_WRONG_DEVICE;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  if ((flags & O_ACCMODE) != expectedAccess) return ALPHA_LIVE_FD_NOT_READ_WRITE;
  int logical = 0;
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKSSZGET, &logical) != 0 || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  }
  if (logical <= 0 || static_cast<uint32_t>(logical) != binding.logical_sector_bytes || bytes == 0 ||
      bytes % static_cast<uint64_t>(logical) != 0 || bytes != binding.exact_bytes) {
    return ALPHA_LIVE_FD_WRONG_GEOMETRY;
  }
  return ALPHA_LIVE_FD_OK;
}

int32_t checkRetained(const RecordState& state) {
  struct stat status {};
  return checkDescriptor(state.descriptor, state.binding, O_RDWR, status);
}

// ---------------------------------------------------------------------------
// Markers: an OFD read lock on one byte lives as long as the open file
// description it was taken through, in whatever process its last copy is.

std::optional<std::string> readProcFile(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return fields;
}

std::optional<NodeIdentity> parseNode(std::string_view field) {
  const std::size_t first = field.find(':');
  const std::size_t second = first == std::string_view::npos ? first : field.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  NodeIdentity node;
  if (!parseNumber(field.substr(0, first), node.majorNumber, 16) ||
      !parseNumber(field.substr(first + 1, second - first - 1), node.minorNumber, 16) ||
      !parseNumber(field.substr(second + 1), node.inode)) {
    return std::nullopt;
  }
  return node;
}

// One held OFD lock: "ID: OFDLCK MODE TYPE PID MAJ:MIN:INODE START END".
// Waiters ("ID: -> ...") hold nothing and are not matched.
struct HeldLock {
  NodeIdentity node;
  long long start = 0;
  long long last = 0;
};

std::optional<HeldLock> parseOfdLock(std::string_view line) {
  const std::vector<std::string_view> fields = fieldsOf(line);
  if (fields.size() != 8 || fields[1] != "OFDLCK") return std::nullopt;
  const std::optional<NodeIdentity> node = parseNode(fields[5]);
  HeldLock lock;
  lock.last = std::numeric_limits<long long>::max();
  if (!node || !parseNumber(fields[6], lock.start) || (fields[7] != "EOF" && !parseNumber(fields[7], lock.last))) {
    return std::nullopt;
  }
  lock.node = *node;
  return lock;
}

bool covers(const HeldLock& lock, off_t marker) { return lock.start <= marker && marker <= lock.last; }

// Whether /proc/locks holds an OFD lock of any type on the node covering
// `marker`. A lock that covers the marker without being ours counts too: it
// can only keep a proof from being issued, never make one.
bool markerHeld(std::string_view locks, const NodeIdentity& node, off_t marker) {
  bool held = false;
  for (const std::string_view line : morve::splitLines(locks)) {
    const std::optional<HeldLock> lock = parseOfdLock(line);
    if (lock && lock->node == node && covers(*lock, marker)) held = true;
  }
  return held;
}

// Places the marker on `fd`'s open file description and reads back, from
// the descriptor's own lock list, the node the kernel files it under.
std::optional<NodeIdentity> placeMarker(int fd, off_t marker) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = marker;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return std::nullopt;
  const std::optional<std::string> info = readProcFile("/proc/self/fdinfo/" + std::to_string(fd));
  if (!info) return std::nullopt;
  std::optional<NodeIdentity> node;
  constexpr std::string_view kLockPrefix = "lock:";
  for (const std::string_view line : morve::splitLines(*info)) {
    if (!line.starts_with(kLockPrefix)) continue;
    const std::optional<HeldLock> held = parseOfdLock(line.substr(kLockPrefix.size()));
    if (held && covers(*held, marker)) node = held->node;
  }
  return node;
}

// Whether another descriptor of this process shares the open file
// description of `descriptor`. Nothing when the kernel cannot compare (no
// kcmp): the marker check after the close still stands guard.
std::optional<bool> sharedInThisProcess(int descriptor) {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return std::nullopt;
  const pid_t self = ::getpid();
  std::optional<bool> shared = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) shared = std::nullopt;
      break;
    }
    int other = -1;
    if (!parseNumber(std::string_view(entry->d_name), other) || other == descriptor ||
        other == ::dirfd(listing)) {
      continue;
    }
    const long same = ::syscall(SYS_kcmp, self, self, KCMP_FILE, descriptor, other);
    if (same == 0) {
      shared = true;
      break;
    }
    if (same < 0 && errno != EBADF) {  // EBADF: closed meanwhile
      shared = std::nullopt;
      break;
    }
  }
  ::closedir(listing);
  return shared;
}

enum class Copies { none, open, unknown };

// Whether any copy of the retained or the verifier's descriptor is open
// anywhere, after the record's own descriptor was closed.
Copies copiesAfterClose(const NodeIdentity& node) {
  const std::optional<std::string> locks = readProcFile("/proc/locks");
  if (!locks) return Copies::unknown;
  return markerHeld(*locks, node, kRetainedMarker) || markerHeld(*locks, node, kVerifierMarker) ? Copies::open
                                                                                                  : Copies::none;
}

// Before the record's own descriptor is closed: 0 when closing it can end
// the last copy; 7 when it cannot (another descriptor of this process shares
// it, the verifier's descriptor is still open somewhere, or the retained
// marker is gone, so that its absence later would prove nothing); 6 when
// /proc cannot be read.
int32_t readyToClose(const RecordState& state) {
  if (sharedInThisProcess(state.descriptor) == std::optional<bool>(true)) return ALPHA_LIVE_FD_REFUSED;
  const std::optional<std::string> locks = readProcFile("/proc/locks");
  if (!locks) return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  if (!markerHeld(*locks, state.node, kRetainedMarker) || markerHeld(*locks, state.node, kVerifierMarker)) {
    return ALPHA_LIVE_FD_REFUSED;
  }
  return ALPHA_LIVE_FD_OK;
}

// ---------------------------------------------------------------------------
// Shared steps

bool sameBinding(const RecordState& state, const alpha_fd_binding* binding) {
  return alpha_fd_binding_equal(&state.binding, binding);
}

// Runs `action` on the state of the record `handle` names, under the
// registry's mutex for the whole check-and-change: REFUSED when `handle` is
// no record of this process, SYSTEM_FAILURE when anything throws.
template <typename Action>
int32_t withRecord(const alpha_live_fd* handle, Action action) noexcept {
  try {
    Registry& registry = Registry::current();
    const std::lock_guard<std::mutex> guard(registry.mutex());
    alpha_live_fd* record = registry.record(handle);
    if (record == nullptr) return ALPHA_LIVE_FD_REFUSED;
    return action(record->state);
  } catch (...) {
    return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  }
}

enum class CloseForm { beforeHandoff, afterCarrierExit };

// Close with proof, from the look-up on. The caller checked the arguments
// and, outside the mutex, the carrier's exit.
int32_t closeWithProof(alpha_live_fd** handle, const alpha_fd_binding* binding, CloseForm form,
                       alpha_fd_closed_proof** out) {
  Registry& registry = Registry::current();
  const std::lock_guard<std::mutex> guard(registry.mutex());
  alpha_live_fd* record = registry.record(*handle);
  if (record == nullptr || !sameBinding(record->state, binding)) return ALPHA_LIVE_FD_REFUSED;
  RecordState& state = record->state;
  if (form == CloseForm::beforeHandoff && state.handed) return ALPHA_LIVE_FD_REFUSED;
  if (state.verifierHanded && !state.verifierRetired) return ALPHA_LIVE_FD_REFUSED;
  if (state.descriptor >= 0) {
    const int32_t ready = readyToClose(state);
    if (ready != ALPHA_LIVE_FD_OK) return ready;
  }
  registry.makeRoomForProof();
  auto proof = std::make_unique<alpha_fd_closed_proof>();
  if (state.descriptor >= 0) {
    // Linux frees the descriptor number even when close reports an error:
    // it is never closed again, and the copies decide as always.
    if (::close(std::exchange(state.descriptor, -1)) != 0) return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  }
  switch (copiesAfterClose(state.node)) {
    case Copies::unknown:
      return ALPHA_LIVE_FD_SYSTEM_FAILURE;
    case Copies::open:
      return ALPHA_LIVE_FD_REFUSED;
    case Copies::none:
      break;
  }
  proof->state.binding = state.binding;
  proof->state.closerPid = ::getpid();
  *out = registry.add(std::move(proof));
  registry.take(record);  // wiped and freed here
  *handle = nullptr;
  return ALPHA_LIVE_FD_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Binding

bool alpha_fd_binding_valid(const alpha_fd_binding* binding) {
  return binding != nullptr && isText(binding->operation_uuid, ALPHA_FD_UUID_BYTES, 36) &&
         isDigestText(binding->target_digest) && isDigestText(binding->generation_digest) &&
         binding->expected_rdev != 0 && binding->exact_bytes != 0 &&
         binding->logical_sector_bytes == ALPHA_FD_LOGICAL_SECTOR_BYTES;
}

// Valid text fields end exactly at their last byte, so whole-field
// comparison is text comparison.
bool alpha_fd_binding_equal(const alpha_fd_binding* a, const alpha_fd_binding* b) {
  return alpha_fd_binding_valid(a) && alpha_fd_binding_valid(b) &&
         std::memcmp(a->operation_uuid, b->operation_uuid, ALPHA_FD_UUID_BYTES) == 0 &&
         std::memcmp(a->target_digest, b->target_digest, ALPHA_FD_DIGEST_BYTES) == 0 &&
         std::memcmp(a->generation_digest, b->generation_digest, ALPHA_FD_DIGEST_BYTES) == 0 &&
         a->expected_rdev == b->expected_rdev && a->exact_bytes == b->exact_bytes &&
         a->logical_sector_bytes == b->logical_sector_bytes;
}

bool alpha_fd_binding_names_carrier(const alpha_fd_binding* binding, const v2_carrier_binding* carrier) {
  static_assert(ALPHA_FD_UUID_BYTES == V2_CARRIER_UUID_BYTES && ALPHA_FD_DIGEST_BYTES == V2_CARRIER_DIGEST_BYTES);
  return alpha_fd_binding_valid(binding) && v2_carrier_binding_valid(carrier) &&
         std::memcmp(binding->operation_uuid, carrier->operation_uuid, ALPHA_FD_UUID_BYTES) == 0 &&
         std::memcmp(binding->target_digest, carrier->target_digest, ALPHA_FD_DIGEST_BYTES) == 0 &&
         std::memcmp(binding->generation_digest, carrier->generation_digest, ALPHA_FD_DIGEST_BYTES) == 0;
}

bool alpha_fd_rdev_encode(uint64_t device, int32_t* out) {
  if (out == nullptr) return false;
  *out = 0;
  const uint64_t majorNumber = major(device);
  const uint64_t minorNumber = minor(device);
  if (majorNumber >= (1u << 12) || minorNumber >= (1u << 20)) return false;
  const uint32_t encoded = static_cast<uint32_t>((minorNumber & 0xff) | (majorNumber << 8) |
                                                 ((minorNumber & ~uint64_t{0xff}) << 12));
  *out = static_cast<int32_t>(encoded);
  return true;
}

// ---------------------------------------------------------------------------
// Retained live descriptors

int32_t alpha_live_fd_accept(int32_t fd, const alpha_fd_binding* binding, alpha_live_fd** out) {
  if (out == nullptr) return ALPHA_LIVE_FD_INVALID;
  *out = nullptr;
  if (!alpha_fd_binding_valid(binding) || fd < 0) return ALPHA_LIVE_FD_INVALID;
  try {
    struct stat status {};
    const int32_t checked = checkDescriptor(fd, *binding, O_RDWR, status);
    if (checked != ALPHA_LIVE_FD_OK) return checked;
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return ALPHA_LIVE_FD_SYSTEM_FAILURE;
    const std::optional<NodeIdentity> node = placeMarker(copy.get(), kRetainedMarker);
    if (!node) return ALPHA_LIVE_FD_SYSTEM_FAILURE;
    auto record = std::make_unique<alpha_live_fd>();
    record->state.binding = *binding;
    record->state.creatorPid = ::getpid();
    record->state.node = *node;
    record->state.statDevice = status.st_dev;
    record->state.statInode = status.st_ino;
    Registry& registry = Registry::current();
    const std::lock_guard<std::mutex> guard(registry.mutex());
    registry.makeRoomForRecord();
    record->state.descriptor = copy.release();
    *out = registry.add(std::move(record));
    return ALPHA_LIVE_FD_OK;
  } catch (...) {
    return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  }
}

int32_t alpha_live_fd_revalidate(alpha_live_fd* handle, const alpha_fd_binding* binding) {
  if (handle == nullptr || !alpha_fd_binding_valid(binding)) return ALPHA_LIVE_FD_INVALID;
  return withRecord(handle, [&](const RecordState& state) -> int32_t {
    if (state.descriptor < 0) return ALPHA_LIVE_FD_REFUSED;
    if (!sameBinding(state, binding)) return ALPHA_LIVE_FD_WRONG_DEVICE;
    return checkRetained(state);
  });
}

int32_t alpha_live_fd_dup_for_carrier(alpha_live_fd* handle, const alpha_fd_binding* binding, int32_t* out_fd) {
  if (out_fd == nullptr) return ALPHA_LIVE_FD_INVALID;
  *out_fd = -1;
  if (handle == nullptr || !alpha_fd_binding_valid(binding)) return ALPHA_LIVE_FD_INVALID;
  return withRecord(handle, [&](RecordState& state) -> int32_t {
    if (state.descriptor < 0 || state.handed || !sameBinding(state, binding)) return ALPHA_LIVE_FD_REFUSED;
    const int32_t checked = checkRetained(state);
    writeNativeLine("H8_MASTER_DUP inspect_rc=" + std::to_string(checked) +
                    " role=MASTER_RDWR pid=" + std::to_string(::getpid()));
    if (checked != ALPHA_LIVE_FD_OK) return checked;
    const int copy = ::fcntl(state.descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      writeNativeLine("H8_MASTER_DUP fcntl_errno=" + std::to_string(errno));
      return ALPHA_LIVE_FD_SYSTEM_FAILURE;
    }
    state.handed = true;
    *out_fd = copy;
    return ALPHA_LIVE_FD_OK;
  });
}

int32_t alpha_live_fd_retire_writer(alpha_live_fd* handle, const alpha_fd_binding* binding,
                                    v2_remote_carrier* carrier, const v2_carrier_binding* carrier_binding) {
  if (handle == nullptr || !alpha_fd_binding_names_carrier(binding, carrier_binding) ||
      !v2_remote_carrier_exit_observed(carrier, carrier_binding)) {
    return ALPHA_LIVE_FD_REFUSED;
  }
  return withRecord(handle, [&](RecordState& state) -> int32_t {
    if (state.descriptor < 0 || !sameBinding(state, binding) || !state.handed || state.writerRetired ||
        state.verifierHanded) {
      return ALPHA_LIVE_FD_REFUSED;
    }
    const int32_t checked = checkRetained(state);
    if (checked != ALPHA_LIVE_FD_OK) return checked;
    state.writerRetired = true;
    state.writerCarrier = carrier;
    return ALPHA_LIVE_FD_OK;
  });
}

namespace {

// A read-only reopen of the retained device carrying the reader marker, so
// that the closing proof sees this copy and every duplicate made of it.
int32_t markedReadOnlyReopen(const RecordState& state, int32_t* out_fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(state.descriptor);
  UniqueFd reopened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!reopened) return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  struct stat status {};
  const int32_t reopenChecked = checkDescriptor(reopened.get(), state.binding, O_RDONLY, status);
  if (reopenChecked != ALPHA_LIVE_FD_OK) return reopenChecked;
  if (status.st_dev != state.statDevice || status.st_ino != state.statInode) return ALPHA_LIVE_FD_WRONG_DEVICE;
  const std::optional<NodeIdentity> node = placeMarker(reopened.get(), kVerifierMarker);
  if (!node) return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  if (*node != state.node) return ALPHA_LIVE_FD_WRONG_DEVICE;
  *out_fd = reopened.release();
  return ALPHA_LIVE_FD_OK;
}

}  // namespace

int32_t alpha_live_fd_reopen_readonly(alpha_live_fd* handle, const alpha_fd_binding* binding,
                                      int32_t* out_fd) {
  if (out_fd == nullptr) return ALPHA_LIVE_FD_INVALID;
  *out_fd = -1;
  if (handle == nullptr || !alpha_fd_binding_valid(binding)) return ALPHA_LIVE_FD_INVALID;
  return withRecord(handle, [&](const RecordState& state) -> int32_t {
    if (state.descriptor < 0 || !sameBinding(state, binding) || !state.handed) return ALPHA_LIVE_FD_REFUSED;
    const int32_t checked = checkRetained(state);
    if (checked != ALPHA_LIVE_FD_OK) return checked;
    return markedReadOnlyReopen(state, out_fd);
  });
}

int32_t alpha_live_fd_dup_for_verifier(alpha_live_fd* handle, const alpha_fd_binding* binding,
                                       v2_remote_carrier* carrier, const v2_carrier_binding* carrier_binding,
                                       int32_t* out_fd) {
  if (out_fd == nullptr) return ALPHA_LIVE_FD_INVALID;
  *out_fd = -1;
  if (handle == nullptr || carrier == nullptr || !alpha_fd_binding_names_carrier(binding, carrier_binding) ||
      v2_remote_carrier_poll(carrier, carrier_binding) != V2_REMOTE_CARRIER_RUNNING) {
    return ALPHA_LIVE_FD_INVALID;
  }
  return withRecord(handle, [&](RecordState& state) -> int32_t {
    if (state.descriptor < 0 || !sameBinding(state, binding) || !state.handed || !state.writerRetired ||
        state.verifierHanded || state.verifierRetired || carrier == state.writerCarrier) {
      return ALPHA_LIVE_FD_REFUSED;
    }
    const int32_t checked = checkRetained(state);
    if (checked != ALPHA_LIVE_FD_OK) return checked;
    // A verifier reads; it gets a read-only open file description of its
    // own, never a copy of the writable one.
    int32_t reopened = -1;
    const int32_t made = markedReadOnlyReopen(state, &reopened);
    if (made != ALPHA_LIVE_FD_OK) return made;
    UniqueFd owned(reopened);
    state.verifierHanded = true;
    state.verifierCarrier = carrier;
    *out_fd = owned.release();
    return ALPHA_LIVE_FD_OK;
  });
}

int32_t alpha_live_fd_retire_verifier(alpha_live_fd* handle, const alpha_fd_binding* binding,
                                      v2_remote_carrier* carrier, const v2_carrier_binding* carrier_binding) {
  if (handle == nullptr || !alpha_fd_binding_names_carrier(binding, carrier_binding) ||
      !v2_remote_carrier_exit_observed(carrier, carrier_binding)) {
    return ALPHA_LIVE_FD_REFUSED;
  }
  return withRecord(handle, [&](RecordState& state) -> int32_t {
    const bool rightCarrier =
        state.verifierHanded ? carrier == state.verifierCarrier : carrier != state.writerCarrier;
    if (state.descriptor < 0 || !sameBinding(state, binding) || !state.handed || !state.writerRetired ||
        state.verifierRetired || !rightCarrier) {
      return ALPHA_LIVE_FD_REFUSED;
    }
    state.verifierRetired = true;
    return ALPHA_LIVE_FD_OK;
  });
}

int32_t alpha_live_fd_close_before_handoff(alpha_live_fd** handle, const alpha_fd_binding* binding,
                                           alpha_fd_closed_proof** out) {
  if (out != nullptr) *out = nullptr;
  if (handle == nullptr || *handle == nullptr || out == nullptr || !alpha_fd_binding_valid(binding)) {
    return ALPHA_LIVE_FD_INVALID;
  }
  try {
    return closeWithProof(handle, binding, CloseForm::beforeHandoff, out);
  } catch (...) {
    return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  }
}

int32_t alpha_live_fd_close_after_remote_exit(alpha_live_fd** handle, const alpha_fd_binding* binding,
                                              v2_remote_carrier* carrier,
                                              const v2_carrier_binding* carrier_binding,
                                              alpha_fd_closed_proof** out) {
  if (out != nullptr) *out = nullptr;
  if (handle == nullptr || *handle == nullptr || out == nullptr ||
      !alpha_fd_binding_names_carrier(binding, carrier_binding) ||
      !v2_remote_carrier_exit_observed(carrier, carrier_binding)) {
    return ALPHA_LIVE_FD_REFUSED;
  }
  try {
    return closeWithProof(handle, binding, CloseForm::afterCarrierExit, out);
  } catch (...) {
    return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  }
}

int32_t alpha_live_fd_close_checked(alpha_live_fd** handle, const alpha_fd_binding* binding,
                                    v2_spawned_carrier* carrier, const v2_carrier_binding* carrier_binding,
                                    alpha_fd_closed_proof** out) {
  if (out != nullptr) *out = nullptr;
  if (handle == nullptr || *handle == nullptr || out == nullptr || !alpha_fd_binding_valid(binding)) {
    return ALPHA_LIVE_FD_INVALID;
  }
  if (!alpha_fd_binding_names_carrier(binding, carrier_binding) ||
      !v2_carrier_exit_observed(carrier, carrier_binding)) {
    return ALPHA_LIVE_FD_REFUSED;
  }
  try {
    return closeWithProof(handle, binding, CloseForm::afterCarrierExit, out);
  } catch (...) {
    return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  }
}

int32_t alpha_live_fd_close(alpha_live_fd** handle) {
  if (handle == nullptr) return ALPHA_LIVE_FD_INVALID;
  const alpha_live_fd* asked = std::exchange(*handle, nullptr);
  if (asked == nullptr) return ALPHA_LIVE_FD_REFUSED;
  try {
    std::unique_ptr<alpha_live_fd> taken;
    {
      Registry& registry = Registry::current();
      const std::lock_guard<std::mutex> guard(registry.mutex());
      if (registry.record(asked) == nullptr) return ALPHA_LIVE_FD_REFUSED;
      taken = registry.take(asked);
    }
    // Unlisted, the record is reachable by nobody else: close and free it
    // whatever state it was left in.
    const int descriptor = std::exchange(taken->state.descriptor, -1);
    return descriptor >= 0 && ::close(descriptor) != 0 ? ALPHA_LIVE_FD_SYSTEM_FAILURE : ALPHA_LIVE_FD_OK;
  } catch (...) {
    return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  }
}

int32_t alpha_live_fd_spawn_carrier(alpha_live_fd* handle, const alpha_fd_binding* binding,
                                    const v2_carrier_binding* carrier_binding, const char* path,
                                    const char* const* argv, int32_t child_fd, v2_spawned_carrier** out) {
  if (out == nullptr) return ALPHA_LIVE_FD_INVALID;
  *out = nullptr;
  if (handle == nullptr || child_fd <= 2 || child_fd > morve::kHighestChildDescriptor || argv == nullptr || path == nullptr ||
      !alpha_fd_binding_names_carrier(binding, carrier_binding)) {
    return ALPHA_LIVE_FD_INVALID;
  }
  return withRecord(handle, [&](RecordState& state) -> int32_t {
    if (state.descriptor < 0 || state.handed || !sameBinding(state, binding)) return ALPHA_LIVE_FD_REFUSED;
    const int32_t checked = checkRetained(state);
    if (checked != ALPHA_LIVE_FD_OK) return checked;
    // Above the child's number: a duplicate that happened to get that very
    // number would make the start refuse it.
    const int copy = ::fcntl(state.descriptor, F_DUPFD_CLOEXEC, child_fd + 1);
    if (copy < 0) return ALPHA_LIVE_FD_SYSTEM_FAILURE;
    const int32_t started = v2_carrier_spawn_child_with_fd(path, argv, carrier_binding, copy, child_fd, out);
    const bool copyClosed = ::close(copy) == 0;
    if (started != V2_CARRIER_STARTED || *out == nullptr) {
      // A start that reported success without a record leaves a child we
      // cannot observe: the descriptor counts as handed all the same.
      if (started == V2_CARRIER_STARTED) state.handed = true;
      return ALPHA_LIVE_FD_SYSTEM_FAILURE;
    }
    state.handed = true;
    return copyClosed ? ALPHA_LIVE_FD_OK : ALPHA_LIVE_FD_SYSTEM_FAILURE;
  });
}

// ---------------------------------------------------------------------------
// Closed-descriptor proofs

bool alpha_fd_closed_proof_matches(alpha_fd_closed_proof* proof, const alpha_fd_binding* binding) {
  if (proof == nullptr || !alpha_fd_binding_valid(binding)) return false;
  try {
    Registry& registry = Registry::current();
    const std::lock_guard<std::mutex> guard(registry.mutex());
    const alpha_fd_closed_proof* known = registry.proof(proof);
    return known != nullptr && known->state.closerPid == ::getpid() &&
           alpha_fd_binding_equal(&known->state.binding, binding);
  } catch (...) {
    return false;
  }
}

int32_t alpha_fd_closed_proof_consume(alpha_fd_closed_proof** proof) {
  if (proof == nullptr) return ALPHA_LIVE_FD_INVALID;
  try {
    std::unique_ptr<alpha_fd_closed_proof> taken;
    {
      Registry& registry = Registry::current();
      const std::lock_guard<std::mutex> guard(registry.mutex());
      taken = registry.take(*proof);
    }
    if (!taken) return ALPHA_LIVE_FD_REFUSED;
    *proof = nullptr;
    return ALPHA_LIVE_FD_OK;
  } catch (...) {
    return ALPHA_LIVE_FD_SYSTEM_FAILURE;
  }
}
