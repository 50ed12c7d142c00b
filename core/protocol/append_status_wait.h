// The waiting form of the append control's "status". The request adds the
// revision of the append's state its sender last saw ("after") and how long
// the broker may hold it ("waitMilliseconds"); the broker answers as soon as
// the revision differs from "after" (at once when it already does), or once
// the wait has passed with the state unchanged. Every state reply of a
// captured append carries the "revision" it shows. A "status" without both
// members, or with either out of form, is answered at once, as ever.
//
//   request:  {"action": "status", "after": <revision>, "waitMilliseconds": <1 to 10000>,
//              "context": {... "mode": "append" ...}, "session": ...}
//   reply:    {"accepted": true, ..., "revision": <revision>}
//
// Defined once for both ends: the runtime client writes `members` and reads
// `revision`; the broker reads `read`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/bytes.h"
#include "platform/canonical_json.h"

namespace morve::AppendStatusWait {

inline constexpr std::string_view kAction = "status";
inline constexpr std::string_view kAfterKey = "after";
inline constexpr std::string_view kWaitKey = "waitMilliseconds";
inline constexpr std::string_view kRevisionKey = "revision";
// The longest the broker holds one status; a longer wait asked for is cut
// to it, so that every reply comes well inside a caller's call limit.
inline constexpr std::chrono::milliseconds kLongestWait{10'000};
// A control document longer than this is never read as a waiting status:
// it is answered at once. A waiting status is a few hundred bytes.
inline constexpr std::size_t kLongestRequestBytes = 16'384;

struct Request {
  std::uint64_t after = 0;
  std::chrono::milliseconds wait{0};

  bool operator==(const Request&) const = default;
};

// The members a waiting "status" adds to its control document; the wait is
// cut to 1 ms to kLongestWait.
Json members(const Request& request);

// The wait a control document asks for: nothing unless `document` is an
// object whose "action" is "status", whose "context" is an object with
// "mode" "append", whose "after" is a whole number and whose
// "waitMilliseconds" a whole number of at least 1 (a longer wait than
// kLongestWait is cut to it).
std::optional<Request> read(const Json& document);
// As read, for the document's bytes: nothing for bytes longer than
// kLongestRequestBytes or that are not one JSON object.
std::optional<Request> read(ByteView document);

// The revision a state reply shows; nothing when it shows none (a broker
// that cannot wait, or an append not captured yet).
std::optional<std::uint64_t> revision(const Json& reply);

}  // namespace morve::AppendStatusWait
