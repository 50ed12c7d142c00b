// Every phase text the preparation runner puts in its live state ("phase")
// for a MORV or an APPEND, and what the application shows for each: the
// stage of the run, the oven's title and detail keys, the target row's key.
// The runner sends phase texts only from here and the window reads them only
// through here, so that a text the runner sends is a text the window knows.
// Header only, standard library only.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace morve::runner_phase {

enum class Id {
  // Before the run and after it.
  idle,
  authorization,
  preparing,
  confirming,
  // An append's reading of its drive before the question.
  appendReadInspection,
  appendReadPreparation,
  appendFilesystemHealth,
  appendExistingMetadata,
  appendCapacityCollision,
  appendReadComplete,
  appendFinalReadInspection,
  // A run's own work, MORV and APPEND alike where both name it.
  formatting,
  copying,
  verifying,
  appendCommit,
  appendFinalVerification,
  finalization,
  hostReturning,
  cancelling,
  recoveryPending,
  complete,
  // A target row before its first stage.
  waiting,
};

struct Phase {
  Id id;
  std::string_view text;  // on the wire, exactly
  // The raw value of the run's stage while the runner tells this phase
  // (the application's RoroMorvStage).
  std::string_view stage;
  // An append's oven title and detail for it; empty where the oven shows
  // what the stage presents instead.
  std::string_view appendTitleKey;
  std::string_view appendDetailKey;
  // A running target row's words for it.
  std::string_view rowKey;
  // Whether an append told this phase is still reading its drive, so that
  // its free space is being checked.
  bool readsDrive;
  // The runtime client's stage word (RORO_MORV_STAGE=) a MORV target's row
  // tells as this phase; empty where none does.
  std::string_view clientStage = {};
};

inline constexpr std::array<Phase, 22> kPhases = {{
    {Id::idle, "PREP", "PREP", "", "", "parallelTargetWaiting", false},
    {Id::authorization, "Authorization", "Preparing", "", "", "parallelTargetWaiting", true},
    {Id::preparing, "Preparing", "Preparing", "", "", "parallelTargetPreparing", true, "PREPARING"},
    {Id::confirming, "WAITING_DESTRUCTIVE_CONFIRMATION", "WAITING_DESTRUCTIVE_CONFIRMATION", "", "",
     "parallelTargetWaiting", false},
    {Id::appendReadInspection, "Append READ Inspection", "Preparing", "appendReadInspectionTitle", "appendReadDetail",
     "parallelTargetWaiting", true},
    {Id::appendReadPreparation, "Append READ Preparation", "Preparing", "appendReadPreparationTitle",
     "appendReadDetail", "parallelTargetWaiting", true},
    {Id::appendFilesystemHealth, "Append Filesystem Health", "Preparing", "appendHealthTitle", "appendReadDetail",
     "parallelTargetWaiting", true},
    {Id::appendExistingMetadata, "Append Existing Metadata", "Preparing", "appendExistingReadTitle",
     "appendReadDetail", "parallelTargetWaiting", true},
    {Id::appendCapacityCollision, "Append Capacity / Collision", "Preparing", "appendCapacityTitle",
     "appendReadDetail", "parallelTargetWaiting", true},
    {Id::appendReadComplete, "Append READ Complete", "Preparing", "appendPreparingTitle", "appendReadDetail",
     "parallelTargetWaiting", true},
    {Id::appendFinalReadInspection, "Append Final READ Inspection", "Preparing", "appendReadInspectionTitle",
     "appendReadDetail", "parallelTargetWaiting", false},
    {Id::formatting, "Formatting", "Formatting", "", "", "formatTitle", false, "FORMATTING"},
    {Id::copying, "Copying", "Copying", "", "", "copyTitle", false, "COPYING"},
    {Id::verifying, "Verifying", "Verifying", "", "", "verifyTitle", false, "VERIFYING"},
    {Id::appendCommit, "Append Commit", "Preparing", "appendCommitTitle", "appendCommitDetail",
     "parallelTargetWaiting", false},
    {Id::appendFinalVerification, "Append Final Verification", "Preparing", "appendFinalVerifyTitle",
     "appendFinalVerifyDetail", "parallelTargetWaiting", false},
    {Id::finalization, "Finalization", "Host Returning", "", "", "parallelTargetRecovering", false},
    {Id::hostReturning, "Host Returning", "Host Returning", "", "", "parallelTargetRecovering", false, "HOST_RETURNING"},
    {Id::cancelling, "Cancelling", "Cancelling", "", "", "parallelTargetCancelling", false, "CANCELLING"},
    {Id::recoveryPending, "Recovery Pending", "Preparing", "", "", "parallelTargetRecoveryBlocked", false},
    {Id::complete, "Complete", "Preparing", "", "", "parallelTargetWaiting", false},
    {Id::waiting, "Waiting", "Preparing", "", "", "parallelTargetWaiting", false},
}};

static_assert([] {
  for (std::size_t index = 0; index < kPhases.size(); ++index) {
    if (static_cast<std::size_t>(kPhases[index].id) != index) return false;
    for (std::size_t other = 0; other < index; ++other) {
      if (kPhases[other].text == kPhases[index].text) return false;
    }
  }
  return true;
}(), "a phase's place in the table is its id, and no two phases share a text");

constexpr const Phase& of(Id id) { return kPhases[static_cast<std::size_t>(id)]; }
constexpr std::string_view text(Id id) { return of(id).text; }

// Whether a text is this phase's, exactly.
constexpr bool is(std::string_view said, Id id) { return said == text(id); }

// The phase of a text, exact and case-sensitive; nothing for any other.
constexpr const Phase* byText(std::string_view text) {
  for (const Phase& phase : kPhases) {
    if (phase.text == text) return &phase;
  }
  return nullptr;
}

// An append's title key for a phase text; the table's fallback,
// "appendPreparingTitle", for a text that has none.
constexpr std::string_view appendTitleKey(std::string_view text) {
  const Phase* phase = byText(text);
  return phase != nullptr && !phase->appendTitleKey.empty() ? phase->appendTitleKey : "appendPreparingTitle";
}

// A running target row's key for a phase text; "parallelTargetWaiting" for
// any text the table does not hold.
constexpr std::string_view rowKey(std::string_view text) {
  const Phase* phase = byText(text);
  return phase != nullptr ? phase->rowKey : "parallelTargetWaiting";
}

// The phase a MORV target's row tells for the runtime client's stage word;
// nothing for a word no phase answers.
constexpr const Phase* byClientStage(std::string_view stage) {
  for (const Phase& phase : kPhases) {
    if (!phase.clientStage.empty() && phase.clientStage == stage) return &phase;
  }
  return nullptr;
}

constexpr bool readsDrive(std::string_view text) {
  const Phase* phase = byText(text);
  return phase != nullptr && phase->readsDrive;
}

}  // namespace morve::runner_phase
