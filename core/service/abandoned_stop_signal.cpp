/*
 * Leaves a stop file in a control folder by check, publish and check again. An exact file already
 * there ends the call early, so repeating it for the same operation is harmless, while any other
 * entry under that name stops it before anything is written. Both checks compare against the same
 * content, computed once from the operation's UUID.
 */
#include "core/service/abandoned_stop_signal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/broker/control_folder.h"
#include "core/model/broker_error.h"
#include "core/protocol/guest_cancel_request.h"
#include "core/protocol/operation_target_serial.h"
#include "platform/durable_file.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

// The writer guest reads it by this name (core/protocol/guest_cancel_request.h).
const std::string kStopName(GuestCancelRequest::morvFileName);
constexpr std::string_view kStopTemporaryPrefix = ".CANCEL-CYCLE-";

// Whether "CANCEL" in `folder` is exactly the published file: the broker's,
// regular, 0644, one link, holding `content` and nothing else.
bool validPublished(int folder, const std::string& content) {
  // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open from waiting
  // for a writer if the entry is a FIFO.
  const UniqueFd file(::openat(folder, kStopName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return false;
  // The mask 07777 also covers the set-id and sticky bits, so 04644 fails. The equal size means
  // the read below covers the whole file.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0644 ||
      status.st_nlink != 1 || static_cast<std::size_t>(status.st_size) != content.size()) {
    return false;
  }
  std::string read(content.size(), '\0');
  return ::pread(file.get(), read.data(), read.size(), 0) == static_cast<ssize_t>(read.size()) && read == content;
}

const Logger& stopSignalLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "StopSignal");
  return log;
}

void require(bool holds, Code code) {
  if (!holds) throw V2BrokerError(code);
}

}  // namespace

std::string abandonedStopSignalContent(const Uuid& operation) {
  const std::string text = operation.lowercase();
  return GuestCancelRequest::morvText(text, operationTargetSerial(text));
}

void publishAbandonedStopSignal(const V2SourceShareContract& source, const Uuid& operation) {
  const UniqueFd folder = openControlFolder(source, ControlFolderAccess::ownerOnly);

  const std::string content = abandonedStopSignalContent(operation);
  if (validPublished(folder.get(), content)) return;

  struct stat existing {};
  // Only ENOENT lets publishing go on: an entry that failed the check above, even a dangling
  // symbolic link, or any other fstatat error ends here.
  require(::fstatat(folder.get(), kStopName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT,
          Code::bindingDrift);

  try {
    // A link never replaces: a "CANCEL" that appeared meanwhile makes it fail.
    publishFileAt(folder.get(), kStopName, asBytes(content), IfExists::refuse,
                  {.mode = 0644, .temporaryPrefix = std::string(kStopTemporaryPrefix)});
  } catch (const DurableFileError& error) {
    const std::string detail = "stop signal: " + std::string(error.what());
    stopSignalLog().error(detail);
    throw V2BrokerError::withDetail(Code::journalIO, detail);
  }
  // Reopens the file by name, so owner, mode, link count and bytes are confirmed as they stand in
  // the folder.
  require(validPublished(folder.get(), content), Code::journalIO);
}

}  // namespace morve
