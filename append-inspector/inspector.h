// Sabrette, the append read inspector: proves, before an append, that the
// chosen drive is exactly the drive the append runner means and that what
// is on it reads back. It re-observes the drive, asks the user for the
// right to open it read-only, opens it through the authorized-open tool,
// boots the inspection guest over the read-only descriptor with the DCP and
// a control folder shared read-only, requires the guest's pass line and
// checks that the drive is still the same drive.
//
//   Sabrette <request file>
//
// Standard output: "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN" and
// "APPEND_READ_STATE READ_AUTHORIZATION_PASS", then the guest console as it
// comes (at most 4 MiB). On failure one line "APPEND_READ_FAILED <why>" on
// standard error and exit status 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/append_inspection_request.h"
#include "core/target/target_token.h"
#include "platform/bytes.h"
#include "core/protocol/probe_error.h"
#include "platform/error.h"

namespace morve::sabrette {

inline constexpr std::string_view kPassLine = "NATIVE_APPEND_EVENT RESULT=PASS";
inline constexpr std::string_view kBeginLine = "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN";
inline constexpr std::string_view kOpenedLine = "APPEND_READ_STATE READ_AUTHORIZATION_PASS";
inline constexpr std::string_view kFailurePrefix = "APPEND_READ_FAILED ";

// What "Sabrette --help" prints; a request file named "--help" (or
// "--version") is still reached as "./--help".
inline constexpr std::string_view kSabretteHelp =
    "usage: Sabrette REQUEST-FILE\n"
    "Proves, before an append, that the drive the request file names is the one\n"
    "meant and that what it holds reads back: checks its serial, generation, size\n"
    "and single partition, asks for the right to read it, boots the inspection\n"
    "machine over it read-only and requires its pass line, then checks the drive\n"
    "again. Run as the user, never as root. The machine's console is passed\n"
    "through on standard output.\n"
    "Status: 0 the drive was read and passed (and for --help and --version); 1\n"
    "otherwise, with one \"APPEND_READ_FAILED <reason>\" line on standard error.\n";

// The request the append runner left (core/protocol). Text that is no JSON
// throws the parser's error (its text the parser's description); a
// document that is no request throws ProbeError `arguments`, whose detail
// names what is wrong with it.
AppendInspectionRequest parseRequest(std::string_view document);

// The probe run's time budget for a target of `bytes`: 300 s plus one second
// per 16 MiB, at most 8 hours.
double appendReadBudgetSeconds(std::uint64_t bytes);

// Whether the console holds the pass line as a line of its own (a carriage
// return before its newline allowed). Text inside a longer line never
// counts: the guest echoes file names from the target, which may hold it.
bool holdsPassLine(const Bytes& console);

// The identity against the request: serial digest, generation digest,
// exact capacity, an external, whole, non-virtual disk with exactly one
// partition; identity otherwise.
void checkIdentity(const V2TargetIdentityV2& identity, const AppendInspectionRequest& request);

// The whole inspection for `arguments` (the program name first). Returns
// the exit status, having written the failure line for 1.
int run(const std::vector<std::string>& arguments);

}  // namespace morve::sabrette
