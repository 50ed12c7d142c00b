// The authorized open through morve-authopen, the checks that a descriptor
// is the bound disk, the exclusive-lock probes, the broker's acceptance and
// the import of exact-disk rights.

#include "core/native/authorized_open.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/native/descriptor_passing.h"
#include "core/native/handle_list.h"
#include "core/native/native_log.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/codeid.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

// The flags go to the tool as a plain decimal number, so these asserts stop the build if the
// interface constants ever differ from the platform's open flags. The lock probe opens with the
// same flags as a read-only open.
static_assert(V2_PHASEB_AUTHOPEN_FLAGS_READ_WRITE == (O_RDWR | O_NONBLOCK));
static_assert(V2_PHASEB_AUTHOPEN_FLAGS_READ_ONLY == (O_RDONLY | O_NONBLOCK));
static_assert(V2_PHASEB_AUTHOPEN_FLAGS_LOCK_PROBE == (O_RDONLY | O_NONBLOCK));
// formOf copies as many bytes as the service's form type holds out of the external form; equal
// sizes keep that copy inside both buffers.
static_assert(sizeof(AuthorizationExternalForm) == morve::kAuthorizationFormBytes);

using morve::UniqueFd;
using morve::writeNativeLine;

// One imported authorization form, owned by the process-wide list until it is freed or released.
// It cannot be copied, so this object's bytes live in one place, and the destructor wipes them
// with explicit_bzero, which the compiler may not drop as a dead store.
struct v2_phaseb_authorization {
  explicit v2_phaseb_authorization(const AuthorizationExternalForm& imported) : form(imported) {}
  v2_phaseb_authorization(const v2_phaseb_authorization&) = delete;
  v2_phaseb_authorization& operator=(const v2_phaseb_authorization&) = delete;
  ~v2_phaseb_authorization() { ::explicit_bzero(&form, sizeof form); }

  AuthorizationExternalForm form;
};

namespace {

using AuthorizationList = morve::HandleList<v2_phaseb_authorization>;

// recordExit passes both limits to the child's stop call. It runs only after the exchange has
// ended, so this wait comes on top of the reply timeout and a caller can block for the sum.
constexpr std::chrono::milliseconds kToolExitWithin{30000};
constexpr std::chrono::milliseconds kToolTerminateWithin{200};
// The tool's reply byte of a refusal because another open holds the disk.
constexpr uint8_t kBusyReply = EBUSY;

// Callers cast every argument to one of these two types, because a plain int, uint32_t or size_t
// converts equally well to both and the call would be ambiguous.
std::string number(long long value) { return std::to_string(value); }
std::string number(unsigned long long value) { return std::to_string(value); }

// ---------------------------------------------------------------------------
// Paths

std::string_view nameOfDevicePath(const char* path) {
  constexpr std::string_view folder = "/dev/";
  if (path == nullptr) return {};
  // The scan is bounded, so a path without a terminator nearby is read only up to the prefix
  // length plus V2_PHASEB_NAME_BYTES. A longer path comes back cut off, which is why the callers
  // look at the character after the name.
  const std::string_view text(path, ::strnlen(path, folder.size() + V2_PHASEB_NAME_BYTES));
  if (!text.starts_with(folder)) return {};
  return text.substr(folder.size());
}

bool isWholeDiskPath(const char* path) {
  const std::string_view name = nameOfDevicePath(path);
  // The 5 is the length of "/dev/". For "/dev/sda" the name has 3 characters, so index 8 must hold
  // the terminator; in a path cut off by the bounded scan that place holds another character and
  // the path is refused. The test for an empty name comes first, so a null path is never indexed.
  return !name.empty() && path[5 + name.size()] == '\0' && v2_phaseb_is_whole_disk_name(name.data(), name.size());
}

bool isDiskOrPartitionPath(const char* path) {
  const std::string_view name = nameOfDevicePath(path);
  return !name.empty() && path[5 + name.size()] == '\0' &&
         (v2_phaseb_is_whole_disk_name(name.data(), name.size()) ||
          v2_phaseb_is_partition_name(name.data(), name.size()));
}

// The node the device path names, below the system root.
std::optional<std::string> nodePath(const char* path) {
  // An exception from building the path becomes an empty result, which nodeIsBlockDevice treats
  // like a missing node, so the public functions can answer with a result code.
  try {
    return morve::underSystemRoot(path);
  } catch (...) {
    return std::nullopt;
  }
}

// The node at `path` is a block device; its device number in `*device`.
bool nodeIsBlockDevice(const char* path, dev_t* device) {
  const std::optional<std::string> node = nodePath(path);
  struct stat status {};
  // lstat does not follow a symbolic link, so a link put in the node's place fails the block
  // device test even when it points at the right disk. The out value is written only on success.
  if (!node || ::lstat(node->c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return false;
  *device = status.st_rdev;
  return true;
}

bool nodeIsDevice(const char* path, uint64_t expected) {
  dev_t device = 0;
  return nodeIsBlockDevice(path, &device) && device == expected;
}

// The binding stores the device number in a signed 32-bit encoding, so the node's number is
// encoded the same way before the comparison. A number that cannot be encoded counts as a
// mismatch.
bool nodeIsBindingDevice(const char* path, const alpha_fd_binding& binding) {
  dev_t device = 0;
  int32_t encoded = 0;
  return nodeIsBlockDevice(path, &device) && alpha_fd_rdev_encode(device, &encoded) &&
         encoded == binding.expected_rdev;
}

// Asks the open descriptor itself. A node check tells only what the path names at that moment, so
// the session open needs both to tie path and descriptor to one disk.
bool descriptorIsDevice(int fd, uint64_t expected) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISBLK(status.st_mode) && status.st_rdev == expected;
}

// ---------------------------------------------------------------------------
// Descriptor identity

struct Geometry {
  // These defaults stand for a value that could not be read, and geometryMatches refuses flags
  // below 0 and a size of 0. A failed fcntl or ioctl therefore needs no error path of its own.
  int flags = -1;
  uint32_t block = 0;
  uint64_t bytes = 0;
};

Geometry geometryOf(int fd) {
  Geometry geometry;
  geometry.flags = ::fcntl(fd, F_GETFL);
  int block = 0;
  // BLKSSZGET gives the logical sector size as an int, while BLKGETSIZE64 gives the size of the
  // whole device in bytes, not in sectors.
  if (::ioctl(fd, BLKSSZGET, &block) == 0 && block > 0) geometry.block = static_cast<uint32_t>(block);
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) geometry.bytes = bytes;
  return geometry;
}

// The open is `accessMode`, its blocks `blockBytes` long and its size a
// non-zero whole number of them equal to `expectedBytes`.
bool geometryMatches(const Geometry& geometry, int accessMode, uint32_t blockBytes, uint64_t expectedBytes) {
  // With 512-byte blocks, 8,000,000,000 bytes is exactly 15,625,000 blocks and can match, while
  // 8,000,000,100 leaves a rest of 100 and is refused even if the caller expected that size.
  // blockBytes must not be 0, since it is the divisor. The access mode is compared exactly, so a
  // read-write open does not pass for a read-only one.
  return geometry.flags >= 0 && (geometry.flags & O_ACCMODE) == accessMode && geometry.block == blockBytes &&
         geometry.bytes != 0 && geometry.bytes % blockBytes == 0 && geometry.bytes == expectedBytes;
}

// Ties three things to one binding: the node at the path, the device behind the descriptor, and
// the mode, sector size and byte count of the open. Both read-only entry points rely on it, one
// for a descriptor handed in and one for a descriptor just opened.
bool readOnlyDescriptorMatches(int fd, const char* path, const alpha_fd_binding& binding) {
  int32_t encoded = 0;
  struct stat status {};
  return nodeIsBindingDevice(path, binding) && ::fstat(fd, &status) == 0 && S_ISBLK(status.st_mode) &&
         alpha_fd_rdev_encode(status.st_rdev, &encoded) && encoded == binding.expected_rdev &&
         geometryMatches(geometryOf(fd), O_RDONLY, binding.logical_sector_bytes, binding.exact_bytes);
}

// ---------------------------------------------------------------------------
// The tool run

struct ToolReply {
  // Owned from the moment it arrives, so a reply that is later refused closes its descriptor when
  // the ToolReply goes out of scope.
  UniqueFd descriptor;
  // The tool's exit status; a tool ended by a signal counts as 128 plus the
  // signal, never as a success.
  int32_t exitStatus = 0;
  uint8_t body[2] = {0, 0};
  size_t bytes = 0;
  // Kept apart from the descriptor itself, so that openThroughTool can insist on exactly one and
  // probeThroughTool on none.
  size_t descriptors = 0;
};

// The installed tool, checked against the code manifest; the descriptor is
// the checked file itself, which is what runs.
UniqueFd openCheckedTool() {
  // The steps build on each other: the key checks the manifest, and the manifest checks the
  // program. An exception from any of them reaches startTool, which then starts nothing.
  const morve::CodeVerifyingKey key = morve::loadCodeVerifyingKey(morve::codeVerifyingKeyPath());
  const morve::VerifiedCodeManifest manifest =
      morve::VerifiedCodeManifest::load(morve::installedCodeManifestPath(), key);
  return morve::openCheckedProgram(
      morve::authorizedOpenToolPath(), manifest,
      {.identifier = std::string(morve::kAuthorizedOpenToolIdentifier), .teamIdentifier = std::string(morve::kTeamIdentifier)});
}

struct SocketPair {
  UniqueFd ours;
  UniqueFd tools;
};

std::optional<SocketPair> makeSocketPair() {
  int ends[2];
  // The reply carries an open descriptor, which only a Unix domain socket can pass; a pipe could
  // not. Close-on-exec keeps these ends out of other programs this process may start meanwhile,
  // since an extra holder of an end would delay the end of file.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  return SocketPair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Expects a path that runTool has already checked. Such a path begins with "/dev/", so the tool
// cannot take this last argument for an option.
std::optional<morve::ChildProcess> startTool(const char* path, int32_t flags, int toolInput, int toolOutput) {
  try {
    const UniqueFd tool = openCheckedTool();
    morve::SpawnRequest request;
    // The open flags travel as decimal text: on x86 and ARM Linux, O_RDWR | O_NONBLOCK is 2 +
    // 2048, so the argument after "-o" reads "2050".
    request.arguments = {morve::authorizedOpenToolPath(), "-stdoutpipe", "-extauth", "-o", std::to_string(flags),
                         path};
    // Nothing of this process's environment reaches the tool.
    request.environment = {};
    // The tool reads the authorization form on its standard input and answers on its standard
    // output, which is the socket that can carry the descriptor.
    request.descriptors = {{.childFd = 0, .parentFd = toolInput}, {.childFd = 1, .parentFd = toolOutput}};
    return morve::ChildProcess::spawnExecutable(tool.get(), request);
  } catch (...) {
    // A tool that fails its code check, or cannot start, never runs; the
    // reply line of the caller tells the result.
    return std::nullopt;
  }
}

// The form goes out in a single send; a short count is a failure and is not continued.
// MSG_NOSIGNAL turns a tool that has already died into an error return, where SIGPIPE could end
// this process.
bool sendForm(int socket, const AuthorizationExternalForm& form) {
  AuthorizationExternalForm copy = form;
  ssize_t sent;
  do {
    sent = ::send(socket, copy.bytes, sizeof copy.bytes, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  ::explicit_bzero(&copy, sizeof copy);
  return sent == static_cast<ssize_t>(sizeof copy.bytes);
}

int32_t recordExit(morve::ChildProcess& tool) {
  try {
    const morve::ExitStatus status = tool.stop(kToolExitWithin, kToolTerminateWithin);
    // A tool killed by signal 9 yields 137. When the exit cannot be learned the result is 128,
    // which is neither the 0 that an open requires nor the 1 that a busy probe requires, so no
    // caller can take it for an answer.
    return status.kind == morve::ExitStatus::Kind::exited ? status.value : 128 + status.value;
  } catch (...) {
    return 128;
  }
}

int errnoOfReceive(int32_t received) {
  if (received == H4_RELAY_TIMED_OUT) return ETIMEDOUT;
  if (received == H4_RELAY_PEER_CLOSED) return ECONNRESET;
  return EBADMSG;
}

// Runs the tool on `path` with `flags` and collects its reply; the caller
// judges it. 91, 92, 93 (errno ETIMEDOUT, ECONNRESET or EBADMSG) or 0.
int32_t runTool(const AuthorizationExternalForm& form, const char* path, int32_t flags, ToolReply& reply) {
  // Partitions are allowed because the lock probe may aim at one; the functions that open a disk
  // for use have already insisted on a whole-disk path.
  if (!isDiskOrPartitionPath(path)) return V2_PHASEB_AUTHOPEN_INVALID;
  std::optional<SocketPair> input = makeSocketPair();
  std::optional<SocketPair> output = makeSocketPair();
  if (!input || !output) return V2_PHASEB_AUTHOPEN_START_FAILED;
  std::optional<morve::ChildProcess> tool = startTool(path, flags, input->tools.get(), output->tools.get());
  // The parent must drop its copies of the tool's ends right after the start. While it held the
  // output end, a tool that died without answering would look merely slow, and the receive would
  // run into its timeout rather than see the peer close.
  input->tools.reset();
  output->tools.reset();
  if (!tool) return V2_PHASEB_AUTHOPEN_START_FAILED;

  const bool sent = sendForm(input->ours.get(), form);
  // Closing our end after the form gives the tool an end of file on its input.
  input->ours.reset();
  // This value stands when the form could not be sent: the receive is skipped, and the run ends as
  // a failed exchange with errno EBADMSG.
  int32_t received = H4_RELAY_PROTOCOL_VIOLATION;
  if (sent) {
    int32_t fd = -1;
    received = h4_receive_isolated(output->ours.get(), reply.body, sizeof reply.body,
                                   V2_PHASEB_AUTHOPEN_REPLY_TIMEOUT_MS, &fd, &reply.descriptors);
    // The descriptor is adopted before the result is looked at, so one that arrives with a failed
    // receive is closed too.
    reply.descriptor.reset(fd);
    if (received == H4_RELAY_OK) reply.bytes = sizeof reply.body;
  }
  output->ours.reset();
  // The child is collected on both the good and the failed exchange, after both of our socket ends
  // are closed, so a tool still using them meets a closed peer and does not wait for us.
  reply.exitStatus = recordExit(*tool);
  if (received != H4_RELAY_OK) {
    // Set last, because closing the socket and stopping the child may change errno, and
    // openThroughTool reads it straight after the return.
    errno = errnoOfReceive(received);
    return V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED;
  }
  return V2_PHASEB_AUTHOPEN_OK;
}

// The line is written before the reply is judged, so refused replies show up as well. Its rc is
// the result of the run alone: rc=0 with child_exit=1 is a completed exchange that openThroughTool
// then turns into a failure. The authorization form is not part of it.
void writeReplyLine(int32_t result, int errnoSnapshot, const ToolReply& reply) {
  writeNativeLine("H6_AUTHOPEN_REPLY pid=" + number(static_cast<long long>(::getpid())) +
                  " uid=" + number(static_cast<long long>(::getuid())) + " rc=" + number(static_cast<long long>(result)) +
                  " errno_snapshot=" + number(static_cast<long long>(errnoSnapshot)) +
                  " child_exit=" + number(static_cast<long long>(reply.exitStatus)) +
                  " body0=" + number(static_cast<unsigned long long>(reply.body[0])) +
                  " body1=" + number(static_cast<unsigned long long>(reply.body[1])) +
                  " bytes=" + number(static_cast<unsigned long long>(reply.bytes)) +
                  " descriptors=" + number(static_cast<unsigned long long>(reply.descriptors)) +
                  " fd_present=" + number(static_cast<long long>(reply.descriptor.valid() ? 1 : 0)));
}

// Runs the tool for an open and keeps only a successful reply's descriptor:
// 0 with it in `opened`, or the run's failure, or 93 for any other reply.
int32_t openThroughTool(const AuthorizationExternalForm& form, const char* path, int32_t flags, UniqueFd& opened) {
  ToolReply reply;
  const int32_t run = runTool(form, path, flags, reply);
  // Taken at once and put back after the log line, since writing the line may itself change errno
  // and callers may read the cause of a failed exchange.
  const int errnoSnapshot = errno;
  writeReplyLine(run, errnoSnapshot, reply);
  errno = errnoSnapshot;
  if (run != V2_PHASEB_AUTHOPEN_OK) return run;
  // Success has one exact shape: exit status 0, two body bytes both 0, and one descriptor that was
  // really received. Anything else, such as exit 0 with two descriptors, drops the reply and
  // closes the descriptor kept in it.
  if (reply.exitStatus != 0 || reply.body[0] != 0 || reply.body[1] != 0 || reply.bytes != 2 ||
      reply.descriptors != 1 || !reply.descriptor) {
    return V2_PHASEB_AUTHOPEN_EXCHANGE_FAILED;
  }
  opened = std::move(reply.descriptor);
  return V2_PHASEB_AUTHOPEN_OK;
}

// 0 only when the tool's open of `path` was refused as busy.
int32_t probeThroughTool(const AuthorizationExternalForm& form, const char* path) {
  // A tool that fails to start, times out or gives an unexpected answer ends as not busy, just
  // like an open that succeeded. The probe thus reports the lock as held only on positive proof:
  // exit status 1, body bytes 0 and EBUSY (16 on Linux), and no descriptor.
  ToolReply reply;
  const int32_t run = runTool(form, path, V2_PHASEB_AUTHOPEN_FLAGS_LOCK_PROBE, reply);
  // An open that succeeded disproves the lock; its descriptor goes at once.
  const bool gotDescriptor = reply.descriptor.valid();
  reply.descriptor.reset();
  const bool busy = run == V2_PHASEB_AUTHOPEN_OK && reply.exitStatus == 1 && reply.bytes == 2 &&
                    reply.body[0] == 0 && reply.body[1] == kBusyReply && reply.descriptors == 0 && !gotDescriptor;
  return busy ? V2_PHASEB_AUTHOPEN_OK : V2_PHASEB_AUTHOPEN_NOT_BUSY;
}

// ---------------------------------------------------------------------------
// Rights

template <std::size_t N>
std::string_view boundedName(const char (&field)[N]) {
  return std::string_view(field, ::strnlen(field, N));
}

// A null name becomes an empty view. A name with no terminator within the bound comes back exactly
// V2_PHASEB_NAME_BYTES long, which the callers that check disk and partition names refuse as too
// long.
std::string_view boundedName(const char* name) {
  return name == nullptr ? std::string_view() : std::string_view(name, ::strnlen(name, V2_PHASEB_NAME_BYTES));
}

bool isPartitionOf(std::string_view partition, std::string_view whole) {
  // The prefix alone is not enough: "sdaa1" starts with "sda" but belongs to the disk "sdaa". The
  // character after the whole-disk name must be a digit, so "sda1" passes for "sda" and "sdaa1"
  // does not.
  return v2_phaseb_is_partition_name(partition.data(), partition.size()) && partition.starts_with(whole) &&
         partition.size() > whole.size() && partition[whole.size()] >= '0' && partition[whole.size()] <= '9';
}

bool appendRight(v2_phaseb_exact_rights& rights, const std::string& right) {
  // A right as long as the field is refused too, because the terminator needs the last byte.
  // Nothing is changed on a refusal, and the count is raised only once the name is complete.
  if (rights.count >= V2_PHASEB_MAX_EXACT_RIGHTS || right.size() >= V2_PHASEB_RIGHT_BYTES) return false;
  std::memcpy(rights.names[rights.count], right.data(), right.size());
  rights.names[rights.count][right.size()] = '\0';
  ++rights.count;
  return true;
}

int32_t buildRights(std::string_view whole, const char* const* partitions, size_t count,
                    v2_phaseb_exact_rights& out) {
  // A null partition list is fine only with a count of 0, which yields just the two rights for the
  // whole disk.
  if (!v2_phaseb_is_whole_disk_name(whole.data(), whole.size()) || count > V2_PHASEB_MAX_RIGHTS_PARTITIONS ||
      (count != 0 && partitions == nullptr)) {
    return V2_PHASEB_RIGHTS_INVALID;
  }
  const std::string wholePath = "/dev/" + std::string(whole);
  // The order is fixed: read-only for the whole disk, read-only for each partition in the caller's
  // order, then read-write for the whole disk. A disk "sda" with "sda1" and "sda2" gives four
  // rights, of which only the last allows writing; no partition gets a read-write right.
  if (!appendRight(out, morve::readOnlyRight(wholePath))) return V2_PHASEB_RIGHTS_INVALID;
  std::vector<std::string_view> seen;
  for (size_t index = 0; index < count; ++index) {
    const std::string_view partition = boundedName(partitions[index]);
    if (partition.size() >= V2_PHASEB_NAME_BYTES || !isPartitionOf(partition, whole)) return V2_PHASEB_RIGHTS_INVALID;
    // A partition named twice refuses the whole request; it is not skipped. The views in the list
    // point into the caller's strings, which must stay unchanged during the call.
    for (const std::string_view earlier : seen) {
      if (earlier == partition) return V2_PHASEB_RIGHTS_INVALID;
    }
    seen.push_back(partition);
    if (!appendRight(out, morve::readOnlyRight("/dev/" + std::string(partition)))) return V2_PHASEB_RIGHTS_INVALID;
  }
  return appendRight(out, morve::readWriteRight(wholePath)) ? V2_PHASEB_RIGHTS_OK : V2_PHASEB_RIGHTS_INVALID;
}

morve::AuthorizationForm formOf(const AuthorizationExternalForm& form) {
  morve::AuthorizationForm bytes{};
  std::memcpy(bytes.data(), form.bytes, bytes.size());
  return bytes;
}

int32_t importResult(morve::AuthorizationVerdict verdict) {
  switch (verdict) {
    case morve::AuthorizationVerdict::granted:
      return V2_PHASEB_RIGHTS_OK;
    case morve::AuthorizationVerdict::rightNotHeld:
      return V2_PHASEB_RIGHTS_NOT_HELD;
    case morve::AuthorizationVerdict::invalidRequest:
      return V2_PHASEB_RIGHTS_INVALID;
    // Any verdict not named above counts as a refused form, so a verdict added later cannot turn
    // into a grant by accident.
    default:
      return V2_PHASEB_RIGHTS_FORM_REFUSED;
  }
}

// Asks the authorization service whether the form holds all the listed rights. An exception
// derived from std::exception during the request counts as a refused form, and the working copy of
// the form is wiped after the request whether it succeeded or failed.
int32_t confirmRights(const AuthorizationExternalForm& form, const v2_phaseb_exact_rights& rights) {
  std::vector<std::string> names;
  for (size_t index = 0; index < rights.count; ++index) {
    const std::string_view right = boundedName(rights.names[index]);
    // Only rights in the open-file family may be asked about here; any other name ends the check
    // before the service is contacted.
    if (right.size() >= V2_PHASEB_RIGHT_BYTES || !right.starts_with("sys.openfile.")) {
      return V2_PHASEB_RIGHTS_INVALID;
    }
    names.emplace_back(right);
  }
  morve::AuthorizationForm bytes = formOf(form);
  int32_t result = V2_PHASEB_RIGHTS_FORM_REFUSED;
  try {
    result = importResult(morve::AuthorizationClient().confirmRights(bytes, names));
  } catch (const std::exception&) {
    result = V2_PHASEB_RIGHTS_FORM_REFUSED;
  }
  ::explicit_bzero(bytes.data(), bytes.size());
  return result;
}

}  // namespace

int32_t v2_phaseb_same_disk_family(const char* raw_path, const char* second_path) {
  // The first path must be a whole disk, the second may be that same disk or one of its
  // partitions. "/dev/sda" with "/dev/sda1" gives 1, with "/dev/sdb1" 0, and a partition as the
  // first path gives 0.
  if (!isWholeDiskPath(raw_path) || !isDiskOrPartitionPath(second_path)) return 0;
  const std::string_view whole = nameOfDevicePath(raw_path);
  const std::string_view second = nameOfDevicePath(second_path);
  return second == whole || isPartitionOf(second, whole) ? 1 : 0;
}

int32_t v2_phaseb_session_open(const AuthorizationExternalForm* form, const char* path, int32_t read_only,
                               uint64_t expected_rdev, uint64_t expected_bytes, uint32_t block_size,
                               int32_t* out_fd) {
  if (out_fd == nullptr) return V2_PHASEB_AUTHOPEN_INVALID;
  *out_fd = -1;
  // A device number or size of 0 is refused as not given, since a comparison against it would say
  // nothing about the disk. read_only must be exactly 0 or 1.
  if (form == nullptr || !isWholeDiskPath(path) || block_size != V2_PHASEB_AUTHOPEN_BLOCK_BYTES ||
      (read_only != 0 && read_only != 1) || expected_bytes == 0 || expected_rdev == 0) {
    return V2_PHASEB_AUTHOPEN_INVALID;
  }
  // Checked before the tool is started, so the form is not spent on a node that already names
  // another device.
  if (!nodeIsDevice(path, expected_rdev)) return V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK;
  UniqueFd opened;
  const int32_t flags = read_only == 1 ? V2_PHASEB_AUTHOPEN_FLAGS_READ_ONLY : V2_PHASEB_AUTHOPEN_FLAGS_READ_WRITE;
  if (const int32_t run = openThroughTool(*form, path, flags, opened); run != V2_PHASEB_AUTHOPEN_OK) return run;
  const Geometry geometry = geometryOf(opened.get());
  // The node is checked again after the open, because the disk may have been unplugged and its
  // name reused while the tool ran. Path, descriptor and geometry must all agree now; otherwise
  // the descriptor is closed on return and the caller sees -1.
  if (!descriptorIsDevice(opened.get(), expected_rdev) || !nodeIsDevice(path, expected_rdev) ||
      !geometryMatches(geometry, read_only == 1 ? O_RDONLY : O_RDWR, V2_PHASEB_AUTHOPEN_BLOCK_BYTES, expected_bytes)) {
    writeNativeLine("H6_AUTHOPEN_IDENTITY_FAIL pid=" + number(static_cast<long long>(::getpid())) +
                    " errno_snapshot=" + number(static_cast<long long>(errno)) +
                    " flags=" + number(static_cast<long long>(geometry.flags)) +
                    " block=" + number(static_cast<unsigned long long>(geometry.block)) +
                    " count=" + number(static_cast<unsigned long long>(geometry.block == 0 ? 0 : geometry.bytes / geometry.block)) +
                    " expected_rdev=" + number(static_cast<unsigned long long>(expected_rdev)) +
                    " expected_bytes=" + number(static_cast<unsigned long long>(expected_bytes)));
    return V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK;
  }
  *out_fd = opened.release();
  return V2_PHASEB_AUTHOPEN_OK;
}

int32_t v2_phaseb_session_exlock_probe(const AuthorizationExternalForm* form, const char* raw_path,
                                       const char* second_path, int32_t fd, uint64_t expected_rdev) {
  // Proves first that the caller's descriptor and the node are both the expected device. Without
  // that, a busy answer could come from a lock on some other disk and say nothing about this one.
  if (expected_rdev == 0 || form == nullptr || fd < 0 || v2_phaseb_same_disk_family(raw_path, second_path) != 1 ||
      !nodeIsDevice(raw_path, expected_rdev) || !descriptorIsDevice(fd, expected_rdev)) {
    return V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK;
  }
  return probeThroughTool(*form, second_path);
}

int32_t v2_phaseb_accept_session_writable(int32_t fd, const char* raw_path, const alpha_fd_binding* binding,
                                          alpha_live_fd** out) {
  if (out == nullptr) return V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK;
  *out = nullptr;
  if (!isWholeDiskPath(raw_path) || fd < 0 || binding == nullptr || !nodeIsBindingDevice(raw_path, *binding)) {
    return V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK;
  }
  // This function does not close the given descriptor on any path, so the caller still has to. The
  // result is logged either way, and the errno of the acceptance is kept across the log line.
  const int32_t registered = alpha_live_fd_accept(fd, binding, out);
  const int errnoSnapshot = errno;
  writeNativeLine("H7_MASTER_ACCEPT pid=" + number(static_cast<long long>(::getpid())) +
                  " uid=" + number(static_cast<long long>(::getuid())) + " rc=" + number(static_cast<long long>(registered)) +
                  " errno_snapshot=" + number(static_cast<long long>(errnoSnapshot)));
  errno = errnoSnapshot;
  return registered == ALPHA_LIVE_FD_OK ? V2_PHASEB_AUTHOPEN_OK : V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK;
}

int32_t v2_phaseb_accept_session_readonly(int32_t fd, const char* raw_path, const alpha_fd_binding* binding,
                                          int32_t* out_fd) {
  if (out_fd == nullptr) return V2_PHASEB_AUTHOPEN_INVALID;
  *out_fd = -1;
  if (fd < 0 || !isWholeDiskPath(raw_path) || !alpha_fd_binding_valid(binding)) return V2_PHASEB_AUTHOPEN_INVALID;
  if (!readOnlyDescriptorMatches(fd, raw_path, *binding)) return V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK;
  // The copy is close-on-exec and the caller owns it in addition to the original. As a duplicate
  // it shares the original's open file description, so the two also share one file offset.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return V2_PHASEB_AUTHOPEN_START_FAILED;
  *out_fd = copy;
  return V2_PHASEB_AUTHOPEN_OK;
}

int32_t v2_phaseb_authopen_retained(const AuthorizationExternalForm* form, const char* raw_path,
                                    const alpha_fd_binding* binding, alpha_live_fd** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || form == nullptr || !isWholeDiskPath(raw_path) || !alpha_fd_binding_valid(binding)) {
    return V2_PHASEB_AUTHOPEN_INVALID;
  }
  // Holds the tool's descriptor only for the length of this call; it is closed on every return,
  // leaving the accepted record as the sole owner of an open here.
  UniqueFd opened;
  if (const int32_t run = openThroughTool(*form, raw_path, V2_PHASEB_AUTHOPEN_FLAGS_READ_WRITE, opened);
      run != V2_PHASEB_AUTHOPEN_OK) {
    return run;
  }
  // The live descriptor record keeps its own duplicate; the tool's goes.
  if (!nodeIsBindingDevice(raw_path, *binding) || alpha_live_fd_accept(opened.get(), binding, out) != ALPHA_LIVE_FD_OK) {
    return V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK;
  }
  return V2_PHASEB_AUTHOPEN_OK;
}

int32_t v2_phaseb_authopen_exlock_probe(const AuthorizationExternalForm* form, const char* raw_path,
                                        const char* second_path, alpha_live_fd* handle,
                                        const alpha_fd_binding* binding) {
  // The retained record is revalidated against the binding just before the probe, so that a busy
  // answer is read together with a live descriptor that is still the bound disk.
  if (handle == nullptr || form == nullptr || binding == nullptr ||
      v2_phaseb_same_disk_family(raw_path, second_path) != 1 || !nodeIsBindingDevice(raw_path, *binding) ||
      alpha_live_fd_revalidate(handle, binding) != ALPHA_LIVE_FD_OK) {
    return V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK;
  }
  return probeThroughTool(*form, second_path);
}

int32_t v2_phaseb_authopen_fresh_readonly(const AuthorizationExternalForm* form, const char* raw_path,
                                          const alpha_fd_binding* binding, int32_t* out_fd) {
  if (out_fd != nullptr) *out_fd = -1;
  if (out_fd == nullptr || form == nullptr || !isWholeDiskPath(raw_path) || !alpha_fd_binding_valid(binding)) {
    return V2_PHASEB_AUTHOPEN_INVALID;
  }
  if (!nodeIsBindingDevice(raw_path, *binding)) return V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK;
  // This is a new open made by the tool, not a duplicate, so it has its own file offset and its
  // own read-only mode, independent of any descriptor already held on the disk.
  UniqueFd opened;
  if (const int32_t run = openThroughTool(*form, raw_path, V2_PHASEB_AUTHOPEN_FLAGS_READ_ONLY, opened);
      run != V2_PHASEB_AUTHOPEN_OK) {
    return run;
  }
  // Repeats the node check made before the tool ran and adds the descriptor's own identity, mode
  // and size. A failure closes the new descriptor on return.
  if (!readOnlyDescriptorMatches(opened.get(), raw_path, *binding)) return V2_PHASEB_AUTHOPEN_NOT_BOUND_DISK;
  *out_fd = opened.release();
  return V2_PHASEB_AUTHOPEN_OK;
}

int32_t v2_phaseb_build_exact_rights(const char* whole_disk, const char* const* partitions, size_t partition_count,
                                     v2_phaseb_exact_rights* out) {
  if (out == nullptr) return V2_PHASEB_RIGHTS_INVALID;
  std::memset(out, 0, sizeof *out);
  const std::string_view whole = boundedName(whole_disk);
  if (whole.empty() || whole.size() >= V2_PHASEB_NAME_BYTES) return V2_PHASEB_RIGHTS_INVALID;
  const int32_t built = buildRights(whole, partitions, partition_count, *out);
  // buildRights fills the list as it goes. If the second partition is refused, the rights for the
  // disk and the first partition are already there, so they are cleared and the caller never sees
  // a partial list.
  if (built != V2_PHASEB_RIGHTS_OK) std::memset(out, 0, sizeof *out);
  return built;
}

int32_t v2_phaseb_import_granted_authorization(const AuthorizationExternalForm* form, const char* whole_disk,
                                               const char* const* partitions, size_t partition_count,
                                               v2_phaseb_authorization** out) {
  if (out == nullptr || form == nullptr) return V2_PHASEB_RIGHTS_INVALID;
  *out = nullptr;
  try {
    auto rights = std::make_unique<v2_phaseb_exact_rights>();
    if (v2_phaseb_build_exact_rights(whole_disk, partitions, partition_count, rights.get()) != V2_PHASEB_RIGHTS_OK) {
      return V2_PHASEB_RIGHTS_INVALID;
    }
    // Nothing is stored until the service has confirmed every right; a refusal returns its own
    // code and leaves the out value null.
    if (const int32_t confirmed = confirmRights(*form, *rights); confirmed != V2_PHASEB_RIGHTS_OK) return confirmed;
    auto authorization = std::make_unique<v2_phaseb_authorization>(*form);
    AuthorizationList& list = AuthorizationList::current();
    // The list is shared by the whole process, so its mutex is held while the handle is added.
    // Were the add to throw, the handle's destructor would wipe the form and the caller would get
    // a refusal.
    const std::lock_guard lock(list.mutex());
    *out = list.add(std::move(authorization));
    return V2_PHASEB_RIGHTS_OK;
  } catch (...) {
    return V2_PHASEB_RIGHTS_FORM_REFUSED;
  }
}

int32_t v2_phaseb_import_granted_for_observation(const AuthorizationExternalForm* form,
                                                 const v2_phaseb_target_observation* observation,
                                                 v2_phaseb_authorization** out) {
  if (out == nullptr) return V2_PHASEB_RIGHTS_INVALID;
  *out = nullptr;
  // Comparing the observation with itself serves as a validity test: any result but 0 refuses it
  // before its fields are used. The limit on the children keeps the loop below inside the array.
  if (form == nullptr || observation == nullptr || v2_phaseb_compare_target(observation, observation) != 0 ||
      observation->child_count > V2_PHASEB_MAX_RIGHTS_PARTITIONS) {
    return V2_PHASEB_RIGHTS_INVALID;
  }
  const char* partitions[V2_PHASEB_MAX_RIGHTS_PARTITIONS] = {};
  // The array holds pointers into the observation, so the observation must not change during the
  // call. Nothing keeps them afterwards, since the rights are built as copies.
  for (size_t index = 0; index < observation->child_count; ++index) partitions[index] = observation->children[index].bsd;
  return v2_phaseb_import_granted_authorization(form, observation->whole_disk, partitions, observation->child_count,
                                                out);
}

namespace {

// The handle `*authorization` taken out of this process's list (nothing for
// one unknown here); `*authorization` is cleared either way.
std::unique_ptr<v2_phaseb_authorization> takeAuthorization(v2_phaseb_authorization** authorization) {
  std::unique_ptr<v2_phaseb_authorization> taken;
  try {
    AuthorizationList& list = AuthorizationList::current();
    const std::lock_guard lock(list.mutex());
    // Only a handle still in the list is handed out, and it leaves the list under the lock. Of two
    // callers holding the same pointer, one gets the object and the other gets nothing, so it is
    // not destroyed twice.
    taken = list.take(*authorization);
  } catch (...) {
    taken.reset();
  }
  *authorization = nullptr;
  return taken;
}

}  // namespace

// Drops only this process's copy: the object returned by the take is destroyed at once, which
// wipes the form. The service is not told, so the authorization itself is left as it is;
// v2_phaseb_release_authorization is the call that ends it there too.
void v2_phaseb_free_authorization(v2_phaseb_authorization** authorization) {
  if (authorization == nullptr || *authorization == nullptr) return;
  takeAuthorization(authorization);
}

void v2_phaseb_release_authorization(v2_phaseb_authorization** authorization) {
  if (authorization == nullptr || *authorization == nullptr) return;
  std::unique_ptr<v2_phaseb_authorization> taken = takeAuthorization(authorization);
  // A handle that is unknown here, or already taken, ends the call without a request to the
  // service.
  if (!taken) return;
  // The client works on a separate copy, which is wiped at the end even if the request throws; the
  // handle's own copy is wiped by its destructor on return.
  morve::AuthorizationForm bytes = formOf(taken->form);
  try {
    morve::AuthorizationClient().destroyForm(bytes);
  } catch (...) {
    // The form still expires by itself; the handle is gone either way.
  }
  ::explicit_bzero(bytes.data(), bytes.size());
}
