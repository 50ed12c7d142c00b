// Timing spans of the application's interactive preparation steps: one log
// line when a step begins and one when it ends, with its duration, a count
// and whether the main thread wrote it. Nothing reads them back; they are
// for finding slow steps in the system log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morve::app::PreparationTiming {

enum class Operation {
  startup,
  viewStartup,
  diskEnumeration,
  targetAddition,
  sourceMediaSelection,
  sourceSelection,
  panelConstruction,
  panelSession,
  panelRelease,
  diskutilInfo,
  diskutilList,
  diskutilOther,
};

enum class Result { completed, failed, cancelled, discarded };

std::string_view rawValue(Operation operation);
std::string_view rawValue(Result result);
std::optional<Operation> operationFromRawValue(std::string_view text);
std::optional<Result> resultFromRawValue(std::string_view text);

struct Span {
  Operation operation = Operation::startup;
  std::string id;         // upper-case UUID text, new for each span
  double started = 0;     // seconds of system uptime

  // Writes the end line: at the default level for a step of a second or
  // more, at debug level otherwise. `nowSeconds` stands in for the current
  // uptime (tests); a negative duration counts as 0, a negative count as 0.
  void finish(Result result, long count = 0, std::optional<double> nowSeconds = std::nullopt) const;
};

// Opens a span and writes its begin line (debug level).
Span begin(Operation operation);

}  // namespace morve::app::PreparationTiming
