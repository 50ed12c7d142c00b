// What the read inspection of a drive refused an append for, as a person
// reads it: the one place that turns the inspecting machine's failure into
// a reason line and a sentence, so that the command line, the preparation
// runner and the demonstration all say the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/append/append_transcript.h"

namespace morve {

struct InspectionRefusal {
  // "<CODE>: <detail>", the code in capitals before the colon.
  std::string reason;
  // The sentence for a person; empty when the reason says all there is.
  std::string words;
  // What the drive holds refused it: the same drive is refused again until
  // it is changed, so trying again does not help.
  bool recurs = false;

  bool operator==(const InspectionRefusal&) const = default;
};

// The inspecting machine's reason word in words ("its file system records
// errors"); nothing for a word it does not say.
std::optional<std::string> inspectionFailureWords(std::string_view reason);

// The refusal a transcript of the inspecting machine tells when it failed
// (its result or a failure line); nothing when it told no failure.
std::optional<InspectionRefusal> inspectionRefusal(const AppendTranscriptText& transcript);

}  // namespace morve
