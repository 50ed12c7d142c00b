// Peer facts, the isolated receive through the checked relay program, and
// the one-shot descriptor lease.

#include "core/native/descriptor_passing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/native/handle_list.h"
#include "core/native/native_log.h"
#include "platform/clock.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"

using morve::UniqueFd;
using morve::writeNativeLine;

// Lends one open descriptor to one peer process at most once, and takes in such a descriptor on
// the other side. The lender makes a lease from a valid binding and a pinned peer; sending finds
// it in the lease list, uses it up and checks the descriptor and the peer under the list's mutex,
// then sends a copy of the binding with the descriptor once the mutex is free. The receiver has a
// separate relay program take the frame from the socket, then compares the binding with its own
// expectation and examines the descriptor itself.
struct v2_user_fd_lease {
  // The plain facts of the lease, wiped when it is freed.
  struct Facts {
    v2_user_carrier_fd_binding binding;
    uint32_t expectedUid;
    int32_t expectedPid;
    // A forked child inherits a copy of the lease list and would find the lease there too;
    // comparing this pid with getpid() refuses it in the child.
    int32_t creatorPid;
    // 0 until the first admission attempt, then 1 for good. Read and written under the lease
    // list's mutex.
    int32_t used;
  };

  v2_user_fd_lease(const Facts& leaseFacts, morve::PinnedProcess pinnedPeer)
      : facts(leaseFacts), peer(std::move(pinnedPeer)) {}
  // A copy would carry its own `used` flag, and the same loan could then be made twice.
  v2_user_fd_lease(const v2_user_fd_lease&) = delete;
  v2_user_fd_lease& operator=(const v2_user_fd_lease&) = delete;
  // explicit_bzero, because a plain memset just before the object dies may be dropped as a dead
  // store. Facts must stay plain data for this; the pin has its own destructor and so lives
  // outside it.
  ~v2_user_fd_lease() { ::explicit_bzero(&facts, sizeof facts); }

  Facts facts;
  // The expected peer, held since the lease was made.
  morve::PinnedProcess peer;
};

namespace morve {

// Inside a bundle the relay is looked for under the contents folder, otherwise beside the
// executable: "/opt/x/tool" gives "/opt/x/" plus the relay's identifier, as substr keeps the
// slash. A path with no slash names no folder and gives nothing.
std::optional<std::string> relayProgramPath(std::string_view executablePath) {
  std::string path;
  if (const std::optional<std::string> contents = bundleContentsFolder(executablePath)) {
    path = *contents + "/Library/Helpers/" + H4_RELAY_IDENTIFIER;
  } else {
    const std::size_t slash = executablePath.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    path = std::string(executablePath.substr(0, slash + 1)) + H4_RELAY_IDENTIFIER;
  }
  if (path.size() > H4_RELAY_MAX_PATH_BYTES) return std::nullopt;
  return path;
}

}  // namespace morve

namespace {

using LeaseList = morve::HandleList<v2_user_fd_lease>;

// The one-shot receive takes no time limit from its caller, so this one applies.
constexpr uint32_t kReceiveOnceTimeoutMs = 30000;
// How much longer than the caller's deadline the starter reads the relayed
// frame, and waits for the relay before it kills it.
constexpr std::uint64_t kRelayReadGraceMs = 100;
constexpr std::uint64_t kRelayEndGraceMs = 1000;

std::string number(long long value) { return std::to_string(value); }

// The site line of a lease function: where it refused (the source line of
// the refusing check) or admitted. Returns `result`. The line is the
// caller's through __builtin_LINE(), which every supported compiler has
// (clang 14 with libstdc++ 12 has no std::source_location).
int32_t site(const char* name, int32_t result, int line = __builtin_LINE()) noexcept {
  try {
    writeNativeLine(std::string("H8_CHANNEL site=") + name + " rc=" + number(result) + " line=" + number(line) +
                    " pid=" + number(::getpid()));
  } catch (...) {
    // A site line that cannot be written must not change the lease's result.
  }
  return result;
}

// Passes its own caller's line on. Without the `line` parameter, each refusal would be logged with
// the line of this function.
int32_t refuse(int32_t result, int line = __builtin_LINE()) noexcept { return site("REJECT", result, line); }

// ---------------------------------------------------------------------------
// Binding record

bool isText(const char* field, std::size_t size, std::size_t length) {
  // memchr finds the first zero byte, so the text must be exactly `length` long: an earlier zero,
  // a later one or none at all fails. The length test comes first and guarantees room for the zero
  // byte.
  return length < size && std::memchr(field, 0, size) == field + length;
}

bool isDigest(const char (&field)[V2_USER_FD_DIGEST_BYTES]) {
  return isText(field, V2_USER_FD_DIGEST_BYTES, 64) && morve::isLowerHexDigest(std::string_view(field, 64));
}

// A borrower may have either access, a verifier only read-only; an unknown role or access is
// refused.
bool accessAllowed(uint32_t role, uint32_t access) {
  if (role == V2_USER_FD_ROLE_BORROWER) {
    return access == V2_USER_FD_ACCESS_READ_WRITE || access == V2_USER_FD_ACCESS_READ_ONLY;
  }
  return role == V2_USER_FD_ROLE_VERIFIER && access == V2_USER_FD_ACCESS_READ_ONLY;
}

// The texts up to their zero byte, or the whole width of a field that has
// none: what follows the zero byte is no part of the text.
template <std::size_t N>
bool sameText(const char (&a)[N], const char (&b)[N]) {
  // The bound N matters for received records, whose fields may have no zero byte: the comparison
  // cannot run past the field.
  return std::strncmp(a, b, N) == 0;
}

// The descriptor is what the binding lends: opened with exactly the
// binding's access, and the disk's device node or a regular file of the
// binding's size.
bool descriptorMatches(int fd, const v2_user_carrier_fd_binding& binding, int32_t character) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    writeNativeLine("H8_CHANNEL FSTAT_FAIL errno=" + number(errno));
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // A failed fcntl gives -1, which equals neither O_RDONLY nor O_RDWR, so the descriptor is
  // refused below. The mask drops status flags such as O_NONBLOCK, which do not count as access.
  const int mode = flags < 0 ? -1 : (flags & O_ACCMODE);
  const int expectedMode = binding.access == V2_USER_FD_ACCESS_READ_ONLY ? O_RDONLY : O_RDWR;
  writeNativeLine("H8_CHANNEL FD_CHECK mode=" + number(mode) + " expected_mode=" + number(expectedMode) +
                  " observed_rdev=" + std::to_string(static_cast<unsigned long long>(status.st_rdev)) + " expected_rdev=" +
                  std::to_string(static_cast<unsigned long long>(binding.expected_rdev)) + " character=" + number(character));
  if (mode != expectedMode) return false;
  // A device is judged by its device number and not by size, since st_size does not give a block
  // device's capacity. A regular file is judged by its size, and expected_rdev plays no part.
  if (character == V2_USER_FD_DEVICE) {
    return S_ISBLK(status.st_mode) && static_cast<uint64_t>(status.st_rdev) == binding.expected_rdev;
  }
  if (character == V2_USER_FD_REGULAR_FILE) {
    return S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) == binding.expected_bytes;
  }
  // Any other kind is refused. The sending side does not check `character` earlier, so an unknown
  // value there also uses up the lease.
  return false;
}

// ---------------------------------------------------------------------------
// Isolated receive

struct IsolatedReceipt {
  int32_t result = H4_RELAY_OK;
  // Room for the largest frame; a receive fills only the first `length` bytes and the rest stay
  // zero.
  std::array<std::uint8_t, H4_RELAY_MAX_FRAME_BYTES> body{};
  UniqueFd descriptor;
  std::size_t descriptorCount = 0;
};

// Starts from a fresh receipt, so a failure carries no descriptor and no body bytes.
IsolatedReceipt failed(int32_t result) {
  IsolatedReceipt receipt;
  receipt.result = result;
  return receipt;
}

// The relay file located from this program's own file and checked against
// the installed code manifest; the descriptor is the checked file itself.
UniqueFd openCheckedRelay(std::string& path) {
  const std::optional<std::string> located = morve::relayProgramPath(morve::currentExecutablePath());
  // An empty descriptor means that no path could be formed. Loading the key or the manifest may
  // throw instead, so the caller must handle both.
  if (!located) return UniqueFd();
  path = *located;
  // Key and manifest are loaded on each call, so the relay is checked against what is installed at
  // that moment.
  const morve::CodeVerifyingKey key = morve::loadCodeVerifyingKey(morve::codeVerifyingKeyPath());
  const morve::VerifiedCodeManifest manifest =
      morve::VerifiedCodeManifest::load(morve::installedCodeManifestPath(), key);
  return morve::openCheckedProgram(path, manifest,
                                   {.identifier = H4_RELAY_IDENTIFIER, .teamIdentifier = std::string(morve::kTeamIdentifier)});
}

// The relay's result once it ended; a relay still running at the deadline
// is killed and counts as a time-out.
int32_t awaitRelay(morve::ChildProcess& relay, std::uint64_t deadline) {
  std::optional<morve::ExitStatus> status;
  try {
    status = relay.waitUntil(deadline);
  } catch (const morve::ProcessError&) {
    // A failed wait is treated like a relay that is still running: it is killed and reaped below,
    // rather than left behind.
    status.reset();
  }
  if (!status) {
    try {
      relay.signal(SIGKILL);
      relay.wait();
    } catch (const morve::ProcessError&) {
      // The owner's destructor makes the last attempt to reap it.
    }
    return H4_RELAY_TIMED_OUT;
  }
  // A relay ended by a signal has no exit status of its own to report.
  if (status->kind == morve::ExitStatus::Kind::signaled) return H4_RELAY_SYSTEM_ERROR;
  // The relay's exit statuses are the H4_RELAY codes themselves, so the value needs no
  // translation.
  return status->value;
}

// With a call at uptime 1000 ms and a timeout of 500, the deadline is 1500: the first wait ends by
// then, the relayed frame is read until 1600 and the relay is awaited until 2500. The graces let a
// relay that finishes near the deadline still deliver its frame and its exit status.
IsolatedReceipt receiveThroughRelay(int socket, std::size_t length, uint32_t timeoutMs) {
  const std::uint64_t deadline = morve::uptimeMilliseconds() + timeoutMs;
  // The relay is started only once something has come to relay.
  if (const int32_t waited = morve::waitForFrame(socket, deadline); waited != H4_RELAY_OK) return failed(waited);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failed(H4_RELAY_SYSTEM_ERROR);
  UniqueFd ours(pair[0]);
  UniqueFd relays(pair[1]);
  std::string path;
  UniqueFd program;
  try {
    program = openCheckedRelay(path);
  } catch (...) {
    return failed(H4_RELAY_SYSTEM_ERROR);
  }
  if (!program) return failed(H4_RELAY_SYSTEM_ERROR);
  morve::SpawnRequest request;
  // The relay is given the whole timeout again, though part of it may have gone in the wait above;
  // the starter keeps to its own deadline plus the graces.
  request.arguments = {path, std::to_string(length), std::to_string(timeoutMs)};
  request.environment = morve::minimalEnvironment();
  // The relay sees the caller's socket as descriptor 3 and its end of the pair as 4.
  request.descriptors = {{.childFd = 3, .parentFd = socket}, {.childFd = 4, .parentFd = relays.get()}};
  // Started from the checked descriptor and not from `path`, so replacing the file at that path
  // after the check does not change what runs.
  morve::ChildProcess relay = morve::ChildProcess::spawnExecutable(program.get(), request);
  // The relay must be the sole holder of its end. With a copy open here, a relay that died without
  // sending would not show as a closed peer, and the read would last until its deadline.
  relays.reset();
  program.reset();

  IsolatedReceipt receipt;
  morve::FrameReceipt frame =
      morve::receiveFrame(ours.get(), std::span(receipt.body.data(), length), deadline + kRelayReadGraceMs);
  // Closed before the wait, so that a relay still writing gets an error instead of blocking on a
  // full socket.
  ours.reset();
  const int32_t relayResult = awaitRelay(relay, deadline + kRelayEndGraceMs);
  // The relay's verdict comes first: even a complete frame is dropped when the relay reports a
  // failure, and its descriptor is closed with `frame`.
  if (relayResult != H4_RELAY_OK) return failed(relayResult);
  // The relay may end well and the frame still have failed on this side, so its own result is
  // passed on.
  receipt.result = frame.result;
  receipt.descriptor = std::move(frame.descriptor);
  receipt.descriptorCount = frame.descriptorCount;
  return receipt;
}

// ---------------------------------------------------------------------------
// Leases

std::optional<morve::PinnedProcess> pinPeer(int32_t pid, std::optional<uint64_t> startTicks) {
  // Without start ticks the pin rests on the pid alone and takes whichever process has it now. A
  // failed pin becomes an empty result, which refuses the lease.
  try {
    return startTicks ? morve::PinnedProcess::pin(pid, *startTicks) : morve::PinnedProcess::pin(pid);
  } catch (...) {
    return std::nullopt;
  }
}

int32_t createLease(const v2_user_carrier_fd_binding* binding, uint32_t expectedUid, int32_t expectedPid,
                    std::optional<uint64_t> startTicks, v2_user_fd_lease** out) {
  if (out == nullptr) return refuse(V2_USER_FD_LEASE_INVALID);
  *out = nullptr;
  if (!v2_user_carrier_fd_binding_valid(binding)) return refuse(V2_USER_FD_LEASE_INVALID);
  // Root is not accepted as a peer, nor are pid 1, 0 and negative pids.
  if (expectedUid == 0 || expectedPid <= 1) return refuse(V2_USER_FD_LEASE_INVALID);
  std::optional<morve::PinnedProcess> peer = pinPeer(expectedPid, startTicks);
  if (!peer) return refuse(V2_USER_FD_LEASE_INVALID);
  try {
    // The binding is copied, so the caller may change or free its own record afterwards.
    v2_user_fd_lease::Facts facts{.binding = *binding,
                                  .expectedUid = expectedUid,
                                  .expectedPid = expectedPid,
                                  .creatorPid = ::getpid(),
                                  .used = 0};
    // The record goes out as it is: its padding is ours to zero.
    std::memset(facts.binding.padding, 0, sizeof facts.binding.padding);
    auto lease = std::make_unique<v2_user_fd_lease>(facts, std::move(*peer));
    LeaseList& list = LeaseList::current();
    // Taken only once the lease is built, so other leases are not held up by the allocation.
    const std::lock_guard lock(list.mutex());
    *out = list.add(std::move(lease));
    return V2_USER_FD_LEASE_CREATED;
  } catch (...) {
    // Whatever is thrown in this block gets this one result. `*out` is still null then, as it is
    // set by the last step.
    return refuse(V2_USER_FD_LEASE_NO_MEMORY);
  }
}

// The socket's peer is the expected user and the pinned process, still
// running under its pid.
int32_t checkPeer(int socket, const v2_user_fd_lease& lease) {
  morve::PeerCredentials peer;
  try {
    peer = morve::socketPeerCredentials(socket);
  } catch (...) {
    writeNativeLine("H8_CHANNEL PEERCRED rc=-1 errno=" + number(errno) +
                    " len=0 uid=0 expected_uid=" + number(lease.facts.expectedUid));
    return site("PEERCRED_REJECT", V2_USER_FD_PEER_REFUSED);
  }
  writeNativeLine("H8_CHANNEL PEERCRED rc=0 errno=0 len=" + number(sizeof(ucred)) + " uid=" + number(peer.uid) +
                  " expected_uid=" + number(lease.facts.expectedUid));
  if (peer.uid != lease.facts.expectedUid) return site("PEERCRED_REJECT", V2_USER_FD_PEER_REFUSED);
  writeNativeLine("H8_CHANNEL PEERPID rc=0 errno=0 len=" + number(sizeof(pid_t)) + " pid=" + number(peer.pid) +
                  " expected_pid=" + number(lease.facts.expectedPid));
  if (peer.pid != lease.facts.expectedPid) return site("PEERPID_REJECT", V2_USER_FD_PEER_REFUSED);
  bool running = false;
  try {
    // A matching pid is not enough, because pids are reused: the pin tells whether the process
    // held since the lease was made is still the one running.
    running = lease.peer.state() == morve::PinnedProcessState::running;
  } catch (...) {
    running = false;
  }
  if (!running) return site("PEERPID_REJECT", V2_USER_FD_PEER_REFUSED);
  // Here this code means only that the checks passed; nothing has been sent yet.
  return V2_USER_FD_SENT;
}

// Uses the lease up, then checks the descriptor and the peer; the binding
// to send when both pass. The caller holds the lease list's mutex and
// `lease` is listed, made by this process and not used before.
int32_t admitListedLease(v2_user_fd_lease& lease, int socket, int fd, int32_t character,
                         v2_user_carrier_fd_binding& admitted) {
  // Set before any check, so a failed check uses the lease up as well. Another attempt needs a new
  // lease.
  lease.facts.used = 1;
  if (!descriptorMatches(fd, lease.facts.binding, character)) {
    return refuse(V2_USER_FD_DESCRIPTOR_MISMATCH);
  }
  if (const int32_t peer = checkPeer(socket, lease); peer != V2_USER_FD_SENT) return peer;
  // Copied out because the lease may be destroyed as soon as the mutex is released.
  admitted = lease.facts.binding;
  return V2_USER_FD_SENT;
}

// Outside the lease list's mutex: a peer slow to read holds up only its own
// sender.
int32_t sendBinding(const v2_user_carrier_fd_binding& binding, int socket, int fd) {
  // The record travels as its raw bytes, so both ends must be built with the same layout; the
  // receiver reads exactly its own sizeof.
  const auto* body = reinterpret_cast<const std::uint8_t*>(&binding);
  const bool sent = morve::sendFrame(socket, std::span(body, sizeof binding), fd);
  // Read at once, before building the log line can change errno.
  const int sendError = sent ? 0 : errno;
  writeNativeLine("H8_CHANNEL SENDMSG bytes=" + number(sent ? static_cast<long long>(sizeof binding) : -1) +
                  " expected=" + number(sizeof binding) + " errno=" + number(sendError));
  return sent ? V2_USER_FD_SENT : refuse(V2_USER_FD_SHORT_SEND);
}

int errnoFor(int32_t receiveResult) {
  switch (receiveResult) {
    case H4_RELAY_TIMED_OUT:
      return ETIMEDOUT;
    case H4_RELAY_PEER_CLOSED:
      return ECONNRESET;
    // Also covers H4_RELAY_OK: a frame that arrived whole but had no descriptor, another binding
    // or the wrong descriptor gives EBADMSG.
    default:
      return EBADMSG;
  }
}

}  // namespace

int32_t append_socket_peer(int32_t socket, int32_t* out_pid, uint32_t* out_euid, uint32_t* out_asid) {
  if (out_pid != nullptr) *out_pid = 0;
  if (out_euid != nullptr) *out_euid = 0;
  if (out_asid != nullptr) *out_asid = 0;
  // Checked after the clearing, so the places that were given are zeroed even when another is
  // missing.
  if (out_pid == nullptr || out_euid == nullptr || out_asid == nullptr) return -1;
  try {
    const morve::PeerCredentials peer = morve::socketPeerCredentials(socket);
    *out_pid = peer.pid;
    *out_euid = peer.uid;
    // On this and later failures the pid and uid stay filled in, so callers must go by the return
    // value and not by the out places.
    if (peer.pid <= 1) return -1;
    // Pinned across the read, so that the session read is the peer's and
    // not that of a process that took over its pid.
    const morve::PinnedProcess process = morve::PinnedProcess::pin(peer.pid);
    const std::optional<uint32_t> session = morve::auditSession(peer.pid);
    process.requireRunning();
    *out_asid = session.value_or(morve::kNoAuditSession);
    // Success needs a session that is present and not 0.
    return session && *session != 0 ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

int32_t h4_receive_isolated(int32_t socket, void* body, size_t body_length, uint32_t timeout_ms, int32_t* out_fd,
                            size_t* out_count) {
  if (out_fd != nullptr) *out_fd = -1;
  if (out_count != nullptr) *out_count = 0;
  if (out_fd == nullptr || out_count == nullptr || socket < 0 || body == nullptr || body_length == 0 ||
      body_length > H4_RELAY_MAX_FRAME_BYTES || timeout_ms == 0 || timeout_ms > H4_RELAY_MAX_TIMEOUT_MS) {
    return H4_RELAY_PROTOCOL_VIOLATION;
  }
  try {
    IsolatedReceipt receipt = receiveThroughRelay(socket, body_length, timeout_ms);
    if (receipt.result != H4_RELAY_OK) return receipt.result;
    // The caller's body is written only on success; after any failure it is as it was.
    std::memcpy(body, receipt.body.data(), body_length);
    *out_count = receipt.descriptorCount;
    *out_fd = receipt.descriptor.release();
    return H4_RELAY_OK;
  } catch (...) {
    return H4_RELAY_SYSTEM_ERROR;
  }
}

bool v2_user_carrier_fd_binding_matches(const v2_user_carrier_fd_binding* received,
                                        const v2_user_carrier_fd_binding* expected) {
  if (received == nullptr || expected == nullptr) return false;
  const v2_user_carrier_fd_binding& a = *received;
  const v2_user_carrier_fd_binding& b = *expected;
  // Compared field by field and not with memcmp, because the padding and the bytes behind each
  // text's zero must not count.
  return a.role == b.role && sameText(a.operation_uuid, b.operation_uuid) && sameText(a.nonce, b.nonce) &&
         sameText(a.target_digest, b.target_digest) && sameText(a.generation_digest, b.generation_digest) &&
         sameText(a.profile_digest, b.profile_digest) && sameText(a.manifest_digest, b.manifest_digest) &&
         a.expected_rdev == b.expected_rdev && a.expected_bytes == b.expected_bytes &&
         a.logical_sector_bytes == b.logical_sector_bytes && a.access == b.access;
}

bool v2_user_carrier_fd_binding_valid(const v2_user_carrier_fd_binding* binding) {
  // The null test comes first and guards the rest. expected_rdev is not examined here, so 0
  // passes.
  return binding != nullptr && accessAllowed(binding->role, binding->access) &&
         isText(binding->operation_uuid, V2_USER_FD_UUID_BYTES, 36) &&
         isText(binding->nonce, V2_USER_FD_UUID_BYTES, 36) && isDigest(binding->target_digest) &&
         isDigest(binding->generation_digest) && isDigest(binding->profile_digest) &&
         isDigest(binding->manifest_digest) && binding->expected_bytes != 0 && binding->logical_sector_bytes != 0;
}

int32_t v2_user_fd_lease_create(const v2_user_carrier_fd_binding* binding, uint32_t expected_uid, int32_t expected_pid,
                                v2_user_fd_lease** out) {
  return createLease(binding, expected_uid, expected_pid, std::nullopt, out);
}

int32_t v2_user_fd_lease_create_pinned(const v2_user_carrier_fd_binding* binding, uint32_t expected_uid,
                                       int32_t expected_pid, uint64_t expected_start_ticks, v2_user_fd_lease** out) {
  return createLease(binding, expected_uid, expected_pid, expected_start_ticks, out);
}

int32_t v2_user_fd_send_once(v2_user_fd_lease* lease, int32_t socket, int32_t fd, int32_t character) {
  v2_user_carrier_fd_binding admitted{};
  try {
    LeaseList& list = LeaseList::current();
    // Held from the lookup to the end of the admission: two threads sending the same lease cannot
    // both find it unused, and a destroy cannot free it in between.
    const std::lock_guard lock(list.mutex());
    // The pointer is looked up before it is read, so one that is not listed is refused without
    // being dereferenced.
    v2_user_fd_lease* const listed = lease == nullptr ? nullptr : list.find(lease);
    if (listed == nullptr || listed->facts.creatorPid != ::getpid() || listed->facts.used != 0) {
      return refuse(V2_USER_FD_LEASE_UNUSABLE);
    }
    if (const int32_t admission = admitListedLease(*listed, socket, fd, character, admitted);
        admission != V2_USER_FD_SENT) {
      return admission;
    }
  } catch (...) {
    return refuse(V2_USER_FD_LEASE_UNUSABLE);
  }
  // A failed send does not give the lease back.
  return sendBinding(admitted, socket, fd);
}

int32_t v2_user_fd_receive_once(int32_t socket, const v2_user_carrier_fd_binding* expected, int32_t character,
                                int32_t* out_fd) {
  if (out_fd != nullptr) *out_fd = -1;
  if (out_fd == nullptr || !v2_user_carrier_fd_binding_valid(expected) ||
      (character != V2_USER_FD_REGULAR_FILE && character != V2_USER_FD_DEVICE)) {
    return refuse(V2_USER_FD_RECEIVE_INVALID);
  }
  v2_user_carrier_fd_binding received{};
  int32_t fd = -1;
  std::size_t count = 0;
  const int32_t result = h4_receive_isolated(socket, &received, sizeof received, kReceiveOnceTimeoutMs, &fd, &count);
  // Taken before the log line is built, which may change errno.
  const int errnoSnapshot = errno;
  // Owned from here on, so each refusal below closes the descriptor.
  UniqueFd descriptor(fd);
  writeNativeLine("H8_CHANNEL RECEIVE rc=" + number(result) + " fd_count=" + number(static_cast<long long>(count)) +
                  " errno_snapshot=" + number(errnoSnapshot));
  // The order matters: descriptorMatches runs only once exactly one descriptor has come with the
  // expected binding.
  if (result != H4_RELAY_OK || count != 1 || !v2_user_carrier_fd_binding_matches(&received, expected) ||
      !descriptorMatches(descriptor.get(), *expected, character)) {
    refuse(V2_USER_FD_NOT_ACCEPTED);
    // Set after refuse(), whose logging could overwrite it.
    errno = errnoFor(result);
    return V2_USER_FD_NOT_ACCEPTED;
  }
  site("RECEIVER_ADMISSION_OK", V2_USER_FD_ACCEPTED);
  *out_fd = descriptor.release();
  return V2_USER_FD_ACCEPTED;
}

void v2_user_fd_lease_destroy(v2_user_fd_lease** lease) {
  if (lease == nullptr || *lease == nullptr) return;
  // Declared outside the lock's scope, so the lease is wiped and freed after the mutex is
  // released. A send already admitted is not disturbed, as it works from its own copy.
  std::unique_ptr<v2_user_fd_lease> taken;
  try {
    LeaseList& list = LeaseList::current();
    const std::lock_guard lock(list.mutex());
    taken = list.take(*lease);
  } catch (...) {
    return;
  }
  // Cleared only when the lease was taken from the list; a pointer that is not listed is left as
  // it was.
  if (taken) *lease = nullptr;
}
