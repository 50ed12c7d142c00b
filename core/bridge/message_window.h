// The two tests every native message of a batch meets: its id is UUID text,
// and it is fresh. Messages are dated in seconds on the host's uptime clock
// and stay admissible from their `issuedAt` to 30 seconds later, both ends
// included; a message dated after `now` is never fresh.
#pragma once

#include <string_view>

namespace morve {

inline constexpr double kMessageWindowSeconds = 30.0;

// 36 characters, 8-4-4-4-12 hexadecimal digits in either letter case.
bool isUuidText(std::string_view text);

// Both times finite, `now` not before `issuedAt`, at most 30 s after it.
// Written so that a NaN fails.
bool isFresh(double issuedAt, double now);

// Both finite and `now` more than 30 s after `issuedAt`: the message was
// once fresh and can never be again.
bool hasExpired(double issuedAt, double now);

}  // namespace morve
