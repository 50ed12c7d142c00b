// Exit watches hold the watched process by a pidfd, pinned to its start
// ticks; remote and spawned carrier records sit in process-wide lists, each
// under its own mutex.

#include "core/native/exit_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/native/handle_list.h"
#include "core/native/native_log.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/process_identity.h"

extern char** environ;

namespace {

using morve::ChildProcess;
using morve::PinnedProcess;
using morve::writeNativeLine;

bool isText(const char* field, std::size_t size, std::size_t length) {
  return length < size && std::memchr(field, 0, size) == field + length;
}

// A watch on one process. Its pidfd stays bound to the process it was opened
// for, so the exit is seen even when the pid names another process by then.
class ExitWatch {
 public:
  // Nothing when the process cannot be pinned: no such process, already
  // ended, or its pid reused while it was being pinned.
  static std::optional<ExitWatch> start(int32_t pid, std::optional<uint64_t> expectedStartTicks) noexcept {
    if (pid <= 1) return std::nullopt;
    try {
      PinnedProcess process =
          expectedStartTicks ? PinnedProcess::pin(pid, *expectedStartTicks) : PinnedProcess::pin(pid);
      return ExitWatch(::getpid(), std::move(process));
    } catch (...) {
      return std::nullopt;
    }
  }

  ExitWatch(ExitWatch&&) noexcept = default;
  ExitWatch& operator=(ExitWatch&&) = delete;
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch() { ::explicit_bzero(&facts_, sizeof facts_); }

  bool ofThisProcess() const { return facts_.creatorPid == ::getpid(); }
  bool broken() const { return facts_.broken; }

  int32_t poll() {
    if (!ofThisProcess()) return V2_EXIT_WATCH_ERROR;
    if (facts_.exited) return V2_EXIT_WATCH_EXITED;
    if (facts_.broken) return V2_EXIT_WATCH_ERROR;
    pollfd readiness{.fd = process_.pidfd(), .events = POLLIN, .revents = 0};
    int ready;
    do {
      ready = ::poll(&readiness, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return V2_EXIT_WATCH_ERROR;
    if ((readiness.revents & POLLIN) != 0) {
      facts_.exited = true;
      return V2_EXIT_WATCH_EXITED;
    }
    // A pidfd that reports anything but "readable" no longer watches
    // anything (closed behind our back): it will never see the exit.
    if (readiness.revents != 0) {
      facts_.broken = true;
      return V2_EXIT_WATCH_ERROR;
    }
    return V2_EXIT_WATCH_ALIVE;
  }

  // A duplicate of the pidfd: readable exactly when poll() would see the
  // exit. -1 for another creator, a broken watch or no descriptor left.
  int exitDescriptor() const {
    if (!ofThisProcess() || facts_.broken) return -1;
    return ::fcntl(process_.pidfd(), F_DUPFD_CLOEXEC, 0);
  }

  // Ends the watched process with SIGKILL sent through its pidfd, which
  // names that process and no other. A watch whose pidfd broke pins the
  // process again by its pid and start ticks first: the same process gets a
  // new pidfd; a pid that no longer names it shows that it has ended, which
  // then counts as its observed exit. 0 signalled, 1 exited already, 2 when
  // nothing can be said (another creator, or the process cannot be looked
  // at).
  int32_t terminate() {
    if (!ofThisProcess()) return V2_EXIT_WATCH_ERROR;
    if (facts_.broken) {
      try {
        process_ = PinnedProcess::pin(process_.pid(), process_.startTicks());
        facts_.broken = false;
      } catch (const morve::ProcessIdentityError& error) {
        const auto code = error.code();
        if (code != morve::ProcessIdentityErrorCode::processNotFound &&
            code != morve::ProcessIdentityErrorCode::processEnded &&
            code != morve::ProcessIdentityErrorCode::processReplaced) {
          return V2_EXIT_WATCH_ERROR;
        }
        facts_.broken = false;
        facts_.exited = true;
      } catch (...) {
        return V2_EXIT_WATCH_ERROR;
      }
    }
    const int32_t state = poll();
    if (state != V2_EXIT_WATCH_ALIVE) return state;
    if (::syscall(SYS_pidfd_send_signal, process_.pidfd(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      return V2_EXIT_WATCH_ERROR;
    }
    return V2_EXIT_WATCH_ALIVE;
  }

 private:
  ExitWatch(pid_t creatorPid, PinnedProcess process)
      : facts_{.creatorPid = creatorPid, .exited = false, .broken = false}, process_(std::move(process)) {}

  struct Facts {
    pid_t creatorPid;
    bool exited;
    bool broken;
  } facts_;
  PinnedProcess process_;
};

std::vector<std::string> argumentsOf(const char* const* argv) {
  std::vector<std::string> arguments;
  for (const char* const* argument = argv; *argument != nullptr; ++argument) arguments.emplace_back(*argument);
  return arguments;
}

std::vector<std::string> callerEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return morve::withoutLoaderVariables(environment);
}

// The operation a carrier record serves and the process that made it; wiped
// when the record is freed.
struct CarrierOwner {
  explicit CarrierOwner(const v2_carrier_binding& bound) : binding(bound), creatorPid(::getpid()) {}
  CarrierOwner(const CarrierOwner&) = default;
  CarrierOwner& operator=(const CarrierOwner&) = delete;
  ~CarrierOwner() {
    ::explicit_bzero(&binding, sizeof binding);
    ::explicit_bzero(&creatorPid, sizeof creatorPid);
  }

  // Made by this process for exactly this operation, target and generation.
  bool answersTo(const v2_carrier_binding* asked) const {
    return creatorPid == ::getpid() && v2_carrier_binding_equal(&binding, asked);
  }

  v2_carrier_binding binding;
  pid_t creatorPid;
};

}  // namespace

struct v2_peer_exit_watch {
  ExitWatch watch;
};

struct v2_remote_carrier {
  CarrierOwner owner;
  ExitWatch watch;
};

struct v2_spawned_carrier {
  CarrierOwner owner;
  ChildProcess child;
  // 0, 2 or 3 once the child was reaped or could not be waited for.
  std::optional<int32_t> result;
};

namespace {

using WatchList = morve::HandleList<v2_peer_exit_watch>;
using RemoteCarrierList = morve::HandleList<v2_remote_carrier>;
using SpawnedCarrierList = morve::HandleList<v2_spawned_carrier>;

int32_t createWatch(int32_t peer_pid, std::optional<uint64_t> expectedStartTicks, v2_peer_exit_watch** out) {
  if (out == nullptr) return V2_EXIT_WATCH_ERROR;
  *out = nullptr;
  std::optional<ExitWatch> watch = ExitWatch::start(peer_pid, expectedStartTicks);
  if (!watch) return V2_EXIT_WATCH_ERROR;
  try {
    auto record = std::make_unique<v2_peer_exit_watch>(v2_peer_exit_watch{std::move(*watch)});
    WatchList& list = WatchList::current();
    const std::lock_guard lock(list.mutex());
    *out = list.add(std::move(record));
    return V2_EXIT_WATCH_CREATED;
  } catch (...) {
    return V2_EXIT_WATCH_ERROR;
  }
}

// The caller holds the remote list's mutex and `record` is listed.
int32_t pollListedRemote(v2_remote_carrier* record, const v2_carrier_binding* binding) {
  if (!record->owner.answersTo(binding)) return V2_REMOTE_CARRIER_INVALID;
  return record->watch.poll();
}

bool childNumberAllowed(int32_t fd, int32_t child_fd) {
  return fd >= 0 && child_fd >= 3 && child_fd != fd && child_fd <= morve::kHighestChildDescriptor;
}

int32_t spawnCarrier(const char* path, const char* const* argv, const v2_carrier_binding* binding,
                     std::optional<morve::DescriptorMapping> descriptor, v2_spawned_carrier** out) {
  if (out != nullptr) *out = nullptr;
  if (::geteuid() == 0) return V2_CARRIER_REFUSED;
  if (out == nullptr || path == nullptr || path[0] != '/' || argv == nullptr || argv[0] == nullptr ||
      !v2_carrier_binding_valid(binding)) {
    return V2_CARRIER_INVALID;
  }
  if (descriptor && !childNumberAllowed(descriptor->parentFd, descriptor->childFd)) return V2_CARRIER_INVALID;
  try {
    morve::SpawnRequest request;
    request.arguments = argumentsOf(argv);
    request.environment = callerEnvironment();
    if (descriptor) {
      request.descriptors.push_back(*descriptor);
      // The descriptor may be a disk: a carrier must not keep it open after
      // the broker that lent it is gone.
      request.killWhenParentDies = true;
    }
    ChildProcess child = ChildProcess::spawn(path, request);
    if (child.pid() <= 0) return V2_CARRIER_REFUSED;
    auto record = std::make_unique<v2_spawned_carrier>(
        v2_spawned_carrier{CarrierOwner(*binding), std::move(child), std::nullopt});
    SpawnedCarrierList& list = SpawnedCarrierList::current();
    const std::lock_guard lock(list.mutex());
    *out = list.add(std::move(record));
    return V2_CARRIER_STARTED;
  } catch (...) {
    return V2_CARRIER_REFUSED;
  }
}

// The caller holds the spawned list's mutex and `record` is listed.
int32_t pollListedSpawned(v2_spawned_carrier* record) {
  if (record->result) return *record->result;
  try {
    const std::optional<morve::ExitStatus> status = record->child.poll();
    if (!status) return V2_CARRIER_RUNNING;
    record->result = status->succeeded() ? V2_CARRIER_EXITED_ZERO : V2_CARRIER_EXITED_OTHERWISE;
  } catch (...) {
    record->result = V2_CARRIER_WAIT_ERROR;
  }
  return *record->result;
}

}  // namespace

bool v2_carrier_binding_valid(const v2_carrier_binding* binding) {
  return binding != nullptr && isText(binding->operation_uuid, V2_CARRIER_UUID_BYTES, 36) &&
         isText(binding->target_digest, V2_CARRIER_DIGEST_BYTES, 64) &&
         morve::isLowerHexDigest(std::string_view(binding->target_digest, 64)) &&
         isText(binding->generation_digest, V2_CARRIER_DIGEST_BYTES, 64) &&
         morve::isLowerHexDigest(std::string_view(binding->generation_digest, 64));
}

// Valid fields end exactly at their last byte, so whole-field comparison is
// text comparison.
bool v2_carrier_binding_equal(const v2_carrier_binding* a, const v2_carrier_binding* b) {
  return v2_carrier_binding_valid(a) && v2_carrier_binding_valid(b) &&
         std::memcmp(a->operation_uuid, b->operation_uuid, V2_CARRIER_UUID_BYTES) == 0 &&
         std::memcmp(a->target_digest, b->target_digest, V2_CARRIER_DIGEST_BYTES) == 0 &&
         std::memcmp(a->generation_digest, b->generation_digest, V2_CARRIER_DIGEST_BYTES) == 0;
}

int32_t v2_peer_exit_watch_create(int32_t peer_pid, v2_peer_exit_watch** out) {
  return createWatch(peer_pid, std::nullopt, out);
}

int32_t v2_peer_exit_watch_create_pinned(int32_t peer_pid, uint64_t start_ticks, v2_peer_exit_watch** out) {
  return createWatch(peer_pid, start_ticks, out);
}

int32_t v2_peer_exit_watch_poll(v2_peer_exit_watch* watch) {
  if (watch == nullptr) return V2_EXIT_WATCH_ERROR;
  WatchList& list = WatchList::current();
  const std::lock_guard lock(list.mutex());
  v2_peer_exit_watch* const listed = list.find(watch);
  if (listed == nullptr) return V2_EXIT_WATCH_ERROR;
  return listed->watch.poll();
}

void v2_peer_exit_watch_destroy(v2_peer_exit_watch** watch) {
  if (watch == nullptr || *watch == nullptr) return;
  std::unique_ptr<v2_peer_exit_watch> taken;
  {
    WatchList& list = WatchList::current();
    const std::lock_guard lock(list.mutex());
    taken = list.take(*watch);
  }
  if (taken) *watch = nullptr;
}

int32_t v2_remote_carrier_create(int32_t peer_pid, const v2_carrier_binding* binding, v2_remote_carrier** out) {
  if (out == nullptr) return V2_REMOTE_CARRIER_INVALID;
  *out = nullptr;
  if (peer_pid <= 1 || !v2_carrier_binding_valid(binding)) return V2_REMOTE_CARRIER_INVALID;
  std::optional<ExitWatch> watch = ExitWatch::start(peer_pid, std::nullopt);
  const int32_t watchResult = watch ? V2_EXIT_WATCH_CREATED : V2_EXIT_WATCH_ERROR;
  try {
    writeNativeLine("H8_REMOTE_OWNER watch_rc=" + std::to_string(watchResult) +
                    " peer_pid=" + std::to_string(peer_pid));
  } catch (...) {
    // Even the line's text could not be made; the watch result stands.
  }
  if (!watch) return V2_REMOTE_CARRIER_INVALID;
  try {
    auto record = std::make_unique<v2_remote_carrier>(v2_remote_carrier{CarrierOwner(*binding), std::move(*watch)});
    RemoteCarrierList& list = RemoteCarrierList::current();
    const std::lock_guard lock(list.mutex());
    *out = list.add(std::move(record));
    return V2_REMOTE_CARRIER_CREATED;
  } catch (...) {
    return V2_REMOTE_CARRIER_INVALID;
  }
}

int32_t v2_remote_carrier_poll(v2_remote_carrier* record, const v2_carrier_binding* binding) {
  if (record == nullptr || !v2_carrier_binding_valid(binding)) return V2_REMOTE_CARRIER_INVALID;
  RemoteCarrierList& list = RemoteCarrierList::current();
  const std::lock_guard lock(list.mutex());
  v2_remote_carrier* const listed = list.find(record);
  if (listed == nullptr) return V2_REMOTE_CARRIER_INVALID;
  return pollListedRemote(listed, binding);
}

int32_t v2_remote_carrier_terminate(v2_remote_carrier* record, const v2_carrier_binding* binding) {
  if (record == nullptr || !v2_carrier_binding_valid(binding)) return V2_REMOTE_CARRIER_INVALID;
  RemoteCarrierList& list = RemoteCarrierList::current();
  const std::lock_guard lock(list.mutex());
  v2_remote_carrier* const listed = list.find(record);
  if (listed == nullptr || !listed->owner.answersTo(binding)) return V2_REMOTE_CARRIER_INVALID;
  return listed->watch.terminate();
}

int32_t v2_remote_carrier_exit_descriptor(v2_remote_carrier* record, const v2_carrier_binding* binding,
                                          int32_t* out_fd) {
  if (out_fd == nullptr) return V2_REMOTE_CARRIER_INVALID;
  *out_fd = -1;
  if (record == nullptr || !v2_carrier_binding_valid(binding)) return V2_REMOTE_CARRIER_INVALID;
  RemoteCarrierList& list = RemoteCarrierList::current();
  const std::lock_guard lock(list.mutex());
  v2_remote_carrier* const listed = list.find(record);
  if (listed == nullptr || !listed->owner.answersTo(binding)) return V2_REMOTE_CARRIER_INVALID;
  const int descriptor = listed->watch.exitDescriptor();
  if (descriptor < 0) return V2_REMOTE_CARRIER_INVALID;
  *out_fd = descriptor;
  return V2_REMOTE_CARRIER_CREATED;
}

bool v2_remote_carrier_exit_observed(v2_remote_carrier* record, const v2_carrier_binding* binding) {
  return v2_remote_carrier_poll(record, binding) == V2_REMOTE_CARRIER_EXITED;
}

int32_t v2_remote_carrier_release(v2_remote_carrier** record, const v2_carrier_binding* binding) {
  if (record == nullptr || *record == nullptr || !v2_carrier_binding_valid(binding)) {
    return V2_REMOTE_CARRIER_REFUSED;
  }
  std::unique_ptr<v2_remote_carrier> taken;
  int32_t result = V2_REMOTE_CARRIER_REFUSED;
  {
    RemoteCarrierList& list = RemoteCarrierList::current();
    const std::lock_guard lock(list.mutex());
    v2_remote_carrier* const listed = list.find(*record);
    if (listed == nullptr) return V2_REMOTE_CARRIER_REFUSED;
    const int32_t polled = pollListedRemote(listed, binding);
    if (polled == V2_REMOTE_CARRIER_EXITED) {
      result = V2_REMOTE_CARRIER_RELEASED;
    } else if (!(polled == V2_REMOTE_CARRIER_INVALID && listed->watch.broken() &&
                 listed->owner.answersTo(binding))) {
      return V2_REMOTE_CARRIER_REFUSED;
    }
    // A broken watch will never see the exit; keeping the record would only
    // leak it. It goes, but the answer stays "refused": no exit was observed.
    taken = list.take(*record);
  }
  *record = nullptr;
  return result;
}

int32_t v2_carrier_spawn_child(const char* path, const char* const* argv, const v2_carrier_binding* binding,
                               v2_spawned_carrier** out) {
  return spawnCarrier(path, argv, binding, std::nullopt, out);
}

int32_t v2_carrier_spawn_child_with_fd(const char* path, const char* const* argv,
                                       const v2_carrier_binding* binding, int32_t fd, int32_t child_fd,
                                       v2_spawned_carrier** out) {
  return spawnCarrier(path, argv, binding, morve::DescriptorMapping{.childFd = child_fd, .parentFd = fd}, out);
}

int32_t v2_carrier_poll(v2_spawned_carrier* record, const v2_carrier_binding* binding) {
  if (record == nullptr || !v2_carrier_binding_valid(binding)) return V2_CARRIER_INVALID;
  SpawnedCarrierList& list = SpawnedCarrierList::current();
  const std::lock_guard lock(list.mutex());
  v2_spawned_carrier* const listed = list.find(record);
  if (listed == nullptr || !listed->owner.answersTo(binding)) return V2_CARRIER_UNKNOWN;
  return pollListedSpawned(listed);
}

bool v2_carrier_exit_confirmed(v2_spawned_carrier* record, const v2_carrier_binding* binding) {
  return v2_carrier_poll(record, binding) == V2_CARRIER_EXITED_ZERO;
}

bool v2_carrier_exit_observed(v2_spawned_carrier* record, const v2_carrier_binding* binding) {
  const int32_t polled = v2_carrier_poll(record, binding);
  return polled == V2_CARRIER_EXITED_ZERO || polled == V2_CARRIER_EXITED_OTHERWISE;
}

int32_t v2_carrier_release(v2_spawned_carrier** record) {
  if (record == nullptr || *record == nullptr) return V2_CARRIER_INVALID;
  std::unique_ptr<v2_spawned_carrier> taken;
  {
    SpawnedCarrierList& list = SpawnedCarrierList::current();
    const std::lock_guard lock(list.mutex());
    const v2_spawned_carrier* const listed = list.find(*record);
    if (listed == nullptr || listed->owner.creatorPid != ::getpid() || !listed->result) {
      return V2_CARRIER_UNKNOWN;
    }
    taken = list.take(*record);
  }
  *record = nullptr;
  return V2_CARRIER_RELEASED;
}
