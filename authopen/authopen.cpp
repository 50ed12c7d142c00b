/*
 * Turns one command line and one 32-byte form into an open, locked descriptor of a disk, or into
 * an errno. The command line and the system root are worked out first, and a failure of either
 * still goes through the reply. Then the form is read to its end, the service is asked for the
 * single right that matches the access mode, and only after a grant is the node checked, opened
 * and locked. Each step returns 0 or an errno, the first refusal ends the chain, and that same
 * number is both logged and sent.
 */
#include "authopen/authopen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/native/descriptor_frame.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/canonical_json.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace morve::authopen {
namespace {

// The limit covers the whole form, not each read, because readForm fixes its deadline once.
constexpr std::uint64_t kFormWithinMs = 30000;
// The mask also lets O_WRONLY through, so parseArguments checks the access mode separately.
constexpr int kAllowedFlags = O_ACCMODE | O_NONBLOCK;

const Logger& toolLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "authopen");
  return log;
}

// Logs the reason and hands the error back unchanged, so that a caller can refuse and return in
// one statement.
int refuse(int error, const std::string& why) {
  toolLog().notice("refused: " + why + ": " + std::strerror(error));
  return error;
}

// Exactly 32 bytes and then the end of input, within the time limit.
std::optional<AuthorizationForm> readForm(int input) {
  AuthorizationForm form{};
  std::uint8_t extra = 0;
  std::size_t done = 0;
  const std::uint64_t deadline = uptimeMilliseconds() + kFormWithinMs;
  for (;;) {
    const std::uint64_t now = uptimeMilliseconds();
    if (now >= deadline) return std::nullopt;
    pollfd readiness{.fd = input, .events = POLLIN, .revents = 0};
    // The wait is what is left of the 30000 ms, so it fits an int and a slow writer gains no time
    // by sending single bytes.
    const int ready = ::poll(&readiness, 1, static_cast<int>(deadline - now));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    // A timeout or an interrupted wait goes back to the deadline check, which alone decides when
    // to give up.
    if (ready <= 0) continue;
    const bool full = done == form.size();
    // Once 32 bytes are in, one more is asked for: end of input accepts the form, a 33rd byte
    // refuses it. An end after 31 bytes is refused too.
    const ssize_t got = ::read(input, full ? &extra : form.data() + done, full ? 1 : form.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || (got > 0 && full)) return std::nullopt;
    if (got == 0) {
      if (full) return form;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(got);
  }
}

// The reply goes out through the frame writer the relay reads with.
bool sendReply(int output, int error, int fd) {
  // The errno must fit one byte, so anything above 255 is sent as 255.
  const std::uint8_t body[2] = {0, static_cast<std::uint8_t>(std::min(error, 255))};
  return sendFrame(output, body, fd);
}

// An exception counts as a refusal with EPERM, so a service that cannot be asked never leads to an
// open.
int askService(const std::string& root, const AuthorizationForm& form, const std::string& right) {
  try {
    const AuthorizationVerdict verdict = AuthorizationClient(root).checkRight(form, right);
    if (verdict == AuthorizationVerdict::granted) return 0;
    return refuse(EPERM, right + " not granted (" + name(verdict) + ")");
  } catch (const std::exception& error) {
    return refuse(EPERM, std::string("the authorization service: ") + error.what());
  }
}

// A block device's node directly in `folder`, not a link.
int requireBlockNode(int folder, const std::string& name, struct stat& status) {
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return S_ISBLK(status.st_mode) ? 0 : ENOTBLK;
}

// A partition ("sdb1") stays closed while its whole disk ("sdb") is held
// exclusively: the lock of the whole disk covers every part of it.
int requireWholeDiskUnlocked(int folder, const std::string& name) {
  // For "sdb1" the last character that is no digit is at index 2, so stem is 3 and the disk is
  // "sdb". For "sdb" stem equals the length and there is nothing to check.
  const std::size_t stem = name.find_last_not_of("0123456789") + 1;
  if (stem == name.size()) return 0;
  const std::string whole = name.substr(0, stem);
  struct stat status {};
  if (requireBlockNode(folder, whole, status) != 0) return 0;
  const UniqueFd disk(::openat(folder, whole.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!disk) return errno;
  // A shared lock fails only against an exclusive one. It goes when `disk` closes on return, so
  // opening a partition leaves the whole disk unlocked.
  if (::flock(disk.get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : errno;
  return 0;
}

// Opens the node `name` below `root`/dev and takes its exclusive lock.
int openLocked(const std::string& root, const std::string& name, int flags, UniqueFd& out) {
  const std::string devFolder = root + "/dev";
  const UniqueFd folder(::open(devFolder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return refuse(errno, "open " + devFolder);
  struct stat before {};
  if (const int error = requireBlockNode(folder.get(), name, before); error != 0) {
    return refuse(error, "/dev/" + name + " is not a block device");
  }
  if (const int error = requireWholeDiskUnlocked(folder.get(), name); error != 0) {
    return refuse(error, "the whole disk of /dev/" + name);
  }
  UniqueFd device(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!device) return refuse(errno, "open /dev/" + name);
  struct stat after {};
  if (::fstat(device.get(), &after) != 0) return refuse(errno, "fstat /dev/" + name);
  // The check and the open look the name up separately. Comparing device number and inode catches
  // a node replaced in between.
  if (!S_ISBLK(after.st_mode) || after.st_rdev != before.st_rdev || after.st_ino != before.st_ino) {
    return refuse(ENOTBLK, "/dev/" + name + " changed while it was opened");
  }
  if (::flock(device.get(), LOCK_EX | LOCK_NB) != 0) {
    return refuse(errno == EWOULDBLOCK ? EBUSY : errno, "lock /dev/" + name);
  }
  out = std::move(device);
  return 0;
}

int openAuthorized(const Request& request, int input, const std::string& root, UniqueFd& out) {
  std::optional<AuthorizationForm> form = readForm(input);
  if (!form) return refuse(EINVAL, "standard input does not hold exactly one 32-byte form");
  // Flags 2050 are O_RDWR (2) with O_NONBLOCK (2048); masked with O_ACCMODE they leave 2, which
  // needs the read-write right.
  const std::string right = (request.openFlags & O_ACCMODE) == O_RDWR ? readWriteRight(request.devicePath)
                                                                      : readOnlyRight(request.devicePath);
  // The verdict is kept until the form's bytes are wiped, so they are gone after a refusal as
  // well.
  const int asked = askService(root, *form, right);
  ::explicit_bzero(form->data(), form->size());
  if (asked != 0) return asked;
  // The name is taken without a check because parseArguments accepts only paths that have one.
  return openLocked(root, std::string(*deviceNameOfPath(request.devicePath)), request.openFlags, out);
}

}  // namespace

std::optional<Request> parseArguments(std::span<const char* const> arguments) {
  if (arguments.size() != 6) return std::nullopt;
  const std::string_view fixed[] = {"-stdoutpipe", "-extauth", "-o"};
  for (std::size_t index = 0; index < 3; ++index) {
    if (arguments[index + 1] == nullptr || fixed[index] != arguments[index + 1]) return std::nullopt;
  }
  if (arguments[4] == nullptr || arguments[5] == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> flags = parseStrictDecimal(arguments[4], INT_MAX);
  if (!flags) return std::nullopt;
  const int openFlags = static_cast<int>(*flags);
  const int access = openFlags & O_ACCMODE;
  if ((openFlags & ~kAllowedFlags) != 0 || (access != O_RDONLY && access != O_RDWR)) return std::nullopt;
  if (!deviceNameOfPath(arguments[5])) return std::nullopt;
  return Request{.openFlags = openFlags, .devicePath = arguments[5]};
}

std::optional<std::string> toolSystemRoot() {
  // An empty root makes the later paths start at "/dev".
  if (::getauxval(AT_SECURE) != 0) return std::string();
  char path[PATH_MAX + 1] = {};
  const ssize_t length = ::readlink("/proc/self/exe", path, PATH_MAX);
  if (length <= 0) return std::nullopt;
  const std::string_view running(path, static_cast<std::size_t>(length));
  if (!running.ends_with(kAuthorizedOpenToolLocation)) return std::nullopt;
  // A tool running as /tmp/r/usr/libexec/morve-authopen gets the root "/tmp/r".
  return std::string(running.substr(0, running.size() - kAuthorizedOpenToolLocation.size()));
}

int runAuthorizedOpen(const std::optional<Request>& request, int input, int output,
                      const std::optional<std::string>& root) {
  UniqueFd device;
  int error = EINVAL;
  if (!request) {
    error = refuse(EINVAL, "usage: morve-authopen -stdoutpipe -extauth -o <flags> /dev/<name>");
  } else if (!root) {
    error = refuse(EPERM, "not running as the installed tool " + std::string(kAuthorizedOpenToolLocation));
  } else {
    error = openAuthorized(*request, input, *root, device);
  }
  // A failed send becomes the result only if the open had succeeded; an earlier refusal keeps its
  // own errno.
  if (!sendReply(output, error, device.get()) && error == 0) return refuse(EPIPE, "send the descriptor");
  return error;
}

int runProgram(std::span<const char* const> arguments) {
  ::clearenv();
  const int error = runAuthorizedOpen(parseArguments(arguments), STDIN_FILENO, STDOUT_FILENO, toolSystemRoot());
  return error == 0 ? kExitOpened : kExitRefused;
}

}  // namespace morve::authopen
