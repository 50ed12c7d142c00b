// What the main screen knows before anything starts: the file-system
// choice, the volume-label rule, and for each target whether the selected
// source fits it, by the same ext2/ext3 capacity model and pinned digests
// the broker uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/capacity/capacity_assessment.h"

namespace morve::app {

enum class RoroMorvFilesystem { ext2, ext3 };

// "EXT2" or "EXT3" exactly; nothing for any other text.
std::optional<RoroMorvFilesystem> filesystemFromRawValue(std::string_view text);
std::string_view rawValue(RoroMorvFilesystem filesystem);
// "PROFILE_EXT2_SINGLE_MEDIA" or "PROFILE_7_FEATURE".
std::string_view profileID(RoroMorvFilesystem filesystem);

// At most 16 bytes of UTF-8 and no U+0000; the empty label is valid.
bool isValidVolumeLabel(std::string_view label);

struct RoroCapacityPreview {
  enum class State { admitted, insufficient, boundary, unavailable, unsupported, appendInspection };

  State state = State::unavailable;
  // Present only when the state came from the assessment.
  std::optional<V2BrokerCapacityAssessment> assessment;

  bool mayPrepare() const { return state == State::admitted || state == State::appendInspection; }
  bool lowHeadroom() const { return assessment && assessment->headroomWarning; }

  // The preview of a job of the runner's source items (an array of
  // objects with "bytes", "fileCount" and "capacityEntries") on a target of
  // `exactBytes` with `logicalSector`; every problem becomes a state.
  static RoroCapacityPreview assess(const nlohmann::json& items, std::string_view filesystem,
                                    std::string_view operation, std::uint64_t exactBytes, std::uint32_t logicalSector);
};

std::string_view rawValue(RoroCapacityPreview::State state);

}  // namespace morve::app
