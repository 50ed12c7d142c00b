#include "core/broker/control_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/model/broker_error.h"
#include "platform/uuid.h"

namespace morve {

UniqueFd openControlFolder(const V2SourceShareContract& source, ControlFolderAccess access) {
  UniqueFd folder(::open(source.controlPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!folder || ::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_dev) != source.controlDevice ||
      static_cast<std::uint64_t>(status.st_ino) != source.controlInode || status.st_uid != source.requestingUID ||
      (access == ControlFolderAccess::ownerOnly && (status.st_mode & 077) != 0)) {
    throw V2BrokerError(V2BrokerErrorCode::bindingDrift);
  }
  return folder;
}

void publishControlFile(const V2SourceShareContract& source, const std::string& name, const std::string& content) {
  const UniqueFd folder = openControlFolder(source, ControlFolderAccess::ownerOnly);
  const std::string temporaryText = "." + name + "-" + Uuid::random().lowercase();
  const UniqueFd file(
      ::openat(folder.get(), temporaryText.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) throw V2BrokerError(V2BrokerErrorCode::journalIO);
  const TemporaryName temporary(folder.get(), temporaryText);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw V2BrokerError(V2BrokerErrorCode::journalIO);
    done += static_cast<std::size_t>(n);
  }
  struct stat written {};
  std::string readBack(content.size(), '\0');
  if (::fstat(file.get(), &written) != 0 || !S_ISREG(written.st_mode) ||
      static_cast<std::size_t>(written.st_size) != content.size() ||
      ::pread(file.get(), readBack.data(), readBack.size(), 0) != static_cast<ssize_t>(readBack.size()) ||
      readBack != content || ::fsync(file.get()) != 0 || ::fchmod(file.get(), 0644) != 0 ||
      ::renameat(folder.get(), temporaryText.c_str(), folder.get(), name.c_str()) != 0 ||
      ::fsync(folder.get()) != 0) {
    throw V2BrokerError(V2BrokerErrorCode::journalIO);
  }
}

TemporaryName::~TemporaryName() { ::unlinkat(folder_, name_.c_str(), 0); }

}  // namespace morve
