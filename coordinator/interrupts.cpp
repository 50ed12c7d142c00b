#include "coordinator/interrupts.h"

#include <signal.h>

#include <atomic>

namespace morve::coordinator {

namespace {

std::atomic<int> counted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free counter");

void count(int) { counted.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void watchInterrupts() {
  struct sigaction action {};
  action.sa_handler = count;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the driver's poll returns at once with EINTR.
  action.sa_flags = 0;
  // A SIGINT ignored from the start (a background job of a script) stays
  // ignored: the script decides, and tells us with SIGTERM.
  struct sigaction before {};
  if (::sigaction(SIGINT, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
    ::sigaction(SIGINT, &action, nullptr);
  }
  ::sigaction(SIGTERM, &action, nullptr);
}

int interruptsSeen() { return counted.load(std::memory_order_relaxed); }

}  // namespace morve::coordinator
