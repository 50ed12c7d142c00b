// What the serial target preparation is set up with and tells its caller:
// the job's source, a selected target, the destructive confirmation shown
// before a target is erased, the user's answer and the preparation events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/pipeline/serial_records.h"
#include "platform/uuid.h"

namespace morve::app {

struct RoroSerialJobSource {
  std::filesystem::path url;  // the DCP folder; its parent is the source base
  std::string sourceClass;
  std::string volumeLabel;    // for every target without a label of its own
};

// One target as the user selected it. `Medium` is the application's disk
// record; the disk as seen at selection is what every later look must show.
template <typename Medium>
struct RoroSerialTargetSelection {
  RoroSerialTargetIntent intent;
  Medium mediaAtSelection;
  std::optional<std::string> volumeLabelOverride;
};

// The fixed texts of the confirmation: the same in every language.
inline constexpr std::string_view kRoroSerialEraseWarning = "このメディアの内容はすべて消去されます。";
inline constexpr std::string_view kUnknownLinuxFormat = "Linux (形式不明)";

struct RoroSerialConfirmationDetails {
  std::string mediaName;
  std::string diskLocator;
  std::uint64_t capacityBytes = 0;
  std::string currentFilesystem;
  std::string warning;

  // The details of a freshly observed medium: its model, whole disk, exact
  // size and current format ("Linux (形式不明)" shown as "Linux").
  static RoroSerialConfirmationDetails ofMedium(std::string model, std::string wholeDisk, std::uint64_t exactBytes,
                                                const std::string& currentFormat);

  bool operator==(const RoroSerialConfirmationDetails&) const = default;
};

struct RoroSerialConfirmationRequest {
  Uuid id = Uuid::random();
  RoroSerialConfirmationDetails details;
};

struct RoroSerialConfirmationDecision {
  Uuid requestID;
  bool approved = false;
};

struct RoroSerialProposalEvent {
  std::string targetID;
  Uuid operation;
  std::string targetToken;
};

struct RoroSerialConfirmationRequiredEvent {
  std::string targetID;
  Uuid operation;
  RoroSerialConfirmationDetails details;
};

struct RoroSerialApprovedEvent {
  std::string targetID;
  Uuid operation;
};

using RoroSerialPreparationEvent =
    std::variant<RoroSerialProposalEvent, RoroSerialConfirmationRequiredEvent, RoroSerialApprovedEvent>;

}  // namespace morve::app
