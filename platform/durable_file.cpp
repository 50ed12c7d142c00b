#include "platform/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/errno_text.h"
#include "platform/uuid.h"

namespace morve {
namespace {

DurableFileErrorCode codeForErrno(int error) {
  switch (error) {
    case EEXIST:
      return DurableFileErrorCode::alreadyExists;
    case ENOENT:
      return DurableFileErrorCode::notFound;
    case ELOOP:
      return DurableFileErrorCode::symbolicLink;
    case ENOTDIR:
      return DurableFileErrorCode::notDirectory;
    default:
      return DurableFileErrorCode::ioFailure;
  }
}

[[noreturn]] void fail(DurableFileErrorCode code, std::string_view step, std::string_view subject,
                       std::string_view detail) {
  throw DurableFileError(code, std::string(step) + " " + std::string(subject) + ": " +
                                   std::string(detail));
}

[[noreturn]] void failWithErrno(std::string_view step, std::string_view subject, int error) {
  fail(codeForErrno(error), step, subject, errnoDescription(error));
}

[[noreturn]] void failWithErrno(DurableFileErrorCode code, std::string_view step,
                                std::string_view subject, int error) {
  fail(code, step, subject, errnoDescription(error));
}

std::string descriptorName(int fd) { return "descriptor " + std::to_string(fd); }

void requireSingleComponent(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    fail(DurableFileErrorCode::invalidName, "check name", "\"" + std::string(name) + "\"",
         "not a single path component");
  }
}

struct stat statusOf(int fd, std::string_view subject) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) failWithErrno("fstat", subject, errno);
  return status;
}

void requireRegularFile(int fd, std::string_view subject) {
  if (!S_ISREG(statusOf(fd, subject).st_mode)) {
    fail(DurableFileErrorCode::notRegularFile, "check", subject, "not a regular file");
  }
}

// A failed no-follow open of a folder says ENOTDIR for a link as well; tell
// the two apart so the caller learns that a link was put in its place.
[[noreturn]] void failDirectoryOpen(int parentFd, const std::string& path, int error) {
  struct stat status {};
  if (error == ENOTDIR && ::fstatat(parentFd, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    error = ELOOP;
  }
  failWithErrno("open folder", path, error);
}

void syncFile(int fd, std::string_view subject) {
  if (::fsync(fd) != 0) failWithErrno("fsync", subject, errno);
}

void changeMode(int fd, mode_t mode, std::string_view subject) {
  if (::fchmod(fd, mode) != 0) failWithErrno("fchmod", subject, errno);
}

void writeAll(int fd, ByteView content, std::string_view subject) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      failWithErrno(DurableFileErrorCode::ioFailure, "write", subject, errno);
    }
    written += static_cast<std::size_t>(count);
  }
}

// Exactly one write call: the row lands whole at the end of the file or the
// caller hears about it. Only an interruption before any byte moved is
// retried.
void writeOnce(int fd, ByteView content, std::string_view subject) {
  ssize_t count = 0;
  do {
    count = ::write(fd, content.data(), content.size());
  } while (count < 0 && errno == EINTR);
  if (count < 0) failWithErrno(DurableFileErrorCode::ioFailure, "write", subject, errno);
  if (static_cast<std::size_t>(count) != content.size()) {
    fail(DurableFileErrorCode::shortWrite, "write", subject,
         "wrote " + std::to_string(count) + " of " + std::to_string(content.size()) + " bytes");
  }
}

// Removes the temporary unless it was moved into place.
class TemporaryFile {
 public:
  TemporaryFile(int directoryFd, std::string name) : directoryFd_(directoryFd), name_(std::move(name)) {}
  ~TemporaryFile() {
    if (present_) ::unlinkat(directoryFd_, name_.c_str(), 0);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& name() const { return name_; }
  void markCreated() { present_ = true; }
  void markMoved() { present_ = false; }

 private:
  int directoryFd_;
  std::string name_;
  bool present_ = false;
};

void moveIntoPlace(int directoryFd, TemporaryFile& temporary, const std::string& name,
                   IfExists ifExists) {
  if (ifExists == IfExists::replace) {
    if (::renameat(directoryFd, temporary.name().c_str(), directoryFd, name.c_str()) != 0) {
      failWithErrno(DurableFileErrorCode::ioFailure, "rename into", name, errno);
    }
    temporary.markMoved();
    return;
  }
  // A rename that never replaces puts the file in place under one name at
  // every moment: a reader that insists on a single link never sees the
  // temporary's second one.
  if (::renameat2(directoryFd, temporary.name().c_str(), directoryFd, name.c_str(), RENAME_NOREPLACE) == 0) {
    temporary.markMoved();
    return;
  }
  if (errno == EEXIST) failWithErrno(DurableFileErrorCode::alreadyExists, "rename into", name, errno);
  if (errno != EINVAL && errno != ENOSYS) failWithErrno(DurableFileErrorCode::ioFailure, "rename into", name, errno);
  // A file system without such a rename: link(2) fails when the name
  // exists, which a plain rename would silently replace.
  if (::linkat(directoryFd, temporary.name().c_str(), directoryFd, name.c_str(), 0) != 0) {
    const int error = errno;
    failWithErrno(error == EEXIST ? DurableFileErrorCode::alreadyExists
                                  : DurableFileErrorCode::ioFailure,
                  "link into", name, error);
  }
  // The target is complete from here on. The second name goes before the
  // folder is flushed, so that a crash cannot bring it back.
  ::unlinkat(directoryFd, temporary.name().c_str(), 0);
  temporary.markMoved();
}

Bytes readAll(int fd, std::size_t maxBytes, const std::string& subject) {
  const struct stat status = statusOf(fd, subject);
  if (!S_ISREG(status.st_mode)) {
    fail(DurableFileErrorCode::notRegularFile, "check", subject, "not a regular file");
  }
  const auto tooLarge = [&] {
    fail(DurableFileErrorCode::tooLarge, "read", subject,
         "more than " + std::to_string(maxBytes) + " bytes");
  };
  if (static_cast<std::uint64_t>(status.st_size) > maxBytes) tooLarge();

  // Reads on past the size fstat gave, up to one byte past the cap, so that
  // a file that grew meanwhile is refused rather than cut short.
  Bytes content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t allowance = maxBytes - content.size();
    const std::size_t wanted = allowance >= sizeof chunk ? sizeof chunk : allowance + 1;
    const ssize_t count = ::pread(fd, chunk, wanted, static_cast<off_t>(content.size()));
    if (count < 0) {
      if (errno == EINTR) continue;
      failWithErrno(DurableFileErrorCode::ioFailure, "read", subject, errno);
    }
    if (count == 0) return content;
    if (static_cast<std::size_t>(count) > allowance) tooLarge();
    content.insert(content.end(), chunk, chunk + count);
  }
}

void checkOwnerAndMode(int fd, const OwnerAndMode& expected, const std::string& subject) {
  const struct stat status = statusOf(fd, subject);
  const mode_t mode = status.st_mode & 07777;
  if (status.st_uid != expected.owner || mode != expected.mode) {
    char detail[128];
    std::snprintf(detail, sizeof detail, "owner %u mode %04o, expected owner %u mode %04o",
                  static_cast<unsigned>(status.st_uid), static_cast<unsigned>(mode),
                  static_cast<unsigned>(expected.owner), static_cast<unsigned>(expected.mode));
    fail(DurableFileErrorCode::wrongOwnerOrMode, "check", subject, detail);
  }
}

void checkStateDirectory(int fd, const OwnerAndMode& expected, const std::string& subject) {
  checkOwnerAndMode(fd, expected, subject);
  // A folder others may write into lets them plant or swap state files,
  // whatever mode the caller asked for.
  if ((expected.mode & 022) != 0) {
    fail(DurableFileErrorCode::wrongOwnerOrMode, "check", subject, "writable by group or others");
  }
}

std::string parentOf(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

const char* name(DurableFileErrorCode code) {
  switch (code) {
    case DurableFileErrorCode::alreadyExists:
      return "alreadyExists";
    case DurableFileErrorCode::notFound:
      return "notFound";
    case DurableFileErrorCode::invalidName:
      return "invalidName";
    case DurableFileErrorCode::symbolicLink:
      return "symbolicLink";
    case DurableFileErrorCode::notRegularFile:
      return "notRegularFile";
    case DurableFileErrorCode::notDirectory:
      return "notDirectory";
    case DurableFileErrorCode::wrongOwnerOrMode:
      return "wrongOwnerOrMode";
    case DurableFileErrorCode::tooLarge:
      return "tooLarge";
    case DurableFileErrorCode::shortWrite:
      return "shortWrite";
    case DurableFileErrorCode::ioFailure:
      return "ioFailure";
  }
  return "ioFailure";
}

void publishFileAt(int directoryFd, std::string_view name, ByteView content, IfExists ifExists,
                   const PublishOptions& options) {
  requireSingleComponent(name);
  const std::string target(name);
  const Uuid unique = Uuid::random();
  TemporaryFile temporary(directoryFd, options.temporaryPrefix + (options.temporaryCase == TemporaryCase::upper
                                                                       ? unique.uppercase()
                                                                       : unique.lowercase()));
  requireSingleComponent(temporary.name());

  UniqueFd file(::openat(directoryFd, temporary.name().c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) failWithErrno("create temporary for", target, errno);
  temporary.markCreated();

  writeAll(file.get(), content, target);
  // The mode is set before the flush so that the flush makes it durable too.
  changeMode(file.get(), options.mode, target);
  syncFile(file.get(), target);
  file.reset();

  moveIntoPlace(directoryFd, temporary, target, ifExists);
  syncDirectory(directoryFd);
}

void publishFile(const std::filesystem::path& path, ByteView content, IfExists ifExists,
                 const PublishOptions& options) {
  const std::string folder = parentOf(path);
  const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) failWithErrno("open folder", folder, errno);
  publishFileAt(directory.get(), path.filename().string(), content, ifExists, options);
}

void createFileOnceAt(int directoryFd, std::string_view name, ByteView content) {
  publishFileAt(directoryFd, name, content, IfExists::refuse, {.mode = 0600});
}

std::vector<std::string> listFolder(int directoryFd) {
  const std::string subject = "folder " + descriptorName(directoryFd);
  // The listing gets its own open file description, so that its position
  // is not shared with the caller's descriptor.
  UniqueFd listing(::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) failWithErrno(DurableFileErrorCode::ioFailure, "open for listing", subject, errno);
  DIR* const folder = ::fdopendir(listing.get());
  if (folder == nullptr) failWithErrno(DurableFileErrorCode::ioFailure, "list", subject, errno);
  listing.release();  // the stream owns it now
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(folder, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    // readdir says "no more entries" and "failed" with the same null; only
    // errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) failWithErrno(DurableFileErrorCode::ioFailure, "list", subject, errno);
      return names;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

std::size_t removeStaleTemporaries(int directoryFd, std::string_view prefix) {
  std::vector<std::string> stale;
  for (std::string& name : listFolder(directoryFd)) {
    const std::string_view entry(name);
    if (!entry.starts_with(prefix) || !Uuid::parse(entry.substr(prefix.size()))) continue;
    struct stat status {};
    if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
      stale.push_back(std::move(name));
    }
  }
  for (const std::string& name : stale) {
    if (::unlinkat(directoryFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      failWithErrno(DurableFileErrorCode::ioFailure, "remove stale temporary", name, errno);
    }
  }
  if (!stale.empty()) syncDirectory(directoryFd);
  return stale.size();
}

UniqueFd openFileAt(int directoryFd, std::string_view name, FileAccess access) {
  requireSingleComponent(name);
  const std::string target(name);
  // O_NONBLOCK keeps a FIFO put at the name from stalling the open; it is
  // cleared once the file is known to be regular.
  const int accessFlags = access == FileAccess::read ? O_RDONLY : O_WRONLY | O_APPEND;
  UniqueFd file(
      ::openat(directoryFd, target.c_str(), accessFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    const int error = errno;
    // A FIFO without a reader refuses a non-blocking writer with ENXIO.
    if (error == ENXIO || error == EISDIR) {
      failWithErrno(DurableFileErrorCode::notRegularFile, "open", target, error);
    }
    failWithErrno("open", target, error);
  }
  requireRegularFile(file.get(), target);
  if (::fcntl(file.get(), F_SETFL, accessFlags) != 0) failWithErrno("fcntl", target, errno);
  return file;
}

void appendRow(int fd, ByteView row) {
  const std::string subject = descriptorName(fd);
  writeOnce(fd, row, subject);
  syncFile(fd, subject);
}

Bytes readWholeFile(int fd, std::size_t maxBytes) {
  return readAll(fd, maxBytes, descriptorName(fd));
}

Bytes readSmallFileAt(int directoryFd, std::string_view name, std::size_t maxBytes) {
  const UniqueFd file = openFileAt(directoryFd, name, FileAccess::read);
  return readAll(file.get(), maxBytes, std::string(name));
}

void requireOwnerAndMode(int fd, const OwnerAndMode& expected) {
  checkOwnerAndMode(fd, expected, descriptorName(fd));
}

UniqueFd openDirectory(const std::filesystem::path& path) {
  const std::string text = path.string();
  UniqueFd directory(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) failDirectoryOpen(AT_FDCWD, text, errno);
  return directory;
}

void syncDirectory(int directoryFd) { syncFile(directoryFd, "folder " + descriptorName(directoryFd)); }

UniqueFd openStateDirectory(const std::filesystem::path& path, const OwnerAndMode& expected) {
  UniqueFd directory = openDirectory(path);
  checkStateDirectory(directory.get(), expected, path.string());
  return directory;
}

UniqueFd createStateDirectory(const std::filesystem::path& path, const OwnerAndMode& expected) {
  const std::string text = path.string();
  if (::mkdir(text.c_str(), expected.mode) != 0) {
    if (errno != EEXIST) failWithErrno("create folder", text, errno);
    return openStateDirectory(path, expected);
  }
  // The umask narrowed mkdir's mode, perhaps so far that the folder cannot
  // be opened; set the exact mode by name, never through a link.
  if (::fchmodat(AT_FDCWD, text.c_str(), expected.mode, AT_SYMLINK_NOFOLLOW) != 0) {
    failWithErrno("chmod folder", text, errno);
  }
  UniqueFd directory = openDirectory(path);
  // The new entry must survive a crash.
  const std::string parent = parentOf(path);
  const UniqueFd parentDirectory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentDirectory) failWithErrno("open folder", parent, errno);
  syncDirectory(parentDirectory.get());
  checkStateDirectory(directory.get(), expected, text);
  return directory;
}

}  // namespace morve
