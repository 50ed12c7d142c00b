/*
 * Writes text, decimal numbers and event lines straight to standard output and turns error numbers
 * into exit statuses. The number, event and error calls all end in output, which either writes its
 * whole text or ends the process. The SIGUSR1 handler only raises a flag, which the copy loops
 * poll.
 */
#include "guest-copy-tool/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace nottle {

volatile std::sig_atomic_t cancel_requested = 0;

namespace {

extern "C" void cancel_signal(int) { cancel_requested = 1; }

}  // namespace

bool installCancelSignal() {
  struct sigaction action {};
  action.sa_handler = cancel_signal;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART a blocked read or write returns EINTR, so the loop around it soon sees the
  // flag.
  action.sa_flags = 0;
  if (::sigaction(SIGUSR1, &action, nullptr) != 0) return false;
  // A reader that went away must end us with the output status, not a signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

void output(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) ::_exit(kStatusOutput);
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void number(std::uint64_t value) {
  // Twenty places hold the largest value, 18446744073709551615; digits fill from the end, so 305
  // takes the last three.
  char digits[20];
  std::size_t length = 0;
  do {
    digits[sizeof digits - 1 - length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  output(std::string_view(digits + sizeof digits - length, length));
}

void event(std::string_view name) {
  output("TXN_EVENT ");
  output(name);
  output("\n");
}

int statusFor(int error) {
  // A failure that carries no error number must still not exit with 0.
  if (error == 0) return kStatusSoftware;
  if (error < 0 || error > 255 || error == kStatusUsage || error == kStatusSoftware || error == kStatusOutput) {
    return kStatusOtherError;
  }
  return error;
}

int error(std::string_view label, int error) {
  output("TXN_RESULT operation=");
  output(label);
  output(" result=ERROR errno=");
  number(static_cast<std::uint32_t>(error));
  output("\n");
  return statusFor(error);
}

}  // namespace nottle
