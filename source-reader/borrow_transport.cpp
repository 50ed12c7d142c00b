// Each connection is handled on the loop's thread, one after another, and
// every refusal only drops that connection: nothing is sent, logged or
// printed, so a refused peer learns nothing about the source.
#include "source-reader/borrow_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/native/descriptor_passing.h"
#include "platform/clock.h"
#include "platform/codeid.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process_identity.h"
#include "source-reader/session_failure.h"

namespace morve::hathel {

namespace {

const Logger& borrowLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.hathel", "borrow");
  return log;
}

constexpr std::string_view kSocketStem = "morve-source-borrow-";
constexpr std::string_view kWriterIdentifier = "Falvane";
// sockaddr_un keeps 108 bytes here; the carriers hold the path to 103 so
// that it means the same everywhere.
constexpr std::size_t kMaxSocketPathBytes = 103;
constexpr int kAcceptWaitMilliseconds = 500;
// After a failed accept the loop pauses before it tries again, twice as
// long each time up to the longest pause, so that a run of failures (no
// descriptor left) costs a few turns a second rather than a processor.
constexpr int kFirstAcceptPauseMilliseconds = 10;
constexpr int kLongestAcceptPauseMilliseconds = 250;
constexpr std::uint64_t kRequestMilliseconds = 10'000;
constexpr int kByteWaitMilliseconds = 1000;
constexpr std::size_t kMaxRequestBytes = 65535;

bool plainName(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// "<tmp>/morve-source-borrow-<name>/<socket>": the folder and the socket
// each one plain component.
bool splitSocketPath(const std::string& path, std::string& folder) {
  const std::string prefix = temporaryFolder() + "/" + std::string(kSocketStem);
  if (!path.starts_with(prefix) || path.size() > kMaxSocketPathBytes) return false;
  const std::size_t slash = path.find('/', prefix.size());
  if (slash == std::string::npos || path.find('/', slash + 1) != std::string::npos) return false;
  if (!plainName(std::string_view(path).substr(prefix.size(), slash - prefix.size()))) return false;
  if (!plainName(std::string_view(path).substr(slash + 1))) return false;
  folder = path.substr(0, slash);
  return true;
}

// The folder is made here, or is one an earlier run of this user left:
// a real folder of this user that nobody else may enter.
bool privateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status {};
  return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & 07777) == 0700;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A socket file an earlier run left behind: a socket of this user that no
// one listens on any more. A live listener, or a file of any other kind,
// stays and the bind fails.
void removeLeftoverSocket(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) return;
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = addressOf(path);
  if (!probe.valid()) return;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
  if (errno == ECONNREFUSED) ::unlink(path.c_str());
}

bool readableWithin(int fd, int milliseconds) {
  pollfd readable{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&readable, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// One line within 10 s, no pause of a second between bytes; read one byte
// at a time so that nothing past the line feed is taken. Bytes that came
// without their line feed by the deadline are no request.
std::string readRequestLine(int connection) {
  std::string line;
  const std::uint64_t deadline = uptimeMilliseconds() + kRequestMilliseconds;
  while (uptimeMilliseconds() < deadline) {
    check(readableWithin(connection, kByteWaitMilliseconds), "BORROW_REQUEST_TIMEOUT");
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(connection, &byte, 1);
    } while (n < 0 && errno == EINTR);
    check(n == 1, "BORROW_REQUEST_EOF");
    if (byte == '\n') return line;
    line.push_back(byte);
    check(line.size() <= kMaxRequestBytes, "BORROW_REQUEST_BOUND");
  }
  throw SessionFailure::rejected("BORROW_REQUEST_TIMEOUT");
}

// A binding text into its fixed field, which must have room to spare.
void copyField(const std::optional<std::string>& text, char* field, std::size_t width) {
  check(text && !text->empty() && text->size() < width, "BORROW_BINDING");
  std::memcpy(field, text->data(), text->size());
}

struct LeaseHolder {
  v2_user_fd_lease* lease = nullptr;
  ~LeaseHolder() { v2_user_fd_lease_destroy(&lease); }
};

}  // namespace

std::filesystem::path installedWriterCarrier(const std::filesystem::path& readerContents) {
  return std::filesystem::path(applicationHelpersOf(readerContents.string())) / std::string(kWriterCarrierInHelpers);
}

SourceBorrowTransport::SourceBorrowTransport(SourceMaster& master, std::filesystem::path writerCarrier)
    : master_(master), writerCarrier_(std::move(writerCarrier)) {
  const std::optional<std::string>& socket = master_.configuration().borrowSocket;
  check(socket.has_value(), "BORROW_SOCKET_SCOPE");
  path_ = *socket;
  check(splitSocketPath(path_, folder_) && privateFolder(folder_), "BORROW_SOCKET_SCOPE");
  bindPrivately();
  loop_ = std::thread([this] { serve(); });
}

SourceBorrowTransport::~SourceBorrowTransport() { close(); }

void SourceBorrowTransport::bindPrivately() {
  server_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(server_.valid(), "BORROW_SOCKET");
  // The mode of the socket's inode is the mode the bound file gets: 0600
  // from its first moment, not after a window.
  check(::fchmod(server_.get(), 0600) == 0, "BORROW_LISTEN");
  removeLeftoverSocket(path_);
  const sockaddr_un address = addressOf(path_);
  check(::bind(server_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "BORROW_LISTEN");
  if (::chmod(path_.c_str(), 0600) != 0 || ::listen(server_.get(), 1) != 0) {
    ::unlink(path_.c_str());
    throw SessionFailure::rejected("BORROW_LISTEN");
  }
}

void SourceBorrowTransport::close() {
  if (closed_) return;
  closed_ = true;
  stopping_ = true;
  if (loop_.joinable()) loop_.join();
  server_.reset();
  ::unlink(path_.c_str());
  ::rmdir(folder_.c_str());
}

void SourceBorrowTransport::serve() {
  int pause = 0;
  std::uint64_t failedAccepts = 0;
  while (!stopping_ && !master_.closed()) {
    if (!readableWithin(server_.get(), kAcceptWaitMilliseconds)) continue;
    const UniqueFd connection(::accept4(server_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      // Said once per errno, not at every turn of the loop.
      const int error = errno;
      if (error != lastAcceptError_) borrowLog().error("BORROW_ACCEPT_FAILED accept4: " + errnoDescription(error));
      lastAcceptError_ = error;
      ++failedAccepts;
      // The waiting connection keeps the listener readable, so without the
      // pause the loop would try again at once.
      pause = std::clamp(pause * 2, kFirstAcceptPauseMilliseconds, kLongestAcceptPauseMilliseconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      continue;
    }
    if (failedAccepts != 0) {
      borrowLog().notice("BORROW_ACCEPT_RESUMED after " + std::to_string(failedAccepts) + " failed accepts");
    }
    failedAccepts = 0;
    pause = 0;
    lastAcceptError_ = 0;
    try {
      handle(connection.get());
    } catch (const std::exception& error) {
      // Dropped: the connection closes unanswered, and the log says why.
      borrowLog().notice(std::string("BORROW_REFUSED ") + error.what());
    }
  }
}

void SourceBorrowTransport::handle(int connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    borrowLog().notice("BORROW_PEER getsockopt SO_PEERCRED: " + errnoDescription(errno));
    throw SessionFailure::rejected("BORROW_PEER");
  }
  check(peer.pid > 1, "BORROW_PEER");
  const PinnedProcess pinned = PinnedProcess::pin(peer.pid);
  check(peer.uid == ::getuid() && peer.uid != 0, "BORROW_UID");
  // Same user is not enough: the carrier of another login session of the
  // user is not the one this preparation started (a reader in no session
  // lends only to a carrier in none).
  check(auditSession(peer.pid) == auditSession(::getpid()), "BORROW_UID");
  try {
    const VerifiedCodeManifest manifest =
        VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
    requireLiveCodeIdentity(pinned, writerCarrier_, manifest,
                            {std::string(kWriterIdentifier), std::string(kTeamIdentifier)});
  } catch (const std::exception& error) {
    // The refusal's code is all the peer's connection ends with; why the
    // peer is not the writer goes to the log.
    borrowLog().notice(std::string("BORROW_SIGNED_WRITER ") + error.what());
    throw SessionFailure::rejected("BORROW_SIGNED_WRITER");
  }

  const std::string line = readRequestLine(connection);
  const std::optional<Json> request = parseJsonStrict(line);
  check(request && request->is_object(), "BORROW_REQUEST");
  master_.revalidate();
  const SourceReaderConfiguration& configuration = master_.configuration();
  check(jsonText(*request, "sourceIdentity") == configuration.stableIdentity &&
            jsonText(*request, "sourceGeneration") == configuration.generation,
        "BORROW_IDENTITY");

  v2_user_carrier_fd_binding binding{};
  binding.role = V2_USER_FD_ROLE_BORROWER;
  binding.access = V2_USER_FD_ACCESS_READ_ONLY;
  copyField(jsonText(*request, "operation"), binding.operation_uuid, sizeof binding.operation_uuid);
  copyField(jsonText(*request, "sourceIdentity"), binding.target_digest, sizeof binding.target_digest);
  copyField(jsonText(*request, "sourceGeneration"), binding.generation_digest, sizeof binding.generation_digest);
  copyField(jsonText(*request, "profile"), binding.profile_digest, sizeof binding.profile_digest);
  copyField(jsonText(*request, "manifest"), binding.manifest_digest, sizeof binding.manifest_digest);
  copyField(jsonText(*request, "nonce"), binding.nonce, sizeof binding.nonce);
  binding.expected_rdev = master_.rawDevice();
  binding.expected_bytes = master_.exactBytes();
  binding.logical_sector_bytes = 512;

  LeaseHolder lease;
  check(v2_user_fd_lease_create_pinned(&binding, peer.uid, peer.pid, pinned.startTicks(), &lease.lease) ==
            V2_USER_FD_LEASE_CREATED,
        "BORROW_LEASE");
  const UniqueFd duplicate = master_.borrowReadOnly();
  check(v2_user_fd_send_once(lease.lease, connection, duplicate.get(),
                             master_.physical() ? V2_USER_FD_DEVICE : V2_USER_FD_REGULAR_FILE) == V2_USER_FD_SENT,
        "BORROW_READ_ONLY_SEND");
}

}  // namespace morve::hathel
