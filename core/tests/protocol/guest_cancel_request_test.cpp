// The broker's cancel requests to a guest: written as the broker always
// wrote them, and only that very text counts as a request.
#include "core/protocol/guest_cancel_request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/protocol/operation_target_serial.h"

namespace morve::GuestCancelRequest {
namespace {

constexpr std::string_view kOperation = "5f0c1a8e-3b7d-4c2a-9e61-2d4f8b0a7c13";
constexpr std::string_view kSerial = "ALPHA_5f0c1a8e3b7d";

TEST(GuestCancelRequest, EachRequestHasTodaysBytesAndOnlyThatTextCounts) {
  EXPECT_EQ(morvFileName, "CANCEL");
  EXPECT_EQ(morvText(kOperation, kSerial), std::string(kOperation) + "\n" + std::string(kSerial) + "\n");
  EXPECT_TRUE(isMorvRequest(morvText(kOperation, kSerial), kOperation, kSerial));
  EXPECT_EQ(appendFileName, "cancel.req");
  EXPECT_EQ(appendText(kOperation), "APPEND_CANCEL_REQUEST operation=" + std::string(kOperation) + "\n");
  EXPECT_TRUE(isAppendRequest(appendText(kOperation), kOperation));
  const std::string morv = morvText(kOperation, kSerial);
  for (const std::string other : {std::string(), morv.substr(0, morv.size() - 1), morv + "\n",
                                  morvText(kOperation, "ALPHA_000000000000"), std::string(kOperation) + "\n"}) {
    EXPECT_FALSE(isMorvRequest(other, kOperation, kSerial)) << other;
  }
  const std::string append = appendText(kOperation);
  for (const std::string other : {std::string(), append.substr(0, append.size() - 1), append + append,
                                  std::string("APPEND_CANCEL_REQUEST operation=x\n"), "append_cancel_request operation=" +
                                  std::string(kOperation) + "\n"}) {
    EXPECT_FALSE(isAppendRequest(other, kOperation)) << other;
  }
}

// The serial every side names the target by: the carrier, the guest, the
// broker's cancel request and the transcript's reader.
TEST(GuestCancelRequest, TheTargetSerialIsTheOperationsFirstTwelveDigitsInLowerCase) {
  EXPECT_EQ(operationTargetSerial(kOperation), kSerial);
  EXPECT_EQ(operationTargetSerial("5F0C1A8E-3B7D-4C2A-9E61-2D4F8B0A7C13"), kSerial);
  EXPECT_EQ(operationTargetSerial("5f0c1a8e3b7d4c2a9e612d4f8b0a7c13"), kSerial);
}

}  // namespace
}  // namespace morve::GuestCancelRequest
