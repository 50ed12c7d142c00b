// Tarrow, the preparation runner: the application's worker for source,
// target and job questions, one JSON request line and one JSON reply line
// at a time (core/protocol/workspace_frame.h, each request and reply a record
// of core/protocol/runner_messages.h). It starts with its start-up line, keeps the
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
#include <string_view>
#include <vector>

namespace morve::runner {

inline constexpr int kExitUsage = 64;
inline constexpr int kExitProtocol = 65;

// What "Tarrow --help" prints (its first line is the usage a wrong command
// line is answered with).
inline constexpr std::string_view kPreparationRunnerHelp =
    "usage: Tarrow BUNDLE-FOLDER SESSION-FOLDER [--inspection-deadline-seconds=N]\n"
    "\n"
    "The desktop application's preparation runner: it answers one JSON request\n"
    "line with one JSON reply line on standard input and output (sources, disks,\n"
    "one MORV or APPEND job at a time). The application starts it; a person has\n"
    "no need to.\n"
    "\n"
    "  BUNDLE-FOLDER   the application bundle, absolute\n"
    "  SESSION-FOLDER  the session's folder, absolute\n"
    "  --inspection-deadline-seconds=N\n"
    "                  for tests: the most an append's inspection is waited for\n"
    "  --help          this text\n"
    "  --version       the product's version\n"
    "\n"
    "Status: 0 after \"close\" or the end of input (and for --help and\n"
    "--version), 64 a wrong command line, 65 a request past the limit or an\n"
    "unreadable input.\n";

// `arguments` are the bundle folder and the session folder (both absolute),
// and for tests optionally "--inspection-deadline-seconds=<N>": the most
// an append's inspection is waited for before it is ended.
// Returns the exit status: 0 after "close" or the end of standard input,
// 64 for a wrong command line, 65 for a request frame past the limit or an
// unreadable standard input.
int runPreparationRunner(const std::vector<std::string>& arguments, int input, int output);

}  // namespace morve::runner
