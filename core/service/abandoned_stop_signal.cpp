#include "core/service/abandoned_stop_signal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/broker/control_folder.h"
#include "core/model/broker_error.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

constexpr const char* kStopName = "CANCEL";
constexpr std::string_view kTemporaryPrefix = ".CANCEL-CYCLE-";

// Whether "CANCEL" in `folder` is exactly the published file: the broker's,
// regular, 0644, one link, holding `content` and nothing else.
bool validPublished(int folder, const std::string& content) {
  const UniqueFd file(::openat(folder, kStopName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0644 ||
      status.st_nlink != 1 || static_cast<std::size_t>(status.st_size) != content.size()) {
    return false;
  }
  std::string read(content.size(), '\0');
  return ::pread(file.get(), read.data(), read.size(), 0) == static_cast<ssize_t>(read.size()) && read == content;
}

void require(bool holds, Code code) {
  if (!holds) throw V2BrokerError(code);
}

}  // namespace

std::string abandonedStopSignalContent(const Uuid& operation) {
  const std::string text = operation.lowercase();
  std::string hex;
  for (const char c : text) {
    if (c != '-') hex.push_back(c);
  }
  return text + "\nALPHA_" + hex.substr(0, 12) + "\n";
}

void publishAbandonedStopSignal(const V2SourceShareContract& source, const Uuid& operation) {
  const UniqueFd folder = openControlFolder(source, ControlFolderAccess::ownerOnly);

  const std::string content = abandonedStopSignalContent(operation);
  if (validPublished(folder.get(), content)) return;

  struct stat existing {};
  require(::fstatat(folder.get(), kStopName, &existing, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT,
          Code::bindingDrift);

  const std::string temporaryText = std::string(kTemporaryPrefix) + Uuid::random().lowercase();
  const UniqueFd file(
      ::openat(folder.get(), temporaryText.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  require(static_cast<bool>(file), Code::journalIO);
  const TemporaryName temporary(folder.get(), temporaryText);

  require(::write(file.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()),
          Code::journalIO);
  struct stat written {};
  require(::fstat(file.get(), &written) == 0 && written.st_uid == ::geteuid() && S_ISREG(written.st_mode) &&
              written.st_nlink == 1,
          Code::journalIO);
  require(::fsync(file.get()) == 0 && ::fchmod(file.get(), 0644) == 0 && ::fsync(file.get()) == 0, Code::journalIO);
  // A link never replaces: a "CANCEL" that appeared meanwhile makes it fail.
  require(::linkat(folder.get(), temporary.name().c_str(), folder.get(), kStopName, 0) == 0, Code::journalIO);
  require(::unlinkat(folder.get(), temporary.name().c_str(), 0) == 0, Code::journalIO);
  require(::fsync(folder.get()) == 0, Code::journalIO);
  require(validPublished(folder.get(), content), Code::journalIO);
}

}  // namespace morve
