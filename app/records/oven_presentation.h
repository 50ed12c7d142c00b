// The oven panel of the main screen: its two lamps, the running visual, the
// run button's pulse and title, and its title and detail, decided from a
// few facts about the screen; the colours it is painted with; and the rule
// that keeps the source's own disk out of the write targets.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/records/morv_progress.h"
#include "app/strings/localization.h"

namespace morve::app {

enum class RoroOvenLampTone { off, orange, green, red };

// The run's stage as the panel reads it: the same twelve cases.
using RoroOvenOperationStage = RoroMorvStage;

struct RoroOvenPresentation {
  RoroOvenLampTone prepLamp = RoroOvenLampTone::off;
  RoroOvenLampTone morvLamp = RoroOvenLampTone::off;
  bool morvRunningVisual = false;
  bool morvPulse = false;
  std::string morvButtonTitle;
  std::string title;
  std::string detail;

  static RoroOvenPresentation resolve(bool hasDCP, bool hasMedia, bool ready, bool preparingProposal,
                                      bool awaitingConfirmation, bool morvRunning, RoroOvenOperationStage stage,
                                      const AlphaStrings& strings, const std::string& operation = "MORV");

  static bool isPreparingVerification(const std::string& operation, const std::string& phase,
                                      std::optional<std::uint64_t> completedBytes,
                                      std::optional<std::uint64_t> totalBytes, bool active, bool cancelling);

  bool operator==(const RoroOvenPresentation&) const = default;
};

// True when the source's whole media do not include the candidate target.
bool permitsTarget(const std::set<std::uint64_t>& sourceWholeMediaIDs, std::uint64_t targetWholeMediaID);

// A colour as sRGB components and opacity, 0 to 1.
struct PaletteColour {
  double red = 0;
  double green = 0;
  double blue = 0;
  double opacity = 1;

  bool operator==(const PaletteColour&) const = default;
};

// The main screen's fixed dark palette ("fixed_dark"); the window colours
// of `outerBackground` come from the running style and are left to the view.
namespace OvenSemanticPalette {

inline constexpr std::string_view appearanceName = "fixed_dark";

PaletteColour primaryText();
PaletteColour secondaryText();
PaletteColour lampDisabledText();
PaletteColour subtleDivider();
PaletteColour cardStroke();
PaletteColour cardFill();
PaletteColour shellEdge();
PaletteColour warningText();
std::vector<PaletteColour> controlPanel();
std::vector<PaletteColour> workflowSurface();
std::vector<PaletteColour> workflowBevel();
std::vector<PaletteColour> topShade();
std::vector<PaletteColour> sideShade();
PaletteColour lampColour(RoroOvenLampTone tone);

}  // namespace OvenSemanticPalette

}  // namespace morve::app
