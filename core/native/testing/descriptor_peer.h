// Real peers and descriptors for tests of descriptor passing: a listening
// socket that a forked child connects to (so the kernel records the child as
// the peer), the child's switch to an unprivileged user, socket pairs, pipes
// and files to lend, pieces with any number of passed descriptors, and a
// sample binding. Header-only, for the native and the relay tests alike.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/native/descriptor_passing.h"
#include "platform/unique_fd.h"

namespace morve::testing {

// The user a lease peer runs as: "nobody" when the tests run as root (a lease
// never goes to root), else the tests' own user.
inline constexpr uid_t kUnprivilegedUser = 65534;

inline uid_t peerUser() { return ::geteuid() == 0 ? kUnprivilegedUser : ::geteuid(); }

// In a forked child: becomes peerUser(). With `withSession`, and only as
// root, first starts an audit session of its own by setting its login uid.
// False when that fails.
inline bool becomePeerUser(bool withSession = false) {
  if (::geteuid() != 0) return true;
  if (withSession) {
    const int loginUid = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    if (loginUid < 0) return false;
    const std::string text = std::to_string(kUnprivilegedUser);
    const bool written = ::write(loginUid, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(loginUid);
    if (!written) return false;
  }
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) == 0 &&
         ::setresuid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) == 0;
}

// A listening socket in the abstract namespace, unique to this object.
class PeerListener {
 public:
  PeerListener() : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    static std::atomic<int> counter{0};
    const std::string name = "morve-test-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path + 1, name.data(), name.size());
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (!socket_ || ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address_), length_) != 0 ||
        ::listen(socket_.get(), 4) != 0) {
      throw std::runtime_error("cannot listen for a test peer");
    }
  }

  // A new socket connected to the listener; invalid on failure.
  UniqueFd connect() const {
    UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection && ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address_), length_) != 0) {
      connection.reset();
    }
    return connection;
  }

  // The next connection, or invalid when none came within ten seconds.
  UniqueFd accept() const {
    pollfd readiness{.fd = socket_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&readiness, 1, 10000) != 1) return UniqueFd();
    return UniqueFd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  UniqueFd socket_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

// A forked child running `body`; its exit status is the body's result. A
// child still running when the owner goes is killed and reaped.
class ForkedPeer {
 public:
  explicit ForkedPeer(const std::function<int()>& body) : pid_(::fork()) {
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int status = 125;
      try {
        status = body();
      } catch (...) {
        status = 126;
      }
      ::_exit(status);
    }
  }
  ForkedPeer(const ForkedPeer&) = delete;
  ForkedPeer& operator=(const ForkedPeer&) = delete;
  ~ForkedPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  pid_t pid() const { return pid_; }

  // The exit status, or 128 plus the signal that ended it.
  int wait() {
    if (pid_ <= 0) return status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }

 private:
  pid_t pid_;
  int status_ = -1;
};

// A connected pair of local stream sockets.
struct SocketPair {
  SocketPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    first.reset(ends[0]);
    second.reset(ends[1]);
  }
  UniqueFd first;
  UniqueFd second;
};

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
  UniqueFd read;
  UniqueFd write;
};

// A regular file of a given size, removed with the object.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::size_t bytes)
      : path_((std::filesystem::temp_directory_path() / "morve-lent-XXXXXX").string()) {
    const UniqueFd file(::mkstemp(path_.data()));
    if (!file || ::ftruncate(file.get(), static_cast<off_t>(bytes)) != 0) throw std::runtime_error("mkstemp");
  }
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  UniqueFd open(int flags) const { return UniqueFd(::open(path_.c_str(), flags | O_CLOEXEC)); }

 private:
  std::string path_;
};

// True when both descriptors name the same file.
inline bool sameFile(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The inode of the open file `fd`; 0 when it cannot be read.
inline ino_t inodeOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// `length` bytes counting up from `first`.
inline std::vector<std::uint8_t> patternBytes(std::size_t length, std::uint8_t first = 7) {
  std::vector<std::uint8_t> bytes(length);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// Sends the one byte `tag` with the one descriptor `fd` (SCM_RIGHTS). Uses
// no heap, so a forked child may call it. True when the byte went out.
inline bool sendDescriptor(int socket, int fd, char tag) {
  iovec data{.iov_base = &tag, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

// Sends `length` bytes of `bytes` with `descriptors` (all in one SCM_RIGHTS
// message; none when empty) in one sendmsg. True when all went out.
inline bool sendPiece(int socket, const std::uint8_t* bytes, std::size_t length,
                      const std::vector<int>& descriptors = {}) {
  iovec data{.iov_base = const_cast<std::uint8_t*>(bytes), .iov_len = length};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  std::vector<std::uint8_t> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  }
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

// The number of descriptors this process has open.
inline std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// What each descriptor of this process refers to, by number, leaving out the
// one the listing itself reads (its number moves whenever a lower one was
// closed, and would look like a new descriptor).
inline std::map<int, std::string> openDescriptorTargets() {
  const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";
  std::map<int, std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target == listing) continue;
    targets[std::stoi(entry.path().filename().string())] = std::move(target);
  }
  return targets;
}

// The descriptors open now that were not open, on the same file, at `before`. Threads of the
// test's own services may close theirs meanwhile, so a smaller count proves nothing; a new
// or renumbered-to-another-file descriptor is what a leak looks like.
inline std::vector<std::string> descriptorsAddedSince(const std::map<int, std::string>& before) {
  std::vector<std::string> added;
  for (const auto& [number, target] : openDescriptorTargets()) {
    const auto earlier = before.find(number);
    if (earlier == before.end() || earlier->second != target) added.push_back(std::to_string(number) + " -> " + target);
  }
  return added;
}

template <std::size_t N>
void setText(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// A valid binding of a regular file of `bytes` bytes.
inline v2_user_carrier_fd_binding sampleBinding(uint32_t role = V2_USER_FD_ROLE_BORROWER,
                                                uint32_t access = V2_USER_FD_ACCESS_READ_WRITE, uint64_t bytes = 4096) {
  v2_user_carrier_fd_binding binding{};
  binding.role = role;
  setText(binding.operation_uuid, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  setText(binding.target_digest, std::string(64, 'a'));
  setText(binding.generation_digest, std::string(64, 'b'));
  setText(binding.profile_digest, std::string(64, 'c'));
  setText(binding.manifest_digest, std::string(64, 'd'));
  setText(binding.nonce, "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d");
  binding.expected_rdev = 0;
  binding.expected_bytes = bytes;
  binding.logical_sector_bytes = 512;
  binding.access = access;
  return binding;
}

}  // namespace morve::testing
