// The system log: one line per event on standard error, tagged with the
// subsystem, category and level. Debug lines appear only when the debug
// switch is on (MORVE_LOG_DEBUG=1 in the environment, or setLogDebug).
// Tests capture lines with LogCapture instead of reading standard error.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morve {

enum class LogLevel { debug, info, notice, error, fault };

std::string_view logLevelName(LogLevel level);

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::notice;
  std::string message;
};

// A named log, cheap to copy; `notice` is the platform's default level.
class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void write(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { write(LogLevel::debug, message); }
  void info(std::string_view message) const { write(LogLevel::info, message); }
  void notice(std::string_view message) const { write(LogLevel::notice, message); }
  void error(std::string_view message) const { write(LogLevel::error, message); }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

void setLogDebug(bool enabled);
bool logDebugEnabled();

// While one exists, log records are kept in it instead of being written to
// standard error. Captures nest; the innermost one receives the records.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Messages only, in order.
  std::vector<std::string> messages() const;

 private:
  friend class Logger;
  void add(LogRecord record);

  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  LogCapture* previous_ = nullptr;
};

}  // namespace morve
