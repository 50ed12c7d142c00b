/*
 * Copies a regular file to a new one, or reads one back, while hashing it with SHA-256. Each run
 * function checks its operands and calls a worker that returns 0 or an error number. Descriptors
 * and byte counts travel through references, so after a failure the run function can close what is
 * still open and report how far the work got. Both workers share one static buffer and one digest
 * state, so only one stream can run at a time, in the order init, update, final.
 */
#include "guest-copy-tool/streams.h"

#include <fcntl.h>
// The library's own SHA-256, without a provider: linked statically, the
// default provider alone would make Nottle larger than the 4 MiB the broker
// stages for a phase.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "guest-copy-tool/output.h"

namespace nottle {

namespace {

constexpr std::size_t kTransferBytes = 131072;
constexpr std::size_t kPathLimit = 4096;
// Sizes stay below 2^63, so they also fit the signed file size of struct stat.
constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 63;
// With these flags a path component that is a link or not a folder fails to open.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

unsigned char buffer[kTransferBytes];

// The digest state: empty until copy_sha_init, emptied by copy_sha_cleanup.
struct DigestState {
  bool started = false;
  SHA256_CTX context{};
} sha;

bool copy_sha_init() {
  sha = DigestState{};
  if (SHA256_Init(&sha.context) != 1) {
    // The workers return errno after any failed helper, and the hash calls promise no value there,
    // so one is set.
    errno = EIO;
    return false;
  }
  sha.started = true;
  return true;
}

bool copy_sha_update(const unsigned char* data, std::size_t size) {
  if (sha.started && SHA256_Update(&sha.context, data, size) == 1) return true;
  errno = EIO;
  return false;
}

bool copy_sha_final(char hex[65]) {
  unsigned char value[SHA256_DIGEST_LENGTH];
  if (!sha.started || SHA256_Final(value, &sha.context) != 1) {
    errno = EIO;
    return false;
  }
  // A finished digest takes no more data: update and final fail with EIO until the next init.
  sha.started = false;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    hex[2 * i] = digits[value[i] >> 4];
    hex[2 * i + 1] = digits[value[i] & 0x0f];
  }
  hex[64] = '\0';
  return true;
}

// Empties the digest state; it holds nothing to release, so it never fails.
bool copy_sha_cleanup() {
  sha = DigestState{};
  return true;
}

// Opens an absolute path one component at a time, never following a link.
int copy_open(const char* path, int flags) {
  // The length bound also guarantees that any single component, with its closing NUL, fits the
  // array below.
  if (path == nullptr || path[0] != '/' || ::strnlen(path, kPathLimit) >= kPathLimit) {
    errno = EINVAL;
    return -1;
  }
  int folder = ::open("/", kFolderFlags);
  if (folder < 0) return -1;
  const char* part = path + 1;
  while (true) {
    const char* slash = std::strchr(part, '/');
    const std::size_t length = slash == nullptr ? std::strlen(part) : static_cast<std::size_t>(slash - part);
    const std::string_view name(part, length);
    // An empty name comes from "/" alone, a doubled slash or a trailing one; all are refused, as
    // are the dot names.
    if (name.empty() || name == "." || name == "..") {
      ::close(folder);
      errno = EINVAL;
      return -1;
    }
    char component[kPathLimit];
    std::memcpy(component, part, length);
    component[length] = '\0';
    // Each step opens relative to the folder already held, so renaming a parent meanwhile cannot
    // redirect the walk. Only the last component gets the caller's flags, and 0644 matters only
    // when they include O_CREAT.
    const int next = slash == nullptr ? ::openat(folder, component, flags | O_NOFOLLOW | O_CLOEXEC, 0644)
                                      : ::openat(folder, component, kFolderFlags);
    // close may overwrite errno, which the caller needs when the open failed.
    const int saved = errno;
    ::close(folder);
    errno = saved;
    if (next < 0 || slash == nullptr) return next;
    folder = next;
    part = slash + 1;
  }
}

bool timingEnabled() {
  const char* value = std::getenv("MORVE_APPEND_TIMING");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

double seconds(const timespec& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1000000000.0;
}

// True when the copy must stop (errno says why): SIGUSR1, the cancel file,
// or a cancel file that cannot even be looked for.
bool copy_cancel_seen(const char* cancelPath) {
  static bool emitted = false;
  // Once the flag is set the file is no longer looked for. Otherwise only ENOENT means "go on";
  // any other error, such as EACCES, stops the copy with that number.
  if (!cancel_requested) {
    if (::access(cancelPath, F_OK) != 0) {
      if (errno == ENOENT) return false;
      return true;
    }
  }
  errno = ECANCELED;
  if (timingEnabled() && !emitted) {
    timespec monotonic {};
    timespec cpu {};
    if (::clock_gettime(CLOCK_MONOTONIC, &monotonic) == 0 && ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) {
      std::printf("NATIVE_APPEND_TIMING span=guest_cancel edge=detected uptime=%.9f rc=125 cpu_self=%.9f\n",
                  seconds(monotonic), seconds(cpu));
      // Flushed at once because output() bypasses stdio; a line left in its buffer would appear
      // after later ones.
      std::fflush(stdout);
    }
    emitted = true;
    // The clock and print calls may have changed errno, and callers return it as the reason.
    errno = ECANCELED;
  }
  return true;
}

// A decimal operand read as strtoull reads it; no digits at all (an empty
// operand) and a minus sign, which strtoull would wrap, are refused.
bool decimal(const char* text, std::uint64_t& value) {
  // Skips the white space strtoull itself skips, so " -1" is refused too instead of becoming
  // 18446744073709551615.
  const char* cursor = text;
  while (*cursor == ' ' || (*cursor >= '\t' && *cursor <= '\r')) ++cursor;
  if (*cursor == '-') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

bool lowercaseHex(const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  }
  return true;
}

// The change time catches a rewrite whose modification time was set back. The access time is left
// out, since reading may move it.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

struct CopyOperands {
  const char* source;
  const char* destination;
  std::uint64_t size;
  const char* cancel;
  const char* pathHex;
  std::uint64_t previous;
  std::uint64_t interval;
  const char* prefix;
};

bool readCopyOperands(int count, char** arguments, CopyOperands& operands) {
  // The count includes the step's name in arguments[0], so seven operands follow it.
  if (count != 8) return false;
  operands.source = arguments[1];
  operands.destination = arguments[2];
  operands.cancel = arguments[4];
  operands.pathHex = arguments[5];
  if (operands.source[0] != '/' || operands.destination[0] != '/') return false;
  // A number too large for strtoull comes back as the 64-bit maximum, which the size limit
  // refuses.
  if (!decimal(arguments[3], operands.size) || operands.size >= kSizeLimit) return false;
  if (!lowercaseHex(operands.pathHex)) return false;
  // Compared by subtraction, so nothing can wrap: previous plus size is at most 2^63 - 1, which
  // keeps the running total in progressLine in range.
  if (!decimal(arguments[6], operands.previous) || operands.previous >= kSizeLimit ||
      operands.previous > (kSizeLimit - 1) - operands.size) {
    return false;
  }
  if (!decimal(arguments[7], operands.interval) || operands.interval == 0) return false;
  const char* prefix = std::getenv("MORVE_COPY_EVENT_PREFIX");
  operands.prefix = prefix == nullptr ? "ALPHA_EVENT" : prefix;
  // Only these two prefixes pass, so the environment cannot put other text at the head of the
  // report lines.
  return std::strcmp(operands.prefix, "ALPHA_EVENT") == 0 || std::strcmp(operands.prefix, "NATIVE_APPEND_EVENT") == 0;
}

void progressLine(const CopyOperands& operands, std::uint64_t copied) {
  output(operands.prefix);
  output(" COPY_PROGRESS path_hex=");
  output(operands.pathHex);
  output(" copied_file_bytes=");
  number(copied);
  output(" total_copied_bytes=");
  number(operands.previous + copied);
  output("\n");
}

// Writes a whole chunk, running the cancel test before every attempt.
bool writeChunk(int to, const unsigned char* data, std::size_t size, const char* cancel) {
  std::size_t done = 0;
  while (done < size) {
    if (copy_cancel_seen(cancel)) return false;
    const ssize_t put = ::write(to, data + done, size - done);
    // A signal that interrupts the write leads back to the cancel test, which then sees the flag.
    if (put < 0 && errno == EINTR) continue;
    // A write of nothing sets no errno and would otherwise repeat without end.
    if (put == 0) {
      errno = EIO;
      return false;
    }
    if (put < 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// 0, or the error number of the failure; `copied` counts what was written
// and hashed in full.
int copyStream(const CopyOperands& operands, int& from, int& to, std::uint64_t& copied) {
  if (!copy_sha_init()) return errno;
  // Stored in the caller's variable at once, so every early return below leaves the descriptor
  // where runCopyStream can close it.
  from = copy_open(operands.source, O_RDONLY);
  if (from < 0) return errno;
  struct stat before {};
  if (::fstat(from, &before) != 0) return errno;
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != operands.size) return EINVAL;
  // Tested before the destination exists, so a cancel seen here leaves no new file.
  if (copy_cancel_seen(operands.cancel)) return errno;
  // O_EXCL makes an existing destination fail with EEXIST instead of being overwritten.
  to = copy_open(operands.destination, O_WRONLY | O_CREAT | O_EXCL);
  if (to < 0) return errno;
  if (copy_cancel_seen(operands.cancel)) return errno;
  std::uint64_t reported = 0;
  while (true) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    // An interrupted read is no failure; it falls through to the cancel test at the end of the
    // loop.
    if (got < 0 && errno != EINTR) return errno;
    if (got == 0) break;
    if (got > 0) {
      const auto chunk = static_cast<std::uint64_t>(got);
      // Catches a source that grew: with size 100 and 100 copied, one more byte is 1 > 0 and gives
      // EIO before it is written. copied never exceeds size, so the subtraction cannot wrap.
      if (chunk > operands.size - copied) return EIO;
      if (!writeChunk(to, buffer, static_cast<std::size_t>(got), operands.cancel)) return errno;
      if (!copy_sha_update(buffer, static_cast<std::size_t>(got))) return errno;
      copied += chunk;
      // With interval 200000, size 300000 and full reads of 131072, lines appear at 262144 and at
      // 300000. An empty file gets none, as its first read ends the loop.
      if (copied - reported >= operands.interval || copied == operands.size) {
        progressLine(operands, copied);
        reported = copied;
      }
    }
    if (copy_cancel_seen(operands.cancel)) return errno;
  }
  if (copied != operands.size) return EIO;
  struct stat after {};
  if (::fstat(from, &after) != 0) return errno;
  // Same length is not enough: a source changed in place during the copy is refused here.
  if (!sameFile(before, after)) return EIO;
  int flushed;
  do {
    // The data must reach the disk before success is reported. Cancelling is no longer tested from
    // here on.
    flushed = ::fsync(to);
  } while (flushed != 0 && errno == EINTR);
  if (flushed != 0) return errno;
  char hex[65];
  if (!copy_sha_final(hex)) return errno;
  const int source = from;
  // Cleared before the close, so that even a failing close is not repeated by runCopyStream on a
  // number that may be in use again.
  from = -1;
  if (::close(source) != 0) return errno;
  const int destination = to;
  to = -1;
  if (::close(destination) != 0) return errno;
  if (!copy_sha_cleanup()) return errno;
  // Printed last, once the data is flushed and both descriptors have closed without error.
  output(operands.prefix);
  output(" COPY_FILE path_hex=");
  output(operands.pathHex);
  output(" size=");
  number(operands.size);
  output(" sha256=");
  output(hex);
  output(" method=COPY_STREAM_SHA256\n");
  return 0;
}

// 0, or the error number of the failure; `hashed` counts the bytes hashed.
int verifyStream(const char* path, std::uint64_t size, const char* cancel, int& file, std::uint64_t& hashed,
                 char hex[65]) {
  if (copy_cancel_seen(cancel)) return errno;
  if (!copy_sha_init()) return errno;
  file = copy_open(path, O_RDONLY);
  if (file < 0) return errno;
  struct stat before {};
  if (::fstat(file, &before) != 0) return errno;
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != size) return EINVAL;
  while (true) {
    // Comes before each read, so a read interrupted by SIGUSR1 returns here and stops.
    if (copy_cancel_seen(cancel)) return errno;
    const ssize_t got = ::read(file, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > size - hashed) return EIO;
    if (!copy_sha_update(buffer, static_cast<std::size_t>(got))) return errno;
    hashed += static_cast<std::uint64_t>(got);
  }
  if (hashed != size) return EIO;
  struct stat after {};
  if (::fstat(file, &after) != 0) return errno;
  if (!sameFile(before, after)) return EIO;
  // A cancel that arrives during the last read still prevents a digest from being reported.
  if (copy_cancel_seen(cancel)) return errno;
  if (!copy_sha_final(hex)) return errno;
  const int opened = file;
  file = -1;
  if (::close(opened) != 0) return errno;
  if (!copy_sha_cleanup()) return errno;
  return 0;
}

}  // namespace

int runCopyStream(int count, char** arguments) {
  CopyOperands operands{};
  if (!readCopyOperands(count, arguments, operands)) return kStatusUsage;
  int from = -1;
  int to = -1;
  std::uint64_t copied = 0;
  const int failure = copyStream(operands, from, to, copied);
  if (failure == 0) return 0;
  // -1 marks a descriptor that was never opened or has already been closed.
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  copy_sha_cleanup();
  output("COPY_STREAM_FAILED errno=");
  number(static_cast<std::uint32_t>(failure));
  output(" bytes=");
  number(copied);
  output("\n");
  // Every failure exits with this one status; the error number itself is only in the line above.
  return kStatusOutput;
}

int runVerifyStream(int count, char** arguments) {
  if (count != 4) return kStatusUsage;
  const char* path = arguments[1];
  std::uint64_t size = 0;
  if (path[0] != '/' || !decimal(arguments[2], size) || size >= kSizeLimit) return kStatusUsage;
  int file = -1;
  std::uint64_t hashed = 0;
  char hex[65];
  const int failure = verifyStream(path, size, arguments[3], file, hashed, hex);
  if (failure == 0) {
    // The digest, two spaces and the path: the line format of sha256sum.
    output(hex);
    output("  ");
    output(path);
    output("\n");
    return 0;
  }
  if (file >= 0) ::close(file);
  copy_sha_cleanup();
  std::fprintf(stderr, "VERIFY_STREAM_FAILED errno=%u bytes=%lu\n", static_cast<unsigned>(failure),
               static_cast<unsigned long>(hashed));
  return kStatusOutput;
}

}  // namespace nottle
