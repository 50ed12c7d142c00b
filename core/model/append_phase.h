// The six phases of an append in their fixed order, and everything a
// program needs to know of each: its number, its text on the wire, whether
// its guest may write to the target, its pass marker, its guest's role, and
// the names the runtime client, Marnock and the preparation runner show for
// it. Every program that names a phase reads it here, so that adding or
// reordering one is one edit. Header only, on the standard library and the
// runner's phase table alone, in the model layer that the guest may use as
// well.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/model/runner_phase.h"

namespace morve::append_phase {

// The carrier's mode for a phase: the verifier (Drisk) for a read-only
// phase, the writer (Falvane) otherwise; also the role word of the
// carrier's closing line.
inline constexpr std::string_view kModeVerify = "verify";
inline constexpr std::string_view kModeWrite = "write";

struct Phase {
  int number;
  std::string_view id;  // on the wire: "INSPECTOR" ... "CLEANUP"
  // Only a phase that may write gets the writer carrier; every other one
  // must prove that its guest's write was refused.
  bool mayWrite;
  // Its transcript's pass line, "NATIVE_APPEND_EVENT <marker>".
  std::string_view passMarker;
  // The guest's role; its image is "initrd-<role>.cpio.gz".
  std::string_view guestRole;
  // The runtime client's stage line (RORO_MORV_STAGE=) while it runs, and
  // the stage its progress samples carry; empty for CLEANUP, which has none.
  std::string_view stage;
  // Whether the daemon's progress samples count this phase's bytes.
  bool countsBytes;
  // What it does, as Marnock prints it.
  std::string_view words;
  // The phase the preparation runner tells the application while it runs.
  runner_phase::Id shown;
  // Its key in the presented result's timings; empty where none is kept.
  std::string_view timingKey;
};

// A phase's number is its place in the order.
inline constexpr int kInspector = 0;
inline constexpr int kWriter = 1;
inline constexpr int kVerifier = 2;
inline constexpr int kCommit = 3;
inline constexpr int kFinalRead = 4;
inline constexpr int kCleanup = 5;

inline constexpr std::array<Phase, 6> kPhases = {{
    {kInspector, "INSPECTOR", false, "INSPECTION_PASS", "append-inspector", "PREPARING", false,
     "reading what the drive holds", runner_phase::Id::appendExistingMetadata, ""},
    {kWriter, "WRITER", true, "STAGED_AND_FLUSHED", "append-writer", "COPYING", true,
     "copying the new DCP onto the drive", runner_phase::Id::copying, "copy"},
    {kVerifier, "VERIFIER", false, "VERIFY_PASS", "append-verifier", "VERIFYING", true, "reading the new DCP back",
     runner_phase::Id::verifying, "verify"},
    {kCommit, "COMMIT", true, "COMMIT_RECEIPT_ACCEPTED", "append-commit", "COMMITTING", true,
     "publishing the new DCP on the drive", runner_phase::Id::appendCommit, "commit"},
    {kFinalRead, "FINAL_READ", false, "FINAL_PUBLICATION_METADATA_PASS", "append-final-read", "FINAL_VERIFYING", true,
     "reading the drive's final state", runner_phase::Id::appendFinalVerification, "finalRead"},
    {kCleanup, "CLEANUP", true, "STAGING_CLEANUP_PASS", "append-cleanup", "", false, "removing the unfinished copy",
     runner_phase::Id::finalization, ""},
}};

inline constexpr int kCount = static_cast<int>(kPhases.size());
// Every completed append ran the phases before CLEANUP, in order; CLEANUP
// runs only after a stop, or first to bring back an earlier attempt.
inline constexpr int kRunCount = kCleanup;

// The wire texts of the phases every completed append ran, in order.
inline constexpr std::array<std::string_view, kRunCount> kRunIds = [] {
  std::array<std::string_view, kRunCount> ids{};
  for (std::size_t index = 0; index < ids.size(); ++index) ids[index] = kPhases[index].id;
  return ids;
}();

// The phase of a number; nothing outside 0 to 5.
constexpr const Phase* byNumber(int number) {
  if (number < 0 || number >= kCount) return nullptr;
  return &kPhases[static_cast<std::size_t>(number)];
}

// The phase of its wire text; nothing for any other text.
constexpr const Phase* byId(std::string_view id) {
  for (const Phase& phase : kPhases) {
    if (phase.id == id) return &phase;
  }
  return nullptr;
}

constexpr std::optional<int> numberOf(std::string_view id) {
  const Phase* phase = byId(id);
  if (phase == nullptr) return std::nullopt;
  return phase->number;
}

// The wire text of a phase's number; empty outside 0 to 5.
constexpr std::string_view idOf(int number) {
  const Phase* phase = byNumber(number);
  return phase == nullptr ? std::string_view() : phase->id;
}

constexpr bool readOnly(const Phase& phase) { return !phase.mayWrite; }
// False outside 0 to 5.
constexpr bool readOnly(int number) {
  const Phase* phase = byNumber(number);
  return phase != nullptr && readOnly(*phase);
}
// Whether this wire text names a read-only phase.
constexpr bool readOnly(std::string_view id) {
  const Phase* phase = byId(id);
  return phase != nullptr && readOnly(*phase);
}

constexpr std::string_view carrierMode(const Phase& phase) { return phase.mayWrite ? kModeWrite : kModeVerify; }

// The role of a phase's guest image, or nothing for another role.
constexpr const Phase* byGuestRole(std::string_view role) {
  for (const Phase& phase : kPhases) {
    if (phase.guestRole == role) return &phase;
  }
  return nullptr;
}

static_assert([] {
  for (int number = 0; number < kCount; ++number) {
    if (kPhases[static_cast<std::size_t>(number)].number != number) return false;
  }
  return true;
}(), "a phase's number is its place in the table");

}  // namespace morve::append_phase
