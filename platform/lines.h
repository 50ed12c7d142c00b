// Splitting a text into its lines or fields: the one reading of "a line" for
// the system's line-per-record texts (the kernel's /proc files, a child's
// output, settings files) held whole in memory, and of "a field" for the
// separated records inside them.
#pragma once

#include <string_view>
#include <vector>

namespace morve {

// The pieces of `text` ended by `terminator`, without it. Every piece is
// kept, empty ones too, except the empty rest after a final terminator: that
// terminator ends the last piece rather than starting another. The views
// point into `text`.
std::vector<std::string_view> splitTerminated(std::string_view text, char terminator);

// The lines of `text`, split at line feeds: splitTerminated at '\n'. A
// carriage return stays part of its line.
std::vector<std::string_view> splitLines(std::string_view text);

// The fields of `text` between single `separator`s: n separators give n + 1
// fields, so an empty field (two separators side by side, or one at either
// end) stays one. The views point into `text`.
std::vector<std::string_view> splitFields(std::string_view text, char separator);

// The words of `text` between `separator`s, empty ones dropped: a run of
// separators, or one at either end, separates no more than one does. The
// views point into `text`.
std::vector<std::string_view> splitWords(std::string_view text, char separator);

}  // namespace morve
