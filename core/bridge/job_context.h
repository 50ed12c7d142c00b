// The identity of one job of a batch on the native side: the broker slot
// that serves it, its key, its target, its captured master handle, the
// frozen batch it belongs to and its mode. Every native message of a job
// carries one, and every admission compares it, as a whole, with the one it
// expects; the record itself checks nothing.
//
// JSON: exactly the six members, named as the fields; decoding requires all
// six with their types and ignores any other member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/batch/batch_records.h"
#include "core/batch/callback_key.h"
#include "platform/canonical_json.h"

namespace morve {

// A job whose target is written and verified.
inline constexpr std::string_view kMorvMode = "morv";
// A job whose target is only captured and returned.
inline constexpr std::string_view kCaptureOnlyMode = "captureOnly";

struct S4JobContext {
  // The job's position in its batch, which is also the broker slot (0-3).
  std::int64_t slot = 0;
  CallbackKey key;
  TargetIdentity target;
  std::string masterHandleId;
  std::string freezeDigest;
  std::string mode;

  Json toJson() const;
  // Throws BatchCodingError for a missing, null or mistyped member.
  static S4JobContext fromJson(const Json& value);

  bool operator==(const S4JobContext&) const = default;
};

}  // namespace morve
