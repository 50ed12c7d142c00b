// The oven panel's title and detail: a few states of the screen and the
// workspace (a stop under way, a recovery, a batch of several drives, a
// source or target still being read, an append's phase, the start of the
// verification, the formatting) come before what the run's presentation
// says by itself.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app-records/morv_progress.h"
#include "core/protocol/runner_messages.h"
#include "strings/localization.h"

namespace morve::app::window {

struct OvenFacts {
  bool cancelRequestPending = false;
  std::string phase;
  bool multipleTargetBatch = false;
  bool busy = false;
  // What a finished batch did, drive by drive; empty while none is known.
  std::string batchResultDetail;
  RunnerMessages::JobExecution activeExecution = RunnerMessages::JobExecution::serial;
  bool sourceLoading = false;
  bool targetLoading = false;
  RunnerMessages::JobOperation operation = RunnerMessages::JobOperation::morv;
  bool preparingVerification = false;
  RoroMorvStage stage = RoroMorvStage::idle;
  // The file system of the running job, when known ("EXT2" or "EXT3").
  std::optional<std::string> runningFilesystem;
  // What the running append waits for and for how long at most, in the
  // runner's words; empty while nothing is waited for. A wait told apart
  // whose kind the window knows ("HOST_RETURN") is worded from its seconds
  // in the user's language; any other reads as the runner's words.
  std::string waiting;
  std::optional<RunnerMessages::LiveWait> wait;
  // A failed run's cause and the drive it failed on, when known.
  std::string failureCause;
  // The failed run's resources were all released.
  bool failureReleased = false;
  // What the presentation says when no rule above it applies.
  std::string presentationTitle;
  std::string presentationDetail;
};

struct OvenTexts {
  std::string title;
  std::string detail;
  bool operator==(const OvenTexts&) const = default;
};

OvenTexts ovenTexts(const OvenFacts& facts, const AlphaStrings& strings);

// The start button is a stop button while a job runs, except while the
// user's authorization is asked for a MORV, or a stop of one target or a
// serial batch is already on its way.
bool startButtonEnabled(bool ready, bool running, RoroMorvStage stage, RunnerMessages::JobOperation operation,
                        bool parallelBatch, bool cancelRequestPending);

// The pixel size a one-line text is drawn at: `base`, or smaller down to
// `minimumScale` of it until its width (`widthAt` a size) fits `available`;
// the smallest when even that does not fit.
int fittedPixelSize(int base, double minimumScale, const std::function<int(int)>& widthAt, int available);

// The title of an append's phase; a phase it does not know reads as the
// append's preparation.
std::string appendPhaseTitle(const std::string& phase, const AlphaStrings& strings);

}  // namespace morve::app::window
