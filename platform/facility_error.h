// The errors of the platform's own facilities that nothing the caller did
// can cause: the clock, the digest and the kernel's random source. Each
// text names the failing call (and, where the call sets one, its errno).
#pragma once

#include "platform/error.h"

namespace morve {

// Thrown by the readers of platform/clock.h.
enum class ClockErrorCode {
  clockUnreadable,  // clock_gettime failed
  outOfRange,       // a time the calendar cannot hold
};

const char* name(ClockErrorCode code);

using ClockError = FamilyError<ClockErrorCode>;

// Thrown by platform/crypto.h: OpenSSL refusing a SHA-256 step.
enum class DigestErrorCode {
  unavailable,  // no SHA-256 context could be made
  failed,       // an update, a final step or a state copy failed
};

const char* name(DigestErrorCode code);

using DigestError = FamilyError<DigestErrorCode>;

// Thrown by fillRandom and Uuid::random (platform/uuid.h).
enum class RandomSourceErrorCode {
  unreadable,  // getrandom failed
};

const char* name(RandomSourceErrorCode code);

using RandomSourceError = FamilyError<RandomSourceErrorCode>;

}  // namespace morve
