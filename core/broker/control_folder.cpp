/*
 * Opens a source share's control folder, proves it is the recorded one, and publishes files
 * through that same open descriptor.
 */
#include "core/broker/control_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/model/broker_error.h"
#include "platform/durable_file.h"

namespace morve {

UniqueFd openControlFolder(const V2SourceShareContract& source, ControlFolderAccess access) {
  UniqueFd folder(::open(source.controlPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  // The facts come from the descriptor, so replacing the folder at its path after the open cannot
  // change what was checked. The mask 077 keeps the group and other bits: mode 0700 leaves 0 and
  // passes, 0750 leaves 050 and is refused.
  if (!folder || ::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_dev) != source.controlDevice ||
      static_cast<std::uint64_t>(status.st_ino) != source.controlInode || status.st_uid != source.requestingUID ||
      (access == ControlFolderAccess::ownerOnly && (status.st_mode & 077) != 0)) {
    throw V2BrokerError(V2BrokerErrorCode::bindingDrift);
  }
  return folder;
}

void publishControlFile(const V2SourceShareContract& source, const std::string& name, const std::string& content) {
  // Opened outside the try, so bindingDrift passes through untranslated.
  const UniqueFd folder = openControlFolder(source, ControlFolderAccess::ownerOnly);
  try {
    publishFileAt(folder.get(), name, asBytes(content), IfExists::replace,
                  {.mode = 0644, .temporaryPrefix = "." + name + "-"});
  } catch (const DurableFileError& error) {
    throw V2BrokerError::withDetail(V2BrokerErrorCode::journalIO, "control folder: " + std::string(error.what()));
  }
}

}  // namespace morve
