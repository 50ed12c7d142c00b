// The oven panel of the main screen: its two lamps, the running visual, the
// run button's pulse and title, and its title and detail, decided from a
// few facts about the screen; the colours it is painted with; and the rule
// that keeps the source's own disk out of the write targets.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app-records/morv_progress.h"
#include "strings/localization.h"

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

// The main screen's fixed dark palette ("fixed_dark"): the same colours
// whatever the system's appearance, except the window background, whose two
// stops are the running style's own window and control colours.
namespace OvenSemanticPalette {

inline constexpr std::string_view appearanceName = "fixed_dark";

PaletteColour primaryText();
PaletteColour secondaryText();
PaletteColour disabledText();
PaletteColour lampDisabledText();
PaletteColour divider();
PaletteColour subtleDivider();
PaletteColour cardStroke();
PaletteColour idleControlFill();
PaletteColour idleControlStroke();
PaletteColour successText();
PaletteColour warningText();
PaletteColour dangerText();
PaletteColour shellEdge();
PaletteColour shellHighlight();
PaletteColour controlPanelHighlight();
PaletteColour reflection();
PaletteColour secondaryReflection();
PaletteColour overlayScrim();
PaletteColour overlayShadow();
PaletteColour ovenBadgeText();
PaletteColour ovenBadgeFill();
PaletteColour stageInactiveIndicator();
PaletteColour stageNumberInactive();
PaletteColour stageSelectedText();
PaletteColour stageSubtitleSelected();
PaletteColour stageSubtitleIdle();
PaletteColour stageSelectedStroke();

// Aliases: each gives whatever the member it names gives.
PaletteColour selectedControlFill();    // idleControlStroke
PaletteColour cardFill();               // shellHighlight
PaletteColour selectedControlStroke();  // stageSubtitleIdle
PaletteColour stageIdleStroke();        // cardStroke

// Gradient stops, first stop first.
std::vector<PaletteColour> outerBackground(const PaletteColour& systemWindowBackground,
                                           const PaletteColour& systemControlBackground);
std::vector<PaletteColour> controlPanel();
std::vector<PaletteColour> workflowSurface();
std::vector<PaletteColour> workflowBevel();
std::vector<PaletteColour> topShade();
std::vector<PaletteColour> sideShade();
std::vector<PaletteColour> stageSelectedSurface();
std::vector<PaletteColour> stageIdleSurface();

PaletteColour lampColour(RoroOvenLampTone tone);

}  // namespace OvenSemanticPalette

}  // namespace morve::app
