// Tarrow, the preparation runner: the application's worker for source,
// target and job questions, one JSON request line and one JSON reply line
// at a time (core/protocol/workspace_frame.h). It starts with its start-up line, keeps the
// source selection ("folder", "exclude", "refreshSources": each folder
// checked by the DCP source policy; "prepare" answers it under the
// application's new selection generation), lists the disks the application may
// offer ("media"), runs one MORV or APPEND job at a time ("start", then "status",
// "confirmation", "cancel" and "cancelTarget", morv_job.h, append_job.h;
// an ended job with every resource back is let go once "prepare" or
// "start" comes under a new selection generation), acknowledges
// "close" and ends. The job actions are refused while no job exists
// ("RUNNER_OPERATION_NONE"), a refused start says why with
// "preOperationClosed" true, and the actions it cannot do yet get the
// contract's error reply ("RUNNER_ACTION_UNAVAILABLE"); a line that is no
// JSON object with a text "action" gets "RUNNER_REQUEST_INVALID".
#pragma once

#include <string>
#include <vector>

namespace morve::runner {

inline constexpr int kExitUsage = 64;
inline constexpr int kExitProtocol = 65;

// `arguments` are the bundle folder and the session folder (both absolute),
// and for tests optionally "--inspection-deadline-seconds=<N>": the most
// an append's inspection is waited for before it is ended.
// Returns the exit status: 0 after "close" or the end of standard input,
// 64 for a wrong command line, 65 for a request frame past the limit or an
// unreadable standard input.
int runPreparationRunner(const std::vector<std::string>& arguments, int input, int output);

}  // namespace morve::runner
