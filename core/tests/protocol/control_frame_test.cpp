// The control frame's header and the events as the coordinator reads them.
#include "core/protocol/control_frame.h"

#include <gtest/gtest.h>

namespace morve::ControlFrame {
namespace {

TEST(ControlFrame, HeaderIsTheBigEndianBodyLength) {
  // 4096 is 0x1000, so its third byte is 0x10. The row 0x01020304 has four different bytes and
  // would expose any swapped order.
  const std::vector<std::pair<std::uint32_t, Header>> cases{
      {1, {0, 0, 0, 1}},
      {4096, {0, 0, 0x10, 0}},
      {0x01020304, {1, 2, 3, 4}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& [length, bytes] : cases) {
    EXPECT_EQ(header(length), bytes) << length;
    // Reading the header applies no limit, as the row 0xFFFFFFFF shows; the length has to be put
    // to bodyLengthAllowed separately.
    EXPECT_EQ(announcedLength(bytes), length) << length;
  }
  EXPECT_FALSE(bodyLengthAllowed(0));
  EXPECT_TRUE(bodyLengthAllowed(1));
  EXPECT_TRUE(bodyLengthAllowed(maxBodyBytes));
  EXPECT_FALSE(bodyLengthAllowed(maxBodyBytes + 1));
  // Cut to 32 bits this would be 1, an allowed length, so the check must see the full 64-bit
  // value.
  EXPECT_FALSE(bodyLengthAllowed(0x100000000ULL + 1));
}

TEST(ControlFrame, ReadsAnEventOnlyFromAnObjectNamingItAsText) {
  const Json sent = slotEvent(event::captured, "op-1", 2, "digest");
  const std::optional<ReceivedEvent> read = readEvent(sent.dump());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->event, "CAPTURED");
  EXPECT_EQ(read->operation, "op-1");
  EXPECT_EQ(read->message.at("slot"), 2);
  EXPECT_EQ(read->message.at("batchDigest"), "digest");

  // The event name decides whether a body reads at all; an operation of the wrong type merely
  // becomes empty text.
  EXPECT_EQ(readEvent(R"({"event":"PREPARED","operation":7})")->operation, "") << "an operation that is no text";
  for (const char* body : {"", "ACTIVATE", "[]", R"({"operation":"op-1"})", R"({"event":1,"operation":"op-1"})",
                           R"({"event":"PREPARED"} trailing)"}) {
    EXPECT_EQ(readEvent(body), std::nullopt) << body;
  }
}

TEST(ControlFrame, CommandWordsMatchWholeBodiesOnly) {
  EXPECT_TRUE(isCommand(asBytes(std::string("ACTIVATE")), command::activate));
  // A trailing newline or a missing last letter is enough to miss, and case counts.
  for (const char* body : {"ACTIVATE\n", "activate", "ACTIVAT", ""}) {
    EXPECT_FALSE(isCommand(asBytes(std::string(body)), command::activate)) << body;
  }
}

}  // namespace
}  // namespace morve::ControlFrame
