// Yarrel, the source volume probe: where a source folder lives, as six
// key=value lines or as the "source_location_v1" document. One run, one
// path; nothing is written but the output.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace morve {

inline constexpr int kVolumeProbeReported = 0;
inline constexpr int kVolumeProbeUsage = 64;
inline constexpr int kVolumeProbeRefused = 65;

// Runs the probe on the arguments that follow the program's name. Writes the
// report to `out`, or one error code line to `error`; returns the exit status.
int runVolumeProbe(const std::vector<std::string>& arguments, std::ostream& out,
                   std::ostream& error);

// Each byte of `text` as two lowercase hexadecimal digits.
std::string hexText(const std::string& text);

}  // namespace morve
