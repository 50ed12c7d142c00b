// One sample of a carrier run's byte progress, defined once for every
// program it crosses. The guest prints its counts on its console under the
// keys below; the broker reads them into the stage a user sees; the runtime
// client relays the counting stages to the batch as a `Sample` ("progress"
// in its callback), and the batch coordinator hands the same record on to
// its reader, with the batch's epoch beside it.
//
//   {"phase":"writer"|"verifier","completedBytes":n,"totalBytes":n}
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

struct Sample {
  Phase phase = Phase::writer;
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;

  // The sample of a stage the guest shows: formatting and copying are the
  // writer's, verifying the verifier's; nothing while preparing, without a
  // total or with more done than the total.
  static std::optional<Sample> ofStage(Stage stage, std::uint64_t completedBytes, std::uint64_t totalBytes);

  Json toJson() const;
  // Nothing for a value that is no object, a phase outside the two, a
  // count missing or no unsigned number, no total or more done than the
  // total. Other members are left for the hop that adds them.
  static std::optional<Sample> read(const Json& value);

  bool operator==(const Sample&) const = default;
};

}  // namespace morve::CarrierProgress
