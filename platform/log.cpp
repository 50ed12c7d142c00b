/*
 * Sends each log record to the innermost LogCapture, or to standard error when there is none.
 * registryMutex() guards the pointer in activeCapture(), and previous_ chains the captures into a
 * stack, so they must be destroyed in the reverse order of their creation.
 */
#include "platform/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace morve {

namespace {

// A static inside a function is built at its first use, so logging works even while other static
// objects are still being set up.
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

LogCapture*& activeCapture() {
  static LogCapture* capture = nullptr;
  return capture;
}

std::atomic<int>& debugSwitch() {
  // The environment is read once, at the first use of the switch; later changes to the variable
  // have no effect, and only the exact text "1" turns it on.
  static std::atomic<int> value = [] {
    const char* flag = std::getenv("MORVE_LOG_DEBUG");
    return (flag != nullptr && std::strcmp(flag, "1") == 0) ? 1 : 0;
  }();
  return value;
}

void writeAll(int fd, const std::string& line) {
  std::size_t written = 0;
  while (written < line.size()) {
    // write() may take only part of the line, so the loop goes on from the first byte not yet
    // written.
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n <= 0) return;  // logging never fails visibly
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "default";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "default";
}

void setLogDebug(bool enabled) { debugSwitch().store(enabled ? 1 : 0); }
bool logDebugEnabled() { return debugSwitch().load() != 0; }

void Logger::write(LogLevel level, std::string_view message) const {
  if (level == LogLevel::debug && !logDebugEnabled()) return;
  {
    // Held until the record is added: the capture's destructor needs the same mutex, so the
    // capture cannot go away in between. The capture's own mutex is taken inside this one, an
    // order to keep.
    std::lock_guard lock(registryMutex());
    if (LogCapture* capture = activeCapture()) {
      capture->add({subsystem_, category_, level, std::string(message)});
      return;
    }
  }
  std::string line = iso8601UtcNow();
  line += " [" + subsystem_ + ":" + category_ + "] <" + std::string(logLevelName(level)) + "> ";
  line.append(message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

LogCapture::LogCapture() {
  std::lock_guard lock(registryMutex());
  previous_ = activeCapture();
  activeCapture() = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(registryMutex());
  activeCapture() = previous_;
}

void LogCapture::add(LogRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  // records() returns a copy made under the lock, so the loop runs without holding it.
  for (const LogRecord& record : records()) out.push_back(record.message);
  return out;
}

}  // namespace morve
