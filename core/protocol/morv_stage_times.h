// How long one MORV target spent in each stage of its run, defined once for
// both ends: Marnock prints it in its final report and carries it in its
// machine "finished" event ("stageSeconds"), and the preparation runner reads
// it back for the window.
//
// Each stage lasts from the moment Marnock saw it begin to the moment it saw
// the next one begin (or the target's end), so the stages add up to the
// target's whole time; a stage the run never reached has no time.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "platform/canonical_json.h"

namespace morve::MorvStageTimes {

enum class Stage {
  preparing,    // the client started, the drive prepared, authorized and held, its turn awaited
  starting,     // the writer asked for, until it formats
  formatting,   // the writing machine's start and the format
  copying,      // the copy of the DCP
  readingBack,  // the verifying machine's start and the read-back
  givingBack,   // the drive's return to this computer, watched for a minute
};
inline constexpr std::size_t kStageCount = 6;
inline constexpr std::array<Stage, kStageCount> kStages = {Stage::preparing, Stage::starting,    Stage::formatting,
                                                           Stage::copying,   Stage::readingBack, Stage::givingBack};

// The stage's key in "stageSeconds" ("preparing", "givingBack").
std::string_view key(Stage stage);
// The stage as a person reads it ("giving the drive back").
std::string_view words(Stage stage);

struct Times {
  std::array<std::optional<double>, kStageCount> seconds{};

  std::optional<double> of(Stage stage) const { return seconds[static_cast<std::size_t>(stage)]; }
  double total() const;
  // {"preparing": 3.2, "starting": null, ...}: every key, null for a stage
  // never reached.
  Json toJson() const;
  // Exactly the keys, each a finite number of seconds at least 0 or null;
  // nothing otherwise.
  static std::optional<Times> fromJson(const Json& value);
  bool operator==(const Times&) const = default;
};

// When each stage began, as seen: the stages that did.
class Clock {
 public:
  // The first time a stage is seen counts; a stage seen again is ignored.
  void began(Stage stage, double at);
  // The times up to `endedAt`: a stage ends where the next one that began
  // begins.
  Times until(double endedAt) const;

 private:
  std::array<std::optional<double>, kStageCount> began_{};
};

}  // namespace morve::MorvStageTimes
