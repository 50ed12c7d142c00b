// The target start snapshot: the exact physical disks a job was started
// on, observed afresh when the user starts it and checked again just
// before "start" goes to the preparation runner, which takes each target's
// operation identifier from it. Schema "morve_target_start_snapshot_v1".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/native/device_roots.h"
#include "core/protocol/target_selection.h"
#include "disk-listing/media_listing.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve::app {

inline constexpr std::string_view kTargetSnapshotSchema = "morve_target_start_snapshot_v1";
inline constexpr std::string_view kTargetSnapshotScope = "SELECTED_EXACT_PHYSICAL_TARGETS";
inline constexpr std::size_t kTargetSnapshotMaxBytes = 65536;
inline constexpr std::uint64_t kTargetSnapshotMinimumBytes = 2147483648ULL;

// The error's text is the code the runner and the identity failure see.
enum class TargetSnapshotErrorCode { selection, missing, identityDrift, binding };
const char* name(TargetSnapshotErrorCode code);
using TargetSnapshotError = FamilyError<TargetSnapshotErrorCode>;

// The disks the user chose, as the workspace hands them over. Both steps
// below refuse a choice whose sector size is beyond 32 bits (no disk has
// one) with TargetSnapshotError (selection) before anything else.
using RunnerMessages::TargetChoice;
using RunnerMessages::TargetSelection;

// True when the identity object names the selected disk: its name, serial
// digest, registry IDs, size and sector size, each of its own type, and a
// whole, external, writable, non-virtual disk.
bool snapshotIdentity(const Json& identity, const TargetChoice& selection);

// Observes each selected disk afresh under `roots` and writes the snapshot
// document with a new operation UUID per target; throws
// TargetSnapshotError (selection: none, more than four, a name twice;
// missing, identityDrift).
std::string selectedTargetSnapshot(const native::DeviceRoots& roots, const TargetSelection& selected,
                                   const Uuid& requestID);

// The parsed document when it still binds the selection, the request and a
// time no more than 5 seconds before `now` (seconds since 1970); throws
// TargetSnapshotError (selection; binding, identityDrift). Digests are not
// recomputed.
Json validatedTargetSnapshot(std::string_view document, const TargetSelection& selected,
                             const Uuid& requestID, double now);

}  // namespace morve::app
