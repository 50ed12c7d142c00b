// Pellory's entry: one operation per process, one command per line on
// standard input, one reply line per accepted command (both defined in
// core/protocol/report_writer_command.h). A refused line ends the process
// with its status and no reply.
#pragma once

#include <string>
#include <vector>

#include "core/protocol/report_writer_command.h"

namespace morve {

inline constexpr int kReportWriterInputEnded = 0;
inline constexpr int kReportWriterUsage = 64;
inline constexpr int kReportWriterBadLine = 65;
inline constexpr int kReportWriterBadInitialize = 66;
inline constexpr int kReportWriterNoRecord = 67;
inline constexpr int kReportWriterUnknownCommand = 68;
// Standard input could not be read (a failed read, not its end).
inline constexpr int kReportWriterUnreadableInput = 74;

inline constexpr std::size_t kReportWriterMaxLineBytes = ReportWriterCommand::maxLineBytes;

// The source folder prefix of owned-file fixture runs (the per-run folders
// of the serial fixture), compared on the standardized path.
inline constexpr std::string_view kOwnedFixtureSourcePrefix = "/tmp/morve-h4-serial-";

// Runs the command loop on the descriptors given; returns the exit status.
int runReportWriter(const std::vector<std::string>& arguments, int input, int output);

}  // namespace morve
