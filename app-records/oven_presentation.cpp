/*
 * Decides what the oven panel shows from a few facts about the screen, and supplies the colours it
 * is painted with. The resolve function tests its flags in a fixed order and returns at the first
 * that holds; during a run the stage picks the texts through running, otherwise the flags do, down
 * to the hasDCP and hasMedia pair. The two yes-or-no rules, isPreparingVerification and
 * permitsTarget, stand apart from resolve. The palette functions build on the colour constants and
 * opacity helpers near the top, and nothing here keeps state between calls.
 */
#include "app-records/oven_presentation.h"

#include "core/model/runner_phase.h"

namespace morve::app {

namespace {

using Stage = RoroOvenOperationStage;
using Tone = RoroOvenLampTone;

struct RunningTexts {
  std::string title;
  std::string detail;
};

// An append is worded differently while preparing, while confirming and in the last group of
// stages; the other stages share one text for both operations.
RunningTexts running(Stage stage, bool append, const AlphaStrings& s) {
  switch (stage) {
    case Stage::authorizing: return {s.v1("waitingForMacOSAuthorization"), s.t("authorizationDetail")};
    case Stage::preparing: return {append ? s.t("appendPreparingTitle") : s.v1("preparingMorv"), s.t("preparingDetail")};
    case Stage::confirming:
      return {append ? s.t("tozzleWaiting") : s.t("waitingDestructiveConfirmation"),
              append ? s.t("tozzleDetail") : s.t("confirmationDetail")};
    case Stage::capturing: return {s.t("targetAdmissionTitle"), s.t("targetAdmissionDetail")};
    case Stage::formatting: return {s.t("formatTitle"), s.format("formatDetail", {std::string("EXT")})};
    case Stage::copying: return {s.t("copyTitle"), s.v1("copyingDCPData")};
    case Stage::verifying: return {s.t("verifyTitle"), s.v1("verifyingWrittenMedia")};
    case Stage::hostReturning: return {s.t("hostReturnTitle"), s.t("hostReturnDetail")};
    case Stage::cancelling: return {s.t("cancelTitle"), s.t("cancelDetail")};
    // These three have no running text of their own. If morvRunning is still set with one of them,
    // the panel shows the general preparing title, not a finished or failed one.
    case Stage::idle:
    case Stage::complete:
    case Stage::failed:
      return {append ? s.t("appendPreparingTitle") : s.v1("preparingMorv"),
              append ? s.t("appendGenericDetail") : s.t("genericMorvDetail")};
  }
  // Reached only by a value outside the enum, since the switch covers its twelve cases; both texts
  // are then empty.
  return {};
}

// The named colours of the toolkit, as sRGB.
constexpr PaletteColour kWhite{1, 1, 1, 1};
constexpr PaletteColour kBlack{0, 0, 0, 1};
constexpr PaletteColour kOrange{1.0, 0.584, 0.0, 1};
constexpr PaletteColour kGreen{0.204, 0.780, 0.349, 1};
constexpr PaletteColour kRed{1.0, 0.231, 0.188, 1};
constexpr PaletteColour kGray{0.557, 0.557, 0.576, 1};
constexpr PaletteColour kClear{0, 0, 0, 0};

// A colour with its opacity multiplied by `factor`.
PaletteColour at(PaletteColour colour, double factor) {
  // The parameter is a copy, so the named constants stay as they are. For a constant of opacity 1
  // the factor becomes the opacity: white(0.94) has opacity 0.94.
  colour.opacity *= factor;
  return colour;
}
PaletteColour white(double opacity) { return at(kWhite, opacity); }
PaletteColour black(double opacity) { return at(kBlack, opacity); }

// Black fading out over three stops: shade(0.56, 0.18) gives the opacities 0.56, 0.18 and 0.
std::vector<PaletteColour> shade(double a, double b) { return {black(a), black(b), kClear}; }

}  // namespace

// The order of the tests is the priority: running, preparing a proposal, awaiting confirmation,
// failed, complete, ready, then setup. A failed stage with ready also set therefore shows the
// failure. The braces fill the struct in member order (two lamps, running visual, pulse, button
// title, title, detail), so reordering the members in the header would silently swap values of the
// same type.
RoroOvenPresentation RoroOvenPresentation::resolve(bool hasDCP, bool hasMedia, bool ready, bool preparingProposal,
                                                   bool awaitingConfirmation, bool morvRunning, Stage stage,
                                                   const AlphaStrings& s, const std::string& operation) {
  // An exact match; other texts are worded as a MORV.
  const bool append = operation == "APPEND";
  if (morvRunning) {
    const RunningTexts texts = running(stage, append, s);
    // While the erase sheet waits for the user's answer nothing runs yet:
    // the button shows no running look and offers no cancel of its own (the
    // sheet's Cancel is the answer).
    if (stage == Stage::confirming && !append) {
      return {Tone::green, Tone::orange, false, false, "MORV", texts.title, texts.detail};
    }
    // An append at the confirming stage lands here too, so unlike an erase it keeps the running
    // look and the cancel title.
    return {Tone::green, Tone::orange, true, false, s.v1("cancel"), texts.title, texts.detail};
  }
  if (preparingProposal) {
    return {Tone::green, Tone::orange, false, false, "MORV", s.t(append ? "appendReviewTitle" : "reviewTitle"),
            s.t("reviewDetail")};
  }
  if (awaitingConfirmation) {
    return {Tone::green, Tone::orange, false, false, "MORV", s.t(append ? "tozzleWaiting" : "eraseReviewTitle"),
            s.t(append ? "tozzleDetail" : "eraseReviewDetail")};
  }
  if (stage == Stage::failed) {
    return {Tone::red, Tone::red, false, false, "MORV",
            s.t(append ? "operationAppendFailureTitle" : "operationMorvFailureTitle"), s.t("operationFailureUnknownAction")};
  }
  if (stage == Stage::complete) {
    return {Tone::green, Tone::green, false, false, "MORV", append ? s.t("appendCompleteTitle") : s.v1("morvComplete"),
            s.t(append ? "appendCompleteDetail" : "completeDetail")};
  }
  // The one result that turns the pulse on.
  if (ready) {
    return {Tone::green, Tone::orange, false, true, "MORV", append ? s.t("appendReadyTitle") : s.v1("readyToMorvWorkflow"),
            s.t(append ? "appendReadyDetail" : "readyDetail")};
  }
  // ready is false here, so even with both chosen the panel stays in setup, with
  // "reviewBothDetail". With a DCP but no media the detail is "selectMediaDetail".
  const char* detail = hasDCP ? (hasMedia ? "reviewBothDetail" : "selectMediaDetail")
                              : (hasMedia ? "selectDCPDetail" : "selectBothDetail");
  return {Tone::orange, Tone::off, false, false, "MORV", s.t("preSetupTitle"), s.t(detail)};
}

bool RoroOvenPresentation::isPreparingVerification(const std::string& operation, const std::string& phase,
                                                   std::optional<std::uint64_t> completedBytes,
                                                   std::optional<std::uint64_t> totalBytes, bool active,
                                                   bool cancelling) {
  // The optionals are tested before they are dereferenced, so the order of the conditions matters.
  // 0 of 500 bytes gives true; 1 of 500 gives false, because verification has moved, and so does 0
  // of 0.
  return operation == "MORV" && active && !cancelling && runner_phase::is(phase, runner_phase::Id::verifying) && completedBytes && totalBytes &&
         *completedBytes == 0 && *totalBytes > 0;
}

bool permitsTarget(const std::set<std::uint64_t>& sourceWholeMediaIDs, std::uint64_t targetWholeMediaID) {
  return !sourceWholeMediaIDs.contains(targetWholeMediaID);
}

namespace OvenSemanticPalette {

PaletteColour primaryText() { return white(0.94); }
PaletteColour secondaryText() { return white(0.66); }
PaletteColour disabledText() { return white(0.38); }
PaletteColour lampDisabledText() { return white(0.35); }
PaletteColour divider() { return white(0.16); }
PaletteColour subtleDivider() { return white(0.12); }
PaletteColour cardStroke() { return white(0.14); }
PaletteColour idleControlFill() { return white(0.08); }
PaletteColour idleControlStroke() { return white(0.18); }
PaletteColour successText() { return kGreen; }
PaletteColour warningText() { return kOrange; }
PaletteColour dangerText() { return kRed; }
PaletteColour shellEdge() { return black(0.68); }
PaletteColour shellHighlight() { return white(0.06); }
PaletteColour controlPanelHighlight() { return white(0.10); }
PaletteColour reflection() { return white(0.035); }
PaletteColour secondaryReflection() { return white(0.025); }
PaletteColour overlayScrim() { return black(0.58); }
PaletteColour overlayShadow() { return black(0.35); }
PaletteColour ovenBadgeText() { return {0.78, 0.92, 0.82, 0.80}; }
PaletteColour ovenBadgeFill() { return white(0.055); }
PaletteColour stageInactiveIndicator() { return white(0.22); }
PaletteColour stageNumberInactive() { return white(0.74); }
PaletteColour stageSelectedText() { return kWhite; }
PaletteColour stageSubtitleSelected() { return white(0.62); }
PaletteColour stageSubtitleIdle() { return white(0.42); }
PaletteColour stageSelectedStroke() { return at(kOrange, 0.80); }

// These call the function they follow and do not repeat its number, so a change to
// idleControlStroke reaches selectedControlFill as well.
PaletteColour selectedControlFill() { return idleControlStroke(); }
PaletteColour cardFill() { return shellHighlight(); }
PaletteColour selectedControlStroke() { return stageSubtitleIdle(); }
PaletteColour stageIdleStroke() { return cardStroke(); }

// The caller's two colours pass through unchanged, window first.
std::vector<PaletteColour> outerBackground(const PaletteColour& systemWindowBackground,
                                           const PaletteColour& systemControlBackground) {
  return {systemWindowBackground, systemControlBackground};
}
// Opacities from 0.42 down to 0.20 let what lies beneath show through, while the stops of
// workflowSurface stay at 0.94 or above and nearly cover it.
std::vector<PaletteColour> controlPanel() {
  return {{0.185, 0.19, 0.192, 0.42}, {0.09, 0.096, 0.1, 0.32}, {0.045, 0.049, 0.052, 0.20}};
}
std::vector<PaletteColour> workflowSurface() {
  return {{0.014, 0.018, 0.021, 0.98}, {0.035, 0.047, 0.052, 0.94}, {0.008, 0.01, 0.012, 0.98}};
}
std::vector<PaletteColour> workflowBevel() { return {black(0.78), black(0.36), white(0.06)}; }
std::vector<PaletteColour> topShade() { return shade(0.56, 0.18); }
std::vector<PaletteColour> sideShade() { return shade(0.42, 0.12); }
std::vector<PaletteColour> stageSelectedSurface() { return {{0.24, 0.13, 0.04, 1}, {0.10, 0.07, 0.04, 1}}; }
std::vector<PaletteColour> stageIdleSurface() { return {white(0.10), black(0.12)}; }

PaletteColour lampColour(RoroOvenLampTone tone) {
  switch (tone) {
    case Tone::off: return at(kGray, 0.75);
    case Tone::orange: return kOrange;
    case Tone::green: return kGreen;
    case Tone::red: return kRed;
  }
  // A value outside the enum looks like a lamp that is off.
  return at(kGray, 0.75);
}

}  // namespace OvenSemanticPalette

}  // namespace morve::app
