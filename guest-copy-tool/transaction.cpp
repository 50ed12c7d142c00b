/*
 * Carries out one step of a staged folder copy per call: make a staging folder, copy a file into
 * it, flush it, rename it to its final name, or clean up. runTransaction opens the root, checks
 * the step and its names, and passes the open root to one step function, which reaches the stage
 * relative to it. Steps share nothing but the file system, so the caller keeps the order stage,
 * copy, flush-stage, commit. A cancel is looked at only while copying and around the rename. A
 * failure goes through error(), whose result becomes the status.
 */
#include "guest-copy-tool/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guest-copy-tool/output.h"

namespace nottle {

namespace {

constexpr std::size_t kTransferBytes = 131072;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
// O_EXCL makes an existing name fail with EEXIST, so no file is ever truncated or written over.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// The RENAME_NOREPLACE flag of renameat2: the kernel checks for the name and renames in one step,
// leaving no gap between the two.
constexpr unsigned kRenameNoReplace = 1;
constexpr std::string_view kStagePrefix = ".morve-append-";

// The one transfer buffer of the process.
unsigned char buffer[kTransferBytes];

// Closes `fd` when it is open, keeping the error number across the close.
void closeKeeping(int& fd) {
  if (fd < 0) return;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  fd = -1;
}

// A published folder must not carry the stage prefix, or later steps would accept it as a stage.
// lost+found belongs to the ext file system.
bool final_name(const char* name) {
  return safe_name(name) && std::strncmp(name, kStagePrefix.data(), kStagePrefix.size()) != 0 &&
         std::strcmp(name, "lost+found") != 0;
}

int fsyncRetrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

int stage(int root, const char* name) {
  if (::mkdirat(root, name, 0755) != 0) return error("stage", errno);
  int status = 0;
  int folder = ::openat(root, name, kFolderFlags);
  if (folder < 0) {
    status = error("stage_flush", errno);
  } else if (::fsync(folder) != 0 || ::fsync(root) != 0) {
    status = error("stage_flush", errno);
  }
  closeKeeping(folder);
  event("STAGING_CREATED");
  return status;
}

// Copies `name` from `source` into `staging`; 0 or the error number.
int copy_file(int source, int staging, const char* name) {
  // A cancel seen here leaves nothing behind. After the file is created, a failure or cancel
  // leaves a partial file, which remove-file has to delete.
  if (cancel_requested) return ECANCELED;
  int from = ::openat(source, name, kReadFlags);
  if (from < 0) return errno;
  struct stat status {};
  if (::fstat(from, &status) != 0 || !S_ISREG(status.st_mode)) {
    closeKeeping(from);
    return EINVAL;
  }
  int to = ::openat(staging, name, kCreateFlags, 0644);
  if (to < 0) {
    const int failure = errno;
    closeKeeping(from);
    return failure;
  }
  event("WRITE_START");
  int failure = 0;
  std::uint64_t count = 0;
  while (failure == 0) {
    // Checked before each chunk, and again after a read that a signal interrupted, since that goes
    // back to the top of the loop.
    if (cancel_requested) {
      failure = ECANCELED;
      break;
    }
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = errno;
      break;
    }
    if (got == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got) - done);
      if (put < 0 && errno == EINTR) continue;
      // Counting a write of nothing as an error keeps this loop from running forever. The break
      // leaves only the inner loop; the outer one ends because failure is set.
      if (put == 0) {
        failure = EIO;
        break;
      }
      if (put < 0) {
        failure = errno;
        break;
      }
      done += static_cast<std::size_t>(put);
      count += static_cast<std::uint64_t>(put);
    }
  }
  // The size was taken when the file was opened. If it said 11 and the file was cut to 5 before
  // the read, count is 5 and the copy fails with EIO.
  if (failure == 0 && count != static_cast<std::uint64_t>(status.st_size)) failure = EIO;
  if (failure == 0) {
    if (fsyncRetrying(to) != 0) {
      failure = errno;
    } else {
      output("TXN_EVENT FILE_FLUSHED bytes=");
      number(count);
      output("\n");
    }
  }
  errno = failure;
  closeKeeping(from);
  closeKeeping(to);
  return failure;
}

int copy(int root, const char* stageName, const char* sourcePath, const char* name) {
  int staging = ::openat(root, stageName, kFolderFlags);
  if (staging < 0) return error("copy", errno);
  int source = ::open(sourcePath, kFolderFlags);
  if (source < 0) {
    const int status = error("copy", errno);
    closeKeeping(staging);
    return status;
  }
  const int failure = copy_file(source, staging, name);
  closeKeeping(source);
  closeKeeping(staging);
  return failure == 0 ? 0 : error("copy", failure);
}

// copy_file has already flushed each file's content; this flushes the stage's entries and then the
// root that lists the stage.
int flushStage(int root, const char* name) {
  int staging = ::openat(root, name, kFolderFlags);
  if (staging < 0) return error("stage_flush", errno);
  int status = 0;
  if (fsyncRetrying(staging) != 0 || ::fsync(root) != 0) {
    status = error("stage_flush", errno);
  } else {
    event("STAGING_DURABLE");
  }
  closeKeeping(staging);
  return status;
}

int commit(int root, const char* stageName, const char* finalName) {
  int staging = ::openat(root, stageName, kFolderFlags);
  struct stat rootStatus {};
  struct stat stagingStatus {};
  // A rename cannot cross file systems, so both folders must be on the same device. A missing
  // stage is reported as EINVAL as well.
  if (staging < 0 || ::fstat(root, &rootStatus) != 0 || ::fstat(staging, &stagingStatus) != 0 ||
      rootStatus.st_dev != stagingStatus.st_dev) {
    closeKeeping(staging);
    return error("commit_binding", EINVAL);
  }
  event("PRE_COMMIT");
  // The last point where a cancel stops the commit.
  if (cancel_requested) {
    event("NOT_COMMITTED_CANCELLED");
    closeKeeping(staging);
    return error("cancel_pre_commit", ECANCELED);
  }
  event("RENAME_ISSUED");
  if (::syscall(SYS_renameat2, root, stageName, root, finalName, kRenameNoReplace) != 0) {
    const int status = error("rename", errno);
    closeKeeping(staging);
    return status;
  }
  event("RENAME_VISIBLE");
  event("PARENT_FSYNC_PENDING");
  int status = 0;
  if (fsyncRetrying(root) != 0) {
    // Saved first, since printing the event may change errno. The new name is already visible
    // here, so this status does not mean that nothing was committed.
    const int failure = errno;
    event("UNCERTAIN_COMMIT");
    status = error("parent_fsync", failure);
  } else {
    event("COMMIT_DURABLE");
  }
  // The rename is never undone: a cancel that came meanwhile is only said.
  if (cancel_requested) event("COMMIT_WINDOW_CANCEL_OBSERVED_NO_ROLLBACK");
  closeKeeping(staging);
  return status;
}

int removeFile(int root, const char* stageName, const char* name) {
  int staging = ::openat(root, stageName, kFolderFlags);
  if (staging < 0) return error("cleanup_file", errno);
  int status = 0;
  if (::unlinkat(staging, name, 0) != 0 || ::fsync(staging) != 0) status = error("cleanup_file", errno);
  closeKeeping(staging);
  return status;
}

int removeStage(int root, const char* name) {
  // AT_REMOVEDIR removes an empty folder only; the flush of the root makes the removal last.
  if (::unlinkat(root, name, AT_REMOVEDIR) != 0 || ::fsync(root) != 0) return error("cleanup_stage", errno);
  event("CLEANUP_COMPLETE");
  return 0;
}

int flushRoot(int root) {
  if (::fsync(root) != 0) return error("root_flush", errno);
  return 0;
}

bool is(const char* word, const char* expected) { return std::strcmp(word, expected) == 0; }

}  // namespace

// Accepts one path component of 1 to 255 bytes. Bytes from 0x80 up pass, so UTF-8 names are
// allowed.
bool safe_name(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  const std::size_t length = ::strnlen(name, 256);
  if (length > 255) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7f) return false;
  }
  return true;
}

bool stage_name(const char* name) {
  return safe_name(name) && std::strncmp(name, kStagePrefix.data(), kStagePrefix.size()) == 0;
}

int runTransaction(int count, char** arguments) {
  const char* step = arguments[0];
  // Needs a step and a root, so count is at least 2. The root counts as an operand: "stage" with
  // root and name has 2, and operand(1) is the name. Each branch tests the number before it
  // touches an operand, which keeps the index within the arguments.
  const int operands = count - 1;
  int root = ::open(arguments[1], kFolderFlags);
  if (root < 0) return error("root", errno);
  const auto operand = [&](int index) { return arguments[index + 1]; };
  int status;
  if (is(step, "stage") && operands == 2 && stage_name(operand(1))) {
    status = stage(root, operand(1));
  } else if (is(step, "copy") && operands == 4 && stage_name(operand(1)) && safe_name(operand(3))) {
    status = copy(root, operand(1), operand(2), operand(3));
  } else if (is(step, "flush-stage") && operands == 2 && stage_name(operand(1))) {
    status = flushStage(root, operand(1));
  } else if (is(step, "commit") && operands == 3 && stage_name(operand(1)) && final_name(operand(2))) {
    status = commit(root, operand(1), operand(2));
  } else if (is(step, "remove-file") && operands == 3 && stage_name(operand(1)) && safe_name(operand(2))) {
    status = removeFile(root, operand(1), operand(2));
  } else if (is(step, "remove-stage") && operands == 2 && stage_name(operand(1))) {
    status = removeStage(root, operand(1));
  } else if (is(step, "flush-root") && operands == 1) {
    status = flushRoot(root);
  } else {
    status = error("arguments", EINVAL);
  }
  closeKeeping(root);
  return status;
}

}  // namespace nottle
