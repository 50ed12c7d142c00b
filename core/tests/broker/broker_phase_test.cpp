/*
 * Ties the broker enums to the strings that represent them. Phases, native effects and trust
 * classes each have a C++ name and a text, and phases and effects also have a journal phase. The
 * tests take the listed values out to their strings, parse the texts back, and then feed near
 * misses to the parsers, which must answer nullopt. The last tests fix the constants and show that
 * the service name depends on the endpoint slot, a setting shared across the process and therefore
 * reset around its use.
 */
#include "core/model/broker_phase.h"

#include <gtest/gtest.h>

#include <string>

#include "core/model/broker_constants.h"
#include "core/scope/endpoint_scope.h"

namespace morve {
namespace {

TEST(BrokerPhaseTest, EveryPhaseHasItsTextNameAndJournalPhase) {
  // Bind is the one row whose journal phase differs from its text: "BIND" is recorded as
  // "OPERATION_BOUND". The other four use one string for both.
  const struct {
    V2BrokerPhase phase;
    const char* name;
    const char* text;
    const char* journal;
  } cases[] = {
      {V2BrokerPhase::bind, "bind", "BIND", "OPERATION_BOUND"},
      {V2BrokerPhase::preflight, "preflight", "PREFLIGHT_ACCEPTED", "PREFLIGHT_ACCEPTED"},
      {V2BrokerPhase::humanReadyPending, "humanReadyPending", "HUMAN_READY_PENDING",
       "HUMAN_READY_PENDING"},
      {V2BrokerPhase::humanReadyConfirmed, "humanReadyConfirmed", "HUMAN_READY_CONFIRMED",
       "HUMAN_READY_CONFIRMED"},
      {V2BrokerPhase::destructiveIntentDurable, "destructiveIntentDurable",
       "DESTRUCTIVE_INTENT_DURABLE", "DESTRUCTIVE_INTENT_DURABLE"},
  };
  // Has to stop the test on a mismatch, because the loop uses one index for both lists. It also
  // makes a phase added to the list fail here until it has a row.
  ASSERT_EQ(std::size(cases), kAllV2BrokerPhases.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(kAllV2BrokerPhases[i], c.phase) << "declaration order";
    EXPECT_EQ(name(c.phase), c.name);
    EXPECT_EQ(text(c.phase), c.text);
    EXPECT_EQ(journalPhase(c.phase), c.journal);
    EXPECT_EQ(v2BrokerPhaseFromText(c.text), c.phase);
  }
}

TEST(BrokerPhaseTest, RefusesTextsThatAreNotExactlyAPhase) {
  // "bind" is the C++ name and "OPERATION_BOUND" the journal phase of the same step; neither may
  // pass for its text. Nothing is trimmed or case-folded.
  for (const char* refused : {"bind", " BIND", "BIND ", "Bind", "OPERATION_BOUND", "PREFLIGHT", ""}) {
    EXPECT_EQ(v2BrokerPhaseFromText(refused), std::nullopt) << refused;
  }
  // The explicit length 5 keeps the trailing NUL in the view. Without it the view would end after
  // four letters and be the valid "BIND", so the parser has to compare the whole length and not
  // stop at a NUL.
  EXPECT_EQ(v2BrokerPhaseFromText(std::string_view("BIND\0", 5)), std::nullopt);
}

TEST(BrokerNativeEffectTest, EveryEffectHasItsJournalTextAndName) {
  // The texts are spelled out because the names do not yield them: writerReleased becomes
  // "WRITER_RELEASED_DURABLE", and verifierROAcquired has RW in its text.
  const struct {
    V2BrokerNativeEffect effect;
    const char* name;
    const char* text;
  } cases[] = {
      {V2BrokerNativeEffect::authorizationImported, "authorizationImported",
       "AUTHORIZATION_IMPORTED"},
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
      {V2BrokerNativeEffect::sourceAfterStable, "sourceAfterStable",
       "SOURCE_AFTER_STABLE_DURABLE"},
      {V2BrokerNativeEffect::hostReturnObserved, "hostReturnObserved",
       "HOST_RETURN_OBSERVED_DURABLE"},
      {V2BrokerNativeEffect::fdClosed, "fdClosed", "FD_CLOSED"},
      {V2BrokerNativeEffect::daReleased, "daReleased", "DA_RELEASED"},
  };
  ASSERT_EQ(std::size(cases), kAllV2BrokerNativeEffects.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(kAllV2BrokerNativeEffects[i], c.effect) << "declaration order";
    EXPECT_EQ(name(c.effect), c.name);
    EXPECT_EQ(text(c.effect), c.text);
    EXPECT_EQ(v2BrokerNativeEffectFromText(c.text), c.effect);
    const std::string journal = nativeEffectJournalPhase(c.effect);
    // The journal form is the text behind a fixed prefix, so daOpened gives
    // "NATIVE_EFFECT_DA_OPENED" and has to read back from it.
    EXPECT_EQ(journal, std::string("NATIVE_EFFECT_") + c.text);
    EXPECT_EQ(nativeEffectFromJournalPhase(journal), c.effect);
    // fdClosed is the single effect for which this is false, although it has a journal phase like
    // the rest.
    EXPECT_EQ(isJournaledByLiveOperation(c.effect), c.effect != V2BrokerNativeEffect::fdClosed);
  }
}

TEST(BrokerNativeEffectTest, KeepsTheJournalPrefixApartFromTheEffectText) {
  EXPECT_EQ(v2BrokerNativeEffectFromText("NATIVE_EFFECT_DA_OPENED"), std::nullopt);
  // This is the text the enumerator's name would suggest; only the RW spelling is known.
  EXPECT_EQ(v2BrokerNativeEffectFromText("VERIFIER_CAPTURED_RO_ACQUIRED"), std::nullopt);
  EXPECT_EQ(v2BrokerNativeEffectFromText("da_opened"), std::nullopt);
  EXPECT_EQ(nativeEffectFromJournalPhase("DA_OPENED"), std::nullopt);
  // Nothing is left behind the prefix, and an empty text names no effect.
  EXPECT_EQ(nativeEffectFromJournalPhase("NATIVE_EFFECT_"), std::nullopt);
  // The prefix may come off only once: what remains, "NATIVE_EFFECT_DA_OPENED", is not an effect
  // text.
  EXPECT_EQ(nativeEffectFromJournalPhase("NATIVE_EFFECT_NATIVE_EFFECT_DA_OPENED"), std::nullopt);
  EXPECT_EQ(nativeEffectFromJournalPhase("native_effect_DA_OPENED"), std::nullopt);
}

TEST(BrokerTrustClassTest, HasTwoClassesWithFixedTexts) {
  EXPECT_EQ(text(V2BrokerTrustClass::productionSigned), "PRODUCTION_TRUST");
  EXPECT_EQ(text(V2BrokerTrustClass::developmentTest), "DEV_TEST_TRUST");
  EXPECT_EQ(name(V2BrokerTrustClass::productionSigned), "productionSigned");
  EXPECT_EQ(name(V2BrokerTrustClass::developmentTest), "developmentTest");
  for (const V2BrokerTrustClass trustClass : kAllV2BrokerTrustClasses) {
    EXPECT_EQ(v2BrokerTrustClassFromText(text(trustClass)), trustClass);
  }
  // "DEV_UNQUALIFIED" is the signing identity of a development peer, not a trust class.
  for (const char* refused : {"DEV_UNQUALIFIED", "production_trust", "productionSigned", ""}) {
    EXPECT_EQ(v2BrokerTrustClassFromText(refused), std::nullopt) << refused;
  }
}

TEST(BrokerConstantsTest, HoldTheFixedIdentities) {
  EXPECT_EQ(V2BrokerConstants::protocolVersion, 1);
  EXPECT_EQ(V2BrokerConstants::targetTokenVersion, 2);
  EXPECT_EQ(V2BrokerConstants::appID, "com.brindlemoss.qel-dcp-morve.roro.Runtime");
  EXPECT_EQ(V2BrokerConstants::serviceID, "Quenlow");
  EXPECT_EQ(V2BrokerConstants::carrierID, "Falvane");
  EXPECT_EQ(V2BrokerConstants::verifierID, "Drisk");
  EXPECT_EQ(V2BrokerConstants::sourceProducerID, "Tessmoor");
  // Only the length is held here; the value itself is not compared.
  EXPECT_EQ(V2BrokerConstants::teamID.size(), 10u);
}

TEST(BrokerConstantsTest, MachServiceFollowsTheSlotOnEveryUse) {
  // Starts from a known slot, since an earlier test in the same process may have set another.
  S4EndpointScope::reset();
  EXPECT_EQ(V2BrokerConstants::machService(), "Quenlow.Slot0.XPC");
  S4EndpointScope::fromArguments({{"--s4-slot", "2"}});
  // The second call must see the new slot, so the name cannot be computed once and kept.
  EXPECT_EQ(V2BrokerConstants::machService(), "Quenlow.Slot2.XPC");
  S4EndpointScope::reset();
}

}  // namespace
}  // namespace morve
