// One sample of a carrier run's byte progress, defined once for every
// program it crosses. The guest prints its counts on its console under the
// keys below; the broker reads them into the stage a user sees; the runtime
// client relays the counting stages to the batch as a `Sample` ("progress"
// in its callback); the batch engine keeps the sample's members as its job's
// progress and its scheduler judges them; and the batch coordinator hands
// the same record on to its reader, with the batch's epoch beside it.
//
//   {"phase":"writer"|"verifier","completedBytes":n,"totalBytes":n}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/canonical_json.h"

namespace morve::CarrierProgress {

// The console keys of the guest's counts.
inline constexpr std::string_view kCopiedBytesKey = "total_copied_bytes";
inline constexpr std::string_view kVerifiedBytesKey = "verified_bytes";
inline constexpr std::string_view kReadBytesKey = "read_bytes";

// The stage the guest's console shows, in the order a run passes them.
enum class Stage { preparing, formatting, copying, verifying };

// "PREPARING", "FORMATTING", "COPYING", "VERIFYING"; the stage of a word,
// nothing for any other word.
std::string_view stageWord(Stage stage);
std::optional<Stage> stageOfWord(std::string_view word);

// Whose bytes a sample counts: the writer's while the drive is copied to,
// the verifier's while it is read back.
enum class Phase { writer, verifier };

std::string_view phaseWord(Phase phase);
std::optional<Phase> phaseOfWord(std::string_view word);

// A sample's members as they were written, none judged yet: the phase's
// word as it stands and the two counts. The batch engine carries these as
// a callback holds them and leaves their rules to its scheduler.
struct Members {
  std::string phase;
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;

  Json toJson() const;

  bool operator==(const Members&) const = default;
};

// Why a value holds no sample's members: the first member that is missing,
// null, of another JSON type or a number that is no count (negative, a
// fraction, too large); `member` is empty for a value that is no object.
struct MembersFault {
  enum class Kind { notObject, missing, null, mistyped, notCount };
  Kind kind = Kind::notObject;
  std::string_view member;
};

// The members of `value`: the phase a text, both counts JSON integers of 0
// to 2^64 - 1; else the first fault. Other members are left for the hop
// that adds them.
std::variant<Members, MembersFault> readMembers(const Json& value);

struct Sample {
  Phase phase = Phase::writer;
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;

  // The sample of a stage the guest shows: formatting and copying are the
  // writer's, verifying the verifier's; nothing while preparing, without a
  // total or with more done than the total.
  static std::optional<Sample> ofStage(Stage stage, std::uint64_t completedBytes, std::uint64_t totalBytes);
  // The sample `members` tell: nothing for a phase outside the two, no
  // total or more done than the total.
  static std::optional<Sample> judged(const Members& members);

  Members members() const;
  Json toJson() const;
  // Nothing for a value whose members readMembers refuses or judged does.
  static std::optional<Sample> read(const Json& value);

  bool operator==(const Sample&) const = default;
};

}  // namespace morve::CarrierProgress
