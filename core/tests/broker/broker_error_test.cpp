/*
 * Pins how broker and effect errors present themselves: the case name, the numeric code with its
 * domain, the text, and equality. The broker tests take a code to its name and text and then back
 * through v2BrokerErrorCodeOf, so the texts serve as a format and not just as messages. The
 * unmount failure also carries a number of its own, which appears in its text and takes part in
 * comparison. The tests share no state and need no order.
 */
#include "core/model/broker_error.h"

#include "core/model/broker_error_reason.h"

#include <gtest/gtest.h>

#include <string>

namespace morve {
namespace {

TEST(BrokerErrorTest, CaseNamesAndCodesFollowDeclarationOrder) {
  const char* const names[] = {
      "targetUnmountFailed", "invalidRequest", "wrongProtocol", "untrustedPeer", "bindingDrift",
      "replay", "outOfOrder", "journalMismatch", "journalIO", "productionUnavailable",
      "sourceShareMismatch", "capacitySessionMismatch", "capacityNativeObservationUnavailable",
      "capacityModelMismatch", "capacityGeometryUnsupported",
  };
  // The integer is the position in the enum, so 5 must give "replay" and 6 "outOfOrder". A new
  // case needs its name at the same position and a higher bound here.
  for (int code = 0; code < 15; ++code) {
    const auto value = static_cast<V2BrokerErrorCode>(code);
    EXPECT_STREQ(name(value), names[code]);
    const V2BrokerError error(value);
    EXPECT_STREQ(error.name(), names[code]);
    EXPECT_EQ(errorDomainAndCode(error), (ErrorDomainAndCode{"morve::V2BrokerError", code}));
    // The text of an unmount failure can hold its number, as in "targetUnmountFailed(105)", so for
    // code 0 only the name is compared.
    if (value != V2BrokerErrorCode::targetUnmountFailed) {
      EXPECT_EQ(error.text(), names[code]);
    }
  }
}

TEST(BrokerErrorTest, UnmountFailureCarriesItsCodeInTextAndEquality) {
  const V2BrokerError failure = V2BrokerError::targetUnmountFailed(105);
  EXPECT_EQ(failure.code(), V2BrokerErrorCode::targetUnmountFailed);
  EXPECT_EQ(failure.unmountCode(), 105);
  EXPECT_STREQ(failure.name(), "targetUnmountFailed");
  EXPECT_STREQ(failure.what(), "targetUnmountFailed(105)");
  EXPECT_EQ(V2BrokerError::targetUnmountFailed(-3).text(), "targetUnmountFailed(-3)");

  EXPECT_EQ(failure, V2BrokerError::targetUnmountFailed(105));
  // 105 and 106 share one code, so this holds only if equality looks at the unmount number as
  // well.
  EXPECT_NE(failure, V2BrokerError::targetUnmountFailed(106));
  EXPECT_NE(failure, V2BrokerError(V2BrokerErrorCode::invalidRequest));
  EXPECT_EQ(V2BrokerError(V2BrokerErrorCode::replay), V2BrokerError(V2BrokerErrorCode::replay));
  EXPECT_NE(V2BrokerError(V2BrokerErrorCode::replay), V2BrokerError(V2BrokerErrorCode::outOfOrder));
}

// A refusal is told apart by its code: each reason text reads back as the
// code it names, and no other text names one.
TEST(BrokerErrorTest, AReasonReadsBackAsTheCodeItNamesAndNothingElseDoes) {
  for (int value = 0; value <= static_cast<int>(V2BrokerErrorCode::capacityGeometryUnsupported); ++value) {
    const auto code = static_cast<V2BrokerErrorCode>(value);
    EXPECT_EQ(v2BrokerErrorCodeOf(name(code)), code) << name(code);
    EXPECT_EQ(v2BrokerErrorCodeOf(V2BrokerError(code).text()), code) << V2BrokerError(code).text();
  }
  // The number is accepted with its sign but is not part of the result; only the code comes back.
  EXPECT_EQ(v2BrokerErrorCodeOf("targetUnmountFailed(-69879)"), V2BrokerErrorCode::targetUnmountFailed);
  // Near misses: another letter case, outer spaces, a number on a case that takes none, and
  // brackets left open, empty, followed by more text or holding a bare minus.
  for (const char* text : {"", "OutOfOrder", "outOfOrder ", " outOfOrder", "outOfOrder(1)", "targetUnmountFailed(",
                           "targetUnmountFailed()", "targetUnmountFailed(1)x", "targetUnmountFailed(-)", "unknown"}) {
    EXPECT_FALSE(v2BrokerErrorCodeOf(text)) << '"' << text << '"';
  }
}

TEST(BrokerErrorTest, IsCaughtAsItsFamily) {
  try {
    // Catching by reference to the family base keeps the thrown object whole, so the code and the
    // text with its number are still there.
    throw V2BrokerError::targetUnmountFailed(101);
  } catch (const FamilyError<V2BrokerErrorCode>& error) {
    EXPECT_EQ(error.code(), V2BrokerErrorCode::targetUnmountFailed);
    EXPECT_STREQ(error.what(), "targetUnmountFailed(101)");
  }
}

// Both enums have outOfOrder, but it is 1 here and 6 for the broker. A bare number is therefore
// ambiguous, and the domain string tells the two apart.
TEST(EffectErrorTest, CaseNamesAndCodesFollowDeclarationOrder) {
  const char* const names[] = {
      "invalidBinding", "outOfOrder", "replay", "identityDrift", "sourceLost", "carrierActive",
      "carrierAbnormal", "fdOpen", "daClaimed", "journalFailure", "failedPartial",
      "liveUnavailable",
  };
  for (int code = 0; code < 12; ++code) {
    const V2EffectError error(static_cast<V2EffectErrorCode>(code));
    EXPECT_STREQ(error.what(), names[code]);
    EXPECT_EQ(errorDomainAndCode(error), (ErrorDomainAndCode{"morve::V2EffectError", code}));
  }
  EXPECT_EQ(V2EffectError(V2EffectErrorCode::identityDrift),
            V2EffectError(V2EffectErrorCode::identityDrift));
  EXPECT_FALSE(V2EffectError(V2EffectErrorCode::identityDrift) ==
               V2EffectError(V2EffectErrorCode::replay));
}

}  // namespace
}  // namespace morve
