#include "core/bridge/durable_receipt_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "core/batch/batch_coding.h"
#include "core/bridge/message_window.h"
#include "core/bridge/receipt_error.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/durable_file.h"
#include "platform/uuid.h"

namespace morve {

namespace {

constexpr std::string_view kReceiptSuffix = ".json";
constexpr std::string_view kTemporaryPrefix = ".pending-";

[[noreturn]] void refuse() { throw S4ReceiptError(S4ReceiptErrorCode::evidence); }

void require(bool condition) {
  if (!condition) refuse();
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
    require(result == 0);
  }
  ~FolderLock() { ::flock(directoryFd_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int directoryFd_;
};

// The temporary's descriptor is closed and its name removed on every way
// out; so is the final name, unless the persist was confirmed.
class WriteInProgress {
 public:
  WriteInProgress(int directoryFd, std::string temporaryName, std::string finalName)
      : directoryFd_(directoryFd), temporaryName_(std::move(temporaryName)), finalName_(std::move(finalName)) {}
  ~WriteInProgress() {
    temporary.reset();
    if (temporaryCreated_) ::unlinkat(directoryFd_, temporaryName_.c_str(), 0);
    if (finalLinked_ && !confirmed_) {
      ::unlinkat(directoryFd_, finalName_.c_str(), 0);
      ::fsync(directoryFd_);
    }
  }
  WriteInProgress(const WriteInProgress&) = delete;
  WriteInProgress& operator=(const WriteInProgress&) = delete;

  const std::string& temporaryName() const { return temporaryName_; }
  const std::string& finalName() const { return finalName_; }
  void created(UniqueFd file) {
    temporary = std::move(file);
    temporaryCreated_ = true;
  }
  void linked() { finalLinked_ = true; }
  void confirm() { confirmed_ = true; }

  UniqueFd temporary;

 private:
  int directoryFd_;
  std::string temporaryName_;
  std::string finalName_;
  bool temporaryCreated_ = false;
  bool finalLinked_ = false;
  bool confirmed_ = false;
};

void writeEvery(int fd, const std::string& bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (count < 0 && errno == EINTR) continue;
    require(count > 0);
    offset += static_cast<std::size_t>(count);
  }
}

void requireReadBack(int directoryFd, const std::string& finalName, const std::string& bytes, uid_t owner) {
  const UniqueFd readBack(::openat(directoryFd, finalName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  require(readBack.valid());
  std::string content(bytes.size(), '\0');
  const ssize_t count = ::pread(readBack.get(), content.data(), content.size(), 0);
  require(count == static_cast<ssize_t>(bytes.size()));
  require(content == bytes);
  struct stat status {};
  require(::fstat(readBack.get(), &status) == 0);
  // Two names: the final one and the temporary, which still exists here.
  require(status.st_uid == owner && status.st_nlink == 2 && (status.st_mode & 0077) == 0);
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

std::optional<S4CleanupReceipt> findReceipt(int directoryFd, std::string_view operationId, uid_t owner) {
  const int listing = ::dup(directoryFd);
  require(listing >= 0);
  DIR* const folder = ::fdopendir(listing);
  if (folder == nullptr) {
    ::close(listing);
    refuse();
  }
  ::rewinddir(folder);
  std::optional<S4CleanupReceipt> found;
  while (const dirent* entry = ::readdir(folder)) {
    std::optional<S4CleanupReceipt> receipt = readReceipt(directoryFd, entry->d_name, owner);
    if (receipt && receipt->context.key.operationId == operationId) {
      found = std::move(receipt);
      break;
    }
  }
  ::closedir(folder);
  return found;
}

}  // namespace

S4DurableReceiptStore::S4DurableReceiptStore(std::filesystem::path directory, uid_t expectedOwner)
    : directory_(std::move(directory)), expectedOwner_(expectedOwner) {
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) refuse();
  struct stat status {};
  require(::lstat(directory_.c_str(), &status) == 0);
  require(S_ISDIR(status.st_mode) && ownedWithoutSharing(status, expectedOwner_));
}

UniqueFd S4DurableReceiptStore::openFolder() const {
  UniqueFd folder(::open(directory_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  require(folder.valid());
  struct stat status {};
  require(::fstat(folder.get(), &status) == 0 && ownedWithoutSharing(status, expectedOwner_));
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

  WriteInProgress write(folder.get(), std::string(kTemporaryPrefix) + Uuid::random().uppercase(),
                        receipt.receiptId + std::string(kReceiptSuffix));
  UniqueFd temporary(::openat(folder.get(), write.temporaryName().c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  require(temporary.valid());
  write.created(std::move(temporary));
  // The umask may have narrowed the mode; it must be exactly 0600.
  require(::fchmod(write.temporary.get(), 0600) == 0);
  writeEvery(write.temporary.get(), bytes);
  require(::fsync(write.temporary.get()) == 0);
  // link(2) never replaces: an existing final name, even a link, fails here.
  require(::linkat(folder.get(), write.temporaryName().c_str(), folder.get(), write.finalName().c_str(), 0) == 0);
  write.linked();
  require(::fsync(folder.get()) == 0);
  requireReadBack(folder.get(), write.finalName(), bytes, expectedOwner_);
  write.confirm();
}

std::optional<S4CleanupReceipt> S4DurableReceiptStore::receiptFor(std::string_view operationId) const {
  const UniqueFd folder = openFolder();
  const FolderLock lock(folder.get(), LOCK_SH);
  return findReceipt(folder.get(), operationId, expectedOwner_);
}

}  // namespace morve
