// The user's interrupts of a running batch. Once watched, SIGINT and SIGTERM
// no longer end Marnock: they are counted, and the batch driver decides what
// each one means (the first cancels the batch cooperatively, the next stops
// every runtime client at once). A signal also cuts short the driver's wait
// for its clients, so it is seen at once.
#pragma once

namespace morve::coordinator {

// Installs the counting handlers; repeated calls change nothing. A SIGINT
// that was ignored when Marnock started (a script's background job) is left
// ignored.
void watchInterrupts();

// How many interrupts arrived since watchInterrupts() was first called.
int interruptsSeen();

}  // namespace morve::coordinator
