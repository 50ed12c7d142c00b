// Nottle's output: unbuffered whole writes to standard output, the fixed
// exit statuses and the cancel flag the SIGUSR1 handler sets. A piece that
// cannot be written ends the process at once with status 74.
#pragma once

#include <csignal>
#include <cstdint>
#include <string_view>

namespace nottle {

inline constexpr int kStatusUsage = 64;
inline constexpr int kStatusSoftware = 70;
inline constexpr int kStatusOutput = 74;
// The status of a reported failure whose error number cannot stand as the
// status: 64, 70 and 74 already mean something, and a number above 255 would
// be cut to another one (0 among them). The "TXN_RESULT" line still carries
// the number itself. No Linux error number is this high.
inline constexpr int kStatusOtherError = 250;

// Set to 1 by SIGUSR1; the only state the handler touches.
extern volatile std::sig_atomic_t cancel_requested;

// Installs the SIGUSR1 handler (no restart, empty mask); false on failure.
bool installCancelSignal();

void output(std::string_view text);
void number(std::uint64_t value);
// "TXN_EVENT " + name + line feed, as three writes.
void event(std::string_view name);
// The error report of `label` for `error`; returns the exit status for it.
int error(std::string_view label, int error);
// The exit status for a failure with error number `error`.
int statusFor(int error);

}  // namespace nottle
