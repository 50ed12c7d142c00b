/*
 * Keeps one table per vocabulary, pairing each case with its name and its text, and answers every
 * lookup by a linear search of it. Writing and parsing read the same row, so a text written for a
 * case parses back to that case. The journal phase functions add the two exceptions: a bind's row
 * has its own phase, and effect rows carry a prefix.
 */
#include "core/model/broker_phase.h"

namespace morve {

namespace {

// The case is stored in the row, so a lookup does not depend on the rows standing in enumeration
// order.
template <typename Case>
struct Spelling {
  Case value;
  std::string_view name;
  std::string_view text;
};

// A new enumerator needs a row here as well; without one its text and name come back empty and its
// text does not parse.
constexpr Spelling<V2BrokerPhase> kPhases[] = {
    {V2BrokerPhase::bind, "bind", "BIND"},
    {V2BrokerPhase::preflight, "preflight", "PREFLIGHT_ACCEPTED"},
    {V2BrokerPhase::humanReadyPending, "humanReadyPending", "HUMAN_READY_PENDING"},
    {V2BrokerPhase::humanReadyConfirmed, "humanReadyConfirmed", "HUMAN_READY_CONFIRMED"},
    {V2BrokerPhase::destructiveIntentDurable, "destructiveIntentDurable",
     "DESTRUCTIVE_INTENT_DURABLE"},
};

// The texts cannot be derived from the names: writerReleased is "WRITER_RELEASED_DURABLE" and
// writerAuthorityRetained is "WRITER_RELEASED_PROVIDER_RETAINED". Each must stay unique, since
// parsing returns the first row that matches.
constexpr Spelling<V2BrokerNativeEffect> kEffects[] = {
    {V2BrokerNativeEffect::authorizationImported, "authorizationImported", "AUTHORIZATION_IMPORTED"},
    {V2BrokerNativeEffect::targetRevalidated, "targetRevalidated", "TARGET_REVALIDATED"},
    {V2BrokerNativeEffect::daOpened, "daOpened", "DA_OPENED"},
    {V2BrokerNativeEffect::daUnmounted, "daUnmounted", "DA_UNMOUNTED"},
    {V2BrokerNativeEffect::fdAcquired, "fdAcquired", "FD_ACQUIRED"},
    {V2BrokerNativeEffect::fdExlockQualified, "fdExlockQualified", "FD_EXLOCK_QUALIFIED"},
    {V2BrokerNativeEffect::daClaimed, "daClaimed", "DA_CLAIMED"},
    {V2BrokerNativeEffect::carrierStarted, "carrierStarted", "CARRIER_STARTED"},
    {V2BrokerNativeEffect::carrierExited, "carrierExited", "CARRIER_EXITED"},
    {V2BrokerNativeEffect::writerReleased, "writerReleased", "WRITER_RELEASED_DURABLE"},
    {V2BrokerNativeEffect::writerAuthorityRetained, "writerAuthorityRetained",
     "WRITER_RELEASED_PROVIDER_RETAINED"},
    {V2BrokerNativeEffect::freshTargetObserved, "freshTargetObserved",
     "FRESH_VERIFY_TARGET_OBSERVED"},
    {V2BrokerNativeEffect::verifierROAcquired, "verifierROAcquired",
     "VERIFIER_CAPTURED_RW_ACQUIRED"},
    {V2BrokerNativeEffect::verifierStarted, "verifierStarted", "VERIFIER_STARTED"},
    {V2BrokerNativeEffect::verifierReleased, "verifierReleased", "VERIFIER_RELEASED_DURABLE"},
    {V2BrokerNativeEffect::sourceAfterStable, "sourceAfterStable", "SOURCE_AFTER_STABLE_DURABLE"},
    {V2BrokerNativeEffect::hostReturnObserved, "hostReturnObserved",
     "HOST_RETURN_OBSERVED_DURABLE"},
    {V2BrokerNativeEffect::fdClosed, "fdClosed", "FD_CLOSED"},
    {V2BrokerNativeEffect::daReleased, "daReleased", "DA_RELEASED"},
};

constexpr Spelling<V2BrokerTrustClass> kTrustClasses[] = {
    {V2BrokerTrustClass::productionSigned, "productionSigned", "PRODUCTION_TRUST"},
    {V2BrokerTrustClass::developmentTest, "developmentTest", "DEV_TEST_TRUST"},
};

// The reference stays valid for the whole run, as both the tables and kNone have static storage.
template <typename Case, std::size_t N>
const Spelling<Case>& spellingOf(const Spelling<Case> (&table)[N], Case value) {
  for (const auto& spelling : table) {
    if (spelling.value == value) return spelling;
  }
  // Only a value outside the enumeration gets here; it has no text.
  static constexpr Spelling<Case> kNone{Case{}, "", ""};
  return kNone;
}

// kNone is in no table, so an empty text finds nothing here rather than its placeholder case.
template <typename Case, std::size_t N>
std::optional<Case> caseWithText(const Spelling<Case> (&table)[N], std::string_view text) {
  for (const auto& spelling : table) {
    if (spelling.text == text) return spelling.value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view text(V2BrokerPhase phase) { return spellingOf(kPhases, phase).text; }
std::string_view name(V2BrokerPhase phase) { return spellingOf(kPhases, phase).name; }

std::optional<V2BrokerPhase> v2BrokerPhaseFromText(std::string_view text) {
  return caseWithText(kPhases, text);
}

// Does not reverse through v2BrokerPhaseFromText: "OPERATION_BOUND" is in no row, so parsing it
// gives nothing, while the other four phases parse back from their journal phase.
std::string_view journalPhase(V2BrokerPhase phase) {
  return phase == V2BrokerPhase::bind ? "OPERATION_BOUND" : text(phase);
}

std::string_view text(V2BrokerNativeEffect effect) { return spellingOf(kEffects, effect).text; }
std::string_view name(V2BrokerNativeEffect effect) { return spellingOf(kEffects, effect).name; }

std::optional<V2BrokerNativeEffect> v2BrokerNativeEffectFromText(std::string_view text) {
  return caseWithText(kEffects, text);
}

std::string nativeEffectJournalPhase(V2BrokerNativeEffect effect) {
  return std::string(kNativeEffectPhasePrefix) + std::string(text(effect));
}

// Undoes nativeEffectJournalPhase: "NATIVE_EFFECT_DA_OPENED" loses its prefix and "DA_OPENED"
// gives daOpened. The prefix alone leaves an empty text, which matches no row.
std::optional<V2BrokerNativeEffect> nativeEffectFromJournalPhase(std::string_view phase) {
  // Checked before the cut, so that a bare "DA_OPENED" or a session phase is refused instead of
  // being cut at the wrong place.
  if (!phase.starts_with(kNativeEffectPhasePrefix)) return std::nullopt;
  return v2BrokerNativeEffectFromText(phase.substr(kNativeEffectPhasePrefix.size()));
}

// fdClosed keeps its row in kEffects all the same, so its text still parses; a caller that cares
// about the difference has to ask here.
bool isJournaledByLiveOperation(V2BrokerNativeEffect effect) {
  return effect != V2BrokerNativeEffect::fdClosed;
}

std::string_view text(V2BrokerTrustClass trustClass) {
  return spellingOf(kTrustClasses, trustClass).text;
}

std::string_view name(V2BrokerTrustClass trustClass) {
  return spellingOf(kTrustClasses, trustClass).name;
}

std::optional<V2BrokerTrustClass> v2BrokerTrustClassFromText(std::string_view text) {
  return caseWithText(kTrustClasses, text);
}

}  // namespace morve
