// Splitting a text into its lines: the one reading of "a line" for the
// system's line-per-record texts (the kernel's /proc files, a child's
// output, settings files) held whole in memory.
#pragma once

#include <string_view>
#include <vector>

namespace morve {

// The lines of `text`, split at line feeds and without them. Every line is
// kept, empty ones too, except the empty rest after a final line feed: that
// line feed ends the last line rather than starting another. A carriage
// return stays part of its line. The views point into `text`.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace morve
