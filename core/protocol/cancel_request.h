// The cancel requests a batch coordinator leaves for the runtime clients of a
// running batch, and their one reader. In the operation folder
// (<work>/operation-<batch>/) the stop of the whole batch; in a job folder
// (job<slot>/, beside the job's configuration) the cancel of that job's
// operation, exactly "CANCEL <operation>\n"; beside it too the stop of the
// job's target alone. An APPEND's operation folder holds the stop of that
// append beside the batch stop, with the same text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morve::CancelRequest {

inline constexpr std::string_view jobFileName = "CLIENT_CANCEL_REQUEST";
inline constexpr std::string_view batchStopFileName = "cancel.req";
inline constexpr std::string_view batchStopText = "CANCEL\n";
inline constexpr std::string_view targetStopFileName = "TARGET_CANCEL_REQUEST.json";
inline constexpr std::string_view appendStopFileName = "append-cancel.req";

// The request that cancels `operation`.
std::string jobText(std::string_view operation);

enum class Reading {
  absent,    // no request (yet)
  accepted,  // exactly jobText(operation)
  refused,   // anything else: a link, or a file that cannot be read
};

// What the reader found, and for a file that could not be read the
// failing step ("open", "read") and its errno.
struct JobRequest {
  Reading reading = Reading::absent;
  std::string_view failedStep;
  int error = 0;

  // "read CLIENT_CANCEL_REQUEST: EISDIR (Is a directory)"; empty when the
  // file was read.
  std::string cause() const;
};

// The job folder's request, read whole once it exists, opened without
// following a link and without blocking (a FIFO in its place reads as
// refused, at once).
// The runtime client's one reader of it, wherever it waits.
JobRequest readJobRequest(const std::filesystem::path& jobFolder, std::string_view operation);

// Whether the whole batch is being stopped (the stop file in the folder
// above `jobFolder`), or the job's target alone.
bool batchStopRequested(const std::filesystem::path& jobFolder);
bool targetStopRequested(const std::filesystem::path& jobFolder);

}  // namespace morve::CancelRequest
