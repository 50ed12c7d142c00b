// Outside text as Marnock prints it: names of folders, files and targets,
// paths, and the reasons that quote them. Printed raw, a name holding a line
// feed could end Marnock's line and forge the next one ("MORV_PASS"), and
// escape sequences could rewrite the terminal; printed through this, every
// name stays inside its own line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morve::coordinator {

// `text` with every byte that could break or disguise a line escaped:
// control and format characters (C0, DEL, C1, the bidirectional overrides,
// U+2028 and U+2029), the bytes of ill-formed UTF-8 and the backslash
// itself become "\xNN" per byte ("\\" for the backslash); printable ASCII and
// other well-formed UTF-8 stay as they are.
std::string printable(std::string_view text);

// `text` that already escapes its own names (a refusal whose names the
// classification escaped, "\u000a" for a line feed, "\\" for a backslash),
// escaped as `printable` escapes, except that a backslash stays one: it
// starts an escape already made, and escaping it again would show "\\u000a".
std::string printableEscaped(std::string_view text);

// "56.0 MiB".
std::string mebibytesText(std::uint64_t bytes);

// What a phase moved since it was first heard of, for its rate.
struct ProgressSoFar {
  std::uint64_t bytes = 0;
  double seconds = 0;
};

// A progress line as a person reads it: "copied 42% (24.7 of 58.7 MiB,
// 6.2 MiB/s, about 6 s left)"; the rate and the time left once a second of
// movement gives one, the rate alone at the end.
std::string progressText(std::string_view what, std::uint64_t done, std::uint64_t total, ProgressSoFar sofar);

// Whether a phase still under way says its progress again: once a few
// seconds passed since its last line (so that no five seconds of a moving
// copy go by without one, sampled twice a second), or sooner once a further
// tenth of `total` is done; never for a sample no further than the last.
bool progressLineDue(double secondsSinceShown, std::uint64_t done, std::uint64_t shownBytes, std::uint64_t total);

}  // namespace morve::coordinator
