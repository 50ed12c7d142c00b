// Reading a job's cancel request.
#include "core/protocol/cancel_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_text.h"
#include "platform/unique_fd.h"

namespace morve::CancelRequest {

namespace {

JobRequest unreadable(std::string_view step, int error) { return {Reading::refused, step, error}; }

}  // namespace

std::string jobText(std::string_view operation) { return "CANCEL " + std::string(operation) + "\n"; }

std::string JobRequest::cause() const {
  if (error == 0) return {};
  return std::string(failedStep) + " " + std::string(jobFileName) + ": " + errnoDescription(error);
}

JobRequest readJobRequest(const std::filesystem::path& jobFolder, std::string_view operation) {
  const std::filesystem::path path = jobFolder / jobFileName;
  // Never through a link, and never blocking: a FIFO in the request's place
  // must not hold the reader.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? JobRequest{} : unreadable("open", errno);
  const std::string expected = jobText(operation);
  // One byte more than a request holds is enough to refuse a longer file.
  std::string content;
  char buffer[256];
  while (content.size() <= expected.size()) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable("read", errno);
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return {content == expected ? Reading::accepted : Reading::refused};
}

bool batchStopRequested(const std::filesystem::path& jobFolder) {
  std::error_code ignored;
  return std::filesystem::exists(jobFolder.parent_path() / batchStopFileName, ignored);
}

bool targetStopRequested(const std::filesystem::path& jobFolder) {
  std::error_code ignored;
  return std::filesystem::exists(jobFolder / targetStopFileName, ignored);
}

}  // namespace morve::CancelRequest
