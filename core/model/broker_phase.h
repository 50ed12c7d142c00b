// The broker's fixed vocabularies: session phases, journaled native effects
// and peer trust classes. Their texts are written into the per-operation
// journal and read back when a journal is replayed, or travel in replies, so
// each text is fixed and parsing is exact (byte for byte, case included).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace morve {

// The phases of a broker session, in the only order a session may pass
// through them.
enum class V2BrokerPhase {
  bind,
  preflight,
  humanReadyPending,
  humanReadyConfirmed,
  destructiveIntentDurable,
};

inline constexpr std::array<V2BrokerPhase, 5> kAllV2BrokerPhases = {
    V2BrokerPhase::bind,
    V2BrokerPhase::preflight,
    V2BrokerPhase::humanReadyPending,
    V2BrokerPhase::humanReadyConfirmed,
    V2BrokerPhase::destructiveIntentDurable,
};

// The phase text of a message: "BIND", "PREFLIGHT_ACCEPTED", ...
std::string_view text(V2BrokerPhase phase);
// The case name, such as "humanReadyPending".
std::string_view name(V2BrokerPhase phase);
std::optional<V2BrokerPhase> v2BrokerPhaseFromText(std::string_view text);
// The phase of the journal row the phase produces. "BIND" is never written:
// a bind produces the operation's first row, "OPERATION_BOUND".
std::string_view journalPhase(V2BrokerPhase phase);

// The physical effects the broker journals, one row each.
enum class V2BrokerNativeEffect {
  authorizationImported,
  targetRevalidated,
  daOpened,
  daUnmounted,
  fdAcquired,
  fdExlockQualified,
  daClaimed,
  carrierStarted,
  carrierExited,
  writerReleased,
  writerAuthorityRetained,
  freshTargetObserved,
  verifierROAcquired,
  verifierStarted,
  verifierReleased,
  sourceAfterStable,
  hostReturnObserved,
  fdClosed,
  daReleased,
};

inline constexpr std::array<V2BrokerNativeEffect, 19> kAllV2BrokerNativeEffects = {
    V2BrokerNativeEffect::authorizationImported,
    V2BrokerNativeEffect::targetRevalidated,
    V2BrokerNativeEffect::daOpened,
    V2BrokerNativeEffect::daUnmounted,
    V2BrokerNativeEffect::fdAcquired,
    V2BrokerNativeEffect::fdExlockQualified,
    V2BrokerNativeEffect::daClaimed,
    V2BrokerNativeEffect::carrierStarted,
    V2BrokerNativeEffect::carrierExited,
    V2BrokerNativeEffect::writerReleased,
    V2BrokerNativeEffect::writerAuthorityRetained,
    V2BrokerNativeEffect::freshTargetObserved,
    V2BrokerNativeEffect::verifierROAcquired,
    V2BrokerNativeEffect::verifierStarted,
    V2BrokerNativeEffect::verifierReleased,
    V2BrokerNativeEffect::sourceAfterStable,
    V2BrokerNativeEffect::hostReturnObserved,
    V2BrokerNativeEffect::fdClosed,
    V2BrokerNativeEffect::daReleased,
};

// The effect's text, written under "effect_kind", such as "DA_OPENED".
// `verifierROAcquired` is "VERIFIER_CAPTURED_RW_ACQUIRED": journals already
// hold that text, so it stays.
std::string_view text(V2BrokerNativeEffect effect);
std::string_view name(V2BrokerNativeEffect effect);
// Parses the bare effect text only; the journal phase prefix is refused.
std::optional<V2BrokerNativeEffect> v2BrokerNativeEffectFromText(std::string_view text);

// "NATIVE_EFFECT_" followed by the effect's text: the phase of its row.
inline constexpr std::string_view kNativeEffectPhasePrefix = "NATIVE_EFFECT_";
std::string nativeEffectJournalPhase(V2BrokerNativeEffect effect);
std::optional<V2BrokerNativeEffect> nativeEffectFromJournalPhase(std::string_view phase);

// False only for `fdClosed`: the live operation never journals it.
bool isJournaledByLiveOperation(V2BrokerNativeEffect effect);

// Trust class of a connected peer. Production cores refuse development peers.
enum class V2BrokerTrustClass {
  productionSigned,
  developmentTest,
};

inline constexpr std::array<V2BrokerTrustClass, 2> kAllV2BrokerTrustClasses = {
    V2BrokerTrustClass::productionSigned,
    V2BrokerTrustClass::developmentTest,
};

// "PRODUCTION_TRUST" or "DEV_TEST_TRUST".
std::string_view text(V2BrokerTrustClass trustClass);
std::string_view name(V2BrokerTrustClass trustClass);
std::optional<V2BrokerTrustClass> v2BrokerTrustClassFromText(std::string_view text);

}  // namespace morve
