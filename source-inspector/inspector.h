// Ombrin's one question per run: "--contract", or a request file holding a
// capacity question, a source selection to replay, or a package listing.
// One JSON reply on standard output; a request-level failure writes
// "OMBRIN_FAIL" and its reason on standard error instead.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/canonical_json.h"

namespace morve {

inline constexpr int kInspectorAnswered = 0;
inline constexpr int kInspectorRequestFailed = 1;

// What "Ombrin --help" prints; a request file named "--help" (or
// "--version") is still reached as "./--help".
inline constexpr std::string_view kInspectorHelp =
    "usage: Ombrin REQUEST-FILE\n"
    "       Ombrin --contract\n"
    "Answers one question about DCP sources and prints one JSON reply on standard\n"
    "output: the request file (one JSON object) asks for a capacity assessment,\n"
    "replays a source selection, or lists the DCP packages under a folder or on a\n"
    "mounted medium, each walked read-only; --contract prints what it answers.\n"
    "Status: 0 answered (a refusal of one item is in the reply) and for --help\n"
    "and --version, 1 the request failed (\"OMBRIN_FAIL <reason>\" on standard\n"
    "error, no reply).\n";

int runInspector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& error);

// The fixed capability document.
Json inspectorContract();
// The reply to one parsed request; throws on a request-level failure.
Json answerRequest(const Json& request);

}  // namespace morve
