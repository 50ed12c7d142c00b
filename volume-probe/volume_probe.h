// Yarrel, the source volume probe: where a source folder lives, as six
// key=value lines or as the "source_location_v1" document. One run, one
// path; nothing is written but the output.
#pragma once
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace morve {

inline constexpr int kVolumeProbeReported = 0;
inline constexpr int kVolumeProbeUsage = 64;
inline constexpr int kVolumeProbeRefused = 65;

// What "Yarrel --help" prints.
inline constexpr std::string_view kVolumeProbeHelp =
    "usage: Yarrel FOLDER\n"
    "       Yarrel --location-json FOLDER\n"
    "Says where a source folder lives: its file system's type, mount point and\n"
    "mount source, and its device, inode and mode, as six key=value lines (text\n"
    "as hexadecimal), or with --location-json as one \"source_location_v1\" JSON\n"
    "document. Reads only the folder's metadata and writes nothing.\n"
    "Status: 0 reported (and for --help and --version), 64 a wrong command\n"
    "line, 65 the folder refused (its reason on standard error).\n";

// Runs the probe on the arguments that follow the program's name. Writes the
// report to `out`, or one error code line to `error`; returns the exit status.
int runVolumeProbe(const std::vector<std::string>& arguments, std::ostream& out,
                   std::ostream& error);

// Each byte of `text` as two lowercase hexadecimal digits.
std::string hexText(const std::string& text);

}  // namespace morve
