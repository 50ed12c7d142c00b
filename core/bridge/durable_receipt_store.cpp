#include "core/bridge/durable_receipt_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/batch/batch_coding.h"
#include "core/bridge/message_window.h"
#include "core/bridge/receipt_error.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/log.h"
#include "platform/uuid.h"

namespace morve {

namespace {

constexpr std::string_view kReceiptSuffix = ".json";
// Temporaries: this prefix and an upper-case UUID.
constexpr std::string_view kPendingPrefix = ".pending-";

const Logger& storeLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "S4Receipts");
  return log;
}

[[noreturn]] void refuse() { throw S4ReceiptError(S4ReceiptErrorCode::evidence); }

void require(bool condition) {
  if (!condition) refuse();
}

// evidence with what exactly failed kept in the error's detail and the log;
// the error's text stays the case name.
[[noreturn]] void refuseWithDetail(std::string detail) {
  storeLog().error(detail);
  S4ReceiptError error(S4ReceiptErrorCode::evidence);
  error.setDetail(std::move(detail));
  throw error;
}

[[noreturn]] void refuseWithErrno(std::string_view step, std::string_view subject, int error) {
  refuseWithDetail(std::string(step) + " " + std::string(subject) + ": " + errnoDescription(error));
}

bool ownedWithoutSharing(const struct stat& status, uid_t owner) {
  return status.st_uid == owner && (status.st_mode & 0077) == 0;
}

// Holds the folder's lock for one scope; released with the lock's descriptor
// as well, so a crashed writer never leaves it held.
class FolderLock {
 public:
  FolderLock(int directoryFd, int operation) : directoryFd_(directoryFd) {
    int result = 0;
    do {
      result = ::flock(directoryFd_, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) refuseWithErrno("lock", "receipt folder", errno);
  }
  ~FolderLock() { ::flock(directoryFd_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int directoryFd_;
};

bool nameTaken(int directoryFd, const std::string& name) {
  struct stat status {};
  return ::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

void removeUnconfirmed(int directoryFd, const std::string& finalName) {
  if (::unlinkat(directoryFd, finalName.c_str(), 0) == 0) ::fsync(directoryFd);
}

// The final name, once published, is removed again on every way out unless
// the persist was confirmed: a failed persist leaves no receipt behind.
class PublishedUntilConfirmed {
 public:
  PublishedUntilConfirmed(int directoryFd, std::string finalName)
      : directoryFd_(directoryFd), finalName_(std::move(finalName)) {}
  ~PublishedUntilConfirmed() {
    if (!confirmed_) removeUnconfirmed(directoryFd_, finalName_);
  }
  PublishedUntilConfirmed(const PublishedUntilConfirmed&) = delete;
  PublishedUntilConfirmed& operator=(const PublishedUntilConfirmed&) = delete;

  void confirm() { confirmed_ = true; }

 private:
  int directoryFd_;
  std::string finalName_;
  bool confirmed_ = false;
};

void requireReadBack(int directoryFd, const std::string& finalName, const std::string& bytes, uid_t owner) {
  const UniqueFd readBack(::openat(directoryFd, finalName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!readBack) refuseWithErrno("open for read-back", finalName, errno);
  std::string content(bytes.size(), '\0');
  const ssize_t count = ::pread(readBack.get(), content.data(), content.size(), 0);
  if (count < 0) refuseWithErrno("read back", finalName, errno);
  if (count != static_cast<ssize_t>(bytes.size()) || content != bytes) {
    refuseWithDetail("read back " + finalName + ": other bytes than were written");
  }
  struct stat status {};
  if (::fstat(readBack.get(), &status) != 0) refuseWithErrno("fstat", finalName, errno);
  // One name: the temporary went before the folder was flushed.
  if (status.st_uid != owner || status.st_nlink != 1 || (status.st_mode & 0077) != 0) {
    refuseWithDetail("check " + finalName + ": owner " + std::to_string(status.st_uid) + ", " +
                     std::to_string(status.st_nlink) + " links, mode bits for others");
  }
}

std::optional<std::string> receiptStem(std::string_view name) {
  if (name.size() <= kReceiptSuffix.size() || !name.ends_with(kReceiptSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kReceiptSuffix.size());
  if (!isUuidText(stem)) return std::nullopt;
  return std::string(stem);
}

// One final file read as a receipt; nothing when it does not count.
std::optional<S4CleanupReceipt> readReceipt(int directoryFd, const std::string& name, uid_t owner) {
  const std::optional<std::string> stem = receiptStem(name);
  if (!stem) return std::nullopt;
  try {
    const UniqueFd file = openFileAt(directoryFd, name, FileAccess::read);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !ownedWithoutSharing(status, owner)) return std::nullopt;
    const Bytes content = readWholeFile(file.get(), S4DurableReceiptStore::kMaxReceiptBytes);
    const std::optional<Json> document = parseJsonStrict(toText(content));
    if (!document) return std::nullopt;
    S4CleanupReceipt receipt = S4CleanupReceipt::fromJson(*document);
    if (receipt.receiptId != *stem) return std::nullopt;
    return receipt;
  } catch (const DurableFileError&) {
    return std::nullopt;
  } catch (const BatchCodingError&) {
    return std::nullopt;
  }
}

// A folder that cannot be read whole is refused: a listing cut short by an
// error would hide the job's receipt and let a second one be written.
std::optional<S4CleanupReceipt> findReceipt(int directoryFd, std::string_view operationId, uid_t owner) {
  std::vector<std::string> names;
  try {
    names = listFolder(directoryFd);
  } catch (const DurableFileError& error) {
    refuseWithDetail(std::string("receipt folder: ") + error.what());
  }
  for (const std::string& name : names) {
    std::optional<S4CleanupReceipt> receipt = readReceipt(directoryFd, name, owner);
    if (receipt && receipt->context.key.operationId == operationId) return receipt;
  }
  return std::nullopt;
}

// Creates the folder (one level) with mode 0700 and flushes its parent, so
// that the folder itself survives a crash. False when something already
// stands at the path.
bool createFolder(const std::filesystem::path& directory) {
  if (::mkdir(directory.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    refuseWithErrno("create folder", directory.string(), errno);
  }
  std::filesystem::path parent = directory.parent_path();
  if (parent.empty()) parent = ".";
  const UniqueFd parentFolder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFolder) refuseWithErrno("open folder", parent.string(), errno);
  if (::fsync(parentFolder.get()) != 0) refuseWithErrno("fsync folder", parent.string(), errno);
  return true;
}

}  // namespace

S4DurableReceiptStore::S4DurableReceiptStore(std::filesystem::path directory, uid_t expectedOwner)
    : directory_(std::move(directory)), expectedOwner_(expectedOwner) {
  createFolder(directory_);
  struct stat status {};
  if (::lstat(directory_.c_str(), &status) != 0) refuseWithErrno("lstat", directory_.string(), errno);
  require(S_ISDIR(status.st_mode) && ownedWithoutSharing(status, expectedOwner_));
  // The store owns its folder: what interrupted writes left goes now.
  const UniqueFd folder = openFolder();
  const FolderLock lock(folder.get(), LOCK_EX);
  try {
    const std::size_t removed = removeStaleTemporaries(folder.get(), kPendingPrefix);
    if (removed > 0) storeLog().notice("removed " + std::to_string(removed) + " stale temporaries");
  } catch (const DurableFileError& error) {
    refuseWithDetail(std::string("receipt folder: ") + error.what());
  }
}

UniqueFd S4DurableReceiptStore::openFolder() const {
  UniqueFd folder(::open(directory_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!folder) refuseWithErrno("open folder", directory_.string(), errno);
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) refuseWithErrno("fstat folder", directory_.string(), errno);
  require(ownedWithoutSharing(status, expectedOwner_));
  return folder;
}

void S4DurableReceiptStore::persist(const S4CleanupReceipt& receipt) const {
  require(isUuidText(receipt.receiptId));
  // Sorted keys: the library keeps object members in key order.
  const std::string bytes = receipt.toJson().dump();
  require(bytes.size() <= kMaxReceiptBytes);

  const UniqueFd folder = openFolder();
  const FolderLock lock(folder.get(), LOCK_EX);
  // One receipt per job: a failure receipt never joins a success receipt
  // (or another failure receipt) of the same job.
  require(!findReceipt(folder.get(), receipt.context.key.operationId, expectedOwner_));

  const std::string finalName = receipt.receiptId + std::string(kReceiptSuffix);
  // Whatever stands at the final name (a receipt, a link) stays untouched.
  if (nameTaken(folder.get(), finalName)) refuseWithDetail("receipt " + finalName + ": the name is taken");
  try {
    // Written under a temporary, flushed, linked (never over an existing
    // name, even a link), the temporary unlinked, then the folder flushed.
    publishFileAt(folder.get(), finalName, asBytes(bytes), IfExists::refuse,
                  {.mode = 0600, .temporaryPrefix = std::string(kPendingPrefix),
                   .temporaryCase = TemporaryCase::upper});
  } catch (const DurableFileError& error) {
    // Only a failed flush of the folder leaves the new file in place; the
    // name was free before, under the lock.
    if (error.code() != DurableFileErrorCode::alreadyExists) removeUnconfirmed(folder.get(), finalName);
    refuseWithDetail(std::string("receipt: ") + error.what());
  }
  PublishedUntilConfirmed published(folder.get(), finalName);
  requireReadBack(folder.get(), finalName, bytes, expectedOwner_);
  published.confirm();
}

std::optional<S4CleanupReceipt> S4DurableReceiptStore::receiptFor(std::string_view operationId) const {
  const UniqueFd folder = openFolder();
  const FolderLock lock(folder.get(), LOCK_SH);
  return findReceipt(folder.get(), operationId, expectedOwner_);
}

}  // namespace morve
