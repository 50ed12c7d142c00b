#include "app/model/preparation_timing.h"

#include <QCoreApplication>
#include <QThread>
#include <QUuid>

#include <array>
#include <cstdint>

#include "platform/clock.h"
#include "platform/log.h"

namespace morve::app::PreparationTiming {

namespace {

constexpr std::array<std::string_view, 12> kOperations{
    "startup",           "viewStartup", "diskEnumeration", "targetAddition", "sourceMediaSelection", "sourceSelection",
    "panelConstruction", "panelSession", "panelRelease",   "diskutilInfo",   "diskutilList",         "diskutilOther"};
constexpr std::array<std::string_view, 4> kResults{"completed", "failed", "cancelled", "discarded"};

const Logger& timingLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "PreparationTiming");
  return log;
}

double uptimeSeconds() { return static_cast<double>(uptimeMilliseconds()) / 1000.0; }

bool onMainThread() {
  const QCoreApplication* application = QCoreApplication::instance();
  return application != nullptr && QThread::currentThread() == application->thread();
}

}  // namespace

std::string_view rawValue(Operation operation) { return kOperations[static_cast<std::size_t>(operation)]; }
std::string_view rawValue(Result result) { return kResults[static_cast<std::size_t>(result)]; }

std::optional<Operation> operationFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    if (kOperations[i] == text) return static_cast<Operation>(i);
  }
  return std::nullopt;
}

std::optional<Result> resultFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kResults.size(); ++i) {
    if (kResults[i] == text) return static_cast<Result>(i);
  }
  return std::nullopt;
}

Span begin(Operation operation) {
  Span span{operation, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(), uptimeSeconds()};
  if (logDebugEnabled()) {
    timingLog().debug("begin op=" + std::string(rawValue(operation)) + " id=" + span.id +
                      " main=" + (onMainThread() ? "1" : "0"));
  }
  return span;
}

void Span::finish(Result result, long count, std::optional<double> nowSeconds) const {
  double elapsed = nowSeconds.value_or(uptimeSeconds()) - started;
  if (elapsed < 0) elapsed = 0;
  const LogLevel level = elapsed >= 1.0 ? LogLevel::notice : LogLevel::debug;
  if (level == LogLevel::debug && !logDebugEnabled()) return;
  const auto milliseconds = static_cast<std::int64_t>(elapsed * 1000.0);
  timingLog().write(level, "end op=" + std::string(rawValue(operation)) + " id=" + id + " result=" +
                               std::string(rawValue(result)) + " ms=" + std::to_string(milliseconds) +
                               " count=" + std::to_string(count > 0 ? count : 0) + " main=" + (onMainThread() ? "1" : "0"));
}

}  // namespace morve::app::PreparationTiming
